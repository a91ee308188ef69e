// Compiled against include/ alone and linked against nothing of the library: the public
// interfaces are header-only, so an embedding program that implements or calls them needs
// only the C functions of libvelinor. Virtual slot orders are the calling contract between
// the library and its callers; a reordered header fails here.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "velinor/c_api.h"
#include "velinor/log_handler_iface.h"
#include "velinor/log_level.h"
#include "velinor/rc.h"
#include "velinor/velinor.h"
#include "velinor/velinor_iface.h"
#include "vtable_slots.h"

namespace {

using cloud::velkit::check_detect_result_iface;
using cloud::velkit::check_url_result_iface;
using cloud::velkit::log_handler_iface;
using cloud::velkit::public_settings_iface;
using cloud::velkit::velinor_iface;

using testing_support::slot_of;

using testing_support::expect_slots_from_2;

// Checks, at compile time and at run time, that the public headers keep the shape callers are
// built against. It covers the order of each interface's virtual functions and that each checked
// interface is abstract and holds only its virtual-table pointer. It also checks the exact types
// of the exported C functions and of the facade's constructor, and the fixed numbers behind log
// levels and modes. The last test implements the handler interface here, then calls it and deletes
// it through the interface.
TEST(PublicHeaders, VelinorIfaceSlotsFollowTheContract) {
  using url_resolve = int (velinor_iface::*)(const char*, check_url_result_iface**, bool);
  using url_addresses = int (velinor_iface::*)(const char*, addrinfo*, check_url_result_iface**);
  using meta_resolve = int (velinor_iface::*)(check_url_result_iface**, const char*, const char*, std::uint64_t, bool);
  using meta_addresses =
      int (velinor_iface::*)(check_url_result_iface**, const char*, const char*, std::uint64_t, addrinfo*);
  // Entries follow the order the slots must take. The static_casts pick each overload of check_url
  // and check_url_with_metadata by signature, because the address of an overloaded member names no
  // single function without a target type.
  expect_slots_from_2({
      {"check_detect", slot_of(&velinor_iface::check_detect)},
      {"check_url (resolve)", slot_of(static_cast<url_resolve>(&velinor_iface::check_url))},
      {"check_url (addresses)", slot_of(static_cast<url_addresses>(&velinor_iface::check_url))},
      {"set_log_handler", slot_of(&velinor_iface::set_log_handler)},
      {"reset_log_handler", slot_of(&velinor_iface::reset_log_handler)},
      {"set_log_level", slot_of(&velinor_iface::set_log_level)},
      {"connect", slot_of(&velinor_iface::connect)},
      {"async_connect", slot_of(&velinor_iface::async_connect)},
      {"stop", slot_of(&velinor_iface::stop)},
      {"settings", slot_of(&velinor_iface::settings)},
      {"send_fb_payload", slot_of(&velinor_iface::send_fb_payload)},
      {"send_proto_payload", slot_of(&velinor_iface::send_proto_payload)},
      {"send_wsc_report", slot_of(&velinor_iface::send_wsc_report)},
      {"release", slot_of(&velinor_iface::release)},
      {"set_log_handler_ex", slot_of(&velinor_iface::set_log_handler_ex)},
      {"set_log_mode", slot_of(&velinor_iface::set_log_mode)},
      {"check_url_with_metadata (resolve)",
       slot_of(static_cast<meta_resolve>(&velinor_iface::check_url_with_metadata))},
      {"check_url_with_metadata (addresses)",
       slot_of(static_cast<meta_addresses>(&velinor_iface::check_url_with_metadata))},
      {"check_url_cached", slot_of(&velinor_iface::check_url_cached)},
      {"check_detect_cached", slot_of(&velinor_iface::check_detect_cached)},
      {"check_tls_material", slot_of(&velinor_iface::check_tls_material)},
  });
  // Without a virtual destructor, deleting a derived object through a velinor_iface pointer would
  // skip the derived destructor.
  EXPECT_TRUE(std::has_virtual_destructor_v<velinor_iface>);
  EXPECT_TRUE(std::is_abstract_v<velinor_iface>);
  // One pointer's worth is the virtual-table pointer alone, so any added field changes the size
  // and layout that callers compile against.
  EXPECT_EQ(sizeof(velinor_iface), sizeof(void*));  // no data members
}

TEST(PublicHeaders, ResultAndHandlerSlotsFollowTheContract) {
  // Each interface gets its own call, so each slot list starts afresh. The two result interfaces
  // share the names verdict and release but not their slots, since name comes first in the detect
  // result.
  expect_slots_from_2({{"on_log", slot_of(&log_handler_iface::on_log)}});
  expect_slots_from_2({
      {"verdict", slot_of(&check_url_result_iface::verdict)},
      {"release", slot_of(&check_url_result_iface::release)},
  });
  expect_slots_from_2({
      {"name", slot_of(&check_detect_result_iface::name)},
      {"verdict", slot_of(&check_detect_result_iface::verdict)},
      {"release", slot_of(&check_detect_result_iface::release)},
  });
  // Embedding programs implement this interface, so its layout must stay a bare virtual-table
  // pointer, as velinor_iface's does.
  EXPECT_EQ(sizeof(log_handler_iface), sizeof(void*));
  EXPECT_TRUE(std::is_abstract_v<log_handler_iface>);
}

// The signatures an embedding program binds by name, and the facade's shape.
static_assert(std::is_same_v<decltype(&CreateVelinor),
                             velinor_iface* (*)(const char*, const char*, client_platforms::Platforms, bool)>);
// These are exact function-pointer types, so a changed parameter or return type fails the build
// rather than a test run.
static_assert(std::is_same_v<decltype(&GetLastVELKITError), int (*)()>);
static_assert(std::is_same_v<decltype(&GetLastVELKITDescription), const char* (*)()>);
static_assert(std::is_same_v<decltype(&GetVELKITVersion), int (*)()>);
static_assert(std::is_same_v<decltype(&GetProductVersion), const char* (*)()>);
// The facade must derive from velinor_iface and override every pure virtual function, or
// is_abstract_v would be true.
static_assert(std::is_base_of_v<velinor_iface, cloud::velkit::velinor>);
static_assert(!std::is_abstract_v<cloud::velkit::velinor>);
// Copying is ruled out, so a facade cannot be duplicated by value.
static_assert(!std::is_copy_constructible_v<cloud::velkit::velinor>);
static_assert(
    std::is_constructible_v<cloud::velkit::velinor, const char*, const char*, client_platforms::Platforms, bool>);

TEST(PublicHeaders, LevelsAndModes) {
  // Each level is paired with the number it must equal, running without gaps from ftl at 2 to dbg3
  // at 14.
  const std::pair<qvlog::level, int> levels[] = {
      {qvlog::levels::ftl, 2},   {qvlog::levels::err, 3},  {qvlog::levels::wrn, 4},   {qvlog::levels::ntc, 5},
      {qvlog::levels::inf, 6},   {qvlog::levels::trc, 7},  {qvlog::levels::trc1, 8},  {qvlog::levels::trc2, 9},
      {qvlog::levels::trc3, 10}, {qvlog::levels::dbg, 11}, {qvlog::levels::dbg1, 12}, {qvlog::levels::dbg2, 13},
      {qvlog::levels::dbg3, 14},
  };
  for (const auto& [value, number] : levels)
    EXPECT_EQ(value, number);
  EXPECT_EQ(static_cast<int>(qvlog::log_mode::sync), 0);
  EXPECT_EQ(static_cast<int>(qvlog::log_mode::async), 1);
  // Both types must be four bytes wide, so their values cross the interface as 32-bit integers.
  static_assert(sizeof(qvlog::level) == 4 && sizeof(qvlog::log_mode) == 4);
}

// An embedding program's handler: derived, called and deleted through the interface with
// no symbol of the library.
class recording_handler final : public log_handler_iface {
 public:
  // The handler keeps a reference to the test's counter, so the counter must outlive the handler.
  explicit recording_handler(int& destroyed) : destroyed_(destroyed) {}
  // Counting here lets the test see that deleting through the base pointer reached this derived
  // destructor.
  ~recording_handler() override { ++destroyed_; }
  // Each text is copied into a std::string, so the recorded line does not depend on the caller's
  // buffer after on_log returns.
  void on_log(const char* text, qvlog::level level) override { lines.emplace_back(text, level); }
  std::vector<std::pair<std::string, qvlog::level>> lines;

 private:
  int& destroyed_;
};

TEST(PublicHeaders, HandlerNeedsNothingOfTheLibrary) {
  int destroyed = 0;
  log_handler_iface* handler = new recording_handler(destroyed);
  handler->on_log("line", qvlog::levels::wrn);
  ASSERT_EQ(static_cast<recording_handler*>(handler)->lines.size(), 1u);
  EXPECT_EQ(static_cast<recording_handler*>(handler)->lines[0].first, "line");
  // wrn must equal 4, as the level table above requires.
  EXPECT_EQ(static_cast<recording_handler*>(handler)->lines[0].second, 4);
  // Deletion through the interface pointer reaches recording_handler's destructor by way of the
  // virtual destructor, which raises destroyed from 0 to 1.
  delete handler;
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
