// The "qv.Error" category, the errno table, the mapping of exceptions to codes and the
// cleaned exception texts.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/filesystem.hpp>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "cf_enum.h"
#include "cf_error.h"

namespace {

// An errno value in the system category, the way OS calls report it.
boost::system::error_code sys(int value) {
  return {value, boost::system::system_category()};
}

// Declared values give their display text, and 0 gives "Success". The declared value 101 reads as
// just "101". Undeclared values such as 14 and -3 get the category name in front.
TEST(ErrorCategory, MessagesByValue) {
  const auto& category = cf_proto_category();
  EXPECT_STREQ(category.name(), "qv.Error");
  const std::vector<std::pair<int, std::string>> cases = {
      {7, "Invalid IPC message size"},
      {0, "Success"},
      {124, "NimbusD is not available"},
      {101, "101"},
      {14, "qv.Error 14"},
      {-3, "qv.Error -3"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(category.message(value), text);
  }
  EXPECT_TRUE(cf_make_error_code(qv::EC_BAD_MESSAGE_SIZE).failed());
  EXPECT_FALSE(cf_make_error_code(qv::EC_OK).failed());
  // A code and a condition made from the same value compare equal.
  EXPECT_EQ(cf_make_error_code(qv::EC_BAD_MESSAGE_SIZE), cf_make_error_condition(qv::EC_BAD_MESSAGE_SIZE));
}

// Declared proto values pass through, while the undeclared 14 becomes EC_UNEXPECTED_ERROR. ENOENT
// maps the same from the system and the generic category. EACCES and EPERM both give
// EC_PERMISSION_DENIED. ENOSPC and Asio's eof are not in the table and give EC_UNEXPECTED_ERROR.
TEST(ErrorCategory, CodesToProto) {
  struct case_t {
    boost::system::error_code code;
    qv::ErrorCode expected;
  };
  const std::vector<case_t> cases = {
      {cf_make_error_code(qv::EC_OK), qv::EC_OK},
      {cf_make_error_code(qv::EC_BAD_MESSAGE_SIZE), qv::EC_BAD_MESSAGE_SIZE},
      {{101, cf_proto_category()}, static_cast<qv::ErrorCode>(101)},
      {{14, cf_proto_category()}, qv::EC_UNEXPECTED_ERROR},
      {sys(0), qv::EC_OK},
      {sys(EACCES), qv::EC_PERMISSION_DENIED},
      {sys(EPERM), qv::EC_PERMISSION_DENIED},
      {sys(ENOENT), qv::EC_NO_SUCH_ENTRY},
      {sys(ENOTDIR), qv::EC_NOT_A_DIRECTORY},
      {sys(EROFS), qv::EC_READ_ONLY_FS},
      {sys(EINVAL), qv::EC_INVALID_ARGUMENT},
      {sys(EEXIST), qv::EC_FILE_EXISTS},
      {sys(EADDRINUSE), qv::EC_NAME_ALREADY_IN_USE},
      {sys(EXDEV), qv::EC_CROSS_DEVICE_LINK},
      {sys(ENOMEM), qv::EC_NO_MEMORY},
      {sys(ENOSPC), qv::EC_UNEXPECTED_ERROR},
      {{ENOENT, boost::system::generic_category()}, qv::EC_NO_SUCH_ENTRY},
      {boost::asio::error::eof, qv::EC_UNEXPECTED_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.to_string());
    EXPECT_EQ(cf_error_code_to_proto(c.code), c.expected);
  }
}

// std::system_error, though it carries ENOENT, gives EC_UNEXPECTED_ERROR just like runtime_error.
// The Boost error types and the proto exception are mapped by their code, and bad_alloc gives
// EC_NO_MEMORY. A bare thrown ErrorCode counts as unexpected, and an empty pointer means EC_OK.
TEST(ErrorMapping, ExceptionsToCodes) {
  struct case_t {
    const char* name;
    std::exception_ptr error;
    qv::ErrorCode expected;
  };
  const std::vector<case_t> cases = {
      {"runtime_error", std::make_exception_ptr(std::runtime_error("x")), qv::EC_UNEXPECTED_ERROR},
      {"std::system_error", std::make_exception_ptr(std::system_error(ENOENT, std::generic_category())),
       qv::EC_UNEXPECTED_ERROR},
      {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), qv::EC_NO_MEMORY},
      {"filesystem_error", std::make_exception_ptr(boost::filesystem::filesystem_error("stat", "/x", sys(ENOENT))),
       qv::EC_NO_SUCH_ENTRY},
      {"system_error", std::make_exception_ptr(boost::system::system_error(sys(EPERM), "chown")),
       qv::EC_PERMISSION_DENIED},
      {"proto exception", std::make_exception_ptr(cf_proto_exception_t(qv::EC_BAD_CONFIG, "x")), qv::EC_BAD_CONFIG},
      {"framework exception", std::make_exception_ptr(cf_exception_t(sys(EEXIST), "x")), qv::EC_FILE_EXISTS},
      {"thrown code", std::make_exception_ptr(qv::EC_APP_TERMINATED), qv::EC_UNEXPECTED_ERROR},
      {"empty", nullptr, qv::EC_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cf_exception_code(c.error), c.expected);
    // Rethrowing also checks the overload that takes the exception object. The thrown ErrorCode is
    // no std::exception and lands in the empty catch.
    if (!c.error) continue;
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(cf_exception_code(e), c.expected);
    } catch (...) {
    }
  }
}

