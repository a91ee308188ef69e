// Log handlers that call the library, through the C API against the cloud double: the calls
// that would wait for the delivery calling them (connect, stop, release, installing or
// removing a handler) are refused with their line; checks, cached checks, settings and
// payload sends work from any line of any thread while the client connects, moves to another
// endpoint, takes pushed settings, sends its statistics and loses its WebSocket channel. The
// handler runs on the threads of the calls and on the log's own thread, never on another of
// the library's threads (the HTTP worker, the pools), which therefore never wait for it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "facade/double_client.h"
#include "facade/recording_handler.h"

namespace {

using namespace facade_test;
using testing_support::wait_for;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct lifecycle_call {
  const char* name;
  // Makes the call on `client`; -1 for the calls that return nothing.
  std::function<int(velinor*, log_handler_iface*)> make;
};

const lifecycle_call lifecycle_calls[] = {
    {"connect", [](velinor* c, log_handler_iface*) { return c->connect(); }},
    {"async_connect", [](velinor* c, log_handler_iface*) { return c->async_connect(); }},
    {"stop",
     [](velinor* c, log_handler_iface*) {
       c->stop();
       return -1;
     }},
    {"release",
     [](velinor* c, log_handler_iface*) {
       c->release();
       return -1;
     }},
    {"set_log_handler", [](velinor* c, log_handler_iface* h) { return c->set_log_handler(h); }},
    {"set_log_handler_ex", [](velinor* c, log_handler_iface* h) { return c->set_log_handler_ex(h, "%m"); }},
    {"reset_log_handler", [](velinor* c, log_handler_iface*) { return c->reset_log_handler(); }},
};

class HandlerLifecycle : public ::testing::TestWithParam<qvlog::log_mode> {};

// From the first line of a check, on whichever thread it reaches the handler, a lifecycle call
// is refused at once: 4 (nothing for stop and release), the error line naming it, the client
// as it was. Before, these hung (the handler waiting for the delivery that called it) or
// ended the process (the HTTP worker joining itself).
TEST_P(HandlerLifecycle, CallsThatWouldWaitForTheDeliveryAreRefused) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  for (const auto& call : lifecycle_calls) {
    SCOPED_TRACE(call.name);
    std::atomic<bool> armed{false};
    std::atomic<bool> called{false};
    int code = -2;
    velinor* target = nullptr;
    calling_handler handler([&](const std::string&) {
      if (!armed.exchange(false)) return;
      code = call.make(target, &handler);
      called = true;
    });
    auto client = connected_client(server, handler, "%m", GetParam());
    target = client.get();
    ASSERT_EQ(client->set_log_level(qvlog::levels::dbg3), rc::success);
    armed = true;
    std::atomic<bool> checked{false};
    int check_code = -1;
    std::thread caller([&] {
      check_url_result_iface* out = nullptr;
      check_code = client->check_url("http://refused.example/", &out, false);
      if (out != nullptr) out->release();
      checked = true;
    });
    const std::string refusal = std::string(call.name) + " refused: called from inside a log handler";
    expect_finished([&] { return checked.load() && called.load() && handler.count(refusal) == 1; },
                    "a lifecycle call from a log handler");

    caller.join();
    EXPECT_EQ(check_code, rc::success);
    EXPECT_EQ(code, std::string(call.name) == "stop" || std::string(call.name) == "release" ? -1 : rc::internal_error);
    // Still connected, still logging to the same handler.
    check_url_result_iface* out = nullptr;
    EXPECT_EQ(client->check_url("http://after.example/", &out, false), rc::success);
    if (out != nullptr) out->release();
    expect_finished([&] { return handler.count("check url result for http://after.example/") == 1; },
                    "lines after a refused call");
    EXPECT_FALSE(handler.overlapped());
    client->stop();
    client->reset_log_handler();
    client.reset();
  }
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(LogModes, HandlerLifecycle, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

class HandlerCallsEverywhere : public ::testing::TestWithParam<qvlog::log_mode> {};

// At trace level, from the first line of every statement on every thread, a handler makes a
// full check of a new URL, a cached check, a settings change and a payload send, while the
// client connects, checks from two threads over connections that the service ends after five
// answers each, takes a push of new time-out parameters and
// timer periods, sends its statistics, loses its WebSocket channel and moves to the
// service's other endpoint (a new connection and a new channel). Every call returns, none
// waits for a delivery, and the handler runs only on the test's threads and on one thread of
// the library, its log's.
TEST_P(HandlerCallsEverywhere, FromTheFirstLineOfEveryStatementOnEveryThread) {
  auto options = double_options();
  options.endpoints.resize(2);
  cloud_double::server server(options);
  server.set_rotation({0, 5});  // every connection ends after five answers
  auto service_settings = remote(server.url(0), 0);
  server.behaviour().set_remote_settings(service_settings);
  const std::string cached_url = "http://cached.example/page?q=1";
  server.behaviour().set_url_verdict(cached_url, {1, 7});

  std::atomic<bool> armed{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::set<std::pair<std::string, std::thread::id>> statements;  // guarded by mutex
  std::map<std::thread::id, std::string> handler_threads;        // guarded by mutex
  velinor* target = nullptr;
  calling_handler handler([&](const std::string& line) {
    {
      std::lock_guard lock(mutex);
      handler_threads.emplace(std::this_thread::get_id(), thread_name());
    }
    if (!armed.load()) return;
    // Each line starts with its statement's place: "file.cpp(123) ".
    const std::string statement = line.substr(0, line.find(' '));
    int n = 0;
    {
      std::lock_guard lock(mutex);
      if (!statements.emplace(statement, std::this_thread::get_id()).second) return;
      n = static_cast<int>(statements.size());
    }
    ++started;
    check_url_result_iface* out = nullptr;
    const std::string fresh = "http://nested.example/" + std::to_string(n);
    target->check_url(fresh.c_str(), &out, false);
    if (out != nullptr) out->release();
    out = nullptr;
    target->check_url_cached(cached_url.c_str(), &out);
    if (out != nullptr) out->release();
    target->check_tls_material();
    public_settings_iface* settings = target->settings();
    settings->set_credentials("client-1", "linux test", client_platforms::pt_linux, false);
    settings->release();
    const char payload[] = "nested";
    target->send_fb_payload("nested_message", payload, sizeof payload);
    ++finished;
  });

  std::unique_ptr<velinor, release_client> client(
      new velinor("client-1", "linux test", client_platforms::pt_linux, false));
  target = client.get();
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  ASSERT_EQ(client->set_log_mode(GetParam()), rc::success);
  ASSERT_EQ(client->set_log_level(qvlog::levels::dbg3), rc::success);
  armed = true;
  connect_to(client.get(), server);
  ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 1; }));

