// The checker core, the diff poll, the concrete checkers and their facades over the real
// caches, with a scripted request sender: what is sent, what is cached, the flags and the
// poll they drive, the late replies, and the log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache_fixture.h"
#include "checker/concrete-detects-checker-impl.h"
#include "checker/concrete-url-checker-impl.h"
#include "checker/detects-checker.h"
#include "checker/url-checker.h"
#include "fake_hosts.h"
#include "fake_sender.h"
#include "wait_for.h"

namespace {

namespace velkit = cloud::velkit;
using cache_testing::parse;
using cache_testing::fs::CheckT;
using cache_testing::fs::TimerT;
using checker_testing::fake_sender;
using testing_support::wait_for;

class Checker : public cache_testing::cache_test {
 protected:
  std::shared_ptr<velkit::url_checker_core> url_core() {
    return std::make_shared<velkit::url_checker_core>(url_checker_log_, sender_, ucache_, hub_, pool_);
  }
  std::shared_ptr<velkit::detects_checker_core> detect_core() {
    return std::make_shared<velkit::detects_checker_core>(detect_checker_log_, sender_, dcache_, hub_, pool_);
  }
  static velkit::check_url_result_value check(velkit::url_checker_core& core, const std::string& url) {
    const auto uri = parse(url);
    return core.check(uri, std::vector<std::string>{}, std::string());
  }
  template <typename Core>
  static void caching(Core& core, bool on) {
    core.enable_setting(core.cache_enabled(), on);
  }
  void set_diff_period(std::uint32_t ms) {
    hub_->modify<TimerT>([ms](TimerT& t) { t.check_diff_period_ms = ms; });
  }
  void set_check(bool url_enable, bool url_cache, bool file_enable = true, bool file_cache = true) {
    hub_->modify<CheckT>([&](CheckT& t) {
      t.check_url->enable = url_enable;
      t.check_url->use_cache = url_cache;
      t.check_file->enable = file_enable;
      t.check_file->use_cache = file_cache;
    });
  }
  std::size_t count(const std::string& category, const std::string& line) const {
    const auto all = texts(category);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  // Whether the pool logged anything of the URL diff poll's task (posted, cancelled, ...).
  bool diff_task_touched() const {
    for (const auto& line : texts("task_pool"))
      if (line.find("url cache diff checker check diff task") != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& q : sender_->sent())
      if (q.path == path) out.push_back(q.body);
    return out;
  }

  qvlog::sublogger url_checker_log_ = cap_->sublogger("url_checker");
  qvlog::sublogger detect_checker_log_ = cap_->sublogger("detect_checker");
  std::shared_ptr<fake_sender> sender_ = std::make_shared<fake_sender>();
  std::shared_ptr<velkit::url_cache_impl> ucache_ = url_cache();
  std::shared_ptr<velkit::detects_cache_impl> dcache_ = detects_cache();
};

TEST_F(Checker, ConstructionChecksItsArguments) {
  const std::shared_ptr<fake_sender> no_sender;
  const std::shared_ptr<velkit::url_cache_impl> no_cache;
  const std::shared_ptr<velkit::settings> no_hub;
  auto url_impl = std::make_shared<velkit::concrete_url_checker_impl>(url_checker_log_, sender_, ucache_, hub_, pool_);
  auto detect_impl =
      std::make_shared<velkit::concrete_detects_checker_impl>(detect_checker_log_, sender_, dcache_, hub_, pool_);
  const auto resolver = [] { return std::make_unique<velkit::url_tools::url_resolver>(); };
  const struct {
    std::function<void()> make;
    const char* what;
  } cases[] = {
      {[&] { velkit::url_checker_core(url_checker_log_, no_sender, ucache_, hub_, pool_); },
       "cache_diff_checker::request_sender_ pointer is null"},
      {[&] { velkit::url_checker_core(url_checker_log_, sender_, no_cache, hub_, pool_); },
       "cache_diff_checker::cache_ pointer is null"},
      {[&] { velkit::url_checker_core(url_checker_log_, sender_, ucache_, no_hub, pool_); },
       "cache_diff_checker::settings_ pointer is null"},
      {[&] { velkit::url_checker(url_checker_log_, nullptr, hub_, resolver()); },
       "url_checker::checker_impl_ pointer is null"},
      {[&] { velkit::url_checker(url_checker_log_, url_impl, no_hub, resolver()); },
       "url_checker::settings_ pointer is null"},
      {[&] { velkit::url_checker(url_checker_log_, url_impl, hub_, nullptr); },
       "url_checker::url_resolver_ pointer is null"},
      {[&] { velkit::detects_checker(nullptr, hub_); }, "detects_checker::checker_impl_ pointer is null"},
      {[&] { velkit::detects_checker(detect_impl, no_hub); }, "detects_checker::settings_ pointer is null"},
      {[&] { velkit::create_url_checker(url_checker_log_, sender_, no_cache, hub_, pool_); },
       "cache_diff_checker::cache_ pointer is null"},
      {[&] { velkit::create_detects_checker(detect_checker_log_, no_sender, dcache_, hub_, pool_); },
       "cache_diff_checker::request_sender_ pointer is null"},
  };
  for (const auto& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

// Caching starts off: every check asks the service and nothing is cached; with caching on,
// a miss is asked and cached, and a check of the same key is answered from the cache.
TEST_F(Checker, CacheOffAsksEveryTimeCacheOnAsksOnceForEachKey) {
  auto urls = url_core();
  auto detects = detect_core();
  EXPECT_TRUE(urls->diff_checker()->stopped());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(check(*urls, "http://a.example/x").black, 2u);
    EXPECT_EQ(detects->check(std::string("abc")).name, "Trojan.Test");
  }
  drain();
  EXPECT_EQ(sender_->count("/checkURL"), 2u);
  EXPECT_EQ(sender_->count("/checkDetect"), 2u);
  EXPECT_EQ(ucache_->size(), 0u);
  EXPECT_EQ(dcache_->size(), 0u);

  caching(*urls, true);
  caching(*detects, true);
  EXPECT_FALSE(urls->diff_checker()->stopped());
  check(*urls, "http://a.example/path?Q=1");
  detects->check(std::string("abc"));
  drain();  // the "add" tasks
  sender_->set_url_reply(R"({"white":0,"black":4})");
  sender_->set_detect_reply(R"({"verdict":0,"name":"other"})");
  // The same key: host, path and parameters are compared in lower case.
  EXPECT_EQ(check(*urls, "HTTP://A.EXAMPLE/Path?q=1").black, 2u);
  EXPECT_EQ(detects->check(std::string("abc")).name, "Trojan.Test");
  EXPECT_EQ(sender_->count("/checkURL"), 3u);
  EXPECT_EQ(sender_->count("/checkDetect"), 3u);
  // A hash in upper case is another key.
  EXPECT_EQ(detects->check(std::string("ABC")).name, "other");
  EXPECT_EQ(check(*urls, "http://a.example/other").black, 4u);
  EXPECT_EQ(sender_->count("/checkURL"), 4u);
  EXPECT_EQ(sender_->count("/checkDetect"), 4u);
  // The request carries the URL as given, the addresses and no metadata.
  EXPECT_EQ(bodies("/checkURL")[2], R"({"ip_list":[],"url":"http://a.example/path?Q=1"})");
  EXPECT_EQ(bodies("/checkDetect")[3], R"({"hash":"ABC"})");
}

TEST_F(Checker, RefusalsAndFailuresLeaveCacheAndFlagsAsTheyWere) {
  auto urls = url_core();
  auto detects = detect_core();
  caching(*urls, true);
  urls->enable_setting(urls->check_enabled(), false);
  cap_->clear();
  try {
    check(*urls, "http://a.example/");
    ADD_FAILURE() << "no exception";
  } catch (const velkit::disabled_error& e) {
    EXPECT_STREQ(e.what(), "url check is disabled");
  }
  EXPECT_TRUE(texts("url_checker").empty());
  EXPECT_EQ(sender_->count("/checkURL"), 0u);

  urls->enable_setting(urls->check_enabled(), true);
  caching(*detects, true);
  sender_->set_mode(fake_sender::mode::none);
  try {
    check(*urls, "http://a.example/");
    ADD_FAILURE() << "no exception";
  } catch (const velkit::velkit_error& e) {
    EXPECT_STREQ(e.what(), "empty response for check url request");
  }
  EXPECT_TRUE(logged("url_checker", "failed to check url because of empty response for check url request"));
  sender_->set_mode(fake_sender::mode::fail);
  EXPECT_THROW(detects->check(std::string("abc")), velkit::rest_error);  // the same type, unchanged
  EXPECT_TRUE(logged("detect_checker", "failed to check detect because of slow connection"));
  drain();
  EXPECT_EQ(ucache_->size(), 0u);
  EXPECT_EQ(dcache_->size(), 0u);
  EXPECT_TRUE(urls->check_enabled().load());
  EXPECT_TRUE(detects->cache_enabled().load());
}

// A reply that comes after the sender gave up is cached and then answers; one that comes
// after caching was switched off, or after the checker is gone, is dropped.
TEST_F(Checker, LateRepliesAreCachedWhileCachingIsOn) {
  auto urls = url_core();
  auto detects = detect_core();
  caching(*urls, true);
  caching(*detects, true);
  sender_->set_mode(fake_sender::mode::hold);
  EXPECT_THROW(check(*urls, "http://late.example/"), velkit::adaptive_timeout_exceeded_exception);
  EXPECT_THROW(detects->check(std::string("late")), velkit::adaptive_timeout_exceeded_exception);
  drain();
  EXPECT_EQ(ucache_->size(), 0u);
  sender_->set_mode(fake_sender::mode::reply);
  sender_->set_url_reply(R"({"white":0,"black":8})");
  sender_->deliver_late_replies();
  EXPECT_TRUE(logged("url_checker", "try to cache delayed check url response"));
  EXPECT_TRUE(logged("detect_checker", "try to cache delayed check detect response"));
  drain();
  EXPECT_EQ(check(*urls, "http://late.example/").black, 8u);
  EXPECT_EQ(detects->check(std::string("late")).name, "Trojan.Test");
  EXPECT_EQ(sender_->count("/checkURL"), 1u);
  EXPECT_EQ(sender_->count("/checkDetect"), 1u);

  // Held, then caching off: the late reply does not outlive the switch-off's clear.
  sender_->set_mode(fake_sender::mode::hold);
  EXPECT_THROW(check(*urls, "http://later.example/"), velkit::adaptive_timeout_exceeded_exception);
  caching(*urls, false);
  drain();
  cap_->clear();
  sender_->deliver_late_replies();
  drain();
  EXPECT_EQ(ucache_->size(), 0u);
  EXPECT_FALSE(logged("url_checker", "try to cache delayed check url response"));

  // Held, then the checker is gone.
  EXPECT_THROW(detects->check(std::string("gone")), velkit::adaptive_timeout_exceeded_exception);
  detects.reset();
  sender_->deliver_late_replies();
  drain();
  EXPECT_FALSE(logged("detect_checker", "try to cache delayed check detect response"));
}

// A reply is as old as its query: a change that the service reported while the query was on
// its way makes the late reply stale, and no reply to a query sent before caching was
// switched off is cached, whether it comes in time or late.
TEST_F(Checker, RepliesAreAsOldAsTheirQueries) {
  auto urls = url_core();
  auto detects = detect_core();
  caching(*urls, true);
  caching(*detects, true);

  sender_->set_mode(fake_sender::mode::hold);
  EXPECT_THROW(check(*urls, "http://late.example/"), velkit::adaptive_timeout_exceeded_exception);
  EXPECT_THROW(detects->check(std::string("late")), velkit::adaptive_timeout_exceeded_exception);
  velkit::cache_invalidation_info url_change{false, 100, {cache_testing::key_of("http://late.example/")}};
  velkit::cache_invalidation_info detect_change{false, 100, {"late"}};
  ucache_->invalidate_cache(url_change);
  dcache_->invalidate_cache(detect_change);
  drain();
  sender_->set_mode(fake_sender::mode::reply);
  sender_->deliver_late_replies();  // the verdicts from before the change
  drain();
  sender_->set_url_reply(R"({"white":0,"black":8})");
  sender_->set_detect_reply(R"({"verdict":130,"name":"Trojan.Changed"})");
  EXPECT_EQ(check(*urls, "http://late.example/").black, 8u);
  EXPECT_EQ(detects->check(std::string("late")).name, "Trojan.Changed");
  EXPECT_EQ(sender_->count("/checkURL"), 2u);
  EXPECT_EQ(sender_->count("/checkDetect"), 2u);
  drain();
  ASSERT_EQ(ucache_->size(), 1u);  // the fresh answers are cached
  ASSERT_EQ(dcache_->size(), 1u);

  // Caching switched off and on again while queries are on their way.
  const auto off_and_on = [&] {
    caching(*urls, false);
    caching(*urls, true);
  };
  sender_->set_mode(fake_sender::mode::hold);
  EXPECT_THROW(check(*urls, "http://held.example/"), velkit::adaptive_timeout_exceeded_exception);
  off_and_on();
  sender_->set_mode(fake_sender::mode::reply);
  sender_->set_during_send(off_and_on);
  EXPECT_EQ(check(*urls, "http://in-time.example/").black, 8u);
  sender_->set_during_send(nullptr);
  sender_->deliver_late_replies();
  drain();
  EXPECT_EQ(ucache_->size(), 0u);
  EXPECT_EQ(check(*urls, "http://in-time.example/").black, 8u);  // asked again
  EXPECT_EQ(sender_->count("/checkURL"), 5u);
}

TEST_F(Checker, FlagChangesDriveThePollAndClearTheCache) {
  set_diff_period(60000);
  auto urls = url_core();
  const auto& diff = *urls->diff_checker();
  caching(*urls, true);
  EXPECT_FALSE(diff.stopped());
  EXPECT_EQ(diff.period_ms(), 60000u);
  EXPECT_TRUE(logged("task_pool", "timer task url cache diff checker check diff task posted with delay: 60000ms"));
  check(*urls, "http://a.example/");
  drain();
  ASSERT_EQ(ucache_->size(), 1u);

  cap_->clear();
  caching(*urls, true);  // the value it has: nothing happens
  urls->enable_setting(urls->check_enabled(), true);
  EXPECT_TRUE(texts("url_checker").empty());
  EXPECT_FALSE(diff_task_touched());

  caching(*urls, false);
  drain();
  EXPECT_TRUE(diff.stopped());
  EXPECT_EQ(ucache_->size(), 0u);
  EXPECT_EQ(texts("url_checker"), std::vector<std::string>{"clear url cache due to disabled settings"});
  EXPECT_TRUE(logged("task_pool", "url cache diff checker check diff task task premature canceled"));

  // On again: the poll takes the period in force now.
  set_diff_period(12345);
  caching(*urls, true);
  EXPECT_EQ(diff.period_ms(), 12345u);
  EXPECT_TRUE(logged("task_pool", "timer task url cache diff checker check diff task posted with delay: 12345ms"));

  // The check flag off clears and stops as well, the cache flag staying on.
  check(*urls, "http://a.example/");
  drain();
  ASSERT_EQ(ucache_->size(), 1u);
  urls->enable_setting(urls->check_enabled(), false);
  drain();
  EXPECT_TRUE(diff.stopped());
  EXPECT_TRUE(urls->cache_enabled().load());
  EXPECT_EQ(ucache_->size(), 0u);
  EXPECT_EQ(count("url_checker", "clear url cache due to disabled settings"), 2u);
}

TEST_F(Checker, PeriodChangesRestartOnlyARunningPoll) {
  const std::string posted = "timer task url cache diff checker check diff task posted with delay: ";
  auto urls = url_core();
  caching(*urls, true);
  ASSERT_TRUE(logged("task_pool", posted + "60000ms"));
  set_diff_period(30000);
  EXPECT_TRUE(logged("task_pool", "url cache diff checker check diff task task premature canceled"));
  EXPECT_TRUE(logged("task_pool", posted + "30000ms"));
  EXPECT_EQ(urls->diff_checker()->period_ms(), 30000u);

  drain();  // the cancelled wait's handler logs its skip on the pool thread
  cap_->clear();
  hub_->modify<TimerT>([](TimerT& t) { t.settings_period_s = 7; });  // another field
  EXPECT_FALSE(diff_task_touched());

  caching(*urls, false);
  set_diff_period(20000);  // switched off: ignored
  EXPECT_FALSE(logged("task_pool", posted + "20000ms"));
  caching(*urls, true);
  EXPECT_TRUE(logged("task_pool", posted + "20000ms"));

  set_diff_period(0);
  EXPECT_TRUE(
      logged("task_pool", "repeating timer task url cache diff checker check diff task posted with zero delay"));
  set_diff_period(40000);
  EXPECT_TRUE(logged("task_pool", posted + "40000ms"));
}

TEST_F(Checker, PollSkipsAnEmptyCacheAndHandsTheAnswerToTheCache) {
  set_diff_period(20);
  auto urls = url_core();
  auto detects = detect_core();
  caching(*urls, true);
  ASSERT_TRUE(wait_for([&] { return logged("url_checker", "url cache diff checkercache is empty, skip check diff"); }));
  EXPECT_EQ(sender_->count("/checkDiff"), 0u);

  // A full clean with the service's time; the next query carries that time.
  sender_->push_diff_reply(R"({"changed_hashes":[],"full_clean_needed":true,"last_update_time":77})");
  check(*urls, "http://a.example/");
  ASSERT_TRUE(wait_for([&] { return ucache_->size() == 0 && ucache_->get_last_invalidation_time() == 77; }));
  EXPECT_EQ(bodies("/checkDiff").front(), R"({"diff_type":"url","prev_last_update_time":0})");
  check(*urls, "http://b.example/");
  ASSERT_TRUE(wait_for([&] { return bodies("/checkDiff").size() >= 2; }));
  EXPECT_EQ(bodies("/checkDiff")[1], R"({"diff_type":"url","prev_last_update_time":77})");

  // No reply, and a failing query: logged, and the poll goes on.
  sender_->set_diff_mode(fake_sender::mode::none);
  ASSERT_TRUE(wait_for([&] { return logged("url_checker", "empty response for url cache diff checker request"); }));
  sender_->set_diff_mode(fake_sender::mode::fail);
  ASSERT_TRUE(
      wait_for([&] { return logged("url_checker", "failed to request diff because of: rest client not runned"); }));
  const auto before = sender_->count("/checkDiff");
  ASSERT_TRUE(wait_for([&] { return sender_->count("/checkDiff") > before; }));
  caching(*urls, false);

  // The detect cache asks with its own diff type.
  sender_->set_diff_mode(fake_sender::mode::reply);
  caching(*detects, true);
  detects->check(std::string("abc"));
  ASSERT_TRUE(wait_for([&] {
    const auto all = bodies("/checkDiff");
    return std::find(all.begin(), all.end(), R"({"diff_type":"verdict","prev_last_update_time":0})") != all.end();
  }));
}

// The facades apply CheckT at construction and at each change, each kind its own part.
TEST_F(Checker, FacadesFollowTheirPartOfCheckT) {
  set_check(true, false, true, true);
  auto url_facade = velkit::create_url_checker(url_checker_log_, sender_, ucache_, hub_, pool_);
  auto detect_facade = velkit::create_detects_checker(detect_checker_log_, sender_, dcache_, hub_, pool_);
  EXPECT_EQ(count("url_checker", "clear url cache due to disabled settings"), 0u);
  url_facade->check("http://a.example/", false, "");
  detect_facade->check("abc");
  drain();
  EXPECT_EQ(ucache_->size(), 0u);  // URL caching stayed off
  EXPECT_EQ(dcache_->size(), 1u);

  set_check(true, true);
  url_facade->check("http://a.example/", false, "");
  drain();
  EXPECT_EQ(ucache_->size(), 1u);

  // Both URL flags off: two clears, one line each; the detect side is untouched.
  set_check(false, false);
  drain();
  EXPECT_EQ(count("url_checker", "clear url cache due to disabled settings"), 2u);
  EXPECT_EQ(ucache_->size(), 0u);
  EXPECT_EQ(dcache_->size(), 1u);
  EXPECT_THROW(url_facade->check("http://a.example/", false, ""), velkit::disabled_error);
  EXPECT_EQ(detect_facade->check("abc").name, "Trojan.Test");

  set_check(true, true, false, true);
  drain();
  EXPECT_EQ(dcache_->size(), 0u);
  EXPECT_EQ(count("detect_checker", "clear detect cache due to disabled settings"), 1u);
  try {
    detect_facade->check("abc");
    ADD_FAILURE() << "no exception";
  } catch (const velkit::disabled_error& e) {
    EXPECT_STREQ(e.what(), "detect check is disabled");
  }
  url_facade->check("http://a.example/", false, "");
  drain();
  EXPECT_EQ(ucache_->size(), 1u);

  // Gone facades and checkers receive no further settings change.
  url_facade.reset();
  detect_facade.reset();
  cap_->clear();
  set_check(false, false, false, false);
  set_diff_period(1234);
  drain();
  EXPECT_TRUE(texts("url_checker").empty());
  EXPECT_TRUE(texts("detect_checker").empty());
  EXPECT_FALSE(logged("task_pool", "timer task url cache diff checker check diff task posted with delay: 1234ms"));
}

// One IPv4 entry of an addrinfo chain, as an embedding program hands it over.
struct one_address {
  sockaddr_in address{};
  addrinfo entry{};
  explicit one_address(const char* ip) {
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    entry.ai_family = AF_INET;
    entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
    entry.ai_addrlen = sizeof address;
  }
};

TEST_F(Checker, UrlFacadeSendsTheAddressesItCollects) {
  auto facade = velkit::create_url_checker(url_checker_log_, sender_, ucache_, hub_, pool_);
  set_check(true, false);
  facade->check("http://127.0.0.1:80/x", true, "");
  facade->check("http://127.0.0.1:80/x", false, "meta");
  // A host that cannot be resolved: one warning, and the check goes on without addresses.
  facade->check("http://127.0.0.1:no-such-service-name/", true, "");
  one_address chain("192.0.2.7");
  facade->check("http://a.example/", &chain.entry, "");
  EXPECT_EQ(bodies("/checkURL"),
            (std::vector<std::string>{R"({"ip_list":["127.0.0.1"],"url":"http://127.0.0.1:80/x"})",
                                      R"({"ip_list":[],"metadata":"bWV0YQ==","url":"http://127.0.0.1:80/x"})",
                                      R"({"ip_list":[],"url":"http://127.0.0.1:no-such-service-name/"})",
                                      R"({"ip_list":["192.0.2.7"],"url":"http://a.example/"})"}));
  std::size_t warnings = 0;
  for (const auto& line : texts("url_checker")) {
    if (line.rfind("failed to resolve hostname 127.0.0.1 because of resolve", 0) != 0) continue;
    ++warnings;
    // The resolver's own words, without the error's " [category:value at file:line ...]".
    EXPECT_TRUE(
        std::regex_match(line, std::regex("failed to resolve hostname 127\\.0\\.0\\.1 because of resolve: [^\\[]+")))
        << line;
  }
  EXPECT_EQ(warnings, 1u);

  try {
    facade->check("http://a.example/", static_cast<addrinfo*>(nullptr), "");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "addrinfo pointer is null");
  }
  EXPECT_EQ(sender_->count("/checkURL"), 4u);
}

// A check with resolve=true looks up the host the URL names, and sends its addresses: the
// leading "www" that the key leaves out is part of the name (www.alpha.test and alpha.test
// are different hosts), whatever else the URL holds. The names are answered by the test's
// own host table, so no name server is asked.
TEST_F(Checker, UrlFacadeResolvesTheHostTheUrlNames) {
  namespace hosts = testing_support::fake_hosts;
  const struct {
    const char* name;
    const char* address;
  } table[] = {
      {"www.alpha.test", "192.0.2.1"},
      {"alpha.test", "192.0.2.2"},
      {"www.www.beta.test", "192.0.2.3"},
      {"www.beta.test", "192.0.2.4"},
      {"www", "192.0.2.5"},
      {"www.localhost", "192.0.2.6"},
      {"alpha.www", "192.0.2.7"},
      {"www.gamma.test", "2001:db8::8"},
      {"beta.test", "192.0.2.9"},
      {"gamma.test", "192.0.2.10"},
  };
  hosts::clear();
  for (const auto& entry : table)
    hosts::add(entry.name, entry.address);
  struct resolve_case {
    std::string url;
    std::string looked_up;
    std::string ip_list;
  };
  const resolve_case cases[] = {
      {"http://www.localhost/x", "www.localhost", R"(["192.0.2.6"])"},
      {"http://www.alpha.test/x", "www.alpha.test", R"(["192.0.2.1"])"},
      {"http://alpha.test/x", "alpha.test", R"(["192.0.2.2"])"},
      {"HTTP://WWW.Alpha.TEST:8080/X?Y=1#Z", "www.alpha.test", R"(["192.0.2.1"])"},
      {"www.alpha.test/x", "www.alpha.test", R"(["192.0.2.1"])"},
      {"//www.alpha.test/x", "www.alpha.test", R"(["192.0.2.1"])"},
      {"https://user:pw@www.alpha.test:443/", "www.alpha.test", R"(["192.0.2.1"])"},
      {"http://www.www.beta.test/", "www.www.beta.test", R"(["192.0.2.3"])"},
      {"http://www.beta.test/", "www.beta.test", R"(["192.0.2.4"])"},
      {"http://www/", "www", R"(["192.0.2.5"])"},
      {"www:8080/x", "www", R"(["192.0.2.5"])"},
      {"http://alpha.www/", "alpha.www", R"(["192.0.2.7"])"},
      {"http://www.gamma.test/", "www.gamma.test", R"(["2001:db8::8"])"},
      // A failed look-up's warning names the host looked up.
      {"http://www.alpha.test:no-such-service-name/", "www.alpha.test", "[]"},
  };
  auto facade = velkit::create_url_checker(url_checker_log_, sender_, ucache_, hub_, pool_);
  set_check(true, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto asked_before = hosts::asked().size();
    const auto sent_before = sender_->count("/checkURL");
    facade->check(c.url, true, "");
    const auto asked = hosts::asked();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()),
              std::vector<std::string>{c.looked_up});
    const auto sent = bodies("/checkURL");
    ASSERT_EQ(sent.size(), sent_before + 1);
    EXPECT_EQ(sent.back(), R"({"ip_list":)" + c.ip_list + R"(,"url":")" + c.url + R"("})");
  }
  std::vector<std::string> warnings;
  for (const auto& line : texts("url_checker"))
    if (line.rfind("failed to resolve", 0) == 0) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("failed to resolve hostname www.alpha.test because of resolve: ", 0), 0u) << warnings[0];
  hosts::clear();
}

// Each thread parses into, and writes its keys into, storage it reuses from check to check.
// A check made from inside another on the same thread (an embedding program's callback, here
// the sender's) must not overwrite the outer check's URL or key: both verdicts are cached
// under their own keys, so checking both again asks nothing.
TEST_F(Checker, ANestedCheckLeavesTheOuterChecksUrlAndKey) {
  auto facade = velkit::create_url_checker(url_checker_log_, sender_, ucache_, hub_, pool_);
  set_check(true, true);
  bool nested = false;
  sender_->set_during_send([&] {
    if (std::exchange(nested, true)) return;
    facade->check("http://inner.example/a/much/longer/path/than/the/outer/one?with=parameters", false, "");
  });
  facade->check("http://outer.example/x", false, "");
  sender_->set_during_send({});
  // The inner query is recorded first: the hook runs before the outer one is recorded.
  EXPECT_EQ(bodies("/checkURL"),
            (std::vector<std::string>{
                R"({"ip_list":[],"url":"http://inner.example/a/much/longer/path/than/the/outer/one?with=parameters"})",
                R"({"ip_list":[],"url":"http://outer.example/x"})"}));
  EXPECT_EQ(ucache_->size(), 2u);
  facade->check("http://outer.example/x", false, "");
  facade->check("http://inner.example/a/much/longer/path/than/the/outer/one?with=parameters", false, "");
  EXPECT_EQ(sender_->count("/checkURL"), 2u);
}

// Many callers at once, each with URLs of its own: every answer, asked or cached, is the
// one for the caller's URL (the sender answers with a verdict that names the URL).
TEST_F(Checker, ConcurrentCallersGetTheirOwnUrlsVerdicts) {
  auto facade = velkit::create_url_checker(url_checker_log_, sender_, ucache_, hub_, pool_);
  set_check(true, true);
  // The sender reads the URL from the query: "...?n=N" is answered with black N.
  sender_->set_url_reply_from([](const std::string& body) {
    const auto at = body.rfind("?n=") + 3;
    return R"({"white":0,"black":)" + body.substr(at, body.find('"', at) - at) + "}";
  });
  constexpr unsigned callers = 6;
  constexpr unsigned urls_each = 40;
  std::vector<std::thread> threads;
  std::vector<unsigned> wrong(callers, 0);
  for (unsigned t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned round = 0; round < 3; ++round) {
        for (unsigned i = 0; i < urls_each; ++i) {
          const unsigned n = t * urls_each + i;
          // Lengths differ from URL to URL, so a shared parse would show in the keys.
          const std::string url =
              "http://h" + std::to_string(n) + ".example/" + std::string(n % 17, 'p') + "?n=" + std::to_string(n);
          if (facade->check(url, false, "").black != n) ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (unsigned t = 0; t < callers; ++t)
    EXPECT_EQ(wrong[t], 0u) << "caller " << t;
  EXPECT_EQ(sender_->count("/checkURL"), callers * urls_each);
}

TEST_F(Checker, ResultLinesShowNoUrlPasswordAndSignedVerdicts) {
  auto url_facade = velkit::create_url_checker(url_checker_log_, sender_, ucache_, hub_, pool_);
  auto detect_facade = velkit::create_detects_checker(detect_checker_log_, sender_, dcache_, hub_, pool_);
  sender_->set_url_reply(R"({"white":4294967295,"black":3})");
  sender_->set_detect_reply(R"({"verdict":-1,"name":""})");
  url_facade->check("http://user:s3cret@a.example/p", false, "");
  detect_facade->check("abc");
  EXPECT_TRUE(logged("url_checker",
                     "check url result for http://user:<redacted>@a.example/p: white categories mask 4294967295, "
                     "black categories mask 3"));
  EXPECT_TRUE(logged("detect_checker", "check detect result for hash abc: name , verdict -1"));
  for (const auto& text : cap_->texts())
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

}  // namespace
