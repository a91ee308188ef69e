/*
 * Keeps one process-wide log whose mode moves from keeping lines in memory, to writing through an
 * installed logger, to writing straight to standard error once the exit handler has flushed.
 * cf_log_write and cf_log_forwarded escape control bytes, then append the line to the early
 * buffer, hand it to the logger and its sinks, or write it to standard error. cf_log_set swaps a
 * logger in and replays the buffer through cf_log_write. Two mutexes are shared: slot_mutex guards
 * only the logger pointer, and the main mutex serializes console and file writes, sink calls,
 * installation and the buffer; where both are held, the main mutex is taken first. The three
 * logger classes format lines for syslog, standard error and a descriptor, and cf_log_line_t
 * builds a line in a per-thread stream and writes it from its destructor.
 */
#include "cf_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

// Starts at Debug, so every statement made before configuration passes CF_LOG and reaches the
// early buffer; cf_log_reset restores this value.
std::atomic<int> cf_log_threshold{cf_log_debug};

namespace {

// mode_keep buffers lines, mode_logger sends them to the installed logger, and mode_stderr writes
// them to standard error after the exit flush. Writers read it without a lock, and it is changed
// only under the main mutex.
enum log_mode : int { mode_keep = 0, mode_logger = 1, mode_stderr = 2 };

// The process-wide state. Never destroyed: threads that still log while the process exits
// find a valid mutex and buffer. The exit handler flushes it and releases the logger.
struct log_state_t {
  std::atomic<int> mode{mode_keep};
  // Guards `logger` only; writers copy the pointer under it and write outside it.
  std::mutex slot_mutex;
  std::shared_ptr<cf_log_t> logger;
  // The log's one mutex: console and file writes, the sinks, installation, the buffer.
  std::mutex mutex;
  // Lines logged in mode_keep, as level and text with control bytes already escaped; emptied by
  // cf_log_set, cf_log_flush and cf_log_reset.
  std::vector<std::pair<int, std::string>> early;
};

log_state_t& state() {
  // A function-local static makes the first construction thread-safe, and holding a pointer rather
  // than an object keeps any exit-time destructor from running.
  static log_state_t* const instance = new log_state_t;
  return *instance;
}

// Copies the shared_ptr under slot_mutex so the caller holds its own reference; a logger replaced
// meanwhile stays alive until that copy goes away.
std::shared_ptr<cf_log_t> current_logger() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.slot_mutex);
  return s.logger;
}

// Replays any kept lines to standard error and switches to mode_stderr, then takes the logger out
// of the slot. The last reference may go when released leaves scope, outside the lock, where a
// syslog logger may close its connection and a file logger its descriptor.
void exit_handler() {
  cf_log_flush();
  std::shared_ptr<cf_log_t> released;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.slot_mutex);
    released.swap(s.logger);
  }
}

// Sets up the state and the exit-time flush before main runs.
[[maybe_unused]] const bool registered = [] {
  state();
  std::atexit(exit_handler);
  return true;
}();

bool is_control(char c) {
  // Bytes 0x00 to 0x1f and 0x7f; the cast makes bytes 0x80 and above, negative where char is
  // signed, count as printable, so UTF-8 text passes unchanged.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// Whether the text holds a control byte (CR, LF, the other C0 bytes, DEL).
bool has_control(const std::string& text) {
  for (const char c : text)
    if (is_control(c)) return true;
  return false;
}

std::string level_line(int level, const std::string& text) {
  std::string line = cf_log_level_name(level);
  line += ": ";
  line += text;
  return line;
}

std::string forwarded_line(const std::string& name, pid_t pid, const std::string& text) {
  return name + "-" + std::to_string(pid) + ": " + text;
}

// Local time at whole seconds: 2026-Mar-05 14:07:09. Each thread formats a second once.
std::string local_time() {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Per-thread cache: the text is rebuilt only when time() reaches a new second, and the initial
  // -1 forces the first call to format.
  thread_local std::time_t formatted_second = -1;
  thread_local char formatted[32];
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_mon is 0 to 11, and the modulo keeps the table index in range whatever localtime_r left
    // there; the 20 characters of a four-digit year fit the 32-byte buffer, and snprintf truncates
    // anything longer.
    std::snprintf(formatted, sizeof formatted, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    formatted_second = now;
  }
  return formatted;
}

// Adds the newline and writes under the main mutex, so lines from different threads never
// interleave; may_break false skips the SIGPIPE guard. The caller must not hold the main mutex,
// which is not recursive.
void write_line(int fd, std::string line, bool may_break = true) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(state().mutex);
  if (may_break) {
    cf_write_all(fd, line.data(), line.size());
  } else {
    cf_write_all_unguarded(fd, line.data(), line.size());
  }
}

