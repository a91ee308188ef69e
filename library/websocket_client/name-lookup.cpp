#include "websocket_client/name-lookup.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <thread>
#include <utility>

namespace cloud::velkit {

void name_lookup::request::cancel() {
  handler dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(done_);
}

bool name_lookup::request::cancelled() {
  std::lock_guard lock(mutex_);
  return !done_;
}

void name_lookup::request::complete(const boost::system::error_code& ec, const results_type& results) {
  // Held while the handler runs, so that a cancel() that returns has seen the end of it.
  std::lock_guard lock(mutex_);
  handler done;
  done.swap(done_);
  if (done) done(ec, results);
}

const std::shared_ptr<name_lookup>& name_lookup::process_wide() {
  static const auto* const shared = new std::shared_ptr<name_lookup>(create());
  return *shared;
}

std::shared_ptr<name_lookup::request> name_lookup::resolve(std::string host, std::string service, handler done) {
  auto asked = std::make_shared<request>(std::move(host), std::move(service), std::move(done));
  {
    std::lock_guard lock(mutex_);
    // Look-ups cancelled while they waited take no room.
    std::erase_if(waiting_, [](const std::shared_ptr<request>& r) { return r->cancelled(); });
    waiting_.push_back(asked);
    if (threads_ == max_threads) return asked;
    ++threads_;
  }
  try {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  } catch (const std::exception&) {
    bool alone = false;
    {
      std::lock_guard lock(mutex_);
      alone = --threads_ == 0;
      if (alone) std::erase(waiting_, asked);
    }
    // Without any thread this look-up fails; otherwise a running thread takes it.
    if (alone) asked->complete(boost::asio::error::no_memory, {});
  }
  return asked;
}

void name_lookup::run() {
  try {
    // Only for the synchronous look-up on this thread, which never starts a thread of its own.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    for (;;) {
      std::shared_ptr<request> next;
      {
        std::lock_guard lock(mutex_);
        while (!waiting_.empty() && waiting_.front()->cancelled())
          waiting_.pop_front();
        if (waiting_.empty()) {
          --threads_;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      boost::system::error_code ec;
      const results_type results = resolver.resolve(next->host_, next->service_, ec);
      next->complete(ec, results);
    }
  } catch (...) {
    // No resolver (out of memory or descriptors): the last thread fails every look-up
    // still waiting.
    std::deque<std::shared_ptr<request>> failed;
    {
      std::lock_guard lock(mutex_);
      if (--threads_ == 0) failed.swap(waiting_);
    }
    for (const auto& asked : failed)
      asked->complete(boost::asio::error::no_memory, {});
  }
}

}  // namespace cloud::velkit
