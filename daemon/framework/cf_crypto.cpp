/*
 * Wraps OpenSSL for the daemon: SHA-256 and MD5 digests of files read in chunks, AES-128 in ECB
 * mode without padding for buffers, and a short password derived from HMAC-SHA256. Algorithms are
 * fetched once and shared across calls, while contexts are made per call and freed by unique_ptr
 * deleters. OpenSSL failures become boost system errors carrying the oldest queued OpenSSL code
 * and the failing call's name; system call failures carry errno.
 */
#include "cf_crypto.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <climits>
#include <sstream>
#include <stdexcept>

#include "cf_error.h"

namespace {

[[noreturn]] void throw_ssl(const char* call) {
  // ERR_get_error takes the oldest error from the thread's queue and leaves any later ones queued.
  const unsigned long code = ERR_get_error();
  throw boost::system::system_error(
      boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category()), call);
}

[[noreturn]] void throw_errno(const char* call) {
  throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), call);
}

struct md_deleter {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct cipher_deleter {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct cipher_context_deleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using cipher_context_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_context_deleter>;

// Fetched once per process: implicit fetching on every use costs measurable time.
const EVP_MD* fetched_md(cf_digest_t digest) {
  // Function-local statics are initialized once, even when first calls happen concurrently.
  static const std::unique_ptr<EVP_MD, md_deleter> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  static const std::unique_ptr<EVP_MD, md_deleter> md5(EVP_MD_fetch(nullptr, "MD5", nullptr));
  // Any value other than sha256 selects MD5.
  return digest == cf_digest_t::sha256 ? sha256.get() : md5.get();
}

const EVP_CIPHER* aes128_ecb() {
  static const std::unique_ptr<EVP_CIPHER, cipher_deleter> cipher(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
  return cipher.get();
}

class fd_guard_t {
 public:
  explicit fd_guard_t(int fd) : fd_(fd) {}
  ~fd_guard_t() {
    // A failed open stores -1, which is never passed to close.
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard_t(const fd_guard_t&) = delete;
  fd_guard_t& operator=(const fd_guard_t&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string file_digest(cf_digest_t digest, const boost::filesystem::path& path) {
  try {
    const auto context = cf_digest_context(digest);
    const fd_guard_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("open");
    unsigned char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        // A read interrupted by a signal is retried rather than failing the digest.
        if (errno == EINTR) continue;
        throw_errno("read");
      }
      if (n == 0) break;
      if (EVP_DigestUpdate(context.get(), chunk, static_cast<std::size_t>(n)) != 1) throw_ssl("EVP_DigestUpdate");
    }
    // The output holds raw digest bytes, not hex: 32 for SHA-256 and 16 for MD5.
    std::string out(static_cast<std::size_t>(EVP_MD_get_size(fetched_md(digest))), '\0');
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1) {
      throw_ssl("EVP_DigestFinal_ex");
    }
    out.resize(size);
    return out;
  } catch (const boost::system::system_error& e) {
    std::ostringstream text;
    text << (digest == cf_digest_t::sha256 ? "SHA256" : "MD5") << ": " << cf_exception_text(e) << ": " << path;
    // Only system errors are rewrapped: the code is kept, and the algorithm name and path are
    // added to the text.
    throw cf_proto_exception_t(cf_exception_code(e), text.str());
  }
}

// EVP calls take int lengths; whole blocks are fed in slices below that bound.
constexpr std::size_t max_slice = 1u << 30;

}  // namespace

cf_digest_context_ptr cf_digest_context(cf_digest_t digest) {
  cf_digest_context_ptr context(EVP_MD_CTX_new());
  if (!context) throw_ssl("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(context.get(), fetched_md(digest), nullptr) != 1) throw_ssl("EVP_DigestInit_ex");
  return context;
}

std::string cf_file_sha256(const boost::filesystem::path& path) {
  return file_digest(cf_digest_t::sha256, path);
}

std::string cf_file_md5(const boost::filesystem::path& path) {
  return file_digest(cf_digest_t::md5, path);
}

std::string cf_aes128_ecb_encrypt(const void* data, std::size_t length, const cf_aes_key_t& key) {
  const cipher_context_ptr context(EVP_CIPHER_CTX_new());
  if (!context) throw_ssl("EVP_CIPHER_CTX_new");
  if (EVP_EncryptInit_ex(context.get(), aes128_ecb(), nullptr, key.data(), nullptr) != 1) {
    throw_ssl("EVP_EncryptInit_ex");
  }
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  // Input is zero-padded to whole blocks. A length of 20 gives tail 4, a 32-byte output and 12
  // zero bytes fed after the data; a length of 32 needs no padding. Empty input gives an empty
  // output.
  const std::size_t tail = length % 16;
  std::string out(length + (tail == 0 ? 0 : 16 - tail), '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const auto* from = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < length) {
    // Each slice stays within int range, so lengths above INT_MAX are fed in several calls.
    const std::size_t slice = std::min(max_slice, length - done);
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), to, &written, from + done, static_cast<int>(slice)) != 1) {
      throw_ssl("EVP_EncryptUpdate");
    }
    to += written;
    done += slice;
  }
  if (tail != 0) {
    const unsigned char zeros[16] = {};
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), to, &written, zeros, static_cast<int>(16 - tail)) != 1) {
      throw_ssl("EVP_EncryptUpdate");
    }
    to += written;
  }
  int final_size = 0;
  // With padding off and only whole blocks fed, the final call writes nothing more.
  if (EVP_EncryptFinal_ex(context.get(), to, &final_size) != 1) throw_ssl("EVP_EncryptFinal_ex");
  return out;
}

