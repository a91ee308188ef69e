// The payload sender over a scripted connector: the settings-applied gate, the enable lists,
// the filter, the connector's failures and what is kept for a resend; the resend run's
// batches put back when their send fails; tasks that outlive the sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"
#include "common/exceptions.h"
#include "messages/velkit-protocol-error-module.pb.h"
#include "payload-sender/batch_reader.h"
#include "payload-sender/payload-sender.h"
#include "payload-sender/test_connectors.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "wait_for.h"

namespace {

namespace velkit = cloud::velkit;
namespace fs = cloud::settings;
using payload_test::fake_connector;
using payload_test::sent_payload;
using velkit::payload_type;
using sender_t = velkit::payload_sender<velkit::task_pool>;
using policy = velkit::payload_sender_iface::failback_policy;

const std::string report_name = "velkit.protocol.error_module.errors";

class sender_test : public ::testing::Test {
 protected:
  sender_test() { sender_->run(); }
  ~sender_test() override { pool_.stop(); }

  // A change of PayloadT as the service announces it; resends fire at once.
  void apply(const std::function<void(fs::PayloadT&)>& change = {}) {
    settings_->modify<fs::PayloadT>([&](fs::PayloadT& p) {
      p.enabled_flat_messages = {"threat_detect", "message_batch"};
      p.enabled_proto_messages = {report_name, "report"};
      p.resend_delay_s = 0;
      if (change) change(p);
    });
  }

  // The lines of the sender's own unit, without their source prefix.
  std::vector<std::string> lines(const std::string& unit = "payload-sender.h") const {
    std::vector<std::string> result;
    for (const auto& text : cap_->texts()) {
      if (text.rfind(unit + "(", 0) == 0) result.push_back(testing_support::strip_source_prefix(text));
    }
    return result;
  }
  bool logged(const std::string& line, const std::string& unit = "payload-sender.h") const {
    const auto all = lines(unit);
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  qvlog::level level_of(const std::string& line) const {
    for (const auto& r : cap_->records())
      if (testing_support::strip_source_prefix(r.text) == line) return r.level;
    return -1;
  }

  std::vector<sent_payload> sent_named(const std::string& name) const {
    std::vector<sent_payload> result;
    for (auto& s : connector_->sent())
      if (s.name == name) result.push_back(s);
    return result;
  }

  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = cap_->sublogger("payload_sender");
  qvlog::sublogger pool_log_ = cap_->sublogger("task_pool");
  qvlog::sublogger settings_log_ = cap_->sublogger("settings", qvlog::levels::err);
  std::shared_ptr<velkit::settings> settings_ = std::make_shared<velkit::settings>(settings_log_);
  velkit::task_pool pool_{pool_log_, 2};
  std::shared_ptr<fake_connector> connector_ = std::make_shared<fake_connector>();
  std::shared_ptr<sender_t> sender_ = std::make_shared<sender_t>(log_, settings_, connector_, pool_);
};

std::string report(const std::string& module, int type) {
  ::velkit::protocol::error_module::errors r;
  r.mutable_module_info()->set_name(module);
  r.mutable_description()->set_error_type(type);
  return r.SerializeAsString();
}

TEST_F(sender_test, AnswersNineUntilThePayloadSettingsArriveAndKeepsWhatItMay) {
  EXPECT_EQ(sender_->send(payload_type::flatbuffers, "threat_detect", "one", policy::no_store), 9);
  EXPECT_EQ(sender_->stored_count(payload_type::flatbuffers), 0u);
  EXPECT_EQ(sender_->send(payload_type::flatbuffers, "threat_detect", "two", policy::store_for_resend), 0);
  EXPECT_EQ(sender_->stored_count(payload_type::flatbuffers), 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "try to send threat_detect with 3 size",
                         "failed to send payload request to threat_detect because of unknown payload settings",
                         "try to send threat_detect with 3 size",
                         "failed to send payload request to threat_detect because of unknown payload settings",
                         "failed to send msg immediately, save threat_detect for later resend",
                     }));
  EXPECT_TRUE(connector_->sent().empty());

