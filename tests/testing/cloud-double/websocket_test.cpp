// The WebSocket channel of the cloud double, driven by a Boost.Beast client over TLS.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "double_fixture.h"
#include "wait_for.h"

namespace cloud_double_test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using cloud_double::pong_mode;
using json = nlohmann::json;

// Builds an event's JSON text. nlohmann::json keeps object keys sorted, so "data" always comes
// before "type": event(1, "") gives {"data":"","type":1}, the same bytes the raw-string
// expectations below spell out.
std::string event(int type, const std::string& data) {
  return json{{"data", data}, {"type", type}}.dump();
}

// A blocking TLS WebSocket client that presents a client certificate and checks the server against
// the given CA. Each instance owns its own io_context, so clients share no state.
class ws_client {
 public:
  ws_client(const std::string& ca, const std::string& cert, const std::string& key)
      : ctx_(net::ssl::context::tls_client) {
    ctx_.load_verify_file(ca);
    ctx_.use_certificate_file(cert, net::ssl::context::pem);
    ctx_.use_private_key_file(key, net::ssl::context::pem);
    // With verify_peer, the TLS handshake in open fails unless the server's chain leads to the CA
    // loaded above.
    ctx_.set_verify_mode(net::ssl::verify_peer);
    // The stream copies the context's material when it is made: make it last.
    ws_.emplace(ioc_, ctx_);
  }

  // Connects and upgrades; returns the upgrade's HTTP status (101 when accepted).
  int open(std::uint16_t port, const std::string& token) {
    // TCP connects to the loopback address, but SNI and host-name verification both use
    // "localhost", so the server certificate must name localhost.
    tcp::resolver resolver(ioc_);
    net::connect(beast::get_lowest_layer(*ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
    SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), "localhost");
    ws_->next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
    ws_->next_layer().handshake(net::ssl::stream_base::client);
    // The Authorization header is added only for a non-empty token, so the "no token" case sends
    // no header at all rather than an empty bearer.
    ws_->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    }));
    websocket::response_type response;
    beast::error_code ec;
    // The error-code overload keeps a refused upgrade from throwing, and the status the server
    // answered (e.g. 401 or 403) is returned. TCP or TLS failures earlier in open still throw.
    ws_->handshake(response, "localhost:" + std::to_string(port), "/ver1/websocket", ec);
    return static_cast<int>(response.result_int());
  }

  // Sends one whole message and throws on failure.
  void write(const std::string& text) { ws_->write(net::buffer(text)); }

  // Reads exactly one complete message; on failure the error is reported through ec instead of
  // thrown.
  std::string read(beast::error_code& ec) {
    beast::flat_buffer buffer;
    ws_->read(buffer, ec);
    return beast::buffers_to_string(buffer.data());
  }

  // A read error fails the current test but lets it run on.
  std::string read() {
    beast::error_code ec;
    auto text = read(ec);
    EXPECT_FALSE(ec) << ec.message();
    return text;
  }

 private:
  // ioc_ and ctx_ are declared before ws_, so they are built before the stream and destroyed after
  // it.
  net::io_context ioc_;
  net::ssl::context ctx_;
  // optional, so that the stream is built in the constructor body after ctx_ is configured.
  std::optional<websocket::stream<beast::ssl_stream<tcp::socket>>> ws_;
};

class CloudDoubleWebSocket : public double_test {
 protected:
  std::unique_ptr<ws_client> connect(const std::string& token) {
    auto c = std::make_unique<ws_client>(file("ca.pem"), file("client.pem"), file("client.key"));
    EXPECT_EQ(c->open(server_->port(), token), 101);
    // Waits until the server counts exactly one session, so later server calls find it. A test
    // that reconnects must first see the count drop to zero, or this wait fails on a count of 2.
    EXPECT_TRUE(testing_support::wait_for([&] { return server_->websocket_count() == 1; }));
    return c;
  }
  // Counts only client-sent messages in the recording, to know the server has received a write
  // before the test acts on it.
  std::size_t messages_from_client() const {
    std::size_t n = 0;
    for (const auto& m : server_->recording().ws_messages())
      n += m.from_client ? 1 : 0;
    return n;
  }
};

TEST_F(CloudDoubleWebSocket, UpgradeChecksTheBearerToken) {
  start();
  const std::string token = login();
  const std::string revoked = login();
  // Rows run in order and their setups pile up on the server's behaviour; nothing resets expired
  // tokens or the forced status between rows, so row order matters.
  struct row {
    const char* name;
    std::function<void()> setup;
    std::string token;
    int status;
  } rows[] = {
      {"valid token", [] {}, token, 101},
      {"no token", [] {}, "", 401},
      {"unknown token", [] {}, "0123", 401},
      {"expired token", [this] { server_->behaviour().expire_tokens(); }, revoked, 401},
      {"forced 403", [this] { server_->behaviour().set_websocket_options({.upgrade_status = 403}); }, token, 403},
      {"forced 500", [this] { server_->behaviour().set_websocket_options({.upgrade_status = 500}); }, token, 500},
  };
  for (const auto& r : rows) {
    r.setup();
    ws_client c(file("ca.pem"), file("client.pem"), file("client.key"));
    EXPECT_EQ(c.open(server_->port(), r.token), r.status) << r.name;
  }
  // The last request comes from the last row; it went to the WebSocket path and negotiated no ALPN
  // protocol.
  const auto requests = server_->recording().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().req.path, "/ver1/websocket");
  EXPECT_EQ(requests.back().connection.alpn, "");
}

