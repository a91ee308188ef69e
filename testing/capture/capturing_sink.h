// A sink for tests that keeps every record it receives (level, category, text), so tests
// assert log lines through it. Subloggers made by `sublogger()` deliver here; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvlog/sink.h"

namespace testing_support {

struct captured_record {
  qvlog::level level;
  std::string category;
  std::string text;
  std::int64_t thread_id;
};

class capturing_sink : public qvlog::sink, public std::enable_shared_from_this<capturing_sink> {
 public:
  // Made only through create(): subloggers keep the sink alive through a shared_ptr.
  static std::shared_ptr<capturing_sink> create(qvlog::level threshold = qvlog::levels::dbg3);

  qvlog::sublogger sublogger(const std::string& category, qvlog::level threshold = 0);

  void push_record(std::unique_ptr<qvlog::record>&& rec) const override;

  std::vector<captured_record> records() const;
  std::vector<std::string> texts() const;
  // Texts of the records with the given level or more severe.
  std::vector<std::string> texts_up_to(qvlog::level lvl) const;
  // True when some record's text contains `part`.
  bool contains(const std::string& part) const;
  std::size_t size() const;
  void clear();

  // Called with every record once it is kept, on the logging thread and outside the sink's
  // lock, until replaced (null: none): a test acts at the very moment a line is written.
  using hook = std::function<void(const captured_record&)>;
  void set_hook(hook on_record);

 private:
  explicit capturing_sink(qvlog::level threshold);

  mutable std::mutex mutex_;
  mutable std::vector<captured_record> records_;  // guarded by mutex_
  std::shared_ptr<const hook> hook_;              // guarded by mutex_
};

// A record text without its "file.cpp(123) " prefix.
std::string strip_source_prefix(const std::string& text);

}  // namespace testing_support
