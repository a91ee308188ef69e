#include "settings/settings-store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/default-settings.h"
#include "settings/settings-saver.h"
#include "settings/settings.h"
#include "settings_fixture.h"

namespace {

namespace fs = cloud::settings;
using cloud::velkit::settings_store;
using settings_testing::pack_remote;
using settings_testing::scoped_env;
using settings_testing::service_remote;
using testing_support::strip_source_prefix;

class SettingsStore : public settings_testing::settings_env_test {};

TEST_F(SettingsStore, DefaultDocumentHoldsEveryTableWithItsDesignedValues) {
  settings_store store(log_);

  // Above debug level the construction logs exactly the two designed lines.
  std::vector<testing_support::captured_record> records;
  for (const auto& r : cap_->records()) {
    if (r.level <= 6) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 6);
  EXPECT_EQ(records[0].text.rfind("settings-store.cpp(", 0), 0u) << records[0].text;
  EXPECT_EQ(strip_source_prefix(records[0].text), "settings changed");
  EXPECT_EQ(records[1].level, 6);
  EXPECT_EQ(strip_source_prefix(records[1].text), "default settings applied");

  const auto doc = store.load();
  ASSERT_TRUE(doc->local_settings);
  ASSERT_TRUE(doc->remote_settings);
  const auto& l = *doc->local_settings;
  const auto& r = *doc->remote_settings;
  ASSERT_TRUE(l.connection_recovery && l.adaptive_timeout && l.log && l.auth_token && l.credentials &&
              l.cache_detects && l.cache_url && l.ssl && l.task_pool);
  ASSERT_TRUE(r.connection && r.check && r.timer && r.cache && r.payload && r.payload_filters && r.statistics &&
              r.websocket && r.adaptive_timeout_params);

  EXPECT_EQ(l.connection_recovery->reconnect_delay_ms, 60000u);
  EXPECT_EQ(l.adaptive_timeout->timeout_ms, 1000);
  EXPECT_EQ(l.log->pattern, "%d{%Y-%b-%d %H:%M:%S.%f{6}} [%4p] [%5t] [%c] %m");
  EXPECT_EQ(l.log->pattern.size(), 47u);
  EXPECT_EQ(l.auth_token->token, "");
  EXPECT_EQ(l.credentials->client_id, "");
  EXPECT_EQ(l.credentials->system_info, "");
  EXPECT_EQ(l.credentials->platform, 0);
  EXPECT_FALSE(l.credentials->beta);
  EXPECT_EQ(l.cache_detects->max_size, 1000000u);
  EXPECT_EQ(l.cache_detects->target_size, 900000u);
  EXPECT_EQ(l.cache_url->max_size, 1000000u);
  EXPECT_EQ(l.cache_url->target_size, 900000u);
  EXPECT_EQ(l.cache_url->max_modified_urls, 1000000u);
  EXPECT_EQ(l.task_pool->thread_count, 4u);
  // No TLS material in the folder: every TLS value is empty.
  EXPECT_TRUE(l.ssl->ca_certificates.empty());
  EXPECT_EQ(l.ssl->client_key, "");
  EXPECT_EQ(l.ssl->client_certificate, "");
  EXPECT_EQ(l.ssl->key_password, "");
  EXPECT_EQ(l.ssl->client_fingerprint, "");

  EXPECT_EQ(r.connection->http_timeout_ms, 10000u);
  EXPECT_EQ(r.connection->endpoints, cloud::velkit::defaults::placeholder_endpoints());
  ASSERT_TRUE(r.check->check_url && r.check->check_file);
  EXPECT_TRUE(r.check->check_url->enable && r.check->check_url->use_cache);
  EXPECT_TRUE(r.check->check_file->enable && r.check->check_file->use_cache);
  EXPECT_EQ(r.timer->adaptive_timeout_proccess_period_s, 300u);
  EXPECT_EQ(r.timer->settings_period_s, 300u);
  EXPECT_EQ(r.timer->check_diff_period_ms, 60000u);
  ASSERT_TRUE(r.cache->enabled_detects_types && r.cache->enabled_url_types);
  const auto& d = *r.cache->enabled_detects_types;
  for (bool flag : {d.clean, d.known_virus_program, d.virus_modification_program, d.unknown_virus_program,
                    d.adware_program, d.dialer_program, d.joke_program, d.riskware_program, d.hacktool_program}) {
    EXPECT_TRUE(flag);
  }
  const auto& u = *r.cache->enabled_url_types;
  for (bool flag : {u.unknown, u.malware, u.social_eng, u.porno, u.violence, u.weapon, u.gamble, u.drugs, u.obscenity,
                    u.chats, u.terrorism, u.e_mail, u.social_network, u.piracy, u.online_games, u.anonymizers, u.miners,
                    u.headhunters, u.homework}) {
    EXPECT_TRUE(flag);
  }
  EXPECT_EQ(r.cache->url_cache_expiry_period_s, 3600u);
  EXPECT_EQ(r.cache->detects_cache_expiry_period_s, 3600u);
  EXPECT_EQ(r.cache->check_expiry_task_period_s, 180u);
  EXPECT_TRUE(r.payload->enabled_flat_messages.empty());
  EXPECT_TRUE(r.payload->enabled_proto_messages.empty());
  EXPECT_EQ(r.payload->resend_storage_max_size, 10000u);
  EXPECT_EQ(r.payload->resend_period_s, 3600u);
  EXPECT_EQ(r.payload->resend_delay_s, 60u);
  EXPECT_EQ(r.payload->max_resend_batch_content_size_kb, 1024u);
  EXPECT_TRUE(r.payload_filters->error_message.empty());
  EXPECT_TRUE(r.statistics->send);
  EXPECT_EQ(r.statistics->send_period_s, 300u);
  EXPECT_EQ(r.statistics->min_events_to_send, 10u);
  EXPECT_TRUE(r.websocket->enable);
  EXPECT_EQ(r.websocket->ping_period_s, 300u);
  EXPECT_EQ(r.adaptive_timeout_params->max_timeout_ms, 1000);
  EXPECT_EQ(r.adaptive_timeout_params->min_representativity, 10u);
  EXPECT_DOUBLE_EQ(r.adaptive_timeout_params->min_success_rate, 0.33);
  EXPECT_DOUBLE_EQ(r.adaptive_timeout_params->target_success_rate, 0.85);
}

TEST_F(SettingsStore, PlaceholderEndpointsNameFourHostsWeightedOneTwoTwoFive) {
  const auto list = cloud::velkit::defaults::placeholder_endpoints();
  ASSERT_EQ(list.size(), 10u);
  std::vector<std::pair<std::string, int>> hosts;  // in order of first appearance
  for (const auto& e : list) {
    ASSERT_EQ(e.rfind("https://", 0), 0u) << e;
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(e.substr(e.size() - 4), ":443") << e;
    const auto host = e.substr(8, e.size() - 12);
    EXPECT_TRUE(host.ends_with(".invalid")) << e;
    if (hosts.empty() || hosts.back().first != host) {
      hosts.emplace_back(host, 0);
    }
    ++hosts.back().second;
  }
  ASSERT_EQ(hosts.size(), 4u);
  EXPECT_EQ(hosts[0].second, 1);
  EXPECT_EQ(hosts[1].second, 2);
  EXPECT_EQ(hosts[2].second, 2);
  EXPECT_EQ(hosts[3].second, 5);
}

TEST_F(SettingsStore, InvalidRemoteBuffersAreRefusedAndChangeNothing) {
  settings_store store(log_);
  const std::string valid = pack_remote(*service_remote());
  ASSERT_GT(valid.size(), 64u);

  std::string zero_root = valid;
  zero_root[0] = zero_root[1] = zero_root[2] = zero_root[3] = '\0';
  std::string root_outside = valid;
  root_outside[3] = '\x7f';
  std::string flipped_vtable = valid;  // the root table's vtable offset, high byte
  const auto root = flatbuffers::ReadScalar<uint32_t>(valid.data());
  flipped_vtable[root + 3] ^= '\x40';
  std::string unterminated_string = valid;
  unterminated_string[valid.find("two.example:8443") + 16] = 'x';

  const std::map<std::string, std::string> cases = {
      {"empty", ""},
      {"four bytes", std::string("\x04\x00\x00\x00", 4)},
      {"zero root offset", zero_root},
      {"root offset outside", root_outside},
      {"flipped vtable offset", flipped_vtable},
      {"unterminated string", unterminated_string},
      {"truncated to half", valid.substr(0, valid.size() / 2)},
      {"truncated by eight", valid.substr(0, valid.size() - 8)},
  };
  const std::string before = store.buffer();
  for (const auto& [name, bytes] : cases) {
    cap_->clear();
    try {
      store.save_from_fb(bytes);
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid remote settings fb") << name;
    }
    EXPECT_EQ(store.buffer(), before) << name;
    ASSERT_EQ(cap_->records().size(), 1u) << name;
    EXPECT_EQ(cap_->records()[0].level, 11) << name;
    EXPECT_EQ(strip_source_prefix(cap_->records()[0].text), "remote settings fb is invalid") << name;
  }
  EXPECT_TRUE(store.save_from_fb(valid));
}

TEST_F(SettingsStore, SaveFromFbReportsAChangeOnceAndKeepsTheLocalHalf) {
  settings_store store(log_);
  const auto local_before = std::move(store.load()->local_settings);
  const std::string fb = pack_remote(*service_remote());

  cap_->clear();
  EXPECT_TRUE(store.save_from_fb(fb));
  const auto texts = cap_->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(strip_source_prefix(texts[0]).rfind("saving new settings: { connection: { http_timeout_ms: 2500, ", 0), 0u)
      << texts[0];
  EXPECT_NE(texts[0].find("endpoints: [ \"https://one.example:443\", \"https://two.example:8443\" ]"),
            std::string::npos)
      << texts[0];
  EXPECT_EQ(strip_source_prefix(texts[1]), "settings changed");

  cap_->clear();
  EXPECT_FALSE(store.save_from_fb(fb));
  ASSERT_TRUE(cap_->contains("settings do not change"));
  EXPECT_EQ(cap_->records().back().level, 11);

  const auto doc = store.load();
  EXPECT_EQ(doc->remote_settings->connection->endpoints, service_remote()->connection->endpoints);
  EXPECT_EQ(doc->local_settings->log->pattern, local_before->log->pattern);
  EXPECT_EQ(doc->local_settings->task_pool->thread_count, local_before->task_pool->thread_count);
}

// The service's endpoints are kept only in their one form "https://host[:port]" (a trailing
// "/" dropped); the others are skipped with a warning that hides their password.
TEST_F(SettingsStore, ServiceEndpointsOtherThanHttpsHostAndPortAreSkipped) {
  settings_store store(log_);
  auto remote = service_remote();
  remote->connection->endpoints = {"https://user:pa;ss@one.example:443",
                                   "https://u:pa\"ss,x@q.example",
                                   "http://plain.example:80",
                                   "https://two.example:443/",
                                   "https://three.example/ver1",
                                   "https://four.example:8443",
                                   "h\xc3\xa9ttps://u:pa;ss@odd.example",
                                   "\thttps://u:pa;ss@tab.example"};
  cap_->clear();
  ASSERT_TRUE(store.save_from_fb(pack_remote(*remote)));
  EXPECT_EQ(store.load()->remote_settings->connection->endpoints,
            (std::vector<std::string>{"https://two.example:443", "https://four.example:8443"}));
  const auto texts = cap_->texts();
  const char* skipped[] = {"https://user:<redacted>@one.example:443",
                           "https://u:<redacted>@q.example",
                           "http://plain.example:80",
                           "https://three.example/ver1",
                           "h\xc3\xa9ttps://u:<redacted>@odd.example",
                           "\thttps://u:<redacted>@tab.example"};
  for (const char* url : skipped) {
    EXPECT_TRUE(cap_->contains(std::string("endpoint ") + url +
                               " of the service is not an https://host[:port] URL and is skipped"))
        << url;
  }
  EXPECT_TRUE(cap_->contains("endpoints: [ \"https://two.example:443\", \"https://four.example:8443\" ]"));
  for (const auto& text : texts) {
    for (const char* secret : {"pa;ss", "pa\"ss", "pa\\\"ss"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// The verifier skips the schema's deprecated fields, so their offsets in a received buffer
// may point anywhere: here far past the end of the buffer. The debug rendering must not
// read them (AddressSanitizer reports any read outside the buffer).
TEST_F(SettingsStore, DeprecatedFieldOffsetsAreNeverReadWhenRendering) {
  flatbuffers::FlatBufferBuilder fbb;
  fs::CacheEnabledURLTypesBuilder types(fbb);
  types.add_unknown(false);
  const auto types_offset = types.Finish();
  fs::CacheBuilder cache(fbb);
  cache.add_enabled_url_types(types_offset);
  const auto cache_offset = cache.Finish();
  fs::RemoteSettingsBuilder root(fbb);
  root.add_cache(cache_offset);
  fbb.Finish(root.Finish());
  std::string crafted(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  ASSERT_LE(crafted.size(), 64u);

  // The vtable entries of "white" and "black" (the first two fields) point 65,000 bytes on;
  // a rendering of the received bytes would show them, with whatever lies there.
  const auto* table =
      reinterpret_cast<const uint8_t*>(fs::GetRemoteSettings(crafted.data())->cache()->enabled_url_types());
  const auto vtable = static_cast<std::size_t>(table - reinterpret_cast<const uint8_t*>(crafted.data()) -
                                               flatbuffers::ReadScalar<flatbuffers::soffset_t>(table));
  ASSERT_GE(flatbuffers::ReadScalar<flatbuffers::voffset_t>(crafted.data() + vtable), 8);
  for (std::size_t entry : {vtable + 4, vtable + 6})
    flatbuffers::WriteScalar<flatbuffers::voffset_t>(crafted.data() + entry, 65000);
  ASSERT_TRUE(cloud::velkit::verify_remote_settings(crafted));

  settings_store store(log_);
  cap_->clear();
  EXPECT_TRUE(store.save_from_fb(crafted));
  ASSERT_FALSE(cap_->texts().empty());
  EXPECT_EQ(strip_source_prefix(cap_->texts()[0]),
            "saving new settings: { cache: { enabled_url_types: { unknown: false } } }");
  EXPECT_FALSE(store.load()->remote_settings->cache->enabled_url_types->unknown);
}

// Many offsets may point at one string or table: a small buffer that would unpack into
// far more than any real document is refused before it is unpacked.
TEST_F(SettingsStore, BuffersThatUnpackTooLargeAreRefused) {
  const std::string long_text(1000, 'm');
  struct size_case {
    const char* name;
    std::function<void(flatbuffers::FlatBufferBuilder&)> build;
    bool accepted;
  };
  const auto shared_strings = [&](int count) {
    return [&, count](flatbuffers::FlatBufferBuilder& fbb) {
      const auto text = fbb.CreateString(long_text);
      const auto names = fbb.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>(count, text));
      fs::PayloadBuilder payload(fbb);
      payload.add_enabled_flat_messages(names);
      const auto payload_offset = payload.Finish();
      fs::RemoteSettingsBuilder root(fbb);
      root.add_payload(payload_offset);
      fbb.Finish(root.Finish());
    };
  };
  const auto shared_filters = [&](int count) {
    return [&, count](flatbuffers::FlatBufferBuilder& fbb) {
      const auto text = fbb.CreateString(long_text);
      const auto versions = fbb.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>(100, text));
      const auto filter = fs::CreateErrorMessageFilter(fbb, text, 0, false, versions);
      const auto filters = fbb.CreateVector(std::vector<flatbuffers::Offset<fs::ErrorMessageFilter>>(count, filter));
      const auto filters_offset = fs::CreatePayloadFilters(fbb, filters);
      fs::RemoteSettingsBuilder root(fbb);
      root.add_payload_filters(filters_offset);
      fbb.Finish(root.Finish());
    };
  };
  const std::vector<size_case> cases = {
      {"1,000 references to one string (about 1 MiB)", shared_strings(1000), true},
      {"100,000 references to one string (about 100 MiB)", shared_strings(100000), false},
      {"20 references to one filter of 100 strings (about 2 MiB)", shared_filters(20), true},
      {"5,000 references to one filter of 100 strings (about 500 MiB)", shared_filters(5000), false},
  };
  settings_store store(log_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flatbuffers::FlatBufferBuilder fbb;
    c.build(fbb);
    const std::string bytes(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
    ASSERT_TRUE(cloud::velkit::verify_remote_settings(bytes));
    ASSERT_LT(bytes.size(), 512u * 1024);
    const std::string before = store.buffer();
    cap_->clear();
    if (c.accepted) {
      EXPECT_TRUE(store.save_from_fb(bytes));
      continue;
    }
    try {
      store.save_from_fb(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid remote settings fb");
    }
    EXPECT_EQ(store.buffer(), before);
    ASSERT_EQ(cap_->texts().size(), 1u);
    EXPECT_EQ(strip_source_prefix(cap_->texts()[0]), "remote settings fb is invalid");
  }
}

// The debug rendering of a document redacts every URL before rendering, so neither a
// separator nor an escaped quote in a password lets it through.
TEST(SettingsRendering, UrlPasswordsAreRedactedBeforeRendering) {
  fs::RemoteSettingsT remote;
  remote.connection = std::make_unique<fs::ConnectionT>();
  const std::vector<std::string> endpoints = {"https://user:s3cret@one.example:443", "https://u:pa;ss@two.example",
                                              "https://u:pa,ss@three.example",       "https://u:pa\"ss@four.example",
                                              "https://u:pa\\\"ss@five.example",     "https://six.example:443"};
  remote.connection->endpoints = endpoints;
  const std::string text = settings_store::loggable_rendering(remote);
  EXPECT_NE(text.find("endpoints: [ \"https://user:<redacted>@one.example:443\", \"https://u:<redacted>@two.example\", "
                      "\"https://u:<redacted>@three.example\", \"https://u:<redacted>@four.example\", "
                      "\"https://u:<redacted>@five.example\", \"https://six.example:443\" ]"),
            std::string::npos)
      << text;
  for (const char* secret : {"s3cret", "pa;ss", "pa,ss", "pa\\\"ss", "pa\\\\\\\"ss"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(remote.connection->endpoints, endpoints);  // the caller's document is untouched
}

// Every string of the saved document passes the URL redaction in the debug line, whatever
// its field: the payload filters' module names and versions, the payload's message names, and
// an endpoint whose string is shared with a module name (the endpoint is skipped, the module
// name keeps it). Strings without a password are printed as they are. The line is the same
// from the store itself, from the hub (a REST settings reply) and from the settings saver (a
// WebSocket push).
TEST_F(SettingsStore, EveryStringOfTheSavedDocumentIsRedactedInTheDebugLine) {
  flatbuffers::FlatBufferBuilder fbb;
  const auto shared = fbb.CreateString("https://u:sh4red@two.example:443");
  const auto endpoints = fbb.CreateVector(
      std::vector<flatbuffers::Offset<flatbuffers::String>>{fbb.CreateString("https://one.example:443"), shared});
  const auto connection = fs::CreateConnection(fbb, 2500, endpoints);
  const auto flat = fbb.CreateVectorOfStrings({"plain", "https://u:fl4t@three.example/x"});
  const auto proto = fbb.CreateVectorOfStrings({"ftp://u:pr0to@four.example/"});
  const auto payload = fs::CreatePayload(fbb, flat, proto);
  const auto versions = fbb.CreateVectorOfStrings({"1.0", "user@host", "u:v3rs@five.example"});
  const auto first = fs::CreateErrorMessageFilter(fbb, shared, 0, false, versions);
  const auto second = fs::CreateErrorMessageFilter(fbb, fbb.CreateString("\thttps://u:m0dule@six.example/m"));
  const auto filters = fs::CreatePayloadFilters(
      fbb, fbb.CreateVector(std::vector<flatbuffers::Offset<fs::ErrorMessageFilter>>{first, second}));
  fs::RemoteSettingsBuilder root(fbb);
  root.add_connection(connection);
  root.add_payload(payload);
  root.add_payload_filters(filters);
  fbb.Finish(root.Finish());
  const std::string bytes(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  ASSERT_TRUE(cloud::velkit::verify_remote_settings(bytes));

  const std::string expected =
      "saving new settings: { connection: { http_timeout_ms: 2500, endpoints: [ \"https://one.example:443\" ] }, "
      "payload: { enabled_flat_messages: [ \"plain\", \"https://u:<redacted>@three.example/x\" ], "
      "enabled_proto_messages: [ \"ftp://u:<redacted>@four.example/\" ] }, "
      "payload_filters: { error_message: [ { module_name: \"https://u:<redacted>@two.example:443\", "
      "module_versions: [ \"1.0\", \"user@host\", \"u:<redacted>@five.example\" ] }, "
      "{ module_name: \"\\thttps://u:<redacted>@six.example/m\" } ] } }";
  const std::vector<std::pair<const char*, std::function<void()>>> paths = {
      {"store", [&] { settings_store(log_).save_from_fb(bytes); }},
      {"hub", [&] { std::make_shared<cloud::velkit::settings>(log_)->save_from_fb(bytes); }},
      {"saver",
       [&] {
         cloud::velkit::settings_saver_impl(log_, std::make_shared<cloud::velkit::settings>(log_)).save_from_fb(bytes);
       }},
  };
  for (const auto& [name, save] : paths) {
    SCOPED_TRACE(name);
    cap_->clear();
    save();
    std::vector<std::string> lines;
    for (const auto& text : cap_->texts())
      if (strip_source_prefix(text).rfind("saving new settings: ", 0) == 0) lines.push_back(strip_source_prefix(text));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);
    for (const auto& text : cap_->texts()) {
      for (const char* secret : {"sh4red", "fl4t", "pr0to", "v3rs", "m0dule"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// The debug line is bounded: each string shows at most its first 256 bytes once redacted,
// then how many bytes it left out; the cut never splits a redaction marker or a UTF-8
// character, and a password beyond the cut stays hidden.
TEST(SettingsRendering, EachStringShowsAtMost256Bytes) {
  const std::string a255(255, 'a');
  const std::string user(241, 'u');  // puts the redaction marker across byte 256
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"256 bytes, shown whole", std::string(256, 'a'), std::string(256, 'a')},
      {"257 bytes", std::string(257, 'a'), std::string(256, 'a') + "...(1 byte more)"},
      {"control bytes are cut before they are escaped", std::string(300, '\x01'),
       [] {
         std::string out;
         for (int i = 0; i < 256; ++i)
           out += "\\u0001";
         return out + "...(44 bytes more)";
       }()},
      {"a marker across the cut is kept whole", "https://" + user + ":s3cret@host.example/" + std::string(50, 'p'),
       "https://" + user + ":<redacted>...(64 bytes more)"},
      {"a password across the cut", std::string(240, 'x') + " https://u:s3cretpassword@h",
       std::string(240, 'x') + " https://u:<redacted>...(2 bytes more)"},
      {"a two-byte character across the cut", a255 + "\xc3\xa9" + "bc", a255 + "...(4 bytes more)"},
      {"a four-byte character cut after its third byte", std::string(253, 'a') + "\xf0\x9f\x98\x80" + "bc",
       std::string(253, 'a') + "...(6 bytes more)"},
      {"a four-byte character that ends at the cut", std::string(252, 'a') + "\xf0\x9f\x98\x80" + "bc",
       std::string(252, 'a') + "\\uD83D\\uDE00...(2 bytes more)"},
  };
  for (const auto& c : cases) {
    fs::RemoteSettingsT remote;
    remote.payload = std::make_unique<fs::PayloadT>();
    remote.payload->enabled_flat_messages = {c.text};
    EXPECT_EQ(settings_store::loggable_rendering(remote),
              "{ payload: { enabled_flat_messages: [ \"" + c.shown + "\" ] } }")
        << c.what;
  }
}

// A document inside the unpacked bound that holds one 3.5 MiB string of control bytes
// gives a short line, not one of 21 MB, and so does a long endpoint that is refused; many
// strings together stop the line at 64 KiB.
TEST_F(SettingsStore, TheSavedDocumentsLineIsBounded) {
  auto remote = std::make_unique<fs::RemoteSettingsT>();
  remote->payload = std::make_unique<fs::PayloadT>();
  remote->payload->enabled_flat_messages = {std::string(3670016, '\x01')};
  remote->connection = std::make_unique<fs::ConnectionT>();
  remote->connection->endpoints = {"https://h.example/" + std::string(100000, 'e')};
  settings_store store(log_);
  cap_->clear();
  ASSERT_TRUE(store.save_from_fb(pack_remote(*remote)));
  std::vector<std::string> lines;
  for (const auto& text : cap_->texts())
    if (strip_source_prefix(text).rfind("saving new settings: ", 0) == 0) lines.push_back(strip_source_prefix(text));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 2000u);
  EXPECT_TRUE(lines[0].ends_with("\\u0001...(3669760 bytes more)\" ] } }")) << lines[0].substr(lines[0].size() - 80);
  EXPECT_TRUE(cap_->contains("endpoint https://h.example/" + std::string(238, 'e') +
                             "...(99762 bytes more) of the service is not an https://host[:port] URL and is skipped"));
  for (const auto& text : cap_->texts())
    EXPECT_LT(text.size(), 2000u);
  remote->connection.reset();

  // 100 strings of 1,000 control bytes: each is cut to 256, and the line stops at 64 KiB
  // between two strings, saying how much of the rendering it left out.
  remote->payload->enabled_flat_messages.assign(100, std::string(1000, '\x02'));
  const std::string line = settings_store::loggable_rendering(*remote);
  const std::string one = [] {
    std::string out = "\"";
    for (int i = 0; i < 256; ++i)
      out += "\\u0002";
    return out + "...(744 bytes more)\"";
  }();
  const std::string head = "{ payload: { enabled_flat_messages: [ ";
  // Whole strings are kept while the rendering stays within 65,536 bytes.
  std::string kept = head + one;
  while (kept.size() + 2 + one.size() <= 65536)
    kept += ", " + one;
  const std::size_t full = head.size() + 100 * one.size() + 99 * 2 + std::string(" ] } }").size();
  EXPECT_EQ(line, kept + " ...(" + std::to_string(full - kept.size()) + " bytes more)");
}

// A string may hold several URLs (a list separated by blanks or commas, a URL in another's
// query): the debug line and a refused endpoint's warning hide the password of each.
TEST_F(SettingsStore, EveryUrlOfAStringIsRedactedInTheDebugLine) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"https://a:pw1@h1 https://u:pw2@h2", "https://a:<redacted>@h1 https://u:<redacted>@h2"},
      {"https://h1/, https://u:pw3@h2/", "https://h1/, https://u:<redacted>@h2/"},
      {"https://h/?u=https://a:pw4@h2/", "https://h/?u=https://a:<redacted>@h2/"},
      {"https://h1/p u:pw5@h2", "https://h1/p u:<redacted>@h2"},
      {"https://h1/;http:/pw6@h2/", "https://h1/;http:/<redacted>@h2/"},
      {"https://h1/#x wss://u:pw7@h2", "https://h1/#x wss://u:<redacted>@h2"},
      {"https://h1/?a=1&b=//u:pw8@h2", "https://h1/?a=1&b=//u:<redacted>@h2"},
      {"1.0, 2.0; https://h1:443/x", "1.0, 2.0; https://h1:443/x"},
  };
  auto remote = std::make_unique<fs::RemoteSettingsT>();
  remote->connection = std::make_unique<fs::ConnectionT>();
  remote->payload = std::make_unique<fs::PayloadT>();
  std::string expected = "payload: { enabled_flat_messages: [ ";
  for (const auto& c : cases) {
    remote->connection->endpoints.push_back(c.text);
    remote->payload->enabled_flat_messages.push_back(c.text);
    expected += (&c == cases ? "\"" : ", \"") + c.shown + "\"";
  }
  expected += " ] }";
  settings_store store(log_);
  cap_->clear();
  ASSERT_TRUE(store.save_from_fb(pack_remote(*remote)));
  for (const auto& c : cases) {
    if (c.text.find("pw") == std::string::npos) continue;
    EXPECT_TRUE(
        cap_->contains("endpoint " + c.shown + " of the service is not an https://host[:port] URL and is skipped"))
        << c.text;
  }
  EXPECT_TRUE(cap_->contains(expected)) << expected;
  for (const auto& text : cap_->texts())
    EXPECT_EQ(text.find(":pw"), std::string::npos) << text;
}

TEST_F(SettingsStore, ExplicitDefaultsAndUndeclaredFieldsAreNoChange) {
  settings_store store(log_);
  ASSERT_TRUE(store.save_from_fb(pack_remote(*service_remote())));
  // Every scalar written, also those equal to their defaults.
  EXPECT_FALSE(store.save_from_fb(pack_remote(*service_remote(), true)));

  // A WebSocket table with an explicit default, a field of a later schema version and the
  // deprecated URL-type flag "white".
  fs::RemoteSettingsT only_ws;
  only_ws.websocket = std::make_unique<fs::WebSocketT>();
  only_ws.websocket->ping_period_s = 60;
  only_ws.cache = std::make_unique<fs::CacheT>();
  only_ws.cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  ASSERT_TRUE(store.save_from_fb(pack_remote(only_ws)));

  flatbuffers::FlatBufferBuilder fbb;
  auto types_start = fbb.StartTable();
  fbb.AddElement<uint8_t>(flatbuffers::FieldIndexToOffset(0), 1, 0);  // white
  auto types = fbb.EndTable(types_start);
  auto cache_start = fbb.StartTable();
  fbb.AddOffset(fs::Cache::VT_ENABLED_URL_TYPES, flatbuffers::Offset<fs::CacheEnabledURLTypes>(types));
  auto cache = fbb.EndTable(cache_start);
  auto ws_start = fbb.StartTable();
  fbb.AddElement<uint8_t>(fs::WebSocket::VT_ENABLE, 1, 0);  // true, the default, written
  fbb.AddElement<uint32_t>(fs::WebSocket::VT_PING_PERIOD_S, 60, 300);
  fbb.AddElement<uint32_t>(flatbuffers::FieldIndexToOffset(5), 42, 0);  // not declared
  auto ws = fbb.EndTable(ws_start);
  auto rs_start = fbb.StartTable();
  fbb.AddOffset(fs::RemoteSettings::VT_CACHE, flatbuffers::Offset<fs::Cache>(cache));
  fbb.AddOffset(fs::RemoteSettings::VT_WEBSOCKET, flatbuffers::Offset<fs::WebSocket>(ws));
  fbb.Finish(flatbuffers::Offset<fs::RemoteSettings>(fbb.EndTable(rs_start)));
  const std::string extra(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  ASSERT_NE(extra, pack_remote(only_ws));
  EXPECT_FALSE(store.save_from_fb(extra));
}

TEST_F(SettingsStore, RemoteHalfReplacesTheStoredOneAsAWhole) {
  settings_store store(log_);
  fs::RemoteSettingsT partial;
  partial.websocket = std::make_unique<fs::WebSocketT>();
  ASSERT_TRUE(store.save_from_fb(pack_remote(partial)));
  auto doc = store.load();
  EXPECT_FALSE(doc->remote_settings->connection);
  EXPECT_FALSE(doc->remote_settings->check);
  EXPECT_TRUE(doc->remote_settings->websocket);
  EXPECT_TRUE(doc->local_settings->ssl);

  // An empty RemoteSettings table: a remote half without tables.
  ASSERT_TRUE(store.save_from_fb(pack_remote(fs::RemoteSettingsT{})));
  doc = store.load();
  ASSERT_TRUE(doc->remote_settings);
  EXPECT_FALSE(doc->remote_settings->websocket);
  EXPECT_EQ(doc->local_settings->log->pattern.size(), 47u);
}

TEST_F(SettingsStore, SaveOfTheWholeObjectStoresALocalChangeThatServiceUpdatesKeep) {
  settings_store store(log_);
  auto doc = store.load();
  doc->local_settings->auth_token->token = "tok-1";
  store.save(doc);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->local_settings->auth_token->token, "tok-1");
  EXPECT_EQ(doc->remote_settings->connection->endpoints.size(), 10u);

  ASSERT_TRUE(store.save_from_fb(pack_remote(*service_remote())));
  EXPECT_EQ(store.load()->local_settings->auth_token->token, "tok-1");

  // Saving the same halves again changes nothing and keeps the bytes.
  const std::string before = store.buffer();
  auto again = store.load();
  EXPECT_FALSE(store.save(std::move(again->local_settings), std::move(again->remote_settings)));
  EXPECT_EQ(store.buffer(), before);
}

// ---- the environment the defaults come from ----

class DefaultsFromEnvironment : public settings_testing::settings_env_test {};

TEST_F(DefaultsFromEnvironment, TlsMaterialIsReadFromTheFolderWithoutLoggingIt) {
  const std::string ca =
      "-----BEGIN CERTIFICATE-----\nCA1\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nCA2\n-----END CERTIFICATE-----\n";
  tls_dir_.write("ca.pem", ca);
  tls_dir_.write("client.pem", "-----BEGIN CERTIFICATE-----\nCLIENTCERT\n-----END CERTIFICATE-----\n");
  tls_dir_.write("client.key.pass", "s3cret-pass\n");
  tls_dir_.write("fingerprint", "fp123456\r\n");
  // A key file that cannot be read: a folder in its place.
  std::filesystem::create_directory(tls_dir_.path() / "client.key");

  settings_store store(log_);
  const auto ssl = std::move(store.load()->local_settings->ssl);
  ASSERT_EQ(ssl->ca_certificates.size(), 1u);
  EXPECT_EQ(ssl->ca_certificates[0], ca);
  EXPECT_EQ(ssl->client_certificate, "-----BEGIN CERTIFICATE-----\nCLIENTCERT\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(ssl->key_password, "s3cret-pass");
  EXPECT_EQ(ssl->client_fingerprint, "fp123456");
  EXPECT_EQ(ssl->client_key, "");

  const auto key_path = (tls_dir_.path() / "client.key").string();
  EXPECT_EQ(ssl->ca_certificates_note, "");
  EXPECT_EQ(ssl->client_certificate_note, "");
  EXPECT_EQ(ssl->client_key_note, key_path + " unreadable (not a regular file)");
  EXPECT_EQ(ssl->ca_certificates_origin, (tls_dir_.path() / "ca.pem").string());
  EXPECT_EQ(ssl->client_certificate_origin, (tls_dir_.path() / "client.pem").string());
  EXPECT_EQ(ssl->client_key_origin, key_path);
  bool warned = false;
  for (const auto& r : cap_->records()) {
    EXPECT_EQ(r.text.find("CA1"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("CLIENTCERT"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("fp123456"), std::string::npos) << r.text;
    if (r.level == 4) {
      EXPECT_EQ(strip_source_prefix(r.text),
                "cannot read " + key_path + " (not a regular file), client key left empty");
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

// A named pipe in place of a TLS file is refused like any other file that is not regular:
// opening it must not wait for a writer.
TEST_F(DefaultsFromEnvironment, APipeInPlaceOfATlsFileIsRefusedWithoutWaiting) {
  const auto ca_path = tls_dir_.path() / "ca.pem";
  ASSERT_EQ(::mkfifo(ca_path.c_str(), 0600), 0);
  tls_dir_.write("client.pem", "CERT");

  settings_store store(log_);
  const auto ssl = std::move(store.load()->local_settings->ssl);
  EXPECT_TRUE(ssl->ca_certificates.empty());
  EXPECT_EQ(ssl->client_certificate, "CERT");
  EXPECT_TRUE(cap_->contains("cannot read " + ca_path.string() + " (not a regular file), CA certificates left empty"));
}

// A value that a connection needs and the folder left empty carries a note naming the file
// and why, for the error of the connection that lacks it.
TEST_F(DefaultsFromEnvironment, EmptyTlsValuesNoteTheFileAndWhy) {
  tls_dir_.write("client.pem", "");
  tls_dir_.write("client.key", "KEY");

  settings_store store(log_);
  const auto ssl = std::move(store.load()->local_settings->ssl);
  const auto dir = tls_dir_.path().string();
  EXPECT_TRUE(ssl->ca_certificates.empty());
  EXPECT_EQ(ssl->ca_certificates_note, dir + "/ca.pem missing");
  EXPECT_EQ(ssl->client_certificate_note, dir + "/client.pem empty");
  EXPECT_EQ(ssl->client_key_note, "");
}

TEST_F(DefaultsFromEnvironment, CaTextIsSplitAtEveryBar) {
  using cloud::velkit::defaults::split_ca_text;
  EXPECT_EQ(split_ca_text(""), std::vector<std::string>{});
  EXPECT_EQ(split_ca_text("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(split_ca_text("a|b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_ca_text("a||b|"), (std::vector<std::string>{"a", "", "b", ""}));
}

// What the operator named is used as it is or refused: never replaced by the placeholders.
TEST_F(DefaultsFromEnvironment, EndpointListComesFromTheVariable) {
  const auto placeholders = cloud::velkit::defaults::placeholder_endpoints();
  const struct {
    std::optional<std::string> value;
    std::vector<std::string> expected;
    std::string error;  // the creation fails with this text when not empty
  } cases[] = {
      {std::nullopt, placeholders, ""},
      {"", {}, "VELINOR_ENDPOINTS names no endpoint"},
      {"https://localhost:4443", {"https://localhost:4443"}, ""},
      {" https://localhost:1 ,, https://127.0.0.1:2/\n", {"https://localhost:1", "https://127.0.0.1:2"}, ""},
      {" , ", {}, "VELINOR_ENDPOINTS names no endpoint"},
      {"http://localhost:8443", {}, "VELINOR_ENDPOINTS entry 0 is not an https://host[:port] URL"},
      {"https://localhost:3,http://user:pw@plain:80",
       {},
       "VELINOR_ENDPOINTS entry 1 is not an https://host[:port] URL"},
      {"https://localhost:5/,https://localhost:6/ver1",
       {},
       "VELINOR_ENDPOINTS entry 1 is not an https://host[:port] URL"},
      {"https://user:pw@localhost:7", {}, "VELINOR_ENDPOINTS entry 0 is not an https://host[:port] URL"},
  };
  for (const auto& c : cases) {
    cap_->clear();
    const scoped_env env("VELINOR_ENDPOINTS", c.value);
    const std::string name = c.value.value_or("(unset)");
    if (c.error.empty()) {
      settings_store store(log_);
      EXPECT_EQ(store.load()->remote_settings->connection->endpoints, c.expected) << name;
    } else {
      try {
        settings_store store(log_);
        ADD_FAILURE() << name << " accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.error) << name;
      }
    }
    for (const auto& r : cap_->records()) {
      EXPECT_EQ(r.text.find("pw@"), std::string::npos) << r.text;
      EXPECT_GT(r.level, 4) << r.text;  // no warning or error: refused or used, nothing between
    }
  }
}

// A TLS folder the operator named must exist; unset or empty, the built-in one is used and
// what is missing there is only left empty.
TEST_F(DefaultsFromEnvironment, NamedTlsFolderMustExist) {
  const auto missing = (tls_dir_.path() / "missing").string();
  tls_dir_.write("file", "x");
  const auto file = (tls_dir_.path() / "file").string();
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {missing, "VELINOR_TLS_DIR names " + missing + ", which cannot be used: No such file or directory"},
      {file, "VELINOR_TLS_DIR names " + file + ", which is not a directory"},
  };
  for (const auto& c : cases) {
    const scoped_env env("VELINOR_TLS_DIR", c.value);
    try {
      settings_store store(log_);
      ADD_FAILURE() << c.value << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  const scoped_env empty("VELINOR_TLS_DIR", std::string());
  EXPECT_NO_THROW(settings_store{log_});
}

}  // namespace
