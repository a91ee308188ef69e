// The requester against the cloud double: at most 32 transfers at once over one HTTP/2
// connection, the queue limit, stopping with transfers registered and queued while the
// service holds its replies, transfer time-outs, a stalled transfer beside a quick one, and
// multi-handle failures injected through the traits (a registration that fails half-way, a
// worker that ends), and connections that end under load (rotation by GOAWAY or by dropping
// the connection, the one connection the lost streams' resends share, which may be dropped
// in turn, and the bound on the sends of a transfer).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions.h"
#include "metrics/report_lookup.h"
#include "rest-client/query/query.h"
#include "rest_fixture.h"
#include "wait_for.h"

namespace {

using namespace rest_test;
namespace velkit = cloud::velkit;
using factory_t = velkit::easy_handle_factory<velkit::easy_handle<velkit::libcurl_easy_handle_traits>>;

const std::string check_url_body = R"({"url":"http://example.com/"})";

class requester_test : public rest_fixture {
 protected:
  // Sends `count` check-URL transfers and returns their futures.
  template <typename Requester>
  std::vector<std::future<velkit::libcurl_response>> send(Requester& requester, int count,
                                                          std::int64_t timeout_ms = 30000,
                                                          const std::string& path = "/ver1/checkURL") {
    std::vector<std::future<velkit::libcurl_response>> answers;
    for (int i = 0; i < count; ++i) {
      auto request = make_request(path, check_url_body, timeout_ms);
      answers.push_back(request.promise.get_future());
      requester.async_send(std::move(request));
    }
    return answers;
  }

  void delay_replies(std::chrono::milliseconds delay) {
    cloud_double::path_scenario slow;
    slow.delay = delay;
    server_.behaviour().set_scenario("/ver1/checkURL", slow);
  }

