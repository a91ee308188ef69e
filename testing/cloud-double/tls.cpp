/*
 * Builds the server-side OpenSSL contexts for one cloud-double endpoint and inspects its
 * handshakes. The constructor makes two contexts through make_context: one with the normal
 * certificate, and one with the wrong-SAN certificate, or the normal one again when no wrong-SAN
 * certificate is given. Each context registers the same ALPN selector and ClientHello callback,
 * and the callback gets `this`, so the endpoint_tls must outlive every handshake on its contexts.
 * A connection's hello_capture is stored in the SSL object's ex-data by attach before the
 * handshake. The ClientHello callback and describe read it back from there, and both tolerate its
 * absence.
 */
#include "cloud-double/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>

#include "cloud-double/protocol_names.h"

namespace cloud_double {
namespace {

// The function-local static is initialised once, thread-safely, so every context and every SSL
// object share one ex-data slot.
int capture_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Prefers HTTP/2; a client that offers neither protocol gets no ALPN and HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // Preference comes from this outer loop, not from the client's order: the whole offer is scanned
  // for "h2" first. For an offer of [8]"http/1.1"[2]"h2", the first pass skips 9 bytes and then
  // matches "h2" at offset 10.
  for (const char* wanted : {"h2", "http/1.1"}) {
    const size_t wanted_len = std::strlen(wanted);
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      // An entry whose length byte runs past the end of the offer ends the scan for this name.
      if (i + 1 + len > inlen) break;
      if (len == wanted_len && std::memcmp(in + i + 1, wanted, len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        // `*out` points into the client's own buffer, which OpenSSL keeps alive for the rest of
        // the handshake.
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string name_text(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Formats the name as RFC 2253 text with no indentation.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The memory BIO owns `data`, so the text is copied before BIO_free.
  std::string text(data, static_cast<size_t>(len));
  BIO_free(bio);
  return text;
}

void throw_openssl(const std::string& what) {
  // Takes the oldest queued OpenSSL error; `buf` stays empty-initialised if formatting writes
  // nothing.
  const unsigned long code = ERR_get_error();
  char buf[256] = "";
  ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error("cloud double TLS: " + what + ": " + buf);
}

}  // namespace

endpoint_tls::endpoint_tls(const tls_material& material, const tls_options& options)
    : required_fingerprint_(options.required_fingerprint) {
  normal_ = make_context(material.server_cert_pem, material.server_key_pem, material, options);
  wrong_san_ = material.wrong_san_cert_pem.empty()
                   ? make_context(material.server_cert_pem, material.server_key_pem, material, options)
                   : make_context(material.wrong_san_cert_pem, material.wrong_san_key_pem, material, options);
}

std::unique_ptr<boost::asio::ssl::context> endpoint_tls::make_context(const std::string& cert, const std::string& key,
                                                                      const tls_material& material,
                                                                      const tls_options& options) {
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // TLS 1.2 is the floor; tls12_only also caps the maximum, giving a 1.2-only endpoint.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, options.tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Tickets would let a resumed handshake skip the client certificate and the extension.
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // With TLS 1.3, SSL_OP_NO_TICKET alone still lets stateful tickets be issued; a count of zero
  // stops them.
  SSL_CTX_set_num_tickets(native, 0);
  // With the server cache off, session-ID resumption has nothing to resume either.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // Boost's context calls throw on a bad PEM, so a broken certificate or key fails construction.
  ctx->use_certificate_chain(boost::asio::buffer(cert));
  ctx->use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem);
  // The CA is only trusted for verifying client certificates; without it, a request or require
  // mode has no issuer to accept.
  if (!material.ca_pem.empty()) ctx->add_certificate_authority(boost::asio::buffer(material.ca_pem));
  switch (options.client_cert) {
    case client_cert_mode::require:
      ctx->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
      break;
    case client_cert_mode::request:
      ctx->set_verify_mode(boost::asio::ssl::verify_peer);
      break;
    case client_cert_mode::none:
      ctx->set_verify_mode(boost::asio::ssl::verify_none);
      break;
  }
  if (!material.ca_pem.empty() && options.client_cert != client_cert_mode::none) {
    // Tell clients which CA we accept, as a real service does.
    BIO* bio = BIO_new_mem_buf(material.ca_pem.data(), static_cast<int>(material.ca_pem.size()));
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // Each certificate in the CA bundle adds its subject to the list. Reading stops when no
    // further PEM block is found.
    while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
      X509_free(ca);
    }
    // The read that ends the loop leaves an error queued. Left there, a later ERR_get_error, such
    // as in throw_openssl, would report it.
    ERR_clear_error();
    BIO_free(bio);
    // The context takes ownership of `names`, so it is not freed here.
    SSL_CTX_set_client_CA_list(native, names);
  }
  // OpenSSL keeps only the ClientHello extensions that the context knows for the hello
  // callback to read: registering the type (with a parse callback that accepts anything)
  // makes it known, empty data included.
  const auto accept_any = [](SSL*, unsigned int, unsigned int, const unsigned char*, size_t, X509*, size_t, int*,
                             void*) { return 1; };
  // No add callback is given, so the server never echoes the extension; it only parses it from the
  // ClientHello.
  if (SSL_CTX_add_custom_ext(native, names::fingerprint_extension(), SSL_EXT_CLIENT_HELLO, nullptr, nullptr, nullptr,
                             accept_any, nullptr) != 1) {
    throw_openssl("cannot register the fingerprint extension");
  }
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  // Runs before certificate selection and ALPN, so a refusal ends the handshake before either
  // happens.
  SSL_CTX_set_client_hello_cb(native, on_client_hello, this);
  // Checked after both are loaded, so a mismatched pair is caught here rather than at the first
  // handshake.
  if (SSL_CTX_check_private_key(native) != 1) throw_openssl("server certificate and key do not match");
  return ctx;
}

void endpoint_tls::set_required_fingerprint(std::optional<std::string> fingerprint) {
  // The lock pairs with the getter, which the ClientHello callback calls on I/O threads. A change
  // therefore applies to the next handshake.
  std::lock_guard lock(mutex_);
  required_fingerprint_ = std::move(fingerprint);
}

std::optional<std::string> endpoint_tls::required_fingerprint() const {
  std::lock_guard lock(mutex_);
  return required_fingerprint_;
}

void endpoint_tls::attach(SSL* ssl, hello_capture* capture) {
  // An SSL object without attach keeps a null slot, which on_client_hello and describe check for.
  SSL_set_ex_data(ssl, capture_index(), capture);
}

int endpoint_tls::on_client_hello(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<endpoint_tls*>(arg);
  auto* capture = static_cast<hello_capture*>(SSL_get_ex_data(ssl, capture_index()));
  const unsigned char* data = nullptr;
  size_t len = 0;
  std::optional<std::string> ext;
  // An extension sent with no data yields an empty string, which differs from no extension at all.
  if (SSL_client_hello_get0_ext(ssl, names::fingerprint_extension(), &data, &len) == 1) {
    ext = std::string(reinterpret_cast<const char*>(data), len);
  }
  if (capture != nullptr) capture->fingerprint_ext = ext;
  const auto required = self->required_fingerprint();
  // A missing extension compares unequal to any required value, so it is refused as "missing
  // fingerprint". Data that differs is refused as "wrong fingerprint".
  if (required && ext != required) {
    if (capture != nullptr) capture->refusal = ext ? "wrong fingerprint" : "missing fingerprint";
    *alert = SSL_AD_ACCESS_DENIED;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

void endpoint_tls::describe(SSL* ssl, connection_facts& facts) {
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  // When no protocol was negotiated, `alpn` stays null and facts.alpn keeps its previous value.
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn != nullptr) facts.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  facts.tls_version = SSL_get_version(ssl);
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) facts.sni = sni;
  // The get1 variant adds a reference, which the X509_free below drops.
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    facts.client_subject = name_text(X509_get_subject_name(peer));
    X509_free(peer);
  }
  if (auto* capture = static_cast<hello_capture*>(SSL_get_ex_data(ssl, capture_index()))) {
    facts.fingerprint_ext = capture->fingerprint_ext;
  }
}

}  // namespace cloud_double
