#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace serverkit::http::engine {

// The bytes of one write being put together. Unlike a std::string it grows without
// first zeroing what it adds (Grow), so a file body is read straight into place.
// Clearing keeps the memory for the next write; Release hands it back.
class WriteBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  const char* data() const { return data_.get(); }
  std::string_view view() const { return {data_.get(), size_}; }

  // n more bytes at the end, left as they are for the caller to fill.
  char* Grow(size_t n) {
    if (capacity_ - size_ < n) reserve(std::max(size_ + n, capacity_ * 2));
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void Append(const void* bytes, size_t n) {
    if (n > 0) std::memcpy(Grow(n), bytes, n);
  }
  void Append(size_t n, char c) {
    if (n > 0) std::memset(Grow(n), c, n);
  }
  void PushBack(char c) { *Grow(1) = c; }
  // Drops the bytes from size on.
  void Truncate(size_t size) { size_ = std::min(size, size_); }
  void Clear() { size_ = 0; }
  void Release() {
    data_.reset();
    size_ = 0;
    capacity_ = 0;
  }
  void Swap(WriteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void reserve(size_t capacity) {
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace serverkit::http::engine
