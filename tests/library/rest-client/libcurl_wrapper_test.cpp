// The transfer level without a network: header lists, the mapping of libcurl codes to the
// library's exceptions, what the factory makes of a request, the write and trace callbacks
// with their log lines (and the secrets they must not show), and the bounded queue.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture/capturing_sink.h"
#include "common/exceptions.h"
#include "common/utils.h"
#include "pki/test_pki.h"
#include "rest-client/libcurl-wrapper/easy-handle.h"
#include "rest-client/libcurl-wrapper/redaction.h"
#include "rest-client/libcurl-wrapper/work-queue.h"
#include "rest-client/ssl_context.h"
#include "wait_for.h"

namespace {

namespace velkit = cloud::velkit;
using handle_t = velkit::easy_handle<velkit::libcurl_easy_handle_traits>;
using factory_t = velkit::easy_handle_factory<handle_t>;
using headers_t = velkit::headers<velkit::libcurl_headers_traits>;
using testing_support::strip_source_prefix;

// Follows the curl_slist chain from its head until next is null, keeping list order. An empty list
// gives an empty vector.
std::vector<std::string> lines_of(const headers_t& list) {
  std::vector<std::string> out;
  for (const curl_slist* item = list.get(); item != nullptr; item = item->next)
    out.emplace_back(item->data);
  return out;
}

// add_header joins name and value with ": ". An empty value keeps the trailing space, and a
// repeated name adds a second line instead of replacing the first.
TEST(Headers, LinesKeepTheirOrderRepeatsAndMoveOut) {
  headers_t list;
  EXPECT_TRUE(list.empty());
  list.add_header("charset", "utf-8");
  list.add_header("X-Twice", "1");
  list.add_header("X-Twice", "");
  EXPECT_EQ(lines_of(list), (std::vector<std::string>{"charset: utf-8", "X-Twice: 1", "X-Twice: "}));

  // Moving hands the curl_slist to the new owner and leaves the source empty, so the list is freed
  // once.
  headers_t moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved list is empty by contract
  EXPECT_EQ(lines_of(moved).size(), 3u);
}

// Only a timeout gets its own exception type. Easy-handle errors become rest_error with libcurl's
// message and the context in parentheses, even when empty. Multi-handle errors drop the context.
TEST(HandleError, MapsLibcurlCodesToTheLibrarysExceptions) {
  EXPECT_NO_THROW(velkit::handle_error<CURLcode>(CURLE_OK, "ignored"));
  EXPECT_NO_THROW(velkit::handle_error<CURLMcode>(CURLM_OK, "ignored"));
  try {
    velkit::handle_error<CURLcode>(CURLE_OPERATION_TIMEDOUT, "context");
    // FAIL returns from the test body, so reaching it means handle_error returned normally for
    // CURLE_OPERATION_TIMEDOUT (28).
    FAIL() << "no exception for code 28";
  } catch (const velkit::libcurl_timeout_exceeded_exception& e) {
    EXPECT_STREQ(e.what(), "libcurl timeout");
  }
  struct rest_case {
    std::function<void()> call;
    std::string text;
  };
  const std::vector<rest_case> cases = {
      {[] { velkit::handle_error<CURLcode>(CURLE_COULDNT_RESOLVE_HOST, "no such host"); },
       "curl error: Couldn't resolve host name(no such host)"},
      {[] { velkit::handle_error<CURLcode>(CURLE_COULDNT_RESOLVE_HOST, ""); },
       "curl error: Couldn't resolve host name()"},
      {[] { velkit::handle_error<CURLMcode>(CURLM_BAD_HANDLE, "not shown"); },
       "curl multi error: Invalid multi handle"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE instead of FAIL so the loop goes on to the remaining cases.
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const velkit::rest_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

// Each test gets a fresh capturing sink. log_ (dbg3) lets the trace lines through; quiet_ (dbg)
// shows whether a line depends on the logger's level.
class easy_handle_test : public ::testing::Test {
 protected:
  // Members are initialised in declaration order. ssl_ is built from log_, so log_ must stay
  // declared before it.
  easy_handle_test()
      : sink_(testing_support::capturing_sink::create()),
        log_(sink_->sublogger("rest", qvlog::levels::dbg3)),
        quiet_(sink_->sublogger("quiet", qvlog::levels::dbg)),
        ssl_(log_, ssl_table()) {}

  // The test PKI's CA, client certificate and key, with no fingerprint set.
  static cloud::settings::SSLT ssl_table() {
    const auto& pki = testing_support::pki::shared();
    cloud::settings::SSLT ssl;
    ssl.ca_certificates = {pki.ca.cert_pem};
    ssl.client_certificate = pki.client.cert_pem;
    ssl.client_key = pki.client.key_pem;
    return ssl;
  }

  // Builds a handle for a fixed request. The tests call the handle's static callbacks directly
  // with it, and no transfer is run.
  std::shared_ptr<handle_t> create(const qvlog::sublogger& log) {
    velkit::libcurl_request request;
    request.url = "https://localhost:1";
    request.path = "/ver1/checkURL";
    request.header_list.add_header("Accept", "application/json");
    return factory_t().create(log, request, ssl_);
  }

  // Removes the source-location prefix from each captured text, so comparisons see only the
  // message.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& t : sink_->texts())
      out.push_back(strip_source_prefix(t));
    return out;
  }

  std::shared_ptr<testing_support::capturing_sink> sink_;
  qvlog::sublogger log_;
  qvlog::sublogger quiet_;
  velkit::ssl_context ssl_;
};

// create moves the header list out of the request but leaves url and body as they were. The URL is
// url followed by path with no separator added: ":8443" plus "/ver1/checkURL".
TEST_F(easy_handle_test, CreateTakesTheHeaderListAndJoinsTheUrlAsItIs) {
  velkit::libcurl_request request;
  request.url = "https://localhost:8443";
  request.path = "/ver1/checkURL";
  // A body with an embedded zero byte, built with an explicit length so the string keeps all three
  // bytes.
  request.body = std::string("a\0b", 3);
  request.header_list.add_header("Accept", "application/json");
  request.header_list.add_header("charset", "utf-8");
  const auto handle = factory_t().create(quiet_, request, ssl_);

  EXPECT_EQ(handle->url(), "https://localhost:8443/ver1/checkURL");
  EXPECT_TRUE(request.header_list.empty());
  EXPECT_EQ(lines_of(handle->header_list()), (std::vector<std::string>{"Accept: application/json", "charset: utf-8"}));
  EXPECT_EQ(request.body, std::string("a\0b", 3));
  EXPECT_EQ(request.url, "https://localhost:8443");
  // No transfer has run, so there is no error text yet.
  EXPECT_EQ(handle->error_text(), "");
}

// Each write callback takes up to its bound and refuses the chunk that would pass it, naming
// the bound; libcurl then fails the transfer.
TEST_F(easy_handle_test, WriteCallbacksRefuseWhatPassesTheirBound) {
  using callback = std::size_t (*)(void*, std::size_t, std::size_t, void*);
  // Body and headers have separate bounds, and each case's refusal names its own limit.
  const struct {
    const char* what;
    callback write;
    std::size_t bound;
    std::string refusal;
  } cases[] = {
      {"body", &handle_t::write_body_callback, velkit::max_reply_body_size,
       "reply body over the limit of " + std::to_string(velkit::max_reply_body_size) + " bytes"},
      {"headers", &handle_t::write_header_callback, velkit::max_reply_header_size,
       "reply headers over the limit of " + std::to_string(velkit::max_reply_header_size) + " bytes"},
  };
  // A new handle per case, so the two bounds never count each other's bytes.
  for (const auto& c : cases) {
    const auto handle = create(quiet_);
    // Four writes of bound/4 bytes reach the bound; for a bound of 4096 that is four 1024-byte
    // chunks.
    std::string chunk(c.bound / 4, 'x');
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(c.write(chunk.data(), 1, chunk.size(), handle.get()), chunk.size()) << c.what;
    EXPECT_EQ(handle->refusal(), "") << c.what;
    char one = 'y';
    // Returning 0 instead of the 1 byte offered is how a write callback makes libcurl fail the
    // transfer.
    EXPECT_EQ(c.write(&one, 1, 1, handle.get()), 0u) << c.what;
    EXPECT_EQ(handle->refusal(), c.refusal) << c.what;
    // The refused byte is not kept: the stored total stays at the bound.
    EXPECT_EQ(handle->body().size() + handle->header_text().size(), c.bound) << c.what;
  }
}

// Each callback gets size times nmemb bytes, so the second call passes 2 by 10, that is 20 bytes.
// Every log line shows the total so far and the whole text received: 10, then 30 with both chunks.
TEST_F(easy_handle_test, WriteCallbacksLogEverythingReceivedSoFar) {
  const auto handle = create(log_);
  std::string first(10, 'a'), second(20, 'b');
  EXPECT_EQ(handle_t::write_body_callback(first.data(), 1, first.size(), handle.get()), 10u);
  EXPECT_EQ(handle_t::write_body_callback(second.data(), 2, 10, handle.get()), 20u);
  std::string header = "HTTP/2 200\r\n";
  EXPECT_EQ(handle_t::write_header_callback(header.data(), header.size(), 1, handle.get()), header.size());

  EXPECT_EQ(handle->body(), first + second);
  EXPECT_EQ(handle->header_text(), header);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Msg body received, size: 10, body:" + first,
                                               "Msg body received, size: 30, body:" + first + second,
                                               "Msg header received, size: 12, body:" + header}));
  // The raw record starts with the logging source file, the prefix that texts() strips.
  EXPECT_TRUE(sink_->records().front().text.starts_with("easy-handle.cpp("));
}

