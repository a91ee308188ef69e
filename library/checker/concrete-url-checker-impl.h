// The URL checker: one checker core over the URL cache, and the debug line of each result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cache/cache-iface.h"
#include "checker/cache-diff-checker.h"
#include "checker/checker-impl.h"
#include "checker/checkers-iface.h"
#include "connector/request-sender-iface.h"
#include "qvlog/sink.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"

namespace cloud::velkit {

using url_checker_core = checker_impl<url_cache_iface, cache_diff_checker<url_cache_iface, task_pool>>;

// The URL checker the facade holds. Every call goes to the core, and each verdict the caller
// receives is logged first.
class concrete_url_checker_impl final : public url_checker_impl {
 public:
  concrete_url_checker_impl(const qvlog::sublogger& logger, std::shared_ptr<request_sender_iface> sender,
                            std::shared_ptr<url_cache_iface> cache, std::shared_ptr<settings> settings,
                            task_pool& pool);
  ~concrete_url_checker_impl() override;

  check_url_result_value check(const url_tools::parsed_uri& uri, std::vector<std::string>&& addresses,
                               const std::string& metadata) override;
  void enable_check(bool on) override;
  void enable_cache(bool on) override;
  std::optional<check_url_result_value> cached(const url_tools::parsed_uri& uri) override;

  // For tests: the core.
  const std::shared_ptr<url_checker_core>& core() const { return impl_; }

 private:
  // Runs for every check result, and for cached only when the cache had a verdict.
  void log_result(const url_tools::parsed_uri& uri, const check_url_result_value& value);

  // A reference, so the sublogger passed to the constructor must outlive this checker.
  const qvlog::sublogger& logger_;
  // Created once in the constructor and never null or reseated. It is shared so tests can reach
  // the same core through core().
  const std::shared_ptr<url_checker_core> impl_;
};

}  // namespace cloud::velkit
