// What a program built with the cloud bridge takes from libvelinor.so: the three C functions
// by name and nothing else, with the library recorded as needed under its soname.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "checkout_paths.h"

namespace {

// Runs a shell command and returns everything it wrote to standard output; if the pipe cannot be
// opened, it records a non-fatal failure and returns an empty text, so callers see an empty
// listing.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  EXPECT_TRUE(pipe) << command;
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe.get()))
    out.append(buffer, n);
  return out;
}

// The symbol names of an nm listing, without their version suffixes.
std::set<std::string> symbols(const std::string& command) {
  std::set<std::string> names;
  std::istringstream lines(run(command));
  for (std::string line; std::getline(lines, line);) {
    // The name is the last space-separated field: an nm line such as "  U CreateVelinor@VER"
    // yields "CreateVelinor@VER", and a line with no space is taken whole.
    const auto last = line.find_last_of(' ');
    auto name = line.substr(last == std::string::npos ? 0 : last + 1);
    // Cuts at the first '@', so both "@" and "@@" version suffixes go; a name without one is kept
    // as it is.
    name = name.substr(0, name.find('@'));
    if (!name.empty()) names.insert(name);
  }
  return names;
}

const std::set<std::string> c_api = {"CreateVelinor", "GetLastVELKITDescription", "GetLastVELKITError"};

// The probe built as the daemon is, and the daemon itself.
class DaemonLink : public ::testing::TestWithParam<const char*> {};

TEST_P(DaemonLink, ImportsOnlyTheThreeCFunctionsOfTheLibrary) {
  const std::string program = GetParam();
  const auto imported = symbols("nm -D --undefined-only " + testing_support::shell_word(program));
  const auto exported = symbols("nm -D --defined-only " + testing_support::shell_word(VELINOR_LIBRARY_PATH));
  // An empty listing would make every check below pass without looking at anything.
  ASSERT_FALSE(imported.empty());
  ASSERT_FALSE(exported.empty());
  for (const auto& name : c_api)
    EXPECT_EQ(imported.count(name), 1u) << name << " is not imported by name";
  // The program's imports that the library defines: the intersection of the two sets.
  std::set<std::string> from_library;
  for (const auto& name : imported)
    if (exported.count(name)) from_library.insert(name);
  for (const auto& name : from_library)
    EXPECT_EQ(c_api.count(name), 1u) << name << " is taken from libvelinor";

  // GTEST_SKIP returns from the test, so the checks on the program's own imports above have
  // already run.
  for (const auto& name : c_api)
    if (!exported.count(name))
      GTEST_SKIP() << "libvelinor.so does not export " << name
                   << " yet (its facade and C API are not built): the program's own imports are checked above, "
                      "the library's side and its NEEDED entry once it does";
  EXPECT_EQ(from_library, c_api);
  const auto dynamic = run("readelf -d " + testing_support::shell_word(program));
  // Matches readelf's exact column spacing, so a change in readelf's layout makes this check fail.
  EXPECT_NE(dynamic.find("(NEEDED)             Shared library: [libvelinor.so.1]"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("libvelinor-fake"), std::string::npos) << dynamic;
}

INSTANTIATE_TEST_SUITE_P(Programs, DaemonLink, ::testing::Values(VELINOR_PROBE_PATH, VELINOR_DAEMON_PATH),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Probe" : "Daemon");
                         });

}  // namespace
