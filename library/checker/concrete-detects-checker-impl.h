// The detect checker: one checker core over the detect cache, and the debug line of each
// result.
#pragma once

#include <memory>
#include <string>

#include "cache/cache-iface.h"
#include "checker/cache-diff-checker.h"
#include "checker/checker-impl.h"
#include "checker/checkers-iface.h"
#include "connector/request-sender-iface.h"
#include "qvlog/sink.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"

namespace cloud::velkit {

using detects_checker_core = checker_impl<detects_cache_iface, cache_diff_checker<detects_cache_iface, task_pool>>;

// The detect checker the facade holds. Every call goes to the core, and every verdict returned to
// the caller is logged on the way out.
class concrete_detects_checker_impl final : public detects_checker_impl {
 public:
  concrete_detects_checker_impl(const qvlog::sublogger& logger, std::shared_ptr<request_sender_iface> sender,
                                std::shared_ptr<detects_cache_iface> cache, std::shared_ptr<settings> settings,
                                task_pool& pool);
  ~concrete_detects_checker_impl() override;

  check_detect_result_value check(const std::string& hash) override;
  std::optional<check_detect_result_value> cached(const std::string& hash) override;
  void enable_check(bool on) override;
  void enable_cache(bool on) override;

  // For tests: the core.
  const std::shared_ptr<detects_checker_core>& core() const { return impl_; }

 private:
  // Called for every check result, but for cached only on a hit, so a cache miss leaves no line.
  void log_result(const std::string& hash, const check_detect_result_value& value);

  // A reference, so the sublogger given to the constructor must outlive this checker.
  const qvlog::sublogger& logger_;
  // Built once in the constructor and never reseated or null afterwards. It is shared so that
  // tests can reach the same core through core().
  const std::shared_ptr<detects_checker_core> impl_;
};

}  // namespace cloud::velkit
