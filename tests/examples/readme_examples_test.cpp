// Every shell example of README.md that shows output is run as written and must print what
// the README shows, so that the README and the programs cannot drift apart.
//
// What counts as an example: in a fenced block, a line that starts with "$ " is a command
// (a line ending in " \" continues it), and the lines under it up to the next command or the
// end of the block are what it prints on standard output and standard error together. The
// commands run in README order, each through bash from the top of the source tree, without
// VELINOR_ENDPOINTS and VELINOR_TLS_DIR in their environment: only what the command itself
// sets counts. A command ending in " &" runs in the background until the last example has
// run; the lines under it are its first lines.
//
// The one substitution, as the README states it: in a command, "build/test/" is this build
// folder, "/tmp/" a folder of the test's own and "PORT" the port of the first
// "https://localhost:<port>" a background command printed; in what is printed, the same the
// other way round. Compared as equal: a line's leading time with "...", and any two thread
// numbers ("[25196]"), source line numbers ("connector.h(310)") and durations ("after 0 ms").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <regex>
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

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<example> examples_of(const std::string& readme) {
  std::ifstream in(readme);
  std::vector<example> found;
  bool in_block = false;
  bool collecting = false;  // the block's lines are the last command's output
  bool continued = false;   // the last command line ended in " \"
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      collecting = continued = false;
    } else if (!in_block) {
      continue;
    } else if (continued) {
      found.back().command += "\n" + line;
      continued = ends_with(line, " \\");
    } else if (line.rfind("$ ", 0) == 0) {
      found.push_back({line.substr(2), {}, number});
      collecting = true;
      continued = ends_with(line, " \\");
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

// What may differ from run to run, made equal.
std::string normalised(std::string line) {
  static const std::regex time(R"(^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d+ )");
  static const std::regex thread(R"(\[ *\d+\])");
  static const std::regex source_line(R"(([A-Za-z0-9_.-]+\.(h|cpp))\(\d+\))");
  static const std::regex duration(R"(after \d+ ms)");
  line = std::regex_replace(line, time, "... ");
  line = std::regex_replace(line, thread, "[#]");
  line = std::regex_replace(line, source_line, "$1(#)");
  return std::regex_replace(line, duration, "after # ms");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type from = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}

TEST(ReadmeExamples, PrintWhatTheReadmeShows) {
  const std::vector<example> examples = examples_of(README_FILE);
  ASSERT_GE(examples.size(), 1u) << "no examples in " << README_FILE;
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
    const bool in_background = ends_with(e.command, " &");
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
