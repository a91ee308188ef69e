// The cloud protocol's names exist only as schema defaults: every reader goes through a
// default instance, so these tests pin each default and the way it is reached.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "idl/servant_protocol.pb.h"

namespace sp = servant_protocol;

namespace {

// One row of the name table: a label for failure messages, a reader that reaches the name the way
// the library does, and the text the schema must give back.
struct name_case {
  const char* what;
  // Returns a reference into a default instance; default instances live for the whole program, so
  // the reference stays valid after the lambda returns.
  std::function<const std::string&()> read;
  const char* expected;
};

// Every name of the protocol, read the way the library reads it: the query messages' own
// strings, and the keys through the query message's `fields`.
const std::vector<name_case>& names() {
  // A function-local static is built once, on first call, so each test reads the same table. Some
  // expected keys differ from the accessor that reads them, for example lib_version gives
  // "lib_version_field", lifetime gives "expires_in", sha gives "hash", so the table pins the wire
  // key and not the C++ name.
  static const std::vector<name_case> table = {
      {"authenticate", []() -> const std::string& { return sp::authorization_message::default_instance().url(); },
       "authenticate"},
      {"checkDetect", []() -> const std::string& { return sp::check_detect_message::default_instance().url(); },
       "checkDetect"},
      {"checkURL", []() -> const std::string& { return sp::check_url_message::default_instance().url(); }, "checkURL"},
      {"checkDiff", []() -> const std::string& { return sp::check_diff_message::default_instance().url(); },
       "checkDiff"},
      {"raw", []() -> const std::string& { return sp::raw_message::default_instance().url(); }, "raw"},
      {"settings", []() -> const std::string& { return sp::settings_message::default_instance().url(); }, "settings"},
      {"statistics", []() -> const std::string& { return sp::statistics_message::default_instance().url(); },
       "statistics"},
      {"websocket url", []() -> const std::string& { return sp::websocket_message::default_instance().url(); },
       "websocket"},
      {"websocket version", []() -> const std::string& { return sp::websocket_message::default_instance().version(); },
       "ver1"},
      {"FlatData", []() -> const std::string& { return sp::flatdata_message::default_instance().url(); }, "FlatData"},
      {"ProtoData", []() -> const std::string& { return sp::protodata_message::default_instance().url(); },
       "ProtoData"},
      {"User/About", []() -> const std::string& { return sp::userabout_message::default_instance().url(); },
       "User/About"},
      {"auth client_id",
       []() -> const std::string& { return sp::authorization_message::default_instance().fields().client_id(); },
       "client_id"},
      {"auth platform",
       []() -> const std::string& { return sp::authorization_message::default_instance().fields().platform(); },
       "platform"},
      {"auth system_info",
       []() -> const std::string& { return sp::authorization_message::default_instance().fields().system_info(); },
       "system_info"},
      {"auth lib_version",
       []() -> const std::string& { return sp::authorization_message::default_instance().fields().lib_version(); },
       "lib_version_field"},
      {"auth beta",
       []() -> const std::string& { return sp::authorization_message::default_instance().fields().beta(); }, "beta"},
      {"auth token",
       []() -> const std::string& { return sp::authorization_message::default_instance().fields().token(); }, "token"},
      {"auth lifetime",
       []() -> const std::string& { return sp::authorization_message::default_instance().fields().lifetime(); },
       "expires_in"},
      {"detect sha", []() -> const std::string& { return sp::check_detect_message::default_instance().fields().sha(); },
       "hash"},
      {"detect name",
       []() -> const std::string& { return sp::check_detect_message::default_instance().fields().detect_name(); },
       "name"},
      {"detect verdict",
       []() -> const std::string& { return sp::check_detect_message::default_instance().fields().detect_verdict(); },
       "verdict"},
      {"url url", []() -> const std::string& { return sp::check_url_message::default_instance().fields().url(); },
       "url"},
      {"url ip_list",
       []() -> const std::string& { return sp::check_url_message::default_instance().fields().ip_list(); }, "ip_list"},
      {"url white",
       []() -> const std::string& { return sp::check_url_message::default_instance().fields().white_category(); },
       "white"},
      {"url black",
       []() -> const std::string& { return sp::check_url_message::default_instance().fields().black_category(); },
       "black"},
      {"url metadata",
       []() -> const std::string& { return sp::check_url_message::default_instance().fields().metadata(); },
       "metadata"},
      {"diff prev",
       []() -> const std::string& {
         // Each lambda reads through the query message's default instance and then `fields()`, the
         // same path the library takes, not the keys message on its own.
         return sp::check_diff_message::default_instance().fields().prev_last_update_time();
       },
       "prev_last_update_time"},
      {"diff type",
       []() -> const std::string& { return sp::check_diff_message::default_instance().fields().diff_type(); },
       "diff_type"},
      {"diff full clean",
       []() -> const std::string& { return sp::check_diff_message::default_instance().fields().full_clean_needed(); },
       "full_clean_needed"},
      {"diff last",
       []() -> const std::string& { return sp::check_diff_message::default_instance().fields().last_update_time(); },
       "last_update_time"},
      {"diff changed",
       []() -> const std::string& { return sp::check_diff_message::default_instance().fields().changed_hashes(); },
       "changed_hashes"},
      {"userabout client_id",
       []() -> const std::string& { return sp::userabout_message::default_instance().fields().client_id(); },
       "client_id"},
      {"userabout expires_in",
       []() -> const std::string& { return sp::userabout_message::default_instance().fields().expires_in(); },
       "expires_in"},
      {"common message",
       []() -> const std::string& { return sp::common_message::default_instance().fields().message(); }, "message"},
      {"common error", []() -> const std::string& { return sp::common_message::default_instance().fields().error(); },
       "error"},
      {"common status", []() -> const std::string& { return sp::common_message::default_instance().fields().status(); },
       "status"},
  };
  // Returned by reference so the size check and the loop below walk this one object rather than a
  // copy.
  return table;
}

// A changed default in the schema fails here with the row's label, since every name is compared
// against its literal.
TEST(ProtocolNames, EveryNameIsTheDefaultOfItsField) {
  // ASSERT rather than EXPECT stops the test when a row is added or lost, so the loop cannot pass
  // while checking a different set of names. The count is 12 message URLs and versions plus 25
  // keys.
  ASSERT_EQ(names().size(), 37u);  // the schema's 37 string defaults
  for (const auto& c : names()) {
    // `c.read()` yields a std::string and `c.expected` a C string, so EXPECT_EQ compares contents,
    // not pointers.
    EXPECT_EQ(c.read(), c.expected) << c.what;
  }
  // The extension number is an integer default, not a string, so it sits outside the string table
  // and is checked on its own.
  EXPECT_EQ(sp::client_ssl_fingerprint_extension::default_instance().extnum(), 60001u);
}

// On an unset singular message field, protobuf's generated getter returns the field type's default
// instance. Comparing addresses proves the keys come from that shared object and not from a
// separately built copy.
TEST(ProtocolNames, FieldsOfAQueryMessageIsTheKeyMessagesDefaultInstance) {
  EXPECT_EQ(&sp::authorization_message::default_instance().fields(), &sp::authorization_fields::default_instance());
  EXPECT_EQ(&sp::check_detect_message::default_instance().fields(), &sp::check_detect_fields::default_instance());
  EXPECT_EQ(&sp::check_url_message::default_instance().fields(), &sp::check_url_fields::default_instance());
  EXPECT_EQ(&sp::check_diff_message::default_instance().fields(), &sp::check_diff_fields::default_instance());
  EXPECT_EQ(&sp::userabout_message::default_instance().fields(), &sp::userabout_fields::default_instance());
  EXPECT_EQ(&sp::common_message::default_instance().fields(), &sp::common_fields::default_instance());
}

// The names are schema defaults, never set values: nothing is present and nothing travels,
// and clearing a copy cannot lose a name.
TEST(ProtocolNames, DefaultsAreNotPresentSerialiseEmptyAndSurviveClear) {
  // The generated pool holds the descriptors of every compiled-in .proto file, so the schema is
  // found without any parsing.
  const auto& pool = *google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool.FindFileByName("servant_protocol.proto");
  // ASSERT because the loop below would dereference a null descriptor.
  ASSERT_NE(file, nullptr);
  // Walks only the file's top-level messages; nested types are not visited.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* type = file->message_type(i);
    // For a compiled-in type the generated factory returns its default instance, the same object
    // the table's readers start from.
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    ASSERT_NE(prototype, nullptr) << type->full_name();
    const auto* reflection = prototype->GetReflection();
    for (int f = 0; f < type->field_count(); ++f) {
      // Under proto2 a default is not presence: HasField stays false even though the getter
      // returns the name.
      EXPECT_FALSE(reflection->HasField(*prototype, type->field(f))) << type->field(f)->full_name();
    }
    // Nothing present means nothing is written, so each default instance serialises to zero bytes
    // and no name ever travels on the wire.
    EXPECT_EQ(prototype->SerializeAsString(), "") << type->full_name();
  }

