// The error report family is parsed by the payload filter from whatever an embedding program
// sends: these cases pin the designed encodings, how undeclared values are kept, the oneof
// rules and the timestamp option.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>

#include "messages/velkit-protocol-agent-error.pb.h"
#include "messages/velkit-protocol-av-service-error.pb.h"
#include "messages/velkit-protocol-error-module.pb.h"
#include "messages/velkit-protocol-proto-options.pb.h"
#include "messages/velkit-protocol-system-info-utils.pb.h"
#include "messages/velkit-protocol-updater-error.pb.h"

namespace em = velkit::protocol::error_module;

namespace {

// Narrows each int to a char, so values above 0x7F become the matching raw byte. This lets the
// tests spell exact wire bytes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

TEST(ErrorReport, DesignedDetailEncodings) {
  em::sentraagent_error agent;
  agent.set_error_type(em::sentraagent_error::update);
  // Selecting the update member of the error_info oneof also creates the parent error_info
  // message.
  auto* update = agent.mutable_error_info()->mutable_update();
  update->set_error_code(5);
  update->set_transition_history("ab");
  EXPECT_EQ(agent.SerializeAsString(), bytes({0x20, 0x03, 0x2A, 0x08, 0x1A, 0x06, 0x08, 0x05, 0x12, 0x02, 0x61, 0x62}));

  em::av_service_error service;
  service.set_error_type(em::av_service_error::finality_updater_by_timer);
  auto* run = service.mutable_error_info()->mutable_finality_updater_by_timer();
  run->set_updater_cmd("u");
  run->set_start_time(1);
  run->set_updater_log_tail("t");
  EXPECT_EQ(service.SerializeAsString(),
            bytes({0x20, 0x01, 0x2A, 0x0A, 0x0A, 0x08, 0x0A, 0x01, 0x75, 0x10, 0x01, 0x1A, 0x01, 0x74}));

  // The designed bytes parse back into the same values, and nothing lands in unknown fields.
  em::sentraagent_error agent_back;
  ASSERT_TRUE(agent_back.ParseFromString(agent.SerializeAsString()));
  EXPECT_EQ(agent_back.error_type(), em::sentraagent_error::update);
  EXPECT_EQ(agent_back.error_info().update().error_code(), 5u);
  EXPECT_EQ(agent_back.error_info().update().transition_history(), "ab");
  // Zero unknown fields shows that every byte mapped onto a declared field.
  EXPECT_EQ(agent_back.GetReflection()->GetUnknownFields(agent_back).field_count(), 0);
  em::av_service_error service_back;
  ASSERT_TRUE(service_back.ParseFromString(service.SerializeAsString()));
  EXPECT_EQ(service_back.error_type(), em::av_service_error::finality_updater_by_timer);
  EXPECT_EQ(service_back.error_info().finality_updater_by_timer().updater_cmd(), "u");
  EXPECT_EQ(service_back.error_info().finality_updater_by_timer().start_time(), 1u);
  EXPECT_EQ(service_back.error_info().finality_updater_by_timer().updater_log_tail(), "t");
  EXPECT_EQ(service_back.SerializeAsString(), service.SerializeAsString());

  // zone_name is field 2 of bad_response_msg but field 1 of empty_redirect_header_msg.
  em::updater_error_bad_response_msg bad;
  bad.set_zone_name("z");
  EXPECT_EQ(bad.SerializeAsString(), bytes({0x12, 0x01, 0x7A}));
  em::updater_error_empty_redirect_header_msg empty;
  empty.set_zone_name("z");
  EXPECT_EQ(empty.SerializeAsString(), bytes({0x0A, 0x01, 0x7A}));

  // Presence is explicit: a value set to its default is written.
  em::updater_error updater;
  // bad_response is updater_error's default (see the end of the next test), but it is still
  // written because it was set.
  updater.set_error_type(em::updater_error::bad_response);
  updater.mutable_error_info()->mutable_lzma_api_error()->set_error_code(0);
  EXPECT_EQ(updater.SerializeAsString(), bytes({0x40, 0x01, 0x4A, 0x04, 0x62, 0x02, 0x08, 0x00}));
}

// An undeclared enumeration value is not stored: the field reads unset (its default) and the
// number moves to the unknown fields, written back after the known fields.
TEST(ErrorReport, UndeclaredEnumerationValuesAreKeptAsUnknownFields) {
  // prototype picks the message type and wire is the input. number and value are the single
  // unknown field expected, and reserialised is the expected output, with the unknown field after
  // error_info.
  struct enum_case {
    const google::protobuf::Message* prototype;
    std::string wire;
    int number;
    std::uint64_t value;
    std::string reserialised;
  };
  const enum_case cases[] = {
      {&em::sentraagent_error::default_instance(), bytes({0x20, 0x07, 0x2A, 0x00}), 4, 7,
       bytes({0x2A, 0x00, 0x20, 0x07})},
      {&em::av_service_error::default_instance(), bytes({0x20, 0x02, 0x2A, 0x00}), 4, 2,
       bytes({0x2A, 0x00, 0x20, 0x02})},
      {&em::updater_error::default_instance(), bytes({0x40, 0x00, 0x4A, 0x00}), 8, 0, bytes({0x4A, 0x00, 0x40, 0x00})},
      {&em::updater_error::default_instance(), bytes({0x40, 0x64, 0x4A, 0x00}), 8, 100,
       bytes({0x4A, 0x00, 0x40, 0x64})},
  };
  // Each case goes through reflection, so one loop covers three different message types.
  for (const auto& c : cases) {
    // Labels any failure with the type name and the value.
    SCOPED_TRACE(c.prototype->GetTypeName() + " " + std::to_string(c.value));
    // New() makes an empty instance of the prototype's type, so each case parses into a fresh
    // message.
    std::unique_ptr<google::protobuf::Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(c.wire));
    const auto* reflection = m->GetReflection();
    const auto* type_field = m->GetDescriptor()->FindFieldByName("error_type");
    const auto* info_field = m->GetDescriptor()->FindFieldByName("error_info");
    // The undeclared number is not stored, so the field counts as unset.
    EXPECT_FALSE(reflection->HasField(*m, type_field));
    EXPECT_EQ(reflection->GetEnumValue(*m, type_field), type_field->default_value_enum()->number());
    // error_info is kept even though it is empty, because it was present on the wire.
    EXPECT_TRUE(reflection->HasField(*m, info_field));
    const auto& unknown = reflection->GetUnknownFields(*m);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.number);
    EXPECT_EQ(unknown.field(0).varint(), c.value);
    EXPECT_EQ(m->SerializeAsString(), c.reserialised);
  }
  // This is the default that the updater_error cases read back at the reflection check, even
  // though 0 on the wire counted as undeclared there.
  EXPECT_EQ(em::updater_error().error_type(), em::updater_error::bad_response);

  // stock_usage 2 inside a curl_perform_error detail, and an undeclared proxy authorization
  // deep inside a whole report: both survive a parse and serialise round trip.
  em::updater_error_curl_perform_error_msg perform;
  ASSERT_TRUE(perform.ParseFromString(bytes({0x18, 0x02})));
  EXPECT_FALSE(perform.has_stock_usage());
  // The getter falls back to the field default because the parsed number was not accepted.
  EXPECT_EQ(perform.stock_usage(), em::updater_error::not_used);
  EXPECT_EQ(perform.SerializeAsString(), bytes({0x18, 0x02}));

  const std::string report_wire = bytes({0x4A, 0x06, 0x12, 0x04, 0x0A, 0x02, 0x20, 0x07});
  em::errors report;
  ASSERT_TRUE(report.ParseFromString(report_wire));
  EXPECT_FALSE(report.antivirus_info().updater_settings().proxy().has_authorization());
  // The unknown value stays inside its nested message, so the output equals the input byte for
  // byte.
  EXPECT_EQ(report.SerializeAsString(), report_wire);
}

