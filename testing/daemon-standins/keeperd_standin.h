// A stand-in for the suite's supervisor KeeperD: the supervisor's end of a connected Unix
// socket pair, whose other end either goes to an in-process supervisor link (daemon_fd) or
// is inherited by a started daemon process (spawn: COM_TAVRO_MONITOR names it, and
// COM_TAVRO_ADD_LOG_PIPE, when asked for, names a pipe whose lines are collected). Speaks
// the supervisor's side of the dialogue with blocking calls that all have deadlines. One
// thread drives it (the log pipe has its own reader thread); the destructor kills and reaps a
// daemon that is still running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framed_io.h"
#include "keeperd_nimbusd_ipc.pb.h"

namespace testing_support {

class keeperd_standin_t {
 public:
  keeperd_standin_t();
  ~keeperd_standin_t();
  keeperd_standin_t(const keeperd_standin_t&) = delete;
  keeperd_standin_t& operator=(const keeperd_standin_t&) = delete;

  // The daemon's end, for an in-process link; the caller takes it over (-1 afterwards).
  int release_daemon_fd();
  // The supervisor's end, for polling.
  int fd() const { return fd_; }

  // Starts argv[0] (looked up in PATH when it has no slash) with the daemon's end inherited
  // and COM_TAVRO_MONITOR set to its number; with log_pipe, COM_TAVRO_ADD_LOG_PIPE names the
  // write end of a pipe whose lines log_lines() returns. `env` adds or replaces variables.
  void spawn(const std::vector<std::string>& argv, bool log_pipe = false,
             const std::vector<std::pair<std::string, std::string>>& env = {});
  pid_t pid() const { return pid_; }

  // The next message from the daemon. Throws timeout_error, or std::runtime_error at the end
  // of the stream or on a frame that does not parse.
  qv::NimbusD2KeeperdMessage receive(milliseconds deadline = default_deadline);
  // The next message with this tag; statistics notifications in between are skipped, any
  // other message is an error (std::runtime_error).
  qv::NimbusD2KeeperdMessage receive(qv::NimbusD2KeeperdMessage::MessageTag tag,
                                     milliseconds deadline = default_deadline);
  // Whether the daemon closed its end (its process ended, or its link closed) in time.
  bool wait_for_eof(milliseconds deadline = default_deadline);

  void send(const qv::Keeperd2NimbusDMessage& message);
  void send_config(std::uint32_t revision, const qv::NimbusDConfig& config);
  // One APPINFO_NOTIFICATION with a scan engine record that carries the base stamp.
  void send_base_stamp(std::uint64_t base_stamp);
  void send_raw(const std::string& bytes);
  // The whole configuration dialogue: waits for GET_CONFIG_REQUEST, answers with the
  // configuration and waits for MY_INFO_NOTIFICATION with the revision.
  void serve_config(std::uint32_t revision, const qv::NimbusDConfig& config, milliseconds deadline = default_deadline);

  // Closes the supervisor's end: the daemon sees the end of the stream.
  void close();
  void signal(int number);
  // The daemon's exit status, or 128 + the signal that ended it; throws timeout_error.
  int wait_exit(milliseconds deadline = default_deadline);

  std::vector<std::string> log_lines() const;
  // Whether a collected log line contains the text, waiting for it up to the deadline.
  bool wait_for_log(const std::string& text, milliseconds deadline = default_deadline) const;

 private:
  int fd_ = -1;
  int daemon_fd_ = -1;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::thread log_reader_;
  mutable std::mutex log_mutex_;
  std::vector<std::string> log_lines_;
};

}  // namespace testing_support
