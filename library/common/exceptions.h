// The library's failures: every class derives directly from velkit_error (itself a
// std::runtime_error) and carries only its text, built completely by the constructor;
// response_code_error also keeps the HTTP status. The facade maps each class to an rc.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "velinor/export.h"

namespace cloud::velkit {

class VELINOR_API velkit_error : public std::runtime_error {
 public:
  explicit velkit_error(const std::string& message);
  ~velkit_error() override;
};

// "<name> is disabled"
class VELINOR_API disabled_error : public velkit_error {
 public:
  explicit disabled_error(const std::string& name);
  ~disabled_error() override;
};

// "response is not 200 (<code>): <message>"
class VELINOR_API response_code_error : public velkit_error {
 public:
  response_code_error(const std::string& message, long code);
  ~response_code_error() override;

  long rc() const { return code_; }

 private:
  long code_;
};

class VELINOR_API rest_error : public velkit_error {
 public:
  explicit rest_error(const std::string& message);
  ~rest_error() override;
};

class VELINOR_API ssl_error : public velkit_error {
 public:
  explicit ssl_error(const std::string& message);
  ~ssl_error() override;
};

// "auth token is expired"
class VELINOR_API token_expired_error : public velkit_error {
 public:
  token_expired_error();
  ~token_expired_error() override;
};

// "http timeout of <ms>ms exceeded for <name>"
class VELINOR_API http_timeout_exceeded_exception : public velkit_error {
 public:
  http_timeout_exceeded_exception(const std::string& name, const std::chrono::nanoseconds& timeout);
  ~http_timeout_exceeded_exception() override;
  static std::string msg(const std::string& name, const std::chrono::nanoseconds& timeout);
};

// "adaptive timeout of <ms>ms exceeded for <name>"
class VELINOR_API adaptive_timeout_exceeded_exception : public velkit_error {
 public:
  adaptive_timeout_exceeded_exception(const std::string& name, const std::chrono::nanoseconds& timeout);
  ~adaptive_timeout_exceeded_exception() override;
  static std::string msg(const std::string& name, const std::chrono::nanoseconds& timeout);
};

// "execution time exceeded timeout of <ms>ms"
class VELINOR_API task_timeout_exceeded_exception : public velkit_error {
 public:
  explicit task_timeout_exceeded_exception(const std::chrono::nanoseconds& timeout);
  ~task_timeout_exceeded_exception() override;
  static std::string msg(const std::chrono::nanoseconds& timeout);
};

// "libcurl timeout"
class VELINOR_API libcurl_timeout_exceeded_exception : public velkit_error {
 public:
  libcurl_timeout_exceeded_exception();
  ~libcurl_timeout_exceeded_exception() override;
};

}  // namespace cloud::velkit
