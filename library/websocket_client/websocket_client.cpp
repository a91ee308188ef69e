#include "websocket_client/websocket_client.h"

#include <boost/lexical_cast.hpp>
#include <exception>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include "common/durations.h"
#include "common/utils.h"
#include "idl/servant_protocol.pb.h"
#include "protobufs/default-texts.h"
#include "qvlog/log.h"
#include "settings/settings.h"
#include "url-parser/parsed-uri.h"

namespace cloud::velkit {

namespace fs = cloud::settings;

void websocket_client::destruction_notice::wait() {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

void websocket_client::destruction_notice::set() {
  std::lock_guard lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

void websocket_client::deleter::operator()(websocket_client* client) const {
  if (client->runs_on_own_pool()) {
    // Joining the pool here would wait for this very thread, and the task under way may still
    // use the client after its owner let go: a thread of its own waits for the task to return.
    try {
      std::thread([client] { delete client; }).detach();
    } catch (...) {
      // No thread to hand it to: leaving the client behind is better than freeing it under a
      // running task.
    }
    return;
  }
  delete client;
}

std::shared_ptr<websocket_client> websocket_client::create(const qvlog::sublogger& logger,
                                                           std::shared_ptr<settings> settings, const std::string& url,
                                                           websocket_event_callback&& callback) {
  return std::shared_ptr<websocket_client>(
      new websocket_client(key{}, logger, std::move(settings), url, std::move(callback)), deleter{});
}

websocket_client::websocket_client(key, const qvlog::sublogger& logger, std::shared_ptr<settings> settings,
                                   const std::string& url, websocket_event_callback&& callback)
    : logger_(logger),
      url_(url),
      settings_(utils::check_null(std::move(settings), "websocket_client::settings_")),
      pool_(logger_, 2),
      ssl_context_(logger_, settings_->get<fs::SSLT>(), boost::asio::ssl::context::tlsv13),
      callback_(std::move(callback)) {
  protobufs::make_default_texts();  // the channel's path and version are among them
}

websocket_client::~websocket_client() {
  {
    // A task of the pool may still be writing through the session until the join below.
    std::lock_guard lock(mutex_);
    close_session();
  }
  pool_.stop();
}

void websocket_client::run() {
  std::call_once(run_flag_, [this] {
    settings_->subscribe<fs::WebSocketT>(
        [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->apply_settings();
        },
        "websocket_client");
    apply_settings();
  });
}

void websocket_client::apply_settings() {
  std::lock_guard lock(mutex_);
  if (settings_->get<fs::WebSocketT>().enable) {
    const int state = state_;
    if (state == disabled || state == not_inited) {
      state_ = not_inited;
      connect();
    }
  } else {
    close_session();
    state_ = disabled;
  }
}

void websocket_client::connect() {
  if (state_ == disabled) {
    QVLOG(logger_, qvlog::levels::dbg) << "websocket is disabled, do not connect";
    return;
  }
  QVLOG(logger_, qvlog::levels::dbg) << "try to connect to websocket";
  close_session();
  auto info = parse_connection_info(url_);
  // Plain pointers: the session's callbacks run only on the pool, which the destructor joins.
  session_ = std::make_shared<websocket_session>(
      logger_, pool_, ssl_context_.context(), lookups_, std::move(info),
      [this](std::string text) {
        try {
          on_data(text);
        } catch (const std::exception& e) {
          QVLOG(logger_, qvlog::levels::err) << "failed to handle websocket message: " << e.what();
        } catch (...) {
          QVLOG(logger_, qvlog::levels::err) << "failed to handle websocket message because of unknown error";
        }
      },
      [this](bool fatal, const std::string& text) { on_error(fatal, text); });
  session_->run();
  state_ = connected;
  post_keep_alive();
}

connection_info websocket_client::parse_connection_info(const std::string& url) const {
  url_tools::parsed_uri uri(url);
  uri.parse();
  connection_info info;
  // The host as the endpoint names it: the key's host leaves a leading "www" out.
  info.host = uri.full_host();
  // lexical_cast takes "-1" for 65535: only digits may reach it.
  const std::string& port = uri.port();
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
  }
  info.port = boost::lexical_cast<std::uint16_t>(port);
  info.target = make_target();
  info.connect_timeout = utils::saturating_duration_cast<std::chrono::nanoseconds>(
      std::chrono::milliseconds(settings_->get<fs::ConnectionT>().http_timeout_ms));
  info.auth_token = settings_->get<fs::AuthTokenT>().token;
  return info;
}

std::string websocket_client::make_target() const {
  const auto& message = servant_protocol::websocket_message::default_instance();
  return message.version() + "/" + message.url();
}

void websocket_client::post_keep_alive() {
  if (keep_alive_task_) keep_alive_task_->expire();
  const auto period = settings_->get<fs::WebSocketT>().ping_period_s;
  keep_alive_task_ = pool_.post_timer_task(
      [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) throw std::runtime_error("websocket_client is already deleted");
        self->keep_alive();
      },
      "ws keep_alive", utils::seconds_to_nanoseconds(period), true);
}

void websocket_client::keep_alive() {
  std::lock_guard lock(mutex_);
  switch (state_.load()) {
    case connected:
      ping();
      break;
    case waiting_pong:
      QVLOG(logger_, qvlog::levels::dbg) << "WS client don't recieve answer after ping request, try to reconnect";
      state_ = dead;
      connect();
      break;
    case dead:
    case disabled:
      QVLOG(logger_, qvlog::levels::err) << "try to keep alive dead session, cancel keep_alive";
      if (keep_alive_task_) keep_alive_task_->expire();
      break;
    default:
      QVLOG(logger_, qvlog::levels::dbg) << "WS client is not inited yet, skip keepalive";
      break;
  }
}

void websocket_client::ping() {
  if (!session_) {
    QVLOG(logger_, qvlog::levels::dbg) << "try to ping uncreated session";
    return;
  }
  // Waiting before the ping leaves: its pong may come back on the other pool thread before
  // this one would get to it, and would then be overwritten.
  state_ = waiting_pong;
  session_->write(websocket_event(websocket_event_type::ping, "").serialize());
}

void websocket_client::write(const websocket_event& event) {
  std::lock_guard lock(mutex_);
  const int state = state_;
  if (state == disabled) {
    QVLOG(logger_, qvlog::levels::dbg) << "websocket is disabled, do not write";
  } else if (state == dead) {
    QVLOG(logger_, qvlog::levels::err) << "websocket is dead, do not write";
  } else if (!session_) {
    QVLOG(logger_, qvlog::levels::err) << "session is not created yet, do not write";
  } else {
    session_->write(event.serialize());
  }
}

void websocket_client::on_data(const std::string& text) {
  const websocket_event event(text);
  switch (event.type()) {
    case websocket_event_type::ping:
      write(websocket_event(websocket_event_type::pong, ""));
      break;
    case websocket_event_type::pong: {
      QVLOG(logger_, qvlog::levels::dbg) << "recived pong answer from servant";
      // Only a channel that waits for it comes back; a dead or disabled one stays as it is.
      int expected = waiting_pong;
      state_.compare_exchange_strong(expected, connected);
      break;
    }
    case websocket_event_type::request_not_understood:
      QVLOG(logger_, qvlog::levels::err) << "servant can't understand one of client requests";
      break;
    case websocket_event_type::client_only_type:
      QVLOG(logger_, qvlog::levels::err) << "servant answered with client only message type";
      break;
    case websocket_event_type::undefined:
      QVLOG(logger_, qvlog::levels::err) << "client can't understand servant reply";
      write(websocket_event(websocket_event_type::client_only_type, "unknown response type"));
      break;
    default:
      // Without mutex_: the owner's callback may change the settings, whose subscription
      // comes back here through apply_settings.
      if (!callback_) break;
      if (const auto answer = callback_(event.type(), event.data())) write(websocket_event(*answer));
      break;
  }
}

void websocket_client::on_error(bool fatal, const std::string& text) {
  QVLOG(logger_, qvlog::levels::err) << (fatal ? "fatal " : "") << "error occured on websocker: " << text;
  if (!fatal) return;
  std::lock_guard lock(mutex_);
  state_ = dead;
  if (session_) session_->close();
}

void websocket_client::close_session() {
  if (session_) {
    if (keep_alive_task_) keep_alive_task_->expire();
    session_->close();
    session_.reset();
  }
  state_ = dead;
}

}  // namespace cloud::velkit
