// The client server with the daemon's real cloud bridge (over the scripted stand-in for the
// library): a local client's checks go through the bridge's pool and their answers come
// back on the event loop to the connection that asked; clients take turns on the pool, and
// the checks of a client that has left never reach the library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "client_acceptor.h"
#include "clsdk_bridge.h"
#include "connections_delta.h"
#include "daemon_loop.h"
#include "fake_velinor.h"
#include "local_client.h"

namespace {

using testing_support::local_client_t;

TEST(ClientServerWithBridge, ChecksAreAnsweredThroughTheBridge) {
  fake_velinor::reset();
  fake_velinor::script_t script;
  script.urls["http://bad.test/"].verdict = (1u << 0) | (1u << 17);
  script.hashes["3395856ce81f2b7382dee72602f798b642f14140"] = {0, 129, "EICAR-Test-File", true};
  fake_velinor::set_script(script);

  char dir[] = "/tmp/nd-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/s";
  {
    daemon_loop_t loop;
    int open = 0;
    boost::signals2::scoped_connection counter = nd::connections_delta.connect([&](int delta) { open += delta; });
    qv::NimbusDConfig config;
    config.set_system_hash("abc");
    auto bridge = std::make_shared<clsdk::client_t>(loop.io(), config);
    bridge->connect({});
    auto server = std::make_shared<nd::client_acceptor_t>(loop.io(), path);
    server->start(nd::clsdk_bridge(bridge));
    {
      local_client_t client(path);
      client.send(local_client_t::url_request(5, "http://bad.test/", {"192.0.2.1"}));
      client.send(local_client_t::file_request(6, "3395856ce81f2b7382dee72602f798b642f14140", "/tmp/eicar", 68));
      std::map<std::uint32_t, cl::ServerMessage> answers;
      while (answers.size() < 2) {
        ASSERT_TRUE(loop.run_until_readable(client.fd()));
        auto answer = client.receive();
        ASSERT_TRUE(answer);
        answers[answer->serial()] = *answer;
      }
      EXPECT_EQ(answers[5].tag(), cl::ServerMessage::CHECK_URL_RESPONSE);
      EXPECT_EQ(answers[5].url_result().result(), qv::EC_OK);
      ASSERT_EQ(answers[5].url_result().categories_size(), 2);
      EXPECT_EQ(answers[5].url_result().categories(0), qv::UrlCategory(1));
      EXPECT_EQ(answers[5].url_result().categories(1), qv::UrlCategory(21));
      EXPECT_EQ(answers[6].tag(), cl::ServerMessage::CHECK_FILE_RESPONSE);
      EXPECT_EQ(answers[6].file_result().virus().type(), qv::SE_KNOWN_VIRUS);
      EXPECT_EQ(answers[6].file_result().virus().name(), "EICAR-Test-File");
    }
    ASSERT_TRUE(loop.run_until([&] { return open == 0; }));
    server->stop();
    server.reset();
    bridge.reset();  // the last reference: the connections are gone
    // The pool's threads give their last references back as they end their checks.
    EXPECT_TRUE(loop.run_until([] { return fake_velinor::record().clients_alive == 0; }));
    EXPECT_FALSE(loop.status());
  }
  fake_velinor::reset();
  std::filesystem::remove_all(dir);
}

// The client server with the bridge over the stand-in library, on a loop the test drives.
class BridgedClientServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_velinor::reset();
    ASSERT_TRUE(::mkdtemp(dir_));
    path_ = std::string(dir_) + "/s";
    counter_ = nd::connections_delta.connect([this](int delta) { open_ += delta; });
    qv::NimbusDConfig config;
    config.set_system_hash("abc");
    bridge_ = std::make_shared<clsdk::client_t>(loop_.io(), config);
    bridge_->connect({});
    server_ = std::make_shared<nd::client_acceptor_t>(loop_.io(), path_);
    server_->start(nd::clsdk_bridge(bridge_));
  }
  void TearDown() override {
    fake_velinor::hold_checks(false);
    server_->stop();
    server_.reset();
    bridge_->stop_checks();
    bridge_.reset();
    EXPECT_TRUE(loop_.run_until([] { return fake_velinor::tally().clients_alive == 0; }));
    EXPECT_FALSE(loop_.status());
    fake_velinor::reset();
    std::filesystem::remove_all(dir_);
  }

  const std::size_t threads_ = clsdk::pool_size(boost::thread::physical_concurrency());
  daemon_loop_t loop_;
  char dir_[16] = "/tmp/nd-XXXXXX";
  std::string path_;
  int open_ = 0;
  boost::signals2::scoped_connection counter_;
  std::shared_ptr<clsdk::client_t> bridge_;
  std::shared_ptr<nd::client_acceptor_t> server_;
};