  // One answered transfer first, so that the HTTP/2 connection stands before a burst.
  template <typename Requester>
  void warm_up(Requester& requester) {
    ASSERT_EQ(send(requester, 1)[0].get().status, 200);
    server_.recording().clear();
  }
};

TEST_F(requester_test, ReplacingTheRequesterEndsItsQueriesAndTheNextOnesUseTheNewOne) {
  set_http_timeout(600000);  // far beyond the test: only a stop that waits for nobody lets it go on
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  server_.behaviour().set_scenario("/ver1/checkURL", held);
  auto query = [] {
    return std::make_shared<velkit::check_url_query>("checkURL", velkit::method_enum::post, velkit::version_enum::ver1,
                                                     true, velkit::check_url_request_data("http://a.example/", {}, ""));
  };
  std::vector<std::future<void>> sends;
  std::future<void> replaced;
  const cloud_double::release_at_end release(server_.behaviour(), {"/ver1/checkURL"});
  for (int i = 0; i < 4; ++i)
    sends.push_back(std::async(std::launch::async, [&] { client_.send(query()); }));
  ASSERT_TRUE(testing_support::wait_for([&] { return server_.recording().requests().size() == 4; }));
  // The old requester ends its transfers as it goes, without waiting for the service.
  replaced = std::async(std::launch::async, [&] { client_.exchange_requester(make_requester()).reset(); });
  ASSERT_EQ(replaced.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the old requester waits";
  for (auto& s : sends) {
    try {
      s.get();
      ADD_FAILURE() << "a query of the old requester was answered";
    } catch (const velkit::rest_error& e) {
      EXPECT_STREQ(e.what(), "rest client stopped");
    }
  }
  server_.behaviour().release("/ver1/checkURL");
  EXPECT_NO_THROW(client_.send(query()));
  EXPECT_EQ(server_.recording().requests().size(), 5u);
}

TEST_F(requester_test, ConcurrentQueriesEachGetTheirOwnAnswer) {
  constexpr int callers = 32;
  for (int i = 0; i < callers; ++i)
    server_.behaviour().set_url_verdict("http://host" + std::to_string(i) + ".example/",
                                        {static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(1000 + i)});
  std::vector<std::future<void>> sends;
  for (int i = 0; i < callers; ++i) {
    sends.push_back(std::async(std::launch::async, [this, i] {
      for (int round = 0; round < 5; ++round) {
        auto query = std::make_shared<velkit::check_url_query>(
            "checkURL", velkit::method_enum::post, velkit::version_enum::ver1, true,
            velkit::check_url_request_data("http://host" + std::to_string(i) + ".example/", {}, ""));
        client_.send(query);
        EXPECT_EQ(query->response().result().white, static_cast<std::uint64_t>(i));
        EXPECT_EQ(query->response().result().black, static_cast<std::uint64_t>(1000 + i));
      }
    }));
  }
  for (auto& s : sends)
    s.get();
  EXPECT_EQ(server_.recording().requests().size(), 5u * callers);
}

TEST_F(requester_test, AStalledTransferDoesNotHoldUpAnother) {
  cloud_double::path_scenario stall;
  stall.act = cloud_double::action::stall;
  server_.behaviour().set_scenario("/ver1/checkDetect", stall);
  auto requester = make_requester();
  auto stalled = send(*requester, 1, 5000, "/ver1/checkDetect");
  ASSERT_TRUE(testing_support::wait_for([&] { return server_.recording().requests().size() == 1; }));
  auto quick = send(*requester, 1);
  EXPECT_EQ(quick[0].get().status, 200);
  EXPECT_EQ(stalled[0].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_THROW(stalled[0].get(), velkit::libcurl_timeout_exceeded_exception);
}

TEST_F(requester_test, TransferTimeOutsEndWithCode28) {
  cloud_double::path_scenario stall;
  stall.act = cloud_double::action::stall;
  server_.behaviour().set_scenario("/ver1/checkURL", stall);
  auto requester = make_requester();
  // 0 would mean "no limit" to libcurl: it is sent as 1 ms.
  for (const std::int64_t timeout : {200, 0}) {
    auto answers = send(*requester, 1, timeout);
    try {
      answers[0].get();
      ADD_FAILURE() << "a stalled transfer with time-out " << timeout << " was answered";
    } catch (const velkit::libcurl_timeout_exceeded_exception& e) {
      EXPECT_STREQ(e.what(), "libcurl timeout");
    }
  }
  const auto report = metric_->collect();
  EXPECT_EQ(metric_test::hits(metric_test::at(report, server_.url(), "/ver1/checkURL", "curl_error", "28"),
                              "Operation timed out"),
            2);
}

// Connections that end under load: a transfer the connection failed before any answer came
// is sent again on a new connection, within what is left of its time-out and a bound on its
// sends.
class connection_loss_test : public requester_test {
 protected:
  static std::shared_ptr<velkit::check_url_query> check_query(const std::string& url) {
    return std::make_shared<velkit::check_url_query>("checkURL", velkit::method_enum::post, velkit::version_enum::ver1,
                                                     true, velkit::check_url_request_data(url, {}, ""));
  }

  // `threads` callers each check `per_thread` URLs through the client; the failures' texts.
  std::vector<std::string> check_concurrently(int threads, int per_thread) {
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          try {
            client_.send(check_query("http://host" + std::to_string(t) + ".example/" + std::to_string(i)));
          } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            failures.emplace_back(e.what());
          }
        }
      });
    }
    for (auto& c : callers)
      c.join();
    return failures;
  }

  // How often the double received each check, by the URL checked.
  std::map<std::string, int> receipts_per_check() {
    std::map<std::string, int> receipts;
    for (const auto& r : server_.recording().requests())
      ++receipts[r.req.body];
    return receipts;
  }

  // The failed attempts the client counted for the check path, whatever their code.
  std::uint64_t curl_errors() {
    const auto report = metric_->collect();
    std::uint64_t count = 0;
    for (const auto& code : metric_test::at(report, server_.url(), "/ver1/checkURL", "curl_error").nested_metrics()) {
      for (const auto& text : code.hit_counters())
        count += text.hit();
    }
    return count;
  }

  std::vector<std::uint64_t> connections_of_requests() {
    std::vector<std::uint64_t> ids;
    for (const auto& r : server_.recording().requests())
      ids.push_back(r.connection.id);
    return ids;
  }
};