// A leading "boost::" is dropped with the qualifiers that follow it, so "boost::a::b::c: x" keeps
// "c: x", and directory_iterator::construct is renamed to opendir. Texts that do not start with
// "boost::" come back unchanged, brackets included.
TEST(ErrorText, CleanedTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"boost::filesystem::create_directory: Permission denied", "create_directory: Permission denied"},
      {"boost::filesystem::directory_iterator::construct: No such file or directory",
       "opendir: No such file or directory"},
      {"boost::filesystem::directory_iterator::construct:", "opendir:"},
      {"boost::a::b::c: x", "c: x"},
      {"boost:: x", " x"},
      {"boost::", ""},
      {"connection refused", "connection refused"},
      // Brackets of another text are its own, also when they look like Boost's suffix: only
      // a system error's own suffix is removed.
      {"host [::1] is unreachable", "host [::1] is unreachable"},
      {"keep [brackets] and [a:b]", "keep [brackets] and [a:b]"},
      {"KeeperD: Invalid IPC message format [qv.Error:8]", "KeeperD: Invalid IPC message format [qv.Error:8]"},
      {"no value [a::b:]", "no value [a::b:]"},
  };
  for (const auto& [what, expected] : cases) {
    SCOPED_TRACE(what);
    // The result is a C string and is compared by content.
    EXPECT_STREQ(cf_exception_text(std::runtime_error(what)), expected.c_str());
  }
  // bad_alloc gets a fixed text of its own.
  EXPECT_STREQ(cf_exception_text(std::bad_alloc()), "Not enough memory");
}

// Boost's system_error adds the code's own bracketed category and value, and sometimes a source
// location, to what(). The cleaned text drops exactly that part and keeps the context and the
// message.
TEST(ErrorText, RealBoostErrorsLoseTheirSuffix) {
  const boost::system::system_error system(cf_make_error_code(qv::EC_BAD_MESSAGE_FORMAT), "KeeperD");
  EXPECT_STREQ(cf_exception_text(system), "KeeperD: Invalid IPC message format");
  const boost::system::system_error setgid(sys(EPERM), "setgid");
  EXPECT_STREQ(cf_exception_text(setgid), "setgid: Operation not permitted");
  // The suffix with a source location, as BOOST_THROW_EXCEPTION-style codes carry it.
  static constexpr boost::source_location here("/usr/include/x.hpp", 12, "f", 3);
  const boost::system::system_error located(boost::system::error_code(EPERM, boost::system::system_category(), &here),
                                            "setgid");
  // Confirms the location really is in what(), so the next check shows it is removed.
  EXPECT_NE(std::string(located.what()).find(" at /usr/include/x.hpp:12"), std::string::npos);
  EXPECT_STREQ(cf_exception_text(located), "setgid: Operation not permitted");
  // Brackets in the context text survive; only the code's own suffix goes.
  const boost::system::system_error unreachable(sys(EHOSTUNREACH), "host [::1] is unreachable");
  EXPECT_STREQ(cf_exception_text(unreachable), "host [::1] is unreachable: No route to host");
  // The context ends in something shaped like the suffix, but only the trailing suffix of the code
  // itself is removed.
  const boost::system::system_error lookalike(sys(ECONNREFUSED), "connect [system:1]");
  EXPECT_STREQ(cf_exception_text(lookalike), "connect [system:1]: Connection refused");
  // A wrapped standard code: the category reads "std:generic".
  const boost::system::system_error wrapped(
      boost::system::error_code(std::make_error_code(std::errc::permission_denied)), "open");
  EXPECT_STREQ(cf_exception_text(wrapped), "open: Permission denied");
  // A category whose name and message hold "::" and " : " shows that the message is kept whole.
  struct colon_category_t : boost::system::error_category {
    const char* name() const noexcept override { return "cloud::velkit::rc"; }
    std::string message(int) const override { return "cloud::velkit::rc : token expired error"; }
  };
  static const colon_category_t colon_category;
  const boost::system::system_error library(boost::system::error_code(5, colon_category), "update");
  EXPECT_STREQ(cf_exception_text(library), "update: cloud::velkit::rc : token expired error");

  // A real filesystem_error keeps the quoted path after the renamed operation, and its code maps
  // to EC_NO_SUCH_ENTRY.
  try {
    boost::filesystem::directory_iterator it("/nonexistent-dir-for-test");
    FAIL() << "no exception";
  } catch (const boost::filesystem::filesystem_error& e) {
    EXPECT_STREQ(cf_exception_text(e), "opendir: No such file or directory: \"/nonexistent-dir-for-test\"");
    EXPECT_EQ(cf_exception_code(e), qv::EC_NO_SUCH_ENTRY);
  }
}

