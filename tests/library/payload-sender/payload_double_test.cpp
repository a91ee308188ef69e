// The payload sender against the cloud double, through a real REST client: the resend run
// of the design's example (batches and a payload sent alone, spaced one step apart), the
// batches compared byte for byte with what the double received, and a double that fails
// every send for a while and then recovers: every kept payload arrives exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "payload-sender/batch_reader.h"
#include "payload-sender/message-batch.h"
#include "payload-sender/payload-sender.h"
#include "payload-sender/test_connectors.h"
#include "rest-client/rest_fixture.h"
#include "task-pool/task-pool.h"
#include "wait_for.h"

namespace {

namespace velkit = cloud::velkit;
namespace fs = cloud::settings;
namespace msg = cloud::messages;
using velkit::payload_type;
using sender_t = velkit::payload_sender<velkit::task_pool>;
using connector_t = payload_test::rest_payload_connector<rest_test::client_t>;
using policy = velkit::payload_sender_iface::failback_policy;

class payload_double_test : public rest_test::rest_fixture {
 protected:
  payload_double_test() { sender_->run(); }
  ~payload_double_test() override { pool_.stop(); }

  std::vector<std::string> lines_of(const std::string& unit) const {
    std::vector<std::string> result;
    for (const auto& text : sink_->texts()) {
      if (text.rfind(unit + "(", 0) == 0) result.push_back(testing_support::strip_source_prefix(text));
    }
    return result;
  }
  std::vector<std::string> posted_resend_tasks() const {
    std::vector<std::string> result;
    for (const auto& line : lines_of("task-pool.cpp")) {
      if (line.rfind("timer task resend_", 0) == 0) result.push_back(line);
    }
    return result;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  qvlog::sublogger sender_log_ = sink_->sublogger("payload_sender");
  qvlog::sublogger pool_log_ = sink_->sublogger("task_pool");
  velkit::task_pool pool_{pool_log_, 4};
  std::shared_ptr<connector_t> connector_ = std::make_shared<connector_t>(client_);
  std::shared_ptr<sender_t> sender_ = std::make_shared<sender_t>(sender_log_, settings_, connector_, pool_);
};

std::unique_ptr<msg::message_wrapperT> wrapper(const std::string& name, const std::string& data) {
  auto w = std::make_unique<msg::message_wrapperT>();
  w->name = name;
  w->data.assign(data.begin(), data.end());
  return w;
}

// Protobuf A (600 bytes), B (600), C (2000) and flatbuffers D (100), with a batch limit of
// 1024 bytes: batch {A} after one step, C alone after two, batch {B, D} after three.
TEST_F(payload_double_test, ResendRunOfTheDesignExample) {
  const std::string a(600, 'a'), b(600, 'b'), c(2000, 'c'), d(100, 'd');
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{{"A", a}, {"B", b}, {"C", c}}) {
    ASSERT_EQ(sender_->send(payload_type::protobuf, name, std::string(data), policy::store_for_resend), 0);
  }
  ASSERT_EQ(sender_->send(payload_type::flatbuffers, "D", std::string(d), policy::store_for_resend), 0);
  settings_->modify<fs::PayloadT>([](fs::PayloadT& p) {
    p.enabled_proto_messages = {"A", "B", "C"};
    p.enabled_flat_messages = {"D", "message_batch"};
    p.max_resend_batch_content_size_kb = 1;
    p.resend_delay_s = 1;
  });
  sink_->clear();
  connector_->connected();

  EXPECT_EQ(posted_resend_tasks(), (std::vector<std::string>{
                                       "timer task resend_batch posted with delay: 1000ms",
                                       "timer task resend_C posted with delay: 2000ms",
                                       "timer task resend_batch posted with delay: 3000ms",
                                   }));
  const auto sender_lines = lines_of("payload-sender.h");
  EXPECT_TRUE(has(sender_lines, "resend batch max size reached with 600 size(limit = 1024), send to cloud"));
  EXPECT_TRUE(has(sender_lines, "msg C size > max_resend_batch_size, send as single msg"));
  EXPECT_TRUE(has(sender_lines, "try to resend 2 messages with 700 size"));

