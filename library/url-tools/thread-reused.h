// One object of type T per thread, lent to one user at a time and reused by the next, so that
// a hot path (parsing a URL, writing its key) keeps the storage it grew instead of allocating
// it again on every call. A nested user on the same thread (a log handler of the embedding
// program that checks a URL from inside a check, say) gets an object of its own: the outer
// user's object is never touched while it is lent.
//
// `Trim` is called with the object when it is given back; it may shrink storage that a rare
// large input grew, so that no thread keeps it for ever.
//
// Once exit has destroyed the thread's object (a check from an atexit handler, or from a
// static or thread-local object's destructor), every user gets an object of its own.
//
// Thread safety: each thread has its own object; a lease is used by the thread that took it.
#pragma once

#include <optional>

namespace cloud::velkit::url_tools {

template <typename T, typename Trim>
class thread_reused {
 public:
  thread_reused() {
    if (slot_gone() || slot().lent) {
      nested_.emplace();
      object_ = &*nested_;
    } else {
      slot_type& mine = slot();
      mine.lent = true;
      object_ = &mine.object;
    }
  }
  ~thread_reused() {
    if (nested_) return;
    slot_type& mine = slot();
    Trim()(mine.object);
    mine.lent = false;
  }
  thread_reused(const thread_reused&) = delete;
  thread_reused& operator=(const thread_reused&) = delete;

  T& operator*() { return *object_; }
  T* operator->() { return object_; }

 private:
  struct slot_type {
    T object{};
    bool lent = false;
    ~slot_type() { slot_gone() = true; }
  };
  static slot_type& slot() {
    thread_local slot_type mine;
    return mine;
  }
  // Set as exit destroys the thread's slot; a plain thread-local, which exit never destroys.
  static bool& slot_gone() {
    thread_local bool gone = false;
    return gone;
  }

  std::optional<T> nested_;
  T* object_ = nullptr;
};

}  // namespace cloud::velkit::url_tools
