// tavro-nimbusd as the suite runs it: started by the stand-in supervisor on an inherited
// socket, its log copied to the supervisor's pipe (and, before any log is configured, to
// standard error), asked by the stand-in local client, its library pointed at the cloud double.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nimbusd_fixture.h"

namespace {

using namespace nimbusd_e2e;

TEST_F(Nimbusd, StandaloneCommandLine) {
  const std::string daemon = "env -u COM_TAVRO_MONITOR " + testing_support::shell_word(NIMBUSD_PATH);
  const auto version = run(daemon + " --version 2>&1; echo status=$?");
  EXPECT_NE(version.find("11.1.9.2604301307"), std::string::npos) << version;
  EXPECT_NE(version.find("status=0"), std::string::npos) << version;
  EXPECT_EQ(version.find("NimbusD "), std::string::npos) << version;
  const auto help = run(daemon + " --help 2>&1; echo status=$?");
  EXPECT_NE(help.find("COM_TAVRO_MONITOR"), std::string::npos) << help;
  EXPECT_NE(help.find("man tavro-nimbusd"), std::string::npos) << help;
  EXPECT_NE(help.find("status=0"), std::string::npos) << help;
  const auto bare = run(daemon + " 2>&1; echo status=$?");
  EXPECT_NE(bare.find("status=1"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("NimbusD "), std::string::npos) << bare;
}

TEST_F(Nimbusd, ServesChecksReportsAndEndsOnSigterm) {
  auto d = make_run();
  d->start(cloud_env());
  d->standin.serve_config(1, d->config());
  EXPECT_TRUE(d->wait_output("Notice: NimbusD 11.1.9.2604301307"));

  const auto url = ask(d->socket(), local_client_t::url_request(7, "http://e2e.example/page", {"10.0.0.1"}));
  EXPECT_EQ(url.tag(), cl::ServerMessage::CHECK_URL_RESPONSE);
  EXPECT_EQ(url.serial(), 7u);
  EXPECT_TRUE(url.has_url_result());
  const auto file =
      ask(d->socket(), local_client_t::file_request(8, "3395856ce81f2b7382dee72602f798b642f14140", "/tmp/x", 68));
  EXPECT_EQ(file.tag(), cl::ServerMessage::CHECK_FILE_RESPONSE);
  EXPECT_EQ(file.serial(), 8u);
  EXPECT_TRUE(file.has_file_result());

  // Both connections were counted and reported to the supervisor.
  std::uint32_t opened = 0;
  ASSERT_TRUE(testing_support::wait_for([&] {
    const auto stat = d->standin.receive(Tag::MY_STAT_NOTIFICATION);
    opened += stat.stat().connections().in();
    return opened >= 2;
  }));

  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107);
  const auto output = d->output();
  EXPECT_NE(output.find("Notice: Termination signal received, exiting..."), std::string::npos) << output;
  EXPECT_NE(output.find("Notice: Exit with status 107 (Process terminated by signal)"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(d->socket())));
  EXPECT_NE(read_file(d->log_file()).find("Exit with status 107 (Process terminated by signal)"), std::string::npos);
}

// Every exit status of the design, each with its line: one test per case, so that each daemon
// run has the whole time-out of a test to itself on a busy machine.
struct exit_case {
  const char* name;     // letters, digits and blanks
  const char* monitor;  // COM_TAVRO_MONITOR instead of the inherited descriptor
  std::function<void(daemon_run_t&)> act;
  int status;
  std::vector<std::string> lines;
};

void PrintTo(const exit_case& c, std::ostream* out) {
  *out << c.name;
}

std::vector<exit_case> exit_cases() {
  const std::string bad_cast = "Error: bad lexical cast: source type value could not be interpreted as target";
  const std::string status_125 = "Exit with status 125 (";
  return {
      {"empty descriptor", "", nullptr, 125, {bad_cast, status_125}},
      {"letters", "abc", nullptr, 125, {bad_cast, status_125}},
      {"trailing text", "12x", nullptr, 125, {bad_cast, status_125}},
      {"beyond int", "99999999999", nullptr, 125, {bad_cast, status_125}},
      {"SIGTERM before the configuration",
       nullptr,
       [](daemon_run_t& d) {
         d.standin.receive(Tag::GET_CONFIG_REQUEST);
         d.standin.signal(SIGTERM);
       },
       107,
       {"Notice: Termination signal received, exiting...", "Exit with status 107 (Process terminated by signal)"}},
      {"SIGINT when serving",
       nullptr,
       [](daemon_run_t& d) {
         d.standin.serve_config(1, d.config());
         d.standin.signal(SIGINT);
       },
       107,
       {"Notice: Termination signal received, exiting...", "Exit with status 107 (Process terminated by signal)"}},
      {"supervisor link closed",
       nullptr,
       [](daemon_run_t& d) {
         d.standin.serve_config(1, d.config());
         d.standin.close();
       },
       1,
       {"Error: KeeperD: ", "Exit with status 1 ("}},
      {"revision 0",
       nullptr,
       [](daemon_run_t& d) {
         d.standin.receive(Tag::GET_CONFIG_REQUEST);
         d.standin.send_config(0, d.config());
       },
       1,
       {"GET_CONTEXT_RESPONSE", "Exit with status 1 ("}},
      {"run-as user unknown",
       nullptr,
       [](daemon_run_t& d) {
         auto config = d.config();
         config.mutable_run_as_user()->Clear();
         config.mutable_run_as_user()->set_name("nd-no-such-user");
         d.standin.receive(Tag::GET_CONFIG_REQUEST);
         d.standin.send_config(1, config);
       },
       101,
       {"getpwnam(\"nd-no-such-user\")", "Exit with status 101 ("}},
      {"cache folder without its parent",
       nullptr,
       [](daemon_run_t& d) {
         auto config = d.config();
         config.set_cache_dir(config.cache_dir() + "/missing/cache");
         d.standin.receive(Tag::GET_CONFIG_REQUEST);
         d.standin.send_config(1, config);
       },
       102,
       {"Error: ", "Exit with status 102 (Invalid configuration)"}},
      {"run-as user changed without a switch",
       nullptr,
       [](daemon_run_t& d) {
         d.standin.serve_config(1, d.config());
         auto config = d.config();
         config.mutable_run_as_user()->set_uid(static_cast<std::int64_t>(::getuid()) + 1);
         d.standin.send_config(2, config);
       },
       102,
       {"Error: RunAsUser changed", "Exit with status 102 (Invalid configuration)"}},
  };
}

class ExitStatus : public Nimbusd, public ::testing::WithParamInterface<exit_case> {};

TEST_P(ExitStatus, EndsWithItsStatusAndLine) {
  const auto& c = GetParam();
  auto d = make_run();
  auto env = cloud_env();
  if (c.monitor) env.emplace_back("COM_TAVRO_MONITOR", c.monitor);
  d->start(env);
  if (c.act) c.act(*d);
  EXPECT_EQ(d->wait_exit(), c.status);
  const auto output = d->output();
  for (const auto& line : c.lines)
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}

// A case's name as a test's name: "run-as user unknown" -> "RunAsUserUnknown".
std::string test_name(const std::string& words) {
  std::string name;
  bool word_start = true;
  for (const char ch : words) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c)) {
      word_start = true;
      continue;
    }
    name += static_cast<char>(word_start ? std::toupper(c) : c);
    word_start = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Nimbusd, ExitStatus, ::testing::ValuesIn(exit_cases()),
                         [](const ::testing::TestParamInfo<exit_case>& info) { return test_name(info.param.name); });