  apply();
  cap_->clear();
  EXPECT_EQ(sender_->send(payload_type::flatbuffers, "threat_detect", "three", policy::no_store), 0);
  EXPECT_TRUE(logged("payload was sent sucessfully to threat_detect"));
  // The kept payload goes out with the next connection.
  connector_->connected();
  ASSERT_TRUE(testing_support::wait_for([&] { return sent_named("message_batch").size() == 1; }));
  const auto sent = connector_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, payload_type::flatbuffers);
  EXPECT_EQ(sent[0].data, "three");
  EXPECT_EQ(sent[1].type, payload_type::flatbuffers);
  const auto batch = payload_test::read_message_batch(sent[1].data);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->flat, (std::vector<payload_test::named_bytes>{{"threat_detect", "two"}}));
  EXPECT_TRUE(batch->proto.empty());
}

TEST_F(sender_test, EnableListsMatchWholeNamesWithCase) {
  apply();
  struct enable_case {
    payload_type type;
    std::string name;
    int result;
  };
  const std::vector<enable_case> cases = {
      {payload_type::flatbuffers, "threat_detect", 0},  {payload_type::protobuf, "report", 0},
      {payload_type::protobuf, "threat_detect", 7},     {payload_type::flatbuffers, "report", 7},
      {payload_type::flatbuffers, "threat_detect2", 7}, {payload_type::flatbuffers, "Threat_detect", 7},
      {payload_type::flatbuffers, "threat_detec", 7},   {payload_type::flatbuffers, "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connector_->clear();
    cap_->clear();
    EXPECT_EQ(sender_->send(c.type, c.name, "bytes", policy::store_for_resend), c.result);
    EXPECT_EQ(connector_->sent().size(), c.result == 0 ? 1u : 0u);
    if (c.result == 7) {
      const std::string line = "msg " + c.name + " is disabled, message was not send";
      EXPECT_EQ(level_of(line), qvlog::levels::wrn);
    }
  }
  EXPECT_EQ(sender_->stored_count(payload_type::flatbuffers), 0u);
  EXPECT_EQ(sender_->stored_count(payload_type::protobuf), 0u);
}

TEST_F(sender_test, FilteredReportIsNeitherSentNorKept) {
  apply();
  auto entry = std::make_unique<fs::ErrorMessageFilterT>();
  entry->module_name = "updater";
  entry->error_types = {5};
  settings_->modify<fs::PayloadFiltersT>([&](fs::PayloadFiltersT& f) { f.error_message.push_back(std::move(entry)); });
  EXPECT_EQ(sender_->send(payload_type::protobuf, report_name, report("updater", 5), policy::store_for_resend), 7);
  EXPECT_EQ(sender_->send(payload_type::protobuf, report_name, report("updater", 6), policy::store_for_resend), 0);
  ASSERT_EQ(connector_->sent().size(), 1u);
  EXPECT_EQ(connector_->sent()[0].data, report("updater", 6));
  EXPECT_EQ(sender_->stored_count(payload_type::protobuf), 0u);
}

TEST_F(sender_test, ConnectorFailuresAnswerFourOrAreKept) {
  apply();
  struct failure_case {
    const char* title;
    fake_connector::answer_fn answer;
    std::string line;
  };
  const std::vector<failure_case> cases = {
      {"exception",
       [](const sent_payload&) -> std::optional<velkit::payload_data_response> {
         throw velkit::rest_error("rest client not runned");
       },
       "failed to send payload request to threat_detect because of rest client not runned"},
      {"time-out",
       [](const sent_payload&) -> std::optional<velkit::payload_data_response> {
         throw velkit::task_timeout_exceeded_exception(std::chrono::milliseconds(5));
       },
       "failed to send payload request to threat_detect because of execution time exceeded timeout of 5ms"},
      {"not an std::exception", [](const sent_payload&) -> std::optional<velkit::payload_data_response> { throw 42; },
       "failed to send payload request to threat_detect because of unknown send error"},
      {"no reply", [](const sent_payload&) { return std::optional<velkit::payload_data_response>(); },
       "failed to send payload request to threat_detect because of empty server response"},
  };
  std::size_t kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    connector_->set_answer(c.answer);
    cap_->clear();
    EXPECT_EQ(sender_->send(payload_type::flatbuffers, "threat_detect", "x", policy::no_store), 4);
    EXPECT_EQ(level_of(c.line), qvlog::levels::err);
    EXPECT_EQ(sender_->stored_count(payload_type::flatbuffers), kept);
    EXPECT_EQ(sender_->send(payload_type::flatbuffers, "threat_detect", "x", policy::store_for_resend), 0);
    EXPECT_EQ(sender_->stored_count(payload_type::flatbuffers), ++kept);
  }
}