  std::atomic<bool> stop_checks{false};
  std::set<std::thread::id> ours{std::this_thread::get_id()};  // guarded by mutex
  std::vector<std::thread> checkers;
  for (int t = 0; t < 2; ++t)
    checkers.emplace_back([&, t] {
      {
        std::lock_guard lock(mutex);
        ours.insert(std::this_thread::get_id());
      }
      for (int i = 0; !stop_checks.load() || i < 5; ++i) {
        const std::string url =
            i % 3 == 0 ? cached_url : "http://outer.example/" + std::to_string(t) + "/" + std::to_string(i);
        check_url_result_iface* out = nullptr;
        client->check_url(url.c_str(), &out, false);
        if (out != nullptr) out->release();
        std::this_thread::yield();
      }
    });

  // New time-out parameters and short periods: the statistics and the service's settings
  // are fetched every second.
  auto pushed = remote(server.url(0), 0);
  pushed.adaptive_timeout_params->max_timeout_ms = 2000;
  pushed.statistics->send_period_s = 1;
  pushed.statistics->min_events_to_send = 0;
  pushed.timer->settings_period_s = 1;
  server.behaviour().set_remote_settings(pushed);  // what the periodic query finds too
  server.ws_push_settings(pushed);
  expect_finished([&] { return handler.count("adaptive timeout settings applied") >= 2; }, "the pushed settings");
  expect_finished([&] { return handler.count("try to send accumulated statistics") >= 1; }, "the statistics");

