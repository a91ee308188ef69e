// The adapters between libvelinor's vocabulary and the daemon's: result codes, their texts
// and suite error codes; library log levels; the printing of a URL; the verdict mappings;
// the credentials and the pool size.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <boost/system/errc.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cf_log.h"
#include "clsdk/client.h"
#include "clsdk/logger.h"
#include "clsdk/velkit_error.h"
#include "clsdk/verdicts.h"
#include "recording_log.h"

namespace {

TEST(VelkitRc, MessagesAndSuiteErrorCodes) {
  struct row_t {
    int code;
    const char* message;
    qv::ErrorCode error;
  };
  const row_t rows[] = {
      {1, "cloud::velkit::rc : connection error", qv::EC_NETWORK_ERROR},
      {2, "cloud::velkit::rc : parse error", qv::EC_BAD_MESSAGE_FORMAT},
      {3, "cloud::velkit::rc : responce code error", qv::EC_CANCELED},
      {4, "cloud::velkit::rc : internal error", qv::EC_UNEXPECTED_MESSAGE},
      {5, "cloud::velkit::rc : token expired error", qv::EC_INVALID_TOKEN},
      {6, "cloud::velkit::rc : invalide parameter error", qv::EC_INVALID_ARGUMENT},
      {7, "cloud::velkit::rc : disabled", qv::EC_HOST_OFFLINE},
      {8, "cloud::velkit::rc : unknown error", qv::EC_UNKNOWN_OPTION},
      {9, "cloud::velkit::rc : unintended", qv::EC_UNKNOWN_STATE},
      {10, "cloud::velkit::rc : protobuf serialization error", qv::EC_PROTOCOL_VIOLATION},
      {11, "cloud::velkit::rc : flatbuffer serialization error", qv::EC_PROTOCOL_VIOLATION},
      {12, "cloud::velkit::rc : deprecated", qv::EC_INVALID_OPERATION},
      {0, "cloud::velkit unrecognizable error", qv::EC_UNEXPECTED_ERROR},
      {13, "cloud::velkit unrecognizable error", qv::EC_UNEXPECTED_ERROR},
      {-1, "cloud::velkit unrecognizable error", qv::EC_UNEXPECTED_ERROR},
  };
  for (const auto& row : rows) {
    const auto code = clsdk::make_velkit_error_code(row.code);
    EXPECT_EQ(code.message(), row.message) << row.code;
    EXPECT_EQ(clsdk::rc_to_error_code(row.code), row.error) << row.code;
    EXPECT_STREQ(code.category().name(), "cloud::velkit::rc");
  }
  // The base class's equivalence: no generic condition matches a library code.
  EXPECT_NE(clsdk::make_velkit_error_code(1),
            boost::system::errc::make_error_condition(static_cast<boost::system::errc::errc_t>(1)));
  EXPECT_EQ(&clsdk::make_velkit_error_code(4).category(), &clsdk::velkit_category());
}

class LibraryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    cf_log_reset();
    cf_log_set(log_);
  }
  void TearDown() override { cf_log_reset(); }
  std::shared_ptr<recording_log_t> log_ = std::make_shared<recording_log_t>();
};

TEST_F(LibraryLog, LevelsMapToTheDaemonsAndPassItsThreshold) {
  struct row_t {
    qvlog::level level;
    int threshold;
    const char* expected;  // the recorded line, or null when dropped
  };
  const row_t rows[] = {
      {2, cf_log_error, "4 line"},  {3, cf_log_error, "4 line"},  {4, cf_log_error, nullptr},
      {4, cf_log_notice, "3 line"}, {5, cf_log_notice, "2 line"}, {6, cf_log_notice, nullptr},
      {6, cf_log_info, "1 line"},   {7, cf_log_info, nullptr},    {7, cf_log_debug, "0 line"},
      {11, cf_log_debug, "0 line"}, {14, cf_log_debug, "0 line"}, {11, cf_log_info, nullptr},
      {0, cf_log_debug, "0 line"},  {1, cf_log_debug, "0 line"},  {99, cf_log_debug, "0 line"},
  };
  clsdk::logger_t handler;
  cloud::velkit::log_handler_iface& as_library_sees_it = handler;
  for (const auto& row : rows) {
    cf_log_threshold = row.threshold;
    as_library_sees_it.on_log("line", row.level);
    const auto lines = log_->snapshot();
    if (row.expected) {
      ASSERT_EQ(lines.size(), 1u) << row.level << " at threshold " << row.threshold;
      EXPECT_EQ(lines[0], row.expected);
    } else {
      EXPECT_TRUE(lines.empty()) << row.level << " at threshold " << row.threshold;
    }
    cf_log_reset();
    log_ = std::make_shared<recording_log_t>();
    cf_log_set(log_);
  }
}