TEST_F(sender_test, UnknownPayloadType) {
  apply();
  const auto bad = static_cast<payload_type>(2);
  EXPECT_EQ(sender_->send(bad, "threat_detect", "x", policy::no_store), 4);
  EXPECT_TRUE(logged("failed to send payload request to threat_detect because of unknown payload type"));
  cap_->clear();
  try {
    sender_->send(bad, "threat_detect", "x", policy::store_for_resend);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown payload type");
  }
  EXPECT_EQ(lines().back(), "failed to send msg immediately, save threat_detect for later resend");
  EXPECT_TRUE(connector_->sent().empty());
}

TEST_F(sender_test, StorageLimitAndResizeKeepTheOldest) {
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    ASSERT_EQ(sender_->send(payload_type::protobuf, name, std::string("data ") + name, policy::store_for_resend), 0);
  }
  apply([](fs::PayloadT& p) {
    p.resend_storage_max_size = 2;
    p.enabled_proto_messages.insert(p.enabled_proto_messages.end(), {"A", "B", "F"});
  });
  EXPECT_EQ(level_of("message storage too large (5 > 2) resize to fit"), qvlog::levels::wrn);
  EXPECT_TRUE(logged("message storage too large (5 > 2) resize to fit", "payload-storage.cpp"));
  connector_->set_answer([](const sent_payload&) { return std::optional<velkit::payload_data_response>(); });
  EXPECT_EQ(sender_->send(payload_type::protobuf, "F", "data F", policy::store_for_resend), 0);
  EXPECT_EQ(level_of("max payload storage size reached, do not store msg F"), qvlog::levels::err);

  connector_->set_answer({});
  connector_->clear();
  connector_->connected();
  ASSERT_TRUE(testing_support::wait_for([&] { return !sent_named("message_batch").empty(); }));
  const auto batch = payload_test::read_message_batch(sent_named("message_batch")[0].data);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->proto, (std::vector<payload_test::named_bytes>{{"A", "data A"}, {"B", "data B"}}));
}

TEST_F(sender_test, ZeroPeriodLeavesNoPeriodicResend) {
  apply([](fs::PayloadT& p) { p.resend_period_s = 0; });
  EXPECT_EQ(level_of("repeating timer task resend payloads posted with zero delay"), qvlog::levels::err);
  EXPECT_EQ(sender_->send(payload_type::flatbuffers, "threat_detect", "x", policy::no_store), 0);
}

TEST_F(sender_test, SecondRunDoesNothing) {
  sender_->run();
  EXPECT_EQ(connector_->callback_count(), 1u);
}

// A batch whose send answers 4 (the connector failed) or 9 (no payload settings yet) goes
// back: every payload into the storage of its kind, in the batch's order.
TEST_F(sender_test, FailedBatchGoesBackIntoTheStorages) {
  for (const bool settings_known : {true, false}) {
    SCOPED_TRACE(settings_known ? "answer 4" : "answer 9");
    auto sender = std::make_shared<sender_t>(log_, settings_, connector_, pool_);
    sender->run();
    const auto enable = [](fs::PayloadT& p) {
      p.enabled_proto_messages.insert(p.enabled_proto_messages.end(), {"P1", "P2"});
      p.enabled_flat_messages.push_back("F1");
    };
    if (settings_known) {
      apply(enable);
      connector_->set_answer([](const sent_payload& s) -> std::optional<velkit::payload_data_response> {
        if (s.name == "message_batch") throw velkit::rest_error("down");
        return std::nullopt;
      });
    }
    for (const char* name : {"P1", "P2"})
      sender->send(payload_type::protobuf, name, name, policy::store_for_resend);
    sender->send(payload_type::flatbuffers, "F1", "F1", policy::store_for_resend);
    ASSERT_EQ(sender->stored_count(payload_type::protobuf), 2u);
    connector_->clear();
    cap_->clear();
    sender->resend();
    ASSERT_TRUE(testing_support::wait_for([&] {
      return sender->stored_count(payload_type::protobuf) == 2 && sender->stored_count(payload_type::flatbuffers) == 1;
    }));
    EXPECT_TRUE(logged("try to resend 3 messages with 6 size"));
    EXPECT_TRUE(logged("send message_batch with3 messages to cloud"));
    EXPECT_EQ(sent_named("message_batch").size(), settings_known ? 1u : 0u);

    // Once sends succeed, the next run carries them all, in their order.
    apply(enable);
    connector_->set_answer({});
    connector_->clear();
    sender->resend();
    ASSERT_TRUE(testing_support::wait_for([&] { return !sent_named("message_batch").empty(); }));
    const auto batch = payload_test::read_message_batch(sent_named("message_batch")[0].data);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->proto, (std::vector<payload_test::named_bytes>{{"P1", "P1"}, {"P2", "P2"}}));
    EXPECT_EQ(batch->flat, (std::vector<payload_test::named_bytes>{{"F1", "F1"}}));
  }
}

