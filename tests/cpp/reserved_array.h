// An array of more elements than the machine has memory for, for a call that
// is handed billions of elements and writes only a few of them: its pages are
// reserved (mmap with MAP_NORESERVE) rather than allocated, and take memory
// only once written. An element never written reads as 0.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

template <typename E>
class ReservedArray {
 public:
  explicit ReservedArray(uint64_t size) : size_(size) {
    void* pages = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) {
      throw std::runtime_error("cannot reserve " + std::to_string(bytes()) + " bytes");
    }
    data_ = static_cast<E*>(pages);
  }
  ~ReservedArray() { munmap(data_, bytes()); }
  ReservedArray(const ReservedArray&) = delete;
  ReservedArray& operator=(const ReservedArray&) = delete;

  E* data() const { return data_; }
  E& operator[](uint64_t i) const { return data_[i]; }
  uint64_t size() const { return size_; }

 private:
  size_t bytes() const { return size_ * sizeof(E); }

  uint64_t size_;
  E* data_ = nullptr;
};
