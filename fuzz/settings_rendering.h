// What the settings fuzz targets check of the debug rendering of a settings document and of
// the log lines around a save: every string is printed as the one URL redaction gives it, and
// the rest of the rendering is FlatBuffers' own text.
#pragma once

#include <flatbuffers/minireflect.h>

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
// the strings, and each string as the URL redaction gives it (one without a password as it is).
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
    FUZZ_CHECK(shown.literals[i] == escaped(cloud::velkit::urls::redact_password(strings[i])),
               "every string of the rendering is printed as the URL redaction gives it");
}

// The log lines of a save of the received document `received` (unpacked, before the store
// drops the endpoints it refuses): each string that the "saving new settings: " line shows
// is a string of the document (or an endpoint in its one form) as the URL redaction gives it,
// and no other line shows a string in which the redaction hides a password, unless that
// string stands inside what another line rightly shows (a URL inside the path of another).
inline void check_log_lines(const std::vector<std::string>& texts, const cloud::settings::RemoteSettingsT& received) {
  const std::vector<std::string> strings = strings_in(received);
  std::set<std::string> allowed;
  std::vector<std::string> shown_elsewhere;
  for (const auto& text : strings) {
    const std::string redacted = cloud::velkit::urls::redact_password(text);
    allowed.insert(escaped(redacted));
    shown_elsewhere.push_back(redacted);
    if (const auto endpoint = cloud::velkit::urls::normalised_endpoint(text)) allowed.insert(escaped(*endpoint));
  }
  static constexpr std::string_view saving = "saving new settings: ";
  for (const auto& text : texts) {
    const std::size_t at = text.find(saving);
    if (at != std::string::npos) {
      for (const auto& literal : split(std::string_view(text).substr(at + saving.size())).literals)
        FUZZ_CHECK(allowed.count(literal) == 1,
                   "the saved document's line shows each string as the URL redaction gives it");
      continue;
    }
    for (const auto& string : strings) {
      if (string.empty() || cloud::velkit::urls::redact_password(string) == string) continue;  // no password in it
      if (text.find(string) == std::string::npos) continue;
      bool inside_a_shown_text = false;
      for (const auto& other : shown_elsewhere)
        inside_a_shown_text = inside_a_shown_text || other.find(string) != std::string::npos;
      FUZZ_CHECK(inside_a_shown_text, "no log line shows a string of the document with its password");
    }
  }
}

}  // namespace settings_fuzzing
