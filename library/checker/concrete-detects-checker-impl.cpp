/*
 * Forwards each detect operation to a shared checker core and writes a debug line for each verdict
 * the caller gets back. check always logs, while cached logs only when the core returns a value.
 * The two enable calls hand the core's own setting handle back to its enable_setting, so this
 * class never keeps flags of its own.
 */
#include "checker/concrete-detects-checker-impl.h"

#include <cstdint>
#include <utility>

#include "qvlog/log.h"

namespace cloud::velkit {

// Explicit instantiation of the cache difference checker for the detect cache, so its member
// definitions are compiled in this translation unit.
template class cache_diff_checker<detects_cache_iface, task_pool>;

concrete_detects_checker_impl::concrete_detects_checker_impl(const qvlog::sublogger& logger,
                                                             std::shared_ptr<request_sender_iface> sender,
                                                             std::shared_ptr<detects_cache_iface> cache,
                                                             std::shared_ptr<settings> settings, task_pool& pool)
    : logger_(logger),
      impl_(std::make_shared<detects_checker_core>(logger, std::move(sender), std::move(cache), std::move(settings),
                                                   pool)) {}

concrete_detects_checker_impl::~concrete_detects_checker_impl() = default;

check_detect_result_value concrete_detects_checker_impl::check(const std::string& hash) {
  auto value = impl_->check(hash);
  log_result(hash, value);
  return value;
}

std::optional<check_detect_result_value> concrete_detects_checker_impl::cached(const std::string& hash) {
  auto value = impl_->cached(hash);
  if (value) log_result(hash, *value);
  return value;
}

// The verdict is written as its numeric value, widened to 64 bits, after the name field.
void concrete_detects_checker_impl::log_result(const std::string& hash, const check_detect_result_value& value) {
  QVLOG(logger_, qvlog::levels::dbg) << "check detect result for hash " << hash << ": name " << value.name
                                     << ", verdict " << static_cast<std::int64_t>(value.verdict);
}

void concrete_detects_checker_impl::enable_check(bool on) {
  impl_->enable_setting(impl_->check_enabled(), on);
}

void concrete_detects_checker_impl::enable_cache(bool on) {
  impl_->enable_setting(impl_->cache_enabled(), on);
}

}  // namespace cloud::velkit
