/*
 * Builds both wrapper classes here, once for the whole library, and defines the cache objects'
 * destructors and their per-key operations, each of which forwards to the wrapper that the base
 * class built and ran; the two factories return caches that are already running.
 */
#include "cache/cache-impl.h"

namespace cloud::velkit {

// Instantiates every member that is not itself a template, so the URL-only modified() is built
// only where it is used.
template class cache_wrapper<check_url_result_value, check_type::url, url_cache_storage, task_pool>;
template class cache_wrapper<check_detect_result_value, check_type::detect, lru_cache<check_detect_result_value>,
                             task_pool>;

url_cache_impl::~url_cache_impl() = default;

// Counts results only, never the recorded URL changes.
std::size_t url_cache_impl::size() {
  return wrapper_->size();
}

std::optional<check_url_result_value> url_cache_impl::find(const std::string& key, const url_tools::parsed_uri& uri) {
  return wrapper_->find(key, uri);
}

// The verdict is dropped, not stored, when `sent` is not later than the wrapper's last
// invalidation mark.
void url_cache_impl::add(const std::string& key, url_tools::url_digest digest, const check_url_result_value& value,
                         clock::time_point sent) {
  wrapper_->add(key, digest, value, sent);
}

detects_cache_impl::~detects_cache_impl() = default;

std::size_t detects_cache_impl::size() {
  return wrapper_->size();
}

std::optional<check_detect_result_value> detects_cache_impl::find(const std::string& hash) {
  return wrapper_->find(hash);
}

void detects_cache_impl::add(const std::string& hash, const check_detect_result_value& value, clock::time_point sent) {
  wrapper_->add(hash, value, sent);
}

// make_shared constructs and runs the cache, so an exception from the first settings reaches the
// caller here.
std::shared_ptr<url_cache_iface> create_url_cache(const qvlog::sublogger& logger, std::shared_ptr<settings> settings,
                                                  task_pool& pool) {
  return std::make_shared<url_cache_impl>(logger, std::move(settings), pool);
}

std::shared_ptr<detects_cache_iface> create_detects_cache(const qvlog::sublogger& logger,
                                                          std::shared_ptr<settings> settings, task_pool& pool) {
  return std::make_shared<detects_cache_impl>(logger, std::move(settings), pool);
}

}  // namespace cloud::velkit