// A library line that carries a forged line end enters the daemon's log as one line.
TEST_F(LibraryLog, ControlBytesOfALibraryLineAreWrittenEscaped) {
  cf_log_threshold = cf_log_debug;
  clsdk::logger_t handler;
  handler.on_log("check url result for http://h/\n2026-Jan-01 00:00:00 [1] Error: FORGED LINE\r", 11);
  EXPECT_EQ(log_->snapshot(), std::vector<std::string>{
                                  "0 check url result for http://h/\\n2026-Jan-01 00:00:00 [1] Error: FORGED LINE\\r"});
}

// Why a library call failed: the message of the last error line the library wrote on the
// calling thread while the scope lived, whatever the daemon's threshold.
TEST_F(LibraryLog, TheReasonOfAFailedCallIsTheLastErrorLineOfItsThread) {
  cf_log_threshold = cf_log_error + 1;  // nothing is written; the reason is kept all the same
  clsdk::logger_t handler;
  const char* line =
      "2026-Dec-13 15:01:42.898317 [ ERR] [17213] [velinor] error_handle.h(37) failed to connect because of ssl "
      "error: no CA certificates configured (/etc/tls/ca.pem missing): the service's certificate cannot be verified";
  handler.on_log("before the scope", qvlog::levels::err);
  {
    const clsdk::library_reason_t reason;
    EXPECT_EQ(reason.text(), "");
    handler.on_log("2026-Dec-13 15:01:42.809999 [ ERR] [17213] [rest] ssl_context.cpp(77) first", qvlog::levels::err);
    handler.on_log(line, qvlog::levels::err);
    handler.on_log("2026-Dec-13 15:01:42.809999 [ WRN] [17213] [url_checker] a warning", qvlog::levels::wrn);
    handler.on_log("a debug line", qvlog::levels::dbg);
    std::thread([&] {
      handler.on_log("2026-Dec-13 15:01:42 [ ERR] [9] [rest] other thread", qvlog::levels::err);
    }).join();
    EXPECT_EQ(reason.text(),
              "failed to connect because of ssl error: no CA certificates configured (/etc/tls/ca.pem missing): the "
              "service's certificate cannot be verified");
  }
  {
    const clsdk::library_reason_t reason;
    handler.on_log("a fatal line in another layout", qvlog::levels::ftl);
    EXPECT_EQ(reason.text(), "a fatal line in another layout");
  }
  EXPECT_TRUE(log_->snapshot().empty());
}

