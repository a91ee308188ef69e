/*
 * Plays the supervisor's end of a Unix socket pair, and optionally runs the daemon that holds the
 * other end. The constructor creates the pair. The daemon's end is then either handed out by
 * release_daemon_fd or inherited by the child that spawn forks, and in both cases this object no
 * longer holds it. Messages go out through framed_io's write_all and come back through read_frame.
 * A child's log pipe is drained into log_lines_ by a reader thread, and log_mutex_ guards that
 * list. The destructor kills and reaps a child that has not been waited for, closes both ends and
 * joins the reader.
 */
#include "keeperd_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cstring>
#include <map>

#include "se_appinfo.pb.h"
#include "wait_for.h"

// POSIX does not declare `environ` in any header, so it is declared here.
extern char** environ;

namespace testing_support {

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw boost::system::system_error(errno, boost::system::system_category(), what);
}

}  // namespace

keeperd_standin_t::keeperd_standin_t() {
  int pair[2];
  // SOCK_CLOEXEC keeps both ends out of any exec'd child by default; spawn clears the flag only on
  // the descriptors the daemon should inherit.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw_errno("socketpair");
  fd_ = pair[0];
  daemon_fd_ = pair[1];
}

keeperd_standin_t::~keeperd_standin_t() {
  // A child whose status wait_exit already collected is not killed again.
  if (pid_ > 0 && exit_status_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close();
  if (daemon_fd_ >= 0) ::close(daemon_fd_);
  // Joining after the kill and reap lets the reader see the end of the pipe once the daemon is
  // gone.
  if (log_reader_.joinable()) log_reader_.join();
}

int keeperd_standin_t::release_daemon_fd() {
  return std::exchange(daemon_fd_, -1);
}

void keeperd_standin_t::spawn(const std::vector<std::string>& argv, bool log_pipe,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  // Requires a command, a daemon end not yet released, and no earlier spawn.
  if (argv.empty() || daemon_fd_ < 0 || pid_ > 0) throw std::logic_error("keeperd_standin_t::spawn: nothing to start");
  int pipe_fds[2] = {-1, -1};
  if (log_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno("pipe2");

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    // Copying into a map drops entries without '=' and lets later assignments replace earlier
    // ones. The caller's `env`, applied last, can therefore also override the two COM_TAVRO
    // variables.
    if (eq) variables[std::string(static_cast<const char*>(*entry), eq)] = eq + 1;
  }
  variables["COM_TAVRO_MONITOR"] = std::to_string(daemon_fd_);
  if (log_pipe) variables["COM_TAVRO_ADD_LOG_PIPE"] = std::to_string(pipe_fds[1]);
  for (const auto& [name, value] : env)
    variables[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : variables)
    env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts)
    envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& arg : args)
    argp.push_back(arg.data());
  argp.push_back(nullptr);
  const int inherited[2] = {daemon_fd_, pipe_fds[1]};

  // Every allocation happens before fork, because in a multithreaded parent the child may only
  // make async-signal-safe calls.
  const pid_t child = ::fork();
  if (child < 0) throw_errno("fork");
  if (child == 0) {
    for (int fd : inherited) {
      // Clearing FD_CLOEXEC lets exactly these descriptors survive the exec. An unused log slot is
      // -1 and is skipped.
      if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
    }
    ::execvpe(argp[0], argp.data(), envp.data());
    // _exit skips destructors and atexit handlers, which belong to the parent's copy of the
    // process.
    _exit(127);
  }
  pid_ = child;
  ::close(std::exchange(daemon_fd_, -1));
  if (log_pipe) {
    ::close(pipe_fds[1]);
    log_reader_ = std::thread([this, read_end = pipe_fds[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(read_end, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // Each complete line is moved out and a partial line waits in `pending`. For "a\nb" the
        // loop stores "a" and keeps "b". A last line without a newline is dropped at the end of
        // the pipe.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_lines_.push_back(pending.substr(0, end));
        }
      }
      ::close(read_end);
    });
  }
}

qv::NimbusD2KeeperdMessage keeperd_standin_t::receive(milliseconds deadline) {
  auto body = read_frame(fd_, deadline);
  if (!body) throw std::runtime_error("the daemon closed the supervisor link");
  qv::NimbusD2KeeperdMessage message;
  // ParseFromString also fails when required fields are missing.
  if (!message.ParseFromString(*body)) throw std::runtime_error("the daemon sent a message that does not parse");
  return message;
}

