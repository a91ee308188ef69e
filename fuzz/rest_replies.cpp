// Every decoder of a REST reply body, chosen by the first byte. Properties: a body either
// decodes or throws one of nlohmann::json's exceptions (nothing else escapes); the raw body
// is kept octet for octet; decoding is deterministic (two decoders given one body agree);
// and the error of an authenticate reply that does not parse never quotes a token from it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "rest-client/query/response-data.h"

namespace {

using namespace cloud::velkit;

template <class Reply, class Same>
void decode_twice(const std::string& body, Same same) {
  Reply first;
  Reply second;
  bool first_ok = true;
  bool second_ok = true;
  std::string first_error;
  std::string second_error;
  try {
    first.set_response_data(body);
  } catch (const nlohmann::json::exception& e) {
    first_ok = false;
    first_error = e.what();
  }
  try {
    second.set_response_data(body);
  } catch (const nlohmann::json::exception& e) {
    second_ok = false;
    second_error = e.what();
  }
  FUZZ_CHECK(first.response_data_ == body, "the raw body is kept octet for octet");
  FUZZ_CHECK(first_ok == second_ok && first_error == second_error, "decoding is deterministic");
  if (first_ok) FUZZ_CHECK(same(first, second), "two decodings of one body agree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      decode_twice<authorization_response_data>(body, [](auto& a, auto& b) {
        return a.token() == b.token() && a.lifetime() == b.lifetime() && a.lifetime().count() >= 0;
      });
      // A token cut off anywhere in a reply never shows in the parse error.
      static const std::string secret = "QzSecretTokenValue9";
      if (body.find(secret) != std::string::npos) break;
      for (const std::string& reply : {"{\"token\":\"" + secret + body, body + "\"token\":\"" + secret + "\"" + body,
                                       "[\"" + secret + "\"" + body}) {
        try {
          authorization_response_data decoded;
          decoded.set_response_data(reply);
        } catch (const nlohmann::json::exception& e) {
          FUZZ_CHECK(std::string(e.what()).find(secret) == std::string::npos,
                     "an authenticate reply's error never quotes the token");
        }
      }
      break;
    }
    case 1:
      decode_twice<check_url_response_data>(body, [](auto& a, auto& b) {
        const auto x = a.result();
        const auto y = b.result();
        return x.white == y.white && x.black == y.black && (x.white >> 32) == 0 && (x.black >> 32) == 0;
      });
      break;
    case 2:
      decode_twice<check_detect_response_data>(body, [](auto& a, auto& b) {
        return a.result().name == b.result().name && a.result().verdict == b.result().verdict;
      });
      break;
    case 3:
      decode_twice<check_diff_response_data>(body, [](auto& a, auto& b) {
        return a.info().full_clean_needed == b.info().full_clean_needed &&
               a.info().last_update_time == b.info().last_update_time &&
               a.info().changed_hashes == b.info().changed_hashes;
      });
      break;
    case 4:
      decode_twice<error_response_data>(body, [](auto& a, auto& b) { return a.error_msg() == b.error_msg(); });
      break;
    case 5:
      decode_twice<payload_data_response>(body, [](auto& a, auto& b) { return a.status() == b.status(); });
      break;
    case 6:
      decode_twice<statistics_response_data>(body, [](auto& a, auto& b) { return a.status() == b.status(); });
      break;
    default:
      decode_twice<settings_response_data>(body, [](auto&, auto&) { return true; });
      break;
  }
  return 0;
}