TEST_F(connection_loss_test, ChecksSurviveConnectionsEndingEveryFewRequests) {
  struct rotation_case {
    const char* name;
    cloud_double::rotation_options rotation;
  };
  const rotation_case cases[] = {{"GOAWAY after 20 requests", {20, 0}}, {"dropped after 20 requests", {0, 20}}};
  constexpr int threads = 16, per_thread = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.recording().clear();
    server_.set_rotation(c.rotation);
    const auto connections_before = server_.recording().connection_count();
    const auto failures = check_concurrently(threads, per_thread);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << threads * per_thread
                                  << " checks failed, the first: " << failures.front();
    // The connections did rotate (a dropped one may have taken more than 20 requests in flight).
    EXPECT_GE(server_.recording().connection_count() - connections_before,
              static_cast<std::size_t>(threads * per_thread / 40));
  }
}

TEST_F(connection_loss_test, StreamsLostWithTheirConnectionShareOneNewConnection) {
  // 32 checks on the wire at once over one connection, which the double drops before it
  // answers any of them: each check is sent once more and answered, and the resends share a
  // new connection instead of opening one each.
  ASSERT_NO_THROW(client_.send(check_query("http://warm.example/")));  // the connection stands
  constexpr int in_flight = 32;
  cloud_double::path_scenario dropped;
  dropped.act = cloud_double::action::close;
  dropped.times = in_flight;
  dropped.hold_until_arrived = in_flight;
  server_.behaviour().set_scenario("/ver1/checkURL", dropped);
  server_.recording().clear();
  const auto connections_before = server_.recording().connection_count();
  const auto failures = check_concurrently(in_flight, 1);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << in_flight
                                << " checks failed, the first: " << failures.front();
  EXPECT_EQ(server_.recording().requests().size(), 2u * in_flight);
  EXPECT_LE(server_.recording().connection_count() - connections_before, 2u);
}

TEST_F(connection_loss_test, TheResentTransferTakesANewConnectionAndTheFailureIsCounted) {
  // A reset stream leaves its connection open: only a retry that asks for a new one gets it.
  cloud_double::path_scenario reset_once;
  reset_once.act = cloud_double::action::reset;
  reset_once.times = 1;
  server_.behaviour().set_scenario("/ver1/checkURL", reset_once);
  const auto query = check_query("http://a.example/");
  ASSERT_NO_THROW(client_.send(query));
  EXPECT_EQ(query->response().result().white, 0u);
  const auto ids = connections_of_requests();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);

  const auto report = metric_->collect();
  const auto& at_query = metric_test::at(report, server_.url(), "/ver1/checkURL");
  const auto& stream_errors = metric_test::at(at_query, "curl_error", std::to_string(CURLE_HTTP2_STREAM));
  ASSERT_EQ(stream_errors.hit_counters_size(), 1);
  EXPECT_EQ(stream_errors.hit_counters(0).hit(), 1u);
  ASSERT_NE(metric_test::mean(metric_test::at(at_query, "time_stat"), "total_us"), nullptr);
  EXPECT_EQ(metric_test::mean(metric_test::at(at_query, "time_stat"), "total_us")->event_count(), 1u);
}

TEST_F(connection_loss_test, EachSharedNewConnectionDroppedInTurnStillAnswersEveryCheck) {
  // 24 checks on the wire at once over one connection, and every connection is dropped right
  // after its second answer: the checks it loses are sent again on one shared new
  // connection, which answers two and is dropped in turn, and so on. Every check is
  // answered, over about one connection per two checks rather than one per check.
  set_http_timeout(60000);  // the hand-shakes one after another, on a busy machine
  constexpr int in_flight = 24;
  constexpr unsigned answers_per_connection = 2;
  cloud_double::path_scenario held;
  held.hold_until_arrived = in_flight;
  server_.behaviour().set_scenario("/ver1/checkURL", held);
  server_.set_rotation({0, answers_per_connection});
  const auto connections_before = server_.recording().connection_count();
  const auto failures = check_concurrently(in_flight, 1);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << in_flight
                                << " checks failed, the first: " << failures.front();
  const auto connections = server_.recording().connection_count() - connections_before;
  RecordProperty("connections", static_cast<int>(connections));
  EXPECT_GE(connections, in_flight / answers_per_connection);
  EXPECT_LE(connections, 16u) << "one connection per check or so: the resends did not share";
}

