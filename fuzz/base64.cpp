// Base64 as the library decodes it from a settings push. Properties: decoding either gives
// bytes or throws the one documented exception; whatever decodes, encodes to a text that
// decodes to the same bytes; encoding any bytes and decoding gives them back.
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utils.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cloud::velkit::utils::decode_base64;
  using cloud::velkit::utils::encode_base64;
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = encode_base64(input);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4, "encoded length is 4 per 3 bytes, padded");
  FUZZ_CHECK(decode_base64(encoded) == input, "encode then decode gives the bytes back");

  try {
    const std::string decoded = decode_base64(input);
    FUZZ_CHECK(decoded.size() <= size, "decoded bytes never outnumber the text");
    FUZZ_CHECK(decode_base64(encode_base64(decoded)) == decoded, "decoded bytes survive a round trip");
    FUZZ_CHECK(decode_base64(input) == decoded, "decoding is deterministic");
  } catch (const boost::archive::iterators::dataflow_exception&) {
  }
  return 0;
}
