// The daemon's one process-wide log. Until a logger is installed every line is kept in
// memory; cf_log_set installs a logger built from the configuration and replays the kept
// lines that pass the threshold; at exit, kept lines go to standard error. Every function
// is thread-safe: a logger in use by a writer is never destroyed under it (each writer holds
// a reference for the length of its call), and no write to a closed pipe raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "log.pb.h"

// Levels: a line is written when its level is at least the threshold.
enum cf_log_level : int {
  cf_log_debug = 0,
  cf_log_info = 1,
  cf_log_notice = 2,
  cf_log_warning = 3,
  cf_log_error = 4,
};

// The threshold; set directly by the configuration, the exit paths and the command line.
extern std::atomic<int> cf_log_threshold;

inline bool cf_log_enabled(int level) {
  return cf_log_threshold.load(std::memory_order_relaxed) <= level;
}

// "Debug", "Info", "Notice", "Warning", "Error"; "Unknown" for any other level.
const char* cf_log_level_name(int level) noexcept;

using cf_log_sink_t = std::function<void(const std::string&)>;

// The abstract logger: its output, the copy sink (a copy of every line it writes) and the
// forwarded sink (a copy of every forwarded line).
class cf_log_t {
 public:
  cf_log_t(cf_log_sink_t copy_sink, cf_log_sink_t forwarded_sink);
  virtual ~cf_log_t();
  cf_log_t(const cf_log_t&) = delete;
  cf_log_t& operator=(const cf_log_t&) = delete;

  virtual void open() = 0;
  virtual void log(int level, const std::string& text) = 0;
  virtual void log_forwarded(const std::string& name, pid_t pid, const std::string& text) = 0;
  virtual void out_of_memory() noexcept = 0;

  // A sink that does nothing, used in place of an empty one.
  static cf_log_sink_t make_default_callback();
  void set_copy_sink(cf_log_sink_t sink);
  void set_forwarded_sink(cf_log_sink_t sink);
  const cf_log_sink_t& copy_sink() const { return copy_sink_; }
  const cf_log_sink_t& forwarded_sink() const { return forwarded_sink_; }
  // Whether a sink was given (one that was not is the default that does nothing, and the
  // line for it need not be built).
  bool has_copy_sink() const { return has_copy_sink_; }
  bool has_forwarded_sink() const { return has_forwarded_sink_; }

 private:
  cf_log_sink_t copy_sink_;
  cf_log_sink_t forwarded_sink_;
  bool has_copy_sink_ = false;
  bool has_forwarded_sink_ = false;
};

// The system log. Only the logger that opened syslog last closes it, so a replaced logger
// that goes away late never closes its successor's connection.
class cf_syslog_log_t final : public cf_log_t {
 public:
  cf_syslog_log_t(const std::string& ident, int facility, cf_log_sink_t copy_sink, cf_log_sink_t forwarded_sink);
  ~cf_syslog_log_t() override;
  void open() override;
  void log(int level, const std::string& text) override;
  void log_forwarded(const std::string& name, pid_t pid, const std::string& text) override;
  void out_of_memory() noexcept override;

 private:
  std::string ident_;  // openlog keeps a pointer to it
  int facility_;
};

// Standard error, "Level: text" lines.
class cf_console_log_t final : public cf_log_t {
 public:
  cf_console_log_t(cf_log_sink_t copy_sink, cf_log_sink_t forwarded_sink);
  void open() override;
  void log(int level, const std::string& text) override;
  void log_forwarded(const std::string& name, pid_t pid, const std::string& text) override;
  void out_of_memory() noexcept override;
};

// A descriptor (a log file, or standard error with time stamps): "time [pid] Level: text".
class cf_file_log_t final : public cf_log_t {
 public:
  cf_file_log_t(int fd, bool owns_fd, cf_log_sink_t copy_sink, cf_log_sink_t forwarded_sink);
  ~cf_file_log_t() override;
  void open() override;
  void log(int level, const std::string& text) override;
  void log_forwarded(const std::string& name, pid_t pid, const std::string& text) override;
  void out_of_memory() noexcept override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owns_fd_;
  bool may_break_;  // a pipe or socket: writes guard against SIGPIPE
  pid_t pid_;
};

