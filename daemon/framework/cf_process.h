// What the daemon's entry uses around its real work: the handlers installed first (a
// terminate handler and the Protocol Buffers log handler), the one way out of the process
// with a logged status, the standalone command line and the description of the executable.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <boost/filesystem/path.hpp>

#include <ostream>
#include <string>
#include <utility>

#include "application.pb.h"

// std::set_terminate(cf_terminate_handler).
void cf_set_terminate_handler();
// google::protobuf::SetLogHandler(cf_protobuf_log_handler).
void cf_set_protobuf_log_handler();

// The runtime's own messages into the process log: INFO as Info, WARNING as Warning (but
// "Reading dangerously large protocol message." is dropped), anything else as Error.
void cf_protobuf_log_handler(google::protobuf::LogLevel level, const char* file, int line, const std::string& message);

// Logs the exception in flight (its cleaned text; a console log is installed first when
// none is) and ends the process with its mapped code, 125, or 21 when out of memory.
[[noreturn]] void cf_terminate_handler();

// Logs "Exit with status N (display text)" at Notice and calls exit(status).
[[noreturn]] void cf_exit_with_status(int status);

// The command line of a program started without its supervisor: help (the options, then
// COM_TAVRO_MONITOR and the manual page), version and the hidden dump-app-info; without an
// option it says where to read more and exits with 1.
// A parse failure leaves as the options library's exception.
[[noreturn]] void cf_run_standalone(const std::string& name, const std::string& version, int argc, char** argv);

// The description of an executable file (canonical path, stat times and size, MD5, owner).
qv::AppExeInfo cf_fill_app_exe_info(const std::string& version, const boost::filesystem::path& path);
// As above for argv[0]; throws std::runtime_error "Unknown exe path" when argc is not positive.
qv::AppExeInfo cf_fill_app_exe_info(const std::string& version, int argc, char** argv);

// The message in the Protocol Buffers JSON mapping (lowerCamelCase names, no whitespace).
void cf_print_json(std::ostream& out, const google::protobuf::Message& message);

// "major.minor[.more]" as (major, minor); throws std::runtime_error "Invalid version format: ".
std::pair<int, int> cf_parse_version(const std::string& text);
// Same major and minor; true when either does not parse (logged at Debug).
bool cf_versions_compatible(const std::string& a, const std::string& b);
// The first of LC_ALL, LC_CTYPE and LANG that is set, else "C"; then sets all three to "C".
std::string cf_default_locale();
