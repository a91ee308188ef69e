// The one place where the library's exceptions become the result codes of its interface:
// every operation of the client implementation that can fail runs its body through
// guarded_call, which answers 0 when the body returns and otherwise logs one line naming the
// operation and the cause and answers the code that the exception's type selects. Stateless;
// any number of guarded calls may run at once.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "common/exceptions.h"
#include "qvlog/log.h"
#include "velinor/rc.h"

namespace cloud::velkit {

namespace error_handle_detail {

// The operation's name as given, or made by calling `operation` (only when a line is
// written: a caller on a hot path passes a callable, so a call that succeeds builds no text).
template <typename Operation>
decltype(auto) name_of(const Operation& operation) {
  if constexpr (std::is_invocable_v<const Operation&>) {
    return operation();
  } else {
    return (operation);
  }
}

// One failure line: "failed to " + operation + cause + detail. Never throws: a line that
// cannot be built is lost, the code is still returned.
template <typename Operation>
int report(const qvlog::sublogger& log, qvlog::level lvl, int code, const Operation& operation, const char* cause,
           const char* detail) noexcept {
  try {
    QVLOG(log, lvl) << "failed to " << name_of(operation) << cause << detail;
  } catch (...) {
  }
  return code;
}

}  // namespace error_handle_detail

// Runs `body` (no arguments; its result is discarded). Returns rc::success when it returns,
// otherwise the code of the first matching branch, in this order: rest_error and ssl_error
// 1, response_code_error 3, token_expired_error 5, disabled_error 7, the HTTP time-out 1, the
// adaptive time-out 1 (logged as a warning), any other velkit_error 4, any other
// std::exception 4, anything else 8. Never throws. `operation` is the operation's name (a
// text), or a callable without arguments that returns it, called only when a line is
// written.
template <typename Operation, typename Body>
int guarded_call(const qvlog::sublogger& log, const Operation& operation, Body&& body) noexcept {
  using error_handle_detail::report;
  namespace lv = qvlog::levels;
  try {
    body();
    return rc::success;
  } catch (const rest_error& e) {
    return report(log, lv::err, rc::connection_error, operation, " because of rest error: ", e.what());
  } catch (const ssl_error& e) {
    return report(log, lv::err, rc::connection_error, operation, " because of ssl error: ", e.what());
  } catch (const response_code_error& e) {
    // The status and the text; the opening parenthesis is never closed.
    try {
      const std::string detail = std::to_string(e.rc()) + ": " + e.what();
      return report(log, lv::err, rc::bad_response_code, operation, " because of bad response code (", detail.c_str());
    } catch (...) {
      return rc::bad_response_code;
    }
  } catch (const token_expired_error& e) {
    return report(log, lv::err, rc::token_expired, operation, " because of token error: ", e.what());
  } catch (const disabled_error& e) {
    return report(log, lv::err, rc::disabled, operation, " because of disabled error: ", e.what());
  } catch (const http_timeout_exceeded_exception& e) {
    return report(log, lv::err, rc::connection_error, operation, " because of http timeout exceeded: ", e.what());
  } catch (const adaptive_timeout_exceeded_exception& e) {
    return report(log, lv::wrn, rc::connection_error, operation, " because of adaptive timeout exceeded: ", e.what());
  } catch (const velkit_error& e) {
    return report(log, lv::err, rc::internal_error, operation, " because of internal error: ", e.what());
  } catch (const std::exception& e) {
    return report(log, lv::err, rc::internal_error, operation, " because of unhandled exception: ", e.what());
  } catch (...) {
    return report(log, lv::err, rc::unknown_error, operation, " because of unknown error", "");
  }
}

}  // namespace cloud::velkit
