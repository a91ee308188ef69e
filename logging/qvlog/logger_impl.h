// The logger's implementation object and its bounded queue. Internal to the logging
// library (and its tests); embedding programs use qvlog/logger.h only.
//
// Locks: the mode mutex may be held while the queue's mutex is taken, never the reverse;
// the category mutex and the appenders mutex are taken alone; a handler's mutex is taken
// only after the appenders mutex has been released; the queue's mutex is taken last of all
// and nothing is called under it. A thread that delivers (or runs a work_unit) keeps the
// records it writes meanwhile in a list of its own, which needs no lock; they go on once
// the appenders mutex is released.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qvlog/logger.h"

namespace qvlog {

using appender_list = std::vector<std::shared_ptr<appender>>;

class logger::logger_impl {
 public:
  // What the threads' marks (logger.cpp) read of a queue without its mutex. Slots live in a
  // process-wide table that never frees them, so that a mark whose logger is gone still
  // reads a slot, one that no longer names that logger. Written under the queue's mutex.
  struct progress_slot {
    std::atomic<std::uint64_t> owner{0};      // the serial of the logger using it, 0 when free
    std::atomic<std::uint64_t> delivered{0};  // msg_list::delivered; all ones once the thread ended
    // The highest number of a record queued by a thread that gave up its mark for this logger
    // meanwhile (written under the table's mutex).
    std::atomic<std::uint64_t> lost{0};
  };
  // A free slot for the logger `owner`, made when none is free.
  static progress_slot* take_progress_slot(std::uint64_t owner);
  static void give_back_progress_slot(progress_slot* slot) noexcept;

  // Records waiting for the logging thread. Until a stop marker (an empty pointer) is
  // queued, records.size() + free_slots equals the size the queue was made with plus
  // `beyond`, the records handed over (hand_over) while it was full: at most `size` more, so
  // that the queue never holds more than twice its size. Records handed over past that are
  // dropped and counted in `dropped`, which the logging thread reports in one line.
  struct msg_list {
    // `owner`: the serial of the logger whose queue it is.
    msg_list(std::uint64_t slots, std::uint64_t owner)
        : size(slots), free_slots(slots), progress(take_progress_slot(owner)) {}
    ~msg_list() { give_back_progress_slot(progress); }
    msg_list(const msg_list&) = delete;
    msg_list& operator=(const msg_list&) = delete;

    // Keeps `pending` in ascending order; an equal stamp goes after those already there.
    // Called with `mutex` held.
    void store_in_pending_queue(const time_point& stamp);

    const std::uint64_t size;                     // also the most `beyond` may reach
    std::deque<std::unique_ptr<record>> records;  // all other fields guarded by mutex
    std::uint64_t free_slots;
    std::uint64_t beyond = 0;
    std::uint64_t dropped = 0;    // handed over past size + size since the last report
    std::uint64_t queued = 0;     // records queued in all
    std::uint64_t delivered = 0;  // records the logging thread has delivered or dropped
    std::mutex mutex;
    std::condition_variable not_empty;  // the logging thread waits here
    std::condition_variable not_full;   // blocked producers wait here
    std::condition_variable drained;    // drain() waits here
    // Stamps of the records whose producers wait for a slot: the first one is admitted next.
    std::deque<time_point> pending;
    progress_slot* const progress;  // this queue's, until it is destroyed
  };