// A compile-time constant, so the out-of-memory paths write it without allocating.
constexpr char out_of_memory_line[] = "Error: Not enough memory\n";

// Only the syslog logger that opened the connection last may close it.
std::atomic<const void*> syslog_owner{nullptr};

// COM_TAVRO_ADD_LOG_PIPE as a whole decimal int with an optional sign.
bool parse_descriptor(const char* text, int& fd) {
  // The digits are checked first because strtol also accepts leading spaces and stops at the first
  // bad character: "+7" gives 7, while " 5", "3x" and "-" are rejected.
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  for (const char* d = p; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9') return false;
  }
  // errno is cleared so an ERANGE left by an earlier call is not read as this one's overflow;
  // values beyond the int32 range, such as 4294967296, are rejected even where long can hold them.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  fd = static_cast<int>(value);
  return true;
}

// Any facility not listed maps to LOG_DAEMON.
int syslog_facility(qv::Log::LogFacility facility) {
  switch (facility) {
    case qv::Log::USER:
      return LOG_USER;
    case qv::Log::MAIL:
      return LOG_MAIL;
    case qv::Log::LOCAL0:
      return LOG_LOCAL0;
    case qv::Log::LOCAL1:
      return LOG_LOCAL1;
    case qv::Log::LOCAL2:
      return LOG_LOCAL2;
    case qv::Log::LOCAL3:
      return LOG_LOCAL3;
    case qv::Log::LOCAL4:
      return LOG_LOCAL4;
    case qv::Log::LOCAL5:
      return LOG_LOCAL5;
    case qv::Log::LOCAL6:
      return LOG_LOCAL6;
    case qv::Log::LOCAL7:
      return LOG_LOCAL7;
    default:
      return LOG_DAEMON;
  }
}

}  // namespace

// Printable bytes and bytes 0x80 and above are copied; LF, CR and TAB become two-character escapes
// and any other control byte four, built from its high and low nibbles: ESC (0x1b) gives \x1b.
std::string cf_log_escaped(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The extra 16 bytes leave room for a few escapes before the string must grow.
  out.reserve(text.size() + 16);
  for (const char c : text) {
    if (!is_control(c)) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      const auto byte = static_cast<unsigned char>(c);
      const char code[] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
      out.append(code, sizeof code);
    }
  }
  return out;
}

void cf_write_all_unguarded(int fd, const char* data, std::size_t size) noexcept {
  // A write that returns 0 ends the loop as an error does, so a descriptor that accepts nothing
  // cannot spin it forever.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool cf_may_raise_sigpipe(int fd) noexcept {
  struct stat st {};
  // A descriptor fstat cannot inspect is treated as one that may raise SIGPIPE and gets the
  // guarded write; regular files and character and block devices never raise it.
  if (::fstat(fd, &st) != 0) return true;
  return !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode);
}