TEST(ErrorReport, OneofKeepsTheLastMemberAndMergesARepeatedOne) {
  // updater error_info: wrong_hash{zone "a", expected "e"} then script_fail{component "c"}.
  em::updater_error_error_info_msg info;
  ASSERT_TRUE(info.ParseFromString(bytes({0x12, 0x06, 0x0A, 0x01, 'a', 0x1A, 0x01, 'e', 0x42, 0x03, 0x0A, 0x01, 'c'})));
  // When two oneof members are parsed, the later one replaces the earlier one.
  EXPECT_EQ(info.error_oneof_case(), em::updater_error_error_info_msg::kScriptFail);
  EXPECT_EQ(info.script_fail().component(), "c");

  // The same member twice merges: the later zone_name wins, the earlier expected_hash stays.
  ASSERT_TRUE(info.ParseFromString(bytes({0x12, 0x06, 0x0A, 0x01, 'a', 0x1A, 0x01, 'e', 0x12, 0x03, 0x0A, 0x01, 'b'})));
  // The same member repeated is merged rather than replaced, so the fields of both occurrences
  // combine.
  ASSERT_EQ(info.error_oneof_case(), em::updater_error_error_info_msg::kWrongHash);
  EXPECT_EQ(info.wrong_hash().zone_name(), "b");
  EXPECT_EQ(info.wrong_hash().expected_hash(), "e");

  // The report's details: updater_error (1) then scanner_error (3) keeps only the scanner.
  em::errors report;
  ASSERT_TRUE(report.ParseFromString(bytes({0x62, 0x06, 0x0A, 0x02, 0x40, 0x02, 0x1A, 0x00})));
  EXPECT_EQ(report.details().error_details_oneof_case(), em::errors_error_details::kScannerError);

  // Nothing ties error_type to the member held.
  em::updater_error mismatched;
  // error_type and the oneof are parsed independently: the type says wrong_hash while the member
  // held is lua_error.
  ASSERT_TRUE(mismatched.ParseFromString(bytes({0x40, 0x02, 0x4A, 0x02, 0x3A, 0x00})));
  EXPECT_EQ(mismatched.error_type(), em::updater_error::wrong_hash);
  EXPECT_EQ(mismatched.error_info().error_oneof_case(), em::updater_error_error_info_msg::kLuaError);
}