// Stored payloads go out as the service accepts them: packed into "message_batch" documents
// when it enables those, one by one under their own names when it does not. A stored payload
// whose name is not enabled is dropped either way, with the send path's warning, and never
// reaches the service inside a batch.
TEST_F(sender_test, ResendDeliversWhatTheServiceAccepts) {
  for (const bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches enabled" : "single payloads only");
    auto sender = std::make_shared<sender_t>(log_, settings_, connector_, pool_);
    sender->run();
    // Kept while the payload settings are unknown.
    sender->send(payload_type::flatbuffers, "threat_detect", "T1", policy::store_for_resend);
    sender->send(payload_type::protobuf, "pbNot", "N1", policy::store_for_resend);
    sender->send(payload_type::protobuf, "report", "R1", policy::store_for_resend);
    sender->send(payload_type::flatbuffers, "threat_detect", "T2", policy::store_for_resend);
    apply([&](fs::PayloadT& p) {
      if (!batches) p.enabled_flat_messages = {"threat_detect"};
    });
    connector_->clear();
    cap_->clear();
    sender->resend();

    const std::vector<payload_test::named_bytes> flat = {{"threat_detect", "T1"}, {"threat_detect", "T2"}};
    const std::vector<payload_test::named_bytes> proto = {{"report", "R1"}};
    if (batches) {
      ASSERT_TRUE(testing_support::wait_for([&] { return !sent_named("message_batch").empty(); }));
      ASSERT_EQ(connector_->sent().size(), 1u);
      const auto batch = payload_test::read_message_batch(sent_named("message_batch")[0].data);
      ASSERT_TRUE(batch);
      EXPECT_EQ(batch->flat, flat);
      EXPECT_EQ(batch->proto, proto);
    } else {
      ASSERT_TRUE(testing_support::wait_for([&] { return connector_->sent().size() == 3; }));
      std::vector<payload_test::named_bytes> sent_flat, sent_proto;
      for (const auto& s : connector_->sent())
        (s.type == payload_type::flatbuffers ? sent_flat : sent_proto).emplace_back(s.name, s.data);
      EXPECT_EQ(sent_flat, flat);
      EXPECT_EQ(sent_proto, proto);
    }
    EXPECT_EQ(level_of("msg pbNot is disabled, message was not send"), qvlog::levels::wrn);
    EXPECT_EQ(sender->stored_count(payload_type::protobuf), 0u);
    EXPECT_EQ(sender->stored_count(payload_type::flatbuffers), 0u);
  }
}

// Sent one by one, the first payload that fails is kept again and the rest are kept without
// being tried; the next run delivers them all, in their order.
TEST_F(sender_test, SinglePayloadsOfAFailedResendAreKept) {
  for (const char* data : {"R1", "R2", "R3"})
    sender_->send(payload_type::protobuf, "report", data, policy::store_for_resend);
  sender_->send(payload_type::flatbuffers, "threat_detect", "T1", policy::store_for_resend);
  apply([](fs::PayloadT& p) { p.enabled_flat_messages = {"threat_detect"}; });
  connector_->set_answer(
      [](const sent_payload&) -> std::optional<velkit::payload_data_response> { throw velkit::rest_error("down"); });
  sender_->resend();
  ASSERT_TRUE(testing_support::wait_for([&] {
    return sender_->stored_count(payload_type::protobuf) == 3 && sender_->stored_count(payload_type::flatbuffers) == 1;
  }));
  EXPECT_EQ(connector_->sent().size(), 1u);

  connector_->set_answer({});
  connector_->clear();
  sender_->resend();
  ASSERT_TRUE(testing_support::wait_for([&] { return connector_->sent().size() == 4; }));
  std::vector<std::string> reports;
  for (const auto& s : sent_named("report"))
    reports.push_back(s.data);
  EXPECT_EQ(reports, (std::vector<std::string>{"R1", "R2", "R3"}));
  EXPECT_EQ(sent_named("threat_detect").size(), 1u);
  EXPECT_EQ(sender_->stored_count(payload_type::protobuf), 0u);
}

