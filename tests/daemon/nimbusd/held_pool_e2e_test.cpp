// The daemon's check pool while what its threads wait for never ends: a client's detection
// sends that the service never takes (the real library against the cloud double, which holds
// them beyond the test's deadlines, under an HTTP limit of the service's settings that lies
// further still) leave the pool to other clients' checks, and clients that leave with checks
// queued behind held ones (the stand-in library holding them) leave no memory behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nimbusd_fixture.h"

namespace nimbusd_e2e {
namespace {

std::size_t requests_to(cloud_double::server& cloud, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : cloud.recording().requests())
    n += r.req.path == path ? 1 : 0;
  return n;
}

long rss_kb(pid_t pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

cl::ClientMessage detection(const std::string& path) {
  cl::ClientMessage message;
  message.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
  auto* event = message.mutable_detect();
  event->set_origin(qv::APP_SCAN_ENGINE);
  event->set_path(path);
  event->set_sha1("3395856ce81f2b7382dee72602f798b642f14140");
  event->set_size(68);
  event->mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  event->mutable_virus()->set_name("EICAR-Test-File");
  return message;
}

class HeldPool : public Nimbusd {
 protected:
  void SetUp() override { cloud_->behaviour().set_remote_settings(patient_service(cloud_->url())); }
  void TearDown() override { cloud_->behaviour().clear_scenarios(); }

  // Starts the daemon and waits until its library has connected: a check is answered.
  std::unique_ptr<daemon_run_t> start_connected(std::vector<std::pair<std::string, std::string>> env) {
    auto d = make_run();
    d->start(std::move(env), {}, false);
    d->standin.serve_config(1, d->config());
    std::uint32_t serial = 0;
    cl::ServerMessage answer;
    EXPECT_TRUE(testing_support::wait_for([&] {
      answer = ask(d->socket(), local_client_t::url_request(++serial, "http://ready.example/", {"10.0.0.9"}));
      return answer.has_url_result() && answer.url_result().result() == qv::EC_OK;
    })) << answer.ShortDebugString()
        << "\n"
        << d->output();
    return d;
  }
};

// One client sends far more detections than the pool has threads, and the service takes none
// of them: another client's cold check is still answered by the service while every send is
// held (they take their share of the pool's threads, never all of them).
TEST_F(HeldPool, AColdCheckIsAnsweredBesideDetectionSendsTheServiceHolds) {
  const std::string detections =
      cloud_double::names::rest_path(cloud_double::names::paths().flat_data) + "/threat_detect";
  cloud_double::path_scenario held;
  held.hold_until_released = true;
  cloud_->behaviour().set_scenario(detections, held);
  const cloud_double::release_at_end release(cloud_->behaviour(), {detections});
  auto d = start_connected(cloud_env());

  // The share of the pool's threads that sends may take, as the daemon says it.
  std::smatch pool;
  const std::string log = read_file(d->log_file());
  ASSERT_TRUE(std::regex_search(log, pool, std::regex("Check pool: ([0-9]+) threads, detection sends take ([0-9]+)")))
      << log;
  const std::size_t share = std::stoul(pool[2]);

  local_client_t sender(d->socket().string());
  for (int i = 0; i < 64; ++i)
    sender.send(detection("/tmp/held/" + std::to_string(i)));
  // The sends hold their share of the threads.
  ASSERT_TRUE(testing_support::wait_for([&] { return requests_to(*cloud_, detections) >= share; })) << d->output();

  local_client_t other(d->socket().string());
  other.send(local_client_t::url_request(7, "http://cold.example/beside-held-sends", {"10.0.0.7"}));
  std::optional<cl::ServerMessage> answer;
  ASSERT_NO_THROW(answer = other.receive()) << "no answer while the sends are held\n" << d->output();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->serial(), 7u);
  EXPECT_EQ(answer->url_result().result(), qv::EC_OK) << answer->ShortDebugString();
  EXPECT_EQ(requests_to(*cloud_, detections), share);  // no thread beyond the share went to a send

  // The stop ends the held sends; the detections still queued are counted in one line. A
  // check after them on the sender's connection, answered from the cache, shows that the
  // daemon has taken them all.
  sender.send(local_client_t::url_request(8, "http://ready.example/", {"10.0.0.9"}));
  ASSERT_NO_THROW(answer = sender.receive()) << d->output();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->serial(), 8u);
  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107) << d->output();
  const std::string after = read_file(d->log_file());
  std::smatch dropped;
  ASSERT_TRUE(std::regex_search(
      after, dropped,
      std::regex(
          R"(Warning: on_detect: ([0-9]+) detections dropped at the stop, still waiting for the service \(([0-9]+) bytes\))")))
      << after;
  EXPECT_EQ(std::stoul(dropped[1]), 64 - share);
  EXPECT_GT(std::stoul(dropped[2]), (64 - share) * detection("/tmp/held/00").ByteSizeLong());
  EXPECT_EQ(occurrences(after, "detections dropped at the stop"), 1u);
}

