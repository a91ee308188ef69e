// The link through which a settings callback reaches the object that subscribed it. The
// settings hub keeps its callbacks for ever, so a callback must never call into an object
// that is gone: it holds only a weak reference to the link's shared state, and reaches the
// owner under the link's mutex while the owner has not detached. The owner detaches first
// thing in its destructor; detach() waits for a callback that is running, so after it no
// callback touches the owner. Usable from the owner's constructor (unlike weak_from_this).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace cloud::velkit {

template <typename Owner>
class owner_link {
 public:
  explicit owner_link(Owner* owner) : state_(std::make_shared<state>(owner)) {}
  ~owner_link() { detach(); }
  owner_link(const owner_link&) = delete;
  owner_link& operator=(const owner_link&) = delete;

  // After it returns, no callback made by this link runs its function. Idempotent.
  void detach() {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->owner = nullptr;
  }

  // A callback that calls `function(owner)` while the owner is attached, else nothing.
  template <typename Function>
  std::function<void()> callback(Function function) const {
    return [weak = std::weak_ptr<state>(state_), function = std::move(function)] {
      const auto shared = weak.lock();
      if (!shared) return;
      // Recursive: a callback that changes settings may be notified again on its thread.
      std::lock_guard<std::recursive_mutex> lock(shared->mutex);
      if (shared->owner != nullptr) function(*shared->owner);
    };
  }

 private:
  struct state {
    explicit state(Owner* o) : owner(o) {}
    std::recursive_mutex mutex;  // held while a callback runs the owner's function
    Owner* owner;                // guarded by mutex; null once detached
  };
  const std::shared_ptr<state> state_;
};

}  // namespace cloud::velkit
