// The client server and its connections over real Unix sockets, against the stand-in
// bridge and the stand-in local client: the socket file, the answers and their bytes,
// refused requests, many clients, a client that never reads, and running out of
// descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "client_acceptor.h"
#include "client_tie.h"
#include "connections_delta.h"
#include "daemon_loop.h"
#include "fake_bridge.h"
#include "local_client.h"

namespace {

using testing_support::local_client_t;

cl::UrlResult ok_url() {
  cl::UrlResult result;
  result.set_result(qv::EC_OK);
  return result;
}

class temp_dir_t {
 public:
  temp_dir_t() {
    char name[] = "/tmp/nd-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~temp_dir_t() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path() const { return path_; }

 private:
  std::string path_;
};

class ClientServer : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_shared<fake_bridge_t>(loop_.io());
    path_ = dir_.path() + "/s";
    server_ = std::make_shared<nd::client_acceptor_t>(loop_.io(), path_);
    server_->start(bridge_);
    counter_ = nd::connections_delta.connect([this](int delta) { open_ += delta; });
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(loop_.status());
  }

  // Runs the loop until the client has something to read (or was closed).
  void run_until_readable(local_client_t& client) { ASSERT_TRUE(loop_.run_until_readable(client.fd())); }
  std::optional<cl::ServerMessage> receive(local_client_t& client) {
    EXPECT_TRUE(loop_.run_until_readable(client.fd()));
    return client.receive();
  }
  bool run_until_logged(const std::string& text) {
    return loop_.run_until([&] {
      for (const auto& line : loop_.log_lines())
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // The name of the last connection created.
  std::string last_name() {
    std::string name;
    for (const auto& line : loop_.log_lines()) {
      if (line.size() > 11 && line.compare(line.size() - 9, 9, ": Created") == 0)
        name = line.substr(2, line.size() - 11);
    }
    return name;
  }
  bool run_until_open(int count) {
    return loop_.run_until([&] { return open_ == count; });
  }

  daemon_loop_t loop_;
  temp_dir_t dir_;
  std::string path_;
  std::shared_ptr<fake_bridge_t> bridge_;
  std::shared_ptr<nd::client_acceptor_t> server_;
  boost::signals2::scoped_connection counter_;
  int open_ = 0;
};

TEST_F(ClientServer, WorkedAnswerBytes) {
  local_client_t client(path_);
  client.send(local_client_t::url_request(7, "http://example.test/"));
  ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == 1; }));
  EXPECT_EQ(bridge_->urls[0].url.url(), "http://example.test/");
  cl::UrlResult result;
  result.set_result(qv::EC_OK);
  result.add_categories(qv::UrlCategory(1));
  result.add_categories(qv::UrlCategory(21));
  bridge_->complete_url(0, result);
  run_until_readable(client);
  const auto body = testing_support::read_frame(client.fd());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string("\x08\x01\x10\x07\x1a\x06\x08\x00\x10\x01\x10\x15", 12));
}

TEST_F(ClientServer, AnswersCarryTheirSerialInCompletionOrder) {
  local_client_t client(path_);
  client.send(local_client_t::url_request(7, "http://a.test/", {"10.0.0.1", "::1"}));
  client.send(local_client_t::url_request(8, "http://b.test/"));
  client.send(local_client_t::file_request(0, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "/tmp/f", 3));
  ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == 2 && bridge_->files.size() == 1; }));
  EXPECT_EQ(bridge_->urls[0].url.address_size(), 2);

  cl::UrlResult found;
  found.set_result(qv::EC_OK);
  cl::UrlResult unknown;
  unknown.set_result(qv::EC_RECORD_NOT_FOUND);
  cl::FileResult infected;
  infected.set_result(qv::EC_OK);
  infected.mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  infected.mutable_virus()->set_name("EICAR");
  bridge_->complete_url(1, unknown);
  bridge_->complete_file(0, infected);
  bridge_->complete_url(0, found);

  auto first = receive(client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag(), cl::ServerMessage::CHECK_URL_RESPONSE);
  EXPECT_EQ(first->serial(), 8u);
  EXPECT_EQ(first->url_result().result(), qv::EC_RECORD_NOT_FOUND);
  EXPECT_FALSE(first->has_file_result());
  auto second = first->has_serial() ? receive(client) : std::nullopt;
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tag(), cl::ServerMessage::CHECK_FILE_RESPONSE);
  EXPECT_TRUE(second->has_serial());
  EXPECT_EQ(second->serial(), 0u);
  EXPECT_EQ(second->file_result().virus().name(), "EICAR");
  auto third = receive(client);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->serial(), 7u);
  EXPECT_EQ(third->url_result().result(), qv::EC_OK);
}

