// The message link's growable byte buffer: storage is kept and reused, grows by half again
// (or to the size asked, up to an optional limit), and can wipe what it cuts off or leaves
// behind. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class cf_buffer_t {
 public:
  enum mode_t : int {
    keep = 0,         // keep the contents
    keep_secure = 1,  // keep them, and wipe every byte given up on the way
    discard = 2,      // the contents may be lost
  };

  cf_buffer_t() = default;
  ~cf_buffer_t() = default;
  cf_buffer_t(const cf_buffer_t&) = delete;
  cf_buffer_t& operator=(const cf_buffer_t&) = delete;

  // Grows the storage, when it must, by half again but never beyond `limit` (nor less than
  // `size`), so a buffer sized by a peer stays within that peer's bound.
  void resize(std::uint64_t size, mode_t mode, std::uint64_t limit = UINT64_MAX);
  // Wipes the bytes in use.
  void wipe() noexcept;
  void swap(cf_buffer_t& other) noexcept;
  // Gives the storage back; the buffer is empty afterwards.
  void release() noexcept;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }

 private:
  std::uint64_t capacity_ = 0;
  std::uint64_t size_ = 0;
  std::unique_ptr<unsigned char[]> data_;
};
