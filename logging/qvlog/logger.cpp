#include "qvlog/logger.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qvlog/logger_impl.h"
#include "qvlog/work_unit.h"

namespace qvlog {

namespace shared_storage {
void remove_appender(appender_list& list, std::shared_ptr<appender> app) {
  list.erase(std::remove(list.begin(), list.end(), app), list.end());
}
}  // namespace shared_storage

namespace {

// Per-thread state. Every thread-local here is trivially destructible, so exit never destroys
// it: a call of the library from an atexit handler, from a static object's destructor or from
// a thread-local object's destructor (after exit has destroyed the thread's other
// thread-local objects) still finds it as it was.

// The logger whose logging thread this is, if any: a stop requested from a handler or an
// appender that the logging thread runs must neither join that thread nor wait for the
// mode mutex, which a stop on another thread holds while it joins this one. A logging thread
// never waits for room in any logger's queue.
thread_local const logger::logger_impl* delivering_for = nullptr;

// A record that its thread held, with its logger, which it keeps alive (a logger that no
// std::shared_ptr owns is not kept: its owner keeps it).
struct held_record {
  std::shared_ptr<const sink> keep;
  logger::logger_impl* owner;
  std::unique_ptr<record> rec;
};
using held_list = std::vector<held_record>;

// Deliveries and work_units under way on this thread: while above 0, the records the thread
// writes are held. Plain thread-locals, so that a record written while nothing is held costs
// one read of hold_depth.
thread_local unsigned hold_depth = 0;
thread_local unsigned delivery_depth = 0;    // appenders running on this thread
thread_local unsigned for_others_depth = 0;  // work_for_others under way on this thread
thread_local bool records_held = false;      // the held list is not empty
// The held records: the list of this thread's list_keeper while the thread runs; once exit
// has destroyed the keeper, a list made when an outermost work unit first holds a record and
// freed when that unit ends.
thread_local held_list* held_records = nullptr;
thread_local bool keeper_gone = false;

// Keeps the thread's list, and its capacity, between work units; exit destroys it with the
// thread's other thread-local objects.
struct list_keeper {
  held_list list;
  ~list_keeper() {
    keeper_gone = true;
    if (held_records != &list) return;
    held_records = nullptr;
    if (list.empty()) return;
    // Exit destroys thread-local objects outside every work unit; should records be held all
    // the same, they move to a list that the unit's end frees.
    try {
      held_records = new held_list(std::move(list));
    } catch (...) {
      records_held = false;  // lost: nothing is left to keep them in
    }
  }
};

held_list& thread_list() {
  if (held_records == nullptr) {
    if (!keeper_gone) {
      thread_local list_keeper keeper;
      held_records = &keeper.list;
    } else {
      held_records = new held_list;
    }
  }
  return *held_records;
}

// Capacity kept between bursts; a larger list is given back once it is empty.
constexpr std::size_t kept_held_capacity = 256;

void hold(held_record&& entry) {
  held_list& list = thread_list();
  records_held = true;  // also when the push fails: the unit's end frees a list made for it
  list.push_back(std::move(entry));
}

// Sends the held records on in the order written, also those written while they go (by
// their appenders); the caller is the outermost delivery or work_unit of its thread.
void release_held() noexcept {
  if (!records_held) return;
  held_list& list = *held_records;
  for (std::size_t i = 0; i < list.size(); ++i) {
    held_record entry = std::move(list[i]);
    entry.owner->send_held(entry.rec);
  }
  list.clear();
  records_held = false;
  if (keeper_gone) {
    delete held_records;
    held_records = nullptr;
  } else if (list.capacity() > kept_held_capacity) {
    held_list().swap(list);
  }
}

// The last record that this thread queued for a logger's logging thread from its held
// records, by logger: the record's number in that queue (msg_list::queued once it was in).
// Until the logging thread has delivered it, the thread's later records go to the queue
// too, also in synchronous mode, so that they come after it. A mark is free again once its
// record is delivered or its logger is gone (its progress slot names another logger or
// none): a mark never outlives what it waits for. A thread keeps a few marks; when all of
// them still wait and a fifth logger needs one, one of them is given up in turn: its number
// goes to its logger's slot (`lost`), and `marks_lost` makes this thread's later records
// through a logger without a mark follow that logger's lost number until it is delivered.
// The loss lasts only that long: it never takes synchronous delivery away from the thread
// for good, and a logger that no thread gave a mark up for is never held back by it.
struct queued_mark {
  logger::logger_impl::progress_slot* slot;  // nullptr in an unused mark
  std::uint64_t serial;                      // its logger's
  std::uint64_t number;
};
constexpr std::size_t mark_count = 4;
thread_local queued_mark queued_marks[mark_count] = {};
thread_local std::size_t next_mark = 0;
thread_local bool marks_lost = false;

// The table of progress slots: made once, never destroyed (calls during exit use it).
struct progress_table {
  std::mutex mutex;
  // Slots in use are reachable from their queues, the others from here. Its capacity is
  // `made`, so that giving a slot back never allocates.
  std::vector<logger::logger_impl::progress_slot*> free;  // guarded by mutex
  std::size_t made = 0;                                   // guarded by mutex
};

progress_table& slots() {
  static progress_table* const table = new progress_table;
  return *table;
}

// Whether the mark's record still waits for its logging thread.
bool waiting(const queued_mark& m) {
  if (m.slot == nullptr) return false;
  // The slot's owner is read again after its count: a slot given to another logger
  // meanwhile starts its count over.
  if (m.slot->owner.load(std::memory_order_acquire) != m.serial) return false;
  const bool undelivered = m.slot->delivered.load(std::memory_order_acquire) < m.number;
  return undelivered && m.slot->owner.load(std::memory_order_acquire) == m.serial;
}

queued_mark* mark_of(std::uint64_t log) {
  for (auto& m : queued_marks)
    if (m.slot != nullptr && m.serial == log) return &m;
  return nullptr;
}

// Gives up a mark whose record still waits: its number goes to its logger's slot, unless the
// logger is gone meanwhile.
void give_up(const queued_mark& m) {
  auto* slot = m.slot;
  progress_table& table = slots();
  std::lock_guard lock(table.mutex);
  if (slot->owner.load(std::memory_order_relaxed) != m.serial) return;
  if (slot->lost.load(std::memory_order_relaxed) < m.number) slot->lost.store(m.number, std::memory_order_release);
  marks_lost = true;
}

void set_mark(logger::logger_impl::progress_slot* slot, std::uint64_t log, std::uint64_t number) {
  queued_mark* m = mark_of(log);
  if (m == nullptr) {
    for (auto& candidate : queued_marks) {
      if (!waiting(candidate)) {
        m = &candidate;
        break;
      }
    }
  }
  if (m == nullptr) {
    m = &queued_marks[next_mark];
    next_mark = (next_mark + 1) % mark_count;
    give_up(*m);
  }
  *m = {slot, log, number};
}

// Appenders running on this thread (delivering_on_this_thread).
class appenders_running {
 public:
  appenders_running() noexcept { ++delivery_depth; }
  ~appenders_running() { --delivery_depth; }
  appenders_running(const appenders_running&) = delete;
  appenders_running& operator=(const appenders_running&) = delete;
};

}  // namespace

work_unit::work_unit() noexcept {
  ++hold_depth;
}

// The outermost work_unit of the thread sends the held records on as it ends.
work_unit::~work_unit() {
  if (hold_depth == 1) release_held();
  --hold_depth;
}

work_for_others::work_for_others() noexcept {
  ++for_others_depth;
}

work_for_others::~work_for_others() {
  --for_others_depth;
}

bool delivering_on_this_thread() noexcept {
  return delivery_depth != 0;
}

void logger::logger_impl::process_record(std::unique_ptr<record>&& rec) {
  const work_unit delivering;  // what the appenders write comes after this record
  deliver(*rec);
}

void logger::logger_impl::deliver(record& rec) {
  std::exception_ptr failure;
  try {
    const bool unordering = unordering_.load(std::memory_order_relaxed);
    const level lvl = rec.get_level();
    const level flush_level = flush_level_.load(std::memory_order_relaxed);
    const std::string& category = rec.category();
    std::lock_guard lock(appenders_mutex_);
    const appenders_running running;
    if (!unordering) {
      rec.set_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    }
    if (!category_appenders_.empty()) {
      const auto found = category_appenders_.find(category);
      if (found != category_appenders_.end()) {
        for (const auto& app : found->second)
          app->make_append(rec);
      }
    }
    for (const auto& app : root_appenders_)
      app->make_append(rec);
    if (lvl <= flush_level) flush_locked();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) report(failure, "unknown exception occured");
}

void logger::logger_impl::send_held(std::unique_ptr<record>& rec) noexcept {
  if (stopped_.load()) return;
  try {
    // The logging thread delivers its own held records itself: queuing them could make it
    // wait for room that only it makes.
    if (delivering_for == this) {
      deliver(*rec);
      return;
    }
    std::uint64_t number = 0;
    if (log_mode_.load(std::memory_order_relaxed) == static_cast<std::int32_t>(log_mode::sync)) {
      if (!queued_ahead()) {
        deliver(*rec);
        return;
      }
      // After the records this thread queued before a switch to synchronous mode.
      number = hand_over(rec);
    } else if (delivering_for != nullptr) {
      // Another logger's logging thread: it never waits for room, whatever this logger's
      // logging thread waits for (it may be the one that waits for room in that logger's
      // queue). Beyond the queue's size, or dropped when full under the drop policy.
      number = hand_over(rec);
    } else {
      // A caller's thread at the end of its work unit, which holds no lock of the library:
      // it waits for room as the overflow policy says.
      number = push_async(rec, false);
    }
    if (number == no_thread) {
      deliver(*rec);  // the logging thread ended on a failure
    } else if (number != 0) {
      set_mark(queue_.load(std::memory_order_acquire)->progress, serial_, number);
    }
  } catch (...) {
    report(std::current_exception(), "unknown exception occured");
  }
}

bool logger::logger_impl::queued_ahead() {
  queued_mark* mark = mark_of(serial_);
  if (mark == nullptr && !marks_lost) return false;
  msg_list* queue = queue_.load(std::memory_order_acquire);
  if (queue == nullptr) return false;
  // All ones once the logging thread has ended (also on a failure): the writer delivers.
  const std::uint64_t delivered = queue->progress->delivered.load(std::memory_order_acquire);
  if (mark == nullptr) return queue->progress->lost.load(std::memory_order_acquire) > delivered;
  if (delivered < mark->number) return true;
  *mark = {};
  return false;
}

logger::logger_impl::progress_slot* logger::logger_impl::take_progress_slot(std::uint64_t owner) {
  progress_table& table = slots();
  std::lock_guard lock(table.mutex);
  progress_slot* slot = nullptr;
  if (!table.free.empty()) {
    slot = table.free.back();
    table.free.pop_back();
  } else {
    table.free.reserve(table.made + 1);
    slot = new progress_slot;
    ++table.made;
  }
  // Released: a mark that reads this count also finds the slot's new owner (waiting()).
  slot->delivered.store(0, std::memory_order_release);
  slot->lost.store(0, std::memory_order_relaxed);
  slot->owner.store(owner, std::memory_order_release);
  return slot;
}

void logger::logger_impl::give_back_progress_slot(progress_slot* slot) noexcept {
  progress_table& table = slots();
  std::lock_guard lock(table.mutex);
  slot->owner.store(0, std::memory_order_release);
  table.free.push_back(slot);
}

std::uint64_t logger::logger_impl::hand_over(std::unique_ptr<record>& rec) {
  msg_list* queue = queue_.load(std::memory_order_acquire);
  if (queue == nullptr || thread_ended_.load()) return no_thread;
  std::lock_guard lock(queue->mutex);
  if (queue->free_slots > 0) {
    --queue->free_slots;
  } else if (log_mode_.load(std::memory_order_relaxed) == static_cast<std::int32_t>(log_mode::async) &&
             overflow_policy_.load(std::memory_order_relaxed) ==
                 static_cast<std::int32_t>(queue_overflow_policy::drop)) {
    return 0;  // the caller destroys the record
  } else if (queue->beyond < queue->size) {
    ++queue->beyond;
  } else {
    ++queue->dropped;
    return 0;  // the caller destroys the record
  }
  queue->records.push_back(std::move(rec));
  ++queue->queued;
  if (queue->records.size() == 1) queue->not_empty.notify_one();
  return queue->queued;
}

void logger::logger_impl::hand_off(std::unique_ptr<record>& rec) noexcept {
  if (stopped_.load()) return;
  try {
    // The logging thread ended on a failure (set_unit_delivery made it before it let
    // records come here): delivered here, as without unit delivery.
    if (hand_over(rec) == no_thread) process_record(std::move(rec));
  } catch (...) {
    report(std::current_exception(), "unknown exception occured");
  }
}

void logger::logger_impl::flush_locked() {
  for (const auto& [name, list] : category_appenders_) {
    for (const auto& app : list)
      app->flush();
  }
  for (const auto& app : root_appenders_)
    app->flush();
}

void logger::logger_impl::flush_all() {
  const work_unit flushing;  // what an appender writes while it flushes comes after the flush
  std::exception_ptr failure;
  try {
    std::lock_guard lock(appenders_mutex_);
    flush_locked();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) report(failure, "unknown exception occured on flush");
}

void logger::logger_impl::send_error(const std::string& text) {
  std::lock_guard lock(error_handler_mutex_);
  if (error_handler_) error_handler_(text);
}

void logger::logger_impl::send_support_error(const detail::support_exception& e) {
  std::lock_guard lock(support_error_handler_mutex_);
  if (support_error_handler_) support_error_handler_(std::string(e.what()), e.state());
}

void logger::logger_impl::report(const std::exception_ptr& failure, const char* unknown_text) {
  // A handler that throws in turn has nowhere left to report to: its failure is dropped,
  // so that no writer ever sees an exception from an output.
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const detail::support_exception& e) {
      send_support_error(e);
    } catch (const std::exception& e) {
      send_error(e.what());
    } catch (...) {
      send_error(unknown_text);
    }
  } catch (...) {
  }
}

