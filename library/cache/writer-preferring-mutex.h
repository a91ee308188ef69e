// A reader-writer lock under which a waiting writer keeps new readers out, so a writer's wait
// is bounded by the holds of the readers already inside, however many readers keep coming.
// The default lock of the C++ library (glibc's rwlock in its default kind) lets new readers
// in past a waiting writer: under a steady stream of look-ups a writer waited for seconds.
// A shared acquisition without a waiting writer is one atomic operation, as with the default
// lock; only the kind of the rwlock differs.
//
// Meets the SharedMutex requirements (std::unique_lock, std::shared_lock). Not recursive: a
// thread that holds it shared must not take it shared again (a waiting writer would block
// the second acquisition for ever).
#pragma once

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace cloud::velkit {

class writer_preferring_mutex {
 public:
  writer_preferring_mutex() {
    pthread_rwlockattr_t attributes;
    check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    int rc = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (rc == 0) rc = pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    check(rc, "pthread_rwlock_init");
  }
  ~writer_preferring_mutex() { pthread_rwlock_destroy(&lock_); }
  writer_preferring_mutex(const writer_preferring_mutex&) = delete;
  writer_preferring_mutex& operator=(const writer_preferring_mutex&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() {
    int rc = 0;
    // EAGAIN: the count of readers is at its maximum; one of them leaves soon.
    while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
    }
    check(rc, "pthread_rwlock_rdlock");
  }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
  }

  pthread_rwlock_t lock_;
};

}  // namespace cloud::velkit
