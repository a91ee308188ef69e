// What the settings fuzz targets check of the debug rendering of a settings document and of
// the log lines around a save: every string is printed as the every-URL redaction gives it, and
// the rest of the rendering is FlatBuffers' own text.
#pragma once

#include <flatbuffers/minireflect.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/urls.h"
#include "fuzz_check.h"
#include "settings_generated.h"

namespace settings_fuzzing {

// A string as FlatBuffers' text rendering writes it between its quotes.
inline std::string escaped(const std::string& text) {
  std::string out;
  flatbuffers::EscapeString(text.c_str(), text.size(), &out, true, false);
  return out.substr(1, out.size() - 2);  // without the quotes
}

// The strings of a packed RemoteSettings document, in the order its rendering visits them.
inline std::vector<std::string> strings_in(const std::uint8_t* packed) {
  struct collector : flatbuffers::IterationVisitor {
    std::vector<std::string> found;
    void String(const flatbuffers::String* text) override { found.emplace_back(text->c_str(), text->size()); }
  } visitor;
  flatbuffers::IterateFlatBuffer(packed, cloud::settings::RemoteSettingsTypeTable(), &visitor);
  return visitor.found;
}

inline std::vector<std::string> strings_in(const cloud::settings::RemoteSettingsT& remote) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(cloud::settings::RemoteSettings::Pack(fbb, &remote));
  return strings_in(fbb.GetBufferPointer());
}

// A rendering split into its string literals (as written, without their quotes) and the
// rest, where each literal is left as "". Outside its literals a rendering holds no quote.
struct split_rendering {
  std::string skeleton;
  std::vector<std::string> literals;
};

inline split_rendering split(std::string_view text) {
  split_rendering out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') {
      out.skeleton += text[i];
      continue;
    }
    std::string literal;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) literal += text[i++];
      literal += text[i];
    }
    out.skeleton += "\"\"";
    out.literals.push_back(std::move(literal));
  }
  return out;
}

// The rendering of `remote`, against FlatBuffers' own rendering of it: the same text outside
// the strings, and each string as the every-URL redaction gives it (one without a password as it is).
inline void check_rendering(const std::string& rendering, const cloud::settings::RemoteSettingsT& remote) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(cloud::settings::RemoteSettings::Pack(fbb, &remote));
  const std::string plain =
      flatbuffers::FlatBufferToString(fbb.GetBufferPointer(), cloud::settings::RemoteSettingsTypeTable());
  const split_rendering shown = split(rendering);
  FUZZ_CHECK(shown.skeleton == split(plain).skeleton, "outside its strings the rendering is FlatBuffers' own");
  const std::vector<std::string> strings = strings_in(fbb.GetBufferPointer());
  FUZZ_CHECK(shown.literals.size() == strings.size(), "the rendering shows every string once");
  for (std::size_t i = 0; i < strings.size(); ++i)
    FUZZ_CHECK(shown.literals[i] == escaped(cloud::velkit::urls::redact_passwords(strings[i])),
               "every string of the rendering is printed as the every-URL redaction gives it");
}

inline constexpr std::string_view saving = "saving new settings: ";

// A captured text without its "file.cpp(123) " prefix.
inline std::string_view without_source_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.' || text[i] == '-'))
    ++i;
  if (i == 0 || i >= text.size() || text[i] != '(') return text;
  std::size_t digits = ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
    ++i;
  if (i == digits || text.substr(i, 2) != ") ") return text;
  return text.substr(i + 2);
}

// Whether a captured text is the line that shows the document being saved (another line may
// hold the same words inside a URL it prints).
inline bool is_saving_line(const std::string& text) {
  return without_source_prefix(text).substr(0, saving.size()) == saving;
}

// The log lines of a save of the received document `received` (unpacked, before the store
// drops the endpoints it refuses): each string that the "saving new settings: " line shows
// is a string of the document (or an endpoint in its one form) as the every-URL redaction gives it;
// a refused endpoint's warning shows the endpoint as the every-URL redaction gives it; no other
// line shows a string of the document in which the redaction hides a password.
inline void check_log_lines(const std::vector<std::string>& texts, const cloud::settings::RemoteSettingsT& received) {
  using cloud::velkit::urls::redact_passwords;
  const std::vector<std::string> strings = strings_in(received);
  std::set<std::string> allowed;
  for (const auto& text : strings) {
    allowed.insert(escaped(redact_passwords(text)));
    if (const auto endpoint = cloud::velkit::urls::normalised_endpoint(text)) allowed.insert(escaped(*endpoint));
  }
  std::set<std::string> refused_shown;
  if (received.connection) {
    for (const auto& endpoint : received.connection->endpoints)
      refused_shown.insert(redact_passwords(endpoint));
  }
  static const std::string refused_head = "endpoint ";
  static const std::string refused_tail =
      std::string(" of the service is not an ") + cloud::velkit::urls::endpoint_form + " URL and is skipped";
  for (const auto& text : texts) {
    const std::string_view line = without_source_prefix(text);
    if (line.substr(0, saving.size()) == saving) {
      for (const auto& literal : split(line.substr(saving.size())).literals)
        FUZZ_CHECK(allowed.count(literal) == 1,
                   "the saved document's line shows each string as the every-URL redaction gives it");
    } else if (line.size() >= refused_head.size() + refused_tail.size() &&
               line.substr(0, refused_head.size()) == refused_head &&
               line.substr(line.size() - refused_tail.size()) == refused_tail) {
      const std::string shown(
          line.substr(refused_head.size(), line.size() - refused_head.size() - refused_tail.size()));
      FUZZ_CHECK(refused_shown.count(shown) == 1, "a refused endpoint is shown as the every-URL redaction gives it");
    } else {
      for (const auto& string : strings) {
        if (redact_passwords(string) != string)
          FUZZ_CHECK(line.find(string) == std::string::npos,
                     "no log line shows a string of the document with its password");
      }
    }
  }
}

}  // namespace settings_fuzzing