void cf_write_all(int fd, const char* data, std::size_t size) noexcept {
  // SIGPIPE is blocked around the write and a SIGPIPE that the write raised is consumed, so
  // a reader that went away costs the line and never the process.
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask is per thread, so only this thread's SIGPIPE is held back; the old mask is restored
  // at the end.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE already pending before this write is left pending, so only the one this write raised
  // is consumed.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only EPIPE means the kernel raised SIGPIPE for this write; any other error ends the write
      // silently.
      broken = errno == EPIPE;
      break;
    }
    if (n == 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (broken && !was_pending) {
    const timespec zero{0, 0};
    // The zero timeout only collects the pending signal and never waits; EINTR retries it.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

const char* cf_log_level_name(int level) noexcept {
  switch (level) {
    case cf_log_debug:
      return "Debug";
    case cf_log_info:
      return "Info";
    case cf_log_notice:
      return "Notice";
    case cf_log_warning:
      return "Warning";
    case cf_log_error:
      return "Error";
    default:
      return "Unknown";
  }
}

// Empty sinks become the do-nothing callback, so copy_sink() and forwarded_sink() are always
// callable, while the has_ flags still tell whether the line is worth building.
cf_log_t::cf_log_t(cf_log_sink_t copy_sink, cf_log_sink_t forwarded_sink) {
  set_copy_sink(std::move(copy_sink));
  set_forwarded_sink(std::move(forwarded_sink));
}

cf_log_t::~cf_log_t() = default;

cf_log_sink_t cf_log_t::make_default_callback() {
  return [](const std::string&) {};
}

void cf_log_t::set_copy_sink(cf_log_sink_t sink) {
  has_copy_sink_ = static_cast<bool>(sink);
  copy_sink_ = sink ? std::move(sink) : make_default_callback();
}

void cf_log_t::set_forwarded_sink(cf_log_sink_t sink) {
  has_forwarded_sink_ = static_cast<bool>(sink);
  forwarded_sink_ = sink ? std::move(sink) : make_default_callback();
}

cf_syslog_log_t::cf_syslog_log_t(const std::string& ident, int facility, cf_log_sink_t copy_sink,
                                 cf_log_sink_t forwarded_sink)
    : cf_log_t(std::move(copy_sink), std::move(forwarded_sink)), ident_(ident), facility_(facility) {}

// The compare-and-swap clears the owner and closes syslog only while this object is the last to
// have opened it; once a newer logger's open has replaced the pointer, this destructor leaves the
// connection alone.
cf_syslog_log_t::~cf_syslog_log_t() {
  const void* self = this;
  if (syslog_owner.compare_exchange_strong(self, nullptr)) closelog();
}

void cf_syslog_log_t::open() {
  // An empty ident passes a null pointer, for which openlog uses the program name; LOG_PID adds
  // the process id to each message.
  openlog(ident_.empty() ? nullptr : ident_.c_str(), LOG_PID, facility_);
  syslog_owner.store(this);
}

void cf_syslog_log_t::log(int level, const std::string& text) {
  // Levels 0 to 4 map to LOG_DEBUG (7) down to LOG_ERR (3): cf_log_warning (3) gives 7 - 3 = 4,
  // LOG_WARNING. Any level outside the range goes as LOG_ERR. The "%s" format keeps a % in the
  // text from being read as a conversion.
  const int priority = level >= cf_log_debug && level <= cf_log_error ? LOG_DEBUG - level : LOG_ERR;
  syslog(priority, "%s", text.c_str());
}

void cf_syslog_log_t::log_forwarded(const std::string& name, pid_t pid, const std::string& text) {
  // Forwarded lines always go at LOG_ERR, as "name-pid: text".
  syslog(LOG_ERR, "%s", forwarded_line(name, pid, text).c_str());
}

void cf_syslog_log_t::out_of_memory() noexcept {
  syslog(LOG_ERR, "%s", "Error: Not enough memory");
}

cf_console_log_t::cf_console_log_t(cf_log_sink_t copy_sink, cf_log_sink_t forwarded_sink)
    : cf_log_t(std::move(copy_sink), std::move(forwarded_sink)) {}

void cf_console_log_t::open() {}

void cf_console_log_t::log(int level, const std::string& text) {
  write_line(STDERR_FILENO, level_line(level, text));
}

void cf_console_log_t::log_forwarded(const std::string& name, pid_t pid, const std::string& text) {
  write_line(STDERR_FILENO, forwarded_line(name, pid, text));
}

void cf_console_log_t::out_of_memory() noexcept {
  // Writes the fixed text without taking the main mutex and without allocating; sizeof - 1 leaves
  // out the terminating NUL.
  cf_write_all(STDERR_FILENO, out_of_memory_line, sizeof out_of_memory_line - 1);
}

// may_break_ is decided once, from the descriptor's type at construction, and pid_ is the process
// id at construction, written in brackets in each line.
cf_file_log_t::cf_file_log_t(int fd, bool owns_fd, cf_log_sink_t copy_sink, cf_log_sink_t forwarded_sink)
    : cf_log_t(std::move(copy_sink), std::move(forwarded_sink)),
      fd_(fd),
      owns_fd_(owns_fd),
      may_break_(cf_may_raise_sigpipe(fd)),
      pid_(getpid()) {}

cf_file_log_t::~cf_file_log_t() {
  // Standard error is passed with owns_fd false, so it is never closed here.
  if (owns_fd_) ::close(fd_);
}

void cf_file_log_t::open() {}

void cf_file_log_t::log(int level, const std::string& text) {
  // Gives "<time> [812] Error: disk full"; the whole line is built before write_line takes the
  // lock.
  write_line(fd_, local_time() + " [" + std::to_string(pid_) + "] " + level_line(level, text), may_break_);
}

void cf_file_log_t::log_forwarded(const std::string& name, pid_t pid, const std::string& text) {
  // Forwarded lines carry the sender's name and pid in the brackets and no level: "<time>
  // [worker-413] ready".
  write_line(fd_, local_time() + " [" + name + "-" + std::to_string(pid) + "] " + text, may_break_);
}

void cf_file_log_t::out_of_memory() noexcept {
  cf_write_all(fd_, out_of_memory_line, sizeof out_of_memory_line - 1);
}

void cf_log_write(int level, const std::string& text) {
  // Escaped text holds no control byte, so the recursion goes one level deep.
  if (has_control(text)) {
    cf_log_write(level, cf_log_escaped(text));
    return;
  }
  auto& s = state();
  // The first check takes no lock, so once a logger is installed no line takes the main mutex
  // here.
  if (s.mode.load() == mode_keep) {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Checked again under the mutex: an installation that replays the buffer meanwhile
    // would otherwise leave this line behind until exit.
    if (s.mode.load() == mode_keep) {
      // Kept whatever its level; the threshold is applied when the buffer is replayed.
      s.early.emplace_back(level, text);
      return;
    }
  }
  if (s.mode.load() == mode_logger) {
    // The logger is called with no lock held, since console and file loggers take the main mutex
    // themselves in write_line. An empty slot while mode_logger is set falls through to standard
    // error.
    if (auto logger = current_logger()) {
      logger->log(level, text);
      if (!logger->has_copy_sink()) return;
      const std::string line = level_line(level, text);
      // The copy sink runs under the main mutex, so its calls are serialized with each other and
      // with console and file writes.
      std::lock_guard<std::mutex> lock(s.mutex);
      logger->copy_sink()(line);
      return;
    }
  }
  // Reached in mode_stderr or with no logger in the slot; only on this path does cf_log_write
  // apply the threshold itself.
  if (level >= cf_log_threshold.load()) {
    std::string line = level_line(level, text);
    line.push_back('\n');
    cf_write_all(STDERR_FILENO, line.data(), line.size());
  }
}

void cf_log_set(std::shared_ptr<cf_log_t> logger) {
  // An empty logger would leave the log with no output at all; the caller keeps its log.
  if (!logger) throw std::invalid_argument("cf_log_set: no logger");
  auto& s = state();
  std::vector<std::pair<int, std::string>> early;
  {
    // Lock order is the main mutex, then slot_mutex, as in cf_log_is_set; writers take slot_mutex
    // alone, so no cycle can form.
    std::lock_guard<std::mutex> lock(s.mutex);
    std::shared_ptr<cf_log_t> previous;
    {
      std::lock_guard<std::mutex> slot(s.slot_mutex);
      previous = std::exchange(s.logger, logger);
    }
    // The previous logger closes its output here unless a writer still holds it; then it
    // closes when that writer is done.
    previous.reset();
    // open runs before mode_logger is published, so no line reaches a logger that has not opened.
    logger->open();
    s.mode.store(mode_logger);
    // The buffer is taken under the same lock as the mode change: a writer either buffered before
    // it and is replayed, or sees mode_logger.
    early.swap(s.early);
  }
  // Replayed outside the lock because cf_log_write may take the main mutex again, so a line from
  // another thread can come out ahead of replayed ones. The threshold now filters kept lines: at
  // cf_log_notice, kept Debug and Info lines are dropped.
  for (const auto& [level, text] : early) {
    if (level >= cf_log_threshold.load()) cf_log_write(level, text);
  }
}

bool cf_log_is_set() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::lock_guard<std::mutex> slot(s.slot_mutex);
  return s.logger != nullptr;
}

void cf_log_forwarded(const std::string& name, pid_t pid, const std::string& text) {
  // Both are escaped when either holds a control byte; escaping a string without one leaves it
  // unchanged.
  if (has_control(name) || has_control(text)) {
    cf_log_forwarded(cf_log_escaped(name), pid, cf_log_escaped(text));
    return;
  }
  auto& s = state();
  if (s.mode.load() == mode_logger) {
    if (auto logger = current_logger()) {
      logger->log_forwarded(name, pid, text);
      if (!logger->has_forwarded_sink()) return;
      // The sink gets "[name-pid] text", with no level.
      const std::string copy = "[" + name + "-" + std::to_string(pid) + "] " + text;
      std::lock_guard<std::mutex> lock(s.mutex);
      logger->forwarded_sink()(copy);
      return;
    }
  }
  // Without a logger the line goes through cf_log_write as an Error line "name-pid: text":
  // buffered before installation, written to standard error after the flush.
  cf_log_write(cf_log_error, forwarded_line(name, pid, text));
}

void cf_log_out_of_memory() noexcept {
  auto& s = state();
  // Builds no string; every fallback, mode_keep included, writes the fixed text straight to
  // standard error instead of buffering it, which would allocate.
  if (s.mode.load() == mode_logger) {
    std::shared_ptr<cf_log_t> logger;
    {
      std::lock_guard<std::mutex> slot(s.slot_mutex);
      logger = s.logger;
    }
    if (logger) {
      logger->out_of_memory();
      return;
    }
  }
  cf_write_all(STDERR_FILENO, out_of_memory_line, sizeof out_of_memory_line - 1);
}

void cf_log_flush() {
  auto& s = state();
  std::vector<std::pair<int, std::string>> early;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // mode_stderr is set even while a logger is installed, so every later line goes to standard
    // error.
    s.mode.store(mode_stderr);
    early.swap(s.early);
  }
  if (early.empty()) return;
  // Written in mode_stderr, so this notice and each kept line pass the current threshold; the
  // Debug notice appears only at threshold Debug.
  cf_log_write(cf_log_debug, "Flushing log...");
  for (const auto& [level, text] : early)
    cf_log_write(level, text);
}