std::string cf_aes128_ecb_decrypt(const void* data, std::size_t length, const cf_aes_key_t& key) {
  // Decryption passes the whole input in one call, so its length must fit in an int.
  if (length > static_cast<std::size_t>(INT_MAX)) {
    throw std::out_of_range("Can't decrypt: input array size is too much");
  }
  const cipher_context_ptr context(EVP_CIPHER_CTX_new());
  if (!context) throw_ssl("EVP_CIPHER_CTX_new");
  if (EVP_DecryptInit_ex(context.get(), aes128_ecb(), nullptr, key.data(), nullptr) != 1) {
    throw_ssl("EVP_DecryptInit_ex");
  }
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  // One spare block: the cipher may hold back a block until the final call.
  std::string out(length + 16, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (EVP_DecryptUpdate(context.get(), to, &written, static_cast<const unsigned char*>(data),
                        static_cast<int>(length)) != 1) {
    throw_ssl("EVP_DecryptUpdate");
  }
  int final_size = 0;
  // With padding off, an input that is not a whole number of blocks fails here. On success the
  // output is cut to the bytes actually written, which drops the spare block.
  if (EVP_DecryptFinal_ex(context.get(), to + written, &final_size) != 1) throw_ssl("EVP_DecryptFinal_ex");
  out.resize(static_cast<std::size_t>(written + final_size));
  return out;
}

std::string cf_make_password(const std::string& key, const std::string& text) {
  unsigned char code[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  // The MAC must be at least 8 bytes long; SHA-256 gives 32.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(text.data()), text.size(), code, sizeof code,
                &size) == nullptr ||
      size < 8) {
    throw boost::system::system_error(cf_make_error_code(qv::EC_UNEXPECTED_ERROR), "Cannot compute password");
  }
  unsigned char encoded[16] = {};
  // EVP_EncodeBlock turns the first 8 MAC bytes into 12 base64 characters plus a NUL, which fits
  // the 16-byte array. The first 8 characters, which carry 48 bits, become the password.
  EVP_EncodeBlock(encoded, code, 8);
  return std::string(reinterpret_cast<const char*>(encoded), 8);
}
