// The two rules every URL of the library follows: the one way a URL's password is hidden
// before the URL (or a text holding URLs) reaches a log line, and the one form of a service
// endpoint. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cloud::velkit::urls {

// What stands in a printed URL where its password was.
inline constexpr std::string_view redaction_marker = "<redacted>";

// The URL with the password of its "user:password@" part replaced by "<redacted>";
// unchanged when it has none. The authority starts after "scheme://" (or at the start of a
// text without a scheme) and ends only at the first "/", "?" or "#", so a password may hold
// any other character (",", ";", quotes, backslashes, "@"): the userinfo runs to the last
// "@" of the authority. Whatever the URL parser (url_tools::parsed_uri) reads as the
// password is hidden too, whatever precedes it: blanks or control bytes, an odd or
// missing scheme, "//", "http:/" ("http:/u:pw@h" gives "http:/<redacted>@h"). Linear in
// the length of the URL.
std::string redact_password(std::string_view url);

// A text that may hold any number of URLs (a list separated by blanks or commas, a URL in
// another's path or query, a settings value, a text given where an endpoint belongs) with
// the password of every one of them replaced by "<redacted>": what redact_password hides,
// the "user:password@" part after every "scheme://" (to the last "@" of that authority),
// and whatever the URL parser reads as the password in the text from its start or from any
// other position but a ":" (no URL starts there) to its end or to any blank, control byte,
// '"', "'", "," or ";". Of a single URL it hides what redact_password hides and, beyond
// that, only what reads as a password from another position (a "u:pw@h" in its path or
// query). What it prints is a fixed point: a password hidden can uncover another in the
// printed text (the delimiter that ended it is gone), and that one is hidden too, however
// long the chain, so redacting the result again changes nothing. Linear in the length of the
// text. Lines that print such a text use it; lines that print one URL (an endpoint of the
// list, a URL to check) use redact_password.
std::string redact_passwords(std::string_view text);

// How many bytes of a text from outside (a string of the service's settings, a value given
// where an endpoint belongs) a log line shows at most.
inline constexpr std::size_t max_logged_text_bytes = 256;

// What follows a text that was cut: "...(N bytes more)" ("1 byte more" for one).
std::string bytes_more(std::size_t left_out);

// Where a text is cut to at most max_logged_text_bytes bytes without splitting a UTF-8
// character: that size, or the start of the character that it would split. For a longer text.
std::size_t character_cut(std::string_view text);

// A text from outside as a log line shows it: redact_passwords(text), then cut to its first
// max_logged_text_bytes bytes (never inside a UTF-8 character, and a "<redacted>" marker
// that the cut would split is shown whole) followed by bytes_more of what was left out; a
// text that such a marker ends is shown whole. Linear in the length of the text.
std::string logged_text(std::string_view text);

// A service endpoint in its one form, "https://host[:port]": a host name or a bracketed
// IPv6 literal, an optional port of 1 to 65535, and nothing else. A single trailing "/" is
// dropped; anything else (another scheme, a user, a path, a query, an empty host, blanks)
// gives no value.
std::optional<std::string> normalised_endpoint(std::string_view text);

// The text every refusal of an endpoint logs after the (redacted) URL.
inline constexpr char endpoint_form[] = "https://host[:port]";

}  // namespace cloud::velkit::urls
