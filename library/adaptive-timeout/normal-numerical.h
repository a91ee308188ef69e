// The arithmetic of the adaptive time-out: running mean and variance of query durations
// (Welford, microseconds) and the time-out they suggest, mean plus z standard deviations
// where z is the standard normal quantile of a target probability. Value classes without
// locks or logging; their owner serialises every call.
#pragma once

#include <cstdint>
#include <map>

namespace cloud::velkit {

class running_stat {
 public:
  // Forgets the values: the next push starts afresh.
  void clear() { count_ = 0; }
  void push(std::int64_t microseconds);

  std::int64_t num_data_values() const { return count_; }
  double mean() const;
  // The sample variance; 0 for fewer than two values.
  double variance() const;
  double standart_deviation() const;

 private:
  std::int64_t count_ = 0;
  double previous_mean_ = 0;
  double current_mean_ = 0;
  double previous_sum_ = 0;
  double current_sum_ = 0;
};

class normal_numerical {
 public:
  explicit normal_numerical(double probability);

  // Clamps `probability` into [0.5, 1] (not a number becomes 1), keeps it as the target
  // and clears the statistics.
  void reinit_constants(double probability);

  // ceil(mean + z * standard deviation) in microseconds, z the quantile of the target
  // probability; clears the statistics.
  double compute_new_delta_time();

  // The smallest tabulated z whose probability key is strictly greater than the target's
  // (ten-thousandths, halves rounded away from zero); a target at or beyond the table's
  // last key takes the last row.
  double quantile() const;

  double target_probability() const { return probability_; }
  // key: cumulative probability in ten-thousandths -> smallest z reaching it.
  const std::map<std::uint64_t, double>& table() const { return table_; }

  running_stat statistics_;

 private:
  double probability_ = 1.0;
  std::map<std::uint64_t, double> table_;
};

}  // namespace cloud::velkit
