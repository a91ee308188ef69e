// Texts that print URLs, made fit for the log: the password of every "user:password@host"
// is replaced by "<redacted>". Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace cloud::velkit {

// One URL; without a scheme the whole text up to its first "/" is taken as the authority.
std::string loggable_url(std::string_view url);

// A text with any number of URLs in it (each starting with a scheme and "://", its
// authority ending at the first "/", "?", "#", quote, blank or separator).
std::string loggable_urls(std::string_view text);

}  // namespace cloud::velkit
