// Shared pieces of the settings tests: a scoped environment variable, a temporary folder,
// a fixture that pins the environment the defaults are read from, and packing helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "capture/capturing_sink.h"
#include "settings_generated.h"

namespace settings_testing {

// Sets or unsets one environment variable for its lifetime.
class scoped_env {
 public:
  scoped_env(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~scoped_env() { set(old_); }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velinor-settings-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// Every test starts from the same defaults: no TLS material (an empty folder) and the
// placeholder endpoints.
class settings_env_test : public ::testing::Test {
 protected:
  temp_dir tls_dir_;
  scoped_env tls_env_{"VELINOR_TLS_DIR", tls_dir_.path().string()};
  scoped_env endpoints_env_{"VELINOR_ENDPOINTS", std::nullopt};
  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = cap_->sublogger("settings");
};

// A RemoteSettings buffer as the service sends it.
inline std::string pack_remote(const cloud::settings::RemoteSettingsT& remote, bool force_defaults = false) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.ForceDefaults(force_defaults);
  fbb.Finish(cloud::settings::RemoteSettings::Pack(fbb, &remote));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

// A remote half with every table, whose values differ from the compiled-in defaults.
inline std::unique_ptr<cloud::settings::RemoteSettingsT> service_remote() {
  namespace fs = cloud::settings;
  auto r = std::make_unique<fs::RemoteSettingsT>();
  r->connection = std::make_unique<fs::ConnectionT>();
  r->connection->http_timeout_ms = 2500;
  r->connection->endpoints = {"https://one.example:443", "https://two.example:8443"};
  r->check = std::make_unique<fs::CheckT>();
  r->check->check_url = std::make_unique<fs::CheckUrlT>();
  r->check->check_url->use_cache = false;
  r->check->check_file = std::make_unique<fs::CheckFileT>();
  r->timer = std::make_unique<fs::TimerT>();
  r->timer->settings_period_s = 30;
  r->cache = std::make_unique<fs::CacheT>();
  r->cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  r->cache->enabled_url_types->porno = false;
  r->cache->enabled_detects_types = std::make_unique<fs::CacheEnabledDetectsTypesT>();
  r->payload = std::make_unique<fs::PayloadT>();
  r->payload->enabled_flat_messages = {"threat_detect"};
  r->payload_filters = std::make_unique<fs::PayloadFiltersT>();
  auto filter = std::make_unique<fs::ErrorMessageFilterT>();
  filter->module_name = "updater";
  filter->error_types = {1, 7};
  r->payload_filters->error_message.push_back(std::move(filter));
  r->statistics = std::make_unique<fs::StatisticsT>();
  r->websocket = std::make_unique<fs::WebSocketT>();
  r->websocket->ping_period_s = 60;
  r->adaptive_timeout_params = std::make_unique<fs::AdaptiveTimeoutParamsT>();
  r->adaptive_timeout_params->target_success_rate = 0.9;
  return r;
}

}  // namespace settings_testing
