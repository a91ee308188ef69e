// The fixture of the daemon's whole-process tests: tavro-nimbusd started by the stand-in
// supervisor in a short temporary folder, asked by the stand-in local client, its library
// pointed at an in-process cloud double shared by the suite.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "checkout_paths.h"
#include "cloud-double/protocol_names.h"
#include "cloud-double/remote_settings.h"
#include "cloud-double/server.h"
#include "keeperd_standin.h"
#include "local_client.h"
#include "pki/test_pki.h"
#include "settings_generated.h"
#include "wait_for.h"

namespace nimbusd_e2e {

namespace fs = std::filesystem;
using testing_support::keeperd_standin_t;
using testing_support::local_client_t;
using Tag = qv::NimbusD2KeeperdMessage;

inline constexpr std::chrono::seconds exit_deadline{60};

inline std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe.get()))
    out.append(buffer, n);
  return out;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A short folder of its own under /tmp (Unix socket paths are limited to 107 bytes).
class temp_dir_t {
 public:
  temp_dir_t() {
    char name[] = "/tmp/nd-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~temp_dir_t() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One daemon process under a stand-in supervisor, with its files in a folder of its own.
class daemon_run_t {
 public:
  explicit daemon_run_t(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }

  qv::NimbusDConfig config() const {
    qv::NimbusDConfig config;
    config.set_log_level(qv::LOG_LEVEL_DEBUG);
    config.mutable_run_as_user()->set_uid(::getuid());
    config.mutable_actual_log()->set_type(qv::Log::FILE);
    config.mutable_actual_log()->set_path((dir_ / "nimbusd.log").string());
    config.set_cache_dir((dir_ / "cache").string());
    config.set_client_socket_path(socket().string());
    config.set_system_hash("e2e system");
    return config;
  }
  fs::path socket() const { return dir_ / "s"; }
  fs::path log_file() const { return dir_ / "nimbusd.log"; }

  // Starts the daemon (behind `wrapper`, a command that ends by running its arguments);
  // standard error goes to a file. With `stand_in`, the scripted stand-in library is
  // preloaded and answers the daemon's three C functions in place of libvelinor: for the
  // tests of the process itself, which must not depend on what the library can do yet.
  void start(std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> wrapper = {},
             bool stand_in = true) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$NIMBUSD_STDERR\""};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(NIMBUSD_PATH);
    env.emplace_back("NIMBUSD_STDERR", (dir_ / "stderr").string());
    if (stand_in) {
      env.emplace_back("LD_PRELOAD", testing_support::preload_entry(FAKE_VELINOR_PATH, dir_));
      // The sanitizer runtime accepts a preloaded library ahead of it.
      std::string options = "verify_asan_link_order=0";
      for (const auto& [name, value] : env)
        if (name == "ASAN_OPTIONS") options = value + ":" + options;
      if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited && *inherited)
        options = std::string(inherited) + ":" + options;
      env.emplace_back("ASAN_OPTIONS", options);
    }
    standin.spawn(argv, true, env);
  }

  // The log lines copied to the supervisor's pipe, then standard error.
  std::string output() const {
    std::string text;
    for (const auto& line : standin.log_lines())
      text += line + "\n";
    return text + read_file(dir_ / "stderr");
  }
  bool wait_output(const std::string& text) const {
    return testing_support::wait_for([&] { return output().find(text) != std::string::npos; });
  }
  int wait_exit() { return standin.wait_exit(exit_deadline); }

  keeperd_standin_t standin;

 private:
  fs::path dir_;
};

class Nimbusd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new temp_dir_t;
    testing_support::pki::write_tls_dir(testing_support::pki::shared(), tls_->path());
    cloud_double::server_options options;
    options.tls = cloud_double::material_from(testing_support::pki::shared());
    cloud_ = new cloud_double::server(std::move(options));
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
    delete tls_;
    tls_ = nullptr;
  }

  // The library's environment: the cloud double's TLS folder and endpoint.
  static std::vector<std::pair<std::string, std::string>> cloud_env() {
    return {{"VELINOR_TLS_DIR", tls_->path().string()}, {"VELINOR_ENDPOINTS", cloud_->url()}};
  }

  std::unique_ptr<daemon_run_t> make_run(const std::string& name = "d") {
    return std::make_unique<daemon_run_t>(dir_.path() / name);
  }

  static inline temp_dir_t* tls_ = nullptr;
  static inline cloud_double::server* cloud_ = nullptr;
  temp_dir_t dir_;
};

// The service's settings: its own endpoint, an HTTP limit of ten minutes, and detection
// events accepted.
inline cloud::settings::RemoteSettingsT patient_service(const std::string& endpoint) {
  auto remote = cloud_double::complete_remote_settings({endpoint});
  remote.connection->http_timeout_ms = 600000;
  remote.payload->enabled_flat_messages = {"threat_detect"};
  return remote;
}

inline cl::ServerMessage ask(const fs::path& socket, const cl::ClientMessage& request) {
  local_client_t client(socket.string());
  client.send(request);
  auto answer = client.receive();
  if (!answer) throw std::runtime_error("the daemon closed the connection without an answer");
  return *answer;
}

}  // namespace nimbusd_e2e