  // The channel closes; the service then names its other endpoint, which the client moves
  // to at its next settings query, with a new channel.
  server.ws_close();
  ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 0; }));
  auto moved = remote(server.url(1), 0);
  moved.timer->settings_period_s = 1;
  moved.statistics->send_period_s = 1;
  moved.statistics->min_events_to_send = 0;
  server.behaviour().set_remote_settings(moved);
  expect_finished([&] { return handler.count("client connected to endpoint " + server.url(1)) == 1; },
                  "the move to the other endpoint");
  ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 1; }));

  stop_checks = true;
  for (auto& c : checkers)
    c.join();
  expect_finished([&] { return started.load() == finished.load(); }, "calls from every statement");
  armed = false;
  client->stop();
  client->reset_log_handler();
  expect_finished([&] { return started.load() == finished.load(); }, "calls from every statement");
  EXPECT_FALSE(handler.overlapped());
  EXPECT_GT(server.recording().connection_count(), 3u);  // the service did end connections
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(statements.size(), 30u);
    // The handler ran on the test's threads (this one, the two checkers) and on one more, the
    // log's own; never on the HTTP worker or a pool thread.
    std::vector<std::string> library_threads;
    for (const auto& [id, name] : handler_threads)
      if (ours.count(id) == 0) library_threads.push_back(name);
    EXPECT_EQ(library_threads.size(), 1u) << ::testing::PrintToString(library_threads);
  }
  client.reset();
  server.stop();
}

class WorkUnits : public ::testing::TestWithParam<qvlog::log_mode> {};

// Every operation of the client and of its settings object is a unit of work of the log:
// synchronously, the lines it writes reach the handler on the caller's thread before it
// returns; asynchronously, none reaches the handler on the caller's thread. (Installing and
// removing a handler write no line.)
TEST_P(WorkUnits, EveryOperationDeliversItsLinesOnTheCallersThreadAsItReturns) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  const std::string endpoint = server.url();
  const char* const url = "http://unit.example/page";
  const char* const hash = "44d88612fea8a8f36de82e1278abb02f";
  const auto& pki = testing_support::pki::shared();
  const char* cas[] = {pki.ca.cert_pem.c_str()};
  const char payload[] = "unit";
  recording_handler handler;
  auto client = connected_client(server, handler, "%m", GetParam());
  ASSERT_EQ(client->set_log_level(qvlog::levels::dbg3), rc::success);
  public_settings_iface* settings = client->settings();
  velinor& c = *client;
  public_settings_iface& s = *settings;
  auto url_result = [](check_url_result_iface* out) {
    if (out != nullptr) out->release();
  };
  auto detect_result = [](check_detect_result_iface* out) {
    if (out != nullptr) out->release();
  };

  const struct {
    const char* what;
    std::function<void()> call;
  } operations[] = {
      {"check_detect",
       [&] {
         check_detect_result_iface* out = nullptr;
         c.check_detect(hash, &out);
         detect_result(out);
       }},
      {"check_detect_cached",
       [&] {
         check_detect_result_iface* out = nullptr;
         c.check_detect_cached(hash, &out);
         detect_result(out);
       }},
      {"check_url",
       [&] {
         check_url_result_iface* out = nullptr;
         c.check_url(url, &out, false);
         url_result(out);
       }},
      {"check_url_cached",
       [&] {
         check_url_result_iface* out = nullptr;
         c.check_url_cached(url, &out);
         url_result(out);
       }},
      {"check_url with addresses",
       [&] {
         check_url_result_iface* out = nullptr;
         c.check_url(url, static_cast<addrinfo*>(nullptr), &out);
         url_result(out);
       }},
      {"check_url_with_metadata",
       [&] {
         check_url_result_iface* out = nullptr;
         c.check_url_with_metadata(&out, url, "m", 1, false);
         url_result(out);
       }},
      {"check_url_with_metadata with addresses",
       [&] {
         check_url_result_iface* out = nullptr;
         c.check_url_with_metadata(&out, url, "m", 1, static_cast<addrinfo*>(nullptr));
         url_result(out);
       }},
      {"send_fb_payload", [&] { c.send_fb_payload("unit_message", payload, sizeof payload); }},
      {"send_proto_payload", [&] { c.send_proto_payload("unit_message", payload, sizeof payload); }},
      {"set_log_level", [&] { c.set_log_level(qvlog::levels::dbg3); }},
      {"set_log_mode", [&] { c.set_log_mode(GetParam()); }},
      {"set_credentials", [&] { s.set_credentials("client-1", "linux test", client_platforms::pt_linux, false); }},
      {"remove_endpoint", [&] { s.remove_endpoint("https://absent.example"); }},
      {"add_endpoint", [&] { s.add_endpoint(endpoint.c_str()); }},
      {"set_ssl_ctx",
       [&] { s.set_ssl_ctx(pki.ca.cert_pem.c_str(), pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""); }},
      {"set_ssl_ctx_ex",
       [&] { s.set_ssl_ctx_ex(cas, 1, pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""); }},
      {"set_server_ssl_ctx", [&] { s.set_server_ssl_ctx(pki.ca.cert_pem.c_str()); }},
      {"set_server_ssl_ctx_ex", [&] { s.set_server_ssl_ctx_ex(cas, 1); }},
      {"set_client_ssl_ctx",
       [&] { s.set_client_ssl_ctx(pki.client.key_pem.c_str(), pki.client.cert_pem.c_str(), ""); }},
      {"connect", [&] { c.connect(); }},
      {"async_connect", [&] { c.async_connect(); }},
      {"stop", [&] { c.stop(); }},
      {"reset_endpoints", [&] { s.reset_endpoints(); }},
  };
  const auto here = std::this_thread::get_id();
  auto lines_here = [&] {
    std::size_t n = 0;
    for (const auto& line : handler.lines())
      if (line.thread == here) ++n;
    return n;
  };
  for (const auto& op : operations) {
    const std::size_t before = lines_here();
    op.call();
    if (GetParam() == qvlog::log_mode::sync) {
      EXPECT_GT(lines_here(), before) << op.what;
    } else {
      EXPECT_EQ(lines_here(), 0u) << op.what;
    }
  }
  settings->release();
  client->reset_log_handler();
}