// A text of the configuration that the daemon hands on as a C string (a path to the system, a
// user name to the user database) and that holds a NUL byte: refused as a value that cannot
// be applied, in the first configuration and in a changed one, with a line that names the
// field; never applied as the text before the NUL (no socket, log file or cache folder made
// at that path, no other user).
struct nul_text_case {
  std::string field;  // as the refusal names it
  bool changed;       // in a changed configuration (revision 2) rather than the first
  int status;
};

void PrintTo(const nul_text_case& c, std::ostream* out) {
  *out << c.field << (c.changed ? " changed" : " first");
}

std::vector<nul_text_case> nul_text_cases() {
  std::vector<nul_text_case> cases;
  for (const bool changed : {false, true}) {
    for (const char* field : {"client_socket_path", "actual_log.path", "actual_log.ident", "cache_dir"})
      cases.push_back({field, changed, 102});
    // Like a user that the user database does not hold: outside the steps of applying the
    // first configuration (101), a changed one that cannot be applied (102).
    cases.push_back({"run_as_user.name", changed, changed ? 102 : 101});
  }
  return cases;
}

class ConfigTextWithANulByte : public Nimbusd, public ::testing::WithParamInterface<nul_text_case> {};

TEST_P(ConfigTextWithANulByte, IsRefusedNeverAppliedAsTheTextBeforeIt) {
  const auto& c = GetParam();
  auto d = make_run();
  const fs::path dir = d->socket().parent_path();
  auto config = d->config();
  // The text before the NUL, a usable value of its own; a path that must stay unmade.
  std::string prefix;
  fs::path unmade;
  const auto with_nul = [&] { return prefix + std::string("\0.x", 3); };
  if (c.field == "client_socket_path") {
    unmade = dir / "nul-s";
    prefix = unmade.string();
    config.set_client_socket_path(with_nul());
  } else if (c.field == "actual_log.path") {
    unmade = dir / "nul.log";
    prefix = unmade.string();
    config.mutable_actual_log()->set_path(with_nul());
  } else if (c.field == "actual_log.ident") {
    prefix = "nimbusd-nul";
    config.mutable_actual_log()->Clear();
    config.mutable_actual_log()->set_type(qv::Log::SYSLOG);
    config.mutable_actual_log()->set_ident(with_nul());
  } else if (c.field == "cache_dir") {
    unmade = dir / "nul-cache";
    prefix = unmade.string();
    config.set_cache_dir(with_nul());
  } else {
    const passwd* self = ::getpwuid(::getuid());
    ASSERT_NE(self, nullptr);
    prefix = self->pw_name;
    config.mutable_run_as_user()->Clear();
    config.mutable_run_as_user()->set_name(with_nul());
  }

  d->start(cloud_env());
  if (c.changed) {
    d->standin.serve_config(1, d->config());
    d->standin.send_config(2, config);
  } else {
    d->standin.receive(Tag::GET_CONFIG_REQUEST);
    d->standin.send_config(1, config);
  }
  int status = -1;
  EXPECT_NO_THROW(status = d->wait_exit()) << "the configuration was applied\n" << d->output();
  EXPECT_EQ(status, c.status);
  const auto output = d->output();
  const std::string refusal =
      "Error: " + c.field + " holds a NUL byte at offset " + std::to_string(prefix.size()) + ": " + prefix + "\\x00.x";
  EXPECT_NE(output.find(refusal), std::string::npos) << refusal << "\n" << output;
  EXPECT_NE(output.find("Exit with status " + std::to_string(c.status) + " ("), std::string::npos) << output;
  if (!unmade.empty()) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(unmade))) << unmade << " was made";
  }
}

