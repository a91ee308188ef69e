// What the settings fuzz targets check of the debug rendering of a settings document and of
// the log lines around a save: every string is printed as the every-URL redaction gives it,
// cut after its first 256 bytes as documented, the rendering stops at its documented bound
// between two pieces, and the rest of the rendering is FlatBuffers' own text.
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
#include "settings/settings-store.h"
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

// How a string of the document shows in the rendering (before it is escaped) and in a refused
// endpoint's warning: redacted, then,
// when longer than the bound, cut at it, moved back to the start of a UTF-8 character that
// the cut would split, or on past a "<redacted>" marker that it would split, and followed by
// how many bytes were left out.
inline std::string expected_shown(const std::string& text) {
  static constexpr std::string_view marker = "<redacted>";
  const std::string redacted = cloud::velkit::urls::redact_passwords(text);
  const std::size_t bound = cloud::velkit::urls::max_logged_text_bytes;
  if (redacted.size() <= bound) return redacted;
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(redacted[i]) & 0xc0) == 0x80; };
  const auto lead = [&](std::size_t i) { return (static_cast<unsigned char>(redacted[i]) & 0xc0) == 0xc0; };
  std::size_t cut = bound;
  if (continuation(bound)) {
    for (std::size_t i = bound - 1; i + 3 >= bound; --i) {
      if (lead(i)) {
        cut = i;
        break;
      }
      if (!continuation(i)) break;
    }
  }
  for (std::size_t i = bound - (marker.size() - 1); i < bound; ++i) {
    if (redacted.compare(i, marker.size(), marker) == 0) cut = i + marker.size();
  }
  const std::size_t left_out = redacted.size() - cut;
  return redacted.substr(0, cut) + "...(" + std::to_string(left_out) + (left_out == 1 ? " byte more)" : " bytes more)");
}

// The same between the quotes of the rendering.
inline std::string expected_literal(const std::string& text) {
  return escaped(expected_shown(text));
}

// A rendering split into its string literals (as written, without their quotes) and the
// rest, where each literal is left as "". Outside its literals a rendering holds no quote.
struct split_rendering {
  std::string skeleton;
  std::vector<std::string> literals;
  bool literal_open = false;  // the text ends inside a literal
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
    out.literal_open = i >= text.size();
    out.skeleton += "\"\"";
    out.literals.push_back(std::move(literal));
  }
  return out;
}

// The rendering of `remote`, against FlatBuffers' own rendering of it: unbounded, the same
// text outside the strings, and each string as expected_literal gives it; with the bound,
// the same text, or the part of it up to a boundary between two pieces within the bound
// (never inside a string) followed by how many bytes were left out.
inline void check_rendering(const std::string& rendering, const cloud::settings::RemoteSettingsT& remote) {
  using cloud::velkit::settings_store;
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(cloud::settings::RemoteSettings::Pack(fbb, &remote));
  const std::string plain =
      flatbuffers::FlatBufferToString(fbb.GetBufferPointer(), cloud::settings::RemoteSettingsTypeTable());
  const std::string whole = settings_store::loggable_rendering(remote, std::string::npos);
  const split_rendering shown = split(whole);
  FUZZ_CHECK(shown.skeleton == split(plain).skeleton, "outside its strings the rendering is FlatBuffers' own");
  const std::vector<std::string> strings = strings_in(fbb.GetBufferPointer());
  FUZZ_CHECK(shown.literals.size() == strings.size(), "the rendering shows every string once");
  for (std::size_t i = 0; i < strings.size(); ++i)
    FUZZ_CHECK(shown.literals[i] == expected_literal(strings[i]),
               "every string of the rendering is printed redacted, cut as documented");

  if (whole.size() <= settings_store::max_logged_rendering_bytes) {
    FUZZ_CHECK(rendering == whole, "a rendering within the bound is whole");
    return;
  }
  const std::size_t tail = rendering.rfind(" ...(");
  FUZZ_CHECK(tail != std::string::npos && tail <= settings_store::max_logged_rendering_bytes,
             "a rendering past the bound stops within it");
  const std::size_t left_out = whole.size() - tail;
  FUZZ_CHECK(whole.compare(0, tail, rendering, 0, tail) == 0 &&
                 rendering.substr(tail) ==
                     " ...(" + std::to_string(left_out) + (left_out == 1 ? " byte more)" : " bytes more)"),
             "a rendering past the bound is its beginning and says how much it left out");
  FUZZ_CHECK(!split(rendering.substr(0, tail)).literal_open, "the bound never cuts a string");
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
// is a string of the document (or an endpoint in its one form) as expected_literal gives it;
// a refused endpoint's warning shows the endpoint as expected_shown gives it; no other line
// shows a string of the document in which the redaction hides a password.
inline void check_log_lines(const std::vector<std::string>& texts, const cloud::settings::RemoteSettingsT& received) {
  using cloud::velkit::urls::redact_passwords;
  const std::vector<std::string> strings = strings_in(received);
  std::set<std::string> allowed;
  for (const auto& text : strings) {
    allowed.insert(expected_literal(text));
    if (const auto endpoint = cloud::velkit::urls::normalised_endpoint(text))
      allowed.insert(expected_literal(*endpoint));
  }
  std::set<std::string> refused_shown;
  if (received.connection) {
    for (const auto& endpoint : received.connection->endpoints)
      refused_shown.insert(expected_shown(endpoint));
  }
  static const std::string refused_head = "endpoint ";
  static const std::string refused_tail =
      std::string(" of the service is not an ") + cloud::velkit::urls::endpoint_form + " URL and is skipped";
  for (const auto& text : texts) {
    const std::string_view line = without_source_prefix(text);
    if (line.substr(0, saving.size()) == saving) {
      const split_rendering shown = split(line.substr(saving.size()));
      FUZZ_CHECK(!shown.literal_open, "the saved document's line never ends inside a string");
      for (const auto& literal : shown.literals)
        FUZZ_CHECK(allowed.count(literal) == 1,
                   "the saved document's line shows each string redacted, cut as documented");
    } else if (line.size() >= refused_head.size() + refused_tail.size() &&
               line.substr(0, refused_head.size()) == refused_head &&
               line.substr(line.size() - refused_tail.size()) == refused_tail) {
      const std::string shown(
          line.substr(refused_head.size(), line.size() - refused_head.size() - refused_tail.size()));
      FUZZ_CHECK(refused_shown.count(shown) == 1, "a refused endpoint is shown redacted, cut as documented");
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