INSTANTIATE_TEST_SUITE_P(LogModes, WorkUnits, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

class HandlerCallsDuringRelease : public ::testing::TestWithParam<qvlog::log_mode> {};

// release() delivers the lines that the library's threads wrote before it, on the log's
// thread, while it takes the client down: a handler that checks, changes a setting and sends
// a payload from each of them gets an answer from every call, and the release returns.
TEST_P(HandlerCallsDuringRelease, CallsFromTheLinesThatReleaseDelivers) {
  cloud_double::server server(double_options());
  server.behaviour().set_remote_settings(remote(server.url(), 0));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> releasing{false};
    std::atomic<int> calls{0};
    velinor* target = nullptr;
    calling_handler handler([&](const std::string&) {
      // Each call writes lines of its own, which come back here: a budget ends the chain.
      if (!releasing.load() || calls.fetch_add(1) >= 40) return;
      check_url_result_iface* out = nullptr;
      target->check_url("http://during-release.example/", &out, false);
      if (out != nullptr) out->release();
      out = nullptr;
      target->check_url_cached("http://during-release.example/", &out);
      if (out != nullptr) out->release();
      public_settings_iface* settings = target->settings();
      if (settings != nullptr) {
        settings->set_credentials("client-1", "linux test", client_platforms::pt_linux, false);
        settings->release();
      }
      const char payload[] = "during release";
      target->send_fb_payload("nested_message", payload, sizeof payload);
    });
    auto client = connected_client(server, handler, "%m", GetParam());
    target = client.get();
    ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 1; }));
    for (int i = 0; i < 4; ++i) {
      check_url_result_iface* out = nullptr;
      const std::string url = "http://before-release.example/" + std::to_string(i);
      client->check_url(url.c_str(), &out, false);
      if (out != nullptr) out->release();
    }
    releasing = true;
    std::atomic<bool> released{false};
    std::thread release([&] {
      client.reset();
      released = true;
    });
    expect_finished([&] { return released.load(); }, "release() delivering to a handler that calls the client");
    release.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_FALSE(handler.overlapped());
  }
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(LogModes, HandlerCallsDuringRelease,
                         ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

class DrivingCall : public ::testing::TestWithParam<qvlog::log_mode> {};

// A payload send whose reply the service holds drives the HTTP transfers of the checks that
// four other threads make meanwhile: the lines written for those transfers reach the handler
// on the log's thread while the send still waits, none on its thread after it returns, and
// the send's own lines stay within the bound that the handler's header states. Before, every
// line written while it drove waited in its unit until it returned, then came on its thread.
TEST_P(DrivingCall, HoldsOnlyItsOwnLines) {
  cloud_double::server server(double_options());
  auto service_settings = remote(server.url(), 0);
  service_settings.connection->http_timeout_ms = 600000;
  service_settings.payload->enabled_flat_messages = {"held_message"};
  server.behaviour().set_remote_settings(service_settings);
  const std::string held_path = "/ver1/FlatData/held_message";
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  server.behaviour().set_scenario(held_path, held);
  const cloud_double::release_at_end release(server.behaviour(), {held_path});
  recording_handler handler;
  auto client = connected_client(server, handler, "%m", GetParam());
  ASSERT_EQ(client->set_log_level(qvlog::levels::dbg3), rc::success);
  ASSERT_TRUE(wait_for([&] { return server.websocket_count() == 1; }));
  const std::string reply_line = "Msg header received";
  // Once installed again, the handler has had every earlier line: nothing of the calls
  // below is queued before them.
  client->reset_log_handler();
  ASSERT_EQ(client->set_log_handler_ex(&handler, "%m"), rc::success);
  const std::size_t replies_before = handler.containing(reply_line).size();

  std::thread::id driver;
  std::atomic<bool> returned{false};
  std::thread held_send([&] {
    driver = std::this_thread::get_id();
    const char payload[] = "held";
    EXPECT_EQ(client->send_fb_payload("held_message", payload, sizeof payload), rc::success);
    returned = true;
  });
  ASSERT_TRUE(wait_for([&] {
    for (const auto& r : server.recording().requests())
      if (r.req.path == held_path) return true;
    return false;
  }));

  constexpr int threads = 4;
  constexpr int per_thread = 25;
  std::vector<std::thread> checkers;
  for (int t = 0; t < threads; ++t)
    checkers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string url = "http://other.example/" + std::to_string(t) + "/" + std::to_string(i);
        check_url_result_iface* out = nullptr;
        EXPECT_EQ(client->check_url(url.c_str(), &out, false), rc::success);
        if (out != nullptr) out->release();
      }
    });
  for (auto& c : checkers)
    c.join();
  // The replies of the checks, written on the sending thread as it drove them, reach the
  // handler while the send still waits.
  EXPECT_TRUE(wait_for([&] { return handler.containing(reply_line).size() >= replies_before + threads * per_thread; }))
      << handler.containing(reply_line).size() - replies_before << " of " << threads * per_thread;
  EXPECT_FALSE(returned.load());

  server.behaviour().release(held_path);
  held_send.join();
  client->reset_log_handler();
  std::size_t on_driver = 0;
  std::vector<std::string> of_transfers;  // on the sending thread, written for the transfers
  for (const auto& line : handler.lines()) {
    if (line.thread != driver) continue;
    ++on_driver;
    if (line.text.find(reply_line) != std::string::npos || line.text.find("other.example") != std::string::npos)
      of_transfers.push_back(line.text);
  }
  EXPECT_EQ(of_transfers.size(), 0u) << "the first: " << (of_transfers.empty() ? "" : of_transfers.front());
  if (GetParam() == qvlog::log_mode::sync) {
    EXPECT_GT(on_driver, 0u);
  } else {
    EXPECT_EQ(on_driver, 0u);
  }
  EXPECT_LE(on_driver, 16u);  // the bound of a call's own lines (log_handler_iface.h)
  client->stop();
  client.reset();
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(LogModes, DrivingCall, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

class HandlerReplacement : public ::testing::TestWithParam<qvlog::log_mode> {};

// While one thread replaces the handler again and again, every line that calls on other
// threads write reaches one of the two handlers: a handler is installed throughout.
TEST_P(HandlerReplacement, NoLineIsLostWhileTheHandlerIsReplaced) {
  std::unique_ptr<velinor, release_client> client(
      new velinor("client-1", "linux test", client_platforms::pt_linux, false));
  recording_handler first;
  recording_handler second;
  ASSERT_EQ(client->set_log_handler(&first), rc::success);
  ASSERT_EQ(client->set_log_mode(GetParam()), rc::success);
  const std::string line = "log level is set to " + std::to_string(qvlog::levels::dbg3);

  constexpr int writers = 3;
  constexpr int per_writer = 3000;
  std::atomic<int> running{writers};
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < per_writer; ++i)
        client->set_log_level(qvlog::levels::dbg3);
      --running;
    });
  for (int i = 0; running.load() > 0; ++i)
    ASSERT_EQ(client->set_log_handler(i % 2 == 0 ? &second : &first), rc::success);
  for (auto& t : threads)
    t.join();
  client->reset_log_handler();
  EXPECT_EQ(first.containing(line).size() + second.containing(line).size(),
            static_cast<std::size_t>(writers * per_writer));
}

INSTANTIATE_TEST_SUITE_P(LogModes, HandlerReplacement, ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

INSTANTIATE_TEST_SUITE_P(LogModes, HandlerCallsEverywhere,
                         ::testing::Values(qvlog::log_mode::sync, qvlog::log_mode::async),
                         [](const auto& info) { return info.param == qvlog::log_mode::sync ? "sync" : "async"; });

}  // namespace
