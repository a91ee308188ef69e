// The process log: early lines and their replay, the line layouts of each output, the copy
// to COM_TAVRO_ADD_LOG_PIPE, the log file's opening rules and logging while the log is
// replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <iomanip>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "cf_log.h"
#include "recording_log.h"

namespace {

namespace fs = boost::filesystem;

// Reads the whole file through its stream buffer. A file that cannot be opened gives an empty
// string, not an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path.string());
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns only what is already buffered. In non-blocking mode `read` fails with EAGAIN once the
// pipe is empty instead of waiting, which matters because the tests keep the write end open and a
// blocking read would never see end of file. The original flags are put back before returning.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  fcntl(fd, F_SETFL, flags);
  return out;
}

// Sends descriptor 2 to a temporary file for the life of the object.
class stderr_capture_t {
 public:
  // `dup` keeps the original descriptor 2 so it can be put back. After `dup2` the file is
  // reachable through descriptor 2, so the descriptor from `open` is closed at once. The file is
  // truncated and readable only by its owner.
  explicit stderr_capture_t(const fs::path& file) : file_(file) {
    saved_ = dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Puts descriptor 2 back if `text()` was never called.
  ~stderr_capture_t() { restore(); }
  // Restores descriptor 2 before reading, so all that was written while captured is in the file
  // and later writes go to the real standard error.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  // A `saved_` of -1 marks the capture as over, so `text()` and the destructor together restore
  // only once.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

// The log and COM_TAVRO_ADD_LOG_PIPE are process-wide, so each test starts and ends with both
// cleared. Otherwise a logger or a copy descriptor would carry into the next test. Files go to a
// fresh temporary directory.
class ProcessLog : public ::testing::Test {
 protected:
  void SetUp() override {
    cf_log_reset();
    unsetenv("COM_TAVRO_ADD_LOG_PIPE");
    dir_ = fs::temp_directory_path() / fs::unique_path("cflog-%%%%%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    cf_log_reset();
    unsetenv("COM_TAVRO_ADD_LOG_PIPE");
    fs::remove_all(dir_);
  }
  qv::Log setting(qv::Log::LogType type) {
    qv::Log log;
    log.set_type(type);
    return log;
  }
  fs::path dir_;
};

// Lines written before any logger is set are kept and handed over when `cf_log_set` installs one.
// Levels cycle through i % 5, so m0..m9 get 0,1,2,3,4,0,1,2,3,4.
TEST_F(ProcessLog, EarlyLinesAreReplayedThroughTheThreshold) {
  for (int i = 0; i < 10; ++i) {
    std::string text = std::to_string(i);
    text.insert(text.begin(), 'm');
    cf_log_write(i % 5, text);
  }
  // The threshold is raised only after the lines were kept and is applied at replay. Of the ten
  // kept lines only levels 2 to 4 survive: m2, m3, m4, m7, m8 and m9.
  cf_log_threshold = cf_log_notice;
  std::vector<std::string> copies;
  auto logger = std::make_shared<recording_log_t>([&](const std::string& line) { copies.push_back(line); });
  cf_log_set(logger);
  CF_LOG(cf_log_error) << "later " << 1;
  CF_LOG(cf_log_debug) << "filtered";

  EXPECT_TRUE(logger->opened);
  EXPECT_TRUE(cf_log_is_set());
  EXPECT_EQ(logger->snapshot(),
            (std::vector<std::string>{"2 m2", "3 m3", "4 m4", "2 m7", "3 m8", "4 m9", "4 later 1"}));
  // The copy callback also sees replayed lines, in the layout "Level: text".
  EXPECT_EQ(copies.front(), "Notice: m2");
  EXPECT_EQ(copies.back(), "Error: later 1");
}

// A statement's stream is reused by the next one on the same thread: formatting must not
// leak across statements, and a statement nested in another one must get its own stream.
struct logs_while_printed {
  // Printing this value runs a whole log statement while the outer one is still being built. The
  // inner line is finished and recorded first.
  friend std::ostream& operator<<(std::ostream& out, const logs_while_printed&) {
    CF_LOG(cf_log_info) << "inner " << 10;
    return out << "outer part";
  }
};

// The first statement leaves hex, a width of 4 and a fill of '0' on its stream. The second must
// still print 255 in decimal, so each statement starts from default formatting.
TEST_F(ProcessLog, StatementsDoNotShareState) {
  auto logger = std::make_shared<recording_log_t>();
  cf_log_set(logger);
  CF_LOG(cf_log_info) << std::hex << std::setw(4) << std::setfill('0') << 255;
  CF_LOG(cf_log_info) << 255 << " " << 1.5;
  CF_LOG(cf_log_info) << "a " << logs_while_printed{} << " " << 255;
  EXPECT_EQ(logger->snapshot(), (std::vector<std::string>{"1 00ff", "1 255 1.5", "1 inner 10", "1 a outer part 255"}));
}

// Once the second logger is installed, the first gets nothing more. Forwarded lines are recorded
// with level -1 as "name-pid text".
TEST_F(ProcessLog, ReplacedLoggerGetsNoMoreLines) {
  auto first = std::make_shared<recording_log_t>();
  auto second = std::make_shared<recording_log_t>();
  cf_log_set(first);
  cf_log_write(cf_log_info, "one");
  cf_log_set(second);
  cf_log_write(cf_log_info, "two");
  cf_log_forwarded("scanner", 42, "three");
  EXPECT_EQ(first->snapshot(), std::vector<std::string>{"1 one"});
  EXPECT_EQ(second->snapshot(), (std::vector<std::string>{"1 two", "-1 scanner-42 three"}));
}

// With no logger set, `cf_log_flush` writes the kept lines, debug included, to descriptor 2 under
// a "Flushing log..." line. Later lines go straight there. A forwarded line appears at error level
// as "name-pid: text".
TEST_F(ProcessLog, FlushWritesKeptLinesToStandardError) {
  stderr_capture_t capture(dir_ / "stderr");
  cf_log_write(cf_log_debug, "a");
  cf_log_write(cf_log_error, "b");
  cf_log_forwarded("x", 7, "c");
  cf_log_flush();
  cf_log_write(cf_log_warning, "after");
  EXPECT_EQ(capture.text(), "Debug: Flushing log...\nDebug: a\nError: b\nError: x-7: c\nWarning: after\n");
}

// No text can start a line of its own or rewrite one: control bytes (CR, LF, the other C0
// bytes, DEL) are written escaped in every line, kept early, logged, copied or forwarded.
TEST_F(ProcessLog, ControlBytesAreWrittenEscapedInEveryLine) {
  const std::string forged = "x\n2026-Jan-01 00:00:00 [1] Error: FORGED LINE";
  const std::string escaped = "x\\n2026-Jan-01 00:00:00 [1] Error: FORGED LINE";
  cf_log_write(cf_log_info, forged);
  std::vector<std::string> copies;
  auto logger = std::make_shared<recording_log_t>([&](const std::string& line) { copies.push_back(line); });
  cf_log_set(logger);
  // The explicit length of 11 keeps the NUL byte inside the string. NUL comes out as \x00, and CR,
  // tab, ESC and DEL in escaped form. The UTF-8 bytes of é and an already written backslash and n
  // pass unchanged.
  CF_LOG(cf_log_warning) << "url " << std::string("a\r\x1b[2K\tb\x7f\0c", 11) << " caf\xc3\xa9 \\n";
  cf_log_forwarded("scan\nner", 3, forged);
  // Escaping holds in the replayed early line, the streamed line and both fields of the forwarded
  // line. The copy callback gets only the first two.
  EXPECT_EQ(logger->snapshot(),
            (std::vector<std::string>{"1 " + escaped, "3 url a\\r\\x1b[2K\\tb\\x7f\\x00c caf\xc3\xa9 \\n",
                                      "-1 scan\\nner-3 " + escaped}));
  EXPECT_EQ(copies,
            (std::vector<std::string>{"Info: " + escaped, "Warning: url a\\r\\x1b[2K\\tb\\x7f\\x00c caf\xc3\xa9 \\n"}));

  // After a reset nothing is kept, so the flush prints no header, and a direct write to standard
  // error is escaped the same way.
  cf_log_reset();
  stderr_capture_t capture(dir_ / "stderr");
  cf_log_flush();
  cf_log_write(cf_log_error, forged);
  EXPECT_EQ(capture.text(), "Error: " + escaped + "\n");
}

// The child exits through `std::exit` with no logger set, and its kept notice line still reaches
// the pipe, without a flush header. The debug line below the info threshold does not. The parent
// closes its write end so that `read` sees end of file once the child is gone.
TEST_F(ProcessLog, ProcessExitFlushesKeptLines) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDERR_FILENO);
    cf_log_threshold = cf_log_info;
    cf_log_write(cf_log_debug, "hidden");
    cf_log_write(cf_log_notice, "kept");
    std::exit(0);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(text, "Notice: kept\n");
}

// Console lines are "Level: text", with "Unknown" for a level outside 0 to 4 and "name-pid: text"
// for forwarded lines. File lines add a time stamp and the pid in brackets. Forwarded file lines
// become "[name-pid] text".
TEST_F(ProcessLog, ConsoleAndFileLayouts) {
  const fs::path file = dir_ / "daemon.log";
  qv::Log log = setting(qv::Log::FILE);
  log.set_path(file.string());
  {
    stderr_capture_t capture(dir_ / "stderr");
    auto console = cf_log_factory(setting(qv::Log::STDERR), nullptr, nullptr);
    ASSERT_TRUE(dynamic_cast<cf_console_log_t*>(console.get()));
    console->log(cf_log_warning, "disk low");
    console->log(9, "odd");
    console->log_forwarded("scanner", 12, "fwd");
    console->out_of_memory();
    EXPECT_EQ(capture.text(), "Warning: disk low\nUnknown: odd\nscanner-12: fwd\nError: Not enough memory\n");
  }
  {
    auto logger = cf_log_factory(log, nullptr, nullptr);
    logger->log(cf_log_info, "started");
    logger->log_forwarded("scanner", 12, "fwd");
  }
  const std::string pid = std::to_string(getpid());
  const std::string time = R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2})";
  EXPECT_TRUE(std::regex_match(
      read_file(file), std::regex(time + " \\[" + pid + "\\] Info: started\n" + time + " \\[scanner-12\\] fwd\n")))
      << read_file(file);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Any permission bit outside 0600 fails the check.
  EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);

  // A second logger appends; STDERR with time stamps uses the file layout on descriptor 2.
  cf_log_factory(log, nullptr, nullptr)->log(cf_log_error, "again");
  EXPECT_NE(read_file(file).find("] Error: again\n"), std::string::npos);
  qv::Log timed = setting(qv::Log::STDERR);
  timed.set_show_timestamp(true);
  auto timed_logger = cf_log_factory(timed, nullptr, nullptr);
  auto* file_logger = dynamic_cast<cf_file_log_t*>(timed_logger.get());
  ASSERT_NE(file_logger, nullptr);
  EXPECT_EQ(file_logger->fd(), STDERR_FILENO);
  // AUTO makes no logger. A null logger is refused with `invalid_argument`, leaving none set.
  EXPECT_EQ(cf_log_factory(setting(qv::Log::AUTO), nullptr, nullptr), nullptr);
  EXPECT_THROW(cf_log_set(nullptr), std::invalid_argument);
  EXPECT_FALSE(cf_log_is_set());
}

