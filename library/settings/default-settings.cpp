#include "settings/default-settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/urls.h"
#include "qvlog/level.h"
#include "qvlog/log.h"

#ifndef VELINOR_DEFAULT_TLS_DIR
#define VELINOR_DEFAULT_TLS_DIR "/etc/tavro-nimbusd/tls"
#endif

namespace cloud::velkit::defaults {
namespace {

enum class read_result { ok, missing, failed };

// Reads a whole regular file. On failure `error` says why; the content is never logged.
read_result read_file(const std::string& path, std::string& out, std::string& error) {
  // Non-blocking, so that a named pipe in the folder is refused below instead of waiting
  // for a writer; reading a regular file is not affected.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return read_result::missing;
    error = std::strerror(errno);
    return read_result::failed;
  }
  struct ::stat st {};
  read_result result = read_result::ok;
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    result = read_result::failed;
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    result = read_result::failed;
  } else if (static_cast<std::size_t>(st.st_size) > max_tls_file_size) {
    error = "larger than " + std::to_string(max_tls_file_size) + " bytes";
    result = read_result::failed;
  } else {
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        result = read_result::failed;
        break;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      // The file may grow while it is read.
      if (text.size() > max_tls_file_size) {
        error = "larger than " + std::to_string(max_tls_file_size) + " bytes";
        result = read_result::failed;
        break;
      }
    }
    if (result == read_result::ok) out = std::move(text);
  }
  ::close(fd);
  return result;
}

// Reads one file into `value`; `note`, when given, says why the value stayed empty.
void load_one(const qvlog::sublogger& log, const std::string& dir, const char* file, const char* what, bool one_line,
              std::string& value, std::string* note = nullptr) {
  const std::string path = dir + "/" + file;
  std::string error;
  switch (read_file(path, value, error)) {
    case read_result::ok:
      if (one_line) {
        if (!value.empty() && value.back() == '\n') value.pop_back();
        if (!value.empty() && value.back() == '\r') value.pop_back();
      }
      QVLOG(log, qvlog::levels::dbg) << what << " loaded from " << path;
      if (value.empty() && note != nullptr) *note = path + " empty";
      break;
    case read_result::missing:
      QVLOG(log, qvlog::levels::dbg) << "no " << path << ", " << what << " left empty";
      if (note != nullptr) *note = path + " missing";
      break;
    case read_result::failed:
      value.clear();
      QVLOG(log, qvlog::levels::wrn) << "cannot read " << path << " (" << error << "), " << what << " left empty";
      if (note != nullptr) *note = path + " unreadable (" + error + ")";
      break;
  }
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string tls_dir() {
  const char* dir = std::getenv(tls_dir_variable);
  if (dir == nullptr || *dir == '\0') return VELINOR_DEFAULT_TLS_DIR;
  // A folder the operator named must be there: its files missing one by one would only
  // show as TLS failures much later.
  struct ::stat st {};
  if (::stat(dir, &st) != 0) {
    throw std::invalid_argument(std::string(tls_dir_variable) + " names " + dir +
                                ", which cannot be used: " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw std::invalid_argument(std::string(tls_dir_variable) + " names " + dir + ", which is not a directory");
  }
  return dir;
}

tls_material load_tls_material(const qvlog::sublogger& log, const std::string& dir) {
  tls_material tls;
  load_one(log, dir, "ca.pem", "CA certificates", false, tls.ca_certificates, &tls.ca_certificates_note);
  load_one(log, dir, "client.pem", "client certificate", false, tls.client_certificate, &tls.client_certificate_note);
  load_one(log, dir, "client.key", "client key", false, tls.client_key, &tls.client_key_note);
  tls.ca_certificates_origin = dir + "/ca.pem";
  tls.client_certificate_origin = dir + "/client.pem";
  tls.client_key_origin = dir + "/client.key";
  load_one(log, dir, "client.key.pass", "client key pass phrase", true, tls.key_password);
  load_one(log, dir, "fingerprint", "client fingerprint", true, tls.client_fingerprint);
  return tls;
}

std::vector<std::string> placeholder_endpoints() {
  std::vector<std::string> list;
  const struct {
    const char* host;
    int weight;
  } hosts[] = {{"cloud-a.velinor.invalid", 1},
               {"cloud-b.velinor.invalid", 2},
               {"cloud-c.velinor.invalid", 2},
               {"cloud-d.velinor.invalid", 5}};
  for (const auto& h : hosts) {
    for (int i = 0; i < h.weight; ++i)
      list.push_back(std::string("https://") + h.host + ":443");
  }
  return list;
}

std::vector<std::string> parse_endpoints(const std::string& text) {
  std::vector<std::string> list;
  std::size_t start = 0;
  std::size_t index = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string entry = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!entry.empty()) {
      // Only TLS endpoints in their one form: the bearer token must never travel in the
      // clear, and a path would end up in every query's URL. The entry itself is not
      // repeated: it may carry a password.
      auto endpoint = urls::normalised_endpoint(entry);
      if (!endpoint) {
        throw std::invalid_argument(std::string(endpoints_variable) + " entry " + std::to_string(index) +
                                    " is not an https://host[:port] URL");
      }
      list.push_back(std::move(*endpoint));
    }
    ++index;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (list.empty()) throw std::invalid_argument(std::string(endpoints_variable) + " names no endpoint");
  return list;
}

std::vector<std::string> endpoints(const qvlog::sublogger& log) {
  // Set but empty names no endpoint like "," does: the placeholders never resolve, so taking
  // them would only show as failed logins much later.
  const char* text = std::getenv(endpoints_variable);
  if (text == nullptr) return placeholder_endpoints();
  auto list = parse_endpoints(text);
  QVLOG(log, qvlog::levels::inf) << list.size() << " endpoints taken from " << endpoints_variable;
  return list;
}

std::vector<std::string> split_ca_text(const std::string& text) {
  std::vector<std::string> list;
  if (text.empty()) return list;
  std::size_t start = 0;
  for (;;) {
    const auto bar = text.find('|', start);
    if (bar == std::string::npos) {
      list.push_back(text.substr(start));
      return list;
    }
    list.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

}  // namespace cloud::velkit::defaults