// Every thread of the pool is held by checks that the library never ends (the stand-in
// library holds them until the daemon stops it). A client comes, asks 4,096 checks of 4 KiB
// URLs (the bound of its checks in flight: the daemon stops reading it) and hangs up, again
// and again: the daemon lets each one go at once, and what its checks took is given back, so
// that the daemon's resident memory stays flat over the rounds.
TEST_F(Nimbusd, ClientsLeavingWithQueuedChecksLeaveNoMemoryBehind) {
  auto d = make_run();
  // A small allocator quarantine under the address sanitizer, so that the resident memory
  // shows what the daemon keeps rather than what the sanitizer holds back.
  d->start({{"FAKE_VELINOR_HOLD_PREFIX", "http://held.example/"},
            {"FAKE_VELINOR_NO_RECORD", "1"},
            {"ASAN_OPTIONS", "quarantine_size_mb=4"}});
  d->standin.serve_config(1, d->config());
  // More held checks than the pool can have threads.
  local_client_t holder(d->socket().string());
  for (std::uint32_t i = 0; i < 64; ++i)
    holder.send(local_client_t::url_request(i, "http://held.example/" + std::to_string(i)));

  const std::string padding(4096, 'x');
  std::uint64_t next = 0;
  const auto round = [&] {
    const auto left = occurrences(read_file(d->log_file()), ": Destroyed");
    {
      local_client_t client(d->socket().string());
      std::string frames;
      for (std::uint32_t i = 0; i < 4096; ++i) {
        const std::string url = "http://leaving.example/" + std::to_string(next++) + "/" + padding;
        frames += testing_support::frame_of(local_client_t::url_request(i, url.substr(0, 4096), {"10.0.0.2"}));
      }
      client.send_raw(frames);
    }
    return testing_support::wait_for([&] { return occurrences(read_file(d->log_file()), ": Destroyed") > left; });
  };
  const pid_t pid = d->standin.pid();
  constexpr int warm_up = 3;
  constexpr int rounds = 20;
  for (int i = 0; i < warm_up; ++i)
    ASSERT_TRUE(round()) << "the daemon did not let the departed client go";
  const long start = rss_kb(pid);
  for (int i = 0; i < rounds; ++i)
    ASSERT_TRUE(round()) << "the daemon did not let the departed client go (round " << i << ")";
  const long end = rss_kb(pid);
  // Each round's checks take about 20 MiB while queued: a daemon that kept them grows by
  // hundreds of MiB over the rounds.
  EXPECT_LT(end, start + 16 * 1024) << "VmRSS " << start << " kB after " << warm_up << " rounds, " << end
                                    << " kB after " << rounds << " more";
  std::cout << "daemon VmRSS: " << start << " kB after " << warm_up << " rounds, " << end << " kB after " << rounds
            << " more\n";
  // The pool's threads were held throughout: the holder has no answer.
  pollfd entry{holder.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 0), 0);

  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107) << d->output();
}

}  // namespace
}  // namespace nimbusd_e2e
