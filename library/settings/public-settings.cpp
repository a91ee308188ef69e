/*
 * Forwards each call of the public settings interface to the shared settings object it holds and
 * returns that object's int result unchanged. Every forwarding method keeps a qvlog::work_unit
 * alive for the whole call to the hub. release() ends the object by deleting itself.
 */
#include "settings/public-settings.h"

#include <utility>

#include "qvlog/work_unit.h"

namespace cloud::velkit {

// The hub is shared, so the settings stay alive for as long as any other owner holds them. Every
// method dereferences it, so it must not be null.
public_settings::public_settings(std::shared_ptr<settings> hub) : hub_(std::move(hub)) {}

public_settings::~public_settings() = default;

int public_settings::reset_endpoints() {
  // The unit is held as a local, so it spans the hub's call from before it starts until it has
  // returned.
  const qvlog::work_unit unit;
  return hub_->reset_endpoints();
}

int public_settings::add_endpoint(const char* endpoint) {
  const qvlog::work_unit unit;
  return hub_->add_endpoint(endpoint);
}

int public_settings::remove_endpoint(const char* endpoint) {
  const qvlog::work_unit unit;
  return hub_->remove_endpoint(endpoint);
}

int public_settings::set_credentials(const char* client_id, const char* system_info,
                                     client_platforms::Platforms platform, bool beta) {
  const qvlog::work_unit unit;
  return hub_->set_credentials(client_id, system_info, platform, beta);
}

int public_settings::set_ssl_ctx(const char* ca_certificate, const char* client_key, const char* client_certificate,
                                 const char* key_password) {
  const qvlog::work_unit unit;
  return hub_->set_ssl_ctx(ca_certificate, client_key, client_certificate, key_password);
}

int public_settings::set_server_ssl_ctx(const char* ca_certificate) {
  const qvlog::work_unit unit;
  return hub_->set_server_ssl_ctx(ca_certificate);
}

int public_settings::set_client_ssl_ctx(const char* client_key, const char* client_certificate,
                                        const char* key_password) {
  const qvlog::work_unit unit;
  return hub_->set_client_ssl_ctx(client_key, client_certificate, key_password);
}

void public_settings::release() {
  // The object must have been created with new. After this call neither it nor any pointer to it
  // may be used; its destruction drops only its own reference to the hub.
  delete this;
}

int public_settings::set_ssl_ctx_ex(const char** ca_certificates, unsigned long count, const char* client_key,
                                    const char* client_certificate, const char* key_password) {
  const qvlog::work_unit unit;
  // The array and its count are passed on as given; this layer checks neither.
  return hub_->set_ssl_ctx_ex(ca_certificates, count, client_key, client_certificate, key_password);
}

int public_settings::set_server_ssl_ctx_ex(const char** ca_certificates, unsigned long count) {
  const qvlog::work_unit unit;
  return hub_->set_server_ssl_ctx_ex(ca_certificates, count);
}

}  // namespace cloud::velkit
