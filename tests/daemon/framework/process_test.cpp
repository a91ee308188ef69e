// Exit statuses and their log lines, the terminate handler, the Protocol Buffers log
// handler and the standalone command line with the description of the executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/program_options/errors.hpp>

#include <fstream>
#include <regex>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_process.h"
#include "forked.h"
#include "nimbusd_client_ipc.pb.h"
#include "recording_log.h"

namespace {

namespace fs = boost::filesystem;

// `cf_exit_with_status` ends the process, so it runs through `run_forked`, whose result holds the
// status and the standard error text. Codes without a text, such as 101 and 14, repeat the number
// in parentheses.
TEST(ExitWithStatus, LogsTheStatusAndItsText) {
  struct case_t {
    int status;
    std::string line;
  };
  const std::vector<case_t> cases = {
      {0, "Notice: Exit with status 0 (Success)\n"},
      {1, "Notice: Exit with status 1 (Error on monitor channel)\n"},
      {101, "Notice: Exit with status 101 (101)\n"},
      {107, "Notice: Exit with status 107 (Process terminated by signal)\n"},
      {14, "Notice: Exit with status 14 (14)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto result = run_forked([&] { cf_exit_with_status(c.status); });
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.line);
  }
}

// Kept lines at notice and above are flushed, in order, before the exit line. The debug line is
// dropped.
TEST(ExitWithStatus, KeptLinesOfNoticeAndAboveComeFirst) {
  const auto result = run_forked([] {
    cf_log_write(cf_log_debug, "debug");
    cf_log_write(cf_log_notice, "notice");
    cf_log_write(cf_log_error, "error");
    cf_exit_with_status(102);
  });
  EXPECT_EQ(result.status, 102);
  EXPECT_EQ(result.err, "Notice: notice\nError: error\nNotice: Exit with status 102 (Invalid configuration)\n");
}

// The terminate handler flushes kept lines and maps the exception to a status. A `system_error`
// gives 24 and its `what()` text. A proto exception gives its own code, 102 here, with only the
// text after the last "::". A thrown enum, or no exception at all, gives 125 and a fixed line.
TEST(TerminateHandler, EndsWithTheMappedCode) {
  struct case_t {
    const char* name;
    std::function<void()> fail;
    int status;
    std::string err;
  };
  const std::vector<case_t> cases = {
      {"system error",
       [] {
         throw boost::system::system_error(boost::system::error_code(EACCES, boost::system::system_category()), "open");
       },
       24, "Notice: kept\nError: open: Permission denied\n"},
      {"proto exception", [] { throw cf_proto_exception_t(qv::EC_BAD_CONFIG, "boost::x::bad config"); }, 102,
       "Notice: kept\nError: bad config\n"},
      {"thrown code", [] { throw qv::EC_APP_TERMINATED; }, 125, "Notice: kept\nError: Unexpected exception\n"},
      {"no exception", [] { std::terminate(); }, 125, "Notice: kept\nError: Unexpected exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_forked([&] {
      cf_set_terminate_handler();
      cf_log_write(cf_log_debug, "hidden");
      cf_log_write(cf_log_notice, "kept");
      // Out of a noexcept function, as out of a thread: no handler but the terminate handler.
      [&]() noexcept { c.fail(); }();
    });
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
  }
}

// The Protocol Buffers handler is process-wide, so TearDown puts the default back. Each test logs
// into a fresh recorder.
class ProtobufLog : public ::testing::Test {
 protected:
  void SetUp() override {
    cf_log_reset();
    cf_log_set(recorder_);
  }
  void TearDown() override {
    google::protobuf::SetLogHandler(nullptr);
    cf_log_reset();
  }
  std::shared_ptr<recording_log_t> recorder_ = std::make_shared<recording_log_t>();
};

// INFO maps to 1, WARNING to 3, and ERROR and FATAL to 4. The "Reading dangerously large protocol
// message" warning is dropped. Under an error threshold, an ordinary warning is filtered too.
TEST_F(ProtobufLog, LevelsAndTheDroppedWarning) {
  cf_protobuf_log_handler(google::protobuf::LOGLEVEL_INFO, "f.cc", 1, "info");
  cf_protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 1, "warning");
  cf_protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 1,
                          "Reading dangerously large protocol message.  If the message turns out");
  cf_protobuf_log_handler(google::protobuf::LOGLEVEL_ERROR, "f.cc", 1, "error");
  cf_protobuf_log_handler(google::protobuf::LOGLEVEL_FATAL, "f.cc", 1, "fatal");
  cf_log_threshold = cf_log_error;
  cf_protobuf_log_handler(google::protobuf::LOGLEVEL_WARNING, "f.cc", 1, "below the threshold");
  EXPECT_EQ(recorder_->snapshot(), (std::vector<std::string>{"1 info", "3 warning", "4 error", "4 fatal"}));
}

// The failed parse is reported through the installed handler as exactly one error-level line. The
// line names the message type and contains "tag".
TEST_F(ProtobufLog, MissingRequiredFieldReachesTheLog) {
  cf_set_protobuf_log_handler();
  cl::ClientMessage message;
  EXPECT_FALSE(message.ParseFromString(std::string("\x10\x01", 2)));
  const auto lines = recorder_->snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("4 Can't parse message of type \"cl.ClientMessage\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tag"), std::string::npos);
}

