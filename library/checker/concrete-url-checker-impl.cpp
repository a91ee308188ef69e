/*
 * Forwards each URL operation to a shared checker core and logs every verdict returned to the
 * caller at debug level, with the URL's password removed. check passes the caller's addresses and
 * metadata through unchanged. cached queries the core with an empty address list and empty
 * metadata, and logs only on a hit. The enable calls hand the core its own setting handle through
 * enable_setting.
 */
#include "checker/concrete-url-checker-impl.h"

#include <utility>

#include "common/urls.h"
#include "qvlog/log.h"

namespace cloud::velkit {

// Explicit instantiation of the cache difference checker for the URL cache, so its definitions are
// compiled in this file.
template class cache_diff_checker<url_cache_iface, task_pool>;

concrete_url_checker_impl::concrete_url_checker_impl(const qvlog::sublogger& logger,
                                                     std::shared_ptr<request_sender_iface> sender,
                                                     std::shared_ptr<url_cache_iface> cache,
                                                     std::shared_ptr<settings> settings, task_pool& pool)
    : logger_(logger),
      impl_(
          std::make_shared<url_checker_core>(logger, std::move(sender), std::move(cache), std::move(settings), pool)) {}

concrete_url_checker_impl::~concrete_url_checker_impl() = default;

check_url_result_value concrete_url_checker_impl::check(const url_tools::parsed_uri& uri,
                                                        std::vector<std::string>&& addresses,
                                                        const std::string& metadata) {
  auto value = impl_->check(uri, std::move(addresses), metadata);
  log_result(uri, value);
  return value;
}

std::optional<check_url_result_value> concrete_url_checker_impl::cached(const url_tools::parsed_uri& uri) {
  // The core's cached takes the same three arguments as check. A cache lookup has no addresses or
  // metadata, so both go in empty.
  auto value = impl_->cached(uri, std::vector<std::string>(), std::string());
  if (value) log_result(uri, *value);
  return value;
}

void concrete_url_checker_impl::log_result(const url_tools::parsed_uri& uri, const check_url_result_value& value) {
  // The URL's password never reaches the log.
  QVLOG(logger_, qvlog::levels::dbg) << "check url result for " << urls::redact_password(uri.uri())
                                     << ": white categories mask " << value.white << ", black categories mask "
                                     << value.black;
}

void concrete_url_checker_impl::enable_check(bool on) {
  impl_->enable_setting(impl_->check_enabled(), on);
}

void concrete_url_checker_impl::enable_cache(bool on) {
  impl_->enable_setting(impl_->cache_enabled(), on);
}

}  // namespace cloud::velkit