INSTANTIATE_TEST_SUITE_P(Nimbusd, ConfigTextWithANulByte, ::testing::ValuesIn(nul_text_cases()),
                         [](const ::testing::TestParamInfo<nul_text_case>& info) {
                           return test_name(info.param.field + (info.param.changed ? " changed" : " first"));
                         });

TEST_F(Nimbusd, SighupAsksAgainAndTheResentRevisionReopensTheLogFile) {
  auto d = make_run();
  d->start(cloud_env());
  // Before the first configuration a SIGHUP asks once more; the first usable answer counts.
  d->standin.receive(Tag::GET_CONFIG_REQUEST);
  d->standin.signal(SIGHUP);
  d->standin.receive(Tag::GET_CONFIG_REQUEST);
  d->standin.send_config(1, d->config());
  EXPECT_EQ(d->standin.receive(Tag::MY_INFO_NOTIFICATION).config_revision(), 1u);

  d->standin.signal(SIGHUP);
  d->standin.receive(Tag::GET_CONFIG_REQUEST);
  EXPECT_TRUE(d->wait_output("Notice: SIGHUP received, config will be ordered from KeeperD"));
  // The log file is moved away (as a rotation does); the revision in force sent again opens
  // a new file at the configured path.
  const fs::path rotated = d->log_file().string() + ".1";
  fs::rename(d->log_file(), rotated);
  d->standin.send_config(1, d->config());
  EXPECT_TRUE(d->wait_output("Debug: Reopen log file"));
  ASSERT_TRUE(testing_support::wait_for([&] { return fs::exists(d->log_file()); }));
  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107);
  EXPECT_NE(read_file(d->log_file()).find("Exit with status 107"), std::string::npos);
  EXPECT_EQ(read_file(rotated).find("Exit with status 107"), std::string::npos);
  EXPECT_NE(read_file(rotated).find("Context ready"), std::string::npos);
}