// Each test gets a fresh directory with a three-byte file "abc" named like the executable.
class Standalone : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("cfexe-%%%%%%%%");
    fs::create_directories(dir_);
    exe_ = dir_ / "tavro-nimbusd";
    std::ofstream(exe_.string()) << "abc";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `args` is taken by value so `data()` gives the non-const `char*` that argv needs, and argv
  // ends with a null pointer. A thrown exception is printed with "thrown: " and becomes the exit
  // status through `cf_exception_code`.
  forked_result_t run(std::vector<std::string> args) {
    return run_forked([&] {
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      try {
        cf_run_standalone("tavro-nimbusd", "11.1.9.2604301307", static_cast<int>(args.size()), argv.data());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "thrown: %s\n", cf_exception_text(e));
        std::exit(cf_exception_code(e));
      }
    });
  }
  fs::path dir_;
  fs::path exe_;
};

// `--dump-app-info` works but is absent from the help. Options match regardless of case and by
// unique prefix. Help wins over version, and version wins over `--dump-app-info`. With no option
// the status is 1.
TEST_F(Standalone, OptionsAndTheirOutputs) {
  const std::string help = run({exe_.string(), "--help"}).out;
  EXPECT_NE(help.find("Command line options"), std::string::npos);
  EXPECT_NE(help.find("print help message and exit"), std::string::npos);
  EXPECT_NE(help.find("--version"), std::string::npos);
  EXPECT_EQ(help.find("dump-app-info"), std::string::npos);
  // After the options: the variable that a supervised start needs, and the manual page.
  const auto options_end = help.find("print version and exit");
  for (const char* line :
       {"\n  COM_TAVRO_MONITOR ", "only --help and --version are answered", "\nSee also: man tavro-nimbusd\n"}) {
    SCOPED_TRACE(line);
    const auto at = help.find(line);
    EXPECT_NE(at, std::string::npos) << help;
    EXPECT_GT(at, options_end);
  }

  struct case_t {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string version = "tavro-nimbusd 11.1.9.2604301307\n";
  const std::vector<case_t> cases = {
      {{exe_.string(), "--HELP"}, 0, help},
      {{exe_.string(), "-hv"}, 0, help},
      {{exe_.string(), "-v"}, 0, version},
      {{exe_.string(), "--vers"}, 0, version},
      {{exe_.string(), "--version", "--dump-app-info"}, 0, version},
      {{exe_.string()}, 1, "Cannot run standalone. See tavro-nimbusd(1) for details.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
  }
}

// An unknown option or a positional argument makes `cf_run_standalone` throw, leaving standard
// output empty. The status is EC_UNEXPECTED_ERROR.
TEST_F(Standalone, ParseFailuresLeaveAsExceptions) {
  for (const char* arg : {"--bogus", "stray"}) {
    SCOPED_TRACE(arg);
    const auto result = run({exe_.string(), arg});
    EXPECT_EQ(result.status, qv::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("thrown: ", 0), 0u) << result.err;
  }
}

// The path is a symbolic link, and the description is of its target: ctime as install time, mtime,
// size 3 and the Base64 MD5. The owner is checked only when running as root.
TEST_F(Standalone, DumpAppInfoDescribesTheResolvedFile) {
  const fs::path link = dir_ / "link";
  fs::create_symlink(exe_, link);
  struct stat st {};
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  const std::string owner = getuid() == 0 ? "root" : "";

  // MD5 of "abc" is 900150983cd24fb0d6963f7d28e17f72, in Base64 kAFQmDzST7DWlj99KOF/cg==.
  const auto result = run({link.string(), "--dump-app-info"});
  EXPECT_EQ(result.status, 0);
  const std::string expected_start = "{\"version\":\"11.1.9.2604301307\",\"installTime\":\"" +
                                     std::to_string(st.st_ctime) + "\",\"modificationTime\":\"" +
                                     std::to_string(st.st_mtime) +
                                     "\",\"exeSize\":\"3\",\"exeMd5\":\"kAFQmDzST7DWlj99KOF/cg==\"";
  EXPECT_EQ(result.out.rfind(expected_start, 0), 0u) << result.out;
  if (!owner.empty()) {
    EXPECT_NE(result.out.find("\"exeOwner\":\"cm9vdA==\""), std::string::npos) << result.out;
  }

  // A missing path or a directory gives an empty JSON object. A null third argument makes
  // `cf_fill_app_exe_info` throw.
  EXPECT_EQ(run({(dir_ / "missing").string(), "--dump-app-info"}).out, "{}\n");
  EXPECT_EQ(run({dir_.string(), "--dump-app-info"}).out, "{}\n");
  EXPECT_THROW(cf_fill_app_exe_info("1", 0, nullptr), std::runtime_error);
}

// `cf_parse_version` yields the first two numbers. Input without two numeric parts throws a
// `runtime_error` whose message ends with the input. "11.1" and "11.2" are incompatible, yet a
// side with only a major number passes against another major.
TEST(Versions, ParseAndCompare) {
  EXPECT_EQ(cf_parse_version("11.1.9.2604301307"), std::make_pair(11, 1));
  for (const char* bad : {"11", "11.x", "a.1", ""}) {
    SCOPED_TRACE(bad);
    try {
      cf_parse_version(bad);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid version format: ") + bad);
    }
  }
  EXPECT_TRUE(cf_versions_compatible("11.1.9", "11.1.2"));
  EXPECT_FALSE(cf_versions_compatible("11.1", "11.2"));
  EXPECT_TRUE(cf_versions_compatible("11", "12.0"));
}

}  // namespace
