#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KESSOR_CPU_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define KESSOR_CPU_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace kessor_cpu {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "kessor cpu runtime: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

#if defined(KESSOR_CPU_ASAN)
// The fiber that is switching away, so that the one it enters can tell
// AddressSanitizer where it came from.
thread_local Fiber* t_switch_origin = nullptr;
#endif

}  // namespace

FiberStack::FiberStack(size_t usable_bytes) {
  const size_t page = page_size();
  usable_bytes_ = (usable_bytes + page - 1) / page * page;
  mapping_bytes_ = usable_bytes_ + page;
  mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) die("cannot map a fiber stack");
  if (mprotect(mapping_, page, PROT_NONE) != 0) die("cannot guard a fiber stack");
  usable_ = static_cast<char*>(mapping_) + page;
}

FiberStack::~FiberStack() { munmap(mapping_, mapping_bytes_); }

}  // namespace kessor_cpu

#if defined(__x86_64__)
// kessor_cpu_switch(save, load): pushes the callee-saved registers, stores the
// stack pointer to *save, loads `load` and pops the registers saved there.
// kessor_cpu_fiber_start: where a prepared fiber first returns to; it calls
// r13(r12).
extern "C" void kessor_cpu_switch(void** save, void* load);
extern "C" void kessor_cpu_fiber_start();
asm(R"(
  .text
  .p2align 4
  .globl kessor_cpu_switch
  .type kessor_cpu_switch,@function
kessor_cpu_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size kessor_cpu_switch, .-kessor_cpu_switch

  .p2align 4
  .globl kessor_cpu_fiber_start
  .type kessor_cpu_fiber_start,@function
kessor_cpu_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size kessor_cpu_fiber_start, .-kessor_cpu_fiber_start
  .section .note.GNU-stack,"",@progbits
  .text
)");
#endif

namespace kessor_cpu {

Fiber::Fiber() {
#if defined(KESSOR_CPU_TSAN)
  tsan_fiber_ = __tsan_get_current_fiber();
#endif
}

Fiber::~Fiber() {
#if defined(KESSOR_CPU_TSAN)
  if (tsan_owned_) __tsan_destroy_fiber(tsan_fiber_);
#endif
#if !defined(__x86_64__)
  delete static_cast<ucontext_t*>(saved_sp_);
#endif
}

void Fiber::prepare(FiberStack* stack, Entry entry, void* argument) {
  stack_ = stack;
  entry_ = entry;
  argument_ = argument;
#if defined(KESSOR_CPU_TSAN)
  if (!tsan_owned_) {
    tsan_fiber_ = __tsan_create_fiber(0);
    tsan_owned_ = true;
  }
#endif
#if defined(__x86_64__)
  // Initial frame, popped by kessor_cpu_switch: r15, r14, r13 (entry), r12
  // (argument), rbx, rbp, return address. After the return the stack pointer
  // is 16-byte aligned, as the call in kessor_cpu_fiber_start needs.
  const uintptr_t top =
      (reinterpret_cast<uintptr_t>(stack->bottom()) + stack->size()) &
      ~uintptr_t{15};
  void** frame = reinterpret_cast<void**>(top - 72);
  frame[0] = nullptr;                                      // r15
  frame[1] = nullptr;                                      // r14
  frame[2] = reinterpret_cast<void*>(&Fiber::start);       // r13
  frame[3] = this;                                         // r12
  frame[4] = nullptr;                                      // rbx
  frame[5] = nullptr;                                      // rbp
  frame[6] = reinterpret_cast<void*>(&kessor_cpu_fiber_start);
  saved_sp_ = frame;
#else
  auto* context = static_cast<ucontext_t*>(saved_sp_);
  if (context == nullptr) context = new ucontext_t;
  getcontext(context);
  context->uc_stack.ss_sp = stack->bottom();
  context->uc_stack.ss_size = stack->size();
  context->uc_link = nullptr;
  const uintptr_t self = reinterpret_cast<uintptr_t>(this);
  makecontext(context, reinterpret_cast<void (*)()>(+[](unsigned hi, unsigned lo) {
                start(reinterpret_cast<void*>((uintptr_t{hi} << 32) | lo));
              }),
              2, static_cast<unsigned>(self >> 32), static_cast<unsigned>(self));
  saved_sp_ = context;
#endif
}

void Fiber::start(void* self) {
  Fiber* fiber = static_cast<Fiber*>(self);
#if defined(KESSOR_CPU_ASAN)
  Fiber* origin = t_switch_origin;
  __sanitizer_finish_switch_fiber(nullptr, &origin->asan_stack_bottom_,
                                  &origin->asan_stack_size_);
#endif
  fiber->entry_(fiber->argument_);
  die("a fiber's entry returned");
}

void Fiber::switch_to(Fiber& from, Fiber& to, bool from_finished) {
#if defined(KESSOR_CPU_ASAN)
  t_switch_origin = &from;
  const void* bottom =
      to.stack_ != nullptr ? to.stack_->bottom() : to.asan_stack_bottom_;
  const size_t size = to.stack_ != nullptr ? to.stack_->size() : to.asan_stack_size_;
  __sanitizer_start_switch_fiber(from_finished ? nullptr : &from.asan_fake_stack_,
                                 bottom, size);
#else
  (void)from_finished;
#endif
#if defined(KESSOR_CPU_TSAN)
  // No synchronisation on the switch itself: the threads of a block are
  // ordered only by their barriers and shuffles (see blocks.cc), so that the
  // race detector sees a race between two threads of one block.
  __tsan_switch_to_fiber(to.tsan_fiber_, __tsan_switch_to_fiber_no_sync);
#endif
#if defined(__x86_64__)
  kessor_cpu_switch(&from.saved_sp_, to.saved_sp_);
#else
  if (from.saved_sp_ == nullptr) from.saved_sp_ = new ucontext_t;
  swapcontext(static_cast<ucontext_t*>(from.saved_sp_),
              static_cast<ucontext_t*>(to.saved_sp_));
#endif
  // Resumed: `from` runs again.
#if defined(KESSOR_CPU_ASAN)
  Fiber* origin = t_switch_origin;
  __sanitizer_finish_switch_fiber(from.asan_fake_stack_, &origin->asan_stack_bottom_,
                                  &origin->asan_stack_size_);
#endif
}

}  // namespace kessor_cpu