TEST_F(ClientServer, DetectionNotificationIsForwardedWithoutAnswer) {
  local_client_t client(path_);
  cl::ClientMessage detect;
  detect.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
  auto* d = detect.mutable_detect();
  d->set_origin(qv::APP_SCAN_ENGINE);
  d->set_path("/tmp/x");
  d->set_sha1("00");
  d->set_size(1);
  d->mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  d->mutable_virus()->set_name("EICAR");
  client.send(detect);
  client.send(local_client_t::url_request(9, "http://c.test/"));
  ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == 1; }));
  ASSERT_EQ(bridge_->detects.size(), 1u);
  EXPECT_EQ(bridge_->detects[0].virus().name(), "EICAR");
  bridge_->complete_url(0, ok_url());
  auto answer = receive(client);  // the first frame back answers the URL check
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->serial(), 9u);
}

TEST_F(ClientServer, RequestsThatCannotBeServedCloseTheConnection) {
  cl::ClientMessage no_serial = local_client_t::url_request(1, "http://x.test/");
  no_serial.clear_serial();
  cl::ClientMessage no_url = local_client_t::url_request(1, "http://x.test/");
  no_url.clear_url();
  cl::ClientMessage file_no_serial = local_client_t::file_request(1, "00", "/f", 1);
  file_no_serial.clear_serial();
  cl::ClientMessage detect_without;
  detect_without.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
  cl::ClientMessage source_url;
  source_url.set_tag(cl::ClientMessage::SOURCE_URL_NOTIFICATION);
  source_url.mutable_source_url()->set_sha1("00");
  source_url.mutable_source_url()->set_source_url("http://x.test/");
  cl::ClientMessage url_lacking_text = local_client_t::url_request(1, "");
  url_lacking_text.mutable_url()->clear_url();
  cl::ClientMessage host_name = local_client_t::url_request(1, "http://x.test/", {"x.test"});
  cl::ClientMessage many_addresses = local_client_t::url_request(1, "http://x.test/");
  for (int i = 0; i < 257; ++i)
    many_addresses.mutable_url()->add_address("::");
  cl::ClientMessage long_url = local_client_t::url_request(1, "http://x.test/" + std::string(65536 - 13, 'u'));
  const std::string format = "Invalid IPC message format";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {testing_support::frame_of(no_serial), "CHECK_URL_REQUEST: Invalid argument"},
      {testing_support::frame_of(no_url), "CHECK_URL_REQUEST: Invalid argument"},
      {testing_support::frame_of(file_no_serial), "CHECK_FILE_REQUEST: Invalid argument"},
      {testing_support::frame_of(detect_without), "DETECT_NOTIFICATION: Invalid argument"},
      {testing_support::frame_of(source_url), "SOURCE_URL_NOTIFICATION: Invalid operation"},
      {testing_support::frame_of(url_lacking_text), format},
      {testing_support::frame_of(2, "\x08\x05"), format},  // tag 5 is not declared
      {testing_support::frame_of(3, "\xff\xff\xff"), format},
      {testing_support::frame_of(0, ""), "Invalid IPC message size"},
      {testing_support::frame_of(host_name), "Invalid argument"},  // refused by the bridge
      {testing_support::frame_of(many_addresses), "CHECK_URL_REQUEST: more than 256 addresses: Invalid argument"},
      {testing_support::frame_of(long_url), "CHECK_URL_REQUEST: URL longer than 65536 bytes: Invalid argument"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    local_client_t client(path_);
    client.send_raw(bytes);
    run_until_readable(client);
    EXPECT_TRUE(client.wait_closed());
    const std::string line = "3 " + last_name() + ": " + text;
    EXPECT_TRUE(run_until_logged(line)) << line << ::testing::PrintToString(loop_.log_lines());
    EXPECT_TRUE(run_until_open(0));
  }
  EXPECT_TRUE(bridge_->urls.empty());
  EXPECT_TRUE(bridge_->files.empty());
  EXPECT_TRUE(bridge_->detects.empty());
}

