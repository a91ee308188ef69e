// Every shell example of README.md that shows output is run as written and must print what
// the README shows, so that the README and the programs cannot drift apart.
//
// What counts as an example: in a fenced block, a line that starts with "$ " is a command, and
// the lines under it up to the next command or the end of the block are what it prints on
// standard output and standard error together. The commands run in README order, each through
// bash from the top of the source tree, without VELINOR_ENDPOINTS and VELINOR_TLS_DIR in their
// environment: only what the command itself sets counts. A command ending in " &" runs in the
// background until the last example has run; the lines under it are its first lines.
//
// The one substitution, as the README states it: in a command, "build/test/" is this build
// folder, "/tmp/" a folder of the test's own and "PORT" the port of the first
// "https://localhost:<port>" a background command printed; in what is printed, the same the
// other way round. Compared as equal: a log line's leading time with "..." and any two of its
// thread numbers ("... [ ERR] [25196] ", also padded to five places: "[ 6964]"), source line
// numbers ("connector.h(310)") and durations ("after 0 ms").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud-double/double_process.h"

namespace {

using testing_support::child_process;
using testing_support::scratch_dir;

struct example {
  std::string command;
  std::vector<std::string> shown;
  int line;  // of the command in the README
};

std::vector<example> examples_of(const std::string& readme) {
  std::ifstream in(readme);
  std::vector<example> found;
  bool in_block = false;
  bool collecting = false;  // the block's lines are the last command's output
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.starts_with("```")) {
      in_block = !in_block;
      collecting = false;
    } else if (in_block && line.starts_with("$ ")) {
      found.push_back({line.substr(2), {}, number});
      collecting = true;
    } else if (collecting) {
      found.back().shown.push_back(line);
    }
  }
  return found;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// What may differ from run to run, or move with the code, made equal.
std::string normalised(std::string line) {
  static const std::regex log_prefix(
      R"(^(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d+|\.\.\.) (\[[ A-Z]+\]) \[ *\d+\] )");
  static const std::regex source_line(R"(([A-Za-z0-9_.-]+\.(h|cpp))\(\d+\))");
  static const std::regex duration(R"(after \d+ ms)");
  line = std::regex_replace(line, log_prefix, "... $2 [#] ");
  line = std::regex_replace(line, source_line, "$1(#)");
  return std::regex_replace(line, duration, "after # ms");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(ReadmeExamples, PrintWhatTheReadmeShows) {
  const std::string readme = std::string(SOURCE_DIR) + "/README.md";
  const std::vector<example> examples = examples_of(readme);
  ASSERT_GE(examples.size(), 1u) << "no examples in " << readme;
  scratch_dir tmp;
  const std::string tmp_dir = tmp.file("");  // ends in "/"
  const std::string build_dir = std::string(BUILD_DIR) + "/";
  unsetenv("VELINOR_ENDPOINTS");
  unsetenv("VELINOR_TLS_DIR");
  std::string port;  // none before a background command printed it

  auto in_command = [&](std::string text) {
    replace_all(text, "build/test/", build_dir);
    replace_all(text, "/tmp/", tmp_dir);
    if (!port.empty()) replace_all(text, "PORT", port);
    return text;
  };
  auto as_shown = [&](std::vector<std::string> lines) {
    for (auto& line : lines) {
      replace_all(line, tmp_dir, "/tmp/");
      replace_all(line, build_dir, "build/test/");
      if (!port.empty()) replace_all(line, "localhost:" + port, "localhost:PORT");
      line = normalised(line);
    }
    return lines;
  };
  auto expected = [](std::vector<std::string> lines) {
    for (auto& line : lines)
      line = normalised(line);
    return lines;
  };

  std::vector<std::unique_ptr<child_process>> background;
  for (const auto& e : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(e.line) + ": $ " + e.command);
    const bool in_background = e.command.ends_with(" &");
    const std::string command = "cd '" + std::string(SOURCE_DIR) + "' && " + (in_background ? "exec " : "") +
                                in_command(in_background ? e.command.substr(0, e.command.size() - 2) : e.command);
    ASSERT_EQ(command.find("PORT"), std::string::npos) << "PORT before a background command printed it";
    if (in_background) {
      background.push_back(std::make_unique<child_process>("/bin/bash", std::vector<std::string>{"-c", command}));
      ASSERT_TRUE(background.back()->started());
      std::vector<std::string> printed;
      for (std::size_t i = 0; i < e.shown.size(); ++i)
        printed.push_back(background.back()->line());
      static const std::regex endpoint(R"(https://localhost:(\d+))");
      for (const auto& line : printed) {
        std::smatch m;
        if (port.empty() && std::regex_search(line, m, endpoint)) port = m[1];
      }
      EXPECT_EQ(as_shown(printed), expected(e.shown));
      continue;
    }
    child_process run("/bin/bash", {"-c", command}, true);
    ASSERT_TRUE(run.started());
    const std::vector<std::string> printed = lines_of(run.rest());
    run.finish(false);
    EXPECT_EQ(as_shown(printed), expected(e.shown));
  }
  for (auto& process : background)
    process->finish(true);
}

}  // namespace
