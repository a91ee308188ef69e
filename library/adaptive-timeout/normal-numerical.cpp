#include "adaptive-timeout/normal-numerical.h"

#include <cmath>

namespace cloud::velkit {

void running_stat::push(std::int64_t microseconds) {
  const auto x = static_cast<double>(microseconds);
  ++count_;
  if (count_ == 1) {
    previous_mean_ = current_mean_ = x;
    previous_sum_ = current_sum_ = 0.0;
    return;
  }
  const double d = x - previous_mean_;
  current_mean_ = previous_mean_ + d / static_cast<double>(count_);
  current_sum_ = previous_sum_ + d * (x - current_mean_);
  previous_mean_ = current_mean_;
  previous_sum_ = current_sum_;
}

double running_stat::mean() const {
  return count_ > 0 ? current_mean_ : 0.0;
}

double running_stat::variance() const {
  return count_ > 1 ? current_sum_ / static_cast<double>(count_ - 1) : 0.0;
}

double running_stat::standart_deviation() const {
  return std::sqrt(variance());
}

normal_numerical::normal_numerical(double probability) {
  // The two-decimal z values 0.00 .. 3.09 under the key of their cumulative probability,
  // as a four-decimal printed table gives it; for a key shared by several z the first
  // (smallest) one stays.
  for (int i = 0; i < 310; ++i) {
    const double z = i / 100.0;
    const double cumulative = 0.5 * std::erfc(-z / std::sqrt(2.0));
    table_.emplace(static_cast<std::uint64_t>(std::llround(cumulative * 10000.0)), z);
  }
  reinit_constants(probability);
}

void normal_numerical::reinit_constants(double probability) {
  if (probability < 0.5) {
    probability = 0.5;
  } else if (!(probability <= 1.0)) {  // above 1, or not a number
    probability = 1.0;
  }
  probability_ = probability;
  statistics_.clear();
}

double normal_numerical::quantile() const {
  const auto key = static_cast<std::uint64_t>(std::llround(probability_ * 10000.0));
  const auto found = table_.upper_bound(key);
  // Beyond the last tabulated probability the last row is the best the table knows.
  return found != table_.end() ? found->second : table_.rbegin()->second;
}

double normal_numerical::compute_new_delta_time() {
  const double result = std::ceil(statistics_.mean() + quantile() * statistics_.standart_deviation());
  reinit_constants(probability_);
  return result;
}

}  // namespace cloud::velkit