TEST_F(ClientServer, UrlChecksAtTheBoundsAreServed) {
  local_client_t client(path_);
  client.send(local_client_t::url_request(1, "http://x.test/" + std::string(65536 - 14, 'u')));
  cl::ClientMessage many = local_client_t::url_request(2, "http://y.test/");
  for (int i = 0; i < 256; ++i)
    many.mutable_url()->add_address(i % 2 ? "10.0.0.1" : "::1");
  client.send(many);
  ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == 2; }));
  EXPECT_EQ(bridge_->urls[0].url.url().size(), 65536u);
  EXPECT_EQ(bridge_->urls[1].url.address_size(), 256);
}

// Checks beyond the bound of checks in flight are not refused: the connection reads no
// further until answers have left, then goes on.
TEST_F(ClientServer, ReadingClientWithMoreChecksThanTheBoundIsServed) {
  constexpr std::size_t bound = 8;
  constexpr std::uint32_t count = 50;
  server_->set_max_pending_answers(bound);
  local_client_t client(path_);
  std::thread writer([&] {
    for (std::uint32_t serial = 0; serial < count; ++serial)
      client.send(local_client_t::url_request(serial, "http://many.test/"));
  });
  ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == bound; }));
  loop_.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(bridge_->urls.size(), bound);  // reading paused, the connection open
  writer.join();
  auto readable = [&] {
    pollfd entry{client.fd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  };
  std::set<std::uint32_t> answered;
  std::size_t completed = 0;
  while (answered.size() < count) {
    ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() > completed || readable(); }));
    ASSERT_LE(bridge_->urls.size(), completed + bound);
    while (completed < bridge_->urls.size())
      bridge_->complete_url(completed++, ok_url());
    while (readable()) {
      const auto answer = client.receive();
      ASSERT_TRUE(answer) << ::testing::PrintToString(loop_.log_lines());
      answered.insert(answer->serial());
    }
  }
  EXPECT_EQ(answered.size(), count);
  EXPECT_EQ(bridge_->urls.size(), count);
  for (const auto& line : loop_.log_lines())
    EXPECT_EQ(line.find("Too many"), std::string::npos) << line;
}

