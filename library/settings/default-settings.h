// The compiled-in values of the default settings document that do not come from the
// schema: the log pattern, the endpoint list and the client's TLS material. No key material
// is compiled in: the TLS material and an endpoint list are read from the environment when
// the settings are created. A variable that is set but cannot be used fails the creation; a
// TLS file that is missing or cannot be read leaves its value empty with a log line.
#pragma once

#include <string>
#include <vector>

#include "qvlog/sink.h"

namespace cloud::velkit::defaults {

// Layout of the log lines handed to the embedding program's log callback.
inline constexpr char log_pattern[] = "%d{%Y-%b-%d %H:%M:%S.%f{6}} [%4p] [%5t] [%c] %m";

// Names the folder of ca.pem, client.pem, client.key, client.key.pass and fingerprint.
inline constexpr char tls_dir_variable[] = "VELINOR_TLS_DIR";
// Comma-separated https://host[:port] URLs that replace the placeholder endpoints.
inline constexpr char endpoints_variable[] = "VELINOR_ENDPOINTS";

// A file larger than this is not TLS material; it is refused and its value left empty.
inline constexpr std::size_t max_tls_file_size = 1 << 20;

struct tls_material {
  std::string ca_certificates;  // one or more PEM blocks
  std::string client_key;
  std::string client_certificate;
  std::string key_password;
  std::string client_fingerprint;
  // Why a value that a connection needs stayed empty: "<dir>/ca.pem missing", "<dir>/ca.pem
  // unreadable (<reason>)" or "<dir>/ca.pem empty"; empty when the file gave a value.
  std::string ca_certificates_note;
  std::string client_key_note;
  std::string client_certificate_note;
  // The files the three values were read from (also when they stayed empty).
  std::string ca_certificates_origin;
  std::string client_key_origin;
  std::string client_certificate_origin;
};

// The folder named by VELINOR_TLS_DIR, or the one configured at build time when it is unset
// or empty. A named folder that does not exist or is not a folder throws
// std::invalid_argument naming the variable and the problem.
std::string tls_dir();

// Reads the TLS material from `dir`. A missing file is logged at debug level, a file that
// cannot be read at warning level (never its content); either leaves its value empty, and for
// the CA certificates, the client certificate and the client key a note names the file and
// why. The one-line files (pass phrase, fingerprint) lose one trailing line break.
tls_material load_tls_material(const qvlog::sublogger& log, const std::string& dir);

// The ten placeholder endpoints under the reserved .invalid domain: four hosts, named
// once, twice, twice and five times.
std::vector<std::string> placeholder_endpoints();

// The endpoints named by VELINOR_ENDPOINTS, or the placeholders when it is unset. Entries
// are trimmed of blanks; empty entries are skipped and a trailing "/" is dropped. An entry
// that is not an https://host[:port] URL, or a value that names no endpoint (the empty value
// included), throws std::invalid_argument naming the variable (and the entry's position,
// never the entry: it may carry a password): what the operator configured is never silently
// replaced.
std::vector<std::string> endpoints(const qvlog::sublogger& log);
std::vector<std::string> parse_endpoints(const std::string& text);

// The CA text split at every "|"; consecutive separators give empty strings, an empty text
// gives an empty list.
std::vector<std::string> split_ca_text(const std::string& text);

}  // namespace cloud::velkit::defaults
