// The library's verdicts as the suite's answers: a URL category mask as a cl::UrlResult, a
// file verdict as a cl::FileResult, the texts the cloud bridge logs for them, and the refusal
// of a text from outside that cannot cross on as a C string. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nimbusd_client_ipc.pb.h"

namespace clsdk {

// Bit 30: EC_RECORD_NOT_FOUND, else EC_OK; bits 0 to 16 add the categories 1 to 17 and bit
// 17 adds UC_HOMEWORK, in ascending bit order; every other bit is ignored.
cl::UrlResult url_result_of(std::uint64_t verdict);
// What follows "check_url: <url>: " in the log: the result's text when it is not EC_OK, else
// "(" and the categories' texts joined by ", " and ")", else "OK".
std::string url_result_text(const cl::UrlResult& result);

// -1: EC_RECORD_NOT_FOUND; 0: EC_OK; 129, 130, 132 to 137: EC_OK with the virus type and
// name; anything else (131 included): EC_UNEXPECTED_ERROR. No virus but for a threat.
cl::FileResult file_result_of(std::int64_t verdict, const std::string& name);
// What follows "check_detection: <quoted path>" in the log: ": Unknown by cloud", ": Clean",
// ": <type text>: \"<name>\"" or ": Unexpected virusType=<n> virusName=\"<name>\"".
std::string file_result_text(std::int64_t verdict, const std::string& name);

// A text in double quotes, with '&' before a quote or an ampersand inside it.
std::string quoted(const std::string& text);

// A client's text (a file's path, a threat's name) as a log line shows it, as the library
// shows texts from outside: at most its first 256 bytes (never cut inside a UTF-8 character),
// then "...(N bytes more)" for what was left out.
std::string shown_text(std::string_view text);

// How refuse_nul_byte shows the text: as shown_text does, or as a URL (its password hidden).
enum class shown_as_t { text, url };

// A text from outside that crosses on as a C string (to the library, the system, the user
// database) is read there only up to its first NUL byte: one that holds a NUL would be taken
// as the text before it. Throws boost::system::system_error with EC_INVALID_ARGUMENT for such
// a text, "<what> holds a NUL byte at offset <n>: <the text as shown, escaped>" (escaped so
// that the NUL survives in the exception's text); returns for any other.
void refuse_nul_byte(std::string_view text, const char* what, shown_as_t shown_as = shown_as_t::text);

}  // namespace clsdk
