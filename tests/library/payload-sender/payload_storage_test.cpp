// The resend storage and the "message_batch" document: the limit keeps the oldest entries,
// consume empties the storage, and a packed batch reads back with the designed layout.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"
#include "payload-sender/message-batch.h"
#include "payload-sender/payload-storage.h"

namespace {

namespace velkit = cloud::velkit;
namespace msg = cloud::messages;

// Each test gets a fresh capturing sink, a sublogger on it named "payload_sender" and a storage
// that logs through that sublogger. The members must stay in this order: cap_ is built before log_
// uses it, and log_ before storage_ takes it.
class storage_test : public ::testing::Test {
 protected:
  // Turns consumed entries into their names in order. It also checks that each entry still holds
  // the data push() stored for that name, so entries with swapped data fail the test.
  std::vector<std::string> names(velkit::payload_storage::entries entries) {
    std::vector<std::string> result;
    for (auto& [name, data] : entries) {
      EXPECT_EQ(data, "data of " + name);
      result.push_back(name);
    }
    return result;
  }
  // The data is derived from the name, which is what lets names() verify the pairing.
  void push(const std::string& name) { storage_.push(name, "data of " + name); }

  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = cap_->sublogger("payload_sender");
  velkit::payload_storage storage_{log_};
};

TEST_F(storage_test, ResizeKeepsTheOldestAndTheLimitHolds) {
  for (const char* name : {"A", "B", "C", "D", "E"})
    push(name);
  // Shrinking from five entries to two logs one warning that carries both counts.
  storage_.resize(2);
  ASSERT_EQ(cap_->texts().size(), 1u);
  // rfind with position 0 only matches at the start, so this checks that the text begins with the
  // source file prefix. strip_source_prefix removes that prefix before the message is compared.
  EXPECT_EQ(cap_->texts()[0].rfind("payload-storage.cpp(", 0), 0u);
  EXPECT_EQ(testing_support::strip_source_prefix(cap_->texts()[0]), "message storage too large (5 > 2) resize to fit");
  EXPECT_EQ(cap_->records()[0].level, qvlog::levels::wrn);

  // Clearing lets the next expectation read the new message at index 0.
  cap_->clear();
  // The limit is now 2 and the storage is full, so F is refused and logged at error level.
  push("F");
  EXPECT_EQ(testing_support::strip_source_prefix(cap_->texts().at(0)),
            "max payload storage size reached, do not store msg F");
  EXPECT_EQ(cap_->records()[0].level, qvlog::levels::err);
  // Only A and B come back, so resize dropped the newest entries C, D and E.
  EXPECT_EQ(names(storage_.consume()), (std::vector<std::string>{"A", "B"}));

  // consume() leaves the limit; a storage within the limit is not touched by resize.
  cap_->clear();
  for (const char* name : {"G", "H", "I"})
    push(name);
  // With exactly two entries and a limit of 2, resize logs nothing; the only text is the refusal
  // of I.
  storage_.resize(2);
  EXPECT_EQ(names(storage_.consume()), (std::vector<std::string>{"G", "H"}));
  EXPECT_EQ(testing_support::strip_source_prefix(cap_->texts().at(0)),
            "max payload storage size reached, do not store msg I");
  cap_->clear();
  // Raising the limit to 10 lets J, K and L in. resize(3) then equals the size, so it neither
  // drops entries nor warns.
  storage_.resize(10);
  for (const char* name : {"J", "K", "L"})
    push(name);
  storage_.resize(3);
  EXPECT_TRUE(cap_->texts().empty());
  EXPECT_EQ(names(storage_.consume()), (std::vector<std::string>{"J", "K", "L"}));
  // A second consume returns nothing because the first one emptied the storage.
  EXPECT_TRUE(storage_.consume().empty());
}

// With the default limit, the 10001st push (name "10000") is the first one refused, and exactly
// 10000 entries stay.
TEST_F(storage_test, StartsWithTenThousandEntries) {
  for (int i = 0; i < 10001; ++i)
    push(std::to_string(i));
  EXPECT_EQ(storage_.size(), 10000u);
  EXPECT_EQ(testing_support::strip_source_prefix(cap_->texts().at(0)),
            "max payload storage size reached, do not store msg 10000");
}

// Builds an object-API wrapper. The data is copied by iterator, so embedded zero bytes survive.
std::unique_ptr<msg::message_wrapperT> wrapper(const std::string& name, const std::string& data) {
  auto w = std::make_unique<msg::message_wrapperT>();
  w->name = name;
  w->data.assign(data.begin(), data.end());
  return w;
}

// Reads the first four bytes as a little-endian size prefix. For example, the bytes 0x10 0 0 0
// give 16.
std::uint32_t prefix_of(const std::string& document) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(document.data());
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Generated tables derive privately from flatbuffers::Table.
template <typename T>
bool has_field(const T* table, flatbuffers::voffset_t field) {
  // CheckField is true only when the table's vtable holds a nonzero offset for the field, that is,
  // when the field was written to the buffer.
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// Returns the root only if the verifier accepts the whole buffer as a size-prefixed message_batch.
// Otherwise it returns nullptr, which every caller asserts against before dereferencing.
const msg::message_batch* verified(const std::string& document) {
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  if (!msg::VerifySizePrefixedmessage_batchBuffer(verifier)) return nullptr;
  return msg::GetSizePrefixedmessage_batch(document.data());
}

TEST(MessageBatch, OneFlatbuffersPayload) {
  msg::message_batchT batch;
  // The two-argument string constructor keeps all three bytes, including the zero in the middle.
  batch.flat_messages.push_back(wrapper("N", std::string("X\0Y", 3)));
  const std::string document = velkit::pack_message_batch(batch);

  ASSERT_GE(document.size(), 4u);
  // The prefix counts only the bytes after itself, so it equals the document size minus 4.
  EXPECT_EQ(prefix_of(document), document.size() - 4);
  const auto* root = verified(document);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(has_field(root, msg::message_batch::VT_FLAT_MESSAGES));
  // A batch with no proto messages omits that vector entirely instead of writing an empty one.
  EXPECT_FALSE(has_field(root, msg::message_batch::VT_PROTO_MESSAGES));
  ASSERT_EQ(root->flat_messages()->size(), 1u);
  const auto* w = root->flat_messages()->Get(0);
  EXPECT_EQ(w->name()->str(), "N");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w->data()->data()), w->data()->size()), std::string("X\0Y", 3));
  // These offsets pin the field order in the schema: 4 for the first field and 6 for the second in
  // each table.
  EXPECT_EQ(msg::message_batch::VT_FLAT_MESSAGES, 4);
  EXPECT_EQ(msg::message_batch::VT_PROTO_MESSAGES, 6);
  EXPECT_EQ(msg::message_wrapper::VT_NAME, 4);
  EXPECT_EQ(msg::message_wrapper::VT_DATA, 6);
  // No file identifier: the bytes after the root offset start the vtable area.
  EXPECT_FALSE(flatbuffers::BufferHasIdentifier(document.data() + 4, "mbat"));
}

