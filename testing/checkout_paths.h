// Paths of the build as a shell and the dynamic loader must be given them: the build lies
// wherever the project is checked out, so its programs' paths may hold a blank or a quote.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// `text` as one word of a /bin/sh command line, every character as it is.
inline std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (const char c : text)
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// `library` as an LD_PRELOAD entry. The loader splits that variable at blanks and colons and
// knows no quoting: a library whose path holds one is given through a symbolic link made in
// `dir`, a folder whose own path holds neither (a test's folder under /tmp).
inline std::string preload_entry(const std::string& library, const std::filesystem::path& dir) {
  if (library.find_first_of(" :") == std::string::npos) return library;
  const auto link = dir / std::filesystem::path(library).filename();
  std::error_code ignored;
  std::filesystem::remove(link, ignored);
  std::filesystem::create_symlink(library, link);
  return link.string();
}

}  // namespace testing_support