// A client that shuts down its writing side after its checks gets every answer, however many
// and however late it reads them (answers piled up unread leave the daemon's socket without
// room to write, which is no hang-up); the connection closes once they have left.
TEST_F(ClientServer, HalfClosedClientGetsEveryAnswer) {
  enum class shut_t { before_answers, after_answers };  // the client's shutdown, against its answers
  enum class read_t { at_once, once_all_are_handed_over };
  struct case_t {
    std::uint32_t checks;
    shut_t shut;
    read_t read;
  };
  const case_t cases[] = {
      {3, shut_t::before_answers, read_t::at_once},
      {3, shut_t::before_answers, read_t::once_all_are_handed_over},
      {3, shut_t::after_answers, read_t::once_all_are_handed_over},
      {200, shut_t::before_answers, read_t::once_all_are_handed_over},
      {200, shut_t::after_answers, read_t::at_once},
      {200, shut_t::after_answers, read_t::once_all_are_handed_over},
      {2000, shut_t::before_answers, read_t::at_once},
      {2000, shut_t::after_answers, read_t::once_all_are_handed_over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.checks << " checks, shut down "
                                      << (c.shut == shut_t::before_answers ? "before" : "after")
                                      << " the answers, read "
                                      << (c.read == read_t::at_once ? "at once" : "once all are handed over"));
    local_client_t client(path_);
    const std::size_t first = bridge_->urls.size();
    const std::size_t delivered = bridge_->delivered;
    std::string requests;
    for (std::uint32_t serial = 0; serial < c.checks; ++serial)
      requests += testing_support::frame_of(local_client_t::url_request(serial, "http://half.test/"));
    std::thread writer([&] { client.send_raw(requests); });
    const bool asked = loop_.run_until([&] { return bridge_->urls.size() == first + c.checks; });
    writer.join();
    ASSERT_TRUE(asked);
    const std::string name = last_name();

    // Reads every answer until the daemon closes the connection.
    std::set<std::uint32_t> answered;
    std::atomic<bool> done{false};
    std::string failure;
    std::thread reader;
    const auto stop_reader = [&] {
      if (!reader.joinable()) return;
      if (!done) ::shutdown(client.fd(), SHUT_RDWR);  // the test failed: the reader ends
      reader.join();
    };
    struct at_exit_t {
      std::function<void()> f;
      ~at_exit_t() { f(); }
    } joined{stop_reader};
    const auto read_all = [&] {
      reader = std::thread([&] {
        try {
          while (const auto answer = client.receive())
            answered.insert(answer->serial());
        } catch (const std::exception& e) {
          failure = e.what();
        }
        done = true;
      });
    };
    if (c.read == read_t::at_once) read_all();
    const auto shut_down = [&] {
      EXPECT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
      EXPECT_TRUE(run_until_logged("0 " + name + ": Disconnected"));
    };
    if (c.shut == shut_t::before_answers) shut_down();
    // The connection has not left: the bridge still runs its checks.
    const auto asker = bridge_->urls[first].asker;
    ASSERT_TRUE(asker);
    EXPECT_EQ(bridge_->urls.back().asker, asker);
    EXPECT_FALSE(asker->load());
    for (std::size_t i = first + c.checks; i-- > first;)
      bridge_->complete_url(i, ok_url());
    ASSERT_TRUE(loop_.run_until([&] { return bridge_->delivered == delivered + c.checks; }));
    if (c.shut == shut_t::after_answers) shut_down();
    if (c.read == read_t::once_all_are_handed_over) read_all();
    const bool finished = loop_.run_until([&] { return done.load(); });
    stop_reader();
    ASSERT_TRUE(finished);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(answered.size(), c.checks);
    if (!answered.empty()) {
      EXPECT_EQ(*answered.rbegin(), c.checks - 1);
    }
    EXPECT_TRUE(run_until_open(0));
    EXPECT_TRUE(asker->load());  // closed once its answers had left
  }
  for (const auto& line : loop_.log_lines())
    EXPECT_EQ(line.find("Too many"), std::string::npos) << line;
}

// A large frame's storage (the read buffer, the parsed request) is given back once the
// frame is handled: an idle connection keeps no more than a small frame's worth.
TEST_F(ClientServer, LargeFrameStorageIsGivenBack) {
  boost::asio::local::stream_protocol::socket ours(loop_.io());
  auto theirs = std::make_shared<cf_local_socket_t>(loop_.io());
  boost::asio::local::connect_pair(ours, *theirs);
  auto tie = nd::client_tie_t::create(theirs, bridge_);
  const std::string path(4u << 20, 'p');
  std::thread writer([&] {
    testing_support::write_all(ours.native_handle(),
                               testing_support::frame_of(local_client_t::file_request(1, "00", path, 1)));
  });
  ASSERT_TRUE(loop_.run_until([&] { return bridge_->files.size() == 1; }));
  writer.join();
  EXPECT_EQ(bridge_->files[0].file.path().size(), path.size());
  EXPECT_LT(tie->retained_bytes(), 64u * 1024);
  // Small frames keep their storage for the next ones.
  testing_support::write_all(ours.native_handle(),
                             testing_support::frame_of(local_client_t::file_request(2, "00", "/f", 1)));
  ASSERT_TRUE(loop_.run_until([&] { return bridge_->files.size() == 2; }));
  ours.close();
  EXPECT_TRUE(run_until_logged(tie->name() + ": Disconnected"));
  tie.reset();
  EXPECT_TRUE(run_until_open(0));
}

