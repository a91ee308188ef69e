// The daemon's exit against a stalled cloud service, with the real library: checks and a
// detection notification are in flight and the service holds every reply (the library's own
// HTTP limit lies far beyond the test's deadlines), and SIGTERM or the supervisor's hang-up
// still ends the daemon with its status: nothing on the way out waits for the service, nor for
// a name look-up that the name service never answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkout_paths.h"
#include "nimbusd_fixture.h"

namespace nimbusd_e2e {
namespace {

// The daemon's environment, plus the preloaded name service that never answers for `host`
// and creates the file `mark` as a look-up of it begins.
void add_stalled_lookup(std::vector<std::pair<std::string, std::string>>& env, const std::string& host,
                        const fs::path& mark) {
  env.emplace_back("LD_PRELOAD", testing_support::preload_entry(STALLED_LOOKUP_PATH, mark.parent_path()));
  env.emplace_back("STALLED_LOOKUP_HOST", host);
  env.emplace_back("STALLED_LOOKUP_MARK", mark.string());
  // The sanitizer runtime accepts a preloaded library ahead of it.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const bool has = inherited != nullptr && *inherited != '\0';
  env.emplace_back("ASAN_OPTIONS", std::string(has ? inherited : "") + (has ? ":" : "") + "verify_asan_link_order=0");
}

// A way of ending the daemon, with the status it ends with and its line about the end.
struct way_of_ending {
  const char* name;
  std::function<void(daemon_run_t&)> end;
  int status;
  const char* line;
};
const way_of_ending by_sigterm{"SIGTERM", [](daemon_run_t& d) { d.standin.signal(SIGTERM); }, 107,
                               "Termination signal received, exiting..."};
const way_of_ending by_hang_up{"supervisor hang-up", [](daemon_run_t& d) { d.standin.close(); }, 1, "KeeperD: "};

TEST_F(Nimbusd, ExitsWithoutWaitingForAStalledService) {
  const way_of_ending rows[] = {
      {"SIGTERM", [](daemon_run_t& d) { d.standin.signal(SIGTERM); }, 107,
       "Exit with status 107 (Process terminated by signal)"},
      {"supervisor hang-up", [](daemon_run_t& d) { d.standin.close(); }, 1, "Exit with status 1 ("},
  };
  const auto& paths = cloud_double::names::paths();
  const std::string check_url = cloud_double::names::rest_path(paths.check_url);
  const std::string detection = cloud_double::names::rest_path(paths.flat_data) + "/threat_detect";
  cloud_->behaviour().set_remote_settings(patient_service(cloud_->url()));
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud_double::path_scenario held;
    held.hold_until_released = true;
    cloud_->behaviour().set_scenario(check_url, held);
    cloud_->behaviour().set_scenario(detection, held);
    const cloud_double::release_at_end release(cloud_->behaviour(), {check_url, detection});
    const auto arrived = [&](const std::string& path) {
      std::size_t n = 0;
      for (const auto& r : cloud_->recording().requests())
        n += r.req.path == path ? 1 : 0;
      return n;
    };
    const auto before = arrived(check_url);
    const auto detections_before = arrived(detection);

    auto d = make_run("d" + std::to_string(run++));
    d->start(cloud_env(), {}, false);
    d->standin.serve_config(1, d->config());
    // Once the library has connected, cold checks reach the service and stay there; the
    // daemon answers each with a failure when the library gives up on it.
    local_client_t client(d->socket().string());
    std::uint32_t serial = 0;
    const auto send_cold_check = [&] {
      ++serial;
      client.send(local_client_t::url_request(serial, "http://stalled" + std::to_string(serial) + ".example/"));
    };
    ASSERT_TRUE(testing_support::wait_for([&] {
      send_cold_check();
      return arrived(check_url) > before;
    })) << d->output();
    // A detection notification, whose payload the library sends on the bridge's pool and
    // waits for, and more checks on their way as the daemon is told to end.
    cl::ClientMessage detect;
    detect.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
    auto* event = detect.mutable_detect();
    event->set_origin(qv::APP_SCAN_ENGINE);
    event->set_path("/tmp/eicar");
    event->set_sha1("3395856ce81f2b7382dee72602f798b642f14140");
    event->set_size(68);
    event->mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
    event->mutable_virus()->set_name("EICAR-Test-File");
    client.send(detect);
    for (int i = 0; i < 32; ++i)
      send_cold_check();
    ASSERT_TRUE(testing_support::wait_for([&] {
      return arrived(detection) > detections_before && arrived(check_url) > before + 1;
    })) << d->output();

    row.end(*d);
    int status = -1;
    ASSERT_NO_THROW(status = d->wait_exit()) << "the daemon waits for the service\n" << d->output();
    EXPECT_EQ(status, row.status) << d->output();
    EXPECT_NE(d->output().find(row.line), std::string::npos) << d->output();
  }
  cloud_->behaviour().clear_scenarios();
}

// Start-up: the first configuration's connection to the service meets a service that stalls at
// one of its steps, or a name server that never answers for its host, and holds it for the
// whole test (far beyond the library's HTTP limit).
// SIGTERM or the supervisor's hang-up, sent once the stall holds, ends the daemon with its
// status while the stall still holds: the library never gives up on the stalled step (its
// "failed to connect to" line) before the daemon's own line about the end.
TEST_F(Nimbusd, ExitsDuringStartUpWithoutWaitingForAStalledService) {
  const auto& paths = cloud_double::names::paths();
  const std::string authenticate = cloud_double::names::rest_path(paths.authenticate);
  const std::string settings = cloud_double::names::rest_path(paths.settings);
  // An endpoint of its own that takes the TCP connection and never answers the TLS handshake.
  cloud_double::server_options options;
  options.tls = cloud_double::material_from(testing_support::pki::shared());
  options.endpoints[0].mode = cloud_double::endpoint_mode::stall;
  cloud_double::server silent(std::move(options));
  const auto arrived = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : cloud_->recording().requests())
      n += r.req.path == path ? 1 : 0;
    return n;
  };
  struct stall_t {
    const char* name;
    std::string endpoint;
    std::string held_path;     // empty: the TLS handshake (or the name look-up) stalls
    bool name_lookup = false;  // the name server never answers for the endpoint's host
  };
  // A host whose look-up the preloaded stand-in holds for the life of the daemon.
  const std::string stalled_host = "stalled-lookup.invalid";
  const stall_t stalls[] = {
      {"TLS never answered", silent.url(), ""},
      {"login held", cloud_->url(), authenticate},
      {"settings query held", cloud_->url(), settings},
      {"the service's host name does not resolve in time", "https://" + stalled_host + ":443", "", true},
  };
  const way_of_ending ends[] = {by_sigterm, by_hang_up};
  int run = 0;
  for (const auto& stall : stalls) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(stall.name) + ", " + end.name);
      cloud_->behaviour().clear_scenarios();
      std::vector<std::string> held_paths;
      if (!stall.held_path.empty()) {
        cloud_double::path_scenario held;
        held.hold_until_released = true;
        cloud_->behaviour().set_scenario(stall.held_path, held);
        held_paths.push_back(stall.held_path);
      }
      const cloud_double::release_at_end release(cloud_->behaviour(), held_paths);
      auto d = make_run("s" + std::to_string(run++));
      const auto stalled_before = silent.stalled_connections();
      const auto held_before = stall.held_path.empty() ? 0 : arrived(stall.held_path);
      const fs::path lookup_mark = dir_.path() / ("lookup-" + std::to_string(run));
      const auto stall_holds = [&] {
        if (stall.name_lookup) return fs::exists(lookup_mark);
        return stall.held_path.empty() ? silent.stalled_connections() > stalled_before
                                       : arrived(stall.held_path) > held_before;
      };

      std::vector<std::pair<std::string, std::string>> env = {{"VELINOR_TLS_DIR", tls_->path().string()},
                                                              {"VELINOR_ENDPOINTS", stall.endpoint}};
      if (stall.name_lookup) add_stalled_lookup(env, stalled_host, lookup_mark);
      d->start(env, {}, false);
      d->standin.receive(Tag::GET_CONFIG_REQUEST);
      d->standin.send_config(1, d->config());
      ASSERT_TRUE(testing_support::wait_for(stall_holds)) << d->output();

      end.end(*d);
      int status = -1;
      ASSERT_NO_THROW(status = d->wait_exit()) << "the daemon waits for the service\n" << d->output();
      EXPECT_EQ(status, end.status) << d->output();
      const auto log = read_file(d->log_file());
      const auto ended = log.find(end.line);
      ASSERT_NE(ended, std::string::npos) << log;
      const auto gave_up = log.find("failed to connect to ");
      EXPECT_TRUE(gave_up == std::string::npos || gave_up > ended)
          << "the daemon's event loop waited for the library to give up on the stalled service\n"
          << log;
    }
  }
  cloud_->behaviour().clear_scenarios();
}