TEST_F(Nimbusd, NewRevisionMovesTheClientSocketAndTheLog) {
  auto d = make_run();
  d->start(cloud_env());
  d->standin.serve_config(1, d->config());
  EXPECT_TRUE(ask(d->socket(), local_client_t::url_request(1, "http://e2e.example/a")).has_url_result());

  auto config = d->config();
  const fs::path moved = d->socket().string() + "2";
  const fs::path moved_log = d->log_file().string() + ".new";
  config.set_client_socket_path(moved.string());
  config.mutable_actual_log()->set_path(moved_log.string());
  config.set_log_level(qv::LOG_LEVEL_INFO);
  d->standin.send_config(2, config);
  EXPECT_EQ(d->standin.receive(Tag::MY_INFO_NOTIFICATION).config_revision(), 2u);
  EXPECT_TRUE(d->wait_output("Server on \"" + d->socket().string() + "\" stopped"));
  EXPECT_TRUE(testing_support::wait_for([&] { return !fs::exists(fs::symlink_status(d->socket())); }));
  EXPECT_TRUE(ask(moved, local_client_t::url_request(2, "http://e2e.example/b")).has_url_result());

  // Another spelling of the same path: the server it replaces leaves the new socket alone.
  const fs::path same = d->socket().parent_path() / "." / moved.filename();
  config.set_client_socket_path(same.string());
  d->standin.send_config(3, config);
  EXPECT_EQ(d->standin.receive(Tag::MY_INFO_NOTIFICATION).config_revision(), 3u);
  EXPECT_TRUE(d->wait_output("Server on \"" + same.string() + "\" started"));
  // A report sent after the revision: the replaced server has been destroyed by then.
  d->standin.receive(Tag::MY_STAT_NOTIFICATION);
  EXPECT_TRUE(ask(moved, local_client_t::url_request(3, "http://e2e.example/c")).has_url_result());

  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107);
  // At Info, the new file has the new server's line and no Debug line.
  const auto log = read_file(moved_log);
  EXPECT_NE(log.find("Server on \"" + moved.string() + "\" started"), std::string::npos) << log;
  EXPECT_EQ(log.find("Debug:"), std::string::npos) << log;
}

// Clients connect and hang up without a pause, others ask checks, while every new revision
// moves the client socket between two paths: a connection that the replaced server had
// accepted when it stopped is served or closed, never an error of the daemon; every
// revision's socket answers, no check gets a wrong answer or none in time, and SIGTERM ends
// the daemon as ever.
TEST_F(Nimbusd, MovesTheClientSocketWhileClientsComeAndGo) {
  auto d = make_run();
  d->start(cloud_env());
  auto config = d->config();
  config.set_log_level(qv::LOG_LEVEL_INFO);  // a line per connection would swamp the log
  d->standin.serve_config(1, config);
  const std::string paths[2] = {d->socket().string(), d->socket().string() + "2"};

  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> unanswered{0};
  // Ended however the test ends.
  struct clients_t {
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    void end() {
      done = true;
      for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    }
    ~clients_t() { end(); }
  } clients;
  for (unsigned c = 0; c < 16; ++c) {
    clients.threads.emplace_back([&, c] {
      for (std::uint32_t n = 0; !clients.done; ++n) {
        std::optional<local_client_t> client;
        try {
          client.emplace(paths[(n + c) % 2]);
        } catch (const boost::system::system_error&) {
          continue;  // nobody listens at that path right now
        }
        ++connections;
        if (c % 4 != 0) continue;  // hangs up at once
        // A client asking a check: one whose connection was taken gets its answer.
        try {
          client->send(local_client_t::url_request(n, "http://churn.example/" + std::to_string(n)));
        } catch (const boost::system::system_error&) {
          continue;  // left in the backlog of a server that stopped: reset, never taken
        }
        try {
          // Nothing: reset in the backlog likewise. A wrong answer, or none in time, is a fault.
          if (const auto answer = client->receive()) ++(answer->serial() == n ? answered : unanswered);
        } catch (const std::exception&) {
          ++unanswered;
        }
      }
    });
  }

  constexpr std::uint32_t moves = 24;
  for (std::uint32_t revision = 2; revision < 2 + moves && !HasFailure(); ++revision) {
    const std::string& path = paths[revision % 2];
    config.set_client_socket_path(path);
    const auto connections_before = connections.load();
    ASSERT_TRUE(testing_support::wait_for([&] { return connections > connections_before; }))
        << "no connection was taken since the last move";
    try {
      d->standin.send_config(revision, config);
      EXPECT_EQ(d->standin.receive(Tag::MY_INFO_NOTIFICATION).config_revision(), revision);
      EXPECT_TRUE(ask(path, local_client_t::url_request(revision, "http://e2e.example/moved")).has_url_result());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "revision " << revision << ": " << e.what() << "\n" << d->output();
    }
  }
  clients.end();

  EXPECT_GT(answered, 0u);
  EXPECT_EQ(unanswered, 0u);
  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107);
  const auto output = d->output();
  EXPECT_EQ(output.find("Error: "), std::string::npos) << output;
  EXPECT_NE(output.find("Exit with status 107 (Process terminated by signal)"), std::string::npos) << output;
}

// The groups the user database gives the user (its primary group included).
std::set<gid_t> groups_of(const char* name, gid_t gid) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(name, gid, groups.data(), &count);
  }
  groups.resize(static_cast<std::size_t>(count));
  return {groups.begin(), groups.end()};
}

std::string status_line(pid_t pid, const std::string& key) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

std::set<gid_t> numbers(const std::string& text) {
  std::istringstream words(text);
  std::set<gid_t> out;
  for (gid_t value; words >> value;)
    out.insert(value);
  return out;
}

