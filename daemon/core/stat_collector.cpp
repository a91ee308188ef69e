/*
 * Subscribes to connections_delta at construction and starts a one-second timer. Each tick sends
 * base, in and out to the supervisor link, zeroes in and out, and rearms the timer. base is never
 * reset, so it carries the running count of open connections across periods.
 */
#include "stat_collector.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>

#include "common/durations.h"
#include "connections_delta.h"
#include "keeperd.h"

namespace nd {

stat_collector_t::stat_collector_t(boost::asio::io_context& io, keeperd_t& link) : timer_(io), link_(&link) {
  subscription_ = connections_delta.connect([this](int delta) { on_connections_delta(delta); });
  start_period();
}

stat_collector_t::~stat_collector_t() = default;

void stat_collector_t::on_connections_delta(int delta) {
  base_ += delta;
  if (delta > 0) {
    in_ += delta;
  } else {
    // delta is negative here, so subtracting it adds: a delta of -1 raises out_ by 1.
    out_ -= delta;
  }
}

void stat_collector_t::start_period() {
  using clock = boost::asio::steady_timer::clock_type;
  // Each period is measured from when the previous handler ran, so reports drift by the handler's
  // delay instead of keeping a fixed beat.
  timer_.expires_at(cloud::velkit::utils::saturating_add(
      clock::now(), std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1))));
  timer_.async_wait([this](const boost::system::error_code& error) { on_period(error); });
}

void stat_collector_t::on_period(const boost::system::error_code& error) {
  // The collector's own end (destruction, cancellation): `this` may be gone, touch nothing.
  if (error == boost::asio::error::operation_aborted) return;
  if (error) throw boost::system::system_error(error, "Stat timer");
  link_->send_stat(static_cast<std::uint32_t>(base_), static_cast<std::uint32_t>(in_),
                   static_cast<std::uint32_t>(out_));
  // Only the per-period counts restart; base_ keeps counting open connections.
  in_ = 0;
  out_ = 0;
  start_period();
}

}  // namespace nd