// The logged size is that of the reply as received (42 bytes), while only the logged text has the
// token value replaced.
TEST_F(easy_handle_test, TheBodyLogNeverShowsANewToken) {
  const auto handle = create(log_);
  std::string reply = R"({"expires_in":3600,"token":"s3cret-t0ken"})";
  handle_t::write_body_callback(reply.data(), 1, reply.size(), handle.get());
  EXPECT_EQ(handle->body(), reply);  // the reply itself keeps the token
  ASSERT_EQ(sink_->size(), 1u);
  EXPECT_EQ(texts()[0], R"(Msg body received, size: 42, body:{"expires_in":3600,"token":"<redacted>"})");
}

// Each split puts the token key or value across chunks, the last one over three. Redaction must
// carry state from one trace call to the next, or the pieces would appear in separate lines.
TEST_F(easy_handle_test, TheTraceNeverShowsATokenSplitOverChunks) {
  const std::string prefix = "<= Curl Recv data: ";
  const std::vector<std::vector<std::string>> splits = {
      {R"({"expires_in":3600,"token":"s3cr)", R"(et-t0ken"})"},
      {R"({"expires_in":3600,"tok)", R"(en":"s3cret-t0ken"})"},
      {R"({"token":)", R"("s3cret-)", R"(t0ken"})"},
  };
  for (const auto& chunks : splits) {
    sink_->clear();
    const auto handle = create(log_);
    std::string shown;
    // `auto` copies each chunk, so data() gives the non-const char* the trace callback takes.
    for (auto chunk : chunks) {
      handle_t::curl_trace(nullptr, CURLINFO_DATA_IN, chunk.data(), chunk.size(), handle.get());
      const auto lines = texts();
      ASSERT_TRUE(lines.back().starts_with(prefix));
      // Data lines are logged as base64, so each one is decoded before searching it for pieces of
      // the token.
      const std::string part = velkit::utils::decode_base64(lines.back().substr(prefix.size()));
      EXPECT_EQ(part.find("t0ken"), std::string::npos) << part;
      EXPECT_EQ(part.find("et-"), std::string::npos) << part;
      shown += part;
    }
    EXPECT_EQ(shown.find("s3cr"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with(R"("token":"<redacted>"})")) << shown;
  }
}

// Informational text is logged as is; headers and data, plain or SSL, are logged as base64 with a
// direction arrow. CURLINFO_END logs nothing, and an unknown type gets a generic line with its
// number.
TEST_F(easy_handle_test, TraceLinesByType) {
  const auto handle = create(log_);
  std::string data = "payload";
  const std::string encoded = velkit::utils::encode_base64(data);
  struct trace_case {
    int type;
    std::string line;  // empty: no line
  };
  const std::vector<trace_case> cases = {
      {CURLINFO_TEXT, "== Info: payload"},
      {CURLINFO_HEADER_IN, "<= Curl Recv header: " + encoded},
      {CURLINFO_HEADER_OUT, "=> Curl Send header: " + encoded},
      {CURLINFO_DATA_IN, "<= Curl Recv data: " + encoded},
      {CURLINFO_DATA_OUT, "=> Curl Send data: " + encoded},
      {CURLINFO_SSL_DATA_IN, "<= Curl Recv SSL data: " + encoded},
      {CURLINFO_SSL_DATA_OUT, "=> Curl Send SSL data: " + encoded},
      {CURLINFO_END, ""},
      {9, "Curl unknown log type(9) " + encoded},
  };
  for (const auto& c : cases) {
    sink_->clear();
    // The cast lets 9, which is not a named curl_infotype, reach the callback. The callback
    // returns 0 in every case, as libcurl requires of a debug callback.
    EXPECT_EQ(handle_t::curl_trace(nullptr, static_cast<curl_infotype>(c.type), data.data(), data.size(), handle.get()),
              0);
    const auto lines = texts();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << "type " << c.type;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line}) << "type " << c.type;
    }
  }
}

