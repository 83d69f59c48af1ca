// Replaces the global allocator of the test binary whose one source file
// includes this header: every form of operator new calls
// replaced_allocation(size, alignment), which that file defines (alignment 0
// for the default one); a null result makes the allocation fail. Every form
// of operator delete frees with std::free.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

void* replaced_allocation(size_t size, size_t alignment);

namespace replaced_allocator {

// The system's allocation of `size` bytes at `alignment` (0: the default).
inline void* system_allocation(size_t size, size_t alignment) {
  void* memory = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    memory = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&memory, alignment, size == 0 ? 1 : size) != 0) {
    memory = nullptr;
  }
  return memory;
}

// Out of line, so that the compiler does not pair an inlined new expression
// with free() and warn about the mismatch.
__attribute__((noinline)) inline void release(void* memory) noexcept { std::free(memory); }

}  // namespace replaced_allocator

void* operator new(size_t size) {
  if (void* memory = replaced_allocation(size, 0)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, std::align_val_t alignment) {
  if (void* memory = replaced_allocation(size, static_cast<size_t>(alignment))) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return replaced_allocation(size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return replaced_allocation(size, 0);
}
void operator delete(void* memory) noexcept { replaced_allocator::release(memory); }
void operator delete[](void* memory) noexcept { replaced_allocator::release(memory); }
void operator delete(void* memory, size_t) noexcept { replaced_allocator::release(memory); }
void operator delete[](void* memory, size_t) noexcept { replaced_allocator::release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept {
  replaced_allocator::release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  replaced_allocator::release(memory);
}
void operator delete(void* memory, size_t, std::align_val_t) noexcept {
  replaced_allocator::release(memory);
}
void operator delete[](void* memory, size_t, std::align_val_t) noexcept {
  replaced_allocator::release(memory);
}
