// The supervisor link against the stand-in supervisor over a real socket pair: the
// configuration dialogue and its revisions, application information, the statistics
// message, and every way the link ends the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <stdexcept>

#include "daemon_loop.h"
#include "keeperd.h"
#include "keeperd_standin.h"
#include "se_appinfo.pb.h"

namespace {

using testing_support::keeperd_standin_t;
using tag_t = qv::NimbusD2KeeperdMessage;

// Only the socket path is set, so each configuration is told apart in the events by that path
// alone.
qv::NimbusDConfig config_with_socket(const std::string& path) {
  qv::NimbusDConfig config;
  config.set_client_socket_path(path);
  return config;
}

class SupervisorLink : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = nd::keeperd_t::create(loop_.io(), standin_.release_daemon_fd());
    link_->context_ready.connect(
        [this](const qv::NimbusDConfig& c) { events_.push_back("ready " + c.client_socket_path()); });
    link_->config_changed.connect(
        [this](const qv::NimbusDConfig& c) { events_.push_back("changed " + c.client_socket_path()); });
    link_->config_resent.connect(
        [this](const qv::NimbusDConfig& c) { events_.push_back("resent " + c.client_socket_path()); });
    link_->appinfo_received.connect(
        [this](const qv::SEAppInfo& i) { events_.push_back("stamp " + std::to_string(i.base_stamp())); });
  }
  // Closing the link and then running the loop for 20 ms, with a predicate that never holds, lets
  // the completions queued by the close run while the link and the loop still exist.
  void TearDown() override {
    link_->close();
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  }

  // The next message the daemon sends, skipping nothing.
  std::string next_body() {
    // EXPECT and not ASSERT, because the function returns a value. On a closed stream read_frame
    // yields no value, and "<end of stream>" keeps the failure message readable.
    EXPECT_TRUE(loop_.run_until_readable(standin_.fd()));
    auto body = testing_support::read_frame(standin_.fd());
    return body.value_or("<end of stream>");
  }
  // The signals fire from inside the loop, so the loop must run before events_ can grow;
  // run_until's result is returned so callers can assert on it.
  bool run_until_events(std::size_t count) {
    return loop_.run_until([&] { return events_.size() >= count; });
  }

  daemon_loop_t loop_;
  keeperd_standin_t standin_;
  std::shared_ptr<nd::keeperd_t> link_;
  std::vector<std::string> events_;
};

// Reads the first six bytes with plain read instead of read_frame, so the length header is checked
// along with the body that the other tests see as "\x08\x01".
TEST_F(SupervisorLink, FirstFrameIsTheConfigurationRequest) {
  ASSERT_TRUE(loop_.run_until_readable(standin_.fd()));
  std::string bytes(6, '\0');
  ASSERT_EQ(::read(standin_.fd(), bytes.data(), bytes.size()), 6);
  EXPECT_EQ(bytes, std::string("\x02\x00\x00\x00\x08\x01", 6));
}

// The first accepted revision raises context_ready and is answered with MY_INFO_NOTIFICATION
// carrying that revision. A repeat of the stored revision raises config_resent. Any other
// revision, higher or lower, raises config_changed and is answered again.
TEST_F(SupervisorLink, RevisionsDecideBetweenReadyChangedAndResent) {
  EXPECT_EQ(next_body(), "\x08\x01");

  standin_.send_config(5, config_with_socket("/run/a"));
  EXPECT_EQ(next_body(), "\x08\x02\x10\x05");  // MY_INFO_NOTIFICATION, revision 5
  // Checked right after the reply is read, with no further loop run, so the ready handler has
  // already run by then.
  EXPECT_EQ(events_, std::vector<std::string>{"ready /run/a"});
  EXPECT_EQ(link_->revision(), 5u);

  // The same revision again: the stored copy is passed on, the new content is not looked at,
  // and nothing is sent back (the configuration request below is the next frame).
  standin_.send_config(5, config_with_socket("/run/ignored"));
  // A resent configuration produces no frame, so the loop runs until the second event instead of
  // waiting on the socket.
  ASSERT_TRUE(run_until_events(2));
  EXPECT_EQ(events_.back(), "resent /run/a");
  // Nothing was sent for the repeat, so a request sent now must be the very next frame; a stray
  // reply would show up here instead.
  link_->send_get_config_request();
  EXPECT_EQ(next_body(), "\x08\x01");

  // A lower revision counts as a change.
  standin_.send_config(4, config_with_socket("/run/b"));
  EXPECT_EQ(next_body(), "\x08\x02\x10\x04");
  EXPECT_EQ(events_.back(), "changed /run/b");
  standin_.send_config(4, config_with_socket("/run/c"));
  // Revision 4 is now the stored one, so it is resent with /run/b and /run/c is ignored.
  ASSERT_TRUE(run_until_events(4));
  EXPECT_EQ(events_.back(), "resent /run/b");

  // In the log, incoming messages are written with --> and outgoing ones with <--.
  EXPECT_TRUE(loop_.logged("0 KeeperD --> GET_CONTEXT_RESPONSE"));
  EXPECT_TRUE(loop_.logged("0 KeeperD <-- MY_INFO_NOTIFICATION"));
  // A false status() means the exchange left the loop without a failure.
  EXPECT_FALSE(loop_.status());
}

