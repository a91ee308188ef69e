// Running statistics and the quantile table behind the adaptive time-out.
#include "adaptive-timeout/normal-numerical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace cloud::velkit {
namespace {

// Checks running_stat's mean and sample variance, the quantile table normal_numerical builds, how
// a target probability picks its z, and how compute_new_delta_time combines them. Table keys are
// probabilities in ten-thousandths: 0.95 becomes 9500, and the first key above it, 9505, gives z =
// 1.65.
TEST(RunningStat, WelfordMeanAndSampleVariance) {
  running_stat s;
  EXPECT_EQ(s.mean(), 0.0);
  EXPECT_EQ(s.variance(), 0.0);
  s.push(250);
  EXPECT_EQ(s.mean(), 250.0);
  // With one value the sample variance is still 0, because it needs two values.
  EXPECT_EQ(s.variance(), 0.0);
  s.clear();
  for (const auto v : {100, 200, 300})
    s.push(v);
  EXPECT_EQ(s.num_data_values(), 3);
  EXPECT_DOUBLE_EQ(s.mean(), 200.0);
  // Sample variance divides by n − 1: (10000 + 0 + 10000) / 2 = 10000.
  EXPECT_DOUBLE_EQ(s.variance(), 10000.0);
  EXPECT_DOUBLE_EQ(s.standart_deviation(), 100.0);
  s.clear();  // what was pushed before is forgotten
  s.push(7);
  EXPECT_EQ(s.mean(), 7.0);
  EXPECT_EQ(s.variance(), 0.0);
}

TEST(NormalNumerical, QuantileTableKeepsTheSmallestZPerKey) {
  const normal_numerical n(0.95);
  const auto& t = n.table();
  EXPECT_EQ(t.size(), 296u);
  // Keys run from 5000 to 9990; where several z round to one key, the smallest z is kept.
  EXPECT_EQ(t.begin()->first, 5000u);
  EXPECT_EQ(t.rbegin()->first, 9990u);
  const std::vector<std::pair<std::uint64_t, double>> rows = {
      {5000, 0.00}, {5040, 0.01}, {6915, 0.50}, {7704, 0.74}, {8413, 1.00}, {8485, 1.03}, {8508, 1.04}, {9015, 1.29},
      {9505, 1.65}, {9772, 2.00}, {9901, 2.33}, {9974, 2.79}, {9977, 2.83}, {9979, 2.86}, {9981, 2.89}, {9982, 2.91},
      {9984, 2.94}, {9985, 2.96}, {9986, 2.98}, {9987, 3.00}, {9988, 3.03}, {9989, 3.05}, {9990, 3.08}};
  for (const auto& [key, z] : rows) {
    ASSERT_EQ(t.count(key), 1u) << key;
    EXPECT_DOUBLE_EQ(t.at(key), z) << key;
  }
}

TEST(NormalNumerical, QuantileOfTargetProbability) {
  struct row {
    double target;
    double stored;
    double z;
  };
  const std::vector<row> rows = {
      {0.5, 0.5, 0.01},   {0.85, 0.85, 1.04}, {0.8508, 0.8508, 1.05},    {0.9, 0.9, 1.29},
      {0.95, 0.95, 1.65}, {0.99, 0.99, 2.33}, {0.9989, 0.9989, 3.08},    {0.999, 0.999, 3.08},
      {0.3, 0.5, 0.01},   {1.7, 1.0, 3.08},   {std::nan(""), 1.0, 3.08},
  };
  // The first key strictly above the target wins: 0.85 becomes 8500, which leads to 8508 and 1.04,
  // but 0.8508 passes 8508 and gives 1.05. Targets are clamped to [0.5, 1.0], NaN becomes 1.0, and
  // past 9990 the last row, 3.08, is used.
  for (const auto& r : rows) {
    normal_numerical n(0.95);
    n.reinit_constants(r.target);
    EXPECT_EQ(n.target_probability(), r.stored) << r.target;
    EXPECT_DOUBLE_EQ(n.quantile(), r.z) << r.target;
  }
}

TEST(NormalNumerical, NewDeltaTimeIsMeanPlusZSigmaRoundedUpAndClears) {
  normal_numerical n(0.85);
  EXPECT_EQ(n.compute_new_delta_time(), 0.0);  // nothing pushed
  n.statistics_.push(412);
  // With one value sd is 0, so the result is the mean itself.
  EXPECT_EQ(n.compute_new_delta_time(), 412.0);
  for (const auto v : {100, 200, 300})
    n.statistics_.push(v);
  EXPECT_EQ(n.compute_new_delta_time(), 304.0);  // ceil(200 + 1.04 * 100)
  // Each computation clears the statistics, which is why 412 did not enter the mean of 200 above.
  EXPECT_EQ(n.statistics_.num_data_values(), 0);
  n.statistics_.push(5);
  // Changing the target also clears the pushed values.
  n.reinit_constants(0.3);
  EXPECT_EQ(n.statistics_.num_data_values(), 0);
}

}  // namespace
}  // namespace cloud::velkit
