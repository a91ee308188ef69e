// An embedding program's view of the library: compiled against include/velinor/ alone and
// linked against libvelinor.so alone. The virtual slot orders are the calling contract; the
// C functions are the only names bound; the whole client runs against the cloud-double
// program through them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud-double/double_process.h"
#include "environment_guard.h"
#include "facade/recording_handler.h"
#include "thread_count.h"
#include "velinor/c_api.h"
#include "velinor/check_result.h"
#include "velinor/log_handler_iface.h"
#include "velinor/rc.h"
#include "velinor/velinor_iface.h"
#include "vtable_slots.h"

namespace {

using namespace cloud::velkit;
using facade_test::recording_handler;
using testing_support::cloud_double_process;
using testing_support::eventually;
using testing_support::scratch_dir;

using testing_support::slot_of;

TEST(Consumer, VirtualSlotsFollowTheContract) {
  using v = velinor_iface;
  using check_url_resolve = int (v::*)(const char*, check_url_result_iface**, bool);
  using check_url_addresses = int (v::*)(const char*, addrinfo*, check_url_result_iface**);
  using metadata_resolve = int (v::*)(check_url_result_iface**, const char*, const char*, std::uint64_t, bool);
  using metadata_addresses = int (v::*)(check_url_result_iface**, const char*, const char*, std::uint64_t, addrinfo*);
  testing_support::expect_slots_from_2({
      {"check_detect", slot_of(&v::check_detect)},
      {"check_url (resolve)", slot_of(static_cast<check_url_resolve>(&v::check_url))},
      {"check_url (addresses)", slot_of(static_cast<check_url_addresses>(&v::check_url))},
      {"set_log_handler", slot_of(&v::set_log_handler)},
      {"reset_log_handler", slot_of(&v::reset_log_handler)},
      {"set_log_level", slot_of(&v::set_log_level)},
      {"connect", slot_of(&v::connect)},
      {"async_connect", slot_of(&v::async_connect)},
      {"stop", slot_of(&v::stop)},
      {"settings", slot_of(&v::settings)},
      {"send_fb_payload", slot_of(&v::send_fb_payload)},
      {"send_proto_payload", slot_of(&v::send_proto_payload)},
      {"send_wsc_report", slot_of(&v::send_wsc_report)},
      {"release", slot_of(&v::release)},
      {"set_log_handler_ex", slot_of(&v::set_log_handler_ex)},
      {"set_log_mode", slot_of(&v::set_log_mode)},
      {"check_url_with_metadata (resolve)", slot_of(static_cast<metadata_resolve>(&v::check_url_with_metadata))},
      {"check_url_with_metadata (addresses)", slot_of(static_cast<metadata_addresses>(&v::check_url_with_metadata))},
      {"check_url_cached", slot_of(&v::check_url_cached)},
      {"check_detect_cached", slot_of(&v::check_detect_cached)},
      {"check_tls_material", slot_of(&v::check_tls_material)},
  });
  testing_support::expect_slots_from_2({{"on_log", slot_of(&log_handler_iface::on_log)}});
  testing_support::expect_slots_from_2(
      {{"verdict", slot_of(&check_url_result_iface::verdict)}, {"release", slot_of(&check_url_result_iface::release)}});
  testing_support::expect_slots_from_2({{"name", slot_of(&check_detect_result_iface::name)},
                                        {"verdict", slot_of(&check_detect_result_iface::verdict)},
                                        {"release", slot_of(&check_detect_result_iface::release)}});
  // Abstract, with inline virtual destructors and no data: nothing of the library is needed
  // to hold or implement them.
  EXPECT_TRUE(std::is_abstract_v<velinor_iface>);
  EXPECT_TRUE(std::has_virtual_destructor_v<velinor_iface>);
  EXPECT_EQ(sizeof(velinor_iface), sizeof(void*));
  EXPECT_EQ(sizeof(log_handler_iface), sizeof(void*));
}

// The pair is never reset, so the steps run in this order in one test.
TEST(Consumer, VersionsAndTheLastError) {
  EXPECT_EQ(GetVELKITVersion(), 2004);
  EXPECT_STREQ(GetProductVersion(), "11.1.0");
  EXPECT_EQ(GetLastVELKITError(), 0);
  EXPECT_STREQ(GetLastVELKITDescription(), "");

  EXPECT_EQ(CreateVelinor("client", nullptr, client_platforms::pt_linux, false), nullptr);
  EXPECT_EQ(GetLastVELKITError(), rc::internal_error);
  EXPECT_STREQ(GetLastVELKITDescription(), "system info pointer is null");

  velinor_iface* client = CreateVelinor("client", "linux", client_platforms::pt_linux, false);
  ASSERT_NE(client, nullptr);
  client->release();
  EXPECT_EQ(GetLastVELKITError(), rc::internal_error);
  EXPECT_STREQ(GetLastVELKITDescription(), "system info pointer is null");
}

using testing_support::thread_count;

using testing_support::environment_guard;

const std::string scenario = R"({
  "endpoints": [{"port": @PORT@}],
  "default_url_verdict": {"white": 1, "black": 9},
  "default_detect_verdict": {"name": "EICAR-Test-File", "verdict": 129},
  "settings": )" + testing_support::full_remote_settings(R"({"enabled_flat_messages": ["threat_detect"]})") +
                             "}";