qv::NimbusD2KeeperdMessage keeperd_standin_t::receive(qv::NimbusD2KeeperdMessage::MessageTag tag,
                                                      milliseconds deadline) {
  // One deadline covers every skipped message. With 1000 ms and a statistics notification after
  // 400 ms, the next read gets about 600 ms.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    // A negative remainder is clamped to zero, so read_frame throws timeout_error at once.
    auto message = receive(std::max(left, milliseconds(0)));
    if (message.tag() == tag) return message;
    if (message.tag() != qv::NimbusD2KeeperdMessage::MY_STAT_NOTIFICATION) {
      throw std::runtime_error("unexpected message from the daemon: " + message.ShortDebugString());
    }
  }
}

bool keeperd_standin_t::wait_for_eof(milliseconds deadline) {
  return testing_support::wait_for_eof(fd_, deadline);
}

void keeperd_standin_t::send(const qv::Keeperd2NimbusDMessage& message) {
  write_all(fd_, frame_of(message));
}

void keeperd_standin_t::send_config(std::uint32_t revision, const qv::NimbusDConfig& config) {
  qv::Keeperd2NimbusDMessage message;
  message.set_tag(qv::Keeperd2NimbusDMessage::GET_CONFIG_RESPONSE);
  message.set_config_revision(revision);
  *message.mutable_config() = config;
  send(message);
}

void keeperd_standin_t::send_base_stamp(std::uint64_t base_stamp) {
  qv::Keeperd2NimbusDMessage message;
  message.set_tag(qv::Keeperd2NimbusDMessage::APPINFO_NOTIFICATION);
  auto* record = message.add_appinfo();
  record->set_app(qv::APP_SCAN_ENGINE);
  // With no spawned daemon, as with an in-process link, the record carries pid 1.
  record->set_pid(pid_ > 0 ? pid_ : 1);
  record->MutableExtension(qv::se_info)->set_base_stamp(base_stamp);
  send(message);
}

void keeperd_standin_t::send_raw(const std::string& bytes) {
  write_all(fd_, bytes);
}

void keeperd_standin_t::serve_config(std::uint32_t revision, const qv::NimbusDConfig& config, milliseconds deadline) {
  // Each receive gets the full deadline, so the dialogue can take up to twice `deadline`.
  receive(qv::NimbusD2KeeperdMessage::GET_CONFIG_REQUEST, deadline);
  send_config(revision, config);
  const auto info = receive(qv::NimbusD2KeeperdMessage::MY_INFO_NOTIFICATION, deadline);
  if (info.config_revision() != revision) {
    throw std::runtime_error("the daemon reports revision " + std::to_string(info.config_revision()));
  }
}

void keeperd_standin_t::close() {
  // The exchange makes repeated closes harmless.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void keeperd_standin_t::signal(int number) {
  if (pid_ <= 0) throw std::logic_error("keeperd_standin_t::signal: no daemon started");
  if (::kill(pid_, number) != 0) throw_errno("kill");
}

int keeperd_standin_t::wait_exit(milliseconds deadline) {
  if (pid_ <= 0) throw std::logic_error("keeperd_standin_t::wait_exit: no daemon started");
  // The status is cached because a reaped child cannot be waited for again.
  if (exit_status_ >= 0) return exit_status_;
  int status = 0;
  const bool ended = testing_support::wait_for(
      [&] {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // An error other than EINTR also ends the poll loop instead of waiting out the deadline.
        return done == pid_ || (done < 0 && errno != EINTR);
      },
      deadline);
  if (!ended) throw timeout_error("the daemon did not exit before the deadline");
  // A signal exit is folded into one number: SIGKILL (9) gives 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Joining here waits until the reader has finished with the pipe, so later log_lines calls see
  // every collected line.
  if (log_reader_.joinable()) log_reader_.join();
  return exit_status_;
}

std::vector<std::string> keeperd_standin_t::log_lines() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // Returns a copy, so the caller can use it while the reader thread keeps appending.
  return log_lines_;
}

bool keeperd_standin_t::wait_for_log(const std::string& text, milliseconds deadline) const {
  return testing_support::wait_for(
      [&] {
        std::lock_guard<std::mutex> lock(log_mutex_);
        // Matches a substring anywhere in any line collected so far, rechecked on each poll until
        // the deadline.
        for (const auto& line : log_lines_) {
          if (line.find(text) != std::string::npos) return true;
        }
        return false;
      },
      deadline);
}

}  // namespace testing_support
