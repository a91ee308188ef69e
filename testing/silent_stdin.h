// Runs a function in a child process that has no controlling terminal and whose standard
// input is a pipe that never delivers a byte nor ends: code that would ask the user for
// something (OpenSSL asking for a pass phrase) waits there. A watchdog kills a child that has
// not ended after `watchdog` seconds (OpenSSL's prompt catches the usual signals), so a test
// sees the wait as a failure instead of hanging. The child's standard output and error are
// collected. The function runs in the child of a fork: no thread of the test runs there.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace testing_support {

struct child_result {
  int status = -1;         // exit status, or -1 when the child did not exit normally
  int signal = 0;          // the signal that ended it, if any
  bool timed_out = false;  // the watchdog killed it
  std::string out;
  std::string err;
};

inline child_result run_with_silent_stdin(const std::function<int()>& body, unsigned watchdog = 60) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    int silent[2];
    if (::pipe(silent) != 0) ::_exit(120);
    // The write end stays open in this process: a read waits for ever.
    ::dup2(silent[0], STDIN_FILENO);
    // A session of its own has no controlling terminal: /dev/tty cannot be opened.
    ::setsid();
    const int status = body();
    ::fflush(nullptr);
    ::_exit(status);
  }
  ::close(out[1]);
  ::close(err[1]);
  child_result result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdog);
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 && !result.timed_out) {
      // Its pipes close as it dies.
      ::kill(child, SIGKILL);
      result.timed_out = true;
    }
    const int ready = ::poll(fds, 2, result.timed_out ? -1 : static_cast<int>(left));
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// A PEM text with its first block marked as encrypted the old OpenSSL way (the headers
// "Proc-Type: 4,ENCRYPTED" and "DEK-Info"): OpenSSL asks for a pass phrase before it looks
// at the block's bytes.
inline std::string with_encrypted_block(const std::string& pem) {
  const auto begin = pem.find("-----BEGIN ");
  if (begin == std::string::npos) return pem;
  const auto line_end = pem.find('\n', begin);
  if (line_end == std::string::npos) return pem;
  return pem.substr(0, line_end + 1) +
         "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
         pem.substr(line_end + 1);
}

}  // namespace testing_support
