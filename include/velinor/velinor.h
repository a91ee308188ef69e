// The library's exported facade: the implementation of velinor_iface that CreateVelinor
// builds. It turns C strings and byte buffers into the library's own types, checks the few
// null arguments it is designed to check and forwards everything to the client
// implementation. An embedding program uses it through velinor_iface and frees it with
// release(), never with delete.
#pragma once

#include <cstdint>
#include <memory>

#include "velinor/export.h"
#include "velinor/platforms.h"
#include "velinor/velinor_iface.h"

namespace cloud::velkit {

class velinor_impl;

class VELINOR_API velinor : public velinor_iface {
 public:
  // Builds and starts every component, then stores the credentials through a settings
  // object. Throws what the construction throws (CreateVelinor turns it into the last error).
  velinor(const char* client_id, const char* system_info, client_platforms::Platforms platform, bool beta);
  ~velinor() override;
  velinor(const velinor&) = delete;
  velinor& operator=(const velinor&) = delete;

  int check_detect(const char* hash, check_detect_result_iface** result) override;
  int check_url(const char* url, check_url_result_iface** result, bool resolve) override;
  int check_url(const char* url, addrinfo* addresses, check_url_result_iface** result) override;
  int set_log_handler(log_handler_iface* handler) override;
  int reset_log_handler() override;
  int set_log_level(qvlog::level level) override;
  int connect() override;
  int async_connect() override;
  void stop() override;
  public_settings_iface* settings() const override;
  int send_fb_payload(const char* name, const char* data, std::uint64_t size) override;
  int send_proto_payload(const char* name, const char* data, std::uint64_t size) override;
  int send_wsc_report(const char* text, std::uint32_t number) override;
  void release() override;
  int set_log_handler_ex(log_handler_iface* handler, const char* pattern) override;
  int set_log_mode(qvlog::log_mode mode) override;
  int check_url_with_metadata(check_url_result_iface** result, const char* url, const char* metadata,
                              std::uint64_t metadata_size, bool resolve) override;
  int check_url_with_metadata(check_url_result_iface** result, const char* url, const char* metadata,
                              std::uint64_t metadata_size, addrinfo* addresses) override;
  int check_url_cached(const char* url, check_url_result_iface** result) override;
  int check_detect_cached(const char* hash, check_detect_result_iface** result) override;
  int check_tls_material() override;

 private:
  std::unique_ptr<velinor_impl> impl_;  // never null once constructed
};

}  // namespace cloud::velkit
