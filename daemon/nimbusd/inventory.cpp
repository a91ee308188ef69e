#include "inventory.h"

#include <signal.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <string>

#include "cf_error.h"
#include "cf_log.h"
#include "cf_user.h"
#include "client_acceptor.h"
#include "clsdk/client.h"
#include "clsdk/verdicts.h"
#include "clsdk_bridge.h"
#include "keeperd.h"
#include "run_as.h"
#include "stat_collector.h"

namespace nd {

namespace {

void add_signal(boost::asio::signal_set& set, int number) {
  boost::system::error_code error;
  set.add(number, error);
  if (error) throw boost::system::system_error(error, "add");
}

// Builds the log of the settings and installs it. AUTO builds no log: the log in force stays,
// and standard error takes the lines when nothing has been installed yet (the early buffer
// would otherwise grow for the whole run).
void install_log(const qv::Log& settings) {
  auto logger = cf_log_factory(settings, {}, {});
  if (logger) {
    cf_log_set(std::move(logger));
  } else if (!cf_log_is_set()) {
    cf_log_set(cf_make_console_log());
  }
}

// Creates the directory when nothing is at the path (one level).
void ensure_directory(const boost::filesystem::path& path) {
  if (!boost::filesystem::exists(boost::filesystem::symlink_status(path))) boost::filesystem::create_directory(path);
}

// The configuration's texts that the daemon hands on as C strings (paths to the system, a user
// name to the user database) are refused with a NUL byte (clsdk::refuse_nul_byte), never
// applied as the text before it (another path, another user). The run-as user's name is
// refused as a name the user database does not hold.
cf_user_t run_as_user(const qv::NimbusDConfig& config) {
  if (!config.run_as_user().has_uid()) clsdk::refuse_nul_byte(config.run_as_user().name(), "run_as_user.name");
  return cf_user_t(config.run_as_user());
}

// The configuration's other texts that reach the system as C strings, where they are used;
// checked before anything of the configuration is applied.
void refuse_nul_bytes(const qv::NimbusDConfig& config) {
  const qv::Log& log = config.actual_log();
  if (log.type() == qv::Log::FILE) clsdk::refuse_nul_byte(log.path(), "actual_log.path");
  if (log.type() == qv::Log::SYSLOG) clsdk::refuse_nul_byte(log.ident(), "actual_log.ident");
  clsdk::refuse_nul_byte(config.cache_dir(), "cache_dir");
  clsdk::refuse_nul_byte(config.client_socket_path(), "client_socket_path");
}

bool is_permission_failure(const std::exception& e) {
  const auto code = cf_exception_to_error_code(e);
  return code == cf_make_error_code(qv::EC_PERMISSION_DENIED) || code == boost::system::errc::permission_denied;
}

}  // namespace

inventory_t::inventory_t() : start_user_(::getuid()), hup_signals_(io_), term_signals_(io_) {
  add_signal(hup_signals_, SIGHUP);
  add_signal(term_signals_, SIGTERM);
  add_signal(term_signals_, SIGINT);
  wait_for_sighup();
  term_signals_.async_wait([this](const boost::system::error_code& error, int) { on_terminate(error); });
}

inventory_t::~inventory_t() {
  // Kept until the event loop has dropped its handlers, so that the bridge's teardown runs
  // here, on this thread, once its pool has stopped.
  auto bridge = bridge_;
  if (server_) server_->stop();
  if (keeperd_) keeperd_->close();
  bridge_.reset();
  cache_dir_.clear();
  stat_.reset();
  server_.reset();
  keeperd_.reset();
  // No check may still be handing its answer to the event loop when the loop goes away.
  if (bridge) bridge->stop_checks();
  bridge.reset();
  // Then the termination set, the hang-up set and the event loop (members, in that order);
  // the loop's queued handlers hold the last references to connections and to the bridge.
}

int inventory_t::run(int fd) {
  keeperd_ = keeperd_t::create(io_, fd);
  keeperd_->context_ready.connect_extended(
      [this](const boost::signals2::connection& connection, const qv::NimbusDConfig& config) {
        connection.disconnect();
        on_context_ready(config);
      });
  io_.run();
  return 0;
}

void inventory_t::wait_for_changes() {
  keeperd_->config_changed.connect([this](const qv::NimbusDConfig& config) { on_config_changed(config); });
  keeperd_->appinfo_received.connect([this](const qv::SEAppInfo& info) { on_appinfo(info); });
  keeperd_->config_resent.connect([this](const qv::NimbusDConfig& config) { on_config_resent(config); });
}

void inventory_t::on_context_ready(const qv::NimbusDConfig& config) {
  CF_LOG(cf_log_debug) << "Context ready";
  // A user that cannot be resolved leaves to the supervisor link (status 101).
  cf_user_t user = run_as_user(config);
  const bool switching = user.uid() != start_user_;
  try {
    refuse_nul_bytes(config);
    cf_log_threshold = cf_log_level_from_proto(config.log_level());
    const qv::Log& log = config.actual_log();
    if (log.type() == qv::Log::FILE && switching) user.create_file(log.path(), 0600);
    install_log(log);
    cache_dir_ = config.cache_dir();
    ensure_directory(cache_dir_);
    server_ = std::make_shared<client_acceptor_t>(io_, config.client_socket_path());
    if (switching) {
      try {
        switch_user(user, cache_dir_);
      } catch (const std::exception& e) {
        CF_LOG(cf_log_error) << cf_exception_text(e);
        throw std::runtime_error("Can not run as user " + user.to_string());
      }
    }
    // Its creation loads and judges the TLS material (local files, read without waiting for
    // the service): material that does not load fails this configuration here, before the
    // supervisor hears it applied and before any client is accepted.
    bridge_ = std::make_shared<clsdk::client_t>(io_, config);
    // The first connection attempt runs on the bridge's pool: the event loop, which holds the
    // signals and the supervisor link, never waits for the service. Checks asked meanwhile
    // wait on the pool until the attempt is over.
    bridge_->connect([this](std::exception_ptr failure) { on_connected(failure); });
    stat_ = std::make_unique<stat_collector_t>(io_, *keeperd_);
    server_->start(clsdk_bridge(bridge_));
    wait_for_changes();
  } catch (const std::exception& e) {
    CF_LOG(cf_log_error) << cf_exception_text(e);
    if (switching && cf_exception_to_error_code(e) == boost::system::errc::permission_denied) {
      CF_LOG(cf_log_error) << "Can not run as user " << user.to_string();
    }
    throw qv::EC_BAD_CONFIG;
  }
}

void inventory_t::on_connected(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    CF_LOG(cf_log_error) << cf_exception_text(e);
    throw qv::EC_BAD_CONFIG;
  }
}

