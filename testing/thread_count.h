// The number of threads of this process, from /proc/self/task: tests use it to show that a
// component left no thread behind. Header-only, so tests built against the public headers
// alone can use it.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace testing_support {

inline std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

}  // namespace testing_support
