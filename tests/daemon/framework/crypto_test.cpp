// File digests against known values, and the cipher and password vectors.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

#include "cf_crypto.h"
#include "cf_error.h"

namespace {

namespace fs = boost::filesystem;

// Each byte becomes two lowercase digits, high nibble first: 0xab gives 10 → 'a' and 11 → 'b'. The
// unsigned char keeps bytes above 0x7f from turning negative.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads two hex digits at a time; every input here has an even length.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The bytes are copied to the start of a zero-initialized key, so 32 hex digits fill 16 bytes.
cf_aes_key_t key_of(const std::string& text) {
  cf_aes_key_t key{};
  const std::string bytes = unhex(text);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Each test writes into its own fresh directory under the temp path, which is removed with all its
// contents afterwards. A name inside it that was never written is sure to be missing.
class Digests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("cfdigest-%%%%%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// 8192 and 8193 are exactly one full chunk and one chunk plus one byte, and size 0 gives the
// digests of empty input.
TEST_F(Digests, FilesAroundTheChunkSize) {
  struct case_t {
    std::size_t size;
    const char* md5;
    const char* sha256;
  };
  // Contents: byte i is (7 * i + 3) mod 251.
  const std::vector<case_t> cases = {
      {0, "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1, "8666683506aacd900bbd5a74ac4edf68", "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5"},
      {8192, "9c0a5dbce16c576f4a3a3e61d4b5ed3b", "c476a00d8b74e4d2fe350d8447e37bb4e0da1b30b0944db5f818b23b7df3c911"},
      {8193, "f63d40f60f2cf80d9fb9b034ff2d948e", "4a3a2bd0d1465670571dc1c78ff2628bba5ee84a90b82039ef2a52d11466aa6d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path file = dir_ / std::to_string(c.size);
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i)
      content[i] = static_cast<char>((7 * i + 3) % 251);
    std::ofstream(file.string(), std::ios::binary) << content;
    EXPECT_EQ(hex(cf_file_md5(file)), c.md5);
    EXPECT_EQ(hex(cf_file_sha256(file)), c.sha256);
  }
}

// A missing file fails at open with EC_NO_SUCH_ENTRY and the quoted path. A directory gets past
// open and fails at read with an errno the code table does not list, so the code is
// EC_UNEXPECTED_ERROR.
TEST_F(Digests, FailuresCarryTheirCodeAndText) {
  const fs::path missing = dir_ / "missing";
  try {
    cf_file_md5(missing);
    FAIL();
  } catch (const cf_proto_exception_t& e) {
    EXPECT_EQ(e.code(), qv::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(std::string(e.what()), "MD5: open: No such file or directory: \"" + missing.string() + "\"");
  }
  try {
    cf_file_sha256(dir_);
    FAIL();
  } catch (const cf_proto_exception_t& e) {
    EXPECT_EQ(e.code(), qv::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(std::string(e.what()).rfind("SHA256: read: Is a directory", 0), 0u) << e.what();
  }
}

// Plaintexts made of whole blocks round-trip exactly.
TEST(Ciphers, KnownVectorsAndZeroPadding) {
  struct case_t {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const std::vector<case_t> cases = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const auto key = key_of(c.key);
    const std::string plain = unhex(c.plain);
    const std::string cipher = cf_aes128_ecb_encrypt(plain.data(), plain.size(), key);
    EXPECT_EQ(hex(cipher), c.cipher);
    EXPECT_EQ(cf_aes128_ecb_decrypt(cipher.data(), cipher.size(), key), plain);
  }

  // 20 bytes are padded with zeros to 32. The second block equals the encryption of 01020304
  // followed by 12 zero bytes, and decryption hands the padding back instead of removing it. Empty
  // input gives empty output.
  const auto key = key_of("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string twenty = unhex("6bc1bee22e409f96e93d7e117393172a01020304");
  const std::string sealed = cf_aes128_ecb_encrypt(twenty.data(), twenty.size(), key);
  ASSERT_EQ(sealed.size(), 32u);
  const std::string last_block = unhex("01020304") + std::string(12, '\0');
  EXPECT_EQ(sealed.substr(16), cf_aes128_ecb_encrypt(last_block.data(), 16, key));
  EXPECT_EQ(cf_aes128_ecb_decrypt(sealed.data(), sealed.size(), key), twenty + std::string(12, '\0'));
  EXPECT_EQ(cf_aes128_ecb_encrypt("", 0, key), "");

  try {
    // A 20-byte ciphertext is not made of whole blocks. Decryption fails in EVP_DecryptFinal_ex
    // and reports it as an asio.ssl error.
    cf_aes128_ecb_decrypt(sealed.data(), 20, key);
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("EVP_DecryptFinal_ex", 0), 0u) << e.what();
    EXPECT_STREQ(e.code().category().name(), "asio.ssl");
  }
  // A length of 2^31 is refused with out_of_range before any bytes are read.
  EXPECT_THROW(cf_aes128_ecb_decrypt(sealed.data(), std::size_t{1} << 31, key), std::out_of_range);
}

TEST(Ciphers, Password) {
  // HMAC-SHA256("Jefe", "what do ya want for nothing?") begins 5bdcc146bf60.
  EXPECT_EQ(cf_make_password("Jefe", "what do ya want for nothing?"), "W9zBRr9g");
  // Empty key and data still give eight characters, all from the Base64 alphabet.
  const std::string password = cf_make_password("", "");
  EXPECT_EQ(password.size(), 8u);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
}

}  // namespace
