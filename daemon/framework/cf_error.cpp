/*
 * Implements the "qv.Error" category and the conversions between Boost error codes, exceptions and
 * the qv::Error message. An exception is first classified by its dynamic type into an error_code.
 * That code is then folded into a qv::ErrorCode, keeping codes of the category itself and matching
 * others against errno conditions. cf_exception_text cleans an exception's text separately. It may
 * return a pointer into a per-thread buffer that the next rewriting call on that thread
 * overwrites.
 */
#include "cf_error.h"

#include <boost/system/errc.hpp>

#include <cctype>
#include <new>
#include <typeinfo>

#include "cf_enum.h"

namespace qv {

const char* cf_proto_error_impl_t::name() const noexcept {
  return "qv.Error";
}

std::string cf_proto_error_impl_t::message(int value) const {
  if (const auto* found = qv::ErrorCode_descriptor()->FindValueByNumber(value)) return cf_enum_lex(*found);
  return "qv.Error " + std::to_string(value);
}

}  // namespace qv

const boost::system::error_category& cf_proto_category() noexcept {
  // A function-local static is initialised once, thread-safely, so every code of this category
  // refers to the same object and category comparisons by address hold.
  static const qv::cf_proto_error_impl_t instance;
  return instance;
}

boost::system::error_code cf_make_error_code(qv::ErrorCode code) noexcept {
  return {static_cast<int>(code), cf_proto_category()};
}

boost::system::error_condition cf_make_error_condition(qv::ErrorCode code) noexcept {
  return {static_cast<int>(code), cf_proto_category()};
}

cf_exception_t::cf_exception_t(const boost::system::error_code& code, const std::string& what)
    : std::runtime_error(what), code_(code) {}
cf_exception_t::~cf_exception_t() = default;

cf_proto_exception_t::cf_proto_exception_t(qv::ErrorCode code, const std::string& what)
    : std::runtime_error(what), code_(code) {}
cf_proto_exception_t::cf_proto_exception_t(const qv::Error& error)
    : std::runtime_error(cf_error_text(error)), code_(error.code()) {}
cf_proto_exception_t::~cf_proto_exception_t() = default;

qv::ErrorCode cf_error_code_to_proto(const boost::system::error_code& code) noexcept {
  // Only declared values pass through unchanged; an undeclared number of this category matches
  // none of the generic conditions below and ends as EC_UNEXPECTED_ERROR.
  if (code.category() == cf_proto_category() && qv::ErrorCode_IsValid(code.value())) {
    return static_cast<qv::ErrorCode>(code.value());
  }
  using boost::system::errc::errc_t;
  struct row_t {
    errc_t condition;
    qv::ErrorCode result;
  };
  static constexpr row_t table[] = {
      {boost::system::errc::success, qv::EC_OK},
      {boost::system::errc::permission_denied, qv::EC_PERMISSION_DENIED},
      {boost::system::errc::operation_not_permitted, qv::EC_PERMISSION_DENIED},
      {boost::system::errc::no_such_file_or_directory, qv::EC_NO_SUCH_ENTRY},
      {boost::system::errc::not_a_directory, qv::EC_NOT_A_DIRECTORY},
      {boost::system::errc::read_only_file_system, qv::EC_READ_ONLY_FS},
      {boost::system::errc::invalid_argument, qv::EC_INVALID_ARGUMENT},
      {boost::system::errc::file_exists, qv::EC_FILE_EXISTS},
      {boost::system::errc::address_in_use, qv::EC_NAME_ALREADY_IN_USE},
      {boost::system::errc::cross_device_link, qv::EC_CROSS_DEVICE_LINK},
      {boost::system::errc::not_enough_memory, qv::EC_NO_MEMORY},
  };
  for (const auto& row : table) {
    // Comparing a code with a condition uses the category's equivalence, so an ENOENT code from
    // the system category matches no_such_file_or_directory. Rows are tried in order and the first
    // match wins.
    if (code == boost::system::errc::make_error_condition(row.condition)) return row.result;
  }
  return qv::EC_UNEXPECTED_ERROR;
}

boost::system::error_code cf_exception_to_error_code(const std::exception& e) noexcept {
  // The three framework and Boost types are unrelated classes, so at most one cast succeeds. A
  // plain std::runtime_error falls through to EC_UNEXPECTED_ERROR.
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) return system->code();
  if (const auto* proto = dynamic_cast<const cf_proto_exception_t*>(&e)) return cf_make_error_code(proto->code());
  if (const auto* framework = dynamic_cast<const cf_exception_t*>(&e)) return framework->code();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return cf_make_error_code(qv::EC_NO_MEMORY);
  return cf_make_error_code(qv::EC_UNEXPECTED_ERROR);
}

boost::system::error_code cf_exception_to_error_code(const std::exception_ptr& e) noexcept {
  if (!e) return cf_make_error_code(qv::EC_OK);
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return cf_make_error_code(qv::EC_NO_MEMORY);
  } catch (const boost::system::system_error& system) {
    return system.code();
  } catch (const cf_exception_t& framework) {
    return framework.code();
  } catch (const cf_proto_exception_t& proto) {
    return cf_make_error_code(proto.code());
  } catch (...) {
    return cf_make_error_code(qv::EC_UNEXPECTED_ERROR);
  }
}

qv::ErrorCode cf_exception_code(const std::exception& e) noexcept {
  return cf_error_code_to_proto(cf_exception_to_error_code(e));
}

qv::ErrorCode cf_exception_code(const std::exception_ptr& e) noexcept {
  return cf_error_code_to_proto(cf_exception_to_error_code(e));
}

