// The cloud-double program as the daemon's end-to-end tests run it: a fresh PKI written for
// the client, a scenario file, endpoint URLs on stdout, JSON lines recorded, SIGTERM ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "checkout_paths.h"
#include "settings_generated.h"
#include "test_client.h"
#include "wait_for.h"

// The test's own environment is handed to the spawned program.
extern char** environ;

namespace cloud_double_test {
namespace {

using json = nlohmann::json;

// Spawns CLOUD_DOUBLE_PROGRAM with stdout fed into a pipe read through out; the destructor
// SIGKILLs a still-running child, so stop() and wait() set pid to -1 once the child is reaped.
struct program {
  pid_t pid = -1;
  FILE* out = nullptr;

  explicit program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv needs non-const char*, so the path and the arguments are copied into strings that
    // outlive posix_spawn.
    std::string path = CLOUD_DOUBLE_PROGRAM;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes stdout into the pipe and closes its copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // A failed spawn leaves pid at -1, which the tests catch with ASSERT_GT.
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end; otherwise reading would never reach end of file after the
    // child exits.
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  ~program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) fclose(out);
  }
  // The next line of stdout without its newline; empty at the end.
  std::string line() {
    char buf[512];
    // At most 511 characters per call, so a longer line comes back in pieces; end of file or an
    // error gives "".
    if (fgets(buf, sizeof buf, out) == nullptr) return "";
    std::string text = buf;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Sends SIGTERM and returns the exit code, or -1 if a signal ended the child.
  int stop() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(CloudDoubleProgram, ServesTheScenarioAndRecordsJsonLines) {
  temp_dir dir;
  std::ofstream(dir.file("scenario.json")) << R"({
    "endpoints": [{}, {"tls12_only": true}],
    "tokens": ["fixed-token"],
    "url_verdicts": {"http://bad.example/": {"white": 0, "black": 8}},
    "paths": {"/ver1/checkDetect": {"status": 503}},
    "settings": {"timer": {"check_diff_period_ms": 1234}},
    "websocket": {"pong": "never"}
  })";
  program p({"--pki-dir", dir.file("pki"), "--scenario", dir.file("scenario.json"), "--record", dir.file("rec.jsonl")});
  ASSERT_GT(p.pid, 0);
  std::vector<std::string> urls;
  // Every line before "ready", or before end of file, is one endpoint URL.
  for (std::string l = p.line(); !l.empty() && l != "ready"; l = p.line())
    urls.push_back(l);
  ASSERT_EQ(urls.size(), 2u);
  for (const auto& u : urls)
    EXPECT_EQ(u.rfind("https://localhost:", 0), 0u) << u;

