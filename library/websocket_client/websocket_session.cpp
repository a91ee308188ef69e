#include "websocket_client/websocket_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <iterator>
#include <utility>

#include "qvlog/log.h"
#include "websocket_client/websocket_event.h"

namespace cloud::velkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

constexpr auto handshake_timeout = std::chrono::seconds(30);
// Far enough for any connect, near enough that adding it to the clock cannot overflow.
constexpr auto longest_connect_timeout = std::chrono::hours(24 * 365);

// The host without the brackets of an IPv6 literal: what the resolver and the certificate
// check take.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

beast::error_code last_ssl_error() {
  const auto code = ERR_get_error();
  ERR_clear_error();
  return {static_cast<int>(code), net::error::get_ssl_category()};
}

}  // namespace

websocket_session::websocket_session(const qvlog::sublogger& logger, task_pool& pool,
                                     boost::asio::ssl::context& ssl_context, std::shared_ptr<name_lookup> lookups,
                                     connection_info&& info, data_callback&& on_data, error_callback&& on_error)
    : logger_(logger),
      strand_(net::make_strand(pool.context().get_executor())),
      lookups_(std::move(lookups)),
      ws_(strand_, ssl_context),
      data_callback_(std::move(on_data)),
      error_callback_(std::move(on_error)),
      host_(std::move(info.host)),
      port_(info.port),
      target_(std::move(info.target)),
      auth_token_(std::move(info.auth_token)),
      connect_timeout_(std::clamp<std::chrono::nanoseconds>(info.connect_timeout, std::chrono::nanoseconds::zero(),
                                                            longest_connect_timeout)) {}

websocket_session::~websocket_session() {
  cancel_lookup();
}

void websocket_session::run() {
  QVLOG(logger_, qvlog::levels::dbg) << "starting websocket session, start async_resolve: " << host_ << ":" << port_
                                     << "/" << target_;
  std::lock_guard lock(lookup_mutex_);
  if (lookup_) return;
  // The answer comes on the look-up's thread and goes on to the strand. The request keeps
  // the session alive as any pending operation does, until its answer or the cancel in
  // close(), which drops it at once: a look-up that never ends keeps nothing once closed.
  lookup_ = lookups_->resolve(
      bare_host(host_), std::to_string(port_),
      [self = shared_from_this()](const beast::error_code& ec, const name_lookup::results_type& results) {
        net::post(self->strand_, [self, ec, results]() mutable { self->on_resolve(ec, std::move(results)); });
      });
}

void websocket_session::cancel_lookup() {
  std::shared_ptr<name_lookup::request> lookup;
  {
    std::lock_guard lock(lookup_mutex_);
    lookup = lookup_;
  }
  if (lookup) lookup->cancel();
}

void websocket_session::on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
  if (closing_) return end();
  QVLOG(logger_, qvlog::levels::dbg) << "async resolve finished, found " << results.size() << " endpoints";
  if (ec) return handle_error(ec, "resolve");
  QVLOG(logger_, qvlog::levels::dbg) << "starting async connect with "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout_).count()
                                     << "ms timeout";
  auto& tcp_layer = beast::get_lowest_layer(ws_);
  tcp_layer.expires_after(connect_timeout_);
  tcp_layer.async_connect(results, beast::bind_front_handler(&websocket_session::on_connect, shared_from_this()));
}

void websocket_session::on_connect(beast::error_code ec, const tcp::endpoint& endpoint) {
  if (closing_) return end();
  QVLOG(logger_, qvlog::levels::dbg) << "async connect finished, connected to " << endpoint.address().to_string() << ":"
                                     << endpoint.port();
  if (ec) return handle_error(ec, "connect");
  host_header_ = host_ + ":" + std::to_string(port_);
  beast::get_lowest_layer(ws_).expires_after(handshake_timeout);

  SSL* ssl = ws_.next_layer().native_handle();
  const std::string name = bare_host(host_);
  if (is_address(name)) {
    // No server name is sent for an address; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return handle_error(last_ssl_error(), "connect");
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return handle_error(last_ssl_error(), "connect");
    // Besides its chain, the service's certificate must name the host we asked for.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return handle_error(last_ssl_error(), "connect");
  }
  QVLOG(logger_, qvlog::levels::dbg) << "starting async ssl handshake with " << endpoint.address().to_string() << ":"
                                     << endpoint.port();
  ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                   beast::bind_front_handler(&websocket_session::on_ssl_handshake, shared_from_this()));
}

void websocket_session::on_ssl_handshake(beast::error_code ec) {
  if (closing_) return end();
  QVLOG(logger_, qvlog::levels::dbg) << "ssl handshake finished";
  if (ec) return handle_error(ec, "ssl_handshake");
  // From here the WebSocket stream keeps its own time-outs.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout{handshake_timeout, websocket::stream_base::none(), false});
  ws_.set_option(websocket::stream_base::decorator([token = auth_token_](websocket::request_type& req) {
    req.set(http::field::user_agent, std::string("Boost.Beast/322") + " websocket-client-async-ssl");
    req.set(http::field::authorization, "Bearer " + token);
  }));
  QVLOG(logger_, qvlog::levels::dbg) << "starting async handshake with " << host_header_ << "/" << target_;
  ws_.async_handshake(response_, host_header_, "/" + target_,
                      beast::bind_front_handler(&websocket_session::on_handshake, shared_from_this()));
}

