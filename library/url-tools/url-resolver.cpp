#include "url-tools/url-resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "qvlog/global.h"
#include "qvlog/log.h"

namespace cloud::velkit::url_tools {

namespace {

// The endpoint of one IPv4 or IPv6 entry, or a text that says why it cannot be read.
template <typename Address>
bool read_endpoint(const addrinfo& entry, boost::asio::ip::tcp::endpoint& endpoint, std::string& fault) {
  if (entry.ai_addr == nullptr) {
    fault = "it has no address";
    return false;
  }
  if (entry.ai_addrlen < sizeof(Address)) {
    fault = "its address length " + std::to_string(entry.ai_addrlen) + " is too short for its family";
    return false;
  }
  Address address;
  std::memcpy(&address, entry.ai_addr, sizeof address);  // the caller's may be unaligned
  sa_family_t family = 0;
  std::memcpy(&family, &address, sizeof family);
  if (family != entry.ai_family) {
    fault = "its address is of family " + std::to_string(family) + ", not " + std::to_string(entry.ai_family);
    return false;
  }
  std::memcpy(endpoint.data(), &address, sizeof address);
  endpoint.resize(sizeof address);
  return true;
}

}  // namespace

url_resolver::url_resolver() : url_resolver(qvlog::get("url_checker")) {}

url_resolver::url_resolver(const qvlog::sublogger& logger) : logger_(logger), resolver_(context_) {}

url_resolver::~url_resolver() = default;

std::vector<std::string> url_resolver::resolve_parsed_uri(const parsed_uri& uri) {
  // The host as the URL names it: host() lacks a leading "www", which the URL key leaves out
  // but which is part of the name. Hints: any family, TCP stream sockets, no flags.
  return get_ips(resolver_.resolve(uri.full_host(), uri.port(), boost::asio::ip::resolver_base::flags()));
}

std::vector<std::string> url_resolver::resolve_addrinfo(const std::string& host, const addrinfo* chain) {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  for (const addrinfo* entry = chain; entry != nullptr; entry = entry->ai_next) {
    boost::asio::ip::tcp::endpoint endpoint;
    std::string fault;
    bool valid = false;
    if (entry->ai_family == AF_INET) {
      valid = read_endpoint<sockaddr_in>(*entry, endpoint, fault);
    } else if (entry->ai_family == AF_INET6) {
      valid = read_endpoint<sockaddr_in6>(*entry, endpoint, fault);
    } else {
      continue;
    }
    if (valid) {
      endpoints.push_back(endpoint);
    } else {
      QVLOG(logger_, qvlog::levels::wrn) << "address entry of " << host << " skipped: " << fault;
    }
  }
  return get_ips(boost::asio::ip::tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), host, ""));
}

std::vector<std::string> url_resolver::resolve_url(const std::string& url) {
  parsed_uri uri(url);
  uri.parse();
  return resolve_parsed_uri(uri);
}

std::vector<std::string> url_resolver::get_ips(const boost::asio::ip::tcp::resolver::results_type& results) {
  std::vector<std::string> ips;
  ips.reserve(results.size());
  for (const auto& entry : results)
    ips.push_back(entry.endpoint().address().to_string());
  return ips;
}

}  // namespace cloud::velkit::url_tools
