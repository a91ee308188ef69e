// The payload filter as one table of settings and reports: the search order (whole-module
// cases before module-and-type cases), versions compared as text, an empty version matching
// any, reports without module information or description, bytes that do not parse, other
// payload names and kinds; then the order in which settings entries expand into cases and a
// null entry that stops the application.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"
#include "messages/velkit-protocol-error-module.pb.h"
#include "payload-sender/payload-filter.h"

namespace {

namespace velkit = cloud::velkit;
namespace fs = cloud::settings;
using velkit::payload_type;

const std::string report_name = "velkit.protocol.error_module.errors";

struct entry {
  std::string module;
  std::vector<int> types;
  bool all = false;
  std::vector<std::string> versions;
};

fs::PayloadFiltersT filters(const std::vector<std::optional<entry>>& entries) {
  fs::PayloadFiltersT result;
  for (const auto& e : entries) {
    if (!e) {
      result.error_message.push_back(nullptr);
      continue;
    }
    auto f = std::make_unique<fs::ErrorMessageFilterT>();
    f->module_name = e->module;
    f->error_types = e->types;
    f->filter_all = e->all;
    f->module_versions = e->versions;
    result.error_message.push_back(std::move(f));
  }
  return result;
}

struct module_info {
  std::string name;
  std::string version;
};

std::string report(std::optional<module_info> module, std::optional<int> type) {
  ::velkit::protocol::error_module::errors r;
  if (module) {
    r.mutable_module_info()->set_name(module->name);
    r.mutable_module_info()->set_version(module->version);
  }
  if (type) r.mutable_description()->set_error_type(*type);
  return r.SerializeAsString();
}

class filter_test : public ::testing::Test {
 protected:
  // The filter's lines without their source prefix; every one must come from the filter's
  // own unit.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    for (const auto& text : cap_->texts()) {
      EXPECT_EQ(text.rfind("payload-filter.cpp(", 0), 0u) << text;
      result.push_back(testing_support::strip_source_prefix(text));
    }
    return result;
  }

  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = cap_->sublogger("payload_sender");
  velkit::payload_filter filter_{log_};
};

struct filter_case {
  const char* title;
  std::vector<std::optional<entry>> settings;
  payload_type type;
  std::string name;
  std::string data;
  bool dropped;
  std::string line;    // the filter's one line for this look-up
  qvlog::level level;  // and its level
};

