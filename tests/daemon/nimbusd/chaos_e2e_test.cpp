// The whole system against a misbehaving service: tavro-nimbusd with the real library, under
// the stand-in supervisor, while the cloud double answers slowly, answers 5xx, resets
// streams, ends connections with GOAWAY, drops the WebSocket silently and revokes every
// token (so that queries get 401), in two or three rounds. Throughout, verdicts already
// cached are served; every detection handed over during a fault reaches the service once it
// recovers; the library reconnects by itself; the daemon's threads and memory stay flat.
// Real time is shortened through the settings the double announces (WebSocket ping every
// second, payload resend every 2 s, 3 s HTTP time-out, 60 s tokens). Nothing here asserts a
// duration: every step waits for a condition.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nimbusd_fixture.h"

namespace {

using namespace nimbusd_e2e;

constexpr char cached_url[] = "http://chaos.example/known";
constexpr char cached_sha1[] = "3395856ce81f2b7382dee72602f798b642f14140";
// The library reconnects after a 401 once its reconnect delay (60 s, a setting of its own that
// the service does not announce) has passed, or renews its token earlier: generous.
constexpr std::chrono::seconds recovery_deadline{150};

struct process_figures {
  long rss_kb = 0;
  long threads = 0;
};

process_figures figures_of(pid_t pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  process_figures out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("VmRSS:", 0) == 0) out.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) out.threads = std::atol(line.c_str() + 8);
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

class Chaos : public Nimbusd {
 protected:
  void SetUp() override {
    namespace cs = cloud::settings;
    cs::RemoteSettingsT remote;
    remote.connection = std::make_unique<cs::ConnectionT>();
    remote.connection->endpoints = {cloud_->url()};
    remote.connection->http_timeout_ms = 3000;
    remote.check = std::make_unique<cs::CheckT>();
    remote.check->check_url = std::make_unique<cs::CheckUrlT>();
    remote.check->check_file = std::make_unique<cs::CheckFileT>();
    remote.timer = std::make_unique<cs::TimerT>();
    remote.cache = std::make_unique<cs::CacheT>();
    remote.cache->enabled_detects_types = std::make_unique<cs::CacheEnabledDetectsTypesT>();
    remote.cache->enabled_url_types = std::make_unique<cs::CacheEnabledURLTypesT>();
    remote.payload = std::make_unique<cs::PayloadT>();
    remote.payload->enabled_flat_messages = {"threat_detect", "message_batch"};
    remote.payload->resend_period_s = 2;
    remote.payload->resend_delay_s = 1;
    remote.payload_filters = std::make_unique<cs::PayloadFiltersT>();
    remote.statistics = std::make_unique<cs::StatisticsT>();
    remote.websocket = std::make_unique<cs::WebSocketT>();
    remote.websocket->ping_period_s = 1;
    remote.adaptive_timeout_params = std::make_unique<cs::AdaptiveTimeoutParamsT>();
    auto& service = cloud_->behaviour();
    service.set_remote_settings(remote);
    service.set_token_lifetime(std::chrono::seconds(60));
    service.set_url_verdict(cached_url, {0, 1});
    service.set_detect_verdict(cached_sha1, {"EICAR-Test-File", 129});
  }
  void TearDown() override { cloud_->behaviour().clear_scenarios(); }

  // Requests the double received on `path` (a payload path also names the payload).
  static std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : cloud_->recording().requests())
      if (r.req.path == path) ++n;
    return n;
  }
  // The WebSocket connections on which the library has spoken so far.
  static std::set<std::uint64_t> websocket_connections() {
    std::set<std::uint64_t> ids;
    for (const auto& m : cloud_->recording().ws_messages())
      if (m.from_client) ids.insert(m.connection_id);
    return ids;
  }
  // Whether the library speaks on a WebSocket connection that is not among `known`.
  static bool new_websocket(const std::set<std::uint64_t>& known) {
    const auto now = websocket_connections();
    return std::any_of(now.begin(), now.end(), [&](std::uint64_t id) { return !known.count(id); });
  }
};