std::pair<std::unordered_map<std::string, appender_list>, appender_list> logger::logger_impl::take_appenders() {
  std::pair<std::unordered_map<std::string, appender_list>, appender_list> taken;
  std::lock_guard lock(appenders_mutex_);
  taken.first.swap(category_appenders_);
  taken.second.swap(root_appenders_);
  return taken;
}

namespace {
void queue_stop_marker(logger::logger_impl::msg_list& queue) {
  std::lock_guard queue_lock(queue.mutex);
  queue.records.push_back(nullptr);
  queue.not_empty.notify_one();
}
}  // namespace

void logger::logger_impl::stop(bool destroying) {
  stopped_.store(true);
  if (delivering_for == this) {
    // The marker ends this thread after its current batch. The thread object stays for a
    // later stop on another thread (the destructor's) to join; only a logger destroyed by
    // its own logging thread lets it go.
    queue_stop_marker(*queue_owner_);
    if (destroying) thread_.detach();
    take_appenders();
    return;
  }
  {
    std::lock_guard mode_lock(mode_mutex_);
    if (msg_list* queue = queue_.load(std::memory_order_acquire)) {
      queue_stop_marker(*queue);
      std::thread thread = std::move(thread_);
      if (thread.joinable()) thread.join();
    }
  }
  take_appenders();
}