void websocket_session::on_handshake(beast::error_code ec) {
  QVLOG(logger_, qvlog::levels::dbg) << "handshake finished";
  if (ec) {
    if (closing_) return end();
    const bool unauthorized = response_.result() == http::status::unauthorized;
    handle_error(ec, "handshake");
    if (unauthorized) error_callback_(true, "server status unauthorized");
    return;
  }
  phase_ = phase::open;
  if (closing_) {
    // The owner closed while the upgrade was under way: finish with a proper close.
    start_close();
    return;
  }
  do_read();
  if (!outbox_.empty() && !writing_) do_write();
}

void websocket_session::do_read() {
  QVLOG(logger_, qvlog::levels::dbg) << "starting async read";
  ws_.async_read(buffer_, beast::bind_front_handler(&websocket_session::on_read, shared_from_this()));
}

void websocket_session::on_read(beast::error_code ec, std::size_t /*bytes*/) {
  if (ec) {
    const bool owner_closed = closing_;
    handle_error(ec, "read");
    if (!owner_closed) error_callback_(false, "read: " + ec.message());
    return;
  }
  std::string message = beast::buffers_to_string(buffer_.data());
  // A settings push shows only the length of its document (the level is tested first, so
  // the text is looked at only when the line is logged).
  QVLOG(logger_, qvlog::levels::dbg) << "new data arrived: " << loggable_event_text(message);
  // After the owner's close the loop only reads on until the close handshake ends.
  if (!closing_) data_callback_(std::move(message));
  QVLOG(logger_, qvlog::levels::dbg) << "clearing buffer after successful read";
  buffer_.consume(buffer_.size());
  do_read();
}

void websocket_session::write(const std::string& message) {
  QVLOG(logger_, qvlog::levels::dbg) << "starting async write with msg: " << message;
  net::post(strand_, [self = shared_from_this(), message]() mutable { self->start_write(std::move(message)); });
}

void websocket_session::start_write(std::string message) {
  if (phase_ == phase::ended || closing_) return handle_error(net::error::not_connected, "write");
  outbox_.push_back(std::move(message));
  if (phase_ == phase::open && !writing_) do_write();
}

void websocket_session::do_write() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(outbox_.front()),
                  beast::bind_front_handler(&websocket_session::on_write, shared_from_this()));
}

void websocket_session::on_write(beast::error_code ec, std::size_t /*bytes*/) {
  writing_ = false;
  // The message just written is the front one: a close or the end of the chain meanwhile
  // dropped only the messages queued behind it.
  if (!outbox_.empty()) outbox_.pop_front();
  if (ec) {
    // The stream is broken: whatever is queued cannot leave either.
    outbox_.clear();
    return handle_error(ec, "write");
  }
  if (!outbox_.empty() && !closing_) do_write();
}

void websocket_session::close() {
  QVLOG(logger_, qvlog::levels::dbg) << "starting async close";
  // At once, not on the strand: the owner may stop the pool right after this call.
  cancel_lookup();
  net::post(strand_, [self = shared_from_this()] { self->start_close(); });
}

void websocket_session::start_close() {
  closing_ = true;
  drop_queued();
  if (phase_ == phase::open && ws_.is_open()) {
    phase_ = phase::ended;
    ws_.async_close(websocket::close_code::normal,
                    beast::bind_front_handler(&websocket_session::on_close, shared_from_this()));
    return;
  }
  QVLOG(logger_, qvlog::levels::dbg) << "ws is already closed";
  if (phase_ == phase::connecting) {
    // Stop the step under way (resolve, connect, TLS or upgrade): a look-up's answer never
    // comes; the handler of any other step sees closing_ and ends the chain without a word,
    // so a replaced session never opens late. The socket is closed rather than cancelled: a
    // cancel misses the next read of a multi-step handshake that has not started yet.
    cancel_lookup();
    beast::get_lowest_layer(ws_).close();
  }
}

void websocket_session::on_close(beast::error_code ec) {
  if (ec) handle_error(ec, "close");
}

void websocket_session::handle_error(const beast::error_code& ec, std::string_view what) {
  end();
  QVLOG(logger_, qvlog::levels::err) << what << ": " << ec.message();
}

void websocket_session::end() {
  phase_ = phase::ended;
  drop_queued();
}

void websocket_session::drop_queued() {
  // The message of a write in flight is read by that write until it completes.
  outbox_.erase(writing_ ? std::next(outbox_.begin()) : outbox_.begin(), outbox_.end());
}

}  // namespace cloud::velkit
