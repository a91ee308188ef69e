// File digests (MD5, SHA-256) and a pair of AES-128-ECB functions with a short password
// derived with HMAC-SHA256, all on the OpenSSL 3 EVP interfaces. No key is stored here:
// every key comes from the caller. Thread-safe; digest objects are fetched once.
#pragma once

#include <openssl/evp.h>

#include <boost/filesystem/path.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

enum class cf_digest_t { sha256, md5 };

struct cf_digest_context_deleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using cf_digest_context_ptr = std::unique_ptr<EVP_MD_CTX, cf_digest_context_deleter>;

// A new context initialised for the digest. Throws boost::system::system_error in the
// "asio.ssl" category named after the failing call.
cf_digest_context_ptr cf_digest_context(cf_digest_t digest);

// The raw digest bytes of a file (32 for SHA-256, 16 for MD5), read in 8,192-byte chunks.
// Throws cf_proto_exception_t: "MD5: open: No such file or directory: "/x"" with
// EC_NO_SUCH_ENTRY, and so on.
std::string cf_file_sha256(const boost::filesystem::path& path);
std::string cf_file_md5(const boost::filesystem::path& path);

using cf_aes_key_t = std::array<unsigned char, 16>;

// AES-128-ECB with zero padding to whole 16-byte blocks; 0 bytes give nothing.
std::string cf_aes128_ecb_encrypt(const void* data, std::size_t length, const cf_aes_key_t& key);
// The reverse; the length must be whole blocks (else "EVP_DecryptFinal_ex" fails) and the
// zero padding is kept. Above 2,147,483,647 bytes: std::out_of_range.
std::string cf_aes128_ecb_decrypt(const void* data, std::size_t length, const cf_aes_key_t& key);

// Eight characters of standard Base64: the first 6 bytes of HMAC-SHA256(key, text).
std::string cf_make_password(const std::string& key, const std::string& text);
