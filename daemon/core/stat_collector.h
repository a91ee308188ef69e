// Counts the local client connections as they come and go (from connections_delta) and
// reports the counts to the supervisor once a second: base (open now), in (opened since the
// last report) and out (closed since the last report). Event-loop thread only. The
// supervisor link must outlive the collector. Destroying the collector (or cancelling its
// timer) ends the reports without a last one.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include <cstdint>

namespace nd {

class keeperd_t;

class stat_collector_t {
 public:
  stat_collector_t(boost::asio::io_context& io, keeperd_t& link);
  ~stat_collector_t();
  stat_collector_t(const stat_collector_t&) = delete;
  stat_collector_t& operator=(const stat_collector_t&) = delete;

  // +1 for a new connection, -1 for a destroyed one.
  void on_connections_delta(int delta);

 private:
  void start_period();
  void on_period(const boost::system::error_code& error);

  std::int32_t base_ = 0;
  std::int32_t in_ = 0;
  std::int32_t out_ = 0;
  boost::asio::steady_timer timer_;
  keeperd_t* link_;
  boost::signals2::scoped_connection subscription_;
};

}  // namespace nd