TEST_F(connection_loss_test, TwoLossesOfAnyKindInARowStillAnswerTheCheck) {
  // The first send and the first resend are lost, each in its own way (a reset stream, a
  // connection closed under it), and the third send is answered. A resend after a dropped
  // connection takes any open connection, also after an earlier resend that a reset stream
  // sent over a connection of its own: after a reset and then a drop, the check goes back
  // to the connection it was first reset on, which is still open.
  struct loss_case {
    const char* name;
    cloud_double::action first, second;
    bool back_on_the_first_connection;
  };
  const loss_case cases[] = {
      {"reset stream, then closed connection", cloud_double::action::reset, cloud_double::action::close, true},
      {"closed connection, then reset stream", cloud_double::action::close, cloud_double::action::reset, false},
      {"closed connection twice", cloud_double::action::close, cloud_double::action::close, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.behaviour().clear_scenario("/ver1/checkURL");
    server_.behaviour().clear_scenario("*");
    ASSERT_NO_THROW(client_.send(check_query("http://warm.example/")));  // a connection stands
    server_.recording().clear();
    // The check's own scenario ends its first send, the fallback for every path its second.
    cloud_double::path_scenario first, second;
    first.act = c.first;
    first.times = 1;
    second.act = c.second;
    second.times = 1;
    server_.behaviour().set_scenario("/ver1/checkURL", first);
    server_.behaviour().set_scenario("*", second);
    const auto query = check_query("http://a.example/");
    ASSERT_NO_THROW(client_.send(query));
    const auto ids = connections_of_requests();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[1], ids[0]) << "the first resend stayed on the connection it was lost on";
    if (c.back_on_the_first_connection) {
      EXPECT_EQ(ids[2], ids[0]) << "the second resend opened a connection";
    }
  }
}