void inventory_t::on_config_changed(const qv::NimbusDConfig& config) {
  CF_LOG(cf_log_debug) << "Config changed";
  try {
    cf_user_t user = run_as_user(config);
    refuse_nul_bytes(config);
    if (user.uid() != ::getuid()) throw cf_proto_exception_t(qv::EC_PERMISSION_DENIED, "RunAsUser changed");
    cf_log_threshold = cf_log_level_from_proto(config.log_level());
    install_log(config.actual_log());
    const boost::filesystem::path cache_dir = config.cache_dir();
    if (cache_dir != cache_dir_) {
      cache_dir_ = cache_dir;
      ensure_directory(cache_dir_);
      // Only a daemon that switched users hands its files over; one that runs as the user it
      // started as leaves the owners of an existing tree alone.
      if (::getuid() != start_user_) user.take_ownership(cache_dir_);
    }
    const boost::filesystem::path socket_path = config.client_socket_path();
    if (socket_path != server_->path()) {
      server_->stop();
      auto next = std::make_shared<client_acceptor_t>(io_, socket_path);
      server_ = std::move(next);
      server_->start(clsdk_bridge(bridge_));
    }
    bridge_->update(config);
  } catch (const std::exception& e) {
    if (::getuid() != start_user_ && is_permission_failure(e)) {
      CF_LOG(cf_log_debug) << cf_exception_text(e);
      CF_LOG(cf_log_notice) << "Will restart for config changes to take effect";
      throw qv::EC_OK;
    }
    CF_LOG(cf_log_error) << cf_exception_text(e);
    throw qv::EC_BAD_CONFIG;
  }
}

void inventory_t::on_appinfo(const qv::SEAppInfo& info) {
  CF_LOG(cf_log_debug) << "AppInfo received";
  bridge_->use_appinfo(info);
}

void inventory_t::on_config_resent(const qv::NimbusDConfig& config) {
  if (config.actual_log().type() != qv::Log::FILE) return;
  CF_LOG(cf_log_debug) << "Reopen log file";
  // A file that cannot be opened again (a rotation moved it where the daemon, which may have
  // given up root, cannot create it) must not stop every client's checks: the log in force
  // stays, and says why.
  try {
    install_log(config.actual_log());
  } catch (const std::exception& e) {
    CF_LOG(cf_log_warning) << "Log file not reopened, the open one is kept: " << cf_exception_text(e);
  }
}

void inventory_t::wait_for_sighup() {
  hup_signals_.async_wait([this](const boost::system::error_code& error, int) { on_sighup(error); });
}

void inventory_t::on_sighup(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) throw boost::system::system_error(error, "SIGHUP");
  CF_LOG(cf_log_notice) << "SIGHUP received, config will be ordered from KeeperD";
  if (keeperd_) keeperd_->send_get_config_request();
  wait_for_sighup();
}

void inventory_t::on_terminate(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) throw boost::system::system_error(error, "SIGTERM");
  CF_LOG(cf_log_notice) << "Termination signal received, exiting...";
  throw qv::EC_APP_TERMINATED;
}

}  // namespace nd