  curl_options client;
  client.ca_file = dir.file("pki/ca.pem");
  client.cert_file = dir.file("pki/client.pem");
  client.key_file = dir.file("pki/client.key");
  client.bearer = "fixed-token";
  auto r = post(urls[0] + "/ver1/checkURL", R"({"url":"http://bad.example/"})", client);
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(json::parse(r.body), json({{"white", 0}, {"black", 8}}));
  r = post(urls[1] + "/ver1/checkDetect", R"({"hash":"x"})", client);
  EXPECT_EQ(r.status, 503);
  r = post(urls[0] + "/ver1/settings", "", client);
  ASSERT_EQ(r.status, 200);
  // The settings reply is a FlatBuffers buffer read in place; its timer period comes from the
  // scenario's settings.
  const auto* settings = cloud::settings::GetRemoteSettings(r.body.data());
  ASSERT_NE(settings->timer(), nullptr);
  EXPECT_EQ(settings->timer()->check_diff_period_ms(), 1234u);

  // The program must exit with 0 on SIGTERM, and the record file is only read after that.
  EXPECT_EQ(p.stop(), 0);
  std::ifstream rec(dir.file("rec.jsonl"));
  std::vector<json> lines;
  for (std::string l; std::getline(rec, l);)
    lines.push_back(json::parse(l));
  ASSERT_EQ(lines.size(), 6u);  // a connection and its request, three times
  EXPECT_EQ(lines[0]["record"], "connection");
  EXPECT_EQ(lines[1]["record"], "request");
  EXPECT_EQ(lines[1]["path"], "/ver1/checkURL");
  EXPECT_EQ(lines[1]["alpn"], "h2");
  EXPECT_EQ(lines[3]["tls_version"], "TLSv1.2");
  EXPECT_EQ(lines[3]["endpoint"], 1);
  // The recorded authorization header keeps the Bearer scheme but hides the token.
  const std::string headers = lines[1]["headers"].dump();
  EXPECT_NE(headers.find("Bearer <redacted>"), std::string::npos);
  EXPECT_EQ(headers.find("fixed-token"), std::string::npos);
}

TEST(CloudDoubleProgram, SignalsReloadTheScenarioAndEndTokens) {
  temp_dir dir;
  const std::string scenario = dir.file("scenario.json");
  std::ofstream(scenario) << R"({"endpoints": [{}, {}], "tokens": ["t1"]})";
  program p({"--pki-dir", dir.file("pki"), "--scenario", scenario});
  ASSERT_GT(p.pid, 0);
  std::vector<std::string> urls;
  for (std::string l = p.line(); !l.empty() && l != "ready"; l = p.line())
    urls.push_back(l);
  ASSERT_EQ(urls.size(), 2u);
  curl_options client;
  client.ca_file = dir.file("pki/ca.pem");
  client.cert_file = dir.file("pki/client.pem");
  client.key_file = dir.file("pki/client.key");
  client.bearer = "t1";
  const auto check = [&](std::size_t endpoint) {
    return post(urls[endpoint] + "/ver1/checkURL", R"({"url":"u"})", client);
  };
  EXPECT_EQ(check(0).status, 200);

  // Truncates and rewrites the scenario: endpoint 1 refuses connections and checkURL answers 502,
  // once SIGHUP has made the program read the file again.
  std::ofstream(scenario, std::ios::trunc) << R"({"endpoints": [{}, {"mode": "refuse"}], "tokens": ["t1"],
                                                 "paths": {"/ver1/checkURL": {"status": 502}}})";
  kill(p.pid, SIGHUP);
  // The reload lands some time after the signal, so this polls.
  EXPECT_TRUE(testing_support::wait_for([&] { return check(0).status == 502; }));
  EXPECT_EQ(check(1).code, CURLE_COULDNT_CONNECT);

  std::ofstream(scenario, std::ios::trunc) << R"({"endpoints": [{}, {}]})";
  kill(p.pid, SIGHUP);
  EXPECT_TRUE(testing_support::wait_for([&] { return check(1).status == 200; }));
  kill(p.pid, SIGUSR1);
  // SIGUSR1 makes the program reject the bearer token with 401 and "bearer token expired".
  EXPECT_TRUE(testing_support::wait_for([&] { return check(0).status == 401; }));
  EXPECT_EQ(json::parse(check(0).body)["error"], "bearer token expired");
  EXPECT_EQ(p.stop(), 0);
}

// Each row runs the program through the shell: errors in the scenario or in option values end with
// status 1, an unknown option with 2.
TEST(CloudDoubleProgram, BadInputEndsWithAClearError) {
  temp_dir dir;
  std::ofstream(dir.file("typo.json")) << R"({"endpoint": [{}]})";
  std::ofstream(dir.file("broken.json")) << R"({"endpoints": )";
  std::ofstream(dir.file("status.json")) << R"({"paths": {"/ver1/checkURL": {"status": 42}}})";
  struct row {
    std::vector<std::string> args;
    int status;
    const char* message;
  } rows[] = {
      {{"--scenario", dir.file("typo.json")}, 1, "unknown key \"endpoint\" in the scenario"},
      {{"--scenario", dir.file("broken.json")}, 1, "scenario file:"},
      {{"--scenario", dir.file("missing.json")}, 1, "cannot read"},
      {{"--scenario", dir.file("status.json")}, 1, "paths./ver1/checkURL.status must lie between 100 and 599"},
      {{"--client-cert", "sometimes"}, 1, "client certificate mode must be require, request or none"},
      {{"--no-such-option"}, 2, "see --help"},
  };
  for (const auto& r : rows) {
    // shell_word quotes each word so paths pass through the shell unchanged.
    std::string cmd = testing_support::shell_word(CLOUD_DOUBLE_PROGRAM);
    for (const auto& a : r.args)
      cmd += " " + testing_support::shell_word(a);
    const auto result = run_command(cmd);
    EXPECT_EQ(result.exit_status, r.status) << cmd << "\n" << result.output;
    EXPECT_NE(result.output.find(r.message), std::string::npos) << cmd << "\n" << result.output;
  }
}

}  // namespace
}  // namespace cloud_double_test