TEST_F(filter_test, DecidesByTheTableOfCases) {
  const auto dbg = qvlog::levels::dbg;
  const auto err = qvlog::levels::err;
  const std::vector<filter_case> cases = {
      {"whole module, any version",
       {entry{"M", {}, true, {}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "1.2"}, 5),
       true,
       "error from module M is in ignore_all_cases, skip save",
       dbg},
      {"whole module, other version",
       {entry{"M", {}, true, {"1.3"}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "1.2"}, 5),
       false,
       "error_message from module M 1.2 with type 5 is not in filter cases",
       dbg},
      {"versions are texts, not numbers",
       {entry{"M", {}, true, {"1.20"}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "1.2"}, 5),
       false,
       "error_message from module M 1.2 with type 5 is not in filter cases",
       dbg},
      {"whole module, listed version",
       {entry{"M", {}, true, {"1.3", "1.2"}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "1.2"}, 5),
       true,
       "error from module M is in ignore_all_cases, skip save",
       dbg},
      {"module names match whole and with case",
       {entry{"m", {}, true, {}}, entry{"M2", {}, true, {}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", ""}, 5),
       false,
       "error_message from module M with type 5 is not in filter cases",
       dbg},
      {"listed type, any version",
       {entry{"M", {5, 7}, false, {}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "9"}, 7),
       true,
       "error from module M with type 7 is in ignore_cases, skip save",
       dbg},
      {"unlisted type",
       {entry{"M", {5, 7}, false, {}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "9"}, 6),
       false,
       "error_message from module M 9 with type 6 is not in filter cases",
       dbg},
      {"listed type and version names the case's version",
       {entry{"M", {5}, false, {"1", "2"}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "2"}, 5),
       true,
       "error from module M 2 with type 5 is in ignore_cases, skip save",
       dbg},
      {"listed type, other version",
       {entry{"M", {5}, false, {"1", "2"}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "3"}, 5),
       false,
       "error_message from module M 3 with type 5 is not in filter cases",
       dbg},
      {"an empty version among the listed ones matches any version",
       {entry{"M", {5}, false, {"2", ""}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "3"}, 5),
       true,
       "error from module M with type 5 is in ignore_cases, skip save",
       dbg},
      {"the first matching case names its version",
       {entry{"M", {5}, false, {"2", ""}}, entry{"M", {5}, false, {}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "2"}, 5),
       true,
       "error from module M 2 with type 5 is in ignore_cases, skip save",
       dbg},
      {"an earlier case for any version comes first",
       {entry{"N", {5}, false, {}}, entry{"M", {5}, false, {}}, entry{"M", {5}, false, {"2"}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "2"}, 5),
       true,
       "error from module M with type 5 is in ignore_cases, skip save",
       dbg},
      {"whole-module cases are searched first",
       {entry{"M", {5}, false, {}}, entry{"M", {}, true, {}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "1"}, 5),
       true,
       "error from module M is in ignore_all_cases, skip save",
       dbg},
      {"an entry without types adds nothing",
       {entry{"M", {}, false, {}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", ""}, 0),
       false,
       "error_message from module M with type 0 is not in filter cases",
       dbg},
      {"no module information matches an empty module name",
       {entry{"", {}, true, {}}},
       payload_type::protobuf,
       report_name,
       report(std::nullopt, 5),
       true,
       "error from module  is in ignore_all_cases, skip save",
       dbg},
      {"no module information does not match a named module",
       {entry{"M", {}, true, {}}},
       payload_type::protobuf,
       report_name,
       report(std::nullopt, 5),
       false,
       "error_message from module  with type 5 is not in filter cases",
       dbg},
      {"no description reads as type 0",
       {entry{"M", {0}, false, {}}},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", ""}, std::nullopt),
       true,
       "error from module M with type 0 is in ignore_cases, skip save",
       dbg},
      {"bytes that do not parse are not dropped",
       {entry{"", {}, true, {}}},
       payload_type::protobuf,
       report_name,
       std::string("\xff\xff\xff", 3),
       false,
       "failed to parse error message, skip filter",
       err},
      {"another protobuf name is neither parsed nor dropped",
       {entry{"", {}, true, {}}},
       payload_type::protobuf,
       "velkit.protocol.velkit_statistics.statistics",
       std::string("\xff", 1),
       false,
       "message name velkit.protocol.velkit_statistics.statistics is unknown to payload filter, skip filter",
       dbg},
      {"a flatbuffers payload is never dropped",
       {entry{"", {}, true, {}}},
       payload_type::flatbuffers,
       report_name,
       report(std::nullopt, 5),
       false,
       "no flatbuffer filters defined, do not filter",
       dbg},
      {"an unknown kind is never dropped",
       {entry{"", {}, true, {}}},
       static_cast<payload_type>(2),
       report_name,
       report(std::nullopt, 5),
       false,
       "unknown payload type, do not filter",
       err},
      {"no cases",
       {},
       payload_type::protobuf,
       report_name,
       report(module_info{"M", "1"}, 5),
       false,
       "error_message from module M 1 with type 5 is not in filter cases",
       dbg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    filter_.apply_settings(filters(c.settings));
    cap_->clear();
    EXPECT_EQ(filter_.filter_payload(c.type, c.name, c.data), c.dropped);
    ASSERT_EQ(lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(cap_->records().front().level, c.level);
  }
}

TEST_F(filter_test, ExpandsEntriesInOrderAndLogsTheCases) {
  filter_.apply_settings(filters({entry{"A", {5, 7}, false, {"V1", "V2"}}, entry{"B", {3}, false, {}},
                                  entry{"C", {1}, true, {"W1", "W2"}}, entry{"D", {}, true, {}}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "ignore errors from A V1 with code 5",
                         "ignore errors from A V2 with code 5",
                         "ignore errors from A V1 with code 7",
                         "ignore errors from A V2 with code 7",
                         "ignore errors from B with code 3",
                         "ignore all errors from C W1",
                         "ignore all errors from C W2",
                         "ignore all errors from D",
                     }));
}

// The service's module names and versions show as every string of its settings does in the
// log: the password of no URL in them, and at most 256 bytes of each.
TEST_F(filter_test, TheServicesStringsAreLoggedRedactedAndCut) {
  const std::string long_name(1000, 'm');
  filter_.apply_settings(
      filters({entry{"https://u:pw1@h.example/m", {5}, false, {"v://a:pw2@b"}}, entry{long_name, {}, true, {}}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "ignore errors from https://u:<redacted>@h.example/m v://a:<redacted>@b with code 5",
                         "ignore all errors from " + std::string(256, 'm') + "...(744 bytes more)",
                     }));
}

// Module-and-type cases are not multiplied out: a small document listing 20,000 types and
// 20,000 versions of one module (400,000,000 combinations) applies at once, answers as its
// cases say, and lists only the first cases of each kind.
TEST_F(filter_test, ManyTypesAndVersionsApplyWithoutMultiplyingOut) {
  constexpr int n = 20000;
  entry typed{"M", {}, false, {}};
  entry whole{"W", {}, true, {}};
  for (int i = 0; i < n; ++i) {
    typed.types.push_back(i);
    typed.versions.push_back("1." + std::to_string(i));
    whole.versions.push_back("2." + std::to_string(i));
  }
  filter_.apply_settings(filters({typed, whole}));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2002u);
  EXPECT_EQ(logged[0], "ignore errors from M 1.0 with code 0");
  EXPECT_EQ(logged[999], "ignore errors from M 1.999 with code 0");
  EXPECT_EQ(logged[1000], "and 399999000 more ignore_cases not listed");
  EXPECT_EQ(logged[1001], "ignore all errors from W 2.0");
  EXPECT_EQ(logged[2001], "and 19000 more ignore_all_cases not listed");

  struct look_up {
    module_info module;
    int type;
    bool dropped;
  };
  const std::vector<look_up> look_ups = {
      {{"M", "1.19999"}, 19999, true}, {{"M", "1.7"}, 12345, true}, {{"M", "1.20000"}, 5, false},
      {{"M", "1.5"}, 20000, false},    {{"M", ""}, 5, false},       {{"W", "2.19999"}, 1, true},
      {{"W", "1.5"}, 1, false},        {{"X", "1.5"}, 5, false},
  };
  for (const auto& l : look_ups) {
    SCOPED_TRACE(l.module.name + " " + l.module.version + " " + std::to_string(l.type));
    EXPECT_EQ(filter_.filter_payload(payload_type::protobuf, report_name, report(l.module, l.type)), l.dropped);
  }
}

TEST_F(filter_test, NullEntryStopsTheApplicationKeepingTheCasesBeforeIt) {
  filter_.apply_settings(filters({entry{"A", {5}, false, {}}, std::nullopt, entry{"B", {}, true, {}}}));
  ASSERT_EQ(lines(), std::vector<std::string>{"invalid payload filter settings"});
  EXPECT_EQ(cap_->records().front().level, qvlog::levels::err);
  EXPECT_TRUE(filter_.filter_payload(payload_type::protobuf, report_name, report(module_info{"A", ""}, 5)));
  EXPECT_FALSE(filter_.filter_payload(payload_type::protobuf, report_name, report(module_info{"B", ""}, 5)));
}

TEST_F(filter_test, EmptySettingsRemoveEveryCase) {
  filter_.apply_settings(filters({entry{"A", {}, true, {}}}));
  ASSERT_TRUE(filter_.filter_payload(payload_type::protobuf, report_name, report(module_info{"A", ""}, 5)));
  cap_->clear();
  filter_.apply_settings(filters({}));
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(filter_.filter_payload(payload_type::protobuf, report_name, report(module_info{"A", ""}, 5)));
}

}  // namespace