void logger::logger_impl::start_thread() {
  const std::uint32_t size = queue_size_.load(std::memory_order_relaxed);
  std::lock_guard lock(mode_mutex_);
  if (queue_owner_) return;  // one queue and one logging thread in a logger's life
  queue_owner_ = std::make_unique<msg_list>(size, serial_);
  try {
    thread_ = std::thread([this] { process(); });
  } catch (...) {
    // No thread, no queue: writers go on delivering themselves and a later switch may
    // try again, instead of queuing records that nobody would ever deliver.
    queue_owner_.reset();
    throw;
  }
  // Published only now that a thread empties it; the thread reads queue_owner_, which was
  // set before it started.
  queue_.store(queue_owner_.get(), std::memory_order_release);
}

void logger::logger_impl::msg_list::store_in_pending_queue(const time_point& stamp) {
  auto it = pending.end();
  while (it != pending.begin() && *(it - 1) > stamp)
    --it;
  pending.insert(it, stamp);
}

namespace {
// Returns the record's number in the queue.
std::uint64_t enqueue(logger::logger_impl::msg_list& queue, std::unique_ptr<record>& rec) {
  queue.records.push_back(std::move(rec));
  --queue.free_slots;
  ++queue.queued;
  if (queue.records.size() == 1) queue.not_empty.notify_one();
  return queue.queued;
}

void erase_first(std::deque<time_point>& pending, const time_point& stamp) {
  const auto it = std::find(pending.begin(), pending.end(), stamp);
  if (it != pending.end()) pending.erase(it);
}
}  // namespace

