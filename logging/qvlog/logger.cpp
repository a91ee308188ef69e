#include "qvlog/logger.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qvlog {

using appender_list = std::vector<std::shared_ptr<appender>>;

class logger::logger_impl {
 public:
  // Delivers one record to its category's appenders, then to the root appenders, under
  // the appenders mutex. The record stays with the caller. Never throws.
  void process_record(std::unique_ptr<record>&& rec);
  void flush_all();
  void send_error(const std::string& text);
  void send_support_error(const detail::support_exception& e);
  // Reports a caught exception after every delivery lock has been released.
  void report(const std::exception_ptr& failure, const char* unknown_text);
  // Steps shared by shutdown() and the destructor.
  void stop();
  // Empties both appender tables; the appenders are destroyed by the caller, outside the
  // appenders mutex, so that a destructor that logs cannot deadlock.
  std::pair<std::unordered_map<std::string, appender_list>, appender_list> take_appenders();

  std::mutex mode_mutex_;

  std::mutex category_mutex_;
  std::unordered_map<std::string, std::shared_ptr<category_settings>> categories_;  // guarded by category_mutex_

  std::mutex appenders_mutex_;
  std::unordered_map<std::string, appender_list> category_appenders_;  // guarded by appenders_mutex_
  appender_list root_appenders_;                                       // guarded by appenders_mutex_

  // Read without a lock by writers and by the delivering thread.
  std::atomic<std::int32_t> log_mode_{static_cast<std::int32_t>(log_mode::sync)};
  std::atomic<std::uint32_t> queue_size_{1024};
  std::atomic<std::int32_t> overflow_policy_{static_cast<std::int32_t>(queue_overflow_policy::block)};
  std::atomic<level> flush_level_{1};
  std::atomic<bool> unordering_{true};

  std::mutex error_handler_mutex_;
  error_handler error_handler_;  // guarded by error_handler_mutex_
  std::mutex support_error_handler_mutex_;
  support_error_handler support_error_handler_;  // guarded by support_error_handler_mutex_

  std::atomic<bool> stopped_{false};
};

namespace shared_storage {
void remove_appender(appender_list& list, std::shared_ptr<appender> app) {
  list.erase(std::remove(list.begin(), list.end(), app), list.end());
}
}  // namespace shared_storage

void logger::logger_impl::process_record(std::unique_ptr<record>&& rec) {
  std::exception_ptr failure;
  try {
    const bool unordering = unordering_.load(std::memory_order_relaxed);
    const level lvl = rec->get_level();
    const level flush_level = flush_level_.load(std::memory_order_relaxed);
    const std::string& category = rec->category();
    std::lock_guard lock(appenders_mutex_);
    if (!unordering) {
      rec->set_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    }
    if (!category_appenders_.empty()) {
      const auto found = category_appenders_.find(category);
      if (found != category_appenders_.end()) {
        for (const auto& app : found->second)
          app->make_append(*rec);
      }
    }
    for (const auto& app : root_appenders_)
      app->make_append(*rec);
    if (lvl <= flush_level) {
      for (const auto& [name, list] : category_appenders_) {
        for (const auto& app : list)
          app->flush();
      }
      for (const auto& app : root_appenders_)
        app->flush();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) report(failure, "unknown exception occured");
}

void logger::logger_impl::flush_all() {
  std::exception_ptr failure;
  try {
    std::lock_guard lock(appenders_mutex_);
    for (const auto& [name, list] : category_appenders_) {
      for (const auto& app : list)
        app->flush();
    }
    for (const auto& app : root_appenders_)
      app->flush();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) report(failure, "unknown exception occured on flush");
}

void logger::logger_impl::send_error(const std::string& text) {
  std::lock_guard lock(error_handler_mutex_);
  if (error_handler_) error_handler_(text);
}

void logger::logger_impl::send_support_error(const detail::support_exception& e) {
  std::lock_guard lock(support_error_handler_mutex_);
  if (support_error_handler_) support_error_handler_(std::string(e.what()), e.state());
}

void logger::logger_impl::report(const std::exception_ptr& failure, const char* unknown_text) {
  // A handler that throws in turn has nowhere left to report to: its failure is dropped,
  // so that no writer ever sees an exception from an output.
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const detail::support_exception& e) {
      send_support_error(e);
    } catch (const std::exception& e) {
      send_error(e.what());
    } catch (...) {
      send_error(unknown_text);
    }
  } catch (...) {
  }
}

