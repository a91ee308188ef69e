// Compiled against the public header alone. The result interfaces' slot order is the
// contract with embedding programs: each object is called through a mirror of the designed
// order, so a reordered header makes these calls land in the wrong slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "velinor/check_result.h"

namespace public_header_test {
// Defined in the factory file, which builds the implementation objects; this file knows only the
// public interface types it returns.
cloud::velkit::check_url_result_iface* make_url_result(std::uint64_t white, std::uint64_t black);
// The factory casts the number to virus_type, so 129 comes back as known_virus_program.
cloud::velkit::check_detect_result_iface* make_detect_result(std::int64_t verdict, const char* name);
}  // namespace public_header_test

namespace {

// The designed slot orders, written out independently of the public header.
struct url_slots {
  // The destructor is declared first, as in the designed order, so that the later slots line up
  // with the interface's slots.
  virtual ~url_slots() = default;
  virtual std::uint64_t verdict() const = 0;
  virtual void release() = 0;
};

// The detect result's designed order puts name before verdict.
struct detect_slots {
  virtual ~detect_slots() = default;
  virtual const char* name() const = 0;
  virtual std::int64_t verdict() const = 0;
  virtual void release() = 0;
};

TEST(PublicResults, UrlResultSlots) {
  auto* result = public_header_test::make_url_result(cloud_url_category::malware,
                                                     cloud_url_category::malware | cloud_url_category::porno);
  EXPECT_EQ(result->verdict(), static_cast<std::uint64_t>(cloud_url_category::porno));
  // A call through the mirror picks its slot by position, not by name. It reaches the right
  // function only while the header's order matches this struct.
  auto* mirror = reinterpret_cast<url_slots*>(result);
  // White malware cancels the black malware bit, so only porno is left: 1 << 2 = 4.
  EXPECT_EQ(mirror->verdict(), 4u);
  mirror->release();  // a wrong slot here leaks or double-frees under the sanitizers
}

TEST(PublicResults, DetectResultSlots) {
  auto* result = public_header_test::make_detect_result(129, "EICAR-Test");
  // If the header swapped name and verdict, the name call would hit the verdict slot and these
  // checks would fail.
  auto* mirror = reinterpret_cast<detect_slots*>(result);
  EXPECT_STREQ(mirror->name(), "EICAR-Test");
  EXPECT_EQ(mirror->verdict(), 129);
  // The same 129 read through the real interface must equal the enumerator's contract value.
  EXPECT_EQ(result->verdict(), static_cast<std::int64_t>(cloud::velkit::virus_type::known_virus_program));
  mirror->release();
}

TEST(PublicResults, EnumerationValues) {
  // Each enumerator is compared with its number, so renumbering a category breaks this table.
  const std::pair<cloud_url_category::category, std::int32_t> categories[] = {
      {cloud_url_category::unknown, 0},
      {cloud_url_category::malware, 1 << 0},
      {cloud_url_category::social_eng, 1 << 1},
      {cloud_url_category::porno, 1 << 2},
      {cloud_url_category::violence, 1 << 3},
      {cloud_url_category::weapon, 1 << 4},
      {cloud_url_category::gamble, 1 << 5},
      {cloud_url_category::drugs, 1 << 6},
      {cloud_url_category::obscenity, 1 << 7},
      {cloud_url_category::chats, 1 << 8},
      {cloud_url_category::terrorism, 1 << 9},
      {cloud_url_category::e_mail, 1 << 10},
      {cloud_url_category::social_network, 1 << 11},
      {cloud_url_category::piracy, 1 << 12},
      {cloud_url_category::online_games, 1 << 13},
      {cloud_url_category::anonymizers, 1 << 14},
      {cloud_url_category::miners, 1 << 15},
      {cloud_url_category::headhunters, 1 << 16},
      {cloud_url_category::homework, 1 << 17},
  };
  for (const auto& [value, number] : categories)
    EXPECT_EQ(static_cast<std::int32_t>(value), number);
  // The widths are part of the contract too: 4 bytes here, 8 for virus_type below.
  static_assert(sizeof(cloud_url_category::category) == 4);

  using cloud::velkit::virus_type;
  // undefined is -1, so virus_type needs a signed underlying type for this cast to hold.
  const std::pair<virus_type, std::int64_t> types[] = {
      {virus_type::undefined, -1},
      {virus_type::clean, 0},
      {virus_type::known_virus_program, 129},
      {virus_type::virus_modification_program, 130},
      {virus_type::unknown_virus_program, 132},
      {virus_type::adware_program, 133},
      {virus_type::dialer_program, 134},
      {virus_type::joke_program, 135},
      {virus_type::riskware_program, 136},
      {virus_type::hacktool_program, 137},
  };
  for (const auto& [value, number] : types)
    EXPECT_EQ(static_cast<std::int64_t>(value), number);
  static_assert(sizeof(virus_type) == 8);
}

}  // namespace