TEST_F(connection_loss_test, AConnectionThatFailsEveryTimeEndsTheCheckAfterABoundedNumberOfSends) {
  // The double never answers: each check is sent a bounded number of times in all, one send
  // and two resends for a dropped connection (the resends share a new connection), one send
  // and one resend on a connection of its own for a reset stream, then fails; checks at
  // once each get the same bound.
  struct failing_case {
    const char* name;
    cloud_double::action act;
    int checks;
    int sends;
  };
  const failing_case cases[] = {{"connection closed", cloud_double::action::close, 1, 3},
                                {"connection closed, 8 checks at once", cloud_double::action::close, 8, 3},
                                {"stream reset", cloud_double::action::reset, 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.recording().clear();
    metric_->collect();  // counts from here on
    cloud_double::path_scenario failing;
    failing.act = c.act;
    server_.behaviour().set_scenario("/ver1/checkURL", failing);
    const auto failures = check_concurrently(c.checks, 1);
    ASSERT_EQ(failures.size(), static_cast<std::size_t>(c.checks));
    for (const auto& f : failures)
      EXPECT_TRUE(f.starts_with("curl error: ")) << f;
    // Every send of the client failed, none was given up on for a time-out.
    EXPECT_EQ(curl_errors(), static_cast<std::uint64_t>(c.checks * c.sends));
    const auto receipts = receipts_per_check();
    EXPECT_FALSE(receipts.empty());
    for (const auto& [check, received] : receipts) {
      // A lone check reaches the double at each send; of checks on one connection, those
      // behind the one that makes the double drop it may be lost before they arrive.
      if (c.checks == 1) {
        EXPECT_EQ(received, c.sends) << check;
      } else {
        EXPECT_LE(received, c.sends) << check;
      }
    }
  }
}

TEST_F(connection_loss_test, ACheckDroppedEveryTimeWhileOthersAreAnsweredEndsAfterItsBoundOfSends) {
  // The double closes the connection a while after each check arrives, and answers another
  // caller's queries at once, all the while: each loss of the check comes after answers, so
  // the service does answer; only the bound on all the sends of a transfer ends the check,
  // with the loss, long before its time-out.
  using multi_t = velkit::multi_handle<velkit::libcurl_multi_handle_traits>;
  auto requester = make_requester();
  warm_up(*requester);
  cloud_double::path_scenario dropped;
  dropped.act = cloud_double::action::close;
  dropped.delay = std::chrono::milliseconds(100);
  server_.behaviour().set_scenario("/ver1/checkURL", dropped);
  auto check = send(*requester, 1, 60000);
  std::thread others([&] {
    while (check[0].wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      send(*requester, 1, 60000, "/ver1/checkDetect")[0].wait();
  });
  others.join();
  try {
    check[0].get();
    ADD_FAILURE() << "a check the double drops every time was answered";
  } catch (const velkit::velkit_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("curl error: ")) << e.what();
  }
  std::size_t check_sends = 0;
  for (const auto& r : server_.recording().requests())
    check_sends += r.req.path == "/ver1/checkURL" ? 1 : 0;
  EXPECT_EQ(check_sends, multi_t::max_sends);
}

TEST_F(connection_loss_test, AGoawayAfterEveryAnswerEndsEveryCheckWithoutALoop) {
  // Each connection answers one stream: the callers in flight wait for one handshake each in
  // turn, so the callers are few enough that the last of them stays far within its time-out
  // on a busy machine (16 took over 10 s there); the checks are as many as ever.
  server_.set_rotation({1, 0});
  constexpr int threads = 4, per_thread = 32;
  const auto failures = check_concurrently(threads, per_thread);
  for (const auto& f : failures)
    EXPECT_TRUE(f.starts_with("curl error: ")) << f;
  // Each check reached the double at most twice.
  EXPECT_LE(server_.recording().requests().size(), 2u * threads * per_thread);
  EXPECT_GE(server_.recording().requests().size(), threads * per_thread - failures.size());
}

TEST_F(connection_loss_test, TheResentTransferGetsOnlyWhatIsLeftOfItsTimeOut) {
  // The double ends each attempt a while after it arrived. A resend with the whole 8 s again
  // would end the same way and the transfer would fail with that loss; one with only what is
  // left of the 8 s ends by its time-out first. The connection stands first, so the first
  // attempt arrives at once even on a busy machine.
  struct late_case {
    const char* name;
    cloud_double::action act;
    std::chrono::milliseconds delay;
    std::size_t sends;
  };
  const late_case cases[] = {
      // Reset at 5 s; the resend, on a connection of its own, has the 3 s left.
      {"stream reset after 5 s", cloud_double::action::reset, std::chrono::milliseconds(5000), 2},
      // Dropped at 3 s and at 6 s; the second resend has the 2 s left.
      {"connection closed after 3 s", cloud_double::action::close, std::chrono::milliseconds(3000), 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.behaviour().clear_scenario("/ver1/checkURL");
    auto requester = make_requester();
    warm_up(*requester);
    cloud_double::path_scenario late;
    late.act = c.act;
    late.delay = c.delay;
    server_.behaviour().set_scenario("/ver1/checkURL", late);
    auto answers = send(*requester, 1, 8000);
    EXPECT_THROW(answers[0].get(), velkit::libcurl_timeout_exceeded_exception);
    EXPECT_EQ(server_.recording().requests().size(), c.sends);
  }
}

TEST(RequesterQueue, AFullQueueRefusesAfterTheRecordsTimeOut) {
  const auto& pki = testing_support::pki::shared();
  auto options = double_options(pki);
  options.endpoints[0].mode = cloud_double::endpoint_mode::stall;  // accepts, never shakes hands
  cloud_double::server server(options);
  auto sink = testing_support::capturing_sink::create();
  const auto log = sink->sublogger("rest", qvlog::levels::inf);
  auto metric = std::make_shared<velkit::rest_metric>();
  auto requester = std::make_unique<requester_t>(
      log, client_ssl(pki), std::make_unique<factory_t>(),
      std::make_unique<velkit::multi_handle<velkit::libcurl_multi_handle_traits>>(metric), metric);

  const auto request = [&](std::int64_t timeout) {
    velkit::libcurl_request r;
    r.url = server.url();
    r.path = "/ver1/checkURL";
    r.timeout = timeout;
    return r;
  };
  std::vector<std::future<velkit::libcurl_response>> answers;
  for (unsigned i = 0; i < requester_t::max_transfers + requester_t::queue_limit; ++i) {
    auto r = request(60000);
    answers.push_back(r.promise.get_future());
    requester->async_send(std::move(r));
  }
  ASSERT_TRUE(testing_support::wait_for([&] { return requester->queued() == requester_t::queue_limit; }));
  try {
    requester->async_send(request(200));
    FAIL() << "a full queue took a request";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "queue at limit after timeout");
  }
  server.stop();  // the registered transfers fail at once
  requester.reset();
  // Every transfer is answered: the registered ones with their failure, those still queued
  // with the stop's error.
  std::size_t stopped = 0;
  for (auto& answer : answers) {
    try {
      answer.get();
      ADD_FAILURE() << "a transfer to a server that never shook hands was answered";
    } catch (const velkit::velkit_error& e) {
      stopped += std::string(e.what()) == "rest client stopped" ? 1 : 0;
    }
  }
  EXPECT_GE(stopped, 1u);
}

// libcurl's multi interface with failures on demand.
struct faulty_multi_traits : velkit::libcurl_multi_handle_traits {
  static inline std::atomic<bool> fail_perform_after_next_add{false};
  static inline std::atomic<bool> fail_next_wait{false};
  static inline std::atomic<bool> perform_armed{false};

  static CURLMcode add_handle(CURLM* multi, CURL* easy) {
    if (fail_perform_after_next_add.exchange(false)) perform_armed = true;
    return curl_multi_add_handle(multi, easy);
  }
  static CURLMcode perform(CURLM* multi, int* running) {
    if (perform_armed.exchange(false)) return CURLM_OUT_OF_MEMORY;
    return curl_multi_perform(multi, running);
  }
  static CURLMcode wait(CURLM* multi, int timeout_ms) {
    if (fail_next_wait.exchange(false)) return CURLM_OUT_OF_MEMORY;
    return curl_multi_wait(multi, nullptr, 0, timeout_ms, nullptr);
  }
};

using faulty_requester_t = velkit::http::requester<factory_t, velkit::multi_handle<faulty_multi_traits>>;

class faulty_requester_test : public requester_test {
 protected:
  std::unique_ptr<faulty_requester_t> make_faulty() {
    return std::make_unique<faulty_requester_t>(log_, client_ssl(pki_), std::make_unique<factory_t>(),
                                                std::make_unique<velkit::multi_handle<faulty_multi_traits>>(metric_),
                                                metric_);
  }
  std::future<velkit::libcurl_response> send_one(faulty_requester_t& requester) {
    auto request = make_request("/ver1/checkURL", check_url_body, 30000);
    auto answer = request.promise.get_future();
    requester.async_send(std::move(request));
    return answer;
  }
};

TEST_F(faulty_requester_test, ARegistrationThatFailsHalfWayIsUndoneAndTheWorkerGoesOn) {
  auto requester = make_faulty();
  faulty_multi_traits::fail_perform_after_next_add = true;
  auto failed = send_one(*requester);
  try {
    failed.get();
    FAIL() << "the failed registration was answered";
  } catch (const velkit::rest_error& e) {
    EXPECT_STREQ(e.what(), "curl multi error: Out of memory");
  }
  // The failed transfer is no longer in libcurl's hands: the next ones run normally.
  auto next = send_one(*requester);
  EXPECT_EQ(next.get().status, 200);
  EXPECT_EQ(server_.recording().requests().size(), 1u);
}

TEST_F(faulty_requester_test, AWorkerEndedByAnErrorLogsItAndAnswersNothingMore) {
  delay_replies(std::chrono::milliseconds(200));
  auto requester = make_faulty();
  faulty_multi_traits::fail_next_wait = true;
  auto stranded = send_one(*requester);
  ASSERT_TRUE(testing_support::wait_for([&] { return sink_->contains("error in main loop: "); }));
  auto later = send_one(*requester);
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  requester.reset();
  EXPECT_THROW(stranded.get(), std::future_error);
  EXPECT_THROW(later.get(), std::future_error);

  const auto errors = sink_->texts_up_to(qvlog::levels::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("requester.h("));
  EXPECT_EQ(testing_support::strip_source_prefix(errors[0]), "error in main loop: curl multi error: Out of memory");
  const auto report = metric_->collect();
  EXPECT_EQ(metric_test::hits(metric_test::at(report, "generic_error"),
                              "error in main loop: curl multi error: Out of memory"),
            1);
}

// libcurl's multi interface, counting the worker's performs once a test has said that the
// requester is being stopped.
struct stop_watching_multi_traits : velkit::libcurl_multi_handle_traits {
  static inline std::atomic<bool> stopping{false};
  static inline std::atomic<int> worker_performs_while_stopping{0};

  static CURLMcode perform(CURLM* multi, int* running) {
    if (stopping.load()) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      if (std::string(name) == "rest-requester") ++worker_performs_while_stopping;
    }
    return curl_multi_perform(multi, running);
  }
};

