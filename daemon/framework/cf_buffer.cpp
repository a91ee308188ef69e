/*
 * Implements the buffer's growth, shrinking, wiping and swapping over one owned array whose size
 * and capacity are tracked separately.
 */
#include "cf_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

void cf_buffer_t::resize(std::uint64_t size, mode_t mode, std::uint64_t limit) {
  if (size <= capacity_) {
    if (mode == keep_secure && size < size_) OPENSSL_cleanse(data_.get() + size, size_ - size);
    size_ = size;
    return;
  }
  // From capacity 100, asking 120 grows to 150; with a limit of 130 it grows to 130; with a limit
  // of 110 it grows to 120, because size wins over the limit. From an empty buffer the growth term
  // is 0, so capacity becomes exactly size.
  const auto grown = static_cast<std::uint64_t>(static_cast<double>(capacity_) * 1.5);
  const std::uint64_t capacity = std::max(size, std::min(grown, limit));
  std::unique_ptr<unsigned char[]> data(new unsigned char[capacity]);
  if (mode != discard && size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  // The old array is wiped only after its bytes have been copied out.
  if (mode == keep_secure && size_ > 0) OPENSSL_cleanse(data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
  size_ = size;
}

void cf_buffer_t::wipe() noexcept {
  if (size_ > 0) OPENSSL_cleanse(data_.get(), size_);
}

void cf_buffer_t::release() noexcept {
  data_.reset();
  capacity_ = 0;
  size_ = 0;
}

void cf_buffer_t::swap(cf_buffer_t& other) noexcept {
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
  std::swap(data_, other.data_);
}