namespace {

bool is_word(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Length of "boost::" followed by as many "word::" as match, or 0 when the text does not
// start with "boost::".
std::size_t boost_prefix(std::string_view text) {
  constexpr std::string_view head = "boost::";
  if (text.substr(0, head.size()) != head) return 0;
  std::size_t end = head.size();
  for (;;) {
    std::size_t at = end;
    while (at < text.size() && is_word(text[at]))
      ++at;
    // The scan stops at an empty word or a word not followed by "::". For
    // "boost::filesystem::directory_iterator::construct: x", it passes "filesystem::" (end 19) and
    // "directory_iterator::" (end 39), then stops at "construct:" and returns 39.
    if (at == end || text.substr(at, 2) != "::") return end;
    end = at + 2;
  }
}

// Removes the suffix that Boost.System appends to the text of `code` (" [category:value]",
// or " [category:value at location]"): exactly that text, where it follows the code's
// message (a filesystem error adds its paths after it), else at the end of the text.
// Anything else in brackets stays ("host [::1] is unreachable"); false when there was none.
bool strip_suffix(std::string_view text, const boost::system::error_code& code, std::string& out) {
  const std::string message = code.message();
  const std::string what = code.what();
  // The suffix is what() minus the message. If what() does not begin with the message, there is no
  // suffix that can be identified safely, so nothing is stripped.
  if (what.size() <= message.size() || what.compare(0, message.size(), message) != 0) return false;
  const std::string_view suffix = std::string_view(what).substr(message.size());
  // Finding the full what() locates the suffix exactly. Skipping past the message removes only the
  // bracketed part, so "f: M [c:2] /a" becomes "f: M /a".
  std::size_t at = text.rfind(what);
  if (at != std::string_view::npos) {
    at += message.size();
  } else if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
    at = text.size() - suffix.size();
  } else {
    return false;
  }
  out.assign(text.substr(0, at));
  out.append(text.substr(at + suffix.size()));
  return true;
}

// Rewritten texts must outlive this call, so they are kept per thread rather than returned from a
// local.
thread_local std::string rewritten;

}  // namespace

const char* cf_exception_text(const std::exception& e) noexcept {
  const char* what = e.what();
  try {
    std::string_view text(what);
    std::string cleaned;
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    const bool had_suffix = system != nullptr && strip_suffix(text, system->code(), cleaned);
    std::string_view rest = had_suffix ? std::string_view(cleaned) : text;

    constexpr std::string_view iterator = "boost::filesystem::directory_iterator::";
    constexpr std::string_view construct = "construct:";
    const std::size_t prefix = boost_prefix(rest);
    // For example, "boost::filesystem::directory_iterator::construct: No such file" becomes
    // "opendir: No such file".
    if (prefix == iterator.size() && rest.substr(0, prefix) == iterator &&
        rest.substr(prefix, construct.size()) == construct) {
      rewritten = "opendir:";
      rewritten.append(rest.substr(prefix + construct.size()));
      return rewritten.c_str();
    }
    // typeid matches the exact dynamic type, so a subclass of std::bad_alloc keeps its own text.
    if (prefix == 0 && typeid(e) == typeid(std::bad_alloc)) return "Not enough memory";
    // With nothing stripped, the result points into the exception's own text past the prefix and
    // needs no copy.
    if (!had_suffix) return what + prefix;
    rewritten.assign(rest.substr(prefix));
    return rewritten.c_str();
  } catch (...) {
    if (typeid(e) == typeid(std::bad_alloc)) return "Not enough memory";
    return what;
  }
}

std::string cf_exception_text(const std::exception_ptr& e) {
  if (!e) return cf_enum_text(qv::EC_OK);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return cf_exception_text(ex);
  } catch (qv::ErrorCode code) {
    return "ErrorCode: " + cf_enum_text(code);
  } catch (...) {
    return "Unexpected exception";
  }
}

void cf_error_from_code(qv::Error& error, const boost::system::error_code& code) {
  error.set_code(cf_error_code_to_proto(code));
  // The text is the code's category message; for a "qv.Error" code that is the value's display
  // text.
  error.set_what(code.message());
}

void cf_error_from_exception(qv::Error& error, const std::exception& e) {
  error.set_code(cf_exception_code(e));
  error.set_what(cf_exception_text(e));
}

void cf_error_from_exception(qv::Error& error, const std::exception_ptr& e) {
  error.set_code(cf_exception_code(e));
  error.set_what(cf_exception_text(e));
}

std::string cf_error_text(const qv::Error& error) {
  // Presence of the field decides here, not its content.
  if (error.has_what()) return error.what();
  return cf_enum_text(error.code());
}

std::exception_ptr cf_error_to_exception(const qv::Error& error) {
  // A message with no code, or with EC_OK, is not a failure, so an empty pointer lets callers
  // rethrow only when the result is non-null.
  if (!error.has_code() || error.code() == qv::EC_OK) return {};
  return std::make_exception_ptr(cf_proto_exception_t(error));
}

std::exception_ptr cf_code_to_exception(const boost::system::error_code& code) {
  // failed() is false for value 0 in any category, so every success gives an empty pointer.
  if (!code.failed()) return {};
  return std::make_exception_ptr(boost::system::system_error(code));
}

std::exception_ptr cf_code_to_exception(const boost::system::error_code& code, const std::string& what) {
  if (!code.failed()) return {};
  return std::make_exception_ptr(boost::system::system_error(code, what));
}
