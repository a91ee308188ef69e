// Creating a client while memory runs out: with each allocation of the creation failing in
// turn, CreateVelinor returns (never throws, never waits for ever), answers null with the
// last error 4 and leaves no thread behind. A binary of its own: it replaces the global
// operator new with one that can be told to fail the K-th allocation of one thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "thread_count.h"
#include "velinor/c_api.h"
#include "velinor/rc.h"
#include "velinor/velinor_iface.h"
#include "wait_for.h"

namespace {

// Only the thread that creates the client counts its allocations: the pools' threads
// allocate at their own pace, which would make K mean something else on every run.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t fail_at = 0;  // 0: none fails

bool injected_failure() noexcept {
  if (!counting) return false;
  return ++allocations == fail_at;
}

void* allocate(std::size_t size) noexcept {
  if (injected_failure()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
  if (injected_failure()) return nullptr;
  const auto alignment = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = allocate_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = allocate_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

using namespace cloud::velkit;

using testing_support::thread_count;

struct attempt {
  velinor_iface* client = nullptr;
  bool threw = false;
  std::size_t allocations = 0;  // of the creation, on its thread
};

// One creation on a thread of its own, with its K-th allocation failing (0: none). A
// creation that does not return within a generous deadline ends the test binary: the
// thread cannot be taken back.
attempt create_failing_at(std::size_t k) {
  std::promise<attempt> done;
  auto result = done.get_future();
  std::thread creator([&done, k] {
    attempt a;
    fail_at = k;
    allocations = 0;
    counting = true;
    try {
      a.client = CreateVelinor("client-1", "linux test", client_platforms::pt_linux, false);
    } catch (...) {
      a.threw = true;
    }
    counting = false;
    a.allocations = allocations;
    done.set_value(a);
  });
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "creation with allocation %zu failing did not return\n", k);
    std::fflush(stderr);
    std::_Exit(1);
  }
  creator.join();
  return result.get();
}

TEST(CreationUnderAllocationFailure, EveryFailingAllocationGivesNullAndLeavesNoThread) {
  ::unsetenv("VELINOR_ENDPOINTS");
  ::unsetenv("VELINOR_TLS_DIR");
  // A sanitizer may start a helper thread of its own with the first thread of the process.
  std::thread([] {}).join();
  const std::size_t threads_before = thread_count();

  // The creation's own count of allocations, with none failing.
  const attempt whole = create_failing_at(0);
  ASSERT_FALSE(whole.threw);
  ASSERT_NE(whole.client, nullptr);
  whole.client->release();
  ASSERT_GT(whole.allocations, 1u);
  ASSERT_TRUE(testing_support::wait_for([&] { return thread_count() == threads_before; }));

  // Every allocation up to the count fails once in turn; later ones may still succeed
  // (a failure the creation absorbs gives a client, which must release cleanly).
  std::size_t failed = 0;
  for (std::size_t k = 1; k <= whole.allocations; ++k) {
    const attempt a = create_failing_at(k);
    EXPECT_FALSE(a.threw) << "allocation " << k;
    if (a.client == nullptr) {
      ++failed;
      EXPECT_EQ(GetLastVELKITError(), rc::internal_error) << "allocation " << k;
    } else {
      a.client->release();
    }
    EXPECT_TRUE(testing_support::wait_for([&] { return thread_count() == threads_before; }))
        << "allocation " << k << ": " << thread_count() << " threads, " << threads_before << " before";
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_GT(failed, 0u);
}

}  // namespace