void cf_log_reset() {
  auto& s = state();
  std::shared_ptr<cf_log_t> released;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    {
      std::lock_guard<std::mutex> slot(s.slot_mutex);
      // The released logger is destroyed at the end of the function, after both locks are
      // released.
      released.swap(s.logger);
    }
    s.early.clear();
    s.mode.store(mode_keep);
  }
  cf_log_threshold.store(cf_log_debug);
}

// Any other proto level maps to cf_log_error.
int cf_log_level_from_proto(qv::LogLevel level) noexcept {
  switch (level) {
    case qv::LOG_LEVEL_DEBUG:
      return cf_log_debug;
    case qv::LOG_LEVEL_INFO:
      return cf_log_info;
    case qv::LOG_LEVEL_NOTICE:
      return cf_log_notice;
    case qv::LOG_LEVEL_WARNING:
      return cf_log_warning;
    default:
      return cf_log_error;
  }
}

// An exact, case-sensitive match of the names cf_log_level_name gives; "debug" or any unknown name
// yields cf_log_error.
int cf_log_level_from_name(const std::string& name) noexcept {
  if (name == "Debug") return cf_log_debug;
  if (name == "Info") return cf_log_info;
  if (name == "Notice") return cf_log_notice;
  if (name == "Warning") return cf_log_warning;
  return cf_log_error;
}

