// Keeps secrets out of the REST transport's log lines: the bearer token of a request's
// Authorization header and the token inside an authenticate reply (a URL's password is
// hidden by common/urls.h). Pure functions on copies of the text; any thread.
#pragma once

#include <string>

namespace cloud::velkit::redaction {

// Every "Authorization:" value (any letter case, anywhere in the text, as header lines and
// libcurl's information lines show it) up to the line end or a closing "]" becomes
// "Bearer <redacted>".
std::string redact_authorization(std::string text);

// Every JSON string value under the authenticate reply's token key becomes "<redacted>"; a
// value cut off by the end of the text is redacted to the end.
std::string redact_token_value(std::string text);

// Both of the above.
std::string redact_secrets(std::string text);

}  // namespace cloud::velkit::redaction
