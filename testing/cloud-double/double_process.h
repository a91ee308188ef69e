// The cloud-double program as a child process for tests that may link nothing but the
// library: a fresh PKI and a scenario in a temporary folder, the endpoint URLs read from its
// output, every request recorded as JSON lines, SIGTERM at the end. POSIX and the standard
// library only.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velinor-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs `program` with `args`; its standard output (and with capture_err, its error output)
// is read through line() or rest().
class child_process {
 public:
  child_process(const std::string& program, const std::vector<std::string>& args, bool capture_err = false) {
    std::vector<std::string> copy = args;
    std::string path = program;
    std::vector<char*> argv{path.data()};
    for (auto& arg : copy)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (capture_err) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~child_process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line without its newline; empty at the end of the output.
  std::string line() {
    char buf[1024];
    if (fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string text = buf;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Everything up to the end of the output.
  std::string rest() {
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, out_)) > 0;)
      text.append(buf, n);
    return text;
  }
  // SIGTERM (or nothing, for a program that ends by itself), then the exit status; -1 when
  // it did not exit normally.
  int finish(bool terminate) {
    if (terminate) kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// A port that was free a moment ago: the service announces its own endpoint in the settings
// that it sends, so the double's port must be known before it starts.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// A complete remote settings document as the service sends it (every table, at its
// defaults unless `payload` says otherwise), announcing the endpoint @ENDPOINT@.
inline std::string full_remote_settings(const std::string& payload = "{}") {
  return R"({"connection": {"endpoints": ["@ENDPOINT@"]}, "check": {"check_url": {}, "check_file": {}},
             "timer": {}, "cache": {"enabled_detects_types": {}, "enabled_url_types": {}},
             "payload": )" +
         payload + R"(, "payload_filters": {}, "statistics": {}, "websocket": {}, "adaptive_timeout_params": {}})";
}

// The cloud double with one endpoint, its PKI in dir/pki and its record in dir/record.jsonl.
// In the scenario, @PORT@ and @ENDPOINT@ stand for the endpoint's port and URL.
class cloud_double_process {
 public:
  cloud_double_process(const std::string& program, const scratch_dir& dir, const std::string& scenario)
      : dir_(dir), process_(program, args(dir, with_port(scenario, free_port()))) {
    for (std::string l = process_.line(); !l.empty() && l != "ready"; l = process_.line())
      endpoints_.push_back(l);
  }
  ~cloud_double_process() {
    if (process_.started()) process_.finish(true);
  }

  bool ready() const { return process_.started() && !endpoints_.empty(); }
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  std::string tls_dir() const { return dir_.file("pki"); }
  // The recorded JSON lines so far.
  std::vector<std::string> records() const {
    std::ifstream in(dir_.file("record.jsonl"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
  // The recorded lines that contain `part`.
  std::vector<std::string> records_with(const std::string& part) const {
    std::vector<std::string> found;
    for (auto& l : records()) {
      if (l.find(part) != std::string::npos) found.push_back(l);
    }
    return found;
  }

 private:
  static std::string with_port(std::string text, int port) {
    const std::pair<std::string, std::string> replacements[] = {
        {"@ENDPOINT@", "https://localhost:" + std::to_string(port)}, {"@PORT@", std::to_string(port)}};
    for (const auto& [from, to] : replacements) {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    return text;
  }
  static std::vector<std::string> args(const scratch_dir& dir, const std::string& scenario) {
    std::ofstream(dir.file("scenario.json")) << scenario;
    return {"--pki-dir", dir.file("pki"),         "--scenario", dir.file("scenario.json"),
            "--record",  dir.file("record.jsonl")};
  }

  const scratch_dir& dir_;
  child_process process_;
  std::vector<std::string> endpoints_;
};

// Polls without sleeping longer than 10 ms at a time until the predicate holds or the
// generous deadline passes.
template <typename Predicate>
bool eventually(Predicate&& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support
