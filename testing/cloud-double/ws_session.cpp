// The WebSocket side of the cloud double: JSON events {"data": text, "type": number} over a
// Beast stream. Pings get pongs (or none, or late ones, as the service says); tests push
// events, raw texts, closes and resets through the server.
#include <nlohmann/json.hpp>

#include "cloud-double/json_numbers.h"
#include "cloud-double/sessions.h"

namespace cloud_double {
namespace websocket = beast::websocket;

namespace {

constexpr int ping_type = 1;
constexpr int pong_type = 2;

std::string event_text(int type, const std::string& data) {
  nlohmann::json event;
  event["data"] = data;
  event["type"] = type;
  return event.dump();
}

}  // namespace

ws_session::ws_session(server_core& core, tls_stream&& stream, connection_facts facts)
    : core_(core), ws_(std::move(stream)), facts_(std::move(facts)) {}

void ws_session::accept(beast::http::request<beast::http::string_body>&& req) {
  core_.track({shared_from_this(), &beast::get_lowest_layer(ws_).socket()});
  // No idle time-out and no control-frame pings of our own: liveness is the client's job,
  // and a silent double must stay silent.
  websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
  ws_.set_option(timeouts);
  ws_.read_message_max(64 * 1024 * 1024);
  auto shared_req = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(req));
  ws_.async_accept(*shared_req, [self = shared_from_this(), shared_req](beast::error_code ec) { self->on_accept(ec); });
}

void ws_session::on_accept(beast::error_code ec) {
  if (ec) return;
  open_ = true;
  core_.add_websocket(shared_from_this());
  for (auto& text : core_.svc.websocket().on_open)
    queue(text);
  do_read();
}

void ws_session::do_read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void ws_session::on_read(beast::error_code ec, std::size_t) {
  if (ec) {
    open_ = false;
    // The client's close frame, when one arrived before the read loop ended.
    const int code = static_cast<int>(ws_.reason().code);
    core_.rec.add_ws_end({facts_.id, facts_.endpoint, code != 0, code, ec.message(), std::chrono::system_clock::now()});
    return;
  }
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  core_.rec.add_ws_message({facts_.id, facts_.endpoint, true, text, std::chrono::system_clock::now()});
  if (!silent_) answer(text);
  do_read();
}

void ws_session::answer(const std::string& text) {
  int type = -1;
  try {
    const auto event = nlohmann::json::parse(text);
    // Only an integer type is a type: a float or an out-of-range number is no ping.
    if (event.is_object() && event.contains("type")) type = integer_value<int>(event["type"]).value_or(-1);
  } catch (const std::exception&) {
    return;  // recorded above; the double does not answer what it cannot read
  }
  if (type != ping_type) return;
  const auto options = core_.svc.websocket();
  switch (options.pong) {
    case pong_mode::reply:
      queue(event_text(pong_type, ""));
      return;
    case pong_mode::never:
      return;
    case pong_mode::late: {
      auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), options.pong_delay);
      timer->async_wait([self = shared_from_this(), timer](beast::error_code ec) {
        if (!ec && !self->silent_) self->queue(event_text(pong_type, ""));
      });
      return;
    }
  }
}

void ws_session::send(std::string text) {
  net::post(ws_.get_executor(),
            [self = shared_from_this(), text = std::move(text)]() mutable { self->queue(std::move(text)); });
}

void ws_session::close_normal() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    if (!self->open_) return;
    self->open_ = false;
    // A close is a write: it waits for the write in progress.
    if (self->writing_) {
      self->close_after_write_ = true;
    } else {
      self->do_close();
    }
  });
}

void ws_session::reset() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    self->open_ = false;
    auto& socket = beast::get_lowest_layer(self->ws_).socket();
    beast::error_code ignored;
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  });
}

void ws_session::go_silent() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->silent_ = true; });
}

void ws_session::queue(std::string text) {
  if (!open_) return;
  core_.rec.add_ws_message({facts_.id, facts_.endpoint, false, text, std::chrono::system_clock::now()});
  outbox_.push_back(std::move(text));
  if (!writing_) do_write();
}

void ws_session::do_write() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(outbox_.front()),
                  [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_write(ec, n); });
}

void ws_session::on_write(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec) {
    open_ = false;
    return;
  }
  outbox_.pop_front();
  if (close_after_write_) {
    do_close();
  } else if (!outbox_.empty()) {
    do_write();
  }
}

void ws_session::do_close() {
  close_after_write_ = false;
  outbox_.clear();
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
}

}  // namespace cloud_double