// The bearer value is replaced both inside base64-logged outgoing headers and in plain info text.
TEST_F(easy_handle_test, TraceHidesTheBearerTokenAndNeedsLevel14) {
  const auto handle = create(log_);
  std::string header = "POST /ver1/checkURL HTTP/2\r\nAuthorization: Bearer s3cret\r\naccept: application/json\r\n\r\n";
  std::string info = "h2h3 [authorization: Bearer s3cret]";
  handle_t::curl_trace(nullptr, CURLINFO_HEADER_OUT, header.data(), header.size(), handle.get());
  handle_t::curl_trace(nullptr, CURLINFO_TEXT, info.data(), info.size(), handle.get());
  const auto lines = texts();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "=> Curl Send header: ";
  ASSERT_TRUE(lines[0].starts_with(prefix));
  EXPECT_EQ(velkit::utils::decode_base64(lines[0].substr(prefix.size())),
            "POST /ver1/checkURL HTTP/2\r\nAuthorization: Bearer <redacted>\r\naccept: application/json\r\n\r\n");
  EXPECT_EQ(lines[1], "== Info: h2h3 [authorization: Bearer <redacted>]");

  sink_->clear();
  // The same info text through a handle on quiet_ logs nothing, so trace output depends on the
  // sublogger's level.
  const auto quiet_handle = create(quiet_);
  handle_t::curl_trace(nullptr, CURLINFO_TEXT, info.data(), info.size(), quiet_handle.get());
  EXPECT_EQ(sink_->size(), 0u);
}

