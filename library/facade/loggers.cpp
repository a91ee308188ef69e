/*
 * Makes the logger set of one client: its own root logger and twelve named categories hanging from
 * it.
 */
#include "facade/loggers.h"

namespace cloud::velkit {

// The members initialise in declaration order, and root is declared first, so root is already
// valid when each sublogger is taken from it.
loggers::loggers()
    : root(qvlog::logger::create()),
      velinor_log(root->get_sublogger("velinor")),
      adaptive_timeout_log(root->get_sublogger("adaptive_timeout")),
      detect_checker_log(root->get_sublogger("detect_checker")),
      url_checker_log(root->get_sublogger("url_checker")),
      connector_log(root->get_sublogger("connector")),
      rest_log(root->get_sublogger("rest")),
      websocket_log(root->get_sublogger("websocket")),
      payload_sender_log(root->get_sublogger("payload_sender")),
      statistics_log(root->get_sublogger("statistics")),
      settings_log(root->get_sublogger("settings")),
      url_cache_log(root->get_sublogger("url_cache")),
      detect_cache_log(root->get_sublogger("detect_cache")) {}

}  // namespace cloud::velkit
