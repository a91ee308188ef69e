// The command lines of the stand-in supervisor and the stand-in local client: --help lists
// every option and command on standard output; a usage error prints the same text on
// standard error with status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "checkout_paths.h"

namespace {

// A status of -1 means the program did not exit normally, or the temporary file could not be made.
struct run_result_t {
  int status = -1;
  std::string out;
  std::string err;
};

// popen runs the line through the shell and captures only stdout, so stderr goes to a temporary
// file. stdin is /dev/null, so a program waiting for input gets end of file.
run_result_t run(const std::string& command_line) {
  char err_path[] = "/tmp/standin-err.XXXXXX";
  const int err_fd = ::mkstemp(err_path);
  if (err_fd < 0) return {};
  ::close(err_fd);
  run_result_t result;
  // The parentheses make the redirections apply to the whole command line, even one with several
  // commands.
  const std::string full = "( " + command_line + " ) </dev/null 2>" + err_path;
  if (FILE* pipe = ::popen(full.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
      result.out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // A program killed by a signal yields -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::stringstream err;
  // The file is read after pclose, when the shell has finished writing it.
  err << std::ifstream(err_path).rdbuf();
  result.err = err.str();
  ::unlink(err_path);
  return result;
}

struct program_t {
  std::string path;
  // Each item must begin an indented help line (newline plus two spaces); a trailing space, as in
  // "hup ", keeps it from matching a longer word.
  std::vector<std::string> listed;        // every option and command, as --help names it
  // An empty entry means running with no arguments at all.
  std::vector<std::string> usage_errors;  // argument lists that are refused
};

TEST(StandinCommandLine, HelpListsEveryOptionAndCommand) {
  const std::vector<program_t> programs = {
      {KEEPERD_STANDIN_PATH,
       {"--config FILE", "--socket PATH", "--cache-dir DIR", "--revision N", "--log-pipe", "-h, --help", "config [N]",
        "stamp N", "hup ", "term ", "int ", "close "},
       {"", "--bogus -- true", "--config", "--revision x -- true"}},
      {NIMBUSD_CLIENT_PATH,
       {"url URL [ADDRESS...]", "file SHA1 PATH SIZE", "send TEXT", "-h, --help"},
       {"", "/tmp/s", "/tmp/s bogus x", "/tmp/s file x"}},
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program.path);
    // The path is quoted for the shell, so paths with spaces still work.
    const std::string program_word = testing_support::shell_word(program.path);
    const auto help = run(program_word + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const auto& item : program.listed)
      EXPECT_NE(help.out.find("\n  " + item), std::string::npos) << item << "\n" << help.out;
    EXPECT_EQ(run(program_word + " -h").out, help.out);

    for (const auto& args : program.usage_errors) {
      SCOPED_TRACE(args);
      const auto refused = run(program_word + " " + args);
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(refused.out, "");
      // A refused run must print the complete --help text somewhere in its standard error.
      EXPECT_NE(refused.err.find(help.out), std::string::npos) << refused.err;
    }
  }
}

}  // namespace