// The text with its control bytes (CR, LF, the other C0 bytes, NUL included, DEL) written
// escaped (\n, \r, \t, \x00, \x1b), as every log line writes them: a line carries text from
// outside (a client's URL, a name, the library's lines), which must never end the line or
// start one that looks like the daemon's own. For a text that must hold no such byte before it
// reaches the log, such as an exception's text (read as a C string, up to its first NUL).
std::string cf_log_escaped(const std::string& text);
// Logs one line: to the installed logger (and its copy sink), to standard error after the
// exit-time flush, or into the early buffer before any logger exists. Control bytes of the
// text (CR, LF, the other C0 bytes, DEL) are written escaped (\n, \x1b), here and in
// cf_log_forwarded, so no text starts a line of its own.
void cf_log_write(int level, const std::string& text);
// Installs a logger, opens it and replays the early buffer. An empty pointer (what the
// factory gives for AUTO) throws std::invalid_argument and changes nothing.
void cf_log_set(std::shared_ptr<cf_log_t> logger);
bool cf_log_is_set();
void cf_log_forwarded(const std::string& name, pid_t pid, const std::string& text);
void cf_log_out_of_memory() noexcept;
// The exit-time flush; registered at start-up, callable by tests.
void cf_log_flush();
// Back to the state of process start (keep in memory, no logger, empty buffer, threshold
// Debug); for tests that run several logs in one process.
void cf_log_reset();

int cf_log_level_from_proto(qv::LogLevel level) noexcept;
int cf_log_level_from_name(const std::string& name) noexcept;

std::shared_ptr<cf_log_t> cf_make_console_log();

// Builds the logger of a log setting: syslog, a file (opened for appending, created 0600,
// never through a symbolic link, never waiting on a FIFO) or standard error; an empty pointer for AUTO. Empty sinks
// get the copy to COM_TAVRO_ADD_LOG_PIPE (never for standard error). Throws
// boost::filesystem::filesystem_error "Cannot create log" when the file cannot be opened.
std::shared_ptr<cf_log_t> cf_log_factory(const qv::Log& setting, cf_log_sink_t copy_sink, cf_log_sink_t forwarded_sink);

// Writes all of a buffer: repeated on EINTR and partial writes, abandoned silently on any
// other error; a closed pipe or socket gives EPIPE and never SIGPIPE.
void cf_write_all(int fd, const char* data, std::size_t size) noexcept;
// As above for a descriptor known to be neither a pipe nor a socket (a regular file, a
// terminal), which cannot raise SIGPIPE: the signal mask is left alone.
void cf_write_all_unguarded(int fd, const char* data, std::size_t size) noexcept;
// Whether writes to the descriptor can raise SIGPIPE (a pipe, a socket, or unknown).
bool cf_may_raise_sigpipe(int fd) noexcept;

// One log statement: the text is built only when the level passes the threshold.
//   CF_LOG(cf_log_warning) << "Client 0x" << std::hex << serial << ": " << what;
// Each thread reuses one stream (a statement nested inside another gets its own).
class cf_log_line_t {
 public:
  explicit cf_log_line_t(int level);
  ~cf_log_line_t();
  cf_log_line_t(const cf_log_line_t&) = delete;
  cf_log_line_t& operator=(const cf_log_line_t&) = delete;
  std::ostream& stream() { return *stream_; }

 private:
  int level_;
  bool reused_;
  std::ostringstream* stream_;
};

// A one-pass loop rather than if/else, so that the macro nests under an unbraced if or for.
#define CF_LOG(level)                                                                   \
  for (bool cf_log_pass_ = ::cf_log_enabled(level); cf_log_pass_; cf_log_pass_ = false) \
  ::cf_log_line_t(level).stream()
