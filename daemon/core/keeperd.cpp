/*
 * Holds the daemon's link to the supervisor. create takes over an inherited socket, starts reading
 * and queues the configuration request. Each incoming frame is parsed into one reused message and
 * dispatched by tag. A configuration response updates the revision and configuration held, fires
 * one of three signals and, for a new revision, answers with the revision applied. Application
 * info is narrowed to scan engine records. Outgoing messages share one reused message, cleared
 * before each send, and every failure is logged and thrown out as an exit status.
 */
#include "keeperd.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "cf_enum.h"
#include "cf_error.h"
#include "cf_log.h"

namespace nd {

std::shared_ptr<keeperd_t> keeperd_t::create(boost::asio::io_context& io, int fd) {
  auto socket = std::make_shared<cf_local_socket_t>(io);
  boost::system::error_code error;
  socket->assign(boost::asio::local::stream_protocol(), fd, error);
  if (error) throw boost::system::system_error(error, "assign");
  auto link = std::make_shared<keeperd_t>(passkey{});
  link->set_socket(std::move(socket));
  link->async_read_header();
  link->send_get_config_request();
  return link;
}

keeperd_t::~keeperd_t() = default;

std::shared_ptr<cf_local_ipc_link_t> keeperd_t::shared_self() {
  return shared_from_this();
}

void keeperd_t::close() {
  // A link whose socket was never set has nothing to close.
  if (!socket()) return;
  boost::system::error_code ignored;
  socket()->close(ignored);
}

void keeperd_t::send_get_config_request() {
  outgoing_.Clear();
  outgoing_.set_tag(qv::NimbusD2KeeperdMessage::GET_CONFIG_REQUEST);
  async_send_message(outgoing_);
}

void keeperd_t::send_my_info() {
  outgoing_.Clear();
  outgoing_.set_tag(qv::NimbusD2KeeperdMessage::MY_INFO_NOTIFICATION);
  outgoing_.set_config_revision(revision_);
  async_send_message(outgoing_);
  CF_LOG(cf_log_debug) << "KeeperD <-- MY_INFO_NOTIFICATION";
}

void keeperd_t::send_stat(std::uint32_t base, std::uint32_t in, std::uint32_t out) {
  outgoing_.Clear();
  outgoing_.set_tag(qv::NimbusD2KeeperdMessage::MY_STAT_NOTIFICATION);
  auto* connections = outgoing_.mutable_stat()->mutable_connections();
  connections->set_base(base);
  connections->set_in(in);
  connections->set_out(out);
  async_send_message(outgoing_);
}

void keeperd_t::message_received(google::protobuf::io::ZeroCopyInputStream* body) {
  try {
    incoming_.Clear();
    if (!incoming_.ParseFromZeroCopyStream(body)) {
      throw boost::system::system_error(cf_make_error_code(qv::EC_BAD_MESSAGE_FORMAT));
    }
    switch (incoming_.tag()) {
      case qv::Keeperd2NimbusDMessage::GET_CONFIG_RESPONSE:
        on_config_response();
        break;
      case qv::Keeperd2NimbusDMessage::APPINFO_NOTIFICATION:
        on_appinfo();
        break;
      default:
        throw boost::system::system_error(cf_make_error_code(qv::EC_UNEXPECTED_MESSAGE), cf_enum_text(incoming_.tag()));
    }
  } catch (const std::exception& e) {
    // Any std::exception reaching this point ends the link with EC_MONITOR_IPC_ERROR: a frame that
    // does not parse, an unexpected tag, a protocol violation, or a throwing appinfo handler. The
    // EC_RESERVED_101 value thrown by on_config_response is no std::exception, so it passes
    // through this catch unchanged.
    CF_LOG(cf_log_error) << "KeeperD: " << cf_exception_text(e);
    throw qv::EC_MONITOR_IPC_ERROR;
  }
}

void keeperd_t::on_config_response() {
  CF_LOG(cf_log_debug) << "KeeperD --> GET_CONTEXT_RESPONSE";
  // Revision 0 is refused because revision_ uses 0 to mean that no configuration has been applied,
  // so a response carrying it could not be told apart from none.
  if (!incoming_.has_config_revision() || incoming_.config_revision() == 0 || !incoming_.has_config()) {
    throw boost::system::system_error(cf_make_error_code(qv::EC_PROTOCOL_VIOLATION), "GET_CONTEXT_RESPONSE");
  }
  // A failing handler of the application object ends the process with 101; an exit status
  // thrown by a handler (a qv::ErrorCode, no std::exception) passes through unchanged.
  try {
    // revision_ is set before any signal fires, so handlers calling revision() see the new value.
    // For example, with 3 held and a response of 4, the configuration is replaced, config_changed
    // fires, then MY_INFO goes out with 4. A second response with 4 only emits config_resent and
    // sends nothing.
    if (incoming_.config_revision() != revision_) {
      revision_ = incoming_.config_revision();
      // config_ is filled exactly when revision_ becomes nonzero, so an empty config_ means this
      // is the first configuration.
      if (config_) {
        *config_ = incoming_.config();
        config_changed(*config_);
      } else {
        config_.emplace(incoming_.config());
        context_ready(*config_);
      }
      send_my_info();
    } else {
      // Reached only with revision_ nonzero, so config_ always holds a value here.
      config_resent(*config_);
    }
  } catch (const std::exception& e) {
    CF_LOG(cf_log_error) << cf_exception_text(e);
    throw qv::EC_RESERVED_101;
  }
}

void keeperd_t::on_appinfo() {
  CF_LOG(cf_log_debug) << "KeeperD --> APPINFO_NOTIFICATION";
  for (const auto& record : incoming_.appinfo()) {
    // Records for other applications are skipped, and a scan engine record without a base stamp
    // emits nothing.
    if (record.app() != qv::APP_SCAN_ENGINE) continue;
    const qv::SEAppInfo& info = record.GetExtension(qv::se_info);
    if (info.has_base_stamp()) appinfo_received(info);
  }
}

void keeperd_t::on_error(const boost::system::error_code& error) {
  // End of stream is logged as a disconnection rather than a generic eof. Every error, including
  // that one, throws the link's exit status.
  const auto code = error == boost::asio::error::eof ? cf_make_error_code(qv::EC_LINK_DISCONNECTED) : error;
  CF_LOG(cf_log_error) << "KeeperD: " << code.message();
  throw qv::EC_MONITOR_IPC_ERROR;
}

}  // namespace nd
