#include "settings/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "settings/default-settings.h"
#include "settings/public-settings.h"
#include "settings/settings-saver.h"
#include "settings_fixture.h"
#include "velinor/rc.h"

namespace {

namespace fs = cloud::settings;
using cloud::velkit::settings;
using settings_testing::pack_remote;
using settings_testing::service_remote;
using testing_support::strip_source_prefix;

const char* const all_keys[] = {
    "cloud.settings.ConnectionT",      "cloud.settings.CheckT",     "cloud.settings.TimerT",
    "cloud.settings.CacheT",           "cloud.settings.PayloadT",   "cloud.settings.PayloadFiltersT",
    "cloud.settings.StatisticsT",      "cloud.settings.WebSocketT", "cloud.settings.AdaptiveTimeoutParamsT",
    "cloud.settings.AdaptiveTimeoutT", "cloud.settings.AuthTokenT", "cloud.settings.CredentialsT",
    "cloud.settings.CacheDetectsT",    "cloud.settings.CacheURLT",  "cloud.settings.SSLT"};

class SettingsHub : public settings_testing::settings_env_test {
 protected:
  // Subscribes a recorder for every table key; each call appends "<key>/<module>".
  void subscribe_all(const std::string& module = "recorder") {
    subscribe_one<fs::ConnectionT>(module);
    subscribe_one<fs::CheckT>(module);
    subscribe_one<fs::TimerT>(module);
    subscribe_one<fs::CacheT>(module);
    subscribe_one<fs::PayloadT>(module);
    subscribe_one<fs::PayloadFiltersT>(module);
    subscribe_one<fs::StatisticsT>(module);
    subscribe_one<fs::WebSocketT>(module);
    subscribe_one<fs::AdaptiveTimeoutParamsT>(module);
    subscribe_one<fs::AdaptiveTimeoutT>(module);
    subscribe_one<fs::AuthTokenT>(module);
    subscribe_one<fs::CredentialsT>(module);
    subscribe_one<fs::CacheDetectsT>(module);
    subscribe_one<fs::CacheURLT>(module);
    subscribe_one<fs::SSLT>(module);
  }
  template <typename T>
  void subscribe_one(const std::string& module) {
    hub_->subscribe<T>([this, module] { calls_.push_back(std::string(T::GetFullyQualifiedName()) + "/" + module); },
                       module);
  }
  // The hub's own lines from settings.cpp, without the source prefix.
  std::vector<std::pair<int, std::string>> setter_lines() const {
    std::vector<std::pair<int, std::string>> lines;
    for (const auto& r : cap_->records()) {
      if (r.text.rfind("settings.cpp(", 0) == 0) lines.emplace_back(r.level, strip_source_prefix(r.text));
    }
    return lines;
  }