TEST_F(Nimbusd, SwitchesToTheRunAsUserWhenStartedAsRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  auto d = make_run();
  auto config = d->config();
  config.mutable_run_as_user()->Clear();
  config.mutable_run_as_user()->set_name("nobody");
  auto env = cloud_env();
  // The leak checker cannot stop the threads of a process that gave up root.
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  d->start(env);
  d->standin.serve_config(1, config);
  const uid_t uid = 65534;
  const gid_t gid = 65534;
  const std::string ids = "\t65534\t65534\t65534\t65534";
  EXPECT_EQ(status_line(d->standin.pid(), "Uid"), ids);
  EXPECT_EQ(status_line(d->standin.pid(), "Gid"), ids);
  const auto groups = numbers(status_line(d->standin.pid(), "Groups"));
  EXPECT_EQ(groups, groups_of("nobody", gid));
  EXPECT_EQ(groups.count(0), 0u);
  EXPECT_TRUE(d->wait_output("Debug: Run as user 65534:65534"));
  struct stat st {};
  ASSERT_EQ(::stat(config.cache_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  ASSERT_EQ(::stat(d->log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ask(d->socket(), local_client_t::url_request(1, "http://e2e.example/a")).has_url_result());

  // Another run-as user now needs a restart: status 0.
  auto changed = config;
  changed.mutable_run_as_user()->Clear();
  changed.mutable_run_as_user()->set_uid(0);
  d->standin.send_config(2, changed);
  EXPECT_EQ(d->wait_exit(), 0);
  const auto output = d->output();
  EXPECT_NE(output.find("Debug: RunAsUser changed"), std::string::npos) << output;
  EXPECT_NE(output.find("Notice: Will restart for config changes to take effect"), std::string::npos) << output;
  EXPECT_NE(output.find("Exit with status 0 (Success)"), std::string::npos) << output;
}

// A log file that cannot be opened again when the revision in force is sent again (a rotation
// moved it where the daemon, which gave up root, cannot create it; its folder gone) leaves
// the daemon serving, writing on to the file it has open, with a warning there that says why.
TEST_F(Nimbusd, ALogThatCannotBeReopenedOnAReSendIsKept) {
  struct reopen_case {
    const char* name;
    bool run_as_nobody;
    // Moves the log away after the first configuration; answers the file it went to.
    fs::path (*move)(const fs::path& log);
  };
  const reopen_case cases[] = {
      {"renamed away after a switch to another user", true,
       [](const fs::path& log) {
         const fs::path rotated = log.string() + ".1";
         fs::rename(log, rotated);
         return rotated;
       }},
      {"folder gone", false,
       [](const fs::path& log) {
         const fs::path gone = log.parent_path().string() + ".gone";
         fs::rename(log.parent_path(), gone);
         return gone / log.filename();
       }},
  };
  std::string skipped;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.run_as_nobody && ::getuid() != 0) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
      continue;
    }
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    auto d = make_run("d" + std::to_string(i));
    auto config = d->config();
    const fs::path logs = d->log_file().parent_path() / "logs";
    fs::create_directories(logs);
    config.mutable_actual_log()->set_path((logs / "nimbusd.log").string());
    auto env = cloud_env();
    if (c.run_as_nobody) {
      config.mutable_run_as_user()->Clear();
      config.mutable_run_as_user()->set_name("nobody");
      // The leak checker cannot stop the threads of a process that gave up root.
      env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    }
    d->start(env);
    d->standin.serve_config(1, config);
    if (c.run_as_nobody) {
      EXPECT_TRUE(d->wait_output("Debug: Run as user 65534:65534"));
    }

    const fs::path moved = c.move(config.actual_log().path());
    d->standin.send_config(1, config);
    ASSERT_TRUE(d->wait_output("Warning: Log file not reopened, the open one is kept: Cannot create log"))
        << d->output();
    EXPECT_TRUE(ask(d->socket(), local_client_t::url_request(1, "http://e2e.example/a")).has_url_result());
    d->standin.signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(), 107);
    EXPECT_FALSE(fs::exists(config.actual_log().path()));
    const auto log = read_file(moved);
    EXPECT_NE(log.find("Warning: Log file not reopened, the open one is kept: Cannot create log"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Exit with status 107"), std::string::npos) << log;
  }
  if (!skipped.empty()) GTEST_SKIP() << "needs root: " << skipped;
}

// A daemon that did not switch users leaves the owners in a new cache directory as they are.
TEST_F(Nimbusd, NewCacheDirectoryKeepsItsOwnersWithoutAUserSwitch) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  auto d = make_run();
  const fs::path tree = dir_.path() / "tree";
  fs::create_directories(tree / "sub");
  std::ofstream((tree / "sub" / "f").string()) << "f";
  for (const fs::path& p : {tree, tree / "sub", tree / "sub" / "f"})
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
  d->start(cloud_env());
  d->standin.serve_config(1, d->config());
  auto config = d->config();
  config.set_cache_dir(tree.string());
  d->standin.send_config(2, config);
  EXPECT_EQ(d->standin.receive(Tag::MY_INFO_NOTIFICATION).config_revision(), 2u);
  for (const fs::path& p : {tree, tree / "sub", tree / "sub" / "f"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
  }
  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107);
}