// The states in which nothing reads a client's end of the stream, none of its checks
// answered: reading paused at the bound of checks in flight, and reading ended after the
// client shut down its writing side. A client that hangs up in either is met at once (no
// read would see it): the connection closes and the bridge is told to drop its checks. One
// that only shuts down its writing side while reading is paused stays and gets every answer.
TEST_F(ClientServer, ClientLeavingWhileNothingReadsIt) {
  constexpr std::size_t bound = 8;
  server_->set_max_pending_answers(bound);
  enum class leave_t { hang_up, shut_down_writing, shut_down_writing_then_hang_up };
  const struct {
    const char* name;
    std::uint32_t checks;  // beyond the bound: reading pauses there
    leave_t leave;
  } cases[] = {
      {"reading paused, hang-up", bound + 4, leave_t::hang_up},
      {"reading paused, writing side shut down", bound + 4, leave_t::shut_down_writing},
      {"reading paused, writing side shut down, then hang-up", bound + 4, leave_t::shut_down_writing_then_hang_up},
      {"reading ended by the writing side's shutdown, then hang-up", bound - 4,
       leave_t::shut_down_writing_then_hang_up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->urls.clear();
    bridge_->dropped.clear();
    auto client = std::make_unique<local_client_t>(path_);
    for (std::uint32_t serial = 0; serial < c.checks; ++serial)
      client->send(local_client_t::url_request(serial, "http://paused.test/"));
    const std::size_t asked = std::min<std::size_t>(c.checks, bound);
    ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == asked; }));
    if (c.leave != leave_t::hang_up) {
      ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
      // Below the bound the connection reads the end of the stream and waits for the answers.
      if (c.checks < bound) {
        ASSERT_TRUE(run_until_logged("0 " + last_name() + ": Disconnected"));
      }
    }
    if (c.leave != leave_t::shut_down_writing) {
      client.reset();
      EXPECT_TRUE(run_until_open(0));
      ASSERT_EQ(bridge_->dropped.size(), 1u);
      EXPECT_EQ(bridge_->dropped[0], bridge_->urls[0].asker);
      EXPECT_TRUE(bridge_->urls[0].asker->load());
      continue;
    }
    const auto readable = [&] {
      pollfd entry{client->fd(), POLLIN, 0};
      return ::poll(&entry, 1, 0) > 0;
    };
    std::set<std::uint32_t> answered;
    std::size_t completed = 0;
    while (answered.size() < c.checks) {
      ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() > completed || readable(); }));
      while (completed < bridge_->urls.size())
        bridge_->complete_url(completed++, ok_url());
      while (readable() && answered.size() < c.checks) {
        const auto answer = client->receive();
        ASSERT_TRUE(answer) << answered.size() << " answers before the connection closed";
        answered.insert(answer->serial());
      }
    }
    EXPECT_TRUE(run_until_open(0));  // closed once every answer has left
    EXPECT_FALSE(client->receive());
  }
}

