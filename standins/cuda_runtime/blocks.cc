// The CPU execution layer's blocks: the threads of one block as fibers on one
// host thread, with CUDA's barriers and warp shuffles between them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu_cuda_runtime.h"
#include "fiber.h"
#include "runtime_state.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace kessor_cpu {
namespace {

// ---------------------------------------------------------------------------
// What ThreadSanitizer is told. Fibers switch without synchronising, so each
// device thread is ordered with another only where CUDA orders them: at a
// barrier, at a shuffle of its warp, and with the host thread at the start
// and the end of the block. The layer's own bookkeeping, which the scheduler
// and the fibers share without such order, is hidden from the detector.

#if defined(__SANITIZE_THREAD__)
void happens_before(void* token) { __tsan_release(token); }
void happens_after(void* token) { __tsan_acquire(token); }

class Bookkeeping {
 public:
  Bookkeeping() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~Bookkeeping() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
  Bookkeeping(const Bookkeeping&) = delete;
  Bookkeeping& operator=(const Bookkeeping&) = delete;
};
#else
void happens_before(void*) {}
void happens_after(void*) {}
// Nothing to hide without the race detector; the constructor keeps scopes
// that hold one from reading as unused.
struct Bookkeeping {
  Bookkeeping() {}
};
#endif

// ---------------------------------------------------------------------------
// Blocks: device threads as fibers on one host thread.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFiberStackBytes = 512 * 1024;
#else
constexpr size_t kFiberStackBytes = 128 * 1024;
#endif

enum class ThreadState { kRunnable, kAtBarrier, kAtShuffle, kExited };

struct DeviceThread {
  ThreadContext context{};
  Fiber fiber;
  ThreadState state = ThreadState::kRunnable;
  bool vote = false;           // waiting in __syncthreads_or
  int predicate = 0;
  int barrier_result = 0;
  uint64_t shuffle_bits = 0;
  unsigned shuffle_src = 0;
  uint64_t shuffle_result = 0;
};

class BlockRunner;
thread_local BlockRunner* t_runner = nullptr;
thread_local DeviceThread* t_running = nullptr;

// Runs blocks on the host thread that owns it; the fibers and their stacks
// are kept for the next block.
class BlockRunner {
 public:
  void run(const LaunchRequest& request, uint3 block_idx);

  int barrier(bool vote, int predicate);
  uint64_t shuffle(unsigned mask, uint64_t bits, int src_lane, int width);
  int wait_at_barrier(bool vote, int predicate);
  uint64_t exchange_in_warp(unsigned warp, uint64_t bits, int src_lane);

 private:
  static void thread_main(void* argument);
  void resume(DeviceThread& thread);
  void release_barrier();
  [[noreturn]] void report_deadlock();

