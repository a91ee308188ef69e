// The buffered recording file of `cloud-double --record`: records from many threads arrive
// as whole lines in each thread's order, reach the disk within the period without a flush,
// and all of them are on disk once the file is closed.
#include "cloud-double/recording_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_client.h"
#include "wait_for.h"

namespace cloud_double_test {
namespace {

cloud_double::recorded_ws_message message(std::uint64_t connection, const std::string& data) {
  cloud_double::recorded_ws_message m;
  m.connection_id = connection;
  m.from_client = true;
  m.data = data;
  return m;
}

// The data of each recorded line.
std::vector<std::string> data_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    out.push_back(nlohmann::json::parse(line)["data"].get<std::string>());
  return out;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(RecordingFile, LinesOfManyThreadsArriveWholeAndInOrder) {
  temp_dir dir;
  const std::string path = dir.file("rec.jsonl");
  constexpr int threads = 8;
  constexpr int per_thread = 3000;
  {
    // A long period: only the batch size, the pending bound and the close write here.
    cloud_double::recording_file file(path, std::chrono::hours(1));
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&file, t] {
        for (int i = 0; i < per_thread; ++i)
          file.add(message(t, std::to_string(t) + " " + std::to_string(i) + " " + std::string(100, 'x')));
      });
    }
    for (auto& w : writers)
      w.join();
  }
  const auto lines = data_of(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  std::map<int, int> next;
  for (const auto& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(line.size(), std::to_string(t).size() + std::to_string(i).size() + 2 + 100) << line;
  }
}

TEST(RecordingFile, LinesReachTheDiskWithinThePeriodAndOnFlush) {
  temp_dir dir;
  const std::string path = dir.file("rec.jsonl");
  cloud_double::recording_file periodic(path, std::chrono::milliseconds(20));
  periodic.add(message(1, "first"));
  EXPECT_TRUE(testing_support::wait_for([&] { return lines_of(path).size() == 1; }));
  EXPECT_EQ(data_of(path), std::vector<std::string>{"first"});

  const std::string other = dir.file("other.jsonl");
  cloud_double::recording_file on_demand(other, std::chrono::hours(1));
  on_demand.add(message(1, "a"));
  on_demand.add(message(2, "b"));
  on_demand.flush();
  EXPECT_EQ(data_of(other), (std::vector<std::string>{"a", "b"}));
}

TEST(RecordingFile, AnUnwritablePathIsAClearError) {
  try {
    cloud_double::recording_file file("/nonexistent/dir/rec.jsonl");
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot write /nonexistent/dir/rec.jsonl");
  }
}

}  // namespace
}  // namespace cloud_double_test