TEST_F(requester_test, AStopDuringASendersDriveLeavesTheWorkerNothingToSend) {
  // A sender drives a transfer that the double holds when the requester is stopped: the
  // drive ends, and the worker, which waited for it, ends the transfer without driving it
  // (a resend registered in the drive's last turn would go out at such a perform).
  using watched_requester_t = velkit::http::requester<factory_t, velkit::multi_handle<stop_watching_multi_traits>>;
  stop_watching_multi_traits::stopping = false;
  stop_watching_multi_traits::worker_performs_while_stopping = 0;
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  server_.behaviour().set_scenario("/ver1/checkDetect", held);
  const cloud_double::release_at_end release(server_.behaviour(), {"/ver1/checkDetect"});
  auto requester = std::make_unique<watched_requester_t>(
      log_, client_ssl(pki_), std::make_unique<factory_t>(),
      std::make_unique<velkit::multi_handle<stop_watching_multi_traits>>(metric_), metric_);
  // The right to drive, taken with answered checks: the worker, which may hold it for a
  // moment, drives the check it takes instead to its answer and gives the right back.
  std::vector<std::future<velkit::libcurl_response>> checks;
  watched_requester_t::drive_ticket ticket;
  while (!ticket) {
    auto request = make_request("/ver1/checkURL", check_url_body, 600000);
    checks.push_back(request.promise.get_future());
    ticket = requester->send_to_drive(std::move(request));
  }
  // The held transfer: queued, taken in by the sender's drive.
  auto request = make_request("/ver1/checkDetect", check_url_body, 600000);
  auto held_answer = request.promise.get_future();
  requester->async_send(std::move(request));
  std::thread stopper([&] {
    EXPECT_TRUE(testing_support::wait_for([&] {
      for (const auto& r : server_.recording().requests()) {
        if (r.req.path == "/ver1/checkDetect") return true;
      }
      return false;
    }));
    stop_watching_multi_traits::stopping = true;
    requester.reset();
  });
  ticket.drive_until([] { return false; }, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  stopper.join();
  try {
    held_answer.get();
    ADD_FAILURE() << "the held transfer was answered";
  } catch (const velkit::rest_error& e) {
    EXPECT_STREQ(e.what(), "rest client stopped");
  }
  EXPECT_EQ(stop_watching_multi_traits::worker_performs_while_stopping.load(), 0);
}

// libcurl's multi interface behind a gate: while it is closed, perform drives nothing, so
// the worker registers every transfer it may and none of them advances. Counts the transfers
// registered in libcurl.
struct gated_multi_traits : velkit::libcurl_multi_handle_traits {
  static inline std::atomic<bool> closed{false};
  static inline std::atomic<int> registered{0};
  static inline std::atomic<int> most_registered{0};

  static CURLMcode add_handle(CURLM* multi, CURL* easy) {
    const CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc == CURLM_OK) {
      const int now = ++registered;
      int most = most_registered.load();
      while (now > most && !most_registered.compare_exchange_weak(most, now)) {
      }
    }
    return rc;
  }
  static CURLMcode remove_handle(CURLM* multi, CURL* easy) {
    const CURLMcode rc = curl_multi_remove_handle(multi, easy);
    if (rc == CURLM_OK) --registered;
    return rc;
  }
  static CURLMcode perform(CURLM* multi, int* running) {
    if (closed.load()) return CURLM_OK;
    return curl_multi_perform(multi, running);
  }
};