  // Delivers one record to its category's appenders, then to the root appenders, under
  // the appenders mutex; then, unless a delivery or a hold further up this thread's stack
  // will, the records written on this thread meanwhile (held_records in logger.cpp). The
  // record stays with the caller. Never throws.
  void process_record(std::unique_ptr<record>&& rec);
  // The appenders' part of process_record. Never throws.
  void deliver(record& rec);
  // Sends on a record that its thread held: dropped when the logger is stopped; delivered
  // on the logging thread itself, and in synchronous mode unless records that this thread
  // queued before are still undelivered (queued_ahead); queued otherwise, after them. Only a
  // caller's thread waits for room in the queue (the overflow policy): a logging thread, of
  // this logger or another, never does. Never throws.
  void send_held(std::unique_ptr<record>& rec) noexcept;
  // Whether a record that this thread queued from its held records (send_held) is still
  // waiting for the logging thread. Takes no lock: reads the queue's progress slot, and only
  // when this thread has a mark or gave one up.
  bool queued_ahead();
  // hand_over's answer when no logging thread runs (none started, or one ended by a failure):
  // the record is left with the caller.
  static constexpr std::uint64_t no_thread = ~std::uint64_t{0};
  // Queues the record for the logging thread without waiting: beyond the queue's size when
  // it is full, by the size again at most, except in asynchronous mode under the drop policy,
  // which drops it (left with the caller). Past that ceiling the record is dropped too, and
  // counted: once the logging thread has taken the records out, it delivers the warning
  // "dropped <count> log records: the log queue was full" after them. Returns the record's
  // number in the queue (msg_list::queued once it is in), 0 when dropped, or no_thread.
  std::uint64_t hand_over(std::unique_ptr<record>& rec);
  // hand_over for a writer outside a work unit (see set_unit_delivery): delivers the record
  // here when no logging thread runs. Never throws.
  void hand_off(std::unique_ptr<record>& rec) noexcept;
  void flush_all();
  // Flushes every category appender, then every root appender; appenders_mutex_ is held.
  void flush_locked();
  void send_error(const std::string& text);
  void send_support_error(const detail::support_exception& e);
  // Reports a caught exception after every delivery lock has been released.
  void report(const std::exception_ptr& failure, const char* unknown_text);
  // The queue path of push_record: queues the record, waiting for room as the overflow
  // policy says, or drops it. Without a logging thread, or when the mode has become
  // synchronous while it waited, it delivers the record here when `deliver_here`; otherwise
  // it hands it over (after this thread's earlier records) or, without a logging thread,
  // leaves it with the caller (no_thread). Returns the record's number in the queue, 0 when
  // it was dropped or delivered.
  std::uint64_t push_async(std::unique_ptr<record>& rec, bool deliver_here);
  // Makes the queue and starts the logging thread, once in the logger's life.
  void start_thread();
  // The logging thread's body.
  void process();
  // Steps shared by shutdown() and the destructor (`destroying`). On the logging thread
  // itself (a handler or an appender stopping the logger) it queues the stop marker and
  // drops the appenders but neither joins nor takes the mode mutex.
  void stop(bool destroying);
  // Empties both appender tables; the appenders are destroyed by the caller, outside the
  // appenders mutex, so that a destructor that logs cannot deadlock.
  std::pair<std::unordered_map<std::string, appender_list>, appender_list> take_appenders();

  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::mutex mode_mutex_;

  std::mutex category_mutex_;
  std::unordered_map<std::string, std::shared_ptr<category_settings>> categories_;  // guarded by category_mutex_

  std::mutex appenders_mutex_;
  std::unordered_map<std::string, appender_list> category_appenders_;  // guarded by appenders_mutex_
  appender_list root_appenders_;                                       // guarded by appenders_mutex_

  // Read without a lock by writers and by the delivering thread.
  std::atomic<std::int32_t> log_mode_{static_cast<std::int32_t>(log_mode::sync)};
  std::atomic<std::uint32_t> queue_size_{1024};
  std::atomic<std::int32_t> overflow_policy_{static_cast<std::int32_t>(queue_overflow_policy::block)};
  std::atomic<level> flush_level_{1};
  std::unique_ptr<msg_list> queue_owner_;  // made once under mode_mutex_, kept until destruction
  // queue_owner_ published with release once its thread runs, read with acquire.
  std::atomic<msg_list*> queue_{nullptr};
  std::atomic<bool> unordering_{true};
  std::atomic<bool> unit_delivery_{false};

  std::mutex error_handler_mutex_;
  error_handler error_handler_;  // guarded by error_handler_mutex_
  std::mutex support_error_handler_mutex_;
  support_error_handler support_error_handler_;  // guarded by support_error_handler_mutex_

  // Tells this logger from every other one of the process, also from a later one at the
  // same address.
  const std::uint64_t serial_ = next_serial();

  std::thread thread_;  // guarded by mode_mutex_
  std::atomic<bool> stopped_{false};
  std::atomic<bool> thread_ended_{false};
};

// Test access to a logger's queue.
class logger_probe {
 public:
  static logger::logger_impl::msg_list* queue(const logger& log) { return log.impl_->queue_.load(); }
  // Producers waiting for a slot.
  static std::size_t waiting(const logger& log) {
    auto* q = queue(log);
    if (q == nullptr) return 0;
    std::lock_guard lock(q->mutex);
    return q->pending.size();
  }
  static bool thread_ended(const logger& log) { return log.impl_->thread_ended_.load(); }
  // A stop marker waits in the queue: a stop has begun and waits for the logging thread.
  static bool stop_marker_queued(const logger& log) {
    auto* q = queue(log);
    if (q == nullptr) return false;
    std::lock_guard lock(q->mutex);
    return std::find(q->records.begin(), q->records.end(), nullptr) != q->records.end();
  }
};

}  // namespace qvlog