// Reading that goes on after a pause at the bound of checks in flight leaves no wait for the
// client's hang-up behind (while one is pending, the socket is read only after the event
// loop's poll has seen it readable, never at once): the wait ends when reading resumes, and a
// later pause arms a new one, which still meets a hang-up.
TEST_F(ClientServer, ReadingResumedAfterAPauseEndsTheHangUpWait) {
  constexpr std::size_t bound = 4;
  auto ours = std::make_shared<cf_local_socket_t>(loop_.io());
  boost::asio::local::stream_protocol::socket theirs(loop_.io());
  boost::asio::local::connect_pair(*ours, theirs);
  const auto tie = nd::client_tie_t::create(ours, bridge_, bound);
  const auto send_checks = [&](std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t serial = first; serial < first + count; ++serial) {
      const auto frame = testing_support::frame_of(local_client_t::url_request(serial, "http://paused.test/"));
      boost::asio::write(theirs, boost::asio::buffer(frame));
    }
  };
  const auto run_until_asked = [&](std::size_t count) {
    return loop_.run_until([&] { return bridge_->urls.size() == count; });
  };
  send_checks(0, bound + 2);
  ASSERT_TRUE(run_until_asked(bound));
  EXPECT_TRUE(tie->watching_hang_up());  // paused: only the wait meets a hang-up
  for (std::size_t i = 0; i < bound; ++i)
    bridge_->complete_url(i, ok_url());
  ASSERT_TRUE(run_until_asked(bound + 2));  // the answers left, reading went on
  EXPECT_FALSE(tie->watching_hang_up());

  // Paused again: a new wait, which meets the hang-up.
  send_checks(bound + 2, bound);
  ASSERT_TRUE(run_until_asked(2 * bound));
  EXPECT_TRUE(tie->watching_hang_up());
  boost::system::error_code ignored;
  theirs.close(ignored);
  EXPECT_TRUE(run_until_logged(tie->name() + ": Disconnected"));
  EXPECT_TRUE(bridge_->urls.back().asker->load());
}

TEST_F(ClientServer, ClientLeavingWhileItsCheckRuns) {
  {
    local_client_t client(path_);
    client.send(local_client_t::url_request(1, "http://slow.test/"));
    ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == 1; }));
  }
  const std::string name = last_name();
  EXPECT_TRUE(run_until_logged("0 " + name + ": Disconnected"));
  EXPECT_TRUE(run_until_logged("0 " + name + ": Destroyed"));
  EXPECT_TRUE(run_until_open(0));
  bridge_->complete_url(0, ok_url());  // dropped without a trace
  loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(loop_.status());
}

TEST_F(ClientServer, ThousandClientsComeAndGo) {
  std::regex name_form("Client 0x[1-9a-f][0-9a-f]*");
  std::vector<std::string> names;
  for (int wave = 0; wave < 10; ++wave) {
    std::vector<std::unique_ptr<local_client_t>> clients;
    for (int i = 0; i < 100; ++i)
      clients.push_back(std::make_unique<local_client_t>(path_));
    ASSERT_TRUE(run_until_open(100));
    names.push_back(last_name());
    clients.clear();
    ASSERT_TRUE(run_until_open(0));
  }
  int created = 0;
  int destroyed = 0;
  for (const auto& line : loop_.log_lines()) {
    if (line.find(": Created") != std::string::npos) ++created;
    if (line.find(": Destroyed") != std::string::npos) ++destroyed;
  }
  EXPECT_EQ(created, 1000);
  EXPECT_EQ(destroyed, 1000);
  // Names count up in lower-case hexadecimal without leading zeros.
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_TRUE(std::regex_match(names[i], name_form)) << names[i];
    EXPECT_EQ(std::stoul(names[i].substr(9), nullptr, 16), std::stoul(names[i - 1].substr(9), nullptr, 16) + 100);
  }
}

// Leaves `free` descriptors to take (the lowest ones) while it lives: the limit is set just
// above them.
class descriptors_left {
 public:
  explicit descriptors_left(int free) {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit tight = original_;
    tight.rlim_cur = static_cast<rlim_t>(lowest + free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~descriptors_left() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  descriptors_left(const descriptors_left&) = delete;
  descriptors_left& operator=(const descriptors_left&) = delete;

 private:
  rlimit original_{};
};

// The second client is accepted at once, without waiting for the event loop, right after the
// first, and the server stops before that completion runs: a connection accepted is served, an
// accept that failed (no descriptor left for it) is not retried, and either way the stopped
// server accepts nothing more and ends quietly, never with an error of its closed socket.
class AcceptAtTheStop : public ClientServer, public ::testing::WithParamInterface<bool> {};

TEST_P(AcceptAtTheStop, EndsQuietly) {
  const bool starved = GetParam();
  {
    // A connection made and gone first: the types of a connection are met before any
    // descriptor is short (the undefined-behaviour sanitizer needs one to look at a type).
    local_client_t warm(path_);
    ASSERT_TRUE(run_until_open(1));
  }
  ASSERT_TRUE(run_until_open(0));
  local_client_t first(path_);
  local_client_t second(path_);
  std::optional<descriptors_left> short_of_descriptors;
  if (starved) short_of_descriptors.emplace(1);
  ASSERT_TRUE(run_until_open(1));
  server_->stop();
  short_of_descriptors.reset();
  std::string thrown;
  try {
    if (!starved) {
      EXPECT_TRUE(run_until_open(2));
      second.send(local_client_t::url_request(2, "http://second.test/"));
      EXPECT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == 1; }));
      bridge_->complete_url(0, ok_url());
      const auto answer = receive(second);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->serial(), 2u);
    }
    loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  EXPECT_EQ(thrown, "") << "the stopped server's accept loop ended the event loop";
  EXPECT_FALSE(loop_.status());
  EXPECT_EQ(open_, starved ? 1 : 2);
  for (const auto& line : loop_.log_lines())
    EXPECT_EQ(line.find("will retry"), std::string::npos) << line;
  EXPECT_THROW(local_client_t late(path_), boost::system::system_error);
}