TEST_F(Nimbusd, CannotSwitchWithoutTheRightToDoSo) {
  if (::getuid() != 0 || run("command -v setpriv").empty()) GTEST_SKIP() << "needs root and setpriv";
  fs::permissions(dir_.path(), fs::perms::all);
  auto d = make_run();
  fs::permissions(dir_.path() / "d", fs::perms::all);
  auto config = d->config();
  config.mutable_run_as_user()->set_uid(0);
  auto env = cloud_env();
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  d->start(env, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  d->standin.receive(Tag::GET_CONFIG_REQUEST);
  d->standin.send_config(1, config);
  EXPECT_EQ(d->wait_exit(), 102);
  const auto output = d->output();
  EXPECT_NE(output.find("Error: Can not run as user 0"), std::string::npos) << output;
  EXPECT_NE(output.find("Exit with status 102 (Invalid configuration)"), std::string::npos) << output;
}

// The last Error line of the output: the one that says why the daemon ended.
std::string last_error_line(const std::string& output) {
  std::istringstream lines(output);
  std::string last;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Error: ", 0) == 0) last = line;
  return last;
}

// With the real library and a TLS folder whose material does not load, or whose certificate
// and key cannot serve together: the first configuration fails while the daemon applies it. The supervisor hears no
// "applied" (MY_INFO_NOTIFICATION) before the exit with status 102, no client is ever accepted, and the line that ends
// the daemon names the file and what is wrong with it.
TEST_F(Nimbusd, TlsMaterialThatDoesNotLoadEndsTheFirstConfigurationBeforeItIsReported) {
  struct tls_case {
    const char* name;
    const char* file;
    void (*spoil)(const fs::path& file);
    std::string says;  // after the file's path in the last Error line; empty: the path alone
  };
  const auto remove = [](const fs::path& file) { fs::remove(file); };
  const auto empty = [](const fs::path& file) { std::ofstream(file, std::ios::trunc).flush(); };
  const tls_case cases[] = {
      {"CA file missing", "ca.pem", remove, " missing"},
      {"CA file a folder", "ca.pem",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       " unreadable (not a regular file)"},
      {"CA file empty", "ca.pem", empty, " empty"},
      {"client certificate missing", "client.pem", remove, " missing"},
      {"client key empty", "client.key", empty, " empty"},
      {"client key not PEM", "client.key", [](const fs::path& file) { std::ofstream(file) << "not a key\n"; }, ""},
      // Each loads, but the pair cannot serve: no handshake with it would ever succeed.
      {"client key of another pair", "client.key",
       [](const fs::path& file) {
         std::ofstream(file, std::ios::trunc) << testing_support::pki::shared().other_client.key_pem;
       },
       " does not belong to the client certificate in "},
      {"client pair too weak for OpenSSL's security level", "client.pem",
       [](const fs::path& file) {
         const auto& weak = testing_support::pki::shared().weak_client;
         std::ofstream(file, std::ios::trunc) << weak.cert_pem;
         std::ofstream(file.parent_path() / "client.key", std::ios::trunc) << weak.key_pem;
       },
       " has a key too small for OpenSSL's security level"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path tls = dir_.path() / ("tls" + std::to_string(i));
    testing_support::pki::write_tls_dir(testing_support::pki::shared(), tls);
    c.spoil(tls / c.file);
    auto d = make_run("d" + std::to_string(i));
    d->start({{"VELINOR_TLS_DIR", tls.string()}, {"VELINOR_ENDPOINTS", cloud_->url()}}, {}, false);
    d->standin.receive(Tag::GET_CONFIG_REQUEST);
    d->standin.send_config(1, d->config());
    // Everything the daemon says to the supervisor until its end.
    std::vector<std::string> heard;
    for (;;) {
      try {
        heard.push_back(Tag::MessageTag_Name(d->standin.receive().tag()));
      } catch (const std::runtime_error&) {
        break;
      }
    }
    EXPECT_EQ(d->wait_exit(), 102);
    EXPECT_EQ(heard, std::vector<std::string>{}) << ::testing::PrintToString(heard);
    const auto output = d->output();
    EXPECT_NE(output.find("Exit with status 102 (Invalid configuration)"), std::string::npos) << output;
    EXPECT_EQ(output.find("\" started"), std::string::npos) << "the client server started:\n" << output;
    const auto last = last_error_line(output);
    EXPECT_EQ(last.rfind("Error: failed to connect velinor!", 0), 0u) << output;
    EXPECT_NE(last.find((tls / c.file).string() + c.says), std::string::npos) << output;
  }
}

// With the real library: a miss answered by the service, the same answer from the cache,
// a file verdict and a detection notification that reaches the service.
TEST_F(Nimbusd, AnswersFromTheCloudService) {
  const auto& paths = cloud_double::names::paths();
  // Queries by their path; a payload's path also names the payload ("/ver1/FlatData/<name>").
  auto count = [&](const std::string& name) {
    const std::string path = cloud_double::names::rest_path(name);
    std::size_t n = 0;
    for (const auto& r : cloud_->recording().requests())
      if (r.req.path == path || r.req.path.rfind(path + "/", 0) == 0) ++n;
    return n;
  };
  // As the service does: complete settings that name its own endpoint and accept the
  // detection events (the library keeps a payload until its name is announced).
  {
    namespace cs = cloud::settings;
    cs::RemoteSettingsT remote;
    remote.connection = std::make_unique<cs::ConnectionT>();
    remote.connection->endpoints = {cloud_->url()};
    remote.check = std::make_unique<cs::CheckT>();
    remote.check->check_url = std::make_unique<cs::CheckUrlT>();
    remote.check->check_file = std::make_unique<cs::CheckFileT>();
    remote.timer = std::make_unique<cs::TimerT>();
    remote.cache = std::make_unique<cs::CacheT>();
    remote.cache->enabled_detects_types = std::make_unique<cs::CacheEnabledDetectsTypesT>();
    remote.cache->enabled_url_types = std::make_unique<cs::CacheEnabledURLTypesT>();
    remote.payload = std::make_unique<cs::PayloadT>();
    remote.payload->enabled_flat_messages = {"threat_detect"};
    remote.payload_filters = std::make_unique<cs::PayloadFiltersT>();
    remote.statistics = std::make_unique<cs::StatisticsT>();
    remote.websocket = std::make_unique<cs::WebSocketT>();
    remote.adaptive_timeout_params = std::make_unique<cs::AdaptiveTimeoutParamsT>();
    cloud_->behaviour().set_remote_settings(remote);
  }
  cloud_->behaviour().set_url_verdict("http://e2e-cloud.example/bad", {0, 1});
  cloud_->behaviour().set_detect_verdict("3395856ce81f2b7382dee72602f798b642f14140", {"EICAR-Test-File", 129});
  auto d = make_run();
  d->start(cloud_env(), {}, false);
  try {
    d->standin.serve_config(1, d->config());
  } catch (const std::exception& e) {
    const int status = d->wait_exit();
    const auto output = d->output();
    if (output.find("is not built into this library yet") != std::string::npos)
      GTEST_SKIP() << "libvelinor cannot serve the daemon yet (exit status " << status << "):\n" << output;
    FAIL() << e.what() << ", exit status " << status << "\n" << output;
  }

  // While the library lacks a component it says so in its log: a stage that needs it is skipped
  // (with the library's words) rather than failed.
  std::size_t mark = 0;
  auto lacking = [&] {
    const auto output = d->output();
    const auto at = output.find("is not built into this library yet", mark);
    if (at == std::string::npos) return std::string();
    const auto begin = output.rfind('\n', at);
    return output.substr(begin == std::string::npos ? 0 : begin + 1, output.find('\n', at) - begin);
  };

  // The library connects in the background: until it has, a check may be answered with a
  // failure. The first successful answer is the service's (a miss), the next one the cache's.
  const auto url = local_client_t::url_request(1, "http://e2e-cloud.example/bad", {"10.0.0.9"});
  cl::ServerMessage first;
  std::string missing;
  ASSERT_TRUE(testing_support::wait_for([&] {
    first = ask(d->socket(), url);
    missing = lacking();
    return !missing.empty() || (first.has_url_result() && first.url_result().result() == qv::EC_OK);
  })) << first.DebugString();
  if (!missing.empty()) GTEST_SKIP() << "URL checks: " << missing;
  EXPECT_GE(count(paths.check_url), 1u);
  // The cache takes the service's answer on a pool thread, a moment after the caller has it:
  // once it holds it, the same answer comes without a query.
  cl::ServerMessage second;
  EXPECT_TRUE(testing_support::wait_for([&] {
    const auto queried = count(paths.check_url);
    second = ask(d->socket(), url);
    return count(paths.check_url) == queried;
  }));
  EXPECT_EQ(second.url_result().SerializeAsString(), first.url_result().SerializeAsString());

  // A local client cannot forge a line of the daemon's log: the line end in its URL is
  // written escaped (the library's lines, which enter through the same log, likewise).
  const std::string forged = "2026-Jan-01 00:00:00 [1] Error: FORGED LINE";
  ask(d->socket(), local_client_t::url_request(2, "http://e2e-cloud.example/\n" + forged, {}));
  const std::string escaped = "http://e2e-cloud.example/\\n" + forged;
  EXPECT_TRUE(testing_support::wait_for([&] {
    return read_file(d->log_file()).find("Debug: check_url: " + escaped) != std::string::npos;
  })) << read_file(d->log_file());
  {
    std::istringstream log(read_file(d->log_file()));
    for (std::string line; std::getline(log, line);)
      EXPECT_NE(line.rfind(forged, 0), 0u) << line;
  }

  // A URL with a NUL byte is refused: never answered with the verdict of the text before the
  // NUL, which the cache holds.
  {
    local_client_t client(d->socket().string());
    client.send(
        local_client_t::url_request(4, "http://e2e-cloud.example/bad" + std::string(1, '\0') + "/more", {"10.0.0.9"}));
    const auto answer = client.receive();
    EXPECT_FALSE(answer) << "answered: " << answer->ShortDebugString();
    const std::string refused =
        "check_url: URL holds a NUL byte at offset 28: http://e2e-cloud.example/bad\\x00/more: Invalid argument";
    EXPECT_TRUE(testing_support::wait_for([&] {
      std::istringstream log(read_file(d->log_file()));
      for (std::string line; std::getline(log, line);)
        if (line.find("Warning: Client 0x") != std::string::npos && line.find(refused) != std::string::npos)
          return true;
      return false;
    })) << refused
        << "\n"
        << read_file(d->log_file());
  }

  mark = d->output().size();
  const auto file =
      ask(d->socket(), local_client_t::file_request(3, "3395856ce81f2b7382dee72602f798b642f14140", "/tmp/eicar", 68));
  ASSERT_TRUE(file.has_file_result());
  if (!file.file_result().has_virus() && !(missing = lacking()).empty()) GTEST_SKIP() << "file checks: " << missing;
  EXPECT_EQ(file.file_result().virus().name(), "EICAR-Test-File");

  mark = d->output().size();
  const auto flat_before = count(paths.flat_data);
  cl::ClientMessage detect;
  detect.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
  auto* event = detect.mutable_detect();
  event->set_origin(qv::APP_SCAN_ENGINE);
  event->set_path("/tmp/eicar");
  event->set_sha1("3395856ce81f2b7382dee72602f798b642f14140");
  event->set_size(68);
  event->mutable_virus()->set_type(qv::SE_KNOWN_VIRUS);
  event->mutable_virus()->set_name("EICAR-Test-File");
  local_client_t(d->socket().string()).send(detect);
  EXPECT_TRUE(testing_support::wait_for([&] {
    missing = lacking();
    return !missing.empty() || count(paths.flat_data) > flat_before;
  }));
  if (!missing.empty()) GTEST_SKIP() << "detection events: " << missing;

  d->standin.signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 107);
}

}  // namespace

