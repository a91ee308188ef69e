// The two checkers as their facades hold them. Slot order: destructor, check, enable_check,
// enable_cache, cached. Every operation may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "check-result/check-result.h"
#include "url-parser/parsed-uri.h"

namespace cloud::velkit {

class url_checker_impl {
 public:
  virtual ~url_checker_impl() = default;
  // The verdict of the parsed URL; `addresses` and `metadata` go with the query.
  virtual check_url_result_value check(const url_tools::parsed_uri& uri, std::vector<std::string>&& addresses,
                                       const std::string& metadata) = 0;
  virtual void enable_check(bool on) = 0;
  virtual void enable_cache(bool on) = 0;
  // The verdict the cache holds for the URL, logged as check() logs it; nothing while checks
  // or caching are off. Never asks the service.
  virtual std::optional<check_url_result_value> cached(const url_tools::parsed_uri& uri) = 0;
};

class detects_checker_impl {
 public:
  virtual ~detects_checker_impl() = default;
  virtual check_detect_result_value check(const std::string& hash) = 0;
  virtual void enable_check(bool on) = 0;
  virtual void enable_cache(bool on) = 0;
  // As url_checker_impl::cached, for a file hash.
  virtual std::optional<check_detect_result_value> cached(const std::string& hash) = 0;
};

}  // namespace cloud::velkit