std::shared_ptr<cf_log_t> cf_make_console_log() {
  return std::make_shared<cf_console_log_t>(nullptr, nullptr);
}

std::shared_ptr<cf_log_t> cf_log_factory(const qv::Log& setting, cf_log_sink_t copy_sink,
                                         cf_log_sink_t forwarded_sink) {
  // Records that the copy sink comes from the environment rather than the caller, so the standard
  // error case can drop it.
  bool copy_made_here = false;
  if (!copy_sink) {
    copy_made_here = true;
    // A value that is not a whole decimal number is logged as an error and the logger is built
    // with no copy sink.
    if (const char* value = std::getenv("COM_TAVRO_ADD_LOG_PIPE")) {
      int fd = -1;
      if (parse_descriptor(value, fd)) {
        CF_LOG(cf_log_debug) << "Log Factory: Additional log - " << fd;
        // The line and its newline are two writes; the copy sink runs under the main mutex, so no
        // other line comes between them.
        copy_sink = [fd](const std::string& line) {
          cf_write_all(fd, line.data(), line.size());
          cf_write_all(fd, "\n", 1);
        };
      } else {
        CF_LOG(cf_log_error) << "Log Factory: Wrong environment variable COM_TAVRO_ADD_LOG_PIPE";
      }
    }
  }
  // Without a forwarded sink, forwarded lines go to the copy sink, the environment's descriptor
  // included.
  if (!forwarded_sink) forwarded_sink = copy_sink;

  switch (setting.type()) {
    case qv::Log::FILE: {
      const std::string& path = setting.path();
      // Never through a symbolic link: the daemon may open the file as root in a folder
      // that another user can write. Opened without blocking, so that a FIFO planted there
      // fails (ENXIO) instead of holding the daemon until someone reads it; writes block.
      const auto fail = [&path](int error) {
        return boost::filesystem::filesystem_error("Cannot create log", path,
                                                   boost::system::error_code(error, boost::system::system_category()));
      };
      // Creates the file if missing; when that fails, a second open without O_CREAT tries an
      // existing file, and if both fail, the error reported is the first attempt's.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
      if (fd < 0) {
        const int first_errno = errno;
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw fail(first_errno);
      }
      const int flags = ::fcntl(fd, F_GETFL);
      // Clearing O_NONBLOCK keeps later writes blocking; on failure the descriptor is closed
      // before the throw.
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        throw fail(error);
      }
      return std::make_shared<cf_file_log_t>(fd, true, std::move(copy_sink), std::move(forwarded_sink));
    }
    case qv::Log::STDERR: {
      // The environment copy is dropped while a caller's copy sink is kept, and standard error
      // loggers never get a forwarded sink.
      if (copy_made_here) copy_sink = nullptr;
      if (setting.show_timestamp()) return std::make_shared<cf_file_log_t>(STDERR_FILENO, false, copy_sink, nullptr);
      return std::make_shared<cf_console_log_t>(copy_sink, nullptr);
    }
    case qv::Log::SYSLOG: {
      const std::string ident = setting.has_ident() ? setting.ident() : std::string();
      return std::make_shared<cf_syslog_log_t>(ident, syslog_facility(setting.facility()), std::move(copy_sink),
                                               std::move(forwarded_sink));
    }
    default:
      // Any other type, AUTO among them, gives an empty pointer, which cf_log_set rejects.
      return nullptr;
  }
}

