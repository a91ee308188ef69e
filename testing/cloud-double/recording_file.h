// The file behind `cloud-double --record`: the records of the recorder, written as JSON
// lines by a thread of its own, so that recording never holds up a session. `add` only
// moves the record into a memory buffer under a short lock; the writer thread turns the
// buffered records into lines, writes and flushes them every `period`, and at once when
// `batch_records` are waiting; beyond `max_records` the adding thread writes them itself
// (the disk, not memory, then sets the pace). Destruction writes and flushes the rest.
// Every member may be called from any thread; records of one thread keep their order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cloud-double/recorder.h"

namespace cloud_double {

class recording_file {
 public:
  static constexpr std::size_t batch_records = 2048;
  static constexpr std::size_t max_records = 65536;

  // Truncates or creates the file; throws std::runtime_error "cannot write <path>".
  explicit recording_file(const std::string& path, std::chrono::milliseconds period = std::chrono::milliseconds(200));
  ~recording_file();
  recording_file(const recording_file&) = delete;
  recording_file& operator=(const recording_file&) = delete;

  void add(connection_facts record);
  void add(recorded_request record);
  void add(recorded_ws_message record);
  void add(recorded_ws_end record);
  // Writes every record added so far and flushes the file.
  void flush();

 private:
  using entry = std::variant<connection_facts, recorded_request, recorded_ws_message, recorded_ws_end>;
  void push(entry&& record);
  void run();

  std::mutex file_mutex_;  // taken first: one flush at a time, in the order of the buffer
  std::ofstream file_;     // guarded by file_mutex_
  std::mutex mutex_;       // guards pending_ and stop_
  std::condition_variable wake_;
  std::vector<entry> pending_;
  bool stop_ = false;
  std::chrono::milliseconds period_;
  std::thread writer_;
};

}  // namespace cloud_double