namespace {

// scripts/demo, run on this build: the whole system answers, and nothing it started is
// left running.
TEST(Demo, RunsTheWholeSystemAndStopsEverything) {
  const auto output = run(testing_support::shell_word(DEMO_PATH) + " --build-dir " +
                          testing_support::shell_word(BUILD_DIR) + " 2>&1; echo demo status=$?");
  std::vector<std::string> expected = {"demo status=0",
                                       "tag: CHECK_URL_RESPONSE",
                                       "tag: CHECK_FILE_RESPONSE",
                                       "MY_INFO_NOTIFICATION revision=2",
                                       "MY_STAT_NOTIFICATION",
                                       "Exit with status 107 (Process terminated by signal)",
                                       "daemon exited with status 107",
                                       "cloud-double stopped"};
  // Until the library can serve the daemon, the demo says so and shows the rest of the system
  // on the stand-in library.
  if (output.find("NOT AVAILABLE YET") == std::string::npos) {
    expected.emplace_back("cache: the second check did not reach the service");
    expected.emplace_back("recorded the threat_detect payload");
  }
  std::string missing;
  for (const auto& line : expected)
    if (output.find(line) == std::string::npos) missing += "  " + line + "\n";
  EXPECT_TRUE(missing.empty()) << "missing:\n" << missing << "output:\n" << output;
  // Every process the demo started ("... started (pid N)") is gone.
  std::istringstream lines(output);
  int started = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" started (pid ");
    if (at == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(line.c_str() + at + 14));
    if (pid <= 0) continue;
    ++started;
    EXPECT_TRUE(testing_support::wait_for([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << line;
  }
  EXPECT_GE(started, 3) << output;
}

}  // namespace
