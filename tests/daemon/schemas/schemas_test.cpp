// The suite schemas on the wire: the worked byte layouts, the all-or-nothing parse of
// incomplete messages, the extensions registered at start-up and the display texts.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <vector>

#include "annotation.pb.h"
#include "application.pb.h"
#include "error.pb.h"
#include "keeperd_nimbusd_ipc.pb.h"
#include "log.pb.h"
#include "nimbusd_appstat.pb.h"
#include "nimbusd_client_ipc.pb.h"
#include "nimbusd_config.pb.h"
#include "se_appinfo.pb.h"

namespace {

// Builds a byte string from int literals so that wire layouts can be written as lists. Each value
// is cast to char, which keeps its low eight bits, so literals such as 0xC0 land as the one byte
// they name.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// Reads the qv::lex option of one enum value. On a value without the option, GetExtension returns
// the extension's default, so the tests below check HasExtension first wherever absence matters.
std::string lex_of(const google::protobuf::EnumValueDescriptor* value) {
  return value->options().GetExtension(qv::lex);
}

// Collects the numbers of every declared value of an enum into a set, so that declaration order
// does not matter when the result is compared with ranges().
std::set<int> numbers_of(const google::protobuf::EnumDescriptor* e) {
  std::set<int> out;
  for (int i = 0; i < e->value_count(); ++i)
    out.insert(e->value(i)->number());
  return out;
}

// Expands inclusive spans into a set of every integer they cover, for example {{1, 3}, {10, 10}}
// gives {1, 2, 3, 10}. A span whose `from` exceeds its `to` adds nothing, and an empty list gives
// an empty set.
std::set<int> ranges(std::initializer_list<std::pair<int, int>> spans) {
  std::set<int> out;
  for (auto [from, to] : spans)
    for (int n = from; n <= to; ++n)
      out.insert(n);
  return out;
}

// Each message is serialised and compared with a fixed layout. A fresh instance of the same type
// then parses that layout and must write it back byte for byte, so field order and the placement
// of extensions are pinned in both directions.
TEST(SchemaBytes, WorkedExamplesSerialiseAndParse) {
  cl::ServerMessage answer;
  answer.set_tag(cl::ServerMessage::CHECK_URL_RESPONSE);
  answer.set_serial(7);
  answer.mutable_url_result()->set_result(qv::EC_OK);
  answer.mutable_url_result()->add_categories(qv::UC_INFECTION_SOURCE);
  answer.mutable_url_result()->add_categories(qv::UC_HOMEWORK);

  qv::NimbusD2KeeperdMessage request;
  request.set_tag(qv::NimbusD2KeeperdMessage::GET_CONFIG_REQUEST);
  qv::NimbusD2KeeperdMessage info;
  info.set_tag(qv::NimbusD2KeeperdMessage::MY_INFO_NOTIFICATION);
  info.set_config_revision(5);
  qv::NimbusD2KeeperdMessage stat;
  stat.set_tag(qv::NimbusD2KeeperdMessage::MY_STAT_NOTIFICATION);
  auto* connections = stat.mutable_stat()->mutable_connections();
  connections->set_base(1);
  connections->set_in(2);
  connections->set_out(3);

  qv::AppInfo app;
  app.set_app(qv::APP_NIMBUSD);
  app.set_pid(1234);

  // The scan engine's extension goes first, under key 12, its records between the engine
  // version and the stamp.
  qv::AppInfo engine;
  engine.set_app(qv::APP_SCAN_ENGINE);
  engine.set_pid(1);
  // MutableExtension creates the se_info record on this AppInfo if it is absent, and it is written
  // as part of the AppInfo's own bytes.
  auto* se = engine.MutableExtension(qv::se_info);
  se->set_base_stamp(1);
  auto* base = se->add_virus_base();
  base->set_path("p");
  // Every virus_base field is set, the zero ones too, so the record is complete. A set field is
  // written even when its value equals the default.
  base->set_virus_records(0);
  base->set_version(0);
  base->set_timestamp(0);
  base->set_md5("");
  base->set_load_result(qv::EC_OK);
  se->set_core_engine_version("v");

  qv::NimbusDAppStat appstat;
  appstat.mutable_connections()->set_base(3);
  appstat.mutable_connections()->set_in(1);
  appstat.mutable_connections()->set_out(0);
  qv::AppStat base_stat;
  *base_stat.MutableExtension(qv::nimbusd_stat) = appstat;

  struct case_t {
    const char* name;
    // The message is held by reference, so each case refers to one of the locals above and the
    // vector must not outlive them.
    const google::protobuf::Message& message;
    std::string wire;
  };
  const std::vector<case_t> cases = {
      {"url answer", answer, bytes({0x08, 0x01, 0x10, 0x07, 0x1A, 0x06, 0x08, 0x00, 0x10, 0x01, 0x10, 0x15})},
      {"config request", request, bytes({0x08, 0x01})},
      {"info", info, bytes({0x08, 0x02, 0x10, 0x05})},
      {"stat", stat, bytes({0x08, 0x03, 0x22, 0x08, 0x0A, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03})},
      {"app info", app, bytes({0xC0, 0x3E, 0x32, 0xC8, 0x3E, 0xD2, 0x09})},
      {"scan engine info", engine,
       bytes({0x12, 0x14, 0x0A, 0x01, 'v',  0x12, 0x0D, 0x0A, 0x01, 'p',  0x10, 0x00, 0x18, 0x00,
              0x20, 0x00, 0x2A, 0x00, 0x30, 0x00, 0x18, 0x01, 0xC0, 0x3E, 0x02, 0xC8, 0x3E, 0x01})},
      {"daemon stat", appstat, bytes({0x0A, 0x06, 0x08, 0x03, 0x10, 0x01, 0x18, 0x00})},
      {"stat extension", base_stat, bytes({0x92, 0x03, 0x08, 0x0A, 0x06, 0x08, 0x03, 0x10, 0x01, 0x18, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Partial serialisation writes the message without checking required fields, so this
    // comparison tests layout alone.
    EXPECT_EQ(c.message.SerializePartialAsString(), c.wire);
    // New() returns an empty message of the same concrete type, owned here, so that one loop
    // serves every message type.
    std::unique_ptr<google::protobuf::Message> parsed(c.message.New());
    ASSERT_TRUE(parsed->ParsePartialFromString(c.wire));
    EXPECT_EQ(parsed->SerializePartialAsString(), c.wire);
  }
}

// Pins the full wire of a NimbusDConfig with three fields set. It then checks that the same config
// travels inside an AppConfig as the nimbusd_config extension. Only the first two bytes of that
// wire are compared; the rest is checked by parsing it back.
TEST(SchemaBytes, HighFieldKeysOfTheConfiguration) {
  qv::NimbusDConfig config;
  config.mutable_actual_log()->set_type(qv::Log::SYSLOG);
  config.set_distrib_id(qv::DI_DEBIAN);
  config.set_start(true);
  EXPECT_EQ(config.SerializeAsString(), bytes({0xC2, 0x3E, 0x02, 0x08, 0x01, 0xE0, 0x3E, 0x0B, 0xF0, 0x3E, 0x01}));

  qv::AppConfig wrapped;
  // app is set because a fresh AppConfig fails IsInitialized, as ClearAndCompleteness shows.
  // Without it, ParseFromString below would refuse the wire.
  wrapped.set_app(qv::APP_NIMBUSD);
  wrapped.MutableExtension(qv::nimbusd_config)->set_start(true);
  const std::string wire = wrapped.SerializeAsString();
  EXPECT_EQ(wire.substr(0, 2), bytes({0x92, 0x03}));
  qv::AppConfig back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_TRUE(back.HasExtension(qv::nimbusd_config));
  EXPECT_TRUE(back.GetExtension(qv::nimbusd_config).start());
}

// Repeated categories are accepted both packed and as separate entries. In the second wire, one
// entry is not a declared UrlCategory value; it is dropped from categories, and the declared ones
// keep their order.
TEST(SchemaBytes, PackedAndUndeclaredCategories) {
  cl::UrlResult packed;
  ASSERT_TRUE(packed.ParseFromString(bytes({0x08, 0x00, 0x12, 0x02, 0x01, 0x15})));
  ASSERT_EQ(packed.categories_size(), 2);
  EXPECT_EQ(packed.categories(0), qv::UC_INFECTION_SOURCE);
  EXPECT_EQ(packed.categories(1), qv::UC_HOMEWORK);

  cl::UrlResult undeclared;
  ASSERT_TRUE(undeclared.ParseFromString(bytes({0x08, 0x00, 0x10, 0x01, 0x10, 0x12, 0x10, 0x03})));
  ASSERT_EQ(undeclared.categories_size(), 2);
  EXPECT_EQ(undeclared.categories(0), qv::UC_INFECTION_SOURCE);
  EXPECT_EQ(undeclared.categories(1), qv::UC_ADULT_CONTENT);
}

// Each case is a message that a peer may send; parsing must refuse the whole of it.
TEST(SchemaParse, IncompleteOrUndeclaredRequiredValuesFailAsAWhole) {
  // Each fixture lambda returns a fresh, complete message, so every case below changes its own
  // copy.
  auto url_request = [] {
    cl::ClientMessage m;
    m.set_tag(cl::ClientMessage::CHECK_URL_REQUEST);
    m.set_serial(1);
    m.mutable_url()->set_url("http://example.test/");
    return m;
  };
  auto detect = [] {
    cl::ClientMessage m;
    m.set_tag(cl::ClientMessage::DETECT_NOTIFICATION);
    auto* d = m.mutable_detect();
    d->set_origin(qv::APP_SCAN_ENGINE);
    d->set_path("/tmp/x");
    d->set_sha1("00");
    d->set_size(1);
    d->mutable_virus()->set_type(qv::SE_ADWARE);
    d->mutable_virus()->set_name("EICAR");
    return m;
  };
  auto appinfo = [] {
    qv::Keeperd2NimbusDMessage m;
    m.set_tag(qv::Keeperd2NimbusDMessage::APPINFO_NOTIFICATION);
    auto* a = m.add_appinfo();
    a->set_app(qv::APP_SCAN_ENGINE);
    a->set_pid(10);
    auto* base = a->MutableExtension(qv::se_info)->add_virus_base();
    base->set_path("/bases/a");
    base->set_virus_records(1);
    base->set_version(2);
    base->set_timestamp(3);
    base->set_md5("0123456789abcdef");
    base->set_load_result(qv::EC_OK);
    return m;
  };
  // Overwrites the second serialised byte with `number`. The "tag 0" and "tag 5" cases use it to
  // replace the fixture's tag value, and `number` must fit in one byte.
  auto with_tag_number = [](const std::string& wire, int number) {
    std::string out = wire;
    out[1] = static_cast<char>(number);
    return out;
  };

  // The untouched fixtures parse.
  cl::ClientMessage client;
  // The untouched fixtures must parse first, so that each failure below comes from its one change
  // and not from the fixture.
  ASSERT_TRUE(client.ParseFromString(url_request().SerializeAsString()));
  ASSERT_TRUE(client.ParseFromString(detect().SerializeAsString()));
  qv::Keeperd2NimbusDMessage keeper;
  ASSERT_TRUE(keeper.ParseFromString(appinfo().SerializeAsString()));

  struct case_t {
    const char* name;
    bool client;
    std::string wire;
  };
  // The broken cases are written with SerializePartialAsString, since they lack required values
  // that a checked serialisation would refuse.
  std::vector<case_t> cases;
  {
    auto m = url_request();
    m.mutable_url()->clear_url();
    cases.push_back({"url without url", true, m.SerializePartialAsString()});
  }
  cases.push_back({"tag 0", true, with_tag_number(url_request().SerializeAsString(), 0)});
  cases.push_back({"tag 5", true, with_tag_number(url_request().SerializeAsString(), 5)});
  {
    auto m = url_request();
    auto* f = m.mutable_file();
    f->set_sha1("00");
    f->set_path("/x");
    // A file record with sha1 and path but no size.
    cases.push_back({"unread file without size", true, m.SerializePartialAsString()});
  }
  {
    auto m = detect();
    m.mutable_detect()->mutable_virus()->clear_name();
    cases.push_back({"virus without name", true, m.SerializePartialAsString()});
  }
  {
    // origin 51 is not a component number.
    auto m = detect();
    m.mutable_detect()->set_origin(qv::APP_NIMBUSD);
    std::string wire = m.SerializeAsString();
    const std::string key = bytes({0x08, 50});
    // The search starts at offset 2 so that the message's own first two bytes cannot match the
    // key. The value 51 falls between 50 and 52, which are both in the Application numbers checked
    // in ValidNumbersOfTheOtherEnumerations.
    const auto at = wire.find(key, 2);
    ASSERT_NE(at, std::string::npos);
    wire[at + 1] = 51;
    cases.push_back({"undeclared origin", true, wire});
  }
  {
    auto m = appinfo();
    m.mutable_appinfo(0)->clear_pid();
    cases.push_back({"app info without pid", false, m.SerializePartialAsString()});
  }
  {
    auto m = appinfo();
    m.mutable_appinfo(0)->MutableExtension(qv::se_info)->mutable_virus_base(0)->clear_md5();
    cases.push_back({"virus base without md5", false, m.SerializePartialAsString()});
  }
  {
    qv::Keeperd2NimbusDMessage m;
    m.set_tag(qv::Keeperd2NimbusDMessage::GET_CONFIG_RESPONSE);
    m.set_config_revision(1);
    m.mutable_config()->mutable_log()->set_path("/var/log/x");
    cases.push_back({"config log without type", false, m.SerializePartialAsString()});
  }

  // ParseFromString clears the message before reading, so reusing `client` and `keeper` across
  // cases carries nothing from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.client) {
      EXPECT_FALSE(client.ParseFromString(c.wire));
    } else {
      EXPECT_FALSE(keeper.ParseFromString(c.wire));
    }
  }

  // An answer whose result is 46, inside the numbered ranges but not a value.
  cl::UrlResult result;
  // 46 is absent from the ErrorCode numbers that EveryErrorCodeHasItsDisplayText pins, while 101
  // is present. So the same field is refused with one value and kept with the other.
  EXPECT_FALSE(result.ParseFromString(bytes({0x08, 46})));
  EXPECT_TRUE(result.ParseFromString(bytes({0x08, 101})));
  EXPECT_EQ(result.result(), 101);
}

// Unlike the required fields above, an undeclared optional value or an unregistered field leaves
// the parse successful.
TEST(SchemaParse, UndeclaredOptionalValuesAndFieldsAreKept) {
  // An AppInfo with field 999, registered by no schema, writes it back after its own fields.
  const std::string own = bytes({0xC0, 0x3E, 0x32, 0xC8, 0x3E, 0xD2, 0x09});
  const std::string unknown = bytes({0xB8, 0x3E, 0x05});
  qv::AppInfo info;
  // The unknown field is placed before the message's own fields, yet it is written back after
  // them. The reflection count shows it was kept as exactly one unknown field.
  ASSERT_TRUE(info.ParseFromString(unknown + own));
  EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 1);
  EXPECT_EQ(info.SerializeAsString(), own + unknown);

  // exit_code 46 is not a value: the record parses with exit_code unset.
  ASSERT_TRUE(info.ParseFromString(own + bytes({0xD8, 0x44, 46})));
  // The parse succeeds, and the undeclared enum value does not count as set.
  EXPECT_FALSE(info.has_exit_code());

  // distrib_id 7 is dropped into the unknown fields and read as the first value.
  qv::NimbusDConfig config;
  ASSERT_TRUE(config.ParseFromString(bytes({0xE0, 0x3E, 0x07})));
  EXPECT_FALSE(config.has_distrib_id());
  // With the field unset, the accessor returns the first declared value, while serialisation still
  // writes the original bytes back from the unknown fields.
  EXPECT_EQ(config.distrib_id(), qv::DI_MAC_OS_X);
  EXPECT_EQ(config.SerializeAsString(), bytes({0xE0, 0x3E, 0x07}));

  // A supervisor message with an undeclared field 20 parses.
  qv::Keeperd2NimbusDMessage keeper;
  // Field 20 is no field of this message, and parsing still succeeds.
  EXPECT_TRUE(keeper.ParseFromString(bytes({0x08, 0x02, 0xA0, 0x01, 0x01})));
}

TEST(SchemaExtensions, ReadBackThroughTheBaseMessages) {
  qv::Keeperd2NimbusDMessage m;
  m.set_tag(qv::Keeperd2NimbusDMessage::APPINFO_NOTIFICATION);
  auto* a = m.add_appinfo();
  a->set_app(qv::APP_SCAN_ENGINE);
  a->set_pid(10);
  // A stamp with only the top bit set checks that the full unsigned 64-bit value survives the
  // round trip.
  a->MutableExtension(qv::se_info)->set_base_stamp(0x8000000000000000ULL);
  const std::string wire = m.SerializeAsString();

  qv::Keeperd2NimbusDMessage back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.appinfo_size(), 1);
  ASSERT_TRUE(back.appinfo(0).HasExtension(qv::se_info));
  EXPECT_EQ(back.appinfo(0).GetExtension(qv::se_info).base_stamp(), 0x8000000000000000ULL);
  // No unknown fields remain, so se_info was recognised as a registered extension rather than kept
  // as unknown bytes.
  EXPECT_EQ(back.appinfo(0).GetReflection()->GetUnknownFields(back.appinfo(0)).field_count(), 0);