// Only APP_SCAN_ENGINE entries that carry a base stamp are forwarded. The KeeperD entry with stamp
// 1 and the engine entry without a stamp are passed over. That leaves 77 from this message and 78
// from send_base_stamp, in that order.
TEST_F(SupervisorLink, ScanEngineBaseStampsAreForwarded) {
  qv::Keeperd2NimbusDMessage message;
  message.set_tag(qv::Keeperd2NimbusDMessage::APPINFO_NOTIFICATION);
  auto* keeperd = message.add_appinfo();
  keeperd->set_app(qv::APP_KEEPERD);
  keeperd->set_pid(10);
  keeperd->MutableExtension(qv::se_info)->set_base_stamp(1);  // not the scan engine: skipped
  auto* engine = message.add_appinfo();
  engine->set_app(qv::APP_SCAN_ENGINE);
  engine->set_pid(11);
  engine->MutableExtension(qv::se_info)->set_base_stamp(77);
  auto* without_stamp = message.add_appinfo();
  without_stamp->set_app(qv::APP_SCAN_ENGINE);
  // This entry still has a pid, so unlike the incomplete app info case below it is well-formed,
  // just not forwarded.
  without_stamp->set_pid(12);
  standin_.send(message);
  standin_.send_base_stamp(78);
  ASSERT_TRUE(run_until_events(2));
  EXPECT_EQ(events_, (std::vector<std::string>{"stamp 77", "stamp 78"}));
  EXPECT_TRUE(loop_.logged("0 KeeperD --> APPINFO_NOTIFICATION"));
  EXPECT_FALSE(loop_.status());
}

// The configuration request is drained first, so the next frame is the one send_stat produced; its
// body is compared byte for byte.
TEST_F(SupervisorLink, StatisticsMessageBytes) {
  EXPECT_EQ(next_body(), "\x08\x01");
  link_->send_stat(1, 2, 3);
  EXPECT_EQ(next_body(), std::string("\x08\x03\x22\x08\x0a\x06\x08\x01\x10\x02\x18\x03", 12));
}

struct ending_case {
  const char* name;
  std::function<void(keeperd_standin_t&)> supervisor;
  int status;
  std::string line;
};

std::string frame_of_parts(qv::Keeperd2NimbusDMessage message) {
  return testing_support::frame_of(message);
}

// A GET_CONFIG_RESPONSE whose revision and configuration can each be left out; when present, the
// configuration is empty.
qv::Keeperd2NimbusDMessage response(std::optional<std::uint32_t> revision, bool with_config) {
  qv::Keeperd2NimbusDMessage message;
  message.set_tag(qv::Keeperd2NimbusDMessage::GET_CONFIG_RESPONSE);
  if (revision) message.set_config_revision(*revision);
  if (with_config) message.mutable_config();
  return message;
}