  std::shared_ptr<settings> hub_ = std::make_shared<settings>(log_);
  std::vector<std::string> calls_;
};

TEST_F(SettingsHub, ServiceUpdateNotifiesTheTenTablesInOrderOnlyWhenItChanges) {
  subscribe_all();
  // Modules of one key are called in byte order of their names.
  subscribe_one<fs::CacheT>("url_cache");
  subscribe_one<fs::CacheT>("detect_cache");
  const std::string fb = pack_remote(*service_remote());

  hub_->save_from_fb(fb);
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "cloud.settings.CheckT/recorder",
                        "cloud.settings.ConnectionT/recorder",
                        "cloud.settings.TimerT/recorder",
                        "cloud.settings.CacheT/detect_cache",
                        "cloud.settings.CacheT/recorder",
                        "cloud.settings.CacheT/url_cache",
                        "cloud.settings.PayloadT/recorder",
                        "cloud.settings.StatisticsT/recorder",
                        "cloud.settings.WebSocketT/recorder",
                        "cloud.settings.AdaptiveTimeoutT/recorder",
                        "cloud.settings.PayloadFiltersT/recorder",
                        "cloud.settings.AdaptiveTimeoutParamsT/recorder",
                    }));
  EXPECT_TRUE(cap_->contains("apply change cloud.settings.CacheT settings for detect_cache"));
  EXPECT_EQ(hub_->get<fs::ConnectionT>().endpoints, service_remote()->connection->endpoints);
  EXPECT_FALSE(hub_->get<fs::CheckT>().check_url->use_cache);
  const auto filters = hub_->get<fs::PayloadFiltersT>();
  ASSERT_EQ(filters.error_message.size(), 1u);
  EXPECT_EQ(filters.error_message[0]->error_types, (std::vector<int32_t>{1, 7}));

  calls_.clear();
  hub_->save_from_fb(fb);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SettingsHub, InvalidServiceUpdateThrowsAndChangesNothing) {
  subscribe_all();
  ASSERT_EQ(hub_->add_endpoint("https://kept.example:443"), 0);
  calls_.clear();
  const auto before = hub_->get<fs::ConnectionT>().endpoints;
  EXPECT_THROW(
      {
        try {
          hub_->save_from_fb("\x08\x00\x00\x00garbage");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "invalid remote settings fb");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(hub_->get<fs::ConnectionT>().endpoints, before);
}

TEST_F(SettingsHub, FailingCallbacksAreLoggedAndTheOthersStillRun) {
  hub_->subscribe<fs::CheckT>([] { throw std::runtime_error("boom"); }, "a_thrower");
  hub_->subscribe<fs::CheckT>([] { throw 42; }, "b_odd_thrower");
  hub_->subscribe<fs::CheckT>(std::function<void()>{}, "c_empty");
  subscribe_one<fs::CheckT>("d_recorder");
  subscribe_one<fs::ConnectionT>("recorder");

  hub_->save_from_fb(pack_remote(*service_remote()));
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"cloud.settings.CheckT/d_recorder", "cloud.settings.ConnectionT/recorder"}));
  const auto errors = cap_->texts_up_to(qvlog::levels::err);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(strip_source_prefix(errors[0]),
            "failed to apply cloud.settings.CheckT change to a_thrower because of boom");
  EXPECT_EQ(strip_source_prefix(errors[1]),
            "failed to apply cloud.settings.CheckT change to b_odd_thrower because of unknown error");
  EXPECT_EQ(strip_source_prefix(errors[2]),
            std::string("failed to apply cloud.settings.CheckT change to c_empty because of ") +
                std::bad_function_call().what());
  EXPECT_EQ(errors[0].rfind("settings.h(", 0), 0u) << errors[0];
}

