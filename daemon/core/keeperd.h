// The daemon's side of the supervisor's socket: asks for the configuration, keeps the
// configuration in force with its revision, tells the application object whether a response
// is the first configuration, a new revision or the same revision again, forwards the scan
// engine's base stamps, reports the applied revision and carries the connection statistics.
// Event-loop thread only. Any failure on the link ends the process: the link throws the exit
// status as a qv::ErrorCode value out of the event loop (1 for the link itself, 101 for a
// failing configuration handler).
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "application.pb.h"
#include "cf_ipc_link.h"
#include "keeperd_nimbusd_ipc.pb.h"
#include "nd_signal.h"
#include "nimbusd_config.pb.h"
#include "se_appinfo.pb.h"

namespace nd {

class keeperd_t : public cf_local_ipc_link_t, public std::enable_shared_from_this<keeperd_t> {
  struct passkey {};

 public:
  // Takes over the inherited descriptor (a connected Unix stream socket), starts reading and
  // queues the configuration request. Throws a system error "assign" when the descriptor
  // cannot be taken (it then stays the caller's).
  static std::shared_ptr<keeperd_t> create(boost::asio::io_context& io, int fd);

  explicit keeperd_t(passkey) {}
  ~keeperd_t() override;

  void send_get_config_request();
  // MY_INFO_NOTIFICATION with the revision in force.
  void send_my_info();
  // MY_STAT_NOTIFICATION with the connection counts.
  void send_stat(std::uint32_t base, std::uint32_t in, std::uint32_t out);
  // Closes the socket: every pending operation ends silently.
  void close();

  // The revision in force, 0 before the first configuration.
  std::uint32_t revision() const { return revision_; }

  signal_t<void(const qv::NimbusDConfig&)> context_ready;
  signal_t<void(const qv::NimbusDConfig&)> config_changed;
  signal_t<void(const qv::SEAppInfo&)> appinfo_received;
  signal_t<void(const qv::NimbusDConfig&)> config_resent;

 protected:
  void message_received(google::protobuf::io::ZeroCopyInputStream* body) override;
  void on_error(const boost::system::error_code& error) override;
  std::shared_ptr<cf_local_ipc_link_t> shared_self() override;

 private:
  void on_config_response();
  void on_appinfo();

  qv::NimbusD2KeeperdMessage outgoing_;
  qv::Keeperd2NimbusDMessage incoming_;
  std::uint32_t revision_ = 0;
  std::optional<qv::NimbusDConfig> config_;
};

}  // namespace nd