  // The extensions are known to the generated pool by name, before any message is built.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Lookup is by fully qualified name in the generated pool.
  for (const char* name : {"qv.se_info", "qv.nimbusd_config", "qv.nimbusd_stat"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(pool->FindExtensionByName(name), nullptr);
  }
  // Message- and field-level options are read through the descriptor, with no instance of the
  // message involved.
  EXPECT_EQ(qv::NimbusDConfig::descriptor()->options().GetExtension(qv::app), 50);
  EXPECT_EQ(qv::NimbusDConfig::descriptor()->options().GetExtension(qv::ini_section), "NimbusD");
  EXPECT_EQ(qv::NimbusDConfig::descriptor()->FindFieldByName("exe_path")->options().GetExtension(qv::hint),
            qv::HINT_ABSPATH);
}

TEST(SchemaTexts, EveryErrorCodeHasItsDisplayText) {
  const auto* e = qv::ErrorCode_descriptor();
  // The exact set of ErrorCode numbers, gaps included. A value added, removed or renumbered fails
  // here first.
  EXPECT_EQ(numbers_of(e), ranges({{0, 13}, {20, 38}, {40, 45}, {47, 52}, {60, 71}, {80, 85}, {88, 102}, {104, 125}}));
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    SCOPED_TRACE(v->name());
    ASSERT_TRUE(v->options().HasExtension(qv::lex));
    EXPECT_FALSE(lex_of(v).empty());
    // rfind with position 0 matches only a prefix. Reserved codes must show their own number as
    // their text, for example 101 shows "101".
    if (v->name().rfind("EC_RESERVED_", 0) == 0) {
      EXPECT_EQ(lex_of(v), std::to_string(v->number()));
    }
  }
  EXPECT_EQ(lex_of(e->FindValueByNumber(124)), "NimbusD is not available");
  EXPECT_EQ(lex_of(e->FindValueByNumber(63)), "Not allowed in central protection mode");
  EXPECT_EQ(lex_of(e->FindValueByNumber(37)), "Mounting points are different");
  EXPECT_EQ(lex_of(e->FindValueByNumber(101)), "101");
}

