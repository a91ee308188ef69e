#include "url-tools/url-hash.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/utils.h"
#include "url-tools/thread-reused.h"

// The hashed byte sequence of a parsed URL, a contract with the service's digests:
//   1. the host part: the 16 bytes of the IPv6 address when the host is a bracketed literal
//      that inet_pton accepts, else the 4 bytes of the IPv4 address when inet_pton accepts
//      the host, else the labels right-most first joined with "." (a literal that is no
//      address contributes its text);
//   2. "/" and the segment, for each path segment;
//   3. each parameter, with no separator.
// Scheme, credentials, port and anchor never enter it.

namespace cloud::velkit::url_tools {

namespace {

struct context_deleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using context_ptr = std::unique_ptr<EVP_MD_CTX, context_deleter>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("MD5 ") + what + " failed");
}

// Fetched once: an implicit fetch on every digest costs measurable time. Never freed, so that
// a check during exit (from a static object's destructor) still finds it.
const EVP_MD* md5() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) fail("fetch");
  return md;
}

// The two digest contexts of one digest; each thread keeps its two (thread_reused), so a
// digest allocates nothing but the text.
struct context_pair {
  context_ptr contexts[2] = {context_ptr(EVP_MD_CTX_new()), context_ptr(EVP_MD_CTX_new())};

  EVP_MD_CTX* operator[](int which) const {
    if (contexts[which] == nullptr) fail("context allocation");
    return contexts[which].get();
  }
};
struct keep_contexts {
  void operator()(context_pair&) const {}
};
using digest_contexts = thread_reused<context_pair, keep_contexts>;

void init(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex2(context, md5(), nullptr) != 1) fail("init");
}

void update(EVP_MD_CTX* context, const void* data, std::size_t size) {
  if (size != 0 && EVP_DigestUpdate(context, data, size) != 1) fail("update");
}

// inet_pton reads a C string: a host with a NUL byte in it is no address text.
template <typename Address>
bool to_address(int family, const std::string& host, Address& address) {
  return host.find('\0') == std::string::npos && ::inet_pton(family, host.c_str(), &address) == 1;
}

void append_host_part(std::string& bytes, const parsed_uri& uri) {
  const std::string& host = uri.host();
  if (uri.ipv6()) {
    in6_addr address{};
    if (to_address(AF_INET6, host, address)) {
      bytes.append(reinterpret_cast<const char*>(&address), sizeof address);
    } else {
      bytes += host;
    }
    return;
  }
  in_addr address{};
  if (to_address(AF_INET, host, address)) {
    bytes.append(reinterpret_cast<const char*>(&address), sizeof address);
    return;
  }
  bool first = true;
  for (const auto& label : uri.domains()) {
    if (!first) bytes.push_back('.');
    bytes += label;
    first = false;
  }
}

// The hashed sequence of `uri`, gathered first so that MD5 is fed in as few pieces as
// there are digests to take. `prefix_ends`, when given, receives the end of the host part
// and of each resource and parameter.
struct hashed_sequence {
  std::string bytes;
  std::vector<std::size_t> prefix_ends;

  void build(const parsed_uri& uri, bool with_prefixes) {
    bytes.clear();
    prefix_ends.clear();
    append_host_part(bytes, uri);
    if (with_prefixes) prefix_ends.push_back(bytes.size());
    for (const auto& resource : uri.resources()) {
      bytes.push_back('/');
      bytes += resource;
      if (with_prefixes) prefix_ends.push_back(bytes.size());
    }
    for (const auto& parameter : uri.parameters()) {
      bytes += parameter;
      if (with_prefixes) prefix_ends.push_back(bytes.size());
    }
  }
};

// Reused by each thread; a rare huge URL does not stay allocated.
struct trim_sequence {
  void operator()(hashed_sequence& sequence) const {
    constexpr std::size_t keep_bytes = 64 * 1024;
    if (sequence.bytes.capacity() > keep_bytes) sequence = hashed_sequence();
  }
};
using scoped_sequence = thread_reused<hashed_sequence, trim_sequence>;

// Finalises `context` (which must be re-initialised before its next use).
std::string finish_md5_hex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest, &size) != 1) fail("final");
  return to_hex_string(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// As finish_md5_hex, into `out` (its storage reused): the same lower-case text.
void finish_md5_hex(EVP_MD_CTX* context, std::string& out) {
  static constexpr char digits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest, &size) != 1) fail("final");
  out.resize(2 * static_cast<std::size_t>(size));
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0f];
  }
}