// The header name is matched in any case, with or without a space after the colon, and an empty
// token is still marked. A token value ends at its closing quote, skipping an escaped quote; an
// unterminated one is replaced to the end. "token" as a value, or a non-string value, is left
// alone.
TEST(Redaction, SecretsBecomeRedacted) {
  namespace r = velkit::redaction;
  struct redaction_case {
    std::string (*redact)(std::string);
    std::string in, out;
  };
  const std::vector<redaction_case> cases = {
      {r::redact_authorization, "authorization: Bearer abc", "authorization: Bearer <redacted>"},
      {r::redact_authorization, "A\r\nAUTHORIZATION:Bearer abc\r\nB: c",
       "A\r\nAUTHORIZATION:Bearer <redacted>\r\nB: c"},
      {r::redact_authorization, "[authorization: Bearer ]", "[authorization: Bearer <redacted>]"},
      {r::redact_authorization, "no header here", "no header here"},
      {r::redact_token_value, R"({"token" : "a\"b", "token":"c"})",
       R"({"token" : "<redacted>", "token":"<redacted>"})"},
      {r::redact_token_value, R"({"error":"token","token":"abc)", R"({"error":"token","token":"<redacted>)"},
      {r::redact_token_value, R"({"token":5})", R"({"token":5})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.redact(c.in), c.out) << c.in;
}

// A queued item whose promise tells whether it was dropped unanswered.
struct item {
  // If the queue drops an item, its promise is destroyed unanswered and the waiting future gets a
  // broken promise.
  std::promise<int> promise;
};

// With a limit of 2, a third push waits up to its timeout and then throws, leaving the item with
// the caller.
TEST(WorkQueue, AFullQueueRefusesAfterTheWaitAndAStopReleasesSenders) {
  velkit::work_queue<item> queue;
  queue.set_limit(2);
  queue.push(item{}, std::chrono::milliseconds(0));
  queue.push(item{}, std::chrono::milliseconds(0));
  item third;
  auto third_answer = third.promise.get_future();
  try {
    queue.push(std::move(third), std::chrono::milliseconds(1));
    FAIL() << "a full queue took an item";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "queue at limit after timeout");
  }
  // The promise still works after the refused push, so the item was neither moved into the queue
  // nor destroyed.
  third.promise.set_value(3);  // the item stayed with the caller
  EXPECT_EQ(third_answer.get(), 3);

  // A sender waiting for room (as long as a wait can be) returns when the queue stops,
  // leaving its item out.
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    // A wait of milliseconds::max() is as long as a wait can be; only stop() can release this
    // sender.
    queue.push(item{}, std::chrono::milliseconds::max());
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  queue.stop();
  sender.join();
  EXPECT_TRUE(returned.load());
  // The blocked item was not added, and the two earlier items stay queued.
  EXPECT_EQ(queue.size(), 2u);
  item out;
  // After stop, neither try_pop nor a timed pop hands out the remaining items.
  EXPECT_FALSE(queue.try_pop(out));
  EXPECT_FALSE(queue.pop(out, std::chrono::seconds(1)));
}