using gated_requester_t = velkit::http::requester<factory_t, velkit::multi_handle<gated_multi_traits>>;

class gated_requester_test : public requester_test {
 protected:
  gated_requester_test() {
    gated_multi_traits::closed = false;
    gated_multi_traits::registered = 0;
  }
  ~gated_requester_test() override { gated_multi_traits::closed = false; }

  std::unique_ptr<gated_requester_t> make_gated() {
    return std::make_unique<gated_requester_t>(log_, client_ssl(pki_), std::make_unique<factory_t>(),
                                               std::make_unique<velkit::multi_handle<gated_multi_traits>>(metric_),
                                               metric_);
  }

  // Queues 40 transfers behind the closed gate and waits until the worker has registered
  // all it may: 32, with 8 left in the queue.
  std::vector<std::future<velkit::libcurl_response>> burst_of_forty(gated_requester_t& requester) {
    gated_multi_traits::most_registered = 0;
    gated_multi_traits::closed = true;
    auto answers = send(requester, 40);
    EXPECT_TRUE(testing_support::wait_for(
        [&] { return gated_multi_traits::registered.load() == 32 && requester.queued() == 8; }));
    return answers;
  }
};

TEST_F(gated_requester_test, FortyTransfersRunThirtyTwoAtATime) {
  auto requester = make_gated();
  warm_up(*requester);
  // The double holds the replies until all 32 registered transfers have reached it.
  cloud_double::path_scenario held;
  held.hold_until_arrived = 32;
  server_.behaviour().set_scenario("/ver1/checkURL", held);
  auto answers = burst_of_forty(*requester);
  gated_multi_traits::closed = false;
  for (auto& answer : answers) {
    const auto response = answer.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"black":0,"white":0})");
  }
  EXPECT_EQ(gated_multi_traits::most_registered.load(), 32);
  EXPECT_EQ(server_.recording().requests().size(), 40u);
  EXPECT_EQ(server_.recording().max_streams_in_flight(), 32u);
  EXPECT_EQ(server_.recording().connections().size(), 0u) << "the warm connection carries the burst";
}