  ASSERT_TRUE(testing_support::wait_for([&] { return server_.behaviour().payloads().size() == 3; }));
  msg::message_batchT first, last;
  first.proto_messages.push_back(wrapper("A", a));
  last.proto_messages.push_back(wrapper("B", b));
  last.flat_messages.push_back(wrapper("D", d));
  std::vector<std::string> batches;
  for (const auto& p : server_.behaviour().payloads()) {
    if (p.name == "C") {
      EXPECT_EQ(p.kind, "ProtoData");
      EXPECT_EQ(p.body, c);
      continue;
    }
    EXPECT_EQ(p.kind, "FlatData");
    EXPECT_EQ(p.name, "message_batch");
    batches.push_back(p.body);
  }
  ASSERT_EQ(batches.size(), 2u);
  const auto batch_a = velkit::pack_message_batch(first);
  const auto batch_bd = velkit::pack_message_batch(last);
  EXPECT_TRUE((batches[0] == batch_a && batches[1] == batch_bd) || (batches[0] == batch_bd && batches[1] == batch_a));
  // The service reads them as one batch of A and one of B (protobuf) with D (flatbuffers).
  const auto read = payload_test::read_message_batch(batches[0] == batch_a ? batches[1] : batches[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->proto, (std::vector<payload_test::named_bytes>{{"B", b}}));
  EXPECT_EQ(read->flat, (std::vector<payload_test::named_bytes>{{"D", d}}));
}

TEST_F(payload_double_test, EveryKeptPayloadArrivesOnceAfterTheServiceRecovers) {
  settings_->modify<fs::PayloadT>([](fs::PayloadT& p) {
    p.enabled_proto_messages = {"proto"};
    p.enabled_flat_messages = {"flat", "message_batch"};
    p.max_resend_batch_content_size_kb = 1;
    p.resend_delay_s = 0;
  });
  server_.behaviour().set_scenario("*", cloud_double::path_scenario::status_only(503));

  // (kind, name, data) of everything sent; some payloads exceed the batch limit.
  std::multiset<std::tuple<std::string, std::string, std::string>> expected;
  std::size_t proto_count = 0, flat_count = 0;
  for (int i = 0; i < 24; ++i) {
    const bool proto = i % 3 != 0;
    const std::string name = proto ? "proto" : "flat";
    const std::string data = std::to_string(i) + std::string(i % 5 == 0 ? 1500 : 100 + i, 'x');
    ASSERT_EQ(sender_->send(proto ? payload_type::protobuf : payload_type::flatbuffers, name, std::string(data),
                            policy::store_for_resend),
              0);
    expected.emplace(proto ? "ProtoData" : "FlatData", name, data);
    (proto ? proto_count : flat_count)++;
  }
  ASSERT_EQ(sender_->stored_count(payload_type::protobuf), proto_count);
  ASSERT_EQ(sender_->stored_count(payload_type::flatbuffers), flat_count);

  // A resend while the service still fails: every payload comes back into storage.
  connector_->connected();
  ASSERT_TRUE(testing_support::wait_for([&] {
    return sender_->stored_count(payload_type::protobuf) == proto_count &&
           sender_->stored_count(payload_type::flatbuffers) == flat_count;
  }));
  EXPECT_TRUE(server_.behaviour().payloads().empty());

  server_.behaviour().clear_scenarios();
  connector_->connected();
  std::multiset<std::tuple<std::string, std::string, std::string>> received;
  ASSERT_TRUE(testing_support::wait_for([&] {
    received.clear();
    for (const auto& p : server_.behaviour().payloads()) {
      if (p.name != "message_batch") {
        received.emplace(p.kind, p.name, p.body);
        continue;
      }
      const auto batch = payload_test::read_message_batch(p.body);
      if (!batch) return false;
      for (const auto& [name, data] : batch->proto)
        received.emplace("ProtoData", name, data);
      for (const auto& [name, data] : batch->flat)
        received.emplace("FlatData", name, data);
    }
    return received.size() >= expected.size();
  }));
  EXPECT_EQ(received, expected);
  EXPECT_EQ(sender_->stored_count(payload_type::protobuf), 0u);
  EXPECT_EQ(sender_->stored_count(payload_type::flatbuffers), 0u);
}

}  // namespace