// The whole client through the C API only: connect, a payload recorded at the double, a URL
// and a hash checked twice (the service answers the first, the cache the second), the log
// lines at the handler, then the designed teardown leaves no thread behind.
TEST(Consumer, ChecksAndPayloadsAgainstTheCloudDouble) {
  scratch_dir dir;
  cloud_double_process double_service(CLOUD_DOUBLE_PROGRAM, dir, scenario);
  ASSERT_TRUE(double_service.ready());
  environment_guard environment(double_service.endpoints()[0], double_service.tls_dir());
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const std::size_t threads_before = thread_count();

  velinor_iface* client = CreateVelinor("consumer-1", "linux e2e", client_platforms::pt_linux, false);
  ASSERT_NE(client, nullptr);
  recording_handler handler;
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  ASSERT_EQ(client->set_log_level(qvlog::levels::dbg), rc::success);
  // Creating the client opened no connection.
  EXPECT_TRUE(double_service.records_with("\"record\":\"connection\"").empty());
  ASSERT_EQ(client->connect(), rc::success);
  EXPECT_FALSE(handler.containing("client connected to endpoint").empty());

  // The double writes its record on a thread of its own, in arrival order: once a payload
  // is recorded, so is every query before it.
  int payloads = 0;
  const auto settle = [&] {
    const std::string event = "detect-event-" + std::to_string(++payloads);
    EXPECT_EQ(client->send_fb_payload("threat_detect", event.data(), event.size()), rc::success);
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : double_service.records_with("\"path\":\"/ver1/FlatData/threat_detect\"")) {
        if (line.find("\"body\":\"" + event + "\"") != std::string::npos) return true;
      }
      return false;
    })) << event;
  };
  settle();

  const auto check_both = [&] {
    check_url_result_iface* url = nullptr;
    ASSERT_EQ(client->check_url("http://consumer.example/path?q=1", &url, false), rc::success);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->verdict(), 8u);  // black without white
    url->release();
    check_detect_result_iface* detect = nullptr;
    ASSERT_EQ(client->check_detect("44d88612fea8a8f36de82e1278abb02f", &detect), rc::success);
    ASSERT_NE(detect, nullptr);
    EXPECT_EQ(detect->verdict(), 129);
    EXPECT_STREQ(detect->name(), "EICAR-Test-File");
    detect->release();
  };
  const auto asked = [&] {
    return double_service.records_with("\"path\":\"/ver1/checkURL\"").size() +
           double_service.records_with("\"path\":\"/ver1/checkDetect\"").size();
  };
  check_both();  // both miss: the service answers
  settle();
  EXPECT_EQ(double_service.records_with("\"path\":\"/ver1/checkURL\"").size(), 1u);
  EXPECT_EQ(double_service.records_with("\"path\":\"/ver1/checkDetect\"").size(), 1u);
  // The caches take an answer on their pool: once they hold both, the same answers come
  // without a query.
  EXPECT_TRUE(eventually([&] {
    const auto before = asked();
    check_both();
    settle();
    return asked() == before;
  }));

  // Metadata goes with the query byte for byte, NUL included (3 bytes, "YQBi" in Base64);
  // a null pointer with size 0 sends none.
  const std::size_t url_queries = double_service.records_with("\"path\":\"/ver1/checkURL\"").size();
  check_url_result_iface* with_metadata = nullptr;
  ASSERT_EQ(client->check_url_with_metadata(&with_metadata, "http://meta.example/a", "a\0b", 3, false), rc::success);
  with_metadata->release();
  ASSERT_EQ(client->check_url_with_metadata(&with_metadata, "http://meta.example/b", nullptr, 0, false), rc::success);
  with_metadata->release();
  settle();
  const auto sent = double_service.records_with("\"path\":\"/ver1/checkURL\"");
  ASSERT_EQ(sent.size(), url_queries + 2);
  EXPECT_NE(sent[url_queries].find("\\\"metadata\\\":\\\"YQBi\\\""), std::string::npos) << sent[url_queries];
  EXPECT_EQ(sent[url_queries + 1].find("metadata"), std::string::npos) << sent[url_queries + 1];

  client->stop();
  EXPECT_EQ(client->reset_log_handler(), rc::success);
  const std::size_t lines = handler.size();
  EXPECT_GT(lines, 0u);
  client->release();
  EXPECT_EQ(handler.size(), lines);  // nothing reaches a removed handler
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; })) << thread_count();
}