std::uint64_t logger::logger_impl::push_async(std::unique_ptr<record>& rec, bool deliver_here) {
  for (;;) {
    msg_list* queue = queue_.load(std::memory_order_acquire);
    if (queue == nullptr || thread_ended_.load()) {
      if (!deliver_here) return no_thread;
      process_record(std::move(rec));
      return 0;
    }
    const auto policy = static_cast<queue_overflow_policy>(overflow_policy_.load(std::memory_order_relaxed));
    std::unique_lock lock(queue->mutex);
    if (queue->free_slots > 0) return enqueue(*queue, rec);
    if (policy == queue_overflow_policy::drop) return 0;  // the caller destroys the record

    // Wait for a slot in the order of the records' time stamps, in periods of one second.
    const time_point stamp = rec->timestamp();
    queue->store_in_pending_queue(stamp);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const bool admitted = queue->not_full.wait_until(
        lock, deadline, [&] { return queue->free_slots > 0 && queue->pending.front() == stamp; });
    erase_first(queue->pending, stamp);
    if (admitted) return enqueue(*queue, rec);
    lock.unlock();
    if (stopped_.load()) return 0;
    if (log_mode_.load(std::memory_order_relaxed) == static_cast<std::int32_t>(log_mode::sync)) {
      // A held record goes behind those its thread queued before, without waiting.
      if (!deliver_here) return hand_over(rec);
      process_record(std::move(rec));
      return 0;
    }
  }
}