  Fiber host_;
  // Addresses that stand for the order the device gives: everything before a
  // block's start precedes its threads, its threads precede its end, and the
  // threads meet at barriers and, per warp, at shuffles.
  char block_start_ = 0;
  char block_end_ = 0;
  char barrier_token_ = 0;
  std::vector<char> warp_tokens_;
  std::vector<std::unique_ptr<FiberStack>> stacks_;
  std::vector<std::unique_ptr<DeviceThread>> threads_;
  const LaunchRequest* request_ = nullptr;
  unsigned thread_count_ = 0;
  unsigned live_ = 0;
  unsigned at_barrier_ = 0;
  std::vector<unsigned> warp_arrivals_;
};

BlockRunner& runner() {
  thread_local BlockRunner instance;
  return instance;
}

void BlockRunner::thread_main(void* argument) {
  auto* thread = static_cast<DeviceThread*>(argument);
  BlockRunner& self = *t_runner;
  happens_after(&self.block_start_);
  self.request_->invoke(self.request_->bound);
  happens_before(&self.block_end_);
  {
    const Bookkeeping bookkeeping;
    thread->state = ThreadState::kExited;
    --self.live_;
  }
  Fiber::switch_to(thread->fiber, self.host_, /*from_finished=*/true);
}

void BlockRunner::resume(DeviceThread& thread) {
  t_running = &thread;
  Fiber::switch_to(host_, thread.fiber);
  t_running = nullptr;
}

void BlockRunner::run(const LaunchRequest& request, uint3 block_idx) {
  const Bookkeeping bookkeeping;
  const dim3 block = request.block;
  const unsigned count = block.x * block.y * block.z;
  while (threads_.size() < count) {
    stacks_.push_back(std::make_unique<FiberStack>(kFiberStackBytes));
    threads_.push_back(std::make_unique<DeviceThread>());
  }

  // Shared memory of exactly the requested size, so that the sanitizers see a
  // read past its end; its contents start as garbage, as on the device.
  void* shared = nullptr;
  if (posix_memalign(&shared, 16, request.shared_bytes == 0 ? 1 : request.shared_bytes) != 0) {
    fault("cannot allocate %zu bytes of shared memory", request.shared_bytes);
  }
  std::memset(shared, kSharedMemoryFill, request.shared_bytes);

  request_ = &request;
  thread_count_ = count;
  live_ = count;
  at_barrier_ = 0;
  const unsigned warps = (count + kWarpSize - 1) / kWarpSize;
  warp_arrivals_.assign(warps, 0);
  warp_tokens_.assign(warps, 0);

  for (unsigned linear = 0; linear < count; ++linear) {
    DeviceThread& thread = *threads_[linear];
    thread.context.thread_idx = {linear % block.x, (linear / block.x) % block.y,
                                 linear / (block.x * block.y)};
    thread.context.block_idx = block_idx;
    thread.context.block_dim = block;
    thread.context.grid_dim = request.grid;
    thread.context.shared = static_cast<unsigned char*>(shared);
    thread.state = ThreadState::kRunnable;
    thread.fiber.prepare(stacks_[linear].get(), &BlockRunner::thread_main, &thread);
  }

  BlockRunner* outer = t_runner;
  t_runner = this;
  happens_before(&block_start_);
  // Round-robin in thread order until every thread has exited. A sweep that
  // runs nobody while threads remain either completes a barrier or is a fault.
  while (live_ > 0) {
    bool ran = false;
    for (unsigned linear = 0; linear < count; ++linear) {
      DeviceThread& thread = *threads_[linear];
      if (thread.state != ThreadState::kRunnable) continue;
      resume(thread);
      ran = true;
    }
    if (live_ == 0) break;
    if (at_barrier_ == live_) {
      release_barrier();
    } else if (!ran) {
      report_deadlock();
    }
  }
  happens_after(&block_end_);
  t_runner = outer;
  std::free(shared);
}

int BlockRunner::barrier(bool vote, int predicate) {
  happens_before(&barrier_token_);
  int result;
  {
    const Bookkeeping bookkeeping;
    result = wait_at_barrier(vote, predicate);
  }
  happens_after(&barrier_token_);
  return result;
}

int BlockRunner::wait_at_barrier(bool vote, int predicate) {
  DeviceThread& thread = *t_running;
  thread.state = ThreadState::kAtBarrier;
  thread.vote = vote;
  thread.predicate = predicate != 0;
  ++at_barrier_;
  Fiber::switch_to(thread.fiber, host_);
  return thread.barrier_result;
}

void BlockRunner::release_barrier() {
  const DeviceThread* first = nullptr;
  int any = 0;
  for (unsigned linear = 0; linear < thread_count_; ++linear) {
    const DeviceThread& thread = *threads_[linear];
    if (thread.state != ThreadState::kAtBarrier) continue;
    if (first == nullptr) {
      first = &thread;
    } else if (thread.vote != first->vote) {
      fault("divergent barrier: thread %u waits at __syncthreads%s while thread %u "
            "waits at __syncthreads%s",
            linear, thread.vote ? "_or" : "", first->context.thread_idx.x,
            first->vote ? "_or" : "");
    }
    any |= thread.predicate;
  }
  for (unsigned linear = 0; linear < thread_count_; ++linear) {
    DeviceThread& thread = *threads_[linear];
    if (thread.state != ThreadState::kAtBarrier) continue;
    thread.barrier_result = any;
    thread.state = ThreadState::kRunnable;
  }
  at_barrier_ = 0;
}

uint64_t BlockRunner::shuffle(unsigned mask, uint64_t bits, int src_lane, int width) {
  unsigned warp;
  {
    const Bookkeeping bookkeeping;
    const DeviceThread& thread = *t_running;
    const unsigned linear =
        thread.context.thread_idx.x +
        request_->block.x * (thread.context.thread_idx.y +
                             request_->block.y * thread.context.thread_idx.z);
    warp = linear / kWarpSize;
    if (width != static_cast<int>(kWarpSize) || mask != 0xffffffffu) {
      fault("__shfl_sync with mask 0x%x and width %d: only full-warp shuffles "
            "are supported",
            mask, width);
    }
    if ((warp + 1) * kWarpSize > thread_count_) {
      fault("__shfl_sync in a partial warp: warp %u of a block of %u threads", warp,
            thread_count_);
    }
  }
  happens_before(&warp_tokens_[warp]);
  uint64_t result;
  {
    const Bookkeeping bookkeeping;
    result = exchange_in_warp(warp, bits, src_lane);
  }
  happens_after(&warp_tokens_[warp]);
  return result;
}

// Deposits this lane's bits and waits for the other 31 lanes of the warp.
uint64_t BlockRunner::exchange_in_warp(unsigned warp, uint64_t bits, int src_lane) {
  DeviceThread& thread = *t_running;
  thread.shuffle_bits = bits;
  thread.shuffle_src = static_cast<unsigned>(src_lane) % kWarpSize;
  if (++warp_arrivals_[warp] < kWarpSize) {
    thread.state = ThreadState::kAtShuffle;
    Fiber::switch_to(thread.fiber, host_);
    return thread.shuffle_result;
  }
  // The last lane to arrive hands every lane its value.
  const unsigned first_lane = warp * kWarpSize;
  for (unsigned lane = 0; lane < kWarpSize; ++lane) {
    DeviceThread& receiver = *threads_[first_lane + lane];
    receiver.shuffle_result = threads_[first_lane + receiver.shuffle_src]->shuffle_bits;
    if (&receiver != &thread) receiver.state = ThreadState::kRunnable;
  }
  warp_arrivals_[warp] = 0;
  return thread.shuffle_result;
}

void BlockRunner::report_deadlock() {
  unsigned barrier = 0, shuffle = 0, exited = 0;
  int first_shuffle = -1, first_barrier = -1;
  for (unsigned linear = 0; linear < thread_count_; ++linear) {
    switch (threads_[linear]->state) {
      case ThreadState::kAtBarrier:
        if (barrier++ == 0) first_barrier = static_cast<int>(linear);
        break;
      case ThreadState::kAtShuffle:
        if (shuffle++ == 0) first_shuffle = static_cast<int>(linear);
        break;
      case ThreadState::kExited:
        ++exited;
        break;
      case ThreadState::kRunnable:
        break;
    }
  }
  if (shuffle > 0) {
    fault("__shfl_sync that not every lane of its warp reaches: %u threads wait "
          "at shuffles (first: thread %d), %u at a barrier, %u exited",
          shuffle, first_shuffle, barrier, exited);
  }
  fault("barrier that not every live thread reaches: %u threads wait (first: "
        "thread %d), %u exited",
        barrier, first_barrier, exited);
}

}  // namespace

void run_block(const LaunchRequest& request, uint3 block_idx) {
  runner().run(request, block_idx);
}

// ---------------------------------------------------------------------------
// The device side of the layer's interface: what the running fiber asks.

const ThreadContext* current_thread() {
  return t_running != nullptr ? &t_running->context : nullptr;
}

int block_barrier(bool with_vote, int predicate) {
  if (t_running == nullptr) fault("__syncthreads outside a kernel");
  return t_runner->barrier(with_vote, predicate);
}

uint64_t warp_shuffle(unsigned mask, uint64_t bits, int src_lane, int width) {
  if (t_running == nullptr) fault("__shfl_sync outside a kernel");
  return t_runner->shuffle(mask, bits, src_lane, width);
}

}  // namespace kessor_cpu