TEST_F(SettingsHub, ASecondSubscriptionOfAModuleReplacesTheFirst) {
  int first = 0;
  int second = 0;
  hub_->subscribe<fs::WebSocketT>([&] { ++first; }, "websocket_client");
  hub_->subscribe<fs::WebSocketT>([&] { ++second; }, "websocket_client");
  int lines = 0;
  for (const auto& text : cap_->texts()) {
    if (strip_source_prefix(text) == "module websocket_client subscibed for cloud.settings.WebSocketT settings")
      ++lines;
  }
  EXPECT_EQ(lines, 2);
  hub_->save_from_fb(pack_remote(*service_remote()));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(SettingsHub, CallbacksMayReadModifyAndResubscribeWithoutDeadlock) {
  // The adaptive time-out's pattern: its parameters callback clamps the time-out through
  // modify, whose own notification runs inside the first one.
  hub_->subscribe<fs::AdaptiveTimeoutParamsT>(
      [this] {
        const int max = hub_->get<fs::AdaptiveTimeoutParamsT>().max_timeout_ms;
        if (hub_->get<fs::AdaptiveTimeoutT>().timeout_ms > max) {
          hub_->modify<fs::AdaptiveTimeoutT>([max](fs::AdaptiveTimeoutT& t) { t.timeout_ms = max; });
        }
      },
      "adaptive_timeout");
  subscribe_one<fs::AdaptiveTimeoutT>("connector");
  // A callback that replaces its own subscription while it runs: the running callback (and
  // what it holds) stays alive until it returns.
  auto tag = std::make_shared<std::string>("websocket_client");
  hub_->subscribe<fs::WebSocketT>(
      [this, tag] {
        hub_->subscribe<fs::WebSocketT>([this] { calls_.push_back("replacement"); }, *tag);
        calls_.push_back("original " + *tag);
      },
      *tag);
  tag.reset();

  auto remote = service_remote();
  remote->adaptive_timeout_params->max_timeout_ms = 500;
  hub_->save_from_fb(pack_remote(*remote));
  EXPECT_EQ(hub_->get<fs::AdaptiveTimeoutT>().timeout_ms, 500);
  EXPECT_EQ(calls_, (std::vector<std::string>{"original websocket_client", "cloud.settings.AdaptiveTimeoutT/connector",
                                              "cloud.settings.AdaptiveTimeoutT/connector"}));

  calls_.clear();
  remote->websocket->ping_period_s = 61;
  hub_->save_from_fb(pack_remote(*remote));
  EXPECT_EQ(calls_.front(), "replacement");
}

TEST_F(SettingsHub, GetReportsWhichTableIsMissing) {
  fs::RemoteSettingsT remote;
  remote.cache = std::make_unique<fs::CacheT>();  // without its flag tables
  remote.payload_filters = std::make_unique<fs::PayloadFiltersT>();
  hub_->save_from_fb(pack_remote(remote));

  const auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "(no exception)";
  };
  EXPECT_EQ(message([&] { hub_->get<fs::CheckT>(); }), "check pointer is null");
  EXPECT_EQ(message([&] { hub_->get<fs::ConnectionT>(); }),
            std::string(typeid(fs::ConnectionT).name()) + " pointer is null");
  EXPECT_EQ(message([&] { hub_->get<fs::CacheT>(); }),
            std::string(typeid(fs::CacheEnabledDetectsTypesT).name()) + " pointer is null");
  EXPECT_NO_THROW(hub_->get<fs::PayloadFiltersT>());
  EXPECT_NO_THROW(hub_->get<fs::SSLT>());

  remote.check = std::make_unique<fs::CheckT>();
  remote.check->check_file = std::make_unique<fs::CheckFileT>();
  hub_->save_from_fb(pack_remote(remote));
  EXPECT_EQ(message([&] { hub_->get<fs::CheckT>(); }), std::string(typeid(fs::CheckUrlT).name()) + " pointer is null");
}

// Readers copy from published snapshots that each thread keeps: one thread reading many
// hubs, and a hub made where a destroyed one lived, must each see their own document.
TEST_F(SettingsHub, ReadersSeeEachHubsOwnLatestDocument) {
  std::vector<std::unique_ptr<settings>> hubs;
  for (int i = 0; i < 6; ++i) {
    hubs.push_back(std::make_unique<settings>(log_));
    hubs.back()->modify<fs::AdaptiveTimeoutT>([i](fs::AdaptiveTimeoutT& t) { t.timeout_ms = 100 + i; });
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(hubs[i]->get<fs::AdaptiveTimeoutT>().timeout_ms, 100 + i);
  }
  hubs[2]->modify<fs::AdaptiveTimeoutT>([](fs::AdaptiveTimeoutT& t) { t.timeout_ms = 7; });
  EXPECT_EQ(hubs[2]->get<fs::AdaptiveTimeoutT>().timeout_ms, 7);

  // Destroyed and made again, usually at the same address: the defaults, not the kept copy.
  for (int i = 0; i < 3; ++i) {
    hubs[0].reset();
    hubs[0] = std::make_unique<settings>(log_);
    EXPECT_EQ(hubs[0]->get<fs::AdaptiveTimeoutT>().timeout_ms, 1000);
    hubs[0]->modify<fs::AdaptiveTimeoutT>([](fs::AdaptiveTimeoutT& t) { t.timeout_ms = 5; });
    EXPECT_EQ(hubs[0]->get<fs::AdaptiveTimeoutT>().timeout_ms, 5);
  }

  // A subscriber reading in its callback sees the change it is told of, also when the
  // write comes from another thread.
  int seen = 0;
  hubs[1]->subscribe<fs::AdaptiveTimeoutT>([&] { seen = hubs[1]->get<fs::AdaptiveTimeoutT>().timeout_ms; }, "reader");
  std::thread([&] {
    hubs[1]->modify<fs::AdaptiveTimeoutT>([](fs::AdaptiveTimeoutT& t) { t.timeout_ms = 42; });
  }).join();
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(hubs[1]->get<fs::AdaptiveTimeoutT>().timeout_ms, 42);
}

