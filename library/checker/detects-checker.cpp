/*
 * Builds the detect facade and keeps its checker in step with the check_file settings. The
 * constructor rejects null pointers and applies the current values once. It then subscribes
 * through owner_link so that each later CheckT change re-applies them. The destructor detaches the
 * link before the members are destroyed, so a late callback cannot reach a half-destroyed object.
 * check and check_cached pass straight through to the checker.
 */
#include "checker/detects-checker.h"

#include <utility>

#include "checker/concrete-detects-checker-impl.h"
#include "common/utils.h"

namespace cloud::velkit {

detects_checker::detects_checker(std::shared_ptr<detects_checker_impl> checker, std::shared_ptr<settings> settings)
    : checker_impl_(std::move(checker)), settings_(std::move(settings)) {
  utils::check_null(checker_impl_, "detects_checker::checker_impl_");
  utils::check_null(settings_, "detects_checker::settings_");
  // Applied before subscribing, so the checker starts with the current values even if no change is
  // ever notified.
  apply_check_settings();
  settings_->subscribe<cloud::settings::CheckT>(
      link_.callback([](detects_checker& self) { self.apply_check_settings(); }), "detects_checker");
}

detects_checker::~detects_checker() {
  link_.detach();
}

void detects_checker::apply_check_settings() {
  const auto table = settings_->get<cloud::settings::CheckT>();
  // The table is a local copy, so the check_file pointer stays valid through both enable calls. A
  // missing table throws.
  const auto& check_file = *utils::check_null(table.check_file.get(), "check_file_setting");
  checker_impl_->enable_check(check_file.enable);
  checker_impl_->enable_cache(check_file.use_cache);
}

check_detect_result_value detects_checker::check(const std::string& hash) {
  return checker_impl_->check(hash);
}

std::optional<check_detect_result_value> detects_checker::check_cached(const std::string& hash) {
  return checker_impl_->cached(hash);
}

std::shared_ptr<detects_checker> create_detects_checker(const qvlog::sublogger& logger,
                                                        const std::shared_ptr<request_sender_iface>& sender,
                                                        const std::shared_ptr<detects_cache_iface>& cache,
                                                        const std::shared_ptr<settings>& settings, task_pool& pool) {
  auto checker = std::make_shared<concrete_detects_checker_impl>(logger, sender, cache, settings, pool);
  return std::make_shared<detects_checker>(std::move(checker), settings);
}

}  // namespace cloud::velkit