TEST(ErrorReport, RootReportAsThePayloadFilterReadsIt) {
  // Pins the fully qualified name, package included.
  EXPECT_EQ(em::errors().GetTypeName(), "velkit.protocol.error_module.errors");

  em::errors empty;
  // Empty input is a valid message. Every getter returns its default, and nested messages read as
  // default instances.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.module_info().name(), "");
  EXPECT_EQ(empty.module_info().version(), "");
  EXPECT_EQ(empty.description().error_type(), 0);
  EXPECT_EQ(empty.details().error_details_oneof_case(), em::errors_error_details::ERROR_DETAILS_ONEOF_NOT_SET);

  // Unknown field 1 first, a length-delimited event_time, then module_info: the known field
  // is written first, the unknown ones after it in the order read.
  const std::string wire = bytes({0x08, 0x01, 0x6A, 0x01, 0x00, 0x52, 0x05, 0x0A, 0x01, 'm', 0x12, 0x00, 0x78, 0x05});
  em::errors report;
  ASSERT_TRUE(report.ParseFromString(wire));
  // event_time arrives with a wire type that does not match its declared integer type, so it is
  // kept as an unknown field and the known field stays unset.
  EXPECT_FALSE(report.has_event_time());
  EXPECT_EQ(report.module_info().name(), "m");
  // An empty string sent on the wire still counts as present.
  EXPECT_TRUE(report.module_info().has_version());
  EXPECT_EQ(report.SerializeAsString(),
            bytes({0x52, 0x05, 0x0A, 0x01, 'm', 0x12, 0x00, 0x08, 0x01, 0x6A, 0x01, 0x00, 0x78, 0x05}));

  // Known fields in number order 8 to 13.
  em::errors full;
  // Each mutable_ call creates an empty submessage that is still written, so all six known fields
  // appear.
  full.set_event_time(2);
  full.mutable_details()->mutable_setup_error();
  full.mutable_description()->set_error_type(-1);
  full.mutable_module_info();
  full.mutable_antivirus_info();
  full.mutable_system_info();
  const std::string out = full.SerializeAsString();
  EXPECT_EQ(out.substr(0, 6), bytes({0x42, 0x00, 0x4A, 0x00, 0x52, 0x00}));
  // Only the tag of the fourth field is compared, because the bytes after it depend on the
  // submessages' contents.
  EXPECT_EQ(static_cast<unsigned char>(out[6]), 0x5A);
  EXPECT_EQ(out.substr(out.size() - 2), bytes({0x68, 0x02}));

  // Strings carry bytes: no UTF-8 check in either direction.
  em::errors_module_information module;
  module.set_name(bytes({0xFF, 0xFE}));
  em::errors_module_information back;
  ASSERT_TRUE(back.ParseFromString(module.SerializeAsString()));
  EXPECT_EQ(back.name(), bytes({0xFF, 0xFE}));
}

