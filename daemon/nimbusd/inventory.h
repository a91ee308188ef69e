// The daemon's application object: owns the one event loop and everything on it (the signal
// sets, the supervisor link, the local client server, the statistics collector and the cloud
// bridge), applies the supervisor's configurations (the first one, new revisions, the one in
// force sent again), switches to the run-as user once, and lets every exit request leave the
// event loop as a thrown qv::ErrorCode. main builds exactly one; everything runs on the
// thread that calls run.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/path.hpp>

#include <exception>
#include <memory>

#include "log.pb.h"
#include "nimbusd_config.pb.h"
#include "se_appinfo.pb.h"

namespace clsdk {
class client_t;
}

namespace nd {

class keeperd_t;
class client_acceptor_t;
class stat_collector_t;

class inventory_t {
 public:
  // Catches SIGHUP, SIGTERM and SIGINT from here on. Throws a system error "add" when a
  // signal cannot be caught.
  inventory_t();
  ~inventory_t();
  inventory_t(const inventory_t&) = delete;
  inventory_t& operator=(const inventory_t&) = delete;

  // Links to the supervisor on the inherited descriptor and runs the event loop; returns 0
  // when the loop runs out of work. Exit requests leave as a thrown qv::ErrorCode, failures
  // as exceptions.
  int run(int fd);

 private:
  void on_context_ready(const qv::NimbusDConfig& config);
  // The end of the bridge's first connection attempt: a failure that leaves no attempt
  // possible ends the daemon as a failed first configuration does (status 102). TLS material
  // that does not load never gets this far: the bridge's creation judges it, and the first
  // configuration fails there, before it is reported applied.
  void on_connected(std::exception_ptr failure);
  void on_config_changed(const qv::NimbusDConfig& config);
  void on_appinfo(const qv::SEAppInfo& info);
  // Reopens a FILE log; one that cannot be reopened leaves the log in force, with a warning.
  void on_config_resent(const qv::NimbusDConfig& config);
  void wait_for_changes();
  void on_sighup(const boost::system::error_code& error);
  void on_terminate(const boost::system::error_code& error);
  void wait_for_sighup();

  uid_t start_user_;
  boost::asio::io_context io_;
  boost::asio::signal_set hup_signals_;
  boost::asio::signal_set term_signals_;
  std::shared_ptr<keeperd_t> keeperd_;
  std::shared_ptr<client_acceptor_t> server_;
  std::unique_ptr<stat_collector_t> stat_;
  boost::filesystem::path cache_dir_;
  std::shared_ptr<clsdk::client_t> bridge_;
};

}  // namespace nd