INSTANTIATE_TEST_SUITE_P(ClientServer, AcceptAtTheStop, ::testing::Bool(), [](const auto& info) {
  return info.param ? "TheSecondAcceptFailedForWantOfADescriptor" : "TheSecondAcceptSucceeded";
});

TEST_F(ClientServer, ClientThatNeverReadsIsClosed) {
  server_->set_max_pending_answers(32);
  bridge_->answer_at_once = true;
  bridge_->file_result.set_result(qv::EC_OK);
  bridge_->file_result.mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  bridge_->file_result.mutable_virus()->set_name(std::string(4096, 'v'));
  local_client_t client(path_);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    try {
      for (std::uint32_t serial = 0; serial < 100000 && !stop; ++serial)
        client.send(local_client_t::file_request(serial, "00", "/f", 1));
    } catch (const std::exception&) {
      // the daemon closed the connection
    }
  });
  const bool closed = run_until_logged(": Too many pending answers (32), the client does not read them");
  stop = true;
  EXPECT_TRUE(run_until_open(0));
  ::shutdown(client.fd(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(closed) << ::testing::PrintToString(loop_.log_lines().size());
}

TEST_F(ClientServer, RunningOutOfDescriptorsIsSurvived) {
  server_->set_accept_retry_delay(std::chrono::milliseconds(5));
  // The undefined-behaviour sanitizer needs descriptors to look at a type it has not met yet:
  // meet the fixture's and the timer's types before the descriptors run out.
  EXPECT_TRUE(run_until_logged("started"));
  boost::asio::steady_timer warm(loop_.io(), std::chrono::milliseconds(0));
  bool warmed = false;
  warm.async_wait([&](const boost::system::error_code&) { warmed = true; });
  EXPECT_TRUE(loop_.run_until([&] { return warmed; }));
  local_client_t waiting(path_);  // in the backlog, not yet accepted
  std::optional<descriptors_left> none_left(std::in_place, 0);
  const bool starved = run_until_logged("accept: Too many open files, will retry");
  none_left.reset();
  EXPECT_TRUE(starved) << ::testing::PrintToString(loop_.log_lines());

  EXPECT_TRUE(run_until_logged(" accepts again"));
  waiting.send(local_client_t::url_request(3, "http://later.test/"));
  ASSERT_TRUE(loop_.run_until([&] { return bridge_->urls.size() == 1; }));
  bridge_->complete_url(0, ok_url());
  auto answer = receive(waiting);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->serial(), 3u);
}