TEST(SchemaTexts, ValidNumbersOfTheOtherEnumerations) {
  // Each enumeration's declared numbers must equal these spans exactly.
  EXPECT_EQ(numbers_of(qv::Application_descriptor()), ranges({{1, 10},
                                                              {20, 21},
                                                              {40, 46},
                                                              {50, 50},
                                                              {52, 52},
                                                              {60, 60},
                                                              {99, 100},
                                                              {102, 104},
                                                              {200, 203},
                                                              {205, 206},
                                                              {300, 300},
                                                              {400, 400},
                                                              {500, 500}}));
  EXPECT_EQ(numbers_of(qv::DistribId_descriptor()), ranges({{1, 2}, {10, 20}, {50, 50}, {60, 60}, {100, 100}}));
  EXPECT_EQ(numbers_of(qv::UrlCategory_descriptor()), ranges({{1, 17}, {20, 21}}));
  EXPECT_EQ(numbers_of(qv::LexHint_descriptor()), ranges({{0, 6}, {10, 16}}));
  EXPECT_EQ(numbers_of(qv::Log::LogFacility_descriptor()), ranges({{1, 3}, {10, 17}}));

  // Every value of the enumerations shown to people has a display text, APP_GENERIC aside.
  for (const auto* e : {qv::Application_descriptor(), qv::DistribId_descriptor(), qv::UrlCategory_descriptor(),
                        qv::VirusType_descriptor(), qv::ScanError_descriptor(), qv::ArchiveType_descriptor(),
                        qv::LogLevel_descriptor(), qv::Log::LogType_descriptor(), qv::Log::LogFacility_descriptor()}) {
    for (int i = 0; i < e->value_count(); ++i) {
      const auto* v = e->value(i);
      SCOPED_TRACE(v->full_name());
      // The expected side is false only for APP_GENERIC within Application. For every other value
      // of these enumerations, and for APP_GENERIC's number appearing in any other enumeration, a
      // lex text is required.
      EXPECT_EQ(v->options().HasExtension(qv::lex),
                v->number() != qv::APP_GENERIC || e != qv::Application_descriptor());
    }
  }
  EXPECT_FALSE(qv::Application_descriptor()->FindValueByNumber(99)->options().HasExtension(qv::lex));
  // The message tag enumerations are outside the list above, and their first value carries no
  // display text.
  EXPECT_FALSE(cl::ClientMessage::ClientMessageTag_descriptor()->value(0)->options().HasExtension(qv::lex));
}