TEST_F(Chaos, KeepsServingThroughServiceFaultsAndRecoversByItself) {
  const auto& paths = cloud_double::names::paths();
  const std::string check_url_path = cloud_double::names::rest_path(paths.check_url);
  const std::string authenticate_path = cloud_double::names::rest_path(paths.authenticate);
  const std::string flat_prefix = cloud_double::names::rest_path(paths.flat_data) + "/";
  const std::vector<std::string> fault_paths = {check_url_path, cloud_double::names::rest_path(paths.check_detect),
                                                flat_prefix + "threat_detect", flat_prefix + "message_batch"};

  auto d = make_run();
  // A small allocator quarantine under the address sanitizer, so that the resident memory
  // shows what the daemon keeps rather than what the sanitizer holds back.
  auto env = cloud_env();
  const char* inherited = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS", std::string(inherited ? inherited : "") + ":quarantine_size_mb=4");
  d->start(env, {}, false);
  // The library's own lines (debug) in the daemon's log: they say what became of each payload.
  auto config = d->config();
  config.set_debug_sdk(true);
  d->standin.serve_config(1, config);
  const pid_t pid = d->standin.pid();

  std::uint32_t serial = 0;
  const auto url_check = [&](const std::string& url) {
    return ask(d->socket(), local_client_t::url_request(++serial, url, {"10.0.0.9"}));
  };
  const auto file_check = [&] {
    return ask(d->socket(), local_client_t::file_request(++serial, cached_sha1, "/tmp/eicar", 68));
  };
  std::size_t fresh = 0;
  const auto fresh_url = [&] { return "http://chaos.example/fresh/" + std::to_string(++fresh); };
  const auto ok = [](const cl::ServerMessage& m) { return m.has_url_result() && m.url_result().result() == qv::EC_OK; };

  // Warm-up: the library has connected, both verdicts are cached, the WebSocket is open.
  cl::ServerMessage url_answer;
  ASSERT_TRUE(testing_support::wait_for([&] { return ok(url_answer = url_check(cached_url)); }, recovery_deadline))
      << url_answer.DebugString() << d->output();
  cl::ServerMessage file_answer;
  ASSERT_TRUE(testing_support::wait_for([&] {
    file_answer = file_check();
    return file_answer.file_result().virus().name() == "EICAR-Test-File";
  }));
  ASSERT_TRUE(testing_support::wait_for([&] { return !websocket_connections().empty(); }));
  const std::string url_verdict = url_answer.url_result().SerializeAsString();
  const std::string file_verdict = file_answer.file_result().SerializeAsString();
  // The cached verdicts, asked `n` times: how many were served as cached.
  const auto serve_cached = [&](int n) {
    int served = 0;
    for (int i = 0; i < n; ++i) {
      if (url_check(cached_url).url_result().SerializeAsString() == url_verdict) ++served;
      if (file_check().file_result().SerializeAsString() == file_verdict) ++served;
    }
    return served;
  };
  // Under the address sanitizer the daemon's resident memory climbs over its first few
  // thousand answers (the allocator's caches fill) before it levels off: the starting figure
  // is taken after them.
  ASSERT_EQ(serve_cached(1500), 3000);
  const auto start = figures_of(pid);

  // Detections handed to the daemon, each with its own path; the library's log says whether
  // it sent each at once or kept it for a resend.
  std::vector<std::string> detections;
  const auto sent_or_kept = [&] {
    const auto log = read_file(d->log_file());
    return occurrences(log, "payload was sent sucessfully to threat_detect") +
           occurrences(log, "save threat_detect for later resend");
  };
  int round = 0;
  const auto detect = [&](const std::string& stage, int n) {
    const auto before = sent_or_kept();
    for (int i = 0; i < n; ++i) {
      detections.push_back("/tmp/chaos/" + std::to_string(round) + "/" + stage + "/" + std::to_string(i));
      cl::ClientMessage message;
      message.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
      auto* event = message.mutable_detect();
      event->set_origin(qv::APP_SCAN_ENGINE);
      event->set_path(detections.back());
      event->set_sha1(cached_sha1);
      event->set_size(68);
      event->mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
      event->mutable_virus()->set_name("EICAR-Test-File");
      local_client_t(d->socket().string()).send(message);
    }
    // The library has taken every one of them before the stage ends.
    EXPECT_TRUE(testing_support::wait_for([&] { return sent_or_kept() >= before + n; })) << stage;
  };

  struct stage_figures {
    std::string name;
    int served = 0;
    int asked = 0;
    process_figures daemon;
  };
  std::vector<stage_figures> figures;
  const auto during = [&](const std::string& name) {
    figures.push_back({"round " + std::to_string(round) + ", " + name, serve_cached(10), 20, figures_of(pid)});
    EXPECT_EQ(figures.back().served, figures.back().asked) << name;
  };

  // One round of every fault, in this order; the test runs it twice (three times after a burst).
  std::map<std::string, std::string> delivered;  // detection -> "threat_detect" or "message_batch"
  const auto fault_round = [&] {
    ++round;
    SCOPED_TRACE("round " + std::to_string(round));
    // 1. The WebSocket goes silent (no pong, nothing at all): the library notices the missing
    //    pong and opens a new channel.
    {
      const auto known = websocket_connections();
      cloud_->ws_go_silent();
      during("websocket silent");
      EXPECT_TRUE(testing_support::wait_for([&] { return new_websocket(known); })) << "no new WebSocket";
    }

    // 2. Every token is revoked: the next query is answered 401. The library drops its token
    //    and its channel, and gets a new token by itself (renewal or reconnect).
    const auto websockets_before_401 = websocket_connections();
    {
      const auto queried = requests_to(check_url_path);
      const auto logins = requests_to(authenticate_path);
      // (Again, should a token renewal have come between the revocation and the check.)
      EXPECT_TRUE(testing_support::wait_for([&] {
        cloud_->behaviour().revoke_tokens();
        return !ok(url_check(fresh_url()));
      }));
      EXPECT_GT(requests_to(check_url_path), queried);
      during("401");
      detect("401", 3);
      // A new login first (watched at the double, so that the daemon is not asked thousands of
      // times meanwhile), then the service answers checks again.
      EXPECT_TRUE(testing_support::wait_for([&] { return requests_to(authenticate_path) > logins; }, recovery_deadline))
          << "no new login after the 401";
      // The login seen above may be a renewal that came between two revocations of the loop
      // above: its token is revoked too, so the next check meets a 401 again and the library
      // reconnects after its own reconnect delay. Give that the same deadline as the login.
      cl::ServerMessage answer;
      const std::string probe = fresh_url();
      EXPECT_TRUE(testing_support::wait_for([&] { return ok(answer = url_check(probe)); }, recovery_deadline))
          << "no answer of the service after the 401: " << answer.DebugString();
    }

    // 3. Faults of the checks and payload queries, one after the other. Each stage first shows
    //    that the fault is in force: a check of a new URL reaches the double and fails (GOAWAY
    //    answers first, so that check succeeds, and the next one needs a new connection).
    struct rest_fault {
      const char* name;
      cloud_double::path_scenario scenario;
      bool fresh_check_fails;
    };
    cloud_double::path_scenario slow;
    slow.delay = std::chrono::milliseconds(1500);  // beyond the check's time-out, within the HTTP one
    cloud_double::path_scenario reset;
    reset.act = cloud_double::action::reset;
    cloud_double::path_scenario goaway;
    goaway.act = cloud_double::action::goaway;
    const std::vector<rest_fault> faults = {{"slow", slow, true},
                                            {"503", cloud_double::path_scenario::status_only(503), true},
                                            {"RST_STREAM", reset, true},
                                            {"GOAWAY", goaway, false}};
    for (const auto& fault : faults) {
      SCOPED_TRACE(fault.name);
      for (const auto& path : fault_paths)
        cloud_->behaviour().set_scenario(path, fault.scenario);
      const auto queried = requests_to(check_url_path);
      const auto connections = cloud_->recording().connection_count();
      if (fault.fresh_check_fails) {
        EXPECT_FALSE(ok(url_check(fresh_url())));
      } else {
        // On a loaded machine a check may miss the library's own time-out: ask until answered.
        EXPECT_TRUE(testing_support::wait_for([&] { return ok(url_check(fresh_url())); }));
      }
      EXPECT_TRUE(testing_support::wait_for([&] { return requests_to(check_url_path) > queried; }));
      during(fault.name);
      detect(fault.name, 3);
      if (!fault.fresh_check_fails) {
        // After the GOAWAY the library opens a new connection by itself. It may have had more
        // than one open (the double ends each after its first request under this fault), so
        // checks are asked until one is answered over a connection opened since.
        EXPECT_TRUE(testing_support::wait_for([&] {
          return ok(url_check(fresh_url())) && cloud_->recording().connection_count() > connections;
        })) << cloud_->recording().connection_count()
            << " connections, " << connections << " before the fault";
      }
      cloud_->behaviour().clear_scenarios();
    }

    // 4. Recovery: the channel dropped at the 401 is open again, new checks are answered by the
    //    service, and every detection has reached it (at once or through a resend batch).
    EXPECT_TRUE(testing_support::wait_for([&] { return new_websocket(websockets_before_401); }, recovery_deadline))
        << "no WebSocket after the 401";
    EXPECT_TRUE(testing_support::wait_for([&] { return ok(url_check(fresh_url())); }));
    const auto all_delivered = [&] {
      for (const auto& p : cloud_->behaviour().payloads()) {
        for (const auto& path : detections)
          if (p.body.find(path) != std::string::npos) delivered.emplace(path, p.name);
      }
      return delivered.size() == detections.size();
    };
    EXPECT_TRUE(testing_support::wait_for(all_delivered, std::chrono::seconds(60)));
    for (const auto& path : detections)
      EXPECT_TRUE(delivered.count(path)) << path << " never reached the service";
    during("recovered");

    // Threads: back to the count before the faults once the short-lived ones have ended.
    process_figures end;
    EXPECT_TRUE(testing_support::wait_for([&] { return (end = figures_of(pid)).threads <= start.threads; }))
        << "threads " << start.threads << " -> " << end.threads;
    return figures_of(pid);
  };

  // Memory: a leak per fault or per check grows the resident memory in every round; a burst
  // of work on a loaded machine raises it in one round only, since under the address
  // sanitizer the resident memory keeps the allocator's high-water mark (seen in CI runs:
  // +73 MiB in the first round while the library waited out its reconnect delay, +52 MiB in
  // the second round's slow replies). So the second round ends within a small bound of the
  // first, or else a third one within that bound of the second. (A leak that lasts to the
  // exit also fails the leak check then.)
  constexpr long bound_kb = 24 * 1024;
  const process_figures first = fault_round();
  const process_figures second = fault_round();
  process_figures end = second;
  long growth_kb = second.rss_kb - first.rss_kb;
  if (growth_kb >= bound_kb) {
    end = fault_round();
    growth_kb = std::min(growth_kb, end.rss_kb - second.rss_kb);
  }
  EXPECT_LT(growth_kb, bound_kb) << "VmRSS " << start.rss_kb << " kB at the start, then after each round "
                                 << first.rss_kb << ", " << second.rss_kb << " and " << end.rss_kb << " kB";

  std::size_t resent = 0;
  for (const auto& [path, name] : delivered)
    if (name == "message_batch") ++resent;
  const auto log = read_file(d->log_file());
  std::ostringstream report;
  report << "chaos figures (" << serial << " checks):\n";
  for (const auto& f : figures)
    report << "  " << f.name << ": cached verdicts served " << f.served << "/" << f.asked << "; daemon VmRSS "
           << f.daemon.rss_kb << " kB, " << f.daemon.threads << " threads\n";
  report << "  detections: " << detections.size() << " handed over, " << delivered.size() << " delivered, " << resent
         << " of them through a resend batch\n"
         << "  library: " << occurrences(log, "client connected to endpoint") << " connections, "
         << occurrences(log, "token is about to expire, try to relogin") << " token renewals, "
         << occurrences(log, "save threat_detect for later resend") << " payloads kept for a resend\n"
         << "  daemon: VmRSS " << start.rss_kb << " kB -> " << first.rss_kb << " kB -> " << second.rss_kb << " kB -> "
         << end.rss_kb << " kB, threads " << start.threads << " -> " << end.threads << "\n";
  std::cout << report.str();

  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107) << d->output();
}

}  // namespace