// A transfer's outcome handed to a receiver instead of a promise: it passes the outcome on
// to a promise of its own and counts how often it was called.
struct counting_receiver : velkit::transfer_reply::receiver {
  void on_reply(velkit::libcurl_response&& response) noexcept override {
    ++calls;
    promise.set_value(std::move(response));
  }
  void on_failure(std::exception_ptr failure) noexcept override {
    ++calls;
    promise.set_exception(std::move(failure));
  }
  std::promise<velkit::libcurl_response> promise;
  std::atomic<int> calls{0};
};

TEST_F(gated_requester_test, StoppingEndsRegisteredAndQueuedTransfersWithoutWaitingForTheService) {
  // 32 transfers on the wire, whose replies the double holds, and 8 still queued: the stop
  // ends all 40 at once with its own error, whatever their time-outs (far beyond the test's
  // deadlines) and the service do. Both forms of a transfer's reply: the promise the sender
  // waits on, and a receiver called on the thread that ends the transfer.
  constexpr std::int64_t far_timeout_ms = 600000;
  for (const bool to_receiver : {false, true}) {
    SCOPED_TRACE(to_receiver ? "receiver" : "promise");
    auto requester = make_gated();
    warm_up(*requester);
    cloud_double::path_scenario held;
    held.hold_until_released = true;
    server_.behaviour().set_scenario("/ver1/checkURL", held);
    std::future<void> stopping;
    const cloud_double::release_at_end release(server_.behaviour(), {"/ver1/checkURL"});
    gated_multi_traits::most_registered = 0;
    gated_multi_traits::closed = true;
    std::vector<std::future<velkit::libcurl_response>> answers;
    std::vector<std::shared_ptr<counting_receiver>> receivers;
    for (int i = 0; i < 40; ++i) {
      auto request = make_request("/ver1/checkURL", check_url_body, far_timeout_ms);
      if (to_receiver) {
        receivers.push_back(std::make_shared<counting_receiver>());
        answers.push_back(receivers.back()->promise.get_future());
        request.promise = velkit::transfer_reply(receivers.back());
      } else {
        answers.push_back(request.promise.get_future());
      }
      requester->async_send(std::move(request));
    }
    ASSERT_TRUE(testing_support::wait_for(
        [&] { return gated_multi_traits::registered.load() == 32 && requester->queued() == 8; }));
    gated_multi_traits::closed = false;
    ASSERT_TRUE(testing_support::wait_for([&] { return server_.recording().requests().size() == 32; }));
    stopping = std::async(std::launch::async, [&] { requester.reset(); });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop waits";

    int stopped = 0;
    for (auto& answer : answers) {
      try {
        answer.get();
        ADD_FAILURE() << "a held transfer was answered";
      } catch (const velkit::rest_error& e) {
        EXPECT_STREQ(e.what(), "rest client stopped");
        ++stopped;
      }
    }
    EXPECT_EQ(stopped, 40);
    EXPECT_EQ(gated_multi_traits::registered.load(), 0);
    for (const auto& receiver : receivers)
      EXPECT_EQ(receiver->calls.load(), 1);
  }
}

}  // namespace
