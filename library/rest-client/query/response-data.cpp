#include "rest-client/query/response-data.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/durations.h"
#include "idl/servant_protocol.pb.h"

namespace cloud::velkit {

namespace {

using json = nlohmann::json;

[[noreturn]] void not_a_number(const json& value) {
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// A floating-point value truncated toward zero, clamped to the signed 64-bit range (NaN: 0).
std::int64_t truncate_to_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// Integers keep their 64-bit two's-complement value; floats are truncated toward zero.
std::int64_t read_i64(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return truncate_to_i64(value.get<double>());
    default:
      not_a_number(value);
  }
}

std::uint64_t read_u64(const json& value) {
  if (value.type() == json::value_t::number_float) {
    const double d = value.get<double>();
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    if (d >= 9223372036854775808.0) return static_cast<std::uint64_t>(d);
  }
  if (value.type() == json::value_t::number_unsigned) return value.get<std::uint64_t>();
  return static_cast<std::uint64_t>(read_i64(value));
}

// Also accepts a boolean (true 1, false 0); keeps an integer's low 32 bits.
std::uint32_t read_u32(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return static_cast<std::uint32_t>(read_u64(value));
}

// The non-const subscript: a null document becomes an object, a missing key a null value,
// and any other document throws type_error 305.
json& at_key(json& document, const std::string& key) {
  return document[key];
}

// The parser's text of a syntax error quotes the bytes it read last ("; last read: '...'"),
// which in an authenticate reply may be the token. The same error without that quote (and
// what follows it); the position and the rest of the text stay.
json::parse_error without_last_read(const json::parse_error& e, std::string_view body) {
  const std::string text = e.what();
  const std::size_t quote = text.find("; last read: '");
  const std::size_t column = text.find(", column ");
  const std::size_t message = column == std::string::npos ? std::string::npos : text.find(": ", column);
  if (quote == std::string::npos) return e;
  if (message == std::string::npos || message > quote) {
    // A text of another shape: nothing of it is kept.
    return json::parse_error::create(e.id, e.byte, "syntax error", static_cast<const json*>(nullptr));
  }
  // The lexer's position after e.byte characters (the end of the input counts as one): the
  // lines ended so far and the characters read on the current one.
  nlohmann::detail::position_t position;
  position.chars_read_total = e.byte;
  const std::string_view read = body.substr(0, std::min(e.byte, body.size()));
  for (const char c : read) {
    ++position.chars_read_current_line;
    if (c == '\n') {
      ++position.lines_read;
      position.chars_read_current_line = 0;
    }
  }
  position.chars_read_current_line += e.byte - read.size();  // the end of the input counts as read
  return json::parse_error::create(e.id, position, text.substr(message + 2, quote - message - 2),
                                   static_cast<const json*>(nullptr));
}

}  // namespace

base_response_data::~base_response_data() = default;

void base_response_data::set_response_data(std::string_view body) {
  response_data_.assign(body.data(), body.size());
  deserialize();
}

void authorization_response_data::deserialize() {
  const auto keys = [] {
    return servant_protocol::authorization_fields(servant_protocol::authorization_message::default_instance().fields());
  };
  json document;
  try {
    document = json::parse(response_data_);
  } catch (const json::parse_error& e) {
    throw without_last_read(e, response_data_);
  }
  token_ = at_key(document, keys().token()).get<std::string>();
  lifetime_ = utils::seconds_to_nanoseconds(read_i64(at_key(document, keys().lifetime())));
}

void settings_response_data::deserialize() {}

void check_url_response_data::deserialize() {
  const auto keys = [] {
    return servant_protocol::check_url_fields(servant_protocol::check_url_message::default_instance().fields());
  };
  auto document = json::parse(response_data_);
  white_ = read_u32(at_key(document, keys().white_category()));
  black_ = read_u32(at_key(document, keys().black_category()));
}

check_url_result_value check_url_response_data::result() const {
  return {white_, black_};  // widened without sign extension
}

void check_detect_response_data::deserialize() {
  const auto keys = [] {
    return servant_protocol::check_detect_fields(servant_protocol::check_detect_message::default_instance().fields());
  };
  auto document = json::parse(response_data_);
  name_ = at_key(document, keys().detect_name()).get<std::string>();
  verdict_ = read_i64(at_key(document, keys().detect_verdict()));
}

check_detect_result_value check_detect_response_data::result() const {
  return {static_cast<virus_type>(verdict_), name_};
}

void check_diff_response_data::deserialize() {
  const auto keys = [] {
    return servant_protocol::check_diff_fields(servant_protocol::check_diff_message::default_instance().fields());
  };
  auto document = json::parse(response_data_);
  info_.full_clean_needed = at_key(document, keys().full_clean_needed()).get<bool>();
  info_.last_update_time = read_u64(at_key(document, keys().last_update_time()));
  info_.changed_hashes = at_key(document, keys().changed_hashes()).get<std::vector<std::string>>();
}

namespace {

std::string read_common_key(const std::string& body,
                            const std::string& (servant_protocol::common_fields::*key)() const) {
  auto document = json::parse(body);
  const servant_protocol::common_fields keys(servant_protocol::common_message::default_instance().fields());
  return at_key(document, (keys.*key)()).get<std::string>();
}

}  // namespace

void error_response_data::deserialize() {
  error_ = read_common_key(response_data_, &servant_protocol::common_fields::error);
}

void payload_data_response::deserialize() {
  status_ = read_common_key(response_data_, &servant_protocol::common_fields::status);
}

void statistics_response_data::deserialize() {
  status_ = read_common_key(response_data_, &servant_protocol::common_fields::status);
}

}  // namespace cloud::velkit