// An empty pointer reads "Success", and a thrown ErrorCode gets "ErrorCode: " plus its text or its
// number. A thrown value of any other non-exception type gives a fixed text, and a std::exception
// is cleaned as above.
TEST(ErrorText, ExceptionPointerForms) {
  EXPECT_EQ(cf_exception_text(std::exception_ptr()), "Success");
  EXPECT_EQ(cf_exception_text(std::make_exception_ptr(qv::EC_APP_TERMINATED)),
            "ErrorCode: Process terminated by signal");
  EXPECT_EQ(cf_exception_text(std::make_exception_ptr(static_cast<qv::ErrorCode>(14))), "ErrorCode: 14");
  EXPECT_EQ(cf_exception_text(std::make_exception_ptr(42)), "Unexpected exception");
  EXPECT_EQ(cf_exception_text(std::make_exception_ptr(std::runtime_error("boost::x: y"))), "x: y");
}

// The pointer from the first call is kept while the same thread calls 1000 more times and the
// other thread rewrites its own text. It is copied only at the end, so each result shows the
// thread's rewritten text has storage of its own.
TEST(ErrorText, EachThreadKeepsItsOwnRewrittenText) {
  std::string first;
  std::string second;
  auto format = [](const char* rest, std::string& out) {
    const std::runtime_error e(std::string("boost::filesystem::directory_iterator::construct:") + rest);
    const char* text = cf_exception_text(e);
    for (int i = 0; i < 1000; ++i)
      (void)cf_exception_text(e);
    out = text;
  };
  std::thread a(format, " a", std::ref(first));
  std::thread b(format, " b", std::ref(second));
  a.join();
  b.join();
  EXPECT_EQ(first, "opendir: a");
  EXPECT_EQ(second, "opendir: b");
}

// Built from a code, what() gets the bare system message; built from an exception, it gets the
// cleaned exception text.
TEST(ErrorMessage, ConversionsWithQvError) {
  qv::Error error;
  cf_error_from_code(error, sys(ENOENT));
  EXPECT_EQ(error.code(), qv::EC_NO_SUCH_ENTRY);
  EXPECT_EQ(error.what(), "No such file or directory");

  cf_error_from_exception(error, boost::system::system_error(sys(EACCES), "open"));
  EXPECT_EQ(error.code(), qv::EC_PERMISSION_DENIED);
  EXPECT_EQ(error.what(), "open: Permission denied");

  // An error with only a code reads as that code's text, and turns into an exception pointer that
  // keeps both code and text.
  qv::Error bare;
  bare.set_code(qv::EC_BAD_CONFIG);
  EXPECT_EQ(cf_error_text(bare), "Invalid configuration");
  const auto thrown = cf_error_to_exception(bare);
  ASSERT_TRUE(thrown);
  EXPECT_EQ(cf_exception_code(thrown), qv::EC_BAD_CONFIG);
  EXPECT_EQ(cf_exception_text(thrown), "Invalid configuration");

  // EC_OK and a zero system code give an empty pointer, meaning no exception. A real code with
  // context converts through the same errno table, so EROFS becomes EC_READ_ONLY_FS.
  bare.set_code(qv::EC_OK);
  EXPECT_FALSE(cf_error_to_exception(bare));
  EXPECT_FALSE(cf_code_to_exception(sys(0)));
  EXPECT_EQ(cf_exception_code(cf_code_to_exception(sys(EROFS), "mkdir")), qv::EC_READ_ONLY_FS);
}

}  // namespace