  // A mutable copy, because the default instance itself is const.
  sp::check_url_fields keys(sp::check_url_message::default_instance().fields());
  // Clear drops presence and values; the getter then falls back to the schema default, so the key
  // name survives.
  keys.Clear();
  EXPECT_EQ(keys.white_category(), "white");
  EXPECT_EQ(keys.SerializeAsString(), "");
  // The same check for the integer default: after Clear the value is still 60001 while has_extnum
  // stays false.
  sp::client_ssl_fingerprint_extension ext(sp::client_ssl_fingerprint_extension::default_instance());
  ext.Clear();
  EXPECT_EQ(ext.extnum(), 60001u);
  EXPECT_FALSE(ext.has_extnum());
}

// The registered schema holds exactly the designed elements: 19 messages in order, proto2
// with no syntax recorded, go_package "/servantProtocol", and a 1,866-byte descriptor.
TEST(ProtocolNames, RegisteredSchemaIsExactlyTheDesignedOne) {
  // Looked up by the name the file was registered under, with no directory part.
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("servant_protocol.proto");
  ASSERT_NE(file, nullptr);
  // Positional list: message_type(i) follows declaration order in the file, so a reordering fails
  // here even when the set of names is unchanged.
  const std::vector<std::string> order = {"authorization_fields",
                                          "authorization_message",
                                          "check_detect_fields",
                                          "check_detect_message",
                                          "check_url_fields",
                                          "check_url_message",
                                          "check_diff_fields",
                                          "check_diff_message",
                                          "raw_message",
                                          "settings_message",
                                          "statistics_message",
                                          "websocket_message",
                                          "flatdata_message",
                                          "protodata_message",
                                          "userabout_fields",
                                          "userabout_message",
                                          "common_fields",
                                          "common_message",
                                          "client_ssl_fingerprint_extension"};
  // ASSERT before indexing, so message_type(i) below is never called past the end.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(order.size()));
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(file->message_type(static_cast<int>(i))->name(), order[i]);
  }
  EXPECT_EQ(file->package(), "servant_protocol");
  // Zero dependencies: the schema imports no other .proto file.
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->options().go_package(), "/servantProtocol");

  // CopyTo rebuilds a FileDescriptorProto from the registered descriptor, so this checks what the
  // runtime holds and not the source text.
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // The rebuilt descriptor carries no syntax field for this file.
  EXPECT_FALSE(proto.has_syntax());
  // The serialised size covers every name, default, option and field number at once. Any change to
  // one of them moves it away from 1866.
  EXPECT_EQ(proto.SerializeAsString().size(), 1866u);
}

}  // namespace