TEST_F(CloudDoubleWebSocket, PingGetsPongAndBothDirectionsAreRecorded) {
  start();
  // on_open messages are sent as soon as the session opens, so this is the first message read and
  // the first one recorded.
  server_->behaviour().set_websocket_options({.on_open = {event(0, "c2V0dGluZ3M=")}});
  auto c = connect(login());
  EXPECT_EQ(c->read(), event(0, "c2V0dGluZ3M="));
  // A type 1 ping is answered with a type 2 pong carrying the same empty data.
  c->write(event(1, ""));
  EXPECT_EQ(c->read(), R"({"data":"","type":2})");
  c->write("not an event");  // recorded, not answered
  // A type that is not an integer of int's range is no ping (nor undefined behaviour).
  c->write(R"({"data":"","type":1.0})");
  c->write(R"({"data":"","type":1e300})");
  // 4294967297 is 2^32 + 1; cut to 32 bits it would be 1, a ping, so a wrapping conversion would
  // wrongly answer it.
  c->write(R"({"data":"","type":4294967297})");
  // Because this pong is the next message read, none of the four messages before it drew a reply.
  c->write(event(1, ""));
  EXPECT_EQ(c->read(), event(2, ""));

  const auto messages = server_->recording().ws_messages();
  std::vector<std::pair<bool, std::string>> seen;
  for (const auto& m : messages)
    seen.emplace_back(m.from_client, m.data);
  // The recording interleaves both directions in the order they happened; server messages have
  // from_client false.
  const std::vector<std::pair<bool, std::string>> expected = {{false, event(0, "c2V0dGluZ3M=")},
                                                              {true, event(1, "")},
                                                              {false, event(2, "")},
                                                              {true, "not an event"},
                                                              {true, R"({"data":"","type":1.0})"},
                                                              {true, R"({"data":"","type":1e300})"},
                                                              {true, R"({"data":"","type":4294967297})"},
                                                              {true, event(1, "")},
                                                              {false, event(2, "")}};
  EXPECT_EQ(seen, expected);
}

TEST_F(CloudDoubleWebSocket, PushesReachTheClientInOrder) {
  start();
  auto c = connect(login());
  // The explicit length of 9 is needed because the bytes contain NULs, which would cut a plain
  // C-string constructor short.
  const std::string flatbuffer("\x0c\x00\x00\x00\x08\x00\x0c\x00\xff", 9);
  server_->ws_push_settings(flatbuffer);
  server_->ws_send_event(64, "what?");
  // Raw sends are not wrapped in an event, so even invalid JSON reaches the client as it is.
  server_->ws_send_raw("{broken");
  // Messages are read in the order the push calls were made.
  EXPECT_EQ(c->read(), event(0, cloud_double::base64(flatbuffer)));
  EXPECT_EQ(cloud_double::base64(flatbuffer), "DAAAAAgADAD/");
  EXPECT_EQ(c->read(), event(64, "what?"));
  EXPECT_EQ(c->read(), "{broken");
}

TEST_F(CloudDoubleWebSocket, PongCanStayAwayOrComeLate) {
  start();
  const std::string token = login();
  {
    server_->behaviour().set_websocket_options({.pong = pong_mode::never});
    auto c = connect(token);
    c->write(event(1, ""));
    // Waiting until the ping is recorded means any pong would already have gone out before the
    // marker.
    ASSERT_TRUE(testing_support::wait_for([&] { return messages_from_client() == 1; }));
    server_->ws_send_raw("marker");
    EXPECT_EQ(c->read(), "marker");  // nothing came before it
    server_->ws_close();
  }
  // Wait for zero sessions so that the next connect's wait for exactly one can succeed.
  ASSERT_TRUE(testing_support::wait_for([&] { return server_->websocket_count() == 0; }));
  server_->behaviour().set_websocket_options({.pong = pong_mode::late, .pong_delay = std::chrono::milliseconds(300)});
  auto c = connect(token);
  const auto begin = std::chrono::steady_clock::now();
  c->write(event(1, ""));
  EXPECT_EQ(c->read(), event(2, ""));
  // Timed from before the write, so this checks only a lower bound on the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
}

TEST_F(CloudDoubleWebSocket, CloseResetAndSilence) {
  start();
  const std::string token = login();
  {
    auto c = connect(token);
    server_->ws_close();
    beast::error_code ec;
    c->read(ec);
    // ws_close sends a close frame, which the client reads as a clean websocket close.
    EXPECT_EQ(ec, websocket::error::closed);
  }
  ASSERT_TRUE(testing_support::wait_for([&] { return server_->websocket_count() == 0; }));
  {
    auto c = connect(token);
    // ws_reset drops the connection without a close frame, so the read fails with some other
    // error.
    server_->ws_reset();
    beast::error_code ec;
    c->read(ec);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, websocket::error::closed);
  }
  ASSERT_TRUE(testing_support::wait_for([&] { return server_->websocket_count() == 0; }));
  // How the reset one ended: no close frame, an error. The end is recorded just after the
  // session leaves the count.
  ASSERT_TRUE(testing_support::wait_for([&] { return server_->recording().ws_ends().size() >= 2; }));
  const auto ends = server_->recording().ws_ends();
  // One end per session so far; ends[1] is the reset session.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_FALSE(ends[1].close_frame);
  EXPECT_FALSE(ends[1].error.empty());
  auto c = connect(token);
  server_->ws_go_silent();
  c->write(event(1, ""));
  ASSERT_TRUE(testing_support::wait_for([&] { return messages_from_client() == 1; }));
  server_->ws_send_raw("marker");  // a silent double still sends what a test tells it to
  // The marker is the first message read, so the ping sent while silent drew no pong.
  EXPECT_EQ(c->read(), "marker");
  // A silent session stays open.
  EXPECT_EQ(server_->websocket_count(), 1u);
}

}  // namespace
}  // namespace cloud_double_test