// The command-line client against the server: prints the answer and exits with 0; exits
// with 1 when the daemon refuses the request.
TEST_F(ClientServer, CommandLineClient) {
  bridge_->answer_at_once = true;
  bridge_->url_result.set_result(qv::EC_RECORD_NOT_FOUND);
  const std::string out = dir_.path() + "/out";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {NIMBUSD_CLIENT_PATH, path_});
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      if (!std::freopen(out.c_str(), "w", stdout)) _exit(126);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    int status = -1;
    EXPECT_TRUE(loop_.run_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    std::ifstream in(out);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                          std::string(std::istreambuf_iterator<char>(in), {}));
  };
  const auto [status, text] = run({"url", "http://x.test/", "10.0.0.1"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("serial: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("result: EC_RECORD_NOT_FOUND"), std::string::npos) << text;
  EXPECT_EQ(run({"send", "tag: SOURCE_URL_NOTIFICATION serial: 2"}).first, 1);
}

// The socket file: its path, its mode, what may be replaced, and the server's log lines.
class ClientSocketFile : public ::testing::Test {
 protected:
  daemon_loop_t loop_;
  temp_dir_t dir_;
};

TEST_F(ClientSocketFile, PathLengthAtTheLimit) {
  for (std::size_t length : {107u, 108u}) {
    SCOPED_TRACE(length);
    std::string path = dir_.path() + "/";
    path += std::string(length - path.size(), 'p');
    ASSERT_EQ(path.size(), length);
    if (length == 107) {
      auto server = std::make_shared<nd::client_acceptor_t>(loop_.io(), path);
      server->start(std::make_shared<fake_bridge_t>(loop_.io()));
      local_client_t client(path);
      server->stop();
    } else {
      try {
        nd::client_acceptor_t server(loop_.io(), path);
        FAIL() << "a 108-byte path was bound";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
      }
    }
  }
}

TEST_F(ClientSocketFile, ModeReplacementAndRemoval) {
  const std::string path = dir_.path() + "/a\"&b";
  const std::string quoted = "\"" + dir_.path() + "/a&\"&&b\"";
  {
    // A socket left by an earlier run is replaced.
    nd::client_acceptor_t stale(loop_.io(), path);
  }
  ::umask(0077);
  { nd::client_acceptor_t stale(loop_.io(), path); }
  {
    auto server = std::make_shared<nd::client_acceptor_t>(loop_.io(), path);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    server->start(std::make_shared<fake_bridge_t>(loop_.io()));
    server->stop();
    server->stop();                              // a second stop does nothing
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);  // stopping keeps the file
  }
  ::umask(0022);
  // Destruction, once the cancelled accept has let go of the server, removes the file.
  EXPECT_TRUE(loop_.run_until([&] { return ::access(path.c_str(), F_OK) != 0; }));
  EXPECT_TRUE(loop_.logged("1 Server on " + quoted + " started"));
  EXPECT_TRUE(loop_.logged("1 Server on " + quoted + " stopped"));
  EXPECT_TRUE(loop_.logged("0 Server on " + quoted + " destroyed"));
}

// A server replaced by one on another spelling of its path removes only the socket it
// bound, never its successor's.
TEST_F(ClientSocketFile, ReplacedServerLeavesItsSuccessorsSocket) {
  const std::string path = dir_.path() + "/s";
  auto bridge = std::make_shared<fake_bridge_t>(loop_.io());
  auto old_server = std::make_shared<nd::client_acceptor_t>(loop_.io(), path);
  old_server->start(bridge);
  old_server->stop();
  auto next = std::make_shared<nd::client_acceptor_t>(loop_.io(), dir_.path() + "/./s");
  next->start(bridge);
  old_server.reset();
  const std::string destroyed = "0 Server on \"" + path + "\" destroyed";
  EXPECT_TRUE(loop_.run_until([&] { return loop_.logged(destroyed); }));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  local_client_t client(path);
  client.send(local_client_t::url_request(1, "http://x.test/"));
  EXPECT_TRUE(loop_.run_until([&] { return bridge->urls.size() == 1; }));
  next->stop();
  next.reset();
  EXPECT_TRUE(loop_.run_until([&] { return ::access(path.c_str(), F_OK) != 0; }));
}

TEST_F(ClientSocketFile, SomethingElseAtThePathIsNeverRemoved) {
  const std::string path = dir_.path() + "/f";
  std::ofstream(path) << "keep";
  EXPECT_THROW(nd::client_acceptor_t(loop_.io(), path), boost::filesystem::filesystem_error);
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

}  // namespace
