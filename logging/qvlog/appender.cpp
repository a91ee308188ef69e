/*
 * Holds an appender's name, layout formatter and header handlers behind a private impl. set_format
 * builds a new layout on any thread and parks it in pending_, raising an atomic flag; the next
 * get_formatter moves it into current_. Building a header holds the handlers' reader-writer lock
 * shared, while replacing a handler holds it exclusively.
 */
#include "qvlog/appender.h"

#include <atomic>
#include <mutex>

#include "qvlog/syncers.h"

namespace qvlog {

namespace detail {
support_exception::support_exception(const std::string& message, support_error_state state)
    : std::runtime_error(message), state_(state) {}
}  // namespace detail

class appender::impl {
 public:
  explicit impl(const std::string& name) : name_(name), current_(std::make_shared<formatter>()) {}

  template <typename Handler, typename Reason>
  std::shared_ptr<record> header(const Handler& handler, Reason reason) {
    // The guard releases the shared lock on every exit, including when the handler throws.
    handlers_lock_.slock();
    struct release {
      runtime::syncers::rwlock& lock;
      ~release() { lock.unlock(); }
    } guard{handlers_lock_};
    if (!handler) return nullptr;
    header_info info;
    handler(reason, info);
    // A handler that leaves the message empty yields no header, as does a missing handler.
    if (info.message().empty()) return nullptr;
    return std::make_shared<record>(info.message(), info.get_level(), info.category(), additional_infos{});
  }

  template <typename Handler>
  void replace(Handler& slot, Handler& handler) {
    handlers_lock_.xlock();
    std::swap(slot, handler);
    handlers_lock_.unlock();
    // The previous handler is destroyed by the caller's copy, outside the lock.
  }

  const std::string name_;
  std::shared_ptr<formatter> current_;  // read and replaced only in get_formatter
  std::mutex formatter_mutex_;
  std::shared_ptr<formatter> pending_;  // guarded by formatter_mutex_
  std::atomic<bool> pending_flag_{false};
  runtime::syncers::rwlock handlers_lock_;
  open_handler open_handler_;    // guarded by handlers_lock_
  close_handler close_handler_;  // guarded by handlers_lock_
};

appender::appender(const std::string& name) : impl_(std::make_unique<impl>(name)) {}

appender::appender(appender&& other) noexcept = default;

// previous holds the old impl until the function ends, so it is destroyed after impl_ already
// points to other's; other is left with no impl.
appender& appender::operator=(appender&& other) noexcept {
  std::unique_ptr<impl> previous = std::move(impl_);
  impl_ = std::move(other.impl_);
  return *this;
}

appender::~appender() = default;

const std::string& appender::name() const {
  return impl_->name_;
}

std::shared_ptr<formatter> appender::get_formatter() const {
  // The flag lets most calls skip the mutex. It is set only together with pending_ under the lock,
  // and pending_ is checked again once the lock is held.
  if (impl_->pending_flag_.load()) {
    std::lock_guard lock(impl_->formatter_mutex_);
    if (impl_->pending_) {
      impl_->current_ = std::move(impl_->pending_);
      impl_->pending_.reset();
      impl_->pending_flag_.store(false);
    }
  }
  return impl_->current_;
}

void appender::set_format(const std::string& pattern) {
  // The formatter is built before the lock is taken, so a pattern that throws leaves pending_ as
  // it was. Two calls before the next get_formatter leave only the second layout to install.
  auto next = std::make_shared<formatter>(pattern);
  std::lock_guard lock(impl_->formatter_mutex_);
  impl_->pending_ = std::move(next);
  impl_->pending_flag_.store(true);
}

void appender::set_format(const std::string& pattern, printer_factory factory) {
  auto next = std::make_shared<formatter>(pattern, std::move(factory));
  std::lock_guard lock(impl_->formatter_mutex_);
  impl_->pending_ = std::move(next);
  impl_->pending_flag_.store(true);
}

void appender::set_open_handler(open_handler handler) {
  impl_->replace(impl_->open_handler_, handler);
}

void appender::set_close_handler(close_handler handler) {
  impl_->replace(impl_->close_handler_, handler);
}

std::shared_ptr<record> appender::get_header_after_open(open_reason reason) {
  return impl_->header(impl_->open_handler_, reason);
}

std::shared_ptr<record> appender::get_header_before_close(close_reason reason) {
  return impl_->header(impl_->close_handler_, reason);
}

}  // namespace qvlog
