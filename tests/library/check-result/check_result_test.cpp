// The verdict and category rules of the URL value, and the detect value's hand-over into its
// result object.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "check-result/check-result.h"

namespace {

using cloud::velkit::check_url_result_value;
namespace cat = cloud_url_category;

TEST(CheckUrlResultValue, VerdictAndCategories) {
  struct category_case {
    const char* what;
    std::uint64_t white;
    std::uint64_t black;
    std::uint64_t verdict;
    bool unknown;  // has_category(unknown)
    bool malware;  // has_category(1 << 0)
    bool porno;    // has_category(1 << 2)
  };
  const category_case cases[] = {
      {"nothing", 0, 0, 0, true, false, false},
      {"white cancels black", cat::malware, cat::malware | cat::porno, cat::porno, false, false, true},
      {"unnamed bit 30 passes", 0, 1u << 30, 1u << 30, false, false, false},
      {"all white", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, true, false, false},
      {"full 32-bit mask", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, false, true, true},
  };
  for (const auto& c : cases) {
    const check_url_result_value value{c.white, c.black};
    EXPECT_EQ(value.verdict(), c.verdict) << c.what;
    EXPECT_EQ(value.has_category(cat::unknown), c.unknown) << c.what;
    EXPECT_EQ(value.has_category(cat::malware), c.malware) << c.what;
    EXPECT_EQ(value.has_category(cat::porno), c.porno) << c.what;
  }
  // A category number with the sign bit set widens with its sign: bits 32 to 63 are never
  // in a verdict, so it is never found.
  const check_url_result_value all{0, 0xFFFFFFFFu};
  EXPECT_FALSE(all.has_category(static_cast<cat::category>(INT32_MIN)));
  EXPECT_TRUE(all.has_category(static_cast<cat::category>(cat::malware | cat::homework)));
}

TEST(CheckDetectResult, TakesTheNameOverAndKeepsItUntilRelease) {
  cloud::velkit::check_detect_result_value value{cloud::velkit::virus_type::adware_program, std::string(100, 'n')};
  auto* result = new cloud::velkit::check_detect_result(std::move(value));
  EXPECT_TRUE(value.name.empty());
  const char* name = result->name();
  EXPECT_EQ(result->verdict(), 133);
  EXPECT_EQ(std::string(name), std::string(100, 'n'));
  EXPECT_EQ(result->name(), name);
  result->release();

  auto* undefined = new cloud::velkit::check_detect_result({cloud::velkit::virus_type::undefined, ""});
  EXPECT_EQ(undefined->verdict(), -1);
  EXPECT_STREQ(undefined->name(), "");
  undefined->release();
}

}  // namespace