// A handler that notices two calls at once, and counts the checks that the log says gave up
// at the adaptive time-out.
class overlap_detector final : public log_handler_iface {
 public:
  void on_log(const char* text, qvlog::level) override {
    if (inside_.exchange(true)) overlapped_ = true;
    calls_.fetch_add(1);
    if (std::strstr(text, "because of adaptive timeout exceeded: ") != nullptr) timed_out_.fetch_add(1);
    inside_ = false;
  }
  bool overlapped() const { return overlapped_; }
  int calls() const { return calls_; }
  int timed_out() const { return timed_out_; }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> timed_out_{0};
};

// Checks, payloads and level changes from many threads at once on one client: every call
// answers, and the handler is never called twice at once. A check whose answer outlives the
// library's adaptive time-out (1 s unless the service's statistics say otherwise: a busy
// machine can hold the double back that long) answers the connection error, and the log
// names each such check; nothing else may fail.
TEST(Consumer, ConcurrentCallsOnOneClient) {
  scratch_dir dir;
  cloud_double_process double_service(CLOUD_DOUBLE_PROGRAM, dir, scenario);
  ASSERT_TRUE(double_service.ready());
  environment_guard environment(double_service.endpoints()[0], double_service.tls_dir());
  velinor_iface* client = CreateVelinor("consumer-2", "linux e2e", client_platforms::pt_linux, false);
  ASSERT_NE(client, nullptr);
  overlap_detector handler;
  ASSERT_EQ(client->set_log_handler(&handler), rc::success);
  ASSERT_EQ(client->connect(), rc::success);

  std::atomic<int> failures{0};
  std::atomic<int> timed_out{0};
  const auto answered = [&](int code) {
    if (code == rc::connection_error) {
      ++timed_out;
    } else if (code != rc::success) {
      ++failures;
    }
    return code == rc::success;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string url = "http://concurrent.example/" + std::to_string(i % 10);
        check_url_result_iface* verdict = nullptr;
        if (answered(client->check_url(url.c_str(), &verdict, false))) verdict->release();
        check_detect_result_iface* detect = nullptr;
        if (answered(client->check_detect("44d88612fea8a8f36de82e1278abb02f", &detect))) detect->release();
        if (i % 5 == 0 && client->send_proto_payload("report", "abc", 3) != rc::success) ++failures;
        // Warnings pass at both levels: every time-out is logged.
        if (t == 0) client->set_log_level(i % 2 == 0 ? qvlog::levels::dbg3 : qvlog::levels::wrn);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(eventually([&] { return handler.timed_out() == timed_out.load(); }))
      << handler.timed_out() << " time-outs logged, " << timed_out.load() << " answered";
  EXPECT_GT(handler.calls(), 0);
  EXPECT_FALSE(handler.overlapped());
  client->stop();
  client->reset_log_handler();
  client->release();
}

}  // namespace
