// A log sink for benchmarks that drops every record it receives, and one sublogger on it
// at the library's usual threshold (INF): statements up to INF are made into records and
// dropped, more verbose ones are filtered out before any text is built.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

#include "qvlog/sink.h"

namespace bench_support {

class dropping_sink : public qvlog::sink, public std::enable_shared_from_this<dropping_sink> {
 public:
  dropping_sink() : qvlog::sink("", std::make_shared<qvlog::category_settings>(qvlog::levels::inf)) {}
  void push_record(std::unique_ptr<qvlog::record>&& rec) const override { benchmark::DoNotOptimize(rec.get()); }
};

inline const qvlog::sublogger& dropping_sublogger() {
  static const auto root = std::make_shared<dropping_sink>();
  static const qvlog::sublogger sub("bench", std::make_shared<qvlog::category_settings>(0), root);
  return sub;
}

}  // namespace bench_support
