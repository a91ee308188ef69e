// The root of a logging hierarchy: hands out per-category subloggers and delivers every
// record of the hierarchy to the appenders of its category, then to the root appenders.
// Every operation may be called from any thread. Appenders run while the logger holds a
// mutex that is not recursive; a record that an appender writes on the delivering thread
// (through this logger or any other) is held and delivered after the record being delivered,
// once the mutex is released, so an appender may log and may call code that logs. Error
// handlers must not log through this logger while the failure they report can recur.
//
// With unit delivery on (set_unit_delivery), a thread delivers records only at the end of a
// work_unit (work_unit.h) and after the record it is delivering; every other record goes
// to the logging thread, which delivers it in the order its thread wrote it. Handing a
// record over never waits: a thread that writes while it holds a lock never waits for an
// appender, whatever the appender does.
//
// The records held by a work unit or a delivery keep their thread's order across a switch
// of the mode: after a switch to synchronous mode, a thread whose earlier records still wait
// in the queue queues its later ones too, until those are delivered (a thread keeps track of
// a few loggers at once; past that, the logger keeps what the thread had to forget, only
// until it is delivered). A logging thread never waits for room in any logger's queue: the
// records it held for another logger go beyond that queue's size (or are dropped when it is
// full under the drop policy).
//
// A queue takes records handed over without waiting (by a logging thread, with unit delivery
// by a thread outside a work unit or doing work for others) beyond its size by its size again
// at most: it never holds more than twice its size. Records handed over past that are
// dropped and counted; the logging thread delivers the warning (level 4) "dropped <count> log
// records: the log queue was full" after the records it took out while they were dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvlog/appender.h"
#include "qvlog/level.h"
#include "qvlog/sink.h"
#include "velinor/export.h"

namespace qvlog {

// What a writer does when the queue is full: block waits for room, drop discards.
enum class queue_overflow_policy : std::int32_t { block = 0, drop = 1 };

using error_handler = std::function<void(const std::string&)>;
using support_error_handler = std::function<void(const std::string&, support_error_state)>;

class VELINOR_API logger : public sink, public std::enable_shared_from_this<sink> {
 public:
  // The only way to get a logger that can hand out subloggers.
  static std::shared_ptr<logger> create();

  // Threshold 0 (logs nothing until set_level), synchronous, no appenders.
  logger();
  // Stops as shutdown() does; neither flushes nor closes appenders.
  ~logger() override;
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // Subloggers of one name share one threshold (0: follow the logger's) and keep the
  // logger alive. Throws std::runtime_error "empty category name".
  sublogger get_sublogger(const std::string& category);

  // Calls the appender's open() outside every lock (its exception reaches the caller and
  // nothing is added), then adds it; an empty pointer is ignored. An appender added twice
  // receives each record twice.
  void add_appender(std::shared_ptr<appender> app);
  void add_appender(const std::string& category, std::shared_ptr<appender> app);
  // Removes every entry of that appender, without flushing or closing it.
  void remove_appender(std::shared_ptr<appender> app);
  void remove_appender(const std::string& category, std::shared_ptr<appender> app);
  void drop_all_appenders();
  // Opens `app` as add_appender does, then drops every appender and adds `app` under one
  // lock: each record reaches the appenders before or `app`, none is delivered to neither.
  void replace_appenders(std::shared_ptr<appender> app);

  void set_log_mode(log_mode mode);
  log_mode get_log_mode() const;
  // 0 is stored as 1024; read only when the queue is made, at the first switch to async.
  void set_queue_size(std::uint32_t size);
  std::uint32_t queue_size() const;
  void set_queue_overflow_policy(queue_overflow_policy policy);
  queue_overflow_policy get_queue_overflow_policy() const;
  // Records of this level or more severe flush every appender. Accepts 1 to 14, else
  // throws std::invalid_argument "invalid flush level".
  void set_flush_on(level lvl);
  level flush_on() const;
  // Unit delivery (see above); switching it on starts the logging thread (it stays, in
  // either mode, for the logger's life). A record handed over in asynchronous mode with the
  // drop policy is dropped when the queue is full; otherwise the queue takes it beyond its
  // size, up to the ceiling above. Throws std::system_error when the thread cannot start
  // (nothing changes).
  void set_unit_delivery(bool on);
  // Waits until the logging thread has delivered (or dropped at a stop) every record queued
  // before the call; returns at once on the logging thread itself and without one.
  void drain();
  // With unordering disabled, delivery stamps each record with its delivery time.
  void disable_unordering();
  void allow_unordering();
  bool is_unoredering_allowed() const;

  // Appender failures go here (support_exception to the support handler); an empty
  // function removes a handler. Without a handler a failure is lost.
  void set_error_handler(error_handler handler);
  void set_support_error_handler(support_error_handler handler);

  // Flushes every appender in the caller's thread; does not wait for queued records.
  void flush();
  // Delivers what is queued, then discards every later record and drops the appenders.
  // The logger stays usable for configuration.
  void shutdown();

  // Delivers, queues or discards the record; never throws.
  void push_record(std::unique_ptr<record>&& rec) const override;

  class logger_impl;

 private:
  friend class logger_probe;
  std::unique_ptr<logger_impl> impl_;
};

namespace shared_storage {
// Erases every entry equal to `app`, keeping the order of the others.
VELINOR_API void remove_appender(std::vector<std::shared_ptr<appender>>& list, std::shared_ptr<appender> app);
}  // namespace shared_storage

}  // namespace qvlog
