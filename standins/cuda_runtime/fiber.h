// Cooperative fibers for the CPU execution layer: one per device thread of a
// block, switched by hand so that a block of 1024 threads with thousands of
// barriers runs in reasonable time. The switches are annotated for
// AddressSanitizer and ThreadSanitizer.
#pragma once

#include <cstddef>

#include "sanitizers.h"

namespace kessor_cpu {

// A fiber's stack: mapped memory with an inaccessible guard page below it, so
// that an overflow faults at once instead of corrupting a neighbour.
class FiberStack {
 public:
  explicit FiberStack(size_t usable_bytes);
  ~FiberStack();
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;

  void* bottom() const { return usable_; }
  size_t size() const { return usable_bytes_; }

 private:
  void* mapping_ = nullptr;
  size_t mapping_bytes_ = 0;
  void* usable_ = nullptr;
  size_t usable_bytes_ = 0;
};

// An execution context that can be entered and left. The host thread's own
// context is a Fiber constructed without a stack.
class Fiber {
 public:
  using Entry = void (*)(void* argument);

  Fiber();  // the calling host thread's own context
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Prepares this fiber to run entry(argument) on `stack` when next switched
  // to. The entry must never return; it ends by switching away for good.
  void prepare(FiberStack* stack, Entry entry, void* argument);

  // Saves the current context into `from` and continues `to`. `from_finished`
  // tells the sanitizers that `from` will never be resumed.
  static void switch_to(Fiber& from, Fiber& to, bool from_finished = false);

 private:
  static void start(void* self);

  void* saved_sp_ = nullptr;       // stack pointer while suspended
  FiberStack* stack_ = nullptr;    // null for a host thread's own context
  Entry entry_ = nullptr;
  void* argument_ = nullptr;
#if defined(KESSOR_CPU_ASAN)
  void* asan_fake_stack_ = nullptr;
  const void* asan_stack_bottom_ = nullptr;  // learnt for a host thread
  size_t asan_stack_size_ = 0;
#endif
#if defined(KESSOR_CPU_TSAN)
  void* tsan_fiber_ = nullptr;
  bool tsan_owned_ = false;
#endif
};

}  // namespace kessor_cpu
