/*
 * A small libcurl client that tests use to reach the cloud double over real TLS, together with a
 * temporary folder and a shell command runner. make_post builds an easy handle from curl_options
 * and attaches a heap-allocated easy_state through CURLOPT_PRIVATE, which holds the header list,
 * the error buffer and the fingerprint bytes. finish copies the outcome into a curl_result and
 * frees both the state and the handle. post, post_sequence and post_parallel all pair these two
 * calls: one handle performed once, one handle reused for several bodies, or many handles run
 * together in a multi handle.
 */
#include "test_client.h"

#include <openssl/ssl.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace cloud_double_test {
namespace {

// Global libcurl setup, made once by the function-local static in ensure_global before the first
// handle is created.
struct curl_global {
  curl_global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_global() {
  static curl_global once;
}

// Write callback: appends each chunk to the curl_result given as WRITEDATA. Returning the full
// size tells libcurl the data was taken; a smaller return would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<curl_result*>(user)->body.append(data, size * count);
  return size * count;
}

// Per-handle data that must outlive make_post, because libcurl keeps pointers to the header list,
// the error buffer and the fingerprint string until finish frees them.
struct easy_state {
  std::string fingerprint;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = "";
};

// OpenSSL custom-extension add callback: points the extension data at the fingerprint string's
// bytes without copying them; returning 1 puts the extension into the ClientHello.
int add_fingerprint(SSL*, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t, int*,
                    void* arg) {
  const auto* fp = static_cast<const std::string*>(arg);
  *out = reinterpret_cast<const unsigned char*>(fp->data());
  *outlen = fp->size();
  return 1;
}

CURLcode install_fingerprint(CURL*, void* ssl_ctx, void* arg) {
  // Registers the extension number 60001 for the ClientHello only, with no free or parse
  // callbacks, on the SSL_CTX that libcurl hands in; arg is the fingerprint string held in the
  // handle's easy_state.
  if (SSL_CTX_add_custom_ext(static_cast<SSL_CTX*>(ssl_ctx), 60001, SSL_EXT_CLIENT_HELLO, add_fingerprint, nullptr, arg,
                             nullptr, nullptr) != 1) {
    // Returning an error makes libcurl fail the transfer instead of connecting without the
    // extension.
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

temp_dir::temp_dir() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why pattern is a mutable std::string
  // and its data() is passed.
  std::string pattern = (std::filesystem::temp_directory_path() / "cdtXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

CURL* make_post(const std::string& url, const std::string& body, const curl_options& options, curl_result& result) {
  ensure_global();
  CURL* easy = curl_easy_init();
  // Allocated here and freed in finish, which finds it again through CURLINFO_PRIVATE, so every
  // handle made here must reach finish exactly once.
  auto* state = new easy_state;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, state);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // The size is set before COPYPOSTFIELDS so libcurl copies that many bytes instead of stopping at
  // the first NUL.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, options.http_version);
  // libcurl takes the minimum version and the maximum version as separate parts of one value,
  // hence the OR; a tls_max of 0 leaves the maximum at its default.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, options.tls_min | options.tls_max);
  // An empty ca_file passes nullptr and clears the default bundle; with CAPATH also cleared, no CA
  // is trusted and verification fails.
  curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.empty() ? nullptr : options.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.cert_file.empty()) curl_easy_setopt(easy, CURLOPT_SSLCERT, options.cert_file.c_str());
  if (!options.key_file.empty()) curl_easy_setopt(easy, CURLOPT_SSLKEY, options.key_file.c_str());
  if (!options.key_pass.empty()) curl_easy_setopt(easy, CURLOPT_KEYPASSWD, options.key_pass.c_str());
  if (options.fingerprint) {
    // Copied into the state so the pointer given as SSL_CTX_DATA stays valid after options is
    // gone.
    state->fingerprint = *options.fingerprint;
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, install_fingerprint);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state->fingerprint);
  }
  state->headers = curl_slist_append(state->headers, "Content-Type: application/json");
  state->headers = curl_slist_append(state->headers, "Accept: application/json");
  if (!options.bearer.empty()) {
    state->headers = curl_slist_append(state->headers, ("Authorization: Bearer " + options.bearer).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  // The body is collected into the caller's result, which must stay alive until finish has run.
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error);
  // Keeps libcurl from using signals for its time-outs, which matters when several threads post at
  // once.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Makes a handle in a multi handle wait for a connection that can multiplex instead of opening a
  // new one; post_parallel depends on this.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  return easy;
}

void finish(CURL* easy, CURLcode code, curl_result& result) {
  easy_state* state = nullptr;
  // Recovers the easy_state stored as CURLOPT_PRIVATE in make_post.
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&state));
  result.code = code;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &result.http_version);
  // The error buffer holds more detail when libcurl filled it; otherwise the generic text for the
  // code is used.
  result.error = state->error[0] != '\0' ? state->error : curl_easy_strerror(code);
  curl_slist_free_all(state->headers);
  delete state;
  curl_easy_cleanup(easy);
}