TEST_F(sender_test, NothingToResend) {
  apply();
  cap_->clear();
  sender_->resend();
  EXPECT_EQ(lines(), std::vector<std::string>{"no msgs to resend"});
}

TEST_F(sender_test, TasksThatOutliveTheSenderDoNothing) {
  apply([](fs::PayloadT& p) {
    p.resend_delay_s = 1;
    p.resend_period_s = 1;
  });
  connector_->set_answer([](const sent_payload&) { return std::optional<velkit::payload_data_response>(); });
  sender_->send(payload_type::flatbuffers, "threat_detect", "x", policy::store_for_resend);
  connector_->set_answer({});
  connector_->clear();
  sender_->resend();
  sender_.reset();
  ASSERT_TRUE(testing_support::wait_for([&] {
    return cap_->contains("timer task resend payloads failed: payload_sender is already deleted") &&
           cap_->contains("task resend_batch started");
  }));
  EXPECT_TRUE(connector_->sent().empty());
}

}  // namespace

namespace {

// A task pool whose n-th post of a resend task ("resend_..." or "resend_batch") fails, as
// running out of memory would; every other post goes to the real pool.
class failing_pool {
 public:
  failing_pool(const qvlog::sublogger& log, int fail_at) : pool_(log, 2), fail_at_(fail_at) {}

  std::shared_ptr<velkit::timer_task> post_timer_task(std::function<void()>&& task, const std::string& name,
                                                      std::chrono::nanoseconds delay, bool repeating) {
    if (name.rfind("resend_", 0) == 0 && ++resend_posts_ == fail_at_) throw std::bad_alloc();
    return pool_.post_timer_task(std::move(task), name, delay, repeating);
  }
  void stop() { pool_.stop(); }

 private:
  velkit::task_pool pool_;
  int fail_at_;
  int resend_posts_ = 0;
};

// A resend run that fails half-way puts back everything that no task holds yet.
TEST(SenderResendFailure, WhatNoTaskHoldsGoesBack) {
  struct failure_case {
    int fail_at;
    std::vector<std::string> proto_back;
    std::vector<std::string> flat_back;
  };
  const std::vector<failure_case> cases = {
      {1, {"P1", "P2", "P3"}, {"F1"}},  // the first batch, {P1}
      {2, {"P2", "P3"}, {"F1"}},        // P3, sent alone
      {3, {"P2"}, {"F1"}},              // the last batch, {P2, F1}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    auto cap = testing_support::capturing_sink::create();
    const auto log = cap->sublogger("payload_sender");
    const auto settings_log = cap->sublogger("settings", qvlog::levels::err);
    auto settings = std::make_shared<velkit::settings>(settings_log);
    failing_pool pool(log, c.fail_at);
    auto connector = std::make_shared<fake_connector>();
    auto sender = std::make_shared<velkit::payload_sender<failing_pool>>(log, settings, connector, pool);
    sender->run();
    const std::vector<std::pair<std::string, std::size_t>> proto = {{"P1", 600}, {"P2", 600}, {"P3", 2000}};
    for (const auto& [name, size] : proto) {
      sender->send(payload_type::protobuf, name, std::string(size, 'p'), policy::store_for_resend);
    }
    sender->send(payload_type::flatbuffers, "F1", std::string(100, 'f'), policy::store_for_resend);
    settings->modify<fs::PayloadT>([](fs::PayloadT& p) {
      p.enabled_proto_messages = {"P1", "P2", "P3"};
      p.enabled_flat_messages = {"F1", "message_batch"};
      p.max_resend_batch_content_size_kb = 1;
      p.resend_delay_s = 3600;  // nothing posted fires during the test
    });
    EXPECT_THROW(sender->resend(), std::bad_alloc);

    connector->clear();
    settings->modify<fs::PayloadT>([](fs::PayloadT& p) {
      p.max_resend_batch_content_size_kb = 10;
      p.resend_delay_s = 0;
    });
    sender->resend();
    ASSERT_TRUE(testing_support::wait_for([&] { return connector->sent().size() == 1; }));
    const auto batch = payload_test::read_message_batch(connector->sent()[0].data);
    ASSERT_TRUE(batch);
    std::vector<std::string> proto_back, flat_back;
    for (const auto& [name, data] : batch->proto)
      proto_back.push_back(name);
    for (const auto& [name, data] : batch->flat)
      flat_back.push_back(name);
    EXPECT_EQ(proto_back, c.proto_back);
    EXPECT_EQ(flat_back, c.flat_back);
    pool.stop();
  }
}

}  // namespace
