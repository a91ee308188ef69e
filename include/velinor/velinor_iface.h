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
// overlap any other call. From inside a log handler, connect(), async_connect(), stop(),
// release() and the handler's installation and removal are refused (log_handler_iface.h).
class VELINOR_API velinor_iface {
 public:
  virtual ~velinor_iface() = default;

  // The checks answer what the service says; the library does not judge the text. A file's
  // hash is sent as given: a hexadecimal digest of the file's contents (the daemon sends the
  // SHA-1, 40 digits; the example program takes 32, 40 or 64 digits), in the form the service
  // knows it. A text that is no such hash (or, for check_url, no URL: "", "not a url",
  // "javascript:alert(1)") is not refused: it goes to the service like any other, and
  // answers 0 with the verdict the service gives for it. A URL's verdict is the black
  // categories the service reported without those it also reported white (black & ~white):
  // 0 when no black category is left, also when each one was reported white as well
  // (black 1, white 1 gives 0). A file's verdict 0 is the threat class `clean`: the service
  // reported no threat class. Neither is a judgement that the object is safe: the service
  // may not know it at all.
  //
  // On 0, *result holds a new result object that the caller releases. Until a login has
  // succeeded (see connect()) a check answers 5; while the client has no connection (before
  // connect(), after stop(), after a connect() that made no attempt), 1; a verdict the
  // library's cache holds is answered from it in every case.
  virtual int check_detect(const char* hash, check_detect_result_iface** result) = 0;
  // The URL goes to the service as given (what it may be: above). resolve: true makes the
  // library look the URL's host up itself (a blocking name-server query on the calling
  // thread) and send its addresses with the check; false sends the URL alone. A failed
  // look-up is logged as a warning and the check goes on without addresses.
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
  // Builds the transport to the service from the settings (endpoints, TLS material) and
  // makes the first connection attempt on the calling thread: login, the service's settings,
  // the WebSocket channel. Returns once that attempt is over, and 0 also when its login
  // failed: a failed attempt is logged at error level as "failed to connect to <endpoint>
  // because of <reason>" and tried again, with the next endpoint, after a delay that grows
  // with each failure (60 s, 120 s, ... by default). Until a login succeeds every check that
  // the cache cannot answer answers 5 (rc::token_expired). Not 0: no attempt could be made:
  // 1 for TLS material that does not load (the error line names the file or the setter that
  // gave it, and what is wrong), 4 for an empty endpoint list; a connection in place stays
  // as it was, and without one the checks answer 1. Lines written while CreateVelinor ran
  // reached no handler; a missing TLS file shows here again.
  virtual int connect() = 0;
  // As connect(), the attempt made on one of the library's threads: 0 says only that it was
  // started.
  virtual int async_connect() = 0;
  // Shuts the connection down at once, whatever the service does: a check still waiting for
  // the service fails with a connection error, and checks fail until the next connect.
  // Neither stop() nor release() waits for a name look-up (the transfers' or the WebSocket
  // channel's): one that the name service holds goes on, on a thread of its own, and its late
  // answer is dropped.
  // The WebSocket channel's look-ups hold at most 4 threads in the whole process, however
  // many clients, logins and TLS setters ask: a channel that finds all 4 held by a name
  // service that does not answer waits for one of them, and a look-up given up while it
  // waits (its channel replaced or closed) takes no room.
  // The transfers' look-ups are libcurl's own, one thread each: a transfer that ends during
  // its look-up (its time-out, a stop, a release, a transport replaced by connect() or a TLS
  // setter) leaves that thread to finish by itself. Until a login succeeds only logins are
  // sent, so a name service that holds the service's host keeps at least one such thread
  // for every login attempt that met it (each connect(), async_connect(), TLS setter and
  // retry) until it answers: the library does not bound their number.
  virtual void stop() = 0;
  // A new settings object on every call; the caller releases it.
  virtual public_settings_iface* settings() const = 0;
  // Named payloads: a flatbuffers or a protobuf buffer of `size` bytes. 0 once the library
  // has taken the payload: sent, kept for a later resend, or dropped because the service's
  // settings switch its name off (the warning "msg <name> is disabled, message was not send")
  // or its payload filter refuses it; the sender's own answer is not passed on. Delivery is
  // at least once: a send whose transfer ended with its connection (a lost connection, a
  // transport replaced by connect() or a TLS setter) goes again, and the service may receive
  // it twice. A null name gives 6, null data with a size other than 0 gives 4.
  virtual int send_fb_payload(const char* name, const char* data, std::uint64_t size) = 0;
  virtual int send_proto_payload(const char* name, const char* data, std::uint64_t size) = 0;
  // Always 12 (deprecated).
  virtual int send_wsc_report(const char* text, std::uint32_t number) = 0;
  // Destroys the client (without a stop() first, it stops as stop() does); nothing may be
  // called on it afterwards.
  virtual void release() = 0;
  // As set_log_handler with a layout pattern of its own; a null pattern gives 6, a pattern
  // the formatter rejects ("%Q") 4, and the installed handler stays.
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
  // Loads the TLS material that connect() builds its transport with (the CA certificates,
  // the client certificate, the client key with its pass phrase, as the setters gave them or
  // as read from the TLS folder at creation) without connecting and without changing
  // anything, and judges the client certificate and key together as both transports use
  // them: 0 when it loads and can be used; 1 when it cannot, with the error line that
  // connect() would write for it ("failed to connect because of ssl error: ...", naming the
  // file or the setter that gave the material, and what is wrong: "holds a NUL byte", "the
  // client key ... does not belong to the client certificate ...", "the client certificate
  // ... has a key too small for OpenSSL's security level 2 (ee key too small)"; never the
  // material itself). Reads no file and waits for no peer:
  // a program that makes its first connection attempt in the background can refuse material
  // that does not load before it tells anyone that it is ready.
  virtual int check_tls_material() = 0;
};

}  // namespace cloud::velkit