// The digest of what `running` has seen so far; `running` goes on.
std::string finish_copy_hex(EVP_MD_CTX* running, EVP_MD_CTX* copy) {
  if (EVP_MD_CTX_copy_ex(copy, running) != 1) fail("copy");
  return finish_md5_hex(copy);
}

// The digest that tells apart URLs whose designed keys coincide: SipHash-2-4 under a key
// drawn once per process, over an encoding in which every field is preceded by its length:
//   1. the kind of host part ('6' an IPv6 address, '4' an IPv4 address, 'n' the labels, 'l' a
//      bracketed literal that is no address) and the host part's bytes as in the designed key;
//   2. the number of path segments, then each segment;
//   3. the number of parameters, then each parameter.
// Lengths and counts are 8 bytes, little-endian.

std::uint64_t rotate(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct sip_state {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i)
    word |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return word;
}

// A whole little-endian word in one load.
std::uint64_t load_word(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  } else {
    return load_le(p, 8);
  }
}

std::uint64_t siphash24(const std::array<std::uint64_t, 2>& key, const std::string& bytes) {
  sip_state s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
              key[1] ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_word(data + i);
    s.v3 ^= m;
    s.round();
    s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(size) << 56) | load_le(data + whole, size - whole);
  s.v3 ^= last;
  s.round();
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i)
    s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const std::array<std::uint64_t, 2>& digest_key() {
  static const std::array<std::uint64_t, 2> key = [] {
    std::array<std::uint64_t, 2> k{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), sizeof k) != 1) {
      std::random_device device;
      for (auto& word : k)
        word = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return k;
  }();
  return key;
}

void put_length(char* at, std::uint64_t n) {
  for (int i = 0; i < 8; ++i)
    at[i] = static_cast<char>((n >> (8 * i)) & 0xff);
}

void append_length(std::string& bytes, std::uint64_t n) {
  char word[8];
  put_length(word, n);
  bytes.append(word, sizeof word);
}

void append_field(std::string& bytes, const std::string& field) {
  append_length(bytes, field.size());
  bytes += field;
}

}  // namespace

std::string hash_url(const parsed_uri& uri) {
  std::string key;
  hash_url(uri, key);
  return key;
}

void hash_url(const parsed_uri& uri, std::string& key) {
  scoped_sequence sequence;
  sequence->build(uri, false);
  digest_contexts contexts;
  EVP_MD_CTX* context = (*contexts)[0];
  init(context);
  update(context, sequence->bytes.data(), sequence->bytes.size());
  finish_md5_hex(context, key);
}

std::unordered_set<std::string> get_all_parts_hashes(const parsed_uri& uri) {
  scoped_sequence sequence;
  sequence->build(uri, true);
  const auto& ends = sequence->prefix_ends;
  std::unordered_set<std::string> hashes(ends.size());
  digest_contexts contexts;
  EVP_MD_CTX* running = (*contexts)[0];
  EVP_MD_CTX* copy = (*contexts)[1];
  init(running);
  std::size_t fed = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    update(running, sequence->bytes.data() + fed, ends[k] - fed);
    fed = ends[k];
    // Every prefix but the whole sequence is taken from a copy; the whole sequence is the
    // running context's own digest.
    hashes.insert(k + 1 < ends.size() ? finish_copy_hex(running, copy) : finish_md5_hex(running));
  }
  return hashes;
}

url_digest digest_url(const parsed_uri& uri) {
  scoped_sequence sequence;
  std::string& bytes = sequence->bytes;
  bytes.clear();
  const std::string& host = uri.host();
  in6_addr address6{};
  in_addr address4{};
  if (uri.ipv6() && to_address(AF_INET6, host, address6)) {
    bytes.push_back('6');
    append_length(bytes, sizeof address6);
    bytes.append(reinterpret_cast<const char*>(&address6), sizeof address6);
  } else if (!uri.ipv6() && to_address(AF_INET, host, address4)) {
    bytes.push_back('4');
    append_length(bytes, sizeof address4);
    bytes.append(reinterpret_cast<const char*>(&address4), sizeof address4);
  } else {
    // The names are written in place, after room for their length, which is filled in then.
    bytes.push_back(uri.ipv6() ? 'l' : 'n');
    const std::size_t length_at = bytes.size();
    append_length(bytes, 0);
    append_host_part(bytes, uri);
    put_length(bytes.data() + length_at, bytes.size() - length_at - 8);
  }
  append_length(bytes, uri.resources().size());
  for (const auto& resource : uri.resources())
    append_field(bytes, resource);
  append_length(bytes, uri.parameters().size());
  for (const auto& parameter : uri.parameters())
    append_field(bytes, parameter);
  return siphash24(digest_key(), bytes);
}

}  // namespace cloud::velkit::url_tools