TEST(MessageBatch, EmptyNamesAndDataAreLeftOut) {
  msg::message_batchT batch;
  // An empty name and empty data are each left out of the written wrapper, while the other field
  // of that wrapper stays.
  batch.proto_messages.push_back(wrapper("", "bytes"));
  batch.proto_messages.push_back(wrapper("named", ""));
  batch.flat_messages.push_back(wrapper("f", "g"));
  const std::string document = velkit::pack_message_batch(batch);
  const auto* root = verified(document);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->proto_messages()->size(), 2u);
  const auto* nameless = root->proto_messages()->Get(0);
  EXPECT_FALSE(has_field(nameless, msg::message_wrapper::VT_NAME));
  EXPECT_TRUE(has_field(nameless, msg::message_wrapper::VT_DATA));
  const auto* empty = root->proto_messages()->Get(1);
  EXPECT_EQ(empty->name()->str(), "named");
  EXPECT_FALSE(has_field(empty, msg::message_wrapper::VT_DATA));
  // message_count adds both vectors: 2 proto plus 1 flat gives 3.
  EXPECT_EQ(velkit::message_count(batch), 3u);

  // An empty batch still verifies, and neither vector field is present.
  const std::string nothing = velkit::pack_message_batch(msg::message_batchT{});
  const auto* empty_root = verified(nothing);
  ASSERT_NE(empty_root, nullptr);
  EXPECT_FALSE(has_field(empty_root, msg::message_batch::VT_FLAT_MESSAGES));
  EXPECT_FALSE(has_field(empty_root, msg::message_batch::VT_PROTO_MESSAGES));
}

}  // namespace
