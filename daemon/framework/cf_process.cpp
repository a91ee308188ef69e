/*
 * Provides process-level helpers around the log: a terminate handler and an exit path that install
 * a console log when none exists before reporting, and a handler that routes protobuf library
 * messages into the log. It answers the command line of a daemon started by hand, gathers facts
 * about the executable into a qv::AppExeInfo and prints messages as JSON. It also compares
 * major.minor versions and reads the default locale before forcing the C locale in the
 * environment.
 */
#include "cf_process.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include "cf_crypto.h"
#include "cf_enum.h"
#include "cf_error.h"
#include "cf_log.h"

namespace {

// Threshold Notice is set before installing, so the replay drops kept Debug and Info lines while
// the exit paths' notices and errors still reach standard error.
void install_console_log_when_none() {
  if (!cf_log_is_set()) {
    cf_log_threshold = cf_log_notice;
    cf_log_set(cf_make_console_log());
  }
}

// The digit check rejects what stoi would accept, leading spaces or trailing text: "+5" gives 5, "
// 5" and "5a" fail, and a value beyond int throws out_of_range, caught as failure.
bool parse_int(const std::string& text, int& value) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  try {
    std::size_t used = 0;
    value = std::stoi(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

std::string owner_name(uid_t uid) {
  // sysconf returns -1 when no limit is defined; the buffer is then 16384 bytes.
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size == -1 ? 16384u : static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  // No entry or a failed lookup gives the uid as text, such as "1001".
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::to_string(uid);
  }
  return found->pw_name;
}

}  // namespace

void cf_set_terminate_handler() {
  std::set_terminate(cf_terminate_handler);
}

void cf_set_protobuf_log_handler() {
  google::protobuf::SetLogHandler(cf_protobuf_log_handler);
}

// File and line are ignored; error, fatal and any other level map to Error.
void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  int mapped = cf_log_error;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      mapped = cf_log_info;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      // rfind at position 0 is a prefix test: warnings starting with this text are dropped.
      if (message.rfind("Reading dangerously large protocol message.", 0) == 0) return;
      mapped = cf_log_warning;
      break;
    default:
      break;
  }
  // Checked here because cf_log_write applies no threshold while a logger is installed.
  if (cf_log_enabled(mapped)) cf_log_write(mapped, message);
}