TEST_F(SettingsHub, ModifyStoresTheLiveDocumentAndAlwaysNotifies) {
  subscribe_all();
  hub_->modify<fs::AuthTokenT>([](fs::AuthTokenT& t) { t.token = "token-1"; });
  hub_->modify<fs::AuthTokenT>([](fs::AuthTokenT& t) { t.token = "token-1"; });
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"cloud.settings.AuthTokenT/recorder", "cloud.settings.AuthTokenT/recorder"}));

  hub_->save_from_fb(pack_remote(*service_remote()));
  EXPECT_EQ(hub_->get<fs::AuthTokenT>().token, "token-1");

  calls_.clear();
  EXPECT_THROW(hub_->modify<fs::AdaptiveTimeoutT>([](fs::AdaptiveTimeoutT&) { throw std::logic_error("bad change"); }),
               std::logic_error);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(hub_->get<fs::AdaptiveTimeoutT>().timeout_ms, 1000);

  // A modify fails like get when its table is missing.
  hub_->save_from_fb(pack_remote(fs::RemoteSettingsT{}));
  calls_.clear();
  EXPECT_THROW(hub_->modify<fs::ConnectionT>([](fs::ConnectionT&) {}), std::invalid_argument);
  EXPECT_TRUE(calls_.empty());
}

// ---- the embedding program's setters ----

struct setter_case {
  const char* name;
  std::function<void(settings&)> setup;
  std::function<int(settings&)> call;
  int rc;
  std::vector<std::pair<int, std::string>> lines;  // settings.cpp lines: level, text
  std::vector<std::string> notified;
  std::function<void(settings&)> check;
};

const std::string placeholder_d = "https://cloud-d.velinor.invalid:443";

