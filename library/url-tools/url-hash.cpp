#include "url-tools/url-hash.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/utils.h"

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

struct md_deleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct context_deleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using context_ptr = std::unique_ptr<EVP_MD_CTX, context_deleter>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("MD5 ") + what + " failed");
}

// Fetched once: an implicit fetch on every digest costs measurable time.
const EVP_MD* md5() {
  static const std::unique_ptr<EVP_MD, md_deleter> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (md == nullptr) fail("fetch");
  return md.get();
}

// Each thread keeps its two contexts, so a digest allocates nothing but the text.
EVP_MD_CTX* thread_context(int which) {
  thread_local context_ptr contexts[2] = {context_ptr(EVP_MD_CTX_new()), context_ptr(EVP_MD_CTX_new())};
  if (contexts[which] == nullptr) fail("context allocation");
  return contexts[which].get();
}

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
class scoped_sequence {
 public:
  scoped_sequence() : sequence_(storage()) {}
  ~scoped_sequence() {
    if (sequence_.bytes.capacity() > keep_bytes) sequence_ = hashed_sequence();
  }
  scoped_sequence(const scoped_sequence&) = delete;
  scoped_sequence& operator=(const scoped_sequence&) = delete;
  hashed_sequence* operator->() { return &sequence_; }

 private:
  static constexpr std::size_t keep_bytes = 64 * 1024;
  static hashed_sequence& storage() {
    thread_local hashed_sequence sequence;
    return sequence;
  }
  hashed_sequence& sequence_;
};

// Finalises `context` (which must be re-initialised before its next use).
std::string finish_md5_hex(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest, &size) != 1) fail("final");
  return to_hex_string(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The digest of what `running` has seen so far; `running` goes on.
std::string finish_copy_hex(EVP_MD_CTX* running, EVP_MD_CTX* copy) {
  if (EVP_MD_CTX_copy_ex(copy, running) != 1) fail("copy");
  return finish_md5_hex(copy);
}

}  // namespace

std::string hash_url(const parsed_uri& uri) {
  scoped_sequence sequence;
  sequence->build(uri, false);
  EVP_MD_CTX* context = thread_context(0);
  init(context);
  update(context, sequence->bytes.data(), sequence->bytes.size());
  return finish_md5_hex(context);
}

std::unordered_set<std::string> get_all_parts_hashes(const parsed_uri& uri) {
  scoped_sequence sequence;
  sequence->build(uri, true);
  const auto& ends = sequence->prefix_ends;
  std::unordered_set<std::string> hashes(ends.size());
  EVP_MD_CTX* running = thread_context(0);
  EVP_MD_CTX* copy = thread_context(1);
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

}  // namespace cloud::velkit::url_tools