void cf_terminate_handler() {
  int status = qv::EC_UNEXPECTED_ERROR;
  try {
    // Installed first because _exit skips the atexit flush, so lines still kept in memory reach
    // standard error only through this replay.
    install_console_log_when_none();
    try {
      // Rethrows the exception in flight to classify it; with none, the thrown error code lands in
      // catch (...) as unexpected.
      if (const auto in_flight = std::current_exception()) std::rethrow_exception(in_flight);
      throw qv::EC_UNEXPECTED_ERROR;
    } catch (const std::exception& e) {
      status = cf_exception_code(e);
      if (cf_log_enabled(cf_log_error)) cf_log_write(cf_log_error, cf_exception_text(e));
    } catch (...) {
      status = qv::EC_UNEXPECTED_ERROR;
      if (cf_log_enabled(cf_log_error)) cf_log_write(cf_log_error, "Unexpected exception");
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory anywhere in the reporting exits with EC_NO_MEMORY.
    cf_log_out_of_memory();
    _exit(qv::EC_NO_MEMORY);
  } catch (...) {
    // Nothing more can be reported; the status still says what happened.
  }
  _exit(status);
}

void cf_exit_with_status(int status) {
  // std::exit below runs the atexit flush after this notice has been written.
  install_console_log_when_none();
  if (cf_log_enabled(cf_log_notice)) {
    cf_log_write(cf_log_notice, "Exit with status " + std::to_string(status) + " (" +
                                    cf_enum_text(static_cast<qv::ErrorCode>(status)) + ")");
  }
  std::exit(status);
}

void cf_run_standalone(const std::string& name, const std::string& version, int argc, char** argv) {
  namespace po = boost::program_options;
  // Threshold Error: of the kept lines, only errors are written.
  cf_log_threshold = cf_log_error;
  cf_log_set(cf_make_console_log());

  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description visible("Command line options", line_length, line_length / 2);
  visible.add_options()("help,h", "print help message and exit")("version,v", "print version and exit");
  po::options_description all("Command line options", line_length, line_length / 2);
  // dump-app-info is accepted but left out of the help, which prints only visible.
  all.add(visible).add_options()("dump-app-info", "dump exe file info");

  // No positional words are declared, so a stray word fails the parse.
  const po::positional_options_description no_positional;
  po::variables_map options;
  // long_case_insensitive lets --HELP match --help.
  po::store(po::command_line_parser(argc, argv)
                .options(all)
                .positional(no_positional)
                .style(po::command_line_style::unix_style | po::command_line_style::long_case_insensitive)
                .run(),
            options);
  po::notify(options);

  if (options.count("help") != 0) {
    // After the options: what a start by the supervisor needs, since a start by hand only
    // ever reaches this command line, and where the whole description is.
    std::cout << visible << "\n"
              << "Environment:\n"
              << "  COM_TAVRO_MONITOR     descriptor number of the inherited supervisor socket;\n"
              << "                        without it only --help and --version are answered\n"
              << "See also: man " << name << "\n";
    std::exit(0);
  }
  if (options.count("version") != 0) {
    std::cout << name << " " << version << "\n";
    std::exit(0);
  }
  if (options.count("dump-app-info") != 0) {
    qv::AppExeInfo info;
    try {
      info = cf_fill_app_exe_info(version, argc, argv);
    } catch (const std::exception&) {
      // A failure prints the JSON of an empty message instead of ending the command.
      info.Clear();
    }
    cf_print_json(std::cout, info);
    std::cout << "\n";
    std::exit(0);
  }
  std::cout << "Cannot run standalone. See " << name << "(1) for details.\n";
  std::exit(1);
}

qv::AppExeInfo cf_fill_app_exe_info(const std::string& version, const boost::filesystem::path& path) {
  // canonical resolves a relative path against the current directory and every symbolic link, and
  // throws when the file does not exist.
  const boost::filesystem::path file = boost::filesystem::canonical(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    throw boost::filesystem::filesystem_error("stat", file,
                                              boost::system::error_code(errno, boost::system::system_category()));
  }
  // Only regular files are described; the md5 is computed before any field is set, so a read
  // failure throws with nothing built.
  if (!S_ISREG(st.st_mode)) throw boost::system::system_error(cf_make_error_code(qv::EC_NOT_A_REGULAR_FILE));
  const std::string md5 = cf_file_md5(file);

  qv::AppExeInfo info;
  info.set_version(version);
  // st_ctime, the last status change, is recorded as the install time.
  info.set_install_time(static_cast<std::uint64_t>(st.st_ctime));
  info.set_modification_time(static_cast<std::uint64_t>(st.st_mtime));
  info.set_exe_size(static_cast<std::uint64_t>(st.st_size));
  info.set_exe_md5(md5);
  info.set_exe_owner(owner_name(st.st_uid));
  return info;
}

qv::AppExeInfo cf_fill_app_exe_info(const std::string& version, int argc, char** argv) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) throw std::runtime_error("Unknown exe path");
  return cf_fill_app_exe_info(version, boost::filesystem::path(argv[0]));
}

void cf_print_json(std::ostream& out, const google::protobuf::Message& message) {
  std::string json;
  bool printed = false;
  try {
    printed = google::protobuf::util::MessageToJsonString(message, &json).ok();
  } catch (const std::exception&) {
    printed = false;
  }
  // A failed conversion, by status or exception, prints the JSON of an empty qv::AppExeInfo
  // instead.
  if (!printed) {
    json.clear();
    (void)google::protobuf::util::MessageToJsonString(qv::AppExeInfo(), &json);
  }
  out << json;
}

std::pair<int, int> cf_parse_version(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // With no dot left, npos - start takes the rest of the text.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  int major = 0;
  int minor = 0;
  // "3.12.1" gives (3, 12), later parts ignored; "3" or "3..1" throw.
  if (parts.size() < 2 || !parse_int(parts[0], major) || !parse_int(parts[1], minor)) {
    throw std::runtime_error("Invalid version format: " + text);
  }
  return {major, minor};
}

bool cf_versions_compatible(const std::string& a, const std::string& b) {
  try {
    // Compatible when major and minor match: "2.4.0" and "2.4.9" are, "2.4" and "2.5" are not; a
    // version that cannot be parsed counts as compatible.
    return cf_parse_version(a) == cf_parse_version(b);
  } catch (const std::exception& e) {
    CF_LOG(cf_log_debug) << "Cannot check component compatibility: " << e.what();
    return true;
  }
}

std::string cf_default_locale() {
  std::string found;
  // The first variable with a non-empty value wins, in the order of precedence the C library gives
  // them.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      found = value;
      break;
    }
  }
  if (found.empty()) {
    found.assign(1, 'C');
    CF_LOG(cf_log_warning)
        << "Unable to get default locale: LC_ALL, LC_CTYPE and LANG variables are not set, assuming \"C\"";
  }
  // All three are then overwritten with "C", so the returned value is the only record of the
  // earlier locale.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
    setenv(name, "C", 1);
  return found;
}