std::pair<std::unordered_map<std::string, appender_list>, appender_list> logger::logger_impl::take_appenders() {
  std::pair<std::unordered_map<std::string, appender_list>, appender_list> taken;
  std::lock_guard lock(appenders_mutex_);
  taken.first.swap(category_appenders_);
  taken.second.swap(root_appenders_);
  return taken;
}

void logger::logger_impl::stop() {
  stopped_.store(true);
  { std::lock_guard lock(mode_mutex_); }
  take_appenders();
}

std::shared_ptr<logger> logger::create() {
  return std::make_shared<logger>();
}

logger::logger() : sink("", std::make_shared<category_settings>(0)), impl_(std::make_unique<logger_impl>()) {}

logger::~logger() {
  impl_->stop();
}

sublogger logger::get_sublogger(const std::string& category) {
  if (category.empty()) throw std::runtime_error("empty category name");
  std::shared_ptr<category_settings> settings;
  {
    std::lock_guard lock(impl_->category_mutex_);
    auto& entry = impl_->categories_[category];
    if (!entry) entry = std::make_shared<category_settings>(0);
    settings = entry;
  }
  return sublogger(category, std::move(settings), shared_from_this());
}

void logger::add_appender(std::shared_ptr<appender> app) {
  if (!app) return;
  app->open();
  std::lock_guard lock(impl_->appenders_mutex_);
  impl_->root_appenders_.push_back(std::move(app));
}

void logger::add_appender(const std::string& category, std::shared_ptr<appender> app) {
  if (!app) return;
  app->open();
  std::lock_guard lock(impl_->appenders_mutex_);
  impl_->category_appenders_[category].push_back(std::move(app));
}

void logger::remove_appender(std::shared_ptr<appender> app) {
  std::lock_guard lock(impl_->appenders_mutex_);
  shared_storage::remove_appender(impl_->root_appenders_, std::move(app));
}

void logger::remove_appender(const std::string& category, std::shared_ptr<appender> app) {
  std::lock_guard lock(impl_->appenders_mutex_);
  shared_storage::remove_appender(impl_->category_appenders_[category], std::move(app));
}

void logger::drop_all_appenders() {
  impl_->take_appenders();
}

void logger::set_log_mode(log_mode mode) {
  impl_->log_mode_.store(static_cast<std::int32_t>(mode), std::memory_order_relaxed);
}

log_mode logger::get_log_mode() const {
  return static_cast<log_mode>(impl_->log_mode_.load(std::memory_order_relaxed));
}

void logger::set_queue_size(std::uint32_t size) {
  impl_->queue_size_.store(size == 0 ? 1024 : size, std::memory_order_relaxed);
}

std::uint32_t logger::queue_size() const {
  return impl_->queue_size_.load(std::memory_order_relaxed);
}

void logger::set_queue_overflow_policy(queue_overflow_policy policy) {
  impl_->overflow_policy_.store(static_cast<std::int32_t>(policy), std::memory_order_relaxed);
}

queue_overflow_policy logger::get_queue_overflow_policy() const {
  return static_cast<queue_overflow_policy>(impl_->overflow_policy_.load(std::memory_order_relaxed));
}

void logger::set_flush_on(level lvl) {
  if (lvl < 1 || lvl > levels::dbg3) throw std::invalid_argument("invalid flush level");
  impl_->flush_level_.store(lvl, std::memory_order_relaxed);
}

level logger::flush_on() const {
  return impl_->flush_level_.load(std::memory_order_relaxed);
}

void logger::disable_unordering() {
  impl_->unordering_.store(false, std::memory_order_relaxed);
}

void logger::allow_unordering() {
  impl_->unordering_.store(true, std::memory_order_relaxed);
}

bool logger::is_unoredering_allowed() const {
  return impl_->unordering_.load(std::memory_order_relaxed);
}

void logger::set_error_handler(error_handler handler) {
  error_handler copy = std::move(handler);
  std::lock_guard lock(impl_->error_handler_mutex_);
  std::swap(impl_->error_handler_, copy);
  copy = nullptr;
}

void logger::set_support_error_handler(support_error_handler handler) {
  support_error_handler copy = std::move(handler);
  std::lock_guard lock(impl_->support_error_handler_mutex_);
  std::swap(impl_->support_error_handler_, copy);
  copy = nullptr;
}

void logger::flush() {
  impl_->flush_all();
}

void logger::shutdown() {
  impl_->stop();
}

void logger::push_record(std::unique_ptr<record>&& rec) const {
  if (impl_->stopped_.load()) return;
  try {
    impl_->process_record(std::move(rec));
  } catch (...) {
    impl_->report(std::current_exception(), "unknown exception occured");
  }
}

}  // namespace qvlog