TEST_F(ProcessLog, LogFileThatCannotBeOpened) {
  const fs::path outside = dir_ / "target";
  std::ofstream(outside.string()) << "keep\n";
  const fs::path link = dir_ / "link.log";
  fs::create_symlink(outside, link);

  struct case_t {
    const char* name;
    std::string path;
    int error;
  };
  // Each path must fail with the errno of the open and a message starting "Cannot create log". A
  // symbolic link is refused with ELOOP, and the final check shows its target was neither written
  // nor truncated.
  const std::vector<case_t> cases = {
      {"symbolic link", link.string(), ELOOP},
      {"missing folder", (dir_ / "missing" / "x.log").string(), ENOENT},
      {"empty path", "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::Log log = setting(qv::Log::FILE);
    log.set_path(c.path);
    try {
      cf_log_factory(log, nullptr, nullptr);
      ADD_FAILURE() << "opened";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code().value(), c.error);
      EXPECT_EQ(std::string(e.what()).rfind("Cannot create log", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(read_file(outside), "keep\n");
}

// Opening a FIFO for writing waits for a reader: a FIFO planted at the log path must fail the
// log's construction, not hang the daemon.
TEST_F(ProcessLog, LogFileThatIsAFifoFailsAtOnce) {
  const fs::path fifo = dir_ / "fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qv::Log log = setting(qv::Log::FILE);
  log.set_path(fifo.string());
  // The factory runs on its own thread, so a blocking open shows up as a timeout rather than a
  // hung test. The result is 0 on success, else the errno.
  std::packaged_task<int()> open_log([&log] {
    try {
      cf_log_factory(log, nullptr, nullptr);
      return 0;
    } catch (const fs::filesystem_error& e) {
      return e.code().value();
    }
  });
  auto result = open_log.get_future();
  std::thread opener(std::move(open_log));
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release the blocked open before failing.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    opener.join();
    ::close(reader);
    FAIL() << "the log's construction waited for a reader of the FIFO";
  }
  opener.join();
  // ENXIO is what POSIX gives a non-blocking open for writing of a FIFO with no reader.
  EXPECT_EQ(result.get(), ENXIO);
}

// The variable holds a descriptor number, here the pipe's write end. A syslog logger copies each
// line to it, forwarded lines as "[name-pid] text". Before those comes the factory's own debug
// line naming the descriptor.
TEST_F(ProcessLog, CopyToTheExtraDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setenv("COM_TAVRO_ADD_LOG_PIPE", std::to_string(fds[1]).c_str(), 1);

  auto syslog_logger = cf_log_factory(setting(qv::Log::SYSLOG), nullptr, nullptr);
  ASSERT_TRUE(dynamic_cast<cf_syslog_log_t*>(syslog_logger.get()));
  cf_log_set(syslog_logger);
  cf_log_write(cf_log_info, "hello");
  cf_log_forwarded("scanner", 3, "fwd");
  EXPECT_EQ(drain(fds[0]),
            "Debug: Log Factory: Additional log - " + std::to_string(fds[1]) + "\nInfo: hello\n[scanner-3] fwd\n");

  // Standard error never gets the copy; the factory still says which descriptor it read.
  auto recorder = std::make_shared<recording_log_t>();
  cf_log_set(recorder);
  auto console = cf_log_factory(setting(qv::Log::STDERR), nullptr, nullptr);
  {
    stderr_capture_t capture(dir_ / "stderr");
    cf_log_set(console);
    cf_log_write(cf_log_info, "console only");
    EXPECT_EQ(capture.text(), "Info: console only\n");
  }
  EXPECT_EQ(drain(fds[0]), "");
  // The factory's debug line goes to whichever log is current when it runs, here the recorder at
  // level 0.
  EXPECT_EQ(recorder->snapshot(),
            std::vector<std::string>{"0 Log Factory: Additional log - " + std::to_string(fds[1])});
  ::close(fds[0]);
  ::close(fds[1]);
}

// Trailing characters, an empty value, a leading space and a number too large for an int are each
// refused. Each yields one error-level line, and the reset per value makes it the only line.
TEST_F(ProcessLog, WrongVariableIsReportedAndIgnored) {
  for (const char* value : {"7x", "", " 7", "99999999999"}) {
    SCOPED_TRACE(value);
    cf_log_reset();
    auto recorder = std::make_shared<recording_log_t>();
    cf_log_set(recorder);
    setenv("COM_TAVRO_ADD_LOG_PIPE", value, 1);
    auto logger = cf_log_factory(setting(qv::Log::SYSLOG), nullptr, nullptr);
    EXPECT_EQ(recorder->snapshot(),
              std::vector<std::string>{"4 Log Factory: Wrong environment variable COM_TAVRO_ADD_LOG_PIPE"});
  }
}

// With SIGPIPE at its default action, writing into a pipe with no reader would end the process.
// The test writes three copies into such a pipe, then requires that no SIGPIPE is pending.
TEST_F(ProcessLog, ClosedPipeNeverKillsTheProcess) {
  signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  setenv("COM_TAVRO_ADD_LOG_PIPE", std::to_string(fds[1]).c_str(), 1);
  auto recorder_copy = cf_log_factory(setting(qv::Log::SYSLOG), nullptr, nullptr);
  cf_log_set(recorder_copy);
  for (int i = 0; i < 3; ++i)
    cf_log_write(cf_log_info, "into a closed pipe");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(fds[1]);
}

// Levels 0 to 4 have names, and every other number is "Unknown". Only exact capitalized names map
// back: "debug" gives 4, as does the proto value 9.
TEST(ProcessLogLevels, Conversions) {
  const std::vector<std::pair<int, const char*>> names = {{0, "Debug"}, {1, "Info"},    {2, "Notice"},  {3, "Warning"},
                                                          {4, "Error"}, {5, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [level, name] : names) {
    EXPECT_STREQ(cf_log_level_name(level), name);
    if (level >= 0 && level <= 4) {
      EXPECT_EQ(cf_log_level_from_name(name), level);
    }
  }
  EXPECT_EQ(cf_log_level_from_name("debug"), 4);
  EXPECT_EQ(cf_log_level_from_proto(qv::LOG_LEVEL_DEBUG), 0);
  EXPECT_EQ(cf_log_level_from_proto(qv::LOG_LEVEL_ERROR), 4);
  EXPECT_EQ(cf_log_level_from_proto(static_cast<qv::LogLevel>(9)), 4);
}

// Eight threads write 2000 info lines each while 200 loggers, recorders and file loggers
// alternating, replace each other. All of them count into one counter. A total of 16000 shows no
// line was lost or doubled during replacement.
TEST_F(ProcessLog, ThreadsLogWhileTheLogIsReplaced) {
  constexpr int threads = 8;
  constexpr int lines = 2000;
  std::atomic<int> copied{0};
  auto count = [&copied](const std::string&) { copied.fetch_add(1, std::memory_order_relaxed); };
  cf_log_threshold = cf_log_info;
  std::vector<std::shared_ptr<recording_log_t>> loggers{std::make_shared<recording_log_t>(count)};
  cf_log_set(loggers.back());

  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&go, t] {
      while (!go.load())
        std::this_thread::yield();
      for (int i = 0; i < lines; ++i)
        CF_LOG(cf_log_info) << "thread " << t << " line " << i;
    });
  }
  go = true;
  qv::Log file = setting(qv::Log::FILE);
  file.set_path((dir_ / "replaced.log").string());
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      loggers.push_back(std::make_shared<recording_log_t>(count));
      cf_log_set(loggers.back());
    } else {
      cf_log_set(cf_log_factory(file, count, nullptr));
    }
  }
  for (auto& w : writers)
    w.join();
  EXPECT_EQ(copied.load(), threads * lines);
}

}  // namespace
