// The file-hash check as the library's facade calls it. Applies the "check_file" part of
// CheckT to the checker at construction and after every change. Holds no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cache/cache-iface.h"
#include "check-result/check-result.h"
#include "checker/checkers-iface.h"
#include "checker/owner-link.h"
#include "connector/request-sender-iface.h"
#include "qvlog/sink.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"

namespace cloud::velkit {

class detects_checker {
 public:
  // Null arguments, or a CheckT without its check_file table, throw std::invalid_argument.
  detects_checker(std::shared_ptr<detects_checker_impl> checker, std::shared_ptr<settings> settings);
  ~detects_checker();
  detects_checker(const detects_checker&) = delete;
  detects_checker& operator=(const detects_checker&) = delete;

  check_detect_result_value check(const std::string& hash);
  // The verdict the cache holds for the hash, nothing while the check or its cache is off;
  // never asks the service.
  std::optional<check_detect_result_value> check_cached(const std::string& hash);

  // enable_check, then enable_cache, with the current "check_file" values.
  void apply_check_settings();

 private:
  const std::shared_ptr<detects_checker_impl> checker_impl_;
  const std::shared_ptr<settings> settings_;
  owner_link<detects_checker> link_{this};
};

// The detect checker over `cache`, asking through `sender`.
std::shared_ptr<detects_checker> create_detects_checker(const qvlog::sublogger& logger,
                                                        const std::shared_ptr<request_sender_iface>& sender,
                                                        const std::shared_ptr<detects_cache_iface>& cache,
                                                        const std::shared_ptr<settings>& settings, task_pool& pool);

}  // namespace cloud::velkit
