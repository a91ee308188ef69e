// The URL check as the library's facade calls it: parses the URL, collects the addresses
// that go with it (resolved, or read from the caller's addrinfo chain), and asks the URL
// checker. Applies the "check_url" part of CheckT to the checker at construction and after
// every change. Holds no lock: checks run on the callers' threads, many at once. Each thread
// parses into an object of its own that it reuses (url_tools::thread_reused), so a check
// of a URL allocates nothing for its parse.
#pragma once

#include <netdb.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache-iface.h"
#include "check-result/check-result.h"
#include "checker/checkers-iface.h"
#include "checker/owner-link.h"
#include "connector/request-sender-iface.h"
#include "qvlog/sink.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "url-tools/url-resolver.h"

namespace cloud::velkit {

class url_checker {
 public:
  // Null arguments, or a CheckT without its check_url table, throw std::invalid_argument.
  url_checker(const qvlog::sublogger& logger, std::shared_ptr<url_checker_impl> checker,
              std::shared_ptr<settings> settings, std::unique_ptr<url_tools::url_resolver_iface>&& resolver);
  ~url_checker();
  url_checker(const url_checker&) = delete;
  url_checker& operator=(const url_checker&) = delete;

  // With `resolve`, the host's addresses are looked up first; a failed look-up is a warning
  // and the check goes on without addresses. Parser, checker and sender failures propagate.
  check_url_result_value check(std::string_view url, bool resolve, const std::string& metadata);
  // The addresses of the caller's chain, read during the call only; a null chain throws
  // std::invalid_argument "addrinfo pointer is null" before anything else.
  check_url_result_value check(std::string_view url, addrinfo* addresses, const std::string& metadata);

  // The verdict the cache holds for the URL (parsed as check parses it), nothing while the
  // check or its cache is off; never asks the service. Parser failures propagate.
  std::optional<check_url_result_value> check_cached(std::string_view url);

  // enable_check, then enable_cache, with the current "check_url" values.
  void apply_check_settings();

 private:
  const qvlog::sublogger& logger_;
  const std::shared_ptr<url_checker_impl> checker_impl_;
  const std::shared_ptr<settings> settings_;
  const std::unique_ptr<url_tools::url_resolver_iface> url_resolver_;
  owner_link<url_checker> link_{this};
};

// The URL checker over `cache`, asking through `sender`, with the platform resolver.
std::shared_ptr<url_checker> create_url_checker(const qvlog::sublogger& logger,
                                                const std::shared_ptr<request_sender_iface>& sender,
                                                const std::shared_ptr<url_cache_iface>& cache,
                                                const std::shared_ptr<settings>& settings, task_pool& pool);

}  // namespace cloud::velkit