namespace {

// Building a stream costs more than writing most lines: each thread keeps one.
struct reusable_stream_t {
  std::ostringstream stream;
  bool busy = false;
};
thread_local reusable_stream_t reusable_stream;

}  // namespace

// busy marks the shared stream in use; a statement built while another is in flight on the same
// thread, as from inside a value's operator<<, gets a new stream.
cf_log_line_t::cf_log_line_t(int level) : level_(level), reused_(!reusable_stream.busy) {
  if (reused_) {
    reusable_stream.busy = true;
    stream_ = &reusable_stream.stream;
  } else {
    stream_ = new std::ostringstream;
  }
}

cf_log_line_t::~cf_log_line_t() {
  try {
    // Runs at the end of the full expression that CF_LOG starts; moving out of the stream hands
    // over its text.
    cf_log_write(level_, std::move(*stream_).str());
  } catch (const std::bad_alloc&) {
    cf_log_out_of_memory();
  } catch (...) {
    // A log statement never ends the process; the line is lost.
  }
  if (reused_) {
    // Back to a fresh state for the next statement: no text, no flags, no error state.
    stream_->str(std::string());
    stream_->clear();
    // These match a newly constructed stream, so a std::hex or setw in one statement never carries
    // into the next.
    stream_->flags(std::ios_base::dec | std::ios_base::skipws);
    stream_->width(0);
    stream_->precision(6);
    stream_->fill(' ');
    // Cleared only after the reset, so the next statement on this thread finds a clean stream.
    reusable_stream.busy = false;
  } else {
    delete stream_;
  }
}
