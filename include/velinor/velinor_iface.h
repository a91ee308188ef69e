// The client of the cloud reputation service as an embedding program drives it: the object
// that CreateVelinor returns ("velinor/c_api.h"). The order of the virtual operations is the
// calling contract between the library and its callers and never changes; new operations go
// at the end. Every object handed out (this one, check results, settings) is freed by its own
// release(), so memory is always allocated and freed inside the library.
#pragma once

#include <cstdint>

#include "velinor/check_result.h"
#include "velinor/export.h"
#include "velinor/log_handler_iface.h"
#include "velinor/log_level.h"
#include "velinor/public_settings_iface.h"

struct addrinfo;

namespace cloud::velkit {

// Every int result is a cloud::velkit::rc value ("velinor/rc.h"). Every operation but the
// destructor and release() may be called from several threads at once; release() must not
// overlap any other call.
class VELINOR_API velinor_iface {
 public:
  virtual ~velinor_iface() = default;

  // On 0, *result holds a new result object that the caller releases.
  virtual int check_detect(const char* hash, check_detect_result_iface** result) = 0;
  // resolve: true makes the library look the URL's host up itself (a blocking name-server
  // query on the calling thread) and send its addresses with the check; false sends the URL
  // alone. A failed look-up is logged as a warning and the check goes on without addresses.
  // Every form of check_url answers 6 for a URL longer than 64 KiB (65536 bytes).
  virtual int check_url(const char* url, check_url_result_iface** result, bool resolve) = 0;
  // The addresses of the URL's host, read during the call only; null gives 6.
  virtual int check_url(const char* url, addrinfo* addresses, check_url_result_iface** result) = 0;
  // The handler stays installed until the next set/reset or release(); null gives 6. The
  // lines are laid out by the settings' log pattern.
  virtual int set_log_handler(log_handler_iface* handler) = 0;
  virtual int reset_log_handler() = 0;
  // The threshold of every category; always 0.
  virtual int set_log_level(qvlog::level level) = 0;
  // Returns once the first connection attempt is over.
  virtual int connect() = 0;
  virtual int async_connect() = 0;
  // Shuts the connection down at once, whatever the service does: a check still waiting for
  // the service fails with a connection error, and checks fail until the next connect.
  virtual void stop() = 0;
  // A new settings object on every call; the caller releases it.
  virtual public_settings_iface* settings() const = 0;
  // Named payloads: a flatbuffers or a protobuf buffer of `size` bytes.
  virtual int send_fb_payload(const char* name, const char* data, std::uint64_t size) = 0;
  virtual int send_proto_payload(const char* name, const char* data, std::uint64_t size) = 0;
  // Always 12 (deprecated).
  virtual int send_wsc_report(const char* text, std::uint32_t number) = 0;
  // Destroys the client (without a stop() first, it stops as stop() does); nothing may be
  // called on it afterwards.
  virtual void release() = 0;
  // As set_log_handler with a layout pattern of its own; a null pattern gives 6.
  virtual int set_log_handler_ex(log_handler_iface* handler, const char* pattern) = 0;
  virtual int set_log_mode(qvlog::log_mode mode) = 0;
  // As check_url with metadata sent along: metadata_size bytes, NUL allowed; a null metadata
  // pointer with size 0 sends none.
  virtual int check_url_with_metadata(check_url_result_iface** result, const char* url, const char* metadata,
                                      std::uint64_t metadata_size, bool resolve) = 0;
  virtual int check_url_with_metadata(check_url_result_iface** result, const char* url, const char* metadata,
                                      std::uint64_t metadata_size, addrinfo* addresses) = 0;
  // The cache-only checks: the verdict that check_url (either form, the addresses do not
  // matter) or check_detect would answer from the library's cache, looked up on the calling
  // thread without asking the service and without waiting for it. 0 with *result set on a
  // hit; 13 (not_cached) when the cache holds no verdict for it, or when the check or its
  // cache is switched off or the text is one the full check refuses: the full check then
  // gives the answer, or the error. A null argument gives 6. Nothing is logged on a miss.
  virtual int check_url_cached(const char* url, check_url_result_iface** result) = 0;
  virtual int check_detect_cached(const char* hash, check_detect_result_iface** result) = 0;
};

}  // namespace cloud::velkit
