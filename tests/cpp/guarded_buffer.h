// A device array for tests with a guard zone on each side: the caller's
// elements sit between two runs of a fill pattern, so that a write (or a
// stray copy) outside the array shows as a changed guard byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace guarded {

constexpr size_t kGuardBytes = 4096;
constexpr unsigned char kGuardFill = 0x5C;

template <typename E>
class Buffer {
 public:
  // `count` elements, each set to `fill`.
  explicit Buffer(size_t count, E fill = E{})
      : count_(count), bytes_(2 * kGuardBytes + count * sizeof(E), kGuardFill) {
    for (size_t i = 0; i < count; ++i) set(i, fill);
  }
  explicit Buffer(const std::vector<E>& values) : Buffer(values.size()) {
    for (size_t i = 0; i < values.size(); ++i) set(i, values[i]);
  }

  E* data() { return reinterpret_cast<E*>(bytes_.data() + kGuardBytes); }
  size_t size() const { return count_; }

  E get(size_t i) const {
    E value;
    std::memcpy(&value, bytes_.data() + kGuardBytes + i * sizeof(E), sizeof(E));
    return value;
  }
  void set(size_t i, E value) {
    std::memcpy(bytes_.data() + kGuardBytes + i * sizeof(E), &value, sizeof(E));
  }
  std::vector<E> values() const {
    std::vector<E> out(count_);
    for (size_t i = 0; i < count_; ++i) out[i] = get(i);
    return out;
  }

  // Whether every byte of both guard zones still holds the fill pattern.
  bool guards_intact() const {
    const size_t after = kGuardBytes + count_ * sizeof(E);
    for (size_t i = 0; i < kGuardBytes; ++i) {
      if (bytes_[i] != kGuardFill || bytes_[after + i] != kGuardFill) return false;
    }
    return true;
  }

 private:
  size_t count_;
  std::vector<unsigned char> bytes_;
};

}  // namespace guarded
