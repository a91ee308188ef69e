// The settings that an embedding program sets: the endpoint list, the credentials and the
// TLS material. Objects come from the library's facade, one per call, and are freed only
// through release(). The order of the virtual operations is part of the calling contract:
// new operations go at the end, never in between.
//
// Setting the library up for a service (before connect()):
//   1. reset_endpoints(), then add_endpoint() for each of the service's endpoints. The list
//      starts with compiled-in placeholder endpoints under the reserved ".invalid" domain (or
//      with the VELINOR_ENDPOINTS list, when that variable is set at creation); adding without
//      resetting first keeps the placeholders in the rotation, and a connect that lands on one
//      fails to log in (every check then answers rc::token_expired).
//   2. set_credentials().
//   3. The TLS material, as PEM texts (the contents of the files, not file paths): the CA
//      certificates that sign the service's certificate, and the client certificate and key
//      the service expects. Without these setters the library uses what it loaded at creation
//      from VELINOR_TLS_DIR (ca.pem, client.pem, client.key, client.key.pass).
// The service may replace the endpoint list later through its own settings; credentials and
// TLS material stay as set.
#pragma once

#include "velinor/export.h"
#include "velinor/platforms.h"

namespace cloud::velkit {

// Every int result is a cloud::velkit::rc value ("velinor/rc.h"): 0 success, 4 internal
// error (also a null text that the setter needs: set_credentials' client id and system
// information, set_client_ssl_ctx's key and certificate, set_server_ssl_ctx's CA), 6 invalid
// parameter (a null, empty or malformed endpoint). No operation throws. The setters store the
// texts without reading them: TLS material that is not PEM text is taken (0) and fails the
// next connect() with 1, whose error line names the setter and the fault.
//
// A TLS setter called while the client is connected (after connect() or async_connect(),
// before stop()) also connects anew at once, on the caller's thread, as connect() does: it
// returns once that attempt is over, and the attempt's lines are written during the call.
// Material that does not load fails that attempt with its error line ("failed to apply
// cloud.settings.SSLT change to connector because of ..."), the setter still answers 0, the
// working connection stays (checks keep answering over it, with the material it was made
// with) and the next connect() answers 1 until material that loads is set. Material that
// loads replaces the connection's: a login the service refuses with it fails as connect()'s
// would ("failed to connect to <endpoint> because of <reason>", tried again after a delay),
// and the checks go over the new connection with the token of the last login that
// succeeded (CAs that do not verify the service's certificate fail them with 1, not 5).
class VELINOR_API public_settings_iface {
 public:
  virtual ~public_settings_iface() = default;

  // Empties the endpoint list.
  virtual int reset_endpoints() = 0;
  // Appends an endpoint (https://host or https://host:port; a trailing "/" is dropped) unless
  // it is already in the list. Any other form is refused with rc::invalid_parameter_error.
  virtual int add_endpoint(const char* endpoint) = 0;
  // Removes the first occurrence of an endpoint.
  virtual int remove_endpoint(const char* endpoint) = 0;
  virtual int set_credentials(const char* client_id, const char* system_info, client_platforms::Platforms platform,
                              bool beta) = 0;
  // PEM texts (the files' contents, not their names); a null key, certificate or password
  // keeps the current one. Mind the order: the key comes before the certificate.
  virtual int set_ssl_ctx(const char* ca_certificate, const char* client_key, const char* client_certificate,
                          const char* key_password) = 0;
  virtual int set_server_ssl_ctx(const char* ca_certificate) = 0;
  // A null password keeps the current one.
  virtual int set_client_ssl_ctx(const char* client_key, const char* client_certificate, const char* key_password) = 0;
  // Destroys the object; the last call on it.
  virtual void release() = 0;
  // As set_ssl_ctx with `count` CA texts; a null array or a count of 0 keeps the CAs.
  virtual int set_ssl_ctx_ex(const char** ca_certificates, unsigned long count, const char* client_key,
                             const char* client_certificate, const char* key_password) = 0;
  // Replaces the CA list with `count` texts; a count of 0 empties it.
  virtual int set_server_ssl_ctx_ex(const char** ca_certificates, unsigned long count) = 0;
};

}  // namespace cloud::velkit
