// The connector's interfaces: their virtual slot order is what every component built
// against them relies on, and a send reaches the implementation through either interface.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "connector/connector-iface.h"
#include "vtable_slots.h"

namespace {

using namespace cloud::velkit;

using testing_support::slot_of;

using url_callback = std::function<void(const check_url_response_data&)>;
using detect_callback = std::function<void(const check_detect_response_data&)>;

TEST(ConnectorIface, VirtualSlotsFollowTheDesignedOrder) {
  using S = request_sender_iface;
  using C = connector_iface;
  // Slots 0 and 1: the complete and the deleting destructor.
  const testing_support::slot_table slots = {
      {"send statistics",
       slot_of(static_cast<std::optional<statistics_response_data> (S::*)(statistics_request_data &&)>(&S::send))},
      {"send check url",
       slot_of(static_cast<std::optional<check_url_response_data> (S::*)(check_url_request_data&&, url_callback)>(
           &S::send))},
      {"send check detect",
       slot_of(
           static_cast<std::optional<check_detect_response_data> (S::*)(check_detect_request_data&&, detect_callback)>(
               &S::send))},
      {"send check diff",
       slot_of(static_cast<std::optional<check_diff_response_data> (S::*)(check_diff_request_data &&)>(&S::send))},
      {"send payload",
       slot_of(static_cast<std::optional<payload_data_response> (S::*)(payload_data_request &&)>(&S::send))},
      {"connect", slot_of(&C::connect)},
      {"async_connect", slot_of(&C::async_connect)},
      {"run", slot_of(&C::run)},
      {"stop", slot_of(&C::stop)},
      {"get_metric", slot_of(&C::get_metric)},
      {"add_on_connected_callback", slot_of(&C::add_on_connected_callback)},
  };
  testing_support::expect_slots_from_2(slots);
  EXPECT_TRUE(std::is_abstract_v<S>);
  EXPECT_TRUE(std::is_abstract_v<C>);
  EXPECT_TRUE(std::has_virtual_destructor_v<S>);
  EXPECT_TRUE((std::is_base_of_v<std::enable_shared_from_this<S>, C>));
}

// Records which operation was called; the two checks hand a reply to their callback.
class recording_connector final : public connector_iface {
 public:
  std::optional<statistics_response_data> send(statistics_request_data&&) override {
    calls.push_back("statistics");
    return std::nullopt;
  }
  std::optional<check_url_response_data> send(check_url_request_data&&, url_callback callback) override {
    calls.push_back("check url");
    check_url_response_data reply;
    reply.set_response_data(R"({"white":1,"black":2})");
    if (callback) callback(reply);
    return reply;
  }
  std::optional<check_detect_response_data> send(check_detect_request_data&&, detect_callback) override {
    calls.push_back("check detect");
    return check_detect_response_data{};
  }
  std::optional<check_diff_response_data> send(check_diff_request_data&&) override {
    calls.push_back("check diff");
    return check_diff_response_data{};
  }
  std::optional<payload_data_response> send(payload_data_request&&) override {
    calls.push_back("payload");
    return payload_data_response{};
  }
  void connect() override { calls.push_back("connect"); }
  void async_connect() override { calls.push_back("async_connect"); }
  void run() override { calls.push_back("run"); }
  void stop() override { calls.push_back("stop"); }
  std::shared_ptr<statistic::metric_iface> get_metric() override { return nullptr; }
  void add_on_connected_callback(std::function<void()>&& callback) override { callback(); }

  std::vector<std::string> calls;
};

TEST(ConnectorIface, SendsReachTheImplementationThroughBothInterfaces) {
  auto impl = std::make_shared<recording_connector>();
  std::shared_ptr<connector_iface> connector = impl;
  std::shared_ptr<request_sender_iface> sender = connector;

  EXPECT_FALSE(sender->send(statistics_request_data(nlohmann::json::object())).has_value());
  std::uint64_t late_white = 0;
  const auto url = sender->send(check_url_request_data("http://a.example/", {}, ""),
                                [&](const check_url_response_data& reply) { late_white = reply.result().white; });
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->result().black, 2u);
  EXPECT_EQ(late_white, 1u);
  EXPECT_TRUE(sender->send(check_detect_request_data("00"), nullptr).has_value());
  EXPECT_TRUE(connector->send(check_diff_request_data(check_type::url, 0)).has_value());
  EXPECT_TRUE(connector->send(payload_data_request(payload_type::protobuf, "p", "x")).has_value());
  connector->connect();
  connector->async_connect();
  connector->run();
  connector->stop();
  bool called = false;
  connector->add_on_connected_callback([&] { called = true; });
  EXPECT_TRUE(called);
  EXPECT_EQ(impl->calls, (std::vector<std::string>{"statistics", "check url", "check detect", "check diff", "payload",
                                                   "connect", "async_connect", "run", "stop"}));
  // Tasks of an implementation take weak references through the base.
  EXPECT_EQ(sender->weak_from_this().lock(), sender);
}

}  // namespace