curl_result post(const std::string& url, const std::string& body, const curl_options& options) {
  curl_result result;
  CURL* easy = make_post(url, body, options, result);
  const CURLcode code = curl_easy_perform(easy);
  finish(easy, code, result);
  return result;
}

std::vector<curl_result> post_sequence(const std::string& url, const std::vector<std::string>& bodies,
                                       const curl_options& options) {
  // One result per body, sized in advance so the addresses given as WRITEDATA never move.
  std::vector<curl_result> results(bodies.size());
  if (bodies.empty()) return results;
  // The handle is created with the first body; the loop then sets the body and the result target
  // again for every request, the first included.
  CURL* easy = make_post(url, bodies[0], options, results[0]);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &results[i]);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodies[i].size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, bodies[i].c_str());
    const CURLcode code = curl_easy_perform(easy);
    results[i].code = code;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &results[i].status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &results[i].http_version);
    results[i].error = curl_easy_strerror(code);
  }
  curl_result last = results.back();
  // The handle and its state are freed once, after all bodies, and finish fills the last result
  // from the handle a second time.
  finish(easy, last.code, results.back());
  return results;
}

std::vector<curl_result> post_parallel(const std::string& url, const std::vector<std::string>& bodies,
                                       const curl_options& options) {
  ensure_global();
  std::vector<curl_result> results(bodies.size());
  CURLM* multi = curl_multi_init();
  // Multiplexing, with at most one connection per host, puts every easy handle onto one HTTP/2
  // connection as separate streams.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  std::vector<CURL*> handles;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    CURL* easy = make_post(url, bodies[i], options, results[i]);
    handles.push_back(easy);
    curl_multi_add_handle(multi, easy);
  }
  int running = 1;
  // running starts at 1 so the loop is entered; between perform calls, curl_multi_poll waits up to
  // 100 ms for activity.
  while (running > 0) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  // Each finished transfer yields one DONE message; its handle is matched by pointer to find the
  // right result slot.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message is freed with its handle's removal: copy what it says first.
    CURL* done = msg->easy_handle;
    const CURLcode code = msg->data.result;
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (handles[i] == done) {
        curl_multi_remove_handle(multi, done);
        finish(done, code, results[i]);
        // Setting the slot to null keeps the loop below from finishing the same handle a second
        // time.
        handles[i] = nullptr;
        break;
      }
    }
  }
  // A handle that got no DONE message is finished as aborted, so its state and handle are still
  // freed.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (handles[i] != nullptr) {
      curl_multi_remove_handle(multi, handles[i]);
      finish(handles[i], CURLE_ABORTED_BY_CALLBACK, results[i]);
    }
  }
  curl_multi_cleanup(multi);
  return results;
}

command_result run_command(const std::string& command_line, const std::string& input) {
  temp_dir dir;
  const std::string in_file = dir.file("stdin");
  // The input is passed through a file because the popen pipe is used only to read output.
  std::ofstream(in_file, std::ios::binary) << input;
  // The subshell makes the redirections apply to the whole command line, even one with several
  // commands, and 2>&1 merges stderr into the captured output.
  const std::string full = "( " + command_line + " ) < " + in_file + " 2>&1";
  command_result result;
  FILE* pipe = popen(full.c_str(), "r");
  // If the shell cannot be started, exit_status stays -1 and output stays empty.
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
    result.output.append(buf.data(), n);
  const int status = pclose(pipe);
  // A command ended by a signal also reports -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace cloud_double_test