TEST(LibraryMessage, TheTextAfterTheLibrarysLayout) {
  const struct {
    const char* line;
    const char* message;
  } rows[] = {
      {"2026-Dec-13 15:01:42.898317 [ ERR] [17213] [velinor] error_handle.h(37) failed: x", "failed: x"},
      {"2026-Dec-13 15:01:42.898317 [ ERR] [17213] [velinor] no source prefix (here) ", "no source prefix (here) "},
      {"2026-Dec-13 15:01:42.898317 [ ERR] [17213] [velinor] f(x) not digits", "f(x) not digits"},
      {"2026-Dec-13 [ ERR] [17213] too few fields", "2026-Dec-13 [ ERR] [17213] too few fields"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(clsdk::library_message(row.line), row.message) << row.line;
}

TEST(UrlPrinting, UrlThenItsAddresses) {
  const auto print = [](const std::string& text, const std::vector<std::string>& addresses) {
    cl::Url url;
    url.set_url(text);
    for (const auto& address : addresses)
      url.add_address(address);
    std::ostringstream out;
    out << url;
    return out.str();
  };
  EXPECT_EQ(print("http://example.com/a?b", {"1.2.3.4", "::1"}), "http://example.com/a?b (1.2.3.4, ::1)");
  EXPECT_EQ(print("example.com", {}), "example.com ()");
  EXPECT_EQ(print("https://user:secret@example.com/x", {"10.0.0.1"}),
            "https://user:<redacted>@example.com/x (10.0.0.1)");
  EXPECT_EQ(print("user:secret@example.com/x", {}), "user:<redacted>@example.com/x ()");
}

TEST(Verdicts, UrlMaskToCategories) {
  constexpr std::uint64_t bit30 = std::uint64_t{1} << 30;
  struct row_t {
    std::uint64_t mask;
    qv::ErrorCode result;
    std::vector<int> categories;
    std::string text;
  };
  const row_t rows[] = {
      {0, qv::EC_OK, {}, "OK"},
      {1 | (1 << 17), qv::EC_OK, {1, 21}, "(Known infection source, Ready-made homeworks)"},
      {bit30, qv::EC_RECORD_NOT_FOUND, {}, "Record not found"},
      {bit30 | (1 << 2), qv::EC_RECORD_NOT_FOUND, {3}, "Record not found"},
      {1 << 16, qv::EC_OK, {17}, "(Jobs)"},
      // Bits 18 to 29 and above 30 are no category; nothing becomes UC_BLACK_LIST.
      {(std::uint64_t{1} << 18) | (std::uint64_t{1} << 19) | (std::uint64_t{1} << 29) | (std::uint64_t{1} << 31) |
           (std::uint64_t{1} << 63),
       qv::EC_OK,
       {},
       "OK"},
      {(1 << 17) - 1,
       qv::EC_OK,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       "(Known infection source, Not recommended site, Adult content, Violence, Weapons, Gambling, Drugs, Obscene "
       "language, Chats, Terrorism, Free email service, Social networks, Copyright owner's notice, Online games, "
       "Anonymizers, Cryptocurrency mining pools, Jobs)"},
  };
  for (const auto& row : rows) {
    const auto result = clsdk::url_result_of(row.mask);
    EXPECT_EQ(result.result(), row.result) << row.mask;
    EXPECT_EQ(std::vector<int>(result.categories().begin(), result.categories().end()), row.categories) << row.mask;
    EXPECT_EQ(clsdk::url_result_text(result), row.text) << row.mask;
    EXPECT_TRUE(result.IsInitialized());
  }
}

TEST(Verdicts, FileVerdictToVirus) {
  struct row_t {
    std::int64_t verdict;
    qv::ErrorCode result;
    int virus_type;  // 0: no virus
    std::string text;
  };
  const row_t rows[] = {
      {-1, qv::EC_RECORD_NOT_FOUND, 0, ": Unknown by cloud"},
      {0, qv::EC_OK, 0, ": Clean"},
      {129, qv::EC_OK, qv::SE_KNOWN_VIRUS, ": Known virus: \"EICAR\""},
      {130, qv::EC_OK, qv::SE_VIRUS_MODIFICATION, ": Virus modification: \"EICAR\""},
      {132, qv::EC_OK, qv::SE_UNKNOWN_VIRUS, ": Unknown virus: \"EICAR\""},
      {133, qv::EC_OK, qv::SE_ADWARE, ": Adware: \"EICAR\""},
      {134, qv::EC_OK, qv::SE_DIALER, ": Dialer: \"EICAR\""},
      {135, qv::EC_OK, qv::SE_JOKE, ": Joke program: \"EICAR\""},
      {136, qv::EC_OK, qv::SE_RISKWARE, ": Riskware: \"EICAR\""},
      {137, qv::EC_OK, qv::SE_HACKTOOL, ": Hacktool: \"EICAR\""},
      {131, qv::EC_UNEXPECTED_ERROR, 0, ": Unexpected virusType=131 virusName=\"EICAR\""},
      {128, qv::EC_UNEXPECTED_ERROR, 0, ": Unexpected virusType=128 virusName=\"EICAR\""},
      {138, qv::EC_UNEXPECTED_ERROR, 0, ": Unexpected virusType=138 virusName=\"EICAR\""},
      {-2, qv::EC_UNEXPECTED_ERROR, 0, ": Unexpected virusType=-2 virusName=\"EICAR\""},
  };
  const std::string name = "EICAR";
  for (const auto& row : rows) {
    const auto result = clsdk::file_result_of(row.verdict, name);
    EXPECT_EQ(result.result(), row.result) << row.verdict;
    EXPECT_EQ(result.has_virus(), row.virus_type != 0) << row.verdict;
    if (row.virus_type != 0) {
      EXPECT_EQ(result.virus().type(), row.virus_type);
      EXPECT_EQ(result.virus().name(), name);
    }
    EXPECT_EQ(clsdk::file_result_text(row.verdict, name), row.text) << row.verdict;
    EXPECT_TRUE(result.IsInitialized());
  }
  // A quote or an ampersand inside is escaped with '&'.
  EXPECT_EQ(clsdk::quoted("/tmp/a \"b\" & c"), "\"/tmp/a &\"b&\" && c\"");
  EXPECT_EQ(clsdk::file_result_text(129, "a\"b"), ": Known virus: \"a&\"b\"");
}

TEST(Credentials, FromTheConfiguration) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const std::string host = std::string(".") + names.machine + "." + names.release;
  struct row_t {
    int distrib;  // 0: absent
    std::string system_info;
    client_platforms::Platforms platform;
  };
  const row_t rows[] = {
      {0, "m.OS X" + host, client_platforms::pt_mac_os},
      {1, "m.OS X" + host, client_platforms::pt_mac_os},
      {2, "m.OS X Server" + host, client_platforms::pt_mac_os},
      {10, "l.Ubuntu" + host, client_platforms::pt_linux},
      {19, "l.Red Hat Enterprise Linux" + host, client_platforms::pt_linux},
      {20, "x.RED OS" + host, client_platforms::pt_unknown_unix},
      {50, "b.BSD" + host, client_platforms::pt_bsd},
      {60, "s.Solaris" + host, client_platforms::pt_solaris},
      {100, "x.Unknown" + host, client_platforms::pt_unknown_unix},
  };
  for (const auto& row : rows) {
    qv::NimbusDConfig config;
    if (row.distrib != 0) config.set_distrib_id(static_cast<qv::DistribId>(row.distrib));
    config.set_system_hash("abc");
    const auto credentials = clsdk::make_credentials(config);
    EXPECT_EQ(credentials.system_info, row.system_info) << row.distrib;
    EXPECT_EQ(credentials.platform, row.platform) << row.distrib;
    EXPECT_EQ(credentials.client_id, "a9993e364706816aba3e25717850c26c9cd0d89d");
  }
  // An absent system_hash: the digest of the empty text.
  EXPECT_EQ(clsdk::make_credentials(qv::NimbusDConfig()).client_id, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Credentials, PlatformNames) {
  const char* names[] = {"pt_windows",   "pt_linux",   "pt_bsd",  "pt_solaris",      "pt_mac_os",
                         "pt_win_phone", "pt_android", "pt_i_os", "pt_unknown_unix", "pt_cloud"};
  for (int i = 0; i < 10; ++i)
    EXPECT_STREQ(clsdk::platform_name(static_cast<client_platforms::Platforms>(i)), names[i]);
  EXPECT_STREQ(clsdk::platform_name(static_cast<client_platforms::Platforms>(10)), "unknown");
  EXPECT_STREQ(clsdk::platform_name(static_cast<client_platforms::Platforms>(-1)), "unknown");
}

TEST(Bridge, PoolSizeByPhysicalCores) {
  const std::pair<unsigned, unsigned> rows[] = {{0, 2},   {1, 2},   {2, 2},   {3, 3},   {8, 8},
                                                {16, 16}, {17, 16}, {40, 16}, {64, 16}, {65536 + 3, 3}};
  for (const auto& [cores, threads] : rows)
    EXPECT_EQ(clsdk::pool_size(cores), threads) << cores;
}

}  // namespace
