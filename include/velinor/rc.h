// The result codes of the library's operations, carried as int across its interface.
// Values are fixed: embedding programs and the daemon compare and store the numbers.
#pragma once

namespace cloud::velkit {

// Unscoped on purpose: operations return these as plain int (`return rc::success;`).
enum rc : int {
  success = 0,
  connection_error = 1,
  parse_error = 2,
  bad_response_code = 3,
  internal_error = 4,
  token_expired = 5,
  invalid_parameter_error = 6,
  disabled = 7,
  unknown_error = 8,
  unintended = 9,
  protobuf_serialization_error = 10,
  flatbuffer_serialization_error = 11,
  deprecated = 12,
};

}  // namespace cloud::velkit
