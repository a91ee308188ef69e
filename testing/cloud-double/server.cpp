/*
 * Runs the TLS endpoints of the double on an io_context shared by a pool of threads. Each endpoint
 * accepts on a strand and, depending on its mode, refuses, holds or serves the socket. A served
 * socket becomes a tls_connection, which records its facts and hands the stream to an HTTP/2 or
 * HTTP/1 session by ALPN. server_core keeps weak lists of connections and WebSocket sessions: stop
 * can close sockets whose handlers will never run, and the ws_ calls can reach every open session.
 */
#include "cloud-double/server.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <future>
#include <stdexcept>

#include "cloud-double/remote_settings.h"
#include "cloud-double/sessions.h"
#include "pki/test_pki.h"

namespace cloud_double {

void server_core::add_websocket(const std::shared_ptr<ws_session>& session) {
  std::lock_guard lock(ws_mutex_);
  // Expired entries are pruned on each add, so the list does not grow with closed sessions.
  std::erase_if(ws_sessions_, [](const auto& weak) { return weak.expired(); });
  ws_sessions_.push_back(session);
}

std::vector<std::shared_ptr<ws_session>> server_core::websockets() {
  std::lock_guard lock(ws_mutex_);
  std::vector<std::shared_ptr<ws_session>> live;
  for (const auto& weak : ws_sessions_) {
    // Returns only sessions that are still alive and open; the strong pointers keep them alive
    // while the caller uses them.
    if (auto s = weak.lock(); s && s->open()) live.push_back(std::move(s));
  }
  return live;
}

void server_core::track(std::shared_ptr<tcp::socket> socket) {
  std::lock_guard lock(connections_mutex_);
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(std::move(socket));
}

void server_core::close_connections() {
  std::lock_guard lock(connections_mutex_);
  for (const auto& weak : connections_) {
    // Shutdown and close errors are ignored, since the socket may already be failing.
    if (auto socket = weak.lock(); socket && socket->is_open()) {
      beast::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }
  connections_.clear();
}

tls_connection::tls_connection(server_core& core, std::size_t endpoint, tcp::socket&& socket, net::ssl::context& ctx)
    : core_(core), stream_(std::move(socket), ctx) {
  facts_.id = core_.next_connection_id++;
  facts_.endpoint = endpoint;
  facts_.arrival = std::chrono::system_clock::now();
}

void tls_connection::run() {
  // This aliasing pointer shares ownership with the connection but points at its socket, so the
  // tracked entry expires when the connection object dies.
  core_.track({shared_from_this(), &beast::get_lowest_layer(stream_).socket()});
  endpoint_tls::attach(stream_.native_handle(), &capture_);
  beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true));
  // The 30-second limit covers only the handshake; it is lifted on success below.
  beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
  stream_.async_handshake(net::ssl::stream_base::server,
                          [self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
}

void tls_connection::on_handshake(beast::error_code ec) {
  endpoint_tls::describe(stream_.native_handle(), facts_);
  // The capture lives in this object, which the session below outlives.
  endpoint_tls::attach(stream_.native_handle(), nullptr);
  if (ec) {
    facts_.refused = true;
    // A refusal text captured during the handshake is preferred over the generic error message.
    facts_.refusal = capture_.refusal.empty() ? ec.message() : capture_.refusal;
    core_.rec.add_connection(facts_);
    return;
  }
  beast::get_lowest_layer(stream_).expires_never();
  // The connection is recorded before its session starts, so its record precedes any request it
  // carries.
  core_.rec.add_connection(facts_);
  // Only an ALPN of "h2" selects HTTP/2. Any other protocol, or none, gets HTTP/1.
  if (facts_.alpn == "h2") {
    std::make_shared<h2_session>(core_, std::move(stream_), facts_)->start();
  } else {
    std::make_shared<http1_session>(core_, std::move(stream_), facts_)->start();
  }
}

class server::endpoint {
 public:
  endpoint(server_core& core, std::size_t index, const tls_material& material, const endpoint_options& options)
      : core_(core),
        index_(index),
        tls_(material, options.tls),
        acceptor_(net::make_strand(core.io)),
        mode_(options.mode) {
    // port_ is set before open, so the requested port is bound; with 0, open stores the port the
    // system chose.
    port_ = options.port;
    if (mode_ != endpoint_mode::refuse) {
      open();
    } else {
      // A refusing endpoint still owns a port number: bind it once to learn it, then let go.
      open();
      acceptor_.close();
    }
  }

  std::uint16_t port() const { return port_; }
  std::size_t stalled_count() const { return stalled_count_.load(); }

  void start() {
    // A refusing endpoint's acceptor was closed in the constructor, so start does nothing for it.
    if (acceptor_.is_open()) do_accept();
  }

  void set_mode(endpoint_mode mode) {
    run_on_strand([this, mode] {
      const endpoint_mode old = mode_;
      mode_ = mode;
      // Leaving stall mode closes every socket held so far.
      if (old == endpoint_mode::stall && mode != endpoint_mode::stall) close_stalled();
      if (mode == endpoint_mode::refuse) {
        beast::error_code ignored;
        acceptor_.close(ignored);
      } else if (!acceptor_.is_open()) {
        open();
        do_accept();
      }
    });
  }

  void set_required_fingerprint(std::optional<std::string> fingerprint) {
    tls_.set_required_fingerprint(std::move(fingerprint));
  }

  void stop() {
    run_on_strand([this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      close_stalled();
    });
  }

 private:
  void open() {
    const tcp::endpoint where(net::ip::make_address("127.0.0.1"), port_);
    acceptor_.open(where.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(net::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
  }

  void do_accept() {
    acceptor_.async_accept(net::make_strand(core_.io), [this](beast::error_code ec, tcp::socket socket) {
      // After close, the accept chain ends. Other accept errors are skipped and the next accept is
      // issued.
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) on_accept(std::move(socket));
      do_accept();
    });
  }

  void on_accept(tcp::socket socket) {
    switch (mode_) {
      case endpoint_mode::refuse:
        return;
      case endpoint_mode::stall:
        // Held sockets are never read or answered; their clients wait until the mode changes or
        // the endpoint stops.
        stalled_.push_back(std::move(socket));
        stalled_count_.fetch_add(1);
        return;
      case endpoint_mode::serve:
      case endpoint_mode::wrong_san:
        // wrong_san mode serves with the alternate context that context(true) returns.
        std::make_shared<tls_connection>(core_, index_, std::move(socket),
                                         tls_.context(mode_ == endpoint_mode::wrong_san))
            ->run();
        return;
    }
  }

  void close_stalled() {
    for (auto& s : stalled_) {
      beast::error_code ignored;
      s.close(ignored);
    }
    stalled_.clear();
  }

  // Runs `fn` on the acceptor's strand and waits for it, so a mode change is in force when
  // the caller goes on. Called only from threads outside the server's pool.
  template <typename Fn>
  void run_on_strand(Fn fn) {
    std::packaged_task<void()> task(std::move(fn));
    auto done = task.get_future();
    net::post(acceptor_.get_executor(), [&task] { task(); });
    // Once the io_context has stopped, no pool thread would run the task, so the call returns
    // without waiting.
    if (core_.io.stopped()) return;
    done.get();
  }

  server_core& core_;
  std::size_t index_;
  endpoint_tls tls_;
  tcp::acceptor acceptor_;  // with stalled_ and mode_, used on the acceptor's strand only
  std::uint16_t port_ = 0;
  endpoint_mode mode_;
  std::vector<tcp::socket> stalled_;
  std::atomic<std::size_t> stalled_count_{0};  // connections ever taken in stall mode
};

tls_material material_from(const testing_support::pki::test_pki& pki) {
  tls_material m;
  m.ca_pem = pki.ca.cert_pem;
  m.server_cert_pem = pki.server.cert_pem;
  m.server_key_pem = pki.server.key_pem;
  m.wrong_san_cert_pem = pki.wrong_san_server.cert_pem;
  m.wrong_san_key_pem = pki.wrong_san_server.key_pem;
  return m;
}

server::server(server_options options) : core_(std::make_unique<server_core>()) {
  core_->max_concurrent_streams = options.max_concurrent_streams;
  for (std::size_t i = 0; i < options.endpoints.size(); ++i) {
    endpoints_.push_back(std::make_unique<endpoint>(*core_, i, options.tls, options.endpoints[i]));
  }
  // Accepting starts only after every endpoint has bound its port.
  for (auto& e : endpoints_)
    e->start();
  // Until told otherwise, the settings query is answered with a complete document that
  // names this server's own endpoints, as the service announces its settings.
  behaviour().set_remote_settings(complete_remote_settings(urls()));
  // At least one pool thread runs, even when 0 threads are asked for.
  const unsigned threads = std::max(1u, options.threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { core_->io.run(); });
}

server::~server() {
  stop();
}

void server::stop() {
  // exchange makes stop run once; the destructor's call after an explicit stop returns at once.
  if (stopped_.exchange(true)) return;
  for (auto& e : endpoints_)
    e->stop();
  // Dropping the work guard lets run return when idle, and stop ends it at once with handlers
  // still queued.
  core_->work.reset();
  core_->io.stop();
  for (auto& t : threads_)
    t.join();
  threads_.clear();
  // The handlers still queued never run now; without this the connections they hold (a
  // stalled stream, say) would stay open, and their clients wait, until destruction.
  core_->close_connections();
}

std::size_t server::endpoint_count() const {
  return endpoints_.size();
}

std::uint16_t server::port(std::size_t endpoint) const {
  return endpoints_.at(endpoint)->port();
}

std::string server::url(std::size_t endpoint) const {
  return "https://localhost:" + std::to_string(port(endpoint));
}

std::vector<std::string> server::urls() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < endpoints_.size(); ++i)
    out.push_back(url(i));
  return out;
}

void server::set_endpoint_mode(std::size_t endpoint, endpoint_mode mode) {
  endpoints_.at(endpoint)->set_mode(mode);
}

std::size_t server::stalled_connections(std::size_t endpoint) const {
  return endpoints_.at(endpoint)->stalled_count();
}

void server::set_required_fingerprint(std::size_t endpoint, std::optional<std::string> fingerprint) {
  endpoints_.at(endpoint)->set_required_fingerprint(std::move(fingerprint));
}

void server::set_rotation(rotation_options rotation) {
  // Goaway and close counts are stored as two separate atomics.
  core_->goaway_after.store(rotation.goaway_after);
  core_->close_after.store(rotation.close_after);
}

rotation_options server::rotation() const {
  return {core_->goaway_after.load(), core_->close_after.load()};
}

service& server::behaviour() {
  return core_->svc;
}

recorder& server::recording() {
  return core_->rec;
}

std::size_t server::websocket_count() const {
  return core_->websockets().size();
}

void server::ws_send_event(int type, const std::string& data) {
  nlohmann::json event;
  event["data"] = data;
  event["type"] = type;
  ws_send_raw(event.dump());
}

void server::ws_push_settings(const std::string& flatbuffer) {
  // Settings are pushed as event type 0, with the Base64 of the buffer as data.
  ws_send_event(0, base64(flatbuffer));
}

void server::ws_push_settings(const cloud::settings::RemoteSettingsT& tables) {
  ws_push_settings(remote_settings_buffer(tables));
}

void server::ws_send_raw(const std::string& text) {
  for (auto& s : core_->websockets())
    s->send(text);
}

void server::ws_close() {
  for (auto& s : core_->websockets())
    s->close_normal();
}

void server::ws_reset() {
  for (auto& s : core_->websockets())
    s->reset();
}

void server::ws_go_silent() {
  for (auto& s : core_->websockets())
    s->go_silent();
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 octets, plus a terminating NUL. For
  // 5 octets: 4 * 2 + 1 = 9 places, n = 8, and resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace cloud_double