TEST(SupervisorLinkEnds, WithTheDesignedStatusAndLine) {
  const std::string violation = "4 KeeperD: GET_CONTEXT_RESPONSE: Protocol violation";
  const std::string bad_format = "4 KeeperD: Invalid IPC message format";
  // A revision of 0, a missing revision and a missing configuration are protocol violations.
  // Bodies that do not decode, undeclared tags and an app info without a pid are format errors.
  // Lengths of 0 and of 64u << 20 | 1 = 67108865, one byte past 64 MiB, are size errors. Every
  // case ends with status 1.
  const std::vector<ending_case> cases = {
      {"revision 0", [](auto& s) { s.send(response(0, true)); }, 1, violation},
      {"no revision", [](auto& s) { s.send(response(std::nullopt, true)); }, 1, violation},
      {"no configuration", [](auto& s) { s.send(response(3, false)); }, 1, violation},
      {"garbage frame", [](auto& s) { s.send_raw(testing_support::frame_of(2, "\xff\xff")); }, 1, bad_format},
      {"undeclared tag", [](auto& s) { s.send_raw(testing_support::frame_of(2, "\x08\x09")); }, 1, bad_format},
      {"incomplete app info",
       [](auto& s) {
         qv::Keeperd2NimbusDMessage m;
         m.set_tag(qv::Keeperd2NimbusDMessage::APPINFO_NOTIFICATION);
         m.add_appinfo()->set_app(qv::APP_SCAN_ENGINE);  // lacks its pid
         s.send_raw(frame_of_parts(m));
       },
       1, bad_format},
      {"frame length 0", [](auto& s) { s.send_raw(testing_support::frame_of(0, "")); }, 1,
       "4 KeeperD: Invalid IPC message size"},
      {"frame length above 64 MiB", [](auto& s) { s.send_raw(testing_support::frame_of(64u << 20 | 1u, "")); }, 1,
       "4 KeeperD: Invalid IPC message size"},
      {"end of stream", [](auto& s) { s.close(); }, 1, "4 KeeperD: Link disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_loop_t loop;
    keeperd_standin_t standin;
    auto link = nd::keeperd_t::create(loop.io(), standin.release_daemon_fd());
    ASSERT_TRUE(loop.run_until_readable(standin.fd()));
    // The request is read and discarded, so the supervisor's action comes after the link has
    // started and answers that request.
    standin.receive(qv::NimbusD2KeeperdMessage::GET_CONFIG_REQUEST);
    c.supervisor(standin);
    EXPECT_EQ(loop.run_until_exit(), c.status);
    // On failure, every logged line is printed.
    EXPECT_TRUE(loop.logged(c.line)) << ::testing::PrintToString(loop.log_lines());
    link->close();
  }
}

TEST(SupervisorLinkEnds, WhenAHandlerFails) {
  struct handler_case {
    const char* name;
    std::function<void()> handler;
    bool appinfo;
    int status;
    std::string line;
  };
  const std::vector<handler_case> cases = {
      {"ready fails", [] { throw std::runtime_error("cannot apply"); }, false, 101, "4 cannot apply"},
      {"ready ends the process", [] { throw qv::EC_BAD_CONFIG; }, false, 102, ""},
      {"system error in ready",
       [] { throw boost::system::system_error(EACCES, boost::system::system_category(), "setuid"); }, false, 101,
       "4 setuid: Permission denied"},
      {"app info handler fails", [] { throw std::runtime_error("no stamp"); }, true, 1, "4 KeeperD: no stamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_loop_t loop;
    keeperd_standin_t standin;
    auto link = nd::keeperd_t::create(loop.io(), standin.release_daemon_fd());
    link->context_ready.connect([&](const qv::NimbusDConfig&) { c.handler(); });
    link->appinfo_received.connect([&](const qv::SEAppInfo&) { c.handler(); });
    if (c.appinfo) {
      standin.send_base_stamp(5);
    } else {
      // Revision 1 with an empty configuration is a valid response, so context_ready fires and the
      // handler throws.
      standin.send_config(1, qv::NimbusDConfig());
    }
    EXPECT_EQ(loop.run_until_exit(), c.status);
    // The EC_BAD_CONFIG case names no line, so an empty line skips the check.
    if (!c.line.empty()) {
      EXPECT_TRUE(loop.logged(c.line)) << ::testing::PrintToString(loop.log_lines());
    }
    link->close();
  }
}

// -1 is no descriptor at all. create throws a Boost system_error whose text starts with "assign: "
// instead of returning a link.
TEST(SupervisorLinkCreate, RefusesADescriptorThatIsNoSocket) {
  daemon_loop_t loop;
  try {
    nd::keeperd_t::create(loop.io(), -1);
    FAIL() << "a bad descriptor was taken";
  } catch (const boost::system::system_error& e) {
    // rfind with position 0 equals 0 only when the text starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("assign: ", 0), 0u) << e.what();
  }
}

}  // namespace
