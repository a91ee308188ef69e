#include "common/utils.h"

#include <gtest/gtest.h>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <cstdint>
#include <memory>

namespace {

using namespace cloud::velkit;
using boost::archive::iterators::dataflow_exception;

TEST(CheckNull, ReturnsTheSameObject) {
  auto shared = std::make_shared<int>(5);
  auto& same = utils::check_null(shared, "shared");
  EXPECT_EQ(&same, &shared);
  EXPECT_EQ(shared.use_count(), 1);

  const std::unique_ptr<int> unique = std::make_unique<int>(6);
  EXPECT_EQ(&utils::check_null(unique, "unique"), &unique);

  int value = 7;
  int* raw = &value;
  EXPECT_EQ(&utils::check_null(raw, "raw"), &raw);
  // A temporary comes back by value, so it can outlive the call.
  int* copy = utils::check_null(static_cast<int*>(&value), "temporary");
  EXPECT_EQ(copy, &value);
  *utils::check_null(raw, "raw") = 8;
  EXPECT_EQ(value, 8);
}

TEST(CheckNull, NullThrowsWithTheName) {
  std::shared_ptr<int> shared;
  std::unique_ptr<int> unique;
  const char* raw = nullptr;
  const auto expect_throw = [](auto&& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "nothing thrown for " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), text);
    }
  };
  expect_throw([&] { utils::check_null(shared, "requester.multi_handle"); }, "requester.multi_handle pointer is null");
  expect_throw([&] { utils::check_null(unique, "rest_client::curl_"); }, "rest_client::curl_ pointer is null");
  expect_throw([&] { utils::check_null(raw, ""); }, " pointer is null");
}

TEST(HexString, Bytes) {
  EXPECT_EQ(to_hex_string(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(to_hex_string(""), "");
  EXPECT_EQ(to_hex_string("\x12\xab"), "12ab");
}

TEST(ProductVersion, IsConstantText) {
  EXPECT_STREQ(utils::product_version(), "11.1.0");
  EXPECT_EQ(utils::product_version(), utils::product_version());
}

struct base64_case {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, both directions.
TEST(Base64, StandardVectors) {
  const std::vector<base64_case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::encode_base64(c.bytes), c.text);
    EXPECT_EQ(utils::decode_base64(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, LenientForms) {
  const std::vector<base64_case> cases = {
      {"f", "Zg"},                               // unpadded, 2 mod 4
      {"fo", "Zm8"},                             // unpadded, 3 mod 4
      {"foob", "Zm9vYg"},                        //
      {"", "===="},                              // only "=": nothing left, never below empty
      {"", "=="},                                //
      {std::string("\x41\x00\x00", 3), "QQ=A"},  // "=" inside is zero bits, not padding
      {std::string("f\x00", 2), "Zg=A=="},       // "=" inside plus counted padding
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils::decode_base64(c.text), c.bytes) << c.text;
}

TEST(Base64, RefusesWithTheDecoderException) {
  for (const std::string text : {"Z", "Zm9vY", "Zm9vYmFy=", "=", "Zm 9", "Zm9\n", "Zm-v", "Zm_v", "Zm9v\xff"}) {
    try {
      utils::decode_base64(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const dataflow_exception& e) {
      EXPECT_STREQ(e.what(), "attempt to decode a value not in base64 char set") << text;
    }
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(utils::decode_base64(utils::encode_base64(bytes)), bytes) << i;
    bytes.push_back(static_cast<char>(i * 7));
  }
}

TEST(Durations, SaturatingConversions) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr auto max_ns = nanoseconds::max();
  constexpr auto min_ns = nanoseconds::min();
  EXPECT_EQ(utils::seconds_to_nanoseconds(3), nanoseconds(3'000'000'000));
  EXPECT_EQ(utils::seconds_to_nanoseconds(-2), nanoseconds(-2'000'000'000));
  EXPECT_EQ(utils::seconds_to_nanoseconds(std::uint32_t{4'294'967'295u}), nanoseconds(4'294'967'295'000'000'000));
  EXPECT_EQ(utils::seconds_to_nanoseconds(std::int64_t{9'223'372'036}), nanoseconds(9'223'372'036'000'000'000));
  EXPECT_EQ(utils::seconds_to_nanoseconds(std::int64_t{9'223'372'037}), max_ns);
  EXPECT_EQ(utils::seconds_to_nanoseconds(std::uint64_t{18'446'744'073'709'551'615u}), max_ns);
  EXPECT_EQ(utils::seconds_to_nanoseconds(std::int64_t{-9'223'372'037}), min_ns);
  EXPECT_EQ(utils::saturating_duration_cast<std::chrono::milliseconds>(nanoseconds(-1'500'000)),
            std::chrono::milliseconds(-1));
  using ms32 = std::chrono::duration<std::int32_t, std::milli>;
  EXPECT_EQ(utils::saturating_duration_cast<ms32>(seconds(3'000'000)), ms32(2'147'483'647));

  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  EXPECT_EQ(utils::saturating_add(now, clock::duration::max()), clock::time_point::max());
  EXPECT_EQ(utils::saturating_add(clock::time_point(nanoseconds(-5)), clock::duration::min()),
            clock::time_point::min());
  EXPECT_EQ(utils::saturating_add(now, nanoseconds(7)), now + nanoseconds(7));
}

}  // namespace
