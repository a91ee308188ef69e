// What a program does with its client at any time, and so also while it exits: the checks,
// a settings change and a payload send. Public headers only, so that the programs built
// against the shared library alone use it too.
#pragma once

#include "velinor/velinor_iface.h"

namespace facade_test {

// The level that only the calls at exit set: their line is "log level is set to 9".
constexpr qvlog::level exit_level = qvlog::levels::trc2;
inline const char* const exit_line = "log level is set to 9";

inline void everyday_calls(cloud::velkit::velinor_iface* client, const char* url) {
  using namespace cloud::velkit;
  check_url_result_iface* url_result = nullptr;
  client->check_url(url, &url_result, false);
  if (url_result != nullptr) url_result->release();
  url_result = nullptr;
  client->check_url_cached(url, &url_result);
  if (url_result != nullptr) url_result->release();
  check_detect_result_iface* detect_result = nullptr;
  client->check_detect("44d88612fea8a8f36de82e1278abb02f", &detect_result);
  if (detect_result != nullptr) detect_result->release();
  public_settings_iface* settings = client->settings();
  if (settings != nullptr) {
    settings->set_credentials("client-1", "linux test", client_platforms::pt_linux, false);
    settings->release();
  }
  const char payload[] = "exit";
  client->send_fb_payload("threat_detect", payload, sizeof payload);
}

}  // namespace facade_test
