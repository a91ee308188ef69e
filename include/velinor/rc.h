// The result codes of the library's operations, carried as int across its interface.
// Values are fixed: embedding programs and the daemon compare and store the numbers.
#pragma once

namespace cloud::velkit {

// Unscoped on purpose: operations return these as plain int (`return rc::success;`).
//
//  code  name                            what it means for the caller
//  ----  ------------------------------  -------------------------------------------------------
//   0    success                         done; a check's result object is filled in. From
//                                        connect(): the first connection attempt is over, not
//                                        that it logged in (see 5)
//   1    connection_error                the service could not be reached or did not answer in
//                                        time (TLS, transport, HTTP or adaptive time-out): the
//                                        check may succeed later. Also every check the cache
//                                        cannot answer while the client has no connection:
//                                        before connect(), after stop(), after a connect() that
//                                        made no attempt ("rest client not runned" in the
//                                        check's line). connect() answers 1 itself for TLS
//                                        material that does not load or whose client
//                                        certificate and key cannot be used together (its
//                                        line names the material and what is wrong, as
//                                        check_tls_material's does): like a connect() that
//                                        answers 4, it makes
//                                        no attempt and leaves a connection in place as it was.
//                                        A TLS setter called while connected (after connect(),
//                                        before stop()) connects anew at once on the setter's
//                                        thread: material that does not load fails there with
//                                        its error line, the setter still answers 0, the checks
//                                        keep answering over the connection in place, and the
//                                        next connect() answers 1
//   2    parse_error                     not returned by any operation
//   3    bad_response_code               the service answered with an HTTP status other than 200
//   4    internal_error                  any other failure: connect() with an empty endpoint
//                                        list (no attempt is made: see 1); a settings setter
//                                        that failed, also for a null text it needs
//                                        (set_credentials' client id or system information,
//                                        set_client_ssl_ctx's key or certificate,
//                                        set_server_ssl_ctx's CA); a log handler that cannot be
//                                        installed, e.g. set_log_handler_ex with a pattern the
//                                        formatter rejects ("%Q"; the installed handler stays);
//                                        send_fb_payload or send_proto_payload with null data
//                                        and a size other than 0; CreateVelinor's last error
//                                        when the library cannot be created
//                                        (GetLastVELKITDescription says why, e.g. an unusable
//                                        VELINOR_ENDPOINTS); connect(), async_connect() and the
//                                        log handler's installation and removal called from
//                                        inside a log handler (refused: log_handler_iface.h)
//   5    token_expired                   no valid login: connect() answered 0 but its login
//                                        failed (an endpoint that cannot be reached, TLS material
//                                        the service refuses; the line "failed to connect to
//                                        <endpoint> because of <reason>" says why, and the login
//                                        is tried again after a delay), or the service's token
//                                        ran out and renewal is still failing
//   6    invalid_parameter_error         a null or unusable argument of the client's operations
//                                        (a null pointer or address list, a null log handler,
//                                        pattern or payload name, a URL longer than 64 KiB);
//                                        of the settings' setters only a null, empty or
//                                        malformed endpoint (other null texts give 4)
//   7    disabled                        the service's settings switch this check off. Never
//                                        from the payload sends: they answer 0 once the library
//                                        has taken the payload, also when the settings switch
//                                        its name off (the warning "msg <name> is disabled,
//                                        message was not send" says so) or the payload filter
//                                        drops it
//   8    unknown_error                   an exception of an unknown kind
//   9    unintended                      never returned through the interface
//  10    protobuf_serialization_error    not returned by any operation
//  11    flatbuffer_serialization_error  not returned by the library (the daemon uses it)
//  12    deprecated                      the operation is no longer supported
//  13    not_cached                      a cache-only check found no verdict it may answer
//                                        from the cache: ask the full check
enum rc : int {
  success = 0,
  connection_error = 1,
  parse_error = 2,
  bad_response_code = 3,
  internal_error = 4,
  token_expired = 5,
  invalid_parameter_error = 6,
  disabled = 7,
  unknown_error = 8,
  unintended = 9,
  protobuf_serialization_error = 10,
  flatbuffer_serialization_error = 11,
  deprecated = 12,
  not_cached = 13,
};

}  // namespace cloud::velkit
