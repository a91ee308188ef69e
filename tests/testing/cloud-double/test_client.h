// Clients that are not the library's, for driving the cloud double in tests: a plain
// libcurl client (easy and multi), a temporary folder holding the test PKI's files, and a
// runner for the command-line tools (curl, nghttp, openssl s_client).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cloud_double_test {

// A fresh folder under the system temp folder, removed with the object.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct curl_options {
  long http_version = CURL_HTTP_VERSION_2TLS;  // CURL_HTTP_VERSION_1_1 for HTTP/1.1
  std::string ca_file;                         // empty: no CA at all (verification fails)
  std::string cert_file;                       // empty: no client certificate
  std::string key_file;
  std::string key_pass;
  std::optional<std::string> fingerprint;  // sent as ClientHello extension 60001
  std::string bearer;                      // "Authorization: Bearer ..." when not empty
  std::chrono::milliseconds timeout{20000};
  long tls_max = 0;  // CURL_SSLVERSION_MAX_TLSv1_2 and the like; 0 leaves the default
  long tls_min = CURL_SSLVERSION_TLSv1_2;
};

struct curl_result {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  long http_version = 0;  // CURL_HTTP_VERSION_2_0, CURL_HTTP_VERSION_1_1
  std::string error;
};

// Sets up an easy handle for one POST of `body` to `url`; the caller owns the handle.
CURL* make_post(const std::string& url, const std::string& body, const curl_options& options, curl_result& result);
void finish(CURL* easy, CURLcode code, curl_result& result);

curl_result post(const std::string& url, const std::string& body, const curl_options& options);

// POSTs `bodies` one after the other on one easy handle, so libcurl reuses its connection
// while the server keeps it.
std::vector<curl_result> post_sequence(const std::string& url, const std::vector<std::string>& bodies,
                                       const curl_options& options);

// POSTs `bodies` concurrently over one multiplexed connection (libcurl multi).
std::vector<curl_result> post_parallel(const std::string& url, const std::vector<std::string>& bodies,
                                       const curl_options& options);

struct command_result {
  int exit_status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a command line through /bin/sh, with stdin from /dev/null unless `input` is given.
command_result run_command(const std::string& command_line, const std::string& input = "");

}  // namespace cloud_double_test
