// The IP addresses of a URL's host, as the URL check sends them to the service beside the
// URL: resolved through the platform resolver, or converted from an addrinfo chain that
// the embedding program hands over with the URL. Every call is synchronous on the calling
// thread and keeps no state between calls, so one resolver serves many threads at once.
#pragma once

#include <netdb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "qvlog/sink.h"
#include "url-parser/parsed-uri.h"

namespace cloud::velkit::url_tools {

// Slots: destructor, resolve_parsed_uri, resolve_addrinfo.
class url_resolver_iface {
 public:
  virtual ~url_resolver_iface() = default;

  // The address texts of the URL's host as the URL names it (full_host(): a leading "www"
  // that the URL key leaves out is part of the name), looked up with its port text as the
  // service.
  // Throws boost::system::system_error ("resolve: ...") when the look-up fails.
  virtual std::vector<std::string> resolve_parsed_uri(const parsed_uri& uri) = 0;
  // The address texts of the IPv4 and IPv6 entries of the caller's chain, in chain order;
  // no network request. `host` only labels the entries. A null chain gives nothing.
  virtual std::vector<std::string> resolve_addrinfo(const std::string& host, const addrinfo* chain) = 0;
};

class url_resolver : public url_resolver_iface {
 public:
  // Warnings about bad chain entries go to `logger`; the default constructor sends them
  // to the global logger's "url_checker" category.
  url_resolver();
  explicit url_resolver(const qvlog::sublogger& logger);
  ~url_resolver() override;
  url_resolver(const url_resolver&) = delete;
  url_resolver& operator=(const url_resolver&) = delete;

  // Any family, stream sockets, TCP, no flags; an empty host or port is passed as none.
  std::vector<std::string> resolve_parsed_uri(const parsed_uri& uri) override;
  // Each entry is checked before it is read: an IP entry without an address, with an
  // address shorter than its family's, or whose address is of another family is skipped
  // with a warning. Other families are skipped silently. Nothing of the chain is freed.
  std::vector<std::string> resolve_addrinfo(const std::string& host, const addrinfo* chain) override;

  // Parses `url` and resolves it as resolve_parsed_uri does.
  std::vector<std::string> resolve_url(const std::string& url);

  // One text per entry, in order: dotted decimal, or the IPv6 text with "%" and the
  // interface (name, or number) for scoped link-local addresses.
  static std::vector<std::string> get_ips(const boost::asio::ip::tcp::resolver::results_type& results);

 private:
  qvlog::sublogger logger_;
  boost::asio::io_context context_;  // never run: every resolution is synchronous
  boost::asio::ip::tcp::resolver resolver_;
};

}  // namespace cloud::velkit::url_tools
