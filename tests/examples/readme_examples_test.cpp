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
// other way round. Each is made once, in the README's own text (never inside a folder already
// put in, which may itself be under /tmp/), and a folder is quoted for the shell where it is
// put in, so the checkout may be anywhere, a folder with a blank included. Compared as equal:
// a log line's leading time with "..." and any two of its thread numbers ("... [ ERR] [25196] ",
// also padded to five places: "[ 6964]"), source line numbers ("connector.h(310)") and
// durations ("after 0 ms").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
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

// The README's placeholders and what this run puts in their place.
struct placeholders_t {
  std::string build_dir;  // for "build/test/": this build folder, ending in "/"
  std::string tmp_dir;    // for "/tmp/": the test's own folder, ending in "/"
  std::string port;       // for "PORT": empty until a background command printed it
};

// `value` as it must stand in a command at a place the shell reads in `quote` ('\'', '"' or
// none): one word, every character as it is.
std::string quoted_for_shell(const std::string& value, char quote) {
  std::string out;
  if (quote == 0 || quote == '\'') {
    for (const char c : value)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quote == 0 ? "'" + out + "'" : out;
  }
  for (const char c : value) {  // inside "...": these keep their meaning unless escaped
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// A README command with each of its placeholders replaced, in one pass over the README's
// text: what was put in is not searched again. The shell's quoting is followed so that each
// value is quoted for where it stands. "PORT" without a port stays as it is.
std::string command_of(const std::string& readme_command, const placeholders_t& values) {
  const std::pair<std::string, std::string> placeholders[] = {
      {"build/test/", values.build_dir}, {"/tmp/", values.tmp_dir}, {"PORT", values.port}};
  std::string out;
  char quote = 0;  // the quote the shell is inside at this point, if any
  for (std::size_t at = 0; at < readme_command.size();) {
    bool replaced = false;
    for (const auto& [placeholder, value] : placeholders) {
      if (value.empty() || readme_command.compare(at, placeholder.size(), placeholder) != 0) continue;
      out += quoted_for_shell(value, quote);
      at += placeholder.size();
      replaced = true;
      break;
    }
    if (replaced) continue;
    const char c = readme_command[at++];
    out += c;
    if (c == '\\' && quote != '\'' && at < readme_command.size()) {
      out += readme_command[at++];
    } else if ((c == '\'' || c == '"') && (quote == 0 || quote == c)) {
      quote = quote == 0 ? c : 0;
    }
  }
  return out;
}

// What a command printed, as the README shows it: each value put in is its placeholder again,
// in one pass; where two values start at one place (the test's folder inside the build
// folder), the longer one is meant.
std::string as_readme_shows(const std::string& printed, const placeholders_t& values) {
  std::vector<std::pair<std::string, std::string>> values_back = {{values.build_dir, "build/test/"},
                                                                  {values.tmp_dir, "/tmp/"}};
  if (!values.port.empty()) values_back.emplace_back("localhost:" + values.port, "localhost:PORT");
  std::erase_if(values_back, [](const auto& entry) { return entry.first.empty(); });
  std::sort(values_back.begin(), values_back.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::string out;
  for (std::size_t at = 0; at < printed.size();) {
    bool replaced = false;
    for (const auto& [value, placeholder] : values_back) {
      if (printed.compare(at, value.size(), value) != 0) continue;
      out += placeholder;
      at += value.size();
      replaced = true;
      break;
    }
    if (!replaced) out += printed[at++];
  }
  return out;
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

// The substitution alone, wherever the checkout and the test's folder are: a command run
// through bash sees each folder put in as one whole word, in every kind of quoting, and what it
// prints reads back as the README's text.
TEST(ReadmeExamples, PlaceholdersStandForTheirFoldersWhereverTheyAre) {
  struct case_t {
    const char* name;
    placeholders_t values;
  };
  const case_t cases[] = {
      {"a checkout under /tmp/", {"/tmp/velinor-Ab12/velinor/build/test/", "/tmp/velinor-Cd34/", "43123"}},
      {"a checkout with a blank", {"/tmp/a b/velinor/build/test/", "/tmp/velinor-Cd34/", "43123"}},
      {"the test's folder with a blank", {"/home/dev/velinor/build/test/", "/tmp/x y/velinor-Cd34/", "43123"}},
      {"quotes, $, \\ and PORT in the folders",
       {"/srv/it's \"PORT\"/build/test/", "/tmp/$HOME `id` \\ 'q' \"PORT\"/", "43123"}},
      {"the test's folder inside the build folder", {"/w/build/test/", "/w/build/test/tmp/velinor-Cd34/", "43123"}},
  };
  const std::string readme_command =
      R"(VELINOR_TLS_DIR=/tmp/tls; printf '%s\n' "$VELINOR_TLS_DIR" build/test/examples/velinor-check )"
      R"(https://localhost:PORT "/tmp/in double quotes" '/tmp/in single quotes')";
  const std::string as_in_the_readme =
      "/tmp/tls\nbuild/test/examples/velinor-check\nhttps://localhost:PORT\n/tmp/in double quotes\n"
      "/tmp/in single quotes\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const placeholders_t& v = c.values;
    const std::string command = command_of(readme_command, v);
    child_process run("/bin/bash", {"-c", command}, true);
    ASSERT_TRUE(run.started());
    const std::string printed = run.rest();
    EXPECT_EQ(run.finish(false), 0);
    EXPECT_EQ(printed, v.tmp_dir + "tls\n" + v.build_dir + "examples/velinor-check\nhttps://localhost:" + v.port +
                           "\n" + v.tmp_dir + "in double quotes\n" + v.tmp_dir + "in single quotes\n")
        << "bash -c " << command;
    EXPECT_EQ(as_readme_shows(printed, v), as_in_the_readme);
  }
}

TEST(ReadmeExamples, PrintWhatTheReadmeShows) {
  const std::string readme = std::string(SOURCE_DIR) + "/README.md";
  const std::vector<example> examples = examples_of(readme);
  ASSERT_GE(examples.size(), 1u) << "no examples in " << readme;
  scratch_dir tmp;
  placeholders_t values;
  values.tmp_dir = tmp.file("");  // ends in "/"
  values.build_dir = std::string(BUILD_DIR) + "/";
  unsetenv("VELINOR_ENDPOINTS");
  unsetenv("VELINOR_TLS_DIR");

  auto as_shown = [&](std::vector<std::string> lines) {
    for (auto& line : lines)
      line = normalised(as_readme_shows(line, values));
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
    const std::string readme_command = in_background ? e.command.substr(0, e.command.size() - 2) : e.command;
    ASSERT_FALSE(values.port.empty() && readme_command.find("PORT") != std::string::npos)
        << "PORT before a background command printed it";
    const std::string command = "cd " + quoted_for_shell(SOURCE_DIR, 0) + " && " + (in_background ? "exec " : "") +
                                command_of(readme_command, values);
    if (in_background) {
      background.push_back(std::make_unique<child_process>("/bin/bash", std::vector<std::string>{"-c", command}));
      ASSERT_TRUE(background.back()->started());
      std::vector<std::string> printed;
      for (std::size_t i = 0; i < e.shown.size(); ++i)
        printed.push_back(background.back()->line());
      static const std::regex endpoint(R"(https://localhost:(\d+))");
      for (const auto& line : printed) {
        std::smatch m;
        if (values.port.empty() && std::regex_search(line, m, endpoint)) values.port = m[1];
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