// Serving, with only the WebSocket channel's name look-up stalled: the service is at
// "https://localhost:PORT", which the transfers take as the loopback address without asking
// the name service (login, settings and checks work), while the channel's look-up of
// "localhost" never ends. Every way of ending the daemon ends it with its status and its line
// while that look-up still holds: the bridge's teardown never waits for it.
TEST_F(Nimbusd, ExitsWithoutWaitingForTheChannelsStalledNameLookUp) {
  const way_of_ending ends[] = {
      by_sigterm,
      {"SIGINT", [](daemon_run_t& d) { d.standin.signal(SIGINT); }, 107, "Termination signal received, exiting..."},
      by_hang_up,
      {"SIGHUP, then SIGTERM",
       [](daemon_run_t& d) {
         d.standin.signal(SIGHUP);
         d.standin.receive(Tag::GET_CONFIG_REQUEST);
         d.standin.signal(SIGTERM);
       },
       107, "Termination signal received, exiting..."},
  };
  cloud_->behaviour().clear_scenarios();
  cloud_->behaviour().set_remote_settings(patient_service(cloud_->url()));
  int run = 0;
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    auto d = make_run("c" + std::to_string(run));
    const fs::path lookup_mark = dir_.path() / ("channel-lookup-" + std::to_string(run++));
    auto env = cloud_env();
    add_stalled_lookup(env, "localhost", lookup_mark);
    d->start(env, {}, false);
    d->standin.serve_config(1, d->config());
    ASSERT_TRUE(testing_support::wait_for([&] { return fs::exists(lookup_mark); }))
        << "the channel's look-up never began\n"
        << d->output();
    // The login was good and checks are answered: only the channel waits.
    std::uint32_t serial = 0;
    ASSERT_TRUE(testing_support::wait_for([&] {
      const auto answer =
          ask(d->socket(), local_client_t::url_request(++serial, "http://ready.example/", {"10.0.0.9"}));
      return answer.has_url_result() && answer.url_result().result() == qv::EC_OK;
    })) << d->output();

    end.end(*d);
    int status = -1;
    // Each way of ending has its row's verdict: a daemon that does not exit is killed here.
    EXPECT_NO_THROW(status = d->wait_exit()) << "the daemon waits for the channel's look-up\n" << d->output();
    if (status < 0) continue;
    EXPECT_EQ(status, end.status) << d->output();
    const auto log = read_file(d->log_file());
    EXPECT_NE(log.find(end.line), std::string::npos) << log;
    EXPECT_NE(log.find("Exit with status " + std::to_string(end.status) + " ("), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace nimbusd_e2e
