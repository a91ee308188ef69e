// The statistics report travels as a protobuf payload named after its full type name; the
// service parses it by that name, which these tests do through the generated registry.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>

#include "messages/velkit-protocol-client-statistics.pb.h"

namespace stats = velkit::protocol::velkit_statistics;

namespace {

// Builds a report whose required counts are all set at every level: metric "rest" (7 events) holds
// a hit counter and a nested metric (4 events) with one mean counter. The result is initialised
// and round-trips.
stats::statistics sample_report() {
  stats::statistics report;
  auto* rest = report.add_metrics();
  rest->set_name("rest");
  auto* hit = rest->add_hit_counters();
  hit->set_name("Operation timed out");
  hit->set_hit(3);
  auto* nested = rest->add_nested_metrics();
  nested->set_name("time_stat");
  auto* mean = nested->add_mean_counters();
  mean->set_name("total_us");
  mean->set_mean(1250.5);
  mean->set_event_count(4);
  mean->set_max(4000);
  mean->set_min(10);
  nested->set_event_count(4);
  rest->set_event_count(7);
  report.set_interval_s(60);
  report.set_event_count(7);
  return report;
}

TEST(StatisticsReport, SerialisedReportParsesBackUnderItsFullTypeName) {
  const auto report = sample_report();
  ASSERT_EQ(report.GetTypeName(), "velkit.protocol.velkit_statistics.statistics");
  const std::string bytes = report.SerializeAsString();

  // Finds the type by its full name, the way a receiver with only the payload name would.
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(report.GetTypeName());
  ASSERT_NE(type, nullptr);
  std::unique_ptr<google::protobuf::Message> parsed(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  EXPECT_TRUE(parsed->IsInitialized());
  // Re-serialising the parsed message yields the same bytes, so nothing was lost or reordered in
  // the round trip.
  EXPECT_EQ(parsed->SerializeAsString(), bytes);

  // The cast succeeds because, for a compiled-in type, the generated factory's prototype is the
  // generated class itself.
  const auto& back = dynamic_cast<const stats::statistics&>(*parsed);
  ASSERT_EQ(back.metrics_size(), 1);
  EXPECT_EQ(back.metrics(0).hit_counters(0).name(), "Operation timed out");
  // Exact comparison holds because 1250.5 is exactly representable as a double.
  EXPECT_EQ(back.metrics(0).nested_metrics(0).mean_counters(0).mean(), 1250.5);
  EXPECT_EQ(back.interval_s(), 60u);
}

// Fields in number order, varints, and doubles as 8 little-endian bytes.
TEST(StatisticsReport, WireEncodingOfACounter) {
  stats::mean_counter mean;
  mean.set_name("a");
  mean.set_mean(1.0);
  mean.set_event_count(2);
  mean.set_max(1.0);
  mean.set_min(1.0);
  // Mean, max and min are all 1.0, so the same 8 bytes appear three times. The explicit length
  // keeps the embedded zero bytes.
  const std::string one("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8);
  // The literal is split after "\x01" so the hex escape does not swallow the following "a".
  // Explicit lengths stop the string constructor at the given count rather than at a zero byte.
  EXPECT_EQ(mean.SerializeAsString(), std::string("\x0a\x01"
                                                  "a"
                                                  "\x11",
                                                  4) +
                                          one + std::string("\x18\x02\x21", 3) + one + "\x29" + one);
}

// IsInitialized checks required fields recursively: a missing count anywhere in a nested metric or
// counter makes the whole report uninitialised.
TEST(StatisticsReport, RequiredFieldsDecideInitialisation) {
  stats::statistics report;
  EXPECT_FALSE(report.IsInitialized());
  report.set_interval_s(1);
  EXPECT_FALSE(report.IsInitialized());
  report.set_event_count(0);
  EXPECT_TRUE(report.IsInitialized());  // no metrics, both counts set

  auto* metric = report.add_metrics();
  metric->set_name("cache");
  EXPECT_FALSE(report.IsInitialized());  // a metric without event_count
  metric->set_event_count(1);
  metric->add_hit_counters()->set_name("hit");
  EXPECT_FALSE(report.IsInitialized());  // a counter without hit
  metric->mutable_hit_counters(0)->set_hit(1);
  EXPECT_TRUE(report.IsInitialized());
}

}  // namespace