TEST(SchemaMessages, ClearAndCompleteness) {
  qv::Log log;
  log.set_type(qv::Log::FILE);
  log.set_facility(qv::Log::LOCAL3);
  log.set_path("/x");
  // Clear drops the values set above, so the accessors fall back to their defaults and has_type
  // reports false.
  log.Clear();
  EXPECT_EQ(log.type(), qv::Log::SYSLOG);
  EXPECT_EQ(log.facility(), qv::Log::DAEMON);
  EXPECT_FALSE(log.has_type());

  qv::NimbusDConfig empty;
  // With nothing set, the configuration is complete and serialises to zero bytes, and log_level
  // reads as its default.
  EXPECT_TRUE(empty.IsInitialized());
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  EXPECT_EQ(empty.log_level(), qv::LOG_LEVEL_DEBUG);

  qv::AppExeInfo exe;
  EXPECT_TRUE(exe.IsInitialized());
  qv::AppConfig fresh;
  // app reads as a default value yet counts as unset, so the message stays incomplete until app is
  // set explicitly.
  EXPECT_EQ(fresh.app(), qv::APP_KEEPERD);
  EXPECT_FALSE(fresh.IsInitialized());

  qv::NimbusDAppStat stat;
  stat.mutable_connections()->set_base(1);
  stat.mutable_connections()->set_in(0);
  // Completeness covers nested messages: connections with base and in set but not out makes the
  // whole stat incomplete, and setting out completes it.
  EXPECT_FALSE(stat.IsInitialized());
  stat.mutable_connections()->set_out(0);
  EXPECT_TRUE(stat.IsInitialized());
}

}  // namespace
