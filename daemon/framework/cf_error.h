// The daemon's error model: the Boost.System category "qv.Error" of qv::ErrorCode, the two
// framework exceptions, and the mapping of any error code or exception to a qv::ErrorCode
// and to a log-ready text. Everything here is thread-safe; nothing throws but the
// constructors of the exceptions.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <string>

#include "error.pb.h"

namespace qv {

// The category of qv::ErrorCode values. One instance (cf_proto_category()); codes of this
// category compare by the instance's address.
class cf_proto_error_impl_t : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  // The display text of a defined value, else "qv.Error " and the number.
  std::string message(int value) const override;
};

}  // namespace qv

const boost::system::error_category& cf_proto_category() noexcept;

boost::system::error_code cf_make_error_code(qv::ErrorCode code) noexcept;
boost::system::error_condition cf_make_error_condition(qv::ErrorCode code) noexcept;

// A std::runtime_error that carries a Boost.System error code.
class cf_exception_t : public std::runtime_error {
 public:
  cf_exception_t(const boost::system::error_code& code, const std::string& what);
  ~cf_exception_t() override;
  const boost::system::error_code& code() const noexcept { return code_; }

 private:
  boost::system::error_code code_;
};

// A std::runtime_error that carries a qv::ErrorCode.
class cf_proto_exception_t : public std::runtime_error {
 public:
  cf_proto_exception_t(qv::ErrorCode code, const std::string& what);
  // what: the message's `what` when present, else the display text of its code.
  explicit cf_proto_exception_t(const qv::Error& error);
  ~cf_proto_exception_t() override;
  qv::ErrorCode code() const noexcept { return code_; }

 private:
  qv::ErrorCode code_;
};

// A defined "qv.Error" value as it is; otherwise the errno table (EACCES and EPERM are
// EC_PERMISSION_DENIED, ENOENT EC_NO_SUCH_ENTRY, ...); anything else EC_UNEXPECTED_ERROR.
qv::ErrorCode cf_error_code_to_proto(const boost::system::error_code& code) noexcept;

// Boost.System errors by their code, framework exceptions by theirs, std::bad_alloc as
// EC_NO_MEMORY, anything else EC_UNEXPECTED_ERROR; an empty pointer is EC_OK.
boost::system::error_code cf_exception_to_error_code(const std::exception& e) noexcept;
boost::system::error_code cf_exception_to_error_code(const std::exception_ptr& e) noexcept;
qv::ErrorCode cf_exception_code(const std::exception& e) noexcept;
qv::ErrorCode cf_exception_code(const std::exception_ptr& e) noexcept;

// The exception's text cleaned for the log: a leading "boost::a::b::" qualification is
// removed, a directory iterator's "construct:" reads "opendir:", the " [category:value]"
// suffix (with its optional location) that Boost.System appends for a system error's own
// code is removed and nothing else, and an exact std::bad_alloc reads "Not enough memory". The pointer stays
// valid while the exception lives, or for a rewritten text until the next call on this thread.
const char* cf_exception_text(const std::exception& e) noexcept;
// As above; an empty pointer gives "Success", a thrown qv::ErrorCode "ErrorCode: " and its
// display text, anything else "Unexpected exception".
std::string cf_exception_text(const std::exception_ptr& e);

// Conversions between error codes, exceptions and the message qv::Error.
void cf_error_from_code(qv::Error& error, const boost::system::error_code& code);
void cf_error_from_exception(qv::Error& error, const std::exception& e);
void cf_error_from_exception(qv::Error& error, const std::exception_ptr& e);
// The message's `what` when present, else the display text of its code.
std::string cf_error_text(const qv::Error& error);
// A cf_proto_exception_t built from the message when it holds a failure code, else empty.
std::exception_ptr cf_error_to_exception(const qv::Error& error);
// A boost::system::system_error when the code is a failure, else empty.
std::exception_ptr cf_code_to_exception(const boost::system::error_code& code);
std::exception_ptr cf_code_to_exception(const boost::system::error_code& code, const std::string& what);
