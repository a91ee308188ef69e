// The log of one client: a root logger of its own (never the process-wide one, so two
// clients in one process log apart) and one sublogger per category of the library. Every
// category follows the root logger's threshold. The root starts synchronous, passing nothing
// and without appender; the only output the library ever gets is the embedding program's
// callback (callback_log_appender).
#pragma once

#include <memory>

#include "qvlog/logger.h"
#include "qvlog/sink.h"

namespace cloud::velkit {

struct loggers {
  // The root logger, then the twelve subloggers in the order below; destroyed in reverse.
  loggers();

  std::shared_ptr<qvlog::logger> root;
  qvlog::sublogger velinor_log;           // "velinor": the client, its guard and task pools
  qvlog::sublogger adaptive_timeout_log;  // "adaptive_timeout"
  qvlog::sublogger detect_checker_log;    // "detect_checker"
  qvlog::sublogger url_checker_log;       // "url_checker"
  qvlog::sublogger connector_log;         // "connector"
  qvlog::sublogger rest_log;              // "rest"
  qvlog::sublogger websocket_log;         // "websocket": event handler and settings saver
  qvlog::sublogger payload_sender_log;    // "payload_sender"
  qvlog::sublogger statistics_log;        // "statistics"
  qvlog::sublogger settings_log;          // "settings"
  qvlog::sublogger url_cache_log;         // "url_cache"
  qvlog::sublogger detect_cache_log;      // "detect_cache"
};

}  // namespace cloud::velkit