TEST(WorkQueue, TakesOldestFirstAndALowerLimitDropsTheOldest) {
  velkit::work_queue<item> queue;
  queue.set_limit(8);
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 3; ++i) {
    item it;
    answers.push_back(it.promise.get_future());
    queue.push(std::move(it), std::chrono::milliseconds(0));
  }
  // Lowering the limit below the current size drops from the front, so item 0 goes and items 1 and
  // 2 remain.
  queue.set_limit(2);  // the oldest goes, its promise broken
  EXPECT_THROW(answers[0].get(), std::future_error);

  item out;
  // The oldest remaining item, the one answers[1] waits on, comes out first.
  ASSERT_TRUE(queue.pop(out, std::chrono::seconds(5)));
  out.promise.set_value(1);
  EXPECT_EQ(answers[1].get(), 1);
  ASSERT_TRUE(queue.try_pop(out));
  EXPECT_FALSE(queue.try_pop(out));
  EXPECT_FALSE(queue.pop(out, std::chrono::milliseconds(1)));

  // A worker waiting for an item takes it as soon as it is queued.
  std::thread taker([&] {
    item taken;
    // nanoseconds::max() waits until an item arrives.
    if (queue.pop(taken, std::chrono::nanoseconds::max())) taken.promise.set_value(7);
  });
  item late;
  auto late_answer = late.promise.get_future();
  // A push with no wait succeeds because the queue is empty, and it wakes the waiting taker.
  queue.push(std::move(late), std::chrono::milliseconds(0));
  EXPECT_EQ(late_answer.get(), 7);
  taker.join();
}

// Whether the thread of this process sleeps (state S in /proc).
bool sleeping(pid_t tid) {
  // /proc/self/task/<tid>/stat holds one line: the thread id, the command name in parentheses,
  // then the state letter.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // rfind, because the command name may itself contain ')'. For "1234 (taker) S ...", the state is
  // two characters after the last ')'. An unreadable file leaves the text empty and gives false.
  const auto name_end = text.rfind(')');  // the state follows the command name
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// The taker spins before sleeping only while items come back to back: after a wait whose
// item came late it sleeps at once, after an item that was already there it spins again.
TEST(WorkQueue, SpinsOnlyWhileItemsComeBackToBack) {
  velkit::work_queue<item> queue;
  queue.set_limit(8);
  // A new queue starts in spinning mode.
  EXPECT_TRUE(queue.spins());
  item out;

  std::atomic<pid_t> taker_id{0};
  std::thread taker([&] {
    item taken;
    // The kernel thread id is needed to find this thread's /proc entry; std::thread ids are not
    // such ids.
    taker_id = static_cast<pid_t>(::syscall(SYS_gettid));
    if (queue.pop(taken, std::chrono::seconds(60))) taken.promise.set_value(1);
  });
  // The item comes late: only once the taker has spun and gone to sleep in its wait (the one
  // place where it sleeps), however long a busy machine keeps it from getting there.
  ASSERT_TRUE(testing_support::wait_for([&] { return taker_id.load() != 0 && sleeping(taker_id.load()); }));
  item late;
  auto late_answer = late.promise.get_future();
  queue.push(std::move(late), std::chrono::milliseconds(0));
  EXPECT_EQ(late_answer.get(), 1);
  taker.join();
  // The item came only after the taker had slept, so the queue stops spinning before its next
  // wait.
  EXPECT_FALSE(queue.spins());

  // The item is already queued when pop is called, so the taker gets it without waiting, and
  // spinning comes back on.
  queue.push(item{}, std::chrono::milliseconds(0));
  ASSERT_TRUE(queue.pop(out, std::chrono::seconds(5)));
  EXPECT_TRUE(queue.spins());
}

}  // namespace
