// The HTTP/1.1 side of the cloud double (Beast): the same REST paths as HTTP/2, one request
// at a time per connection, and the WebSocket upgrade at the protocol's target.
#include <boost/algorithm/string/case_conv.hpp>

#include "cloud-double/protocol_names.h"
#include "cloud-double/sessions.h"

namespace cloud_double {
namespace http = beast::http;

namespace {

// Bodies above 64 MiB (67,108,864 octets) make the read fail with body_limit, which on_read
// answers with 413 instead of closing silently.
constexpr std::uint64_t max_request_body = 64 * 1024 * 1024;

// Turns Beast's request into the request type the service and recorder take. Header names are
// lowercased so that lookups match whatever case the client sent. Repeated headers stay as
// separate entries in arrival order.
request plain_request(const http::request<http::string_body>& req) {
  request out;
  out.method = std::string(req.method_string());
  out.path = std::string(req.target());
  for (const auto& field : req) {
    out.headers.emplace_back(boost::algorithm::to_lower_copy(std::string(field.name_string())),
                             std::string(field.value()));
  }
  out.body = req.body();
  return out;
}

}  // namespace

// The delay timer is bound to the stream's executor, so delayed replies run where reads and writes
// run.
http1_session::http1_session(server_core& core, tls_stream&& stream, connection_facts facts)
    : core_(core), stream_(std::move(stream)), facts_(std::move(facts)), delay_timer_(stream_.get_executor()) {}

void http1_session::start() {
  core_.track({shared_from_this(), &beast::get_lowest_layer(stream_).socket()});
  do_read();
}

void http1_session::do_read() {
  // A parser serves only one message, so each request gets a fresh one, and the body limit has to
  // be set again every time.
  parser_.emplace();
  parser_->body_limit(max_request_body);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

// After body_limit the request's version is unknown, so the 413 is sent as HTTP/1.1 (11) without
// keep-alive. Any other read error, including the peer closing, ends the connection without a
// reply.
void http1_session::on_read(beast::error_code ec, std::size_t) {
  if (ec) {
    if (ec == http::error::body_limit) {
      reply r;
      r.status = 413;
      r.body = error_body("request body too large");
      respond(r, false, 11);
      return;
    }
    close(false);
    return;
  }
  auto req = parser_->release();
  const request plain = plain_request(req);
  const auto arrival = std::chrono::system_clock::now();
  // Every parsed request is recorded before it is dispatched, with stream id 0. This includes
  // upgrades and requests that are later stalled or reset.
  core_.rec.add_request({facts_, 0, plain, arrival});
  // An upgrade request to any other target falls through to the REST handler as a plain request.
  if (beast::websocket::is_upgrade(req) && plain.path == names::websocket_target()) {
    upgrade(std::move(req), plain);
    return;
  }
  reply r = core_.svc.handle(plain);
  switch (r.act) {
    case action::stall:
      wait_for_peer_close();  // answers nothing; the connection stays open until the peer gives up
      return;
    case action::reset:
      close(true);
      return;
    case action::close:
      close(false);
      return;
    case action::respond:
    case action::goaway:
      break;
  }
  // HTTP/1.1 has no GOAWAY, so goaway sends the reply with Connection: close, and on_write then
  // closes the connection.
  const bool keep_alive = req.keep_alive() && r.act != action::goaway;
  const unsigned version = req.version();
  if (r.gate) {
    // The gate's callback may run on another thread, so the answer is posted back to the session's
    // executor. arrive() comes only after on_open has registered the callback, so a gate that
    // opens on this very arrival still finds it.
    auto gate = std::move(r.gate);
    gate->on_open([self = shared_from_this(), r = std::move(r), keep_alive, version]() mutable {
      net::post(self->stream_.get_executor(), [self, r = std::move(r), keep_alive, version]() mutable {
        self->answer(std::move(r), keep_alive, version);
      });
    });
    gate->arrive();
    return;
  }
  answer(std::move(r), keep_alive, version);
}

void http1_session::answer(reply r, bool keep_alive, unsigned version) {
  // A zero or negative delay replies at once. If the timer wait fails, for example because it was
  // cancelled, the reply is dropped.
  if (r.delay.count() <= 0) {
    respond(r, keep_alive, version);
    return;
  }
  delay_timer_.expires_after(r.delay);
  delay_timer_.async_wait([self = shared_from_this(), r = std::move(r), keep_alive, version](beast::error_code ec) {
    if (!ec) self->respond(r, keep_alive, version);
  });
}

void http1_session::wait_for_peer_close() {
  // Incoming data is read into discard_ and thrown away. The loop ends at the first read error,
  // such as the peer closing or resetting, and with it the last handler holding the session.
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (!ec) self->wait_for_peer_close();
  });
}

void http1_session::upgrade(http::request<http::string_body>&& req, const request& plain) {
  // With 101 the stream moves to a ws_session and this session must not touch stream_ again. Any
  // other status is sent as a refusal and then the connection is closed.
  const int status = core_.svc.upgrade_status(plain);
  if (status == 101) {
    std::make_shared<ws_session>(core_, std::move(stream_), facts_)->accept(std::move(req));
    return;
  }
  reply r;
  r.status = status;
  r.body = error_body("websocket upgrade refused");
  respond(r, false, req.version());
}

void http1_session::respond(const reply& r, bool keep_alive, unsigned version) {
  // The response is kept as a member so it outlives async_write; on_write releases it.
  response_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
  response_->set(http::field::content_type, r.content_type);
  response_->body() = r.body;
  response_->keep_alive(keep_alive);
  // Sets Content-Length from the body.
  response_->prepare_payload();
  http::async_write(stream_, *response_, [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t n) {
    self->on_write(keep_alive, ec, n);
  });
}

void http1_session::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
  response_.reset();
  // Requests are served one at a time: the next read starts only after the previous reply has been
  // written.
  if (ec || !keep_alive) {
    close(false);
    return;
  }
  do_read();
}

void http1_session::close(bool reset) {
  auto& socket = beast::get_lowest_layer(stream_).socket();
  beast::error_code ignored;
  if (reset) {
    // A zero linger turns the close into a TCP reset.
    socket.set_option(net::socket_base::linger(true, 0), ignored);
  } else {
    // Errors are ignored because the socket may already be shut down by the peer.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  socket.close(ignored);
}

}  // namespace cloud_double
