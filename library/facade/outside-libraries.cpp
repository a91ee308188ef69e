#include "facade/outside-libraries.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

namespace cloud::velkit {

namespace {

struct outside_state {
  bool openssl_ready;
  CURLcode curl_ready;
};

// Trivially destructible, so exit never destroys it: a call at exit still finds it.
const outside_state& prepared() {
  static const outside_state state = [] {
    // The first initialisation of OpenSSL in the process decides whether its cleanup runs
    // at exit; libcurl's, below, would register it.
    const bool openssl_ready =
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) == 1;
    // Never paired with curl_global_cleanup: a call at exit may still run a transfer.
    return outside_state{openssl_ready, curl_global_init(CURL_GLOBAL_DEFAULT)};
  }();
  return state;
}

// As the library is loaded, before the static objects and exit handlers of the program that
// loads it are made.
__attribute__((constructor(101))) void prepare_at_load() {
  prepared();
}

}  // namespace

void prepare_outside_libraries() {
  const outside_state& state = prepared();
  if (!state.openssl_ready) throw std::runtime_error("OpenSSL could not be initialised");
  if (state.curl_ready != CURLE_OK) {
    throw std::runtime_error(std::string("libcurl could not be initialised: ") + curl_easy_strerror(state.curl_ready));
  }
}

}  // namespace cloud::velkit
