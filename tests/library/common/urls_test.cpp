// The library's one password redaction of URLs and its one endpoint form.
#include "common/urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using cloud::velkit::urls::normalised_endpoint;
using cloud::velkit::urls::redact_password;

TEST(UrlRedaction, ThePasswordIsHiddenWhateverItHolds) {
  const struct {
    std::string url;
    std::string logged;
  } cases[] = {
      {"https://h.example:443", "https://h.example:443"},
      {"https://u:p@h.example:443/x", "https://u:<redacted>@h.example:443/x"},
      {"https://u@h.example:443", "https://u@h.example:443"},
      {"https://h.example/p?q=a:b@c", "https://h.example/p?q=a:b@c"},
      {"https://h.example?q=a:b@c", "https://h.example?q=a:b@c"},
      {"https://h.example#a:b@c", "https://h.example#a:b@c"},
      {"", ""},
      {"u:p@h.example:443", "u:<redacted>@h.example:443"},
      {"u:p@h.example/a://b:c@d", "u:<redacted>@h.example/a://b:c@d"},
      // Separators and quotes inside the password do not end the authority.
      {"https://user:pa;ss@host", "https://user:<redacted>@host"},
      {"https://user:pa,ss@host:1/", "https://user:<redacted>@host:1/"},
      {"https://user:pa\"ss@host", "https://user:<redacted>@host"},
      {"https://user:pa\\\"ss@host", "https://user:<redacted>@host"},
      {"https://user:p a]s}s@host", "https://user:<redacted>@host"},
      {"https://user:p@ss@host", "https://user:<redacted>@host"},
      {"https://user:@host", "https://user:<redacted>@host"},
      {"https://:secret@host", "https://:<redacted>@host"},
      {"wss://b:2@y:2/z", "wss://b:<redacted>@y:2/z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_password(c.url), c.logged) << c.url;
}

TEST(Endpoints, OnlyHttpsHostAndPortWithATrailingSlashDropped) {
  const struct {
    std::string text;
    std::optional<std::string> endpoint;
  } cases[] = {
      {"https://h.example:443", "https://h.example:443"},
      {"https://h.example", "https://h.example"},
      {"https://h.example:443/", "https://h.example:443"},
      {"https://localhost:1/", "https://localhost:1"},
      {"https://127.0.0.1:65535", "https://127.0.0.1:65535"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://[::1]", "https://[::1]"},
      {"http://h.example:443", std::nullopt},
      {"HTTPS://h.example:443", std::nullopt},
      {"ftp://h.example", std::nullopt},
      {"h.example:443", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://h.example:", std::nullopt},
      {"https://h.example:0", std::nullopt},
      {"https://h.example:65536", std::nullopt},
      {"https://h.example:443//", std::nullopt},
      {"https://h.example:443/ver1", std::nullopt},
      {"https://h.example/path/", std::nullopt},
      {"https://h.example?x", std::nullopt},
      {"https://h.example#x", std::nullopt},
      {"https://u:p@h.example", std::nullopt},
      {"https://h.example :443", std::nullopt},
      {" https://h.example", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[zz::1]", std::nullopt},
      {"https://-h.example", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalised_endpoint(c.text), c.endpoint) << c.text;
}

}  // namespace