TEST_F(SettingsHub, SettersReturnCodesLogLinesAndNotifications) {
  const auto no_setup = [](settings&) {};
  const auto endpoints = [](settings& s) { return s.get<fs::ConnectionT>().endpoints; };
  const auto placeholders = cloud::velkit::defaults::placeholder_endpoints();
  const char* two_cas[] = {"CA-1", "CA-2"};
  const std::string connection_missing = std::string(typeid(fs::ConnectionT).name()) + " pointer is null";

  const std::vector<setter_case> cases = {
      {"reset",
       no_setup,
       [](settings& s) { return s.reset_endpoints(); },
       0,
       {{11, "reset endpoints"}},
       {"cloud.settings.ConnectionT"},
       [&](settings& s) { EXPECT_TRUE(endpoints(s).empty()); }},
      {"reset of an empty list",
       [](settings& s) { s.reset_endpoints(); },
       [](settings& s) { return s.reset_endpoints(); },
       0,
       {{11, "reset endpoints"}},
       {"cloud.settings.ConnectionT"},
       [&](settings& s) { EXPECT_TRUE(endpoints(s).empty()); }},
      {"add null",
       no_setup,
       [](settings& s) { return s.add_endpoint(nullptr); },
       6,
       {{4, "endpoint is empty"}},
       {},
       [&](settings& s) { EXPECT_EQ(endpoints(s), placeholders); }},
      {"add empty",
       no_setup,
       [](settings& s) { return s.add_endpoint(""); },
       6,
       {{4, "endpoint is empty"}},
       {},
       nullptr},
      {"add new",
       no_setup,
       [](settings& s) { return s.add_endpoint("https://new.example:443"); },
       0,
       {{11, "add new endpoint: https://new.example:443"}},
       {"cloud.settings.ConnectionT"},
       [&](settings& s) {
         ASSERT_EQ(endpoints(s).size(), 11u);
         EXPECT_EQ(endpoints(s).back(), "https://new.example:443");
       }},
      {"add present",
       no_setup,
       [](settings& s) { return s.add_endpoint(placeholder_d.c_str()); },
       0,
       {{11, "add new endpoint: " + placeholder_d}, {4, "endpoint " + placeholder_d + " already added"}},
       {"cloud.settings.ConnectionT"},
       [&](settings& s) { EXPECT_EQ(endpoints(s), placeholders); }},
      {"add with a password",
       no_setup,
       [](settings& s) { return s.add_endpoint("https://u:secret@h.example:443"); },
       6,
       {{11, "add new endpoint: https://u:<redacted>@h.example:443"},
        {4, "endpoint https://u:<redacted>@h.example:443 is not an https://host[:port] URL and is refused"}},
       {},
       [&](settings& s) { EXPECT_EQ(endpoints(s), placeholders); }},
      {"add with a password after a blank",
       no_setup,
       [](settings& s) { return s.add_endpoint(" https://u:secret@h.example:443"); },
       6,
       {{11, "add new endpoint:  https://u:<redacted>@h.example:443"},
        {4, "endpoint  https://u:<redacted>@h.example:443 is not an https://host[:port] URL and is refused"}},
       {},
       [&](settings& s) { EXPECT_EQ(endpoints(s), placeholders); }},
      {"add with a password after an odd scheme",
       no_setup,
       [](settings& s) { return s.add_endpoint("http:/u:secret@h.example:443"); },
       6,
       {{11, "add new endpoint: http:/<redacted>@h.example:443"},
        {4, "endpoint http:/<redacted>@h.example:443 is not an https://host[:port] URL and is refused"}},
       {},
       [&](settings& s) { EXPECT_EQ(endpoints(s), placeholders); }},
      {"add plain http",
       no_setup,
       [](settings& s) { return s.add_endpoint("http://h.example:80"); },
       6,
       {{11, "add new endpoint: http://h.example:80"},
        {4, "endpoint http://h.example:80 is not an https://host[:port] URL and is refused"}},
       {},
       [&](settings& s) { EXPECT_EQ(endpoints(s), placeholders); }},
      {"add with a path",
       no_setup,
       [](settings& s) { return s.add_endpoint("https://h.example:443/ver1"); },
       6,
       {{11, "add new endpoint: https://h.example:443/ver1"},
        {4, "endpoint https://h.example:443/ver1 is not an https://host[:port] URL and is refused"}},
       {},
       [&](settings& s) { EXPECT_EQ(endpoints(s), placeholders); }},
      {"add with a trailing slash",
       no_setup,
       [](settings& s) { return s.add_endpoint("https://h.example:443/"); },
       0,
       {{11, "add new endpoint: https://h.example:443/"}},
       {"cloud.settings.ConnectionT"},
       [&](settings& s) { EXPECT_EQ(endpoints(s).back(), "https://h.example:443"); }},
      {"remove with a trailing slash",
       no_setup,
       [](settings& s) { return s.remove_endpoint((placeholder_d + "/").c_str()); },
       0,
       {{11, "remove endpoint: " + placeholder_d + "/"}},
       {},
       [&](settings& s) { EXPECT_EQ(endpoints(s).size(), 9u); }},
      {"add without connection table",
       [](settings& s) { s.save_from_fb(pack_remote(fs::RemoteSettingsT{})); },
       [](settings& s) { return s.add_endpoint("https://x:443"); },
       4,
       {{11, "add new endpoint: https://x:443"}, {3, "add endpoints failed because of: " + connection_missing}},
       {},
       nullptr},
      {"remove null",
       no_setup,
       [](settings& s) { return s.remove_endpoint(nullptr); },
       6,
       {{4, "try to remove empty endpoint"}},
       {},
       nullptr},
      {"remove empty",
       no_setup,
       [](settings& s) { return s.remove_endpoint(""); },
       6,
       {{4, "try to remove empty endpoint"}},
       {},
       nullptr},
      {"remove absent",
       no_setup,
       [](settings& s) { return s.remove_endpoint("https://absent:443"); },
       0,
       {{11, "remove endpoint: https://absent:443"}},
       {},
       [&](settings& s) { EXPECT_EQ(endpoints(s), placeholders); }},
      {"remove one of five copies",
       no_setup,
       [](settings& s) { return s.remove_endpoint(placeholder_d.c_str()); },
       0,
       {{11, "remove endpoint: " + placeholder_d}},
       {},
       [&](settings& s) {
         const auto list = endpoints(s);
         EXPECT_EQ(list.size(), 9u);
         EXPECT_EQ(std::count(list.begin(), list.end(), placeholder_d), 4);
       }},
      {"credentials",
       no_setup,
       [](settings& s) { return s.set_credentials("client-7", "Debian 12", client_platforms::pt_linux, true); },
       0,
       {{11, "setting new credentials: client-7 1"}},
       {"cloud.settings.CredentialsT"},
       [](settings& s) {
         const auto c = s.get<fs::CredentialsT>();
         EXPECT_EQ(c.client_id, "client-7");
         EXPECT_EQ(c.system_info, "Debian 12");
         EXPECT_EQ(c.platform, 1);
         EXPECT_TRUE(c.beta);
       }},
      {"credentials without client id",
       no_setup,
       [](settings& s) { return s.set_credentials(nullptr, "x", client_platforms::pt_cloud, false); },
       4,
       {{3, "set credentials failed because of: client_id pointer is null"}},
       {},
       [](settings& s) { EXPECT_EQ(s.get<fs::CredentialsT>().client_id, ""); }},
      {"ssl ctx",
       no_setup,
       [](settings& s) { return s.set_ssl_ctx("CA", "KEY", "CERT", "PASS"); },
       0,
       {},
       {"cloud.settings.SSLT"},
       [](settings& s) {
         const auto ssl = s.get<fs::SSLT>();
         EXPECT_EQ(ssl.ca_certificates, std::vector<std::string>{"CA"});
         EXPECT_EQ(ssl.client_key, "KEY");
         EXPECT_EQ(ssl.client_certificate, "CERT");
         EXPECT_EQ(ssl.key_password, "PASS");
         // Set here, no longer missing from the (empty) TLS folder.
         EXPECT_EQ(ssl.ca_certificates_note, "");
         EXPECT_EQ(ssl.client_key_note, "");
         EXPECT_EQ(ssl.client_certificate_note, "");
         // ... and named by the setter, for the error of a text that does not load.
         EXPECT_EQ(ssl.ca_certificates_origin, "set_ssl_ctx");
         EXPECT_EQ(ssl.client_key_origin, "set_ssl_ctx");
         EXPECT_EQ(ssl.client_certificate_origin, "set_ssl_ctx");
       }},
      {"ssl ctx ex with nothing",
       [](settings& s) { s.set_ssl_ctx("CA", "KEY", "CERT", "PASS"); },
       [](settings& s) { return s.set_ssl_ctx_ex(nullptr, 0, nullptr, nullptr, nullptr); },
       0,
       {},
       {"cloud.settings.SSLT"},
       [](settings& s) {
         const auto ssl = s.get<fs::SSLT>();
         EXPECT_EQ(ssl.ca_certificates, std::vector<std::string>{"CA"});
         EXPECT_EQ(ssl.client_key, "KEY");
         EXPECT_EQ(ssl.key_password, "PASS");
       }},
      {"ssl ctx ex with two CAs",
       no_setup,
       [&](settings& s) { return s.set_ssl_ctx_ex(two_cas, 2, "K2", nullptr, nullptr); },
       0,
       {},
       {"cloud.settings.SSLT"},
       [](settings& s) {
         const auto ssl = s.get<fs::SSLT>();
         EXPECT_EQ(ssl.ca_certificates, (std::vector<std::string>{"CA-1", "CA-2"}));
         EXPECT_EQ(ssl.client_key, "K2");
         EXPECT_EQ(ssl.ca_certificates_note, "");
         EXPECT_EQ(ssl.client_key_note, "");
         EXPECT_NE(ssl.client_certificate_note.find("/client.pem missing"), std::string::npos);
         EXPECT_EQ(ssl.ca_certificates_origin, "set_ssl_ctx_ex");
         EXPECT_EQ(ssl.client_key_origin, "set_ssl_ctx_ex");
         EXPECT_TRUE(ssl.client_certificate_origin.ends_with("/client.pem")) << ssl.client_certificate_origin;
       }},
      {"server ssl ctx",
       no_setup,
       [](settings& s) { return s.set_server_ssl_ctx("SERVER-CA"); },
       0,
       {},
       {"cloud.settings.SSLT"},
       [](settings& s) {
         const auto ssl = s.get<fs::SSLT>();
         EXPECT_EQ(ssl.ca_certificates, std::vector<std::string>{"SERVER-CA"});
         EXPECT_EQ(ssl.ca_certificates_note, "");
         EXPECT_NE(ssl.client_key_note.find("/client.key missing"), std::string::npos);
         EXPECT_EQ(ssl.ca_certificates_origin, "set_server_ssl_ctx");
       }},
      {"server ssl ctx ex empties",
       [](settings& s) { s.set_server_ssl_ctx("SERVER-CA"); },
       [](settings& s) { return s.set_server_ssl_ctx_ex(nullptr, 0); },
       0,
       {},
       {"cloud.settings.SSLT"},
       [](settings& s) { EXPECT_TRUE(s.get<fs::SSLT>().ca_certificates.empty()); }},
      {"server ssl ctx ex null array",
       [](settings& s) { s.set_server_ssl_ctx("SERVER-CA"); },
       [](settings& s) { return s.set_server_ssl_ctx_ex(nullptr, 2); },
       4,
       {{3, "set server ssl ctx failed because of: ca_certificates pointer is null"}},
       {},
       [](settings& s) { EXPECT_EQ(s.get<fs::SSLT>().ca_certificates, std::vector<std::string>{"SERVER-CA"}); }},
      {"client ssl ctx keeps the password",
       [](settings& s) { s.set_ssl_ctx("CA", "KEY", "CERT", "PASS"); },
       [](settings& s) { return s.set_client_ssl_ctx("KEY2", "CERT2", nullptr); },
       0,
       {},
       {"cloud.settings.SSLT"},
       [](settings& s) {
         const auto ssl = s.get<fs::SSLT>();
         EXPECT_EQ(ssl.client_key, "KEY2");
         EXPECT_EQ(ssl.client_certificate, "CERT2");
         EXPECT_EQ(ssl.key_password, "PASS");
         EXPECT_EQ(ssl.client_key_origin, "set_client_ssl_ctx");
         EXPECT_EQ(ssl.ca_certificates_origin, "set_ssl_ctx");
       }},
      {"client ssl ctx without key",
       no_setup,
       [](settings& s) { return s.set_client_ssl_ctx(nullptr, "C", "P"); },
       4,
       {{3, "set client ssl ctx failed because of: client_key pointer is null"}},
       {},
       nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_ = std::make_shared<settings>(log_);
    c.setup(*hub_);
    calls_.clear();
    subscribe_all("m");
    cap_->clear();

    EXPECT_EQ(c.call(*hub_), c.rc);
    EXPECT_EQ(setter_lines(), c.lines);
    std::vector<std::string> expected_calls;
    for (const auto& key : c.notified)
      expected_calls.push_back(key + "/m");
    EXPECT_EQ(calls_, expected_calls);
    if (c.check) c.check(*hub_);
  }
}

TEST_F(SettingsHub, LocalSetterChangesSurviveServiceUpdatesEndpointChangesDoNot) {
  ASSERT_EQ(hub_->set_credentials("client-9", "sys", client_platforms::pt_bsd, false), 0);
  ASSERT_EQ(hub_->set_client_ssl_ctx("KEY", "CERT", "PASS"), 0);
  ASSERT_EQ(hub_->add_endpoint("https://added.example:443"), 0);

  hub_->save_from_fb(pack_remote(*service_remote()));
  EXPECT_EQ(hub_->get<fs::CredentialsT>().client_id, "client-9");
  EXPECT_EQ(hub_->get<fs::CredentialsT>().platform, 2);
  EXPECT_EQ(hub_->get<fs::SSLT>().client_key, "KEY");
  EXPECT_EQ(hub_->get<fs::SSLT>().key_password, "PASS");
  EXPECT_EQ(hub_->get<fs::ConnectionT>().endpoints, service_remote()->connection->endpoints);
}

TEST_F(SettingsHub, SettingsSaverForwardsAndReportsAMissingHub) {
  cloud::velkit::settings_saver_impl saver(log_, hub_);
  subscribe_one<fs::CheckT>("url_checker");
  saver.save_from_fb(pack_remote(*service_remote()));
  EXPECT_EQ(calls_, std::vector<std::string>{"cloud.settings.CheckT/url_checker"});
  EXPECT_THROW(saver.save_from_fb(""), std::runtime_error);

  cap_->clear();
  cloud::velkit::settings_saver_impl no_hub(log_, nullptr);
  no_hub.save_from_fb(pack_remote(*service_remote()));
  ASSERT_EQ(cap_->records().size(), 1u);
  EXPECT_EQ(cap_->records()[0].level, 3);
  EXPECT_EQ(strip_source_prefix(cap_->records()[0].text), "cannot save settings, settings saver is not initialized");
}

TEST_F(SettingsHub, PublicSettingsObjectsForwardToTheSharedHub) {
  cloud::velkit::public_settings_iface* first = new cloud::velkit::public_settings(hub_);
  cloud::velkit::public_settings_iface* second = new cloud::velkit::public_settings(hub_);
  ASSERT_NE(first, second);
  EXPECT_EQ(first->set_credentials("id-1", "info", client_platforms::pt_android, true), 0);
  first->release();
  EXPECT_EQ(hub_->get<fs::CredentialsT>().client_id, "id-1");

  EXPECT_EQ(second->add_endpoint(nullptr), cloud::velkit::rc::invalid_parameter_error);
  EXPECT_EQ(second->reset_endpoints(), 0);
  EXPECT_EQ(second->add_endpoint("https://a:1"), 0);
  EXPECT_EQ(second->add_endpoint("https://b:2"), 0);
  EXPECT_EQ(second->remove_endpoint("https://a:1"), 0);
  EXPECT_EQ(hub_->get<fs::ConnectionT>().endpoints, std::vector<std::string>{"https://b:2"});
  const char* cas[] = {"CA-X"};
  EXPECT_EQ(second->set_ssl_ctx_ex(cas, 1, "K", "C", "P"), 0);
  EXPECT_EQ(second->set_server_ssl_ctx("CA-Y"), 0);
  EXPECT_EQ(second->set_client_ssl_ctx("K2", "C2", nullptr), 0);
  EXPECT_EQ(second->set_server_ssl_ctx_ex(cas, 1), 0);
  EXPECT_EQ(second->set_ssl_ctx(nullptr, nullptr, nullptr, "P2"), 0);
  const auto ssl = hub_->get<fs::SSLT>();
  EXPECT_EQ(ssl.ca_certificates, std::vector<std::string>{"CA-X"});
  EXPECT_EQ(ssl.client_key, "K2");
  EXPECT_EQ(ssl.client_certificate, "C2");
  EXPECT_EQ(ssl.key_password, "P2");
  const long uses = hub_.use_count();
  second->release();
  EXPECT_EQ(hub_.use_count(), uses - 1);
}

}  // namespace