TEST(ErrorReport, MalformedInputFailsTheWholeReport) {
  // Each input is cut short or malformed. Parsing fails for the whole report instead of keeping
  // what was read before the error.
  for (const std::string& wire :
       {bytes({0x62, 0x05, 0x0A}), bytes({0x68}), bytes({0x00, 0x01}), bytes({0x62, 0x04, 0x0A, 0x02, 0x4A, 0x09})}) {
    em::errors report;
    EXPECT_FALSE(report.ParseFromString(wire));
  }
}

// Visits every field of a message type and of the types nested in it.
template <typename Visit>
void for_each_field(const google::protobuf::Descriptor* type, const Visit& visit) {
  // Visits the type's own fields first, then recurses depth-first into nested types. Message types
  // used by fields but declared elsewhere are not entered, so each file's top-level types are
  // walked separately.
  for (int i = 0; i < type->field_count(); ++i)
    visit(type->field(i));
  for (int i = 0; i < type->nested_type_count(); ++i)
    for_each_field(type->nested_type(i), visit);
}

TEST(ErrorReport, TimestampOptionMarksExactlyThreeFields) {
  const std::set<std::string> marked = {
      "velkit.protocol.error_module.errors.event_time",
      "velkit.protocol.error_module.errors.antivirus_information.last_update",
      "velkit.protocol.error_module.av_service_error.finality_updater_by_timer_msg.start_time",
  };
  const auto& pool = *google::protobuf::DescriptorPool::generated_pool();
  std::set<std::string> found;
  int fields = 0;
  for (const char* name : {"velkit-protocol-error-module.proto", "velkit-protocol-updater-error.proto",
                           "velkit-protocol-agent-error.proto", "velkit-protocol-av-service-error.proto",
                           "velkit-protocol-system-info-utils.proto", "velkit-protocol-proto-options.proto",
                           "velkit-protocol-client-statistics.proto"}) {
    // FindFileByName returns null when the file is not in the generated pool; the name is then
    // printed with the failure.
    const auto* file = pool.FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    for (int m = 0; m < file->message_type_count(); ++m) {
      for_each_field(file->message_type(m), [&](const google::protobuf::FieldDescriptor* field) {
        ++fields;
        const auto& options = field->options();
        // Fields that carry the option must be uint64 and have the flag set.
        if (options.HasExtension(velkit::protocol::proto_options::data_format)) {
          found.insert(field->full_name());
          EXPECT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_UINT64) << field->full_name();
          EXPECT_TRUE(options.GetExtension(velkit::protocol::proto_options::data_format).unix_timestamp())
              << field->full_name();
        } else {
          // For a field without the option, GetExtension returns the default option message, whose
          // flag is false.
          EXPECT_FALSE(options.GetExtension(velkit::protocol::proto_options::data_format).unix_timestamp())
              << field->full_name();
        }
      });
    }
  }
  // The lower bound shows that the walk visited many unmarked fields, so the else branch was
  // actually exercised.
  EXPECT_GT(fields, 80);
  EXPECT_EQ(found, marked);

  velkit::protocol::proto_options::data_format_ option;
  // A bool written as a multi-byte varint still parses as true.
  ASSERT_TRUE(option.ParseFromString(bytes({0x08, 0x80, 0x01})));
  EXPECT_TRUE(option.unix_timestamp());

  velkit::protocol::system_info_utils::os_information os;
  // With nothing set the message serialises to nothing, and IsInitialized shows that no required
  // field is missing.
  EXPECT_EQ(os.SerializeAsString(), "");
  EXPECT_TRUE(os.IsInitialized());
}

}  // namespace