// A text that crosses to the library as a C string is read up to its first NUL byte: a
// request with a NUL in any of its texts is refused (a Warning that shows the text escaped,
// as the log shows a client's text, and the connection closed, as for any request that
// cannot be served), never checked as the text before the NUL, whether the library's cache
// holds a verdict for that text or not. The request after it on the same connection is not
// read either.
TEST_F(BridgedClientServer, TextsWithANulByteAreRefusedNeverCheckedAsTheirPrefix) {
  const std::string nul(1, '\0');
  const std::string hash = "3395856ce81f2b7382dee72602f798b642f14140";
  fake_velinor::script_t script;
  script.urls["http://good.test/"] = {0, 0, true, true};  // clean, and in the cache
  script.urls["http://bad.test/x"].verdict = 1;
  script.hashes[hash] = {0, 129, "EICAR-Test-File", true, true};
  fake_velinor::set_script(script);

  const auto file_with = [&](const std::string& sha1, const std::string& path, const std::string& source) {
    auto message = local_client_t::file_request(3, sha1, path, 68);
    if (!source.empty()) message.mutable_file()->set_source_url(source);
    return message;
  };
  const auto detection_with = [&](const std::string& path, const std::string& sha1, const std::string& source,
                                  const std::string& name) {
    cl::ClientMessage message;
    message.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
    auto* event = message.mutable_detect();
    event->set_origin(qv::APP_SCAN_ENGINE);
    event->set_path(path);
    event->set_sha1(sha1);
    event->set_size(68);
    if (!source.empty()) event->set_source_url(source);
    event->mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
    event->mutable_virus()->set_name(name);
    return message;
  };
  const std::string long_path = "/tmp/" + std::string(300, 'p') + nul + "x";
  const struct {
    const char* name;
    cl::ClientMessage request;
    std::string line;  // the connection's Warning, after "Client 0x<n>: "
  } rows[] = {
      {"URL", local_client_t::url_request(1, "http://good.test/" + nul + "http://bad.test/x"),
       "check_url: URL holds a NUL byte at offset 17: http://good.test/\\x00http://bad.test/x"},
      {"URL with a password", local_client_t::url_request(1, "http://user:pw@good.test/" + nul + "x", {"192.0.2.1"}),
       "check_url: URL holds a NUL byte at offset 25: http://user:<redacted>@good.test/\\x00x"},
      {"address", local_client_t::url_request(2, "http://good.test/", {"192.0.2.1", "192.0.2.2" + nul + "9"}),
       "check_url: address holds a NUL byte at offset 9: 192.0.2.2\\x009"},
      {"file's SHA-1", file_with(hash + nul + "00", "/tmp/eicar", ""),
       "check_detection: SHA-1 holds a NUL byte at offset 40: " + hash + "\\x0000"},
      {"file's long path", file_with(hash, long_path, ""),
       "check_detection: path holds a NUL byte at offset 305: " + long_path.substr(0, 256) + "...(51 bytes more)"},
      {"file's source URL", file_with(hash, "/tmp/eicar", "http://src.test/" + nul),
       "check_detection: source URL holds a NUL byte at offset 16: http://src.test/\\x00"},
      {"detection's path", detection_with("/tmp/eicar" + nul + ".txt", hash, "", "EICAR-Test-File"),
       "on_detect: path holds a NUL byte at offset 10: /tmp/eicar\\x00.txt"},
      {"detection's SHA-1", detection_with("/tmp/eicar", nul + hash, "", "EICAR-Test-File"),
       "on_detect: SHA-1 holds a NUL byte at offset 0: \\x00" + hash},
      {"detection's source URL", detection_with("/tmp/eicar", hash, "http://src.test/a" + nul + "b", "EICAR-Test-File"),
       "on_detect: source URL holds a NUL byte at offset 17: http://src.test/a\\x00b"},
      {"detection's name", detection_with("/tmp/eicar", hash, "", "EICAR" + nul + "-Test-File"),
       "on_detect: name holds a NUL byte at offset 5: EICAR\\x00-Test-File"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = fake_velinor::tally();
    local_client_t client(path_);
    client.send(row.request);
    client.send(local_client_t::url_request(99, "http://after.test/"));
    ASSERT_TRUE(loop_.run_until_readable(client.fd()));
    if (const auto answer = client.receive()) {
      ADD_FAILURE() << "answered: " << answer->ShortDebugString();
      continue;
    }
    const std::string ending = ": " + row.line + ": Invalid argument";
    const auto warned = [&] {
      for (const auto& line : loop_.log_lines())
        if (line.rfind("3 Client 0x", 0) == 0 && line.size() > ending.size() &&
            line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
          return true;
      return false;
    };
    EXPECT_TRUE(loop_.run_until(warned)) << ending << "\n" << ::testing::PrintToString(loop_.log_lines());
    ASSERT_TRUE(loop_.run_until([&] { return open_ == 0; }));
    // Nothing reached the library: no check of the text before the NUL (not even in its
    // cache), no payload, and not the request that followed.
    const auto after = fake_velinor::tally();
    EXPECT_EQ(after.cached_url_checks, before.cached_url_checks);
    EXPECT_EQ(after.cached_hash_checks, before.cached_hash_checks);
    EXPECT_EQ(after.entered, before.entered);
    EXPECT_EQ(after.payloads, before.payloads);
  }
  EXPECT_EQ(bridge_->queued_jobs(), 0u);
}

// The pool's threads held in the library by one client's checks, with more of them queued:
// what a second client's check meets.
class ClientsOnThePool : public BridgedClientServer {
 protected:
  // The first client's checks: as many as the pool has threads, all held in the library, and
  // `queued` more behind them. The waits here run a condition on every turn of the loop, that
  // is a few times per check: they count (fake_velinor::tally) and never copy the stand-in's
  // record, whose copy grows with every check (a thousand checks made that quadratic, and on a
  // busy machine it outlasted the deadline).
  std::unique_ptr<local_client_t> flood(std::size_t queued) {
    fake_velinor::hold_checks(true);
    auto client = std::make_unique<local_client_t>(path_);
    std::string requests;
    for (std::size_t i = 0; i < threads_ + queued; ++i) {
      requests += testing_support::frame_of(
          local_client_t::url_request(static_cast<std::uint32_t>(i), "http://flood.test/" + std::to_string(i)));
    }
    std::thread writer([&] { client->send_raw(requests); });
    const bool asked = loop_.run_until([&] { return fake_velinor::tally().cached_url_checks == threads_ + queued; });
    writer.join();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(loop_.run_until([&] { return fake_velinor::checks_waiting() == static_cast<int>(threads_); }));
    return client;
  }
  // A second client's check, queued on the pool.
  std::unique_ptr<local_client_t> newcomer(const std::string& url) {
    const std::size_t before = fake_velinor::tally().cached_url_checks;
    auto client = std::make_unique<local_client_t>(path_);
    client->send(local_client_t::url_request(7, url));
    EXPECT_TRUE(loop_.run_until([&] { return fake_velinor::tally().cached_url_checks > before; }));
    EXPECT_EQ(fake_velinor::record().cached_url_checks.back(), url);
    return client;
  }
};

// A client that leaves with checks queued: none of them reaches the library, and another
// client's check is answered.
TEST_F(ClientsOnThePool, ChecksOfAClientThatLeftNeverReachTheLibrary) {
  auto gone = flood(100);
  gone.reset();
  ASSERT_TRUE(loop_.run_until([&] { return open_ == 0; }));
  auto other = newcomer("http://other.test/");
  fake_velinor::hold_checks(false);
  ASSERT_TRUE(loop_.run_until_readable(other->fd()));
  const auto answer = other->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->serial(), 7u);
  // The held checks went on; nothing of the queued ones followed (their turn came before the
  // other client's).
  EXPECT_TRUE(loop_.run_until([&] { return fake_velinor::tally().url_checks >= threads_ + 1; }));
  const auto record = fake_velinor::record();
  EXPECT_EQ(record.url_checks.size(), threads_ + 1);
  std::set<std::string> asked;
  for (const auto& check : record.url_checks)
    asked.insert(check.url);
  EXPECT_EQ(asked.count("http://other.test/"), 1u);
  EXPECT_TRUE(loop_.run_until([] { return fake_velinor::tally().results_alive == 0; }));
}

// A client that leaves gives the storage of its queued checks back at once, although every
// thread of the pool is held and none comes to its turn.
TEST_F(ClientsOnThePool, AClientThatLeavesGivesItsQueuedChecksBackAtOnce) {
  auto gone = flood(1000);
  EXPECT_EQ(bridge_->queued_jobs(), 1000u);
  gone.reset();
  ASSERT_TRUE(loop_.run_until([&] { return open_ == 0; }));
  EXPECT_TRUE(loop_.run_until([&] { return bridge_->queued_jobs() == 0; }))
      << bridge_->queued_jobs() << " still queued";
  EXPECT_EQ(fake_velinor::checks_waiting(), static_cast<int>(threads_));
}

// One client's backlog does not keep another client's check waiting behind it: each time a
// thread of the pool is free, the clients with checks queued take turns.
TEST_F(ClientsOnThePool, ClientsTakeTurns) {
  auto busy = flood(1000);
  auto other = newcomer("http://other.test/");
  // One thread goes on and takes the next check: the busy client's, whose turn came first.
  fake_velinor::let_checks_through(1);
  ASSERT_TRUE(loop_.run_until([&] { return fake_velinor::tally().entered == threads_ + 1; }));
  EXPECT_TRUE(loop_.run_until([&] { return fake_velinor::checks_waiting() == static_cast<int>(threads_); }));
  // The next free thread takes the other client's, ahead of the busy client's 999 others.
  fake_velinor::let_checks_through(1);
  ASSERT_TRUE(loop_.run_until([&] { return fake_velinor::tally().entered == threads_ + 2; }));
  const auto entered = fake_velinor::record().entered;
  EXPECT_EQ(entered[threads_], "http://flood.test/" + std::to_string(threads_));
  EXPECT_EQ(entered[threads_ + 1], "http://other.test/");
  fake_velinor::hold_checks(false);
  ASSERT_TRUE(loop_.run_until_readable(other->fd()));
  const auto answer = other->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->serial(), 7u);
}

}  // namespace
