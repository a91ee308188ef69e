// The library's implementation of public_settings_iface: every operation goes unchanged to
// the settings hub, which it keeps alive until release(). Each operation is a unit of work
// of the log (qvlog::work_unit): the lines it writes reach the log handler when it returns.
#pragma once

#include <memory>

#include "settings/settings.h"
#include "velinor/public_settings_iface.h"

namespace cloud::velkit {

class public_settings final : public public_settings_iface {
 public:
  explicit public_settings(std::shared_ptr<settings> hub);
  ~public_settings() override;

  int reset_endpoints() override;
  int add_endpoint(const char* endpoint) override;
  int remove_endpoint(const char* endpoint) override;
  int set_credentials(const char* client_id, const char* system_info, client_platforms::Platforms platform,
                      bool beta) override;
  int set_ssl_ctx(const char* ca_certificate, const char* client_key, const char* client_certificate,
                  const char* key_password) override;
  int set_server_ssl_ctx(const char* ca_certificate) override;
  int set_client_ssl_ctx(const char* client_key, const char* client_certificate, const char* key_password) override;
  void release() override;
  int set_ssl_ctx_ex(const char** ca_certificates, unsigned long count, const char* client_key,
                     const char* client_certificate, const char* key_password) override;
  int set_server_ssl_ctx_ex(const char** ca_certificates, unsigned long count) override;

 private:
  std::shared_ptr<settings> hub_;
};

}  // namespace cloud::velkit
