/*
 * Buffers recorder entries in memory and writes them as JSON lines from a writer thread started by
 * the constructor. flush takes file_mutex_ first and then swaps the whole buffer out under mutex_,
 * so concurrent flushes write whole batches in buffer order.
 */
#include "cloud-double/recording_file.h"

#include <stdexcept>
#include <utility>

namespace cloud_double {

recording_file::recording_file(const std::string& path, std::chrono::milliseconds period)
    : file_(path, std::ios::binary | std::ios::trunc), period_(period) {
  if (!file_) throw std::runtime_error("cannot write " + path);
  writer_ = std::thread([this] { run(); });
}

recording_file::~recording_file() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
  // The writer thread has been joined, so this call is the only writer left; it writes whatever
  // arrived after the thread's last flush.
  flush();
}

void recording_file::add(connection_facts record) {
  push(std::move(record));
}

void recording_file::add(recorded_request record) {
  push(std::move(record));
}

void recording_file::add(recorded_ws_message record) {
  push(std::move(record));
}

void recording_file::add(recorded_ws_end record) {
  push(std::move(record));
}

void recording_file::push(entry&& record) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(record));
    waiting = pending_.size();
  }
  // At max_records (65536) pending, the adding thread writes them itself. Exactly batch_records
  // (2048) wakes the writer once, rather than on every later add.
  if (waiting >= max_records) {
    flush();
  } else if (waiting == batch_records) {
    wake_.notify_one();
  }
}

void recording_file::flush() {
  std::lock_guard file_lock(file_mutex_);
  std::vector<entry> records;
  {
    std::lock_guard lock(mutex_);
    records.swap(pending_);
  }
  std::string lines;
  for (const auto& record : records) {
    std::visit([&lines](const auto& r) { lines.append(recorder::to_json(r).dump()).push_back('\n'); }, record);
  }
  file_.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  file_.flush();
}

void recording_file::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Wakes on stop, on a full batch, or after period_, and flushes in each case, even when
    // nothing is pending.
    wake_.wait_for(lock, period_, [this] { return stop_ || pending_.size() >= batch_records; });
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace cloud_double