void logger::logger_impl::process() {
  delivering_for = this;
  msg_list& queue = *queue_owner_;
  std::exception_ptr failure;
  try {
    for (bool running = true; running;) {
      std::deque<std::unique_ptr<record>> batch;
      std::uint64_t dropped = 0;  // records handed over after the batch's, which found no room
      {
        std::unique_lock lock(queue.mutex);
        queue.not_empty.wait(lock, [&] { return !queue.records.empty(); });
        batch.swap(queue.records);
        dropped = std::exchange(queue.dropped, 0);
        // The room taken beyond the queue's size is given back first.
        const std::uint64_t taken = batch.size();
        const std::uint64_t owed = std::min(queue.beyond, taken);
        queue.beyond -= owed;
        queue.free_slots += taken - owed;
        queue.not_full.notify_all();
      }
      std::uint64_t done = 0;
      for (auto& rec : batch) {
        if (!rec) {
          running = false;  // the stop marker: what follows it is dropped with the batch
          break;
        }
        process_record(std::move(rec));
        rec.reset();
        ++done;
      }
      // In the place of the records dropped: a queue is full only while its records wait.
      if (dropped != 0)
        process_record(
            std::make_unique<record>("dropped " + std::to_string(dropped) + " log records: the log queue was full",
                                     levels::wrn, "", additional_infos{}));
      std::lock_guard lock(queue.mutex);
      queue.delivered += done;
      queue.progress->delivered.store(queue.delivered, std::memory_order_release);
      queue.drained.notify_all();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(queue.mutex);
    thread_ended_.store(true);
    // Nothing waits for this thread any more: every mark of this logger is free.
    queue.progress->delivered.store(~std::uint64_t{0}, std::memory_order_release);
    queue.drained.notify_all();
  }
  if (failure) report(failure, "unknown exception occured");
}

std::shared_ptr<logger> logger::create() {
  return std::make_shared<logger>();
}

logger::logger() : sink("", std::make_shared<category_settings>(0)), impl_(std::make_unique<logger_impl>()) {}

logger::~logger() {
  impl_->stop(true);
}

sublogger logger::get_sublogger(const std::string& category) {
  if (category.empty()) throw std::runtime_error("empty category name");
  std::shared_ptr<category_settings> settings;
  {
    std::lock_guard lock(impl_->category_mutex_);
    auto& entry = impl_->categories_[category];
    if (!entry) entry = std::make_shared<category_settings>(0);
    settings = entry;
  }
  return sublogger(category, std::move(settings), shared_from_this());
}

void logger::add_appender(std::shared_ptr<appender> app) {
  if (!app) return;
  app->open();
  std::lock_guard lock(impl_->appenders_mutex_);
  impl_->root_appenders_.push_back(std::move(app));
}

void logger::add_appender(const std::string& category, std::shared_ptr<appender> app) {
  if (!app) return;
  app->open();
  std::lock_guard lock(impl_->appenders_mutex_);
  impl_->category_appenders_[category].push_back(std::move(app));
}

void logger::remove_appender(std::shared_ptr<appender> app) {
  std::lock_guard lock(impl_->appenders_mutex_);
  shared_storage::remove_appender(impl_->root_appenders_, std::move(app));
}

void logger::remove_appender(const std::string& category, std::shared_ptr<appender> app) {
  std::lock_guard lock(impl_->appenders_mutex_);
  shared_storage::remove_appender(impl_->category_appenders_[category], std::move(app));
}

void logger::drop_all_appenders() {
  impl_->take_appenders();
}

void logger::replace_appenders(std::shared_ptr<appender> app) {
  if (app) app->open();
  appender_list root;
  if (app) root.push_back(std::move(app));
  std::unordered_map<std::string, appender_list> categories;
  {
    std::lock_guard lock(impl_->appenders_mutex_);
    categories.swap(impl_->category_appenders_);
    root.swap(impl_->root_appenders_);
  }
  // The appenders dropped go here, outside the lock.
}

void logger::set_log_mode(log_mode mode) {
  impl_->log_mode_.store(static_cast<std::int32_t>(mode), std::memory_order_relaxed);
  if (mode == log_mode::async) impl_->start_thread();
}

void logger::set_unit_delivery(bool on) {
  if (on) impl_->start_thread();
  impl_->unit_delivery_.store(on, std::memory_order_relaxed);
}

void logger::drain() {
  if (delivering_for == impl_.get()) return;  // the logging thread would wait for itself
  logger_impl::msg_list* queue = impl_->queue_.load(std::memory_order_acquire);
  if (queue == nullptr) return;
  std::unique_lock lock(queue->mutex);
  const std::uint64_t target = queue->queued;
  queue->drained.wait(lock, [&] { return queue->delivered >= target || impl_->thread_ended_.load(); });
}

log_mode logger::get_log_mode() const {
  return static_cast<log_mode>(impl_->log_mode_.load(std::memory_order_relaxed));
}

void logger::set_queue_size(std::uint32_t size) {
  impl_->queue_size_.store(size == 0 ? 1024 : size, std::memory_order_relaxed);
}

std::uint32_t logger::queue_size() const {
  return impl_->queue_size_.load(std::memory_order_relaxed);
}

void logger::set_queue_overflow_policy(queue_overflow_policy policy) {
  impl_->overflow_policy_.store(static_cast<std::int32_t>(policy), std::memory_order_relaxed);
}

queue_overflow_policy logger::get_queue_overflow_policy() const {
  return static_cast<queue_overflow_policy>(impl_->overflow_policy_.load(std::memory_order_relaxed));
}

void logger::set_flush_on(level lvl) {
  if (lvl < 1 || lvl > levels::dbg3) throw std::invalid_argument("invalid flush level");
  impl_->flush_level_.store(lvl, std::memory_order_relaxed);
}

level logger::flush_on() const {
  return impl_->flush_level_.load(std::memory_order_relaxed);
}

void logger::disable_unordering() {
  impl_->unordering_.store(false, std::memory_order_relaxed);
}

void logger::allow_unordering() {
  impl_->unordering_.store(true, std::memory_order_relaxed);
}

bool logger::is_unoredering_allowed() const {
  return impl_->unordering_.load(std::memory_order_relaxed);
}

void logger::set_error_handler(error_handler handler) {
  error_handler copy = std::move(handler);
  std::lock_guard lock(impl_->error_handler_mutex_);
  std::swap(impl_->error_handler_, copy);
  copy = nullptr;
}

void logger::set_support_error_handler(support_error_handler handler) {
  support_error_handler copy = std::move(handler);
  std::lock_guard lock(impl_->support_error_handler_mutex_);
  std::swap(impl_->support_error_handler_, copy);
  copy = nullptr;
}

void logger::flush() {
  impl_->flush_all();
}

void logger::shutdown() {
  impl_->stop(false);
}

void logger::push_record(std::unique_ptr<record>&& rec) const {
  if (impl_->stopped_.load()) return;
  try {
    if (hold_depth != 0) {
      // Written for other callers' work inside a work unit: on to the logging thread, as the
      // library's threads' records go, rather than into the unit. Held when no logging
      // thread runs.
      if (for_others_depth != 0 && impl_->unit_delivery_.load(std::memory_order_relaxed) &&
          impl_->hand_over(rec) != logger_impl::no_thread)
        return;
      // Written while this thread delivers (an appender that logs) or holds its records.
      hold(held_record{weak_from_this().lock(), impl_.get(), std::move(rec)});
      return;
    }
    if (impl_->unit_delivery_.load(std::memory_order_relaxed) && delivering_for != impl_.get()) {
      impl_->hand_off(rec);
      return;
    }
    if (impl_->log_mode_.load(std::memory_order_relaxed) == static_cast<std::int32_t>(log_mode::sync)) {
      impl_->process_record(std::move(rec));
    } else {
      impl_->push_async(rec, true);
    }
  } catch (...) {
    impl_->report(std::current_exception(), "unknown exception occured");
  }
}

}  // namespace qvlog
