// The CPU execution layer's runtime: error state, launches, block scheduling,
// barriers, shuffles, copies and the record of enqueued work.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_cuda_runtime.h"
#include "fiber.h"

#if defined(KESSOR_CPU_TSAN)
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

#if defined(KESSOR_CPU_TSAN)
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
// Faults: loud and immediate.

thread_local const LaunchRequest* t_request = nullptr;

[[noreturn]] void fault(const char* format, ...) {
  std::fprintf(stderr, "kessor cpu runtime: fault: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  if (t_request != nullptr) {
    std::fprintf(stderr, "\n  in kernel %s, grid %u, block %u, %zu shared bytes",
                 kernel_name(t_request->kernel).c_str(), t_request->grid.x,
                 t_request->block.x, t_request->shared_bytes);
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Per-host-thread runtime state.

thread_local cudaError_t t_last_error = cudaSuccess;

// The record is bounded so that a long test cannot exhaust memory with it.
constexpr size_t kMaxRecordedWork = 1 << 16;
thread_local std::vector<WorkRecord> t_recorded_work;

cudaError_t fail(cudaError_t error) {
  t_last_error = error;
  return error;
}

// ---------------------------------------------------------------------------
// Blocks: device threads as fibers on one host thread.

#if defined(KESSOR_CPU_ASAN) || defined(KESSOR_CPU_TSAN)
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

// ---------------------------------------------------------------------------
// Grids: blocks spread over worker threads. Blocks are independent, so the
// results do not depend on which worker runs which block.

struct GridRun {
  const LaunchRequest* request;
  uint64_t total;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
};

uint3 block_index(const dim3& grid, uint64_t linear) {
  return {static_cast<unsigned>(linear % grid.x),
          static_cast<unsigned>((linear / grid.x) % grid.y),
          static_cast<unsigned>(linear / (uint64_t{grid.x} * grid.y))};
}

void run_blocks(GridRun& grid) {
  const LaunchRequest* outer = t_request;
  t_request = grid.request;
  for (;;) {
    const uint64_t block = grid.next.fetch_add(1);
    if (block >= grid.total) break;
    runner().run(*grid.request, block_index(grid.request->grid, block));
    if (grid.done.fetch_add(1) + 1 == grid.total) {
      std::lock_guard<std::mutex> lock(grid.mutex);
      grid.finished.notify_all();
    }
  }
  t_request = outer;
}

class WorkerPool {
 public:
  static WorkerPool& instance() {
    // Never destroyed: the workers sleep until the process ends.
    static WorkerPool* pool = new WorkerPool;
    return *pool;
  }

  unsigned size() const { return size_.load(); }

  void resize(unsigned count) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (threads_ < count) {
      std::thread([this] { work(); }).detach();
      ++threads_;
    }
    size_.store(count);
  }

  void offer(const std::shared_ptr<GridRun>& grid, unsigned helpers) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (unsigned i = 0; i < helpers; ++i) queue_.push_back(grid);
    }
    wake_.notify_all();
  }

 private:
  // One worker per CPU this process may run on, besides the launching
  // thread, and at most seven (three under ThreadSanitizer, which counts every
  // fiber of every worker against its limit of 8128 threads).
  WorkerPool() {
    const unsigned cpus = usable_cpus();
    resize(cpus > 1 ? std::min(cpus - 1, kMaxWorkers) : 0);
  }

#if defined(KESSOR_CPU_TSAN)
  static constexpr unsigned kMaxWorkers = 3;
#else
  static constexpr unsigned kMaxWorkers = 7;
#endif

  static unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return std::thread::hardware_concurrency();
  }

  void work() {
    for (;;) {
      std::shared_ptr<GridRun> grid;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        grid = std::move(queue_.front());
        queue_.pop_front();
      }
      run_blocks(*grid);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<GridRun>> queue_;
  unsigned threads_ = 0;
  std::atomic<unsigned> size_{0};
};

void run_grid(const LaunchRequest& request) {
  const uint64_t total =
      uint64_t{request.grid.x} * request.grid.y * request.grid.z;
  auto grid = std::make_shared<GridRun>();
  grid->request = &request;
  grid->total = total;
  WorkerPool& pool = WorkerPool::instance();
  const unsigned helpers =
      total > 1 ? static_cast<unsigned>(std::min<uint64_t>(pool.size(), total - 1)) : 0;
  if (helpers > 0) pool.offer(grid, helpers);
  run_blocks(*grid);
  std::unique_lock<std::mutex> lock(grid->mutex);
  grid->finished.wait(lock, [&] { return grid->done.load() == total; });
}

// The runtime's checks of a launch configuration, in its order.
cudaError_t check_configuration(const LaunchRequest& request) {
  const dim3& g = request.grid;
  const dim3& b = request.block;
  if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 0x7fffffffu || g.y > 65535 ||
      g.z > 65535) {
    return cudaErrorInvalidConfiguration;
  }
  if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > kMaxThreadsPerBlock ||
      b.y > kMaxThreadsPerBlock || b.z > 64 ||
      uint64_t{b.x} * b.y * b.z > kMaxThreadsPerBlock) {
    return cudaErrorInvalidConfiguration;
  }
  // More dynamic shared memory than a block gets without an opt-in: the
  // runtime refuses the launch with an invalid-argument error.
  if (request.shared_bytes > kDefaultSharedMemoryLimit) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface of the layer.

const ThreadContext* current_thread() {
  return t_running != nullptr ? &t_running->context : nullptr;
}

void fault_outside_kernel(const char* what) {
  fault("%s used outside a kernel", what);
}

int block_barrier(bool with_vote, int predicate) {
  if (t_running == nullptr) fault("__syncthreads outside a kernel");
  return t_runner->barrier(with_vote, predicate);
}

uint64_t warp_shuffle(unsigned mask, uint64_t bits, int src_lane, int width) {
  if (t_running == nullptr) fault("__shfl_sync outside a kernel");
  return t_runner->shuffle(mask, bits, src_lane, width);
}

namespace {
thread_local int t_platform_depth = 0;
}  // namespace

bool inside_platform_call() { return t_platform_depth > 0; }
PlatformCall::PlatformCall() { ++t_platform_depth; }
PlatformCall::~PlatformCall() { --t_platform_depth; }

void launch(const LaunchRequest& request) {
  const PlatformCall platform_call;
  if (t_running != nullptr) fault("kernel launch from device code");
  const cudaError_t status = check_configuration(request);
  WorkRecord work{};
  work.kind = WorkKind::kKernel;
  work.status = status;
  work.stream = request.stream;
  work.kernel = request.kernel;
  work.grid = request.grid;
  work.block = request.block;
  work.shared_bytes = request.shared_bytes;
  record_work(work);
  if (status != cudaSuccess) {
    fail(status);
    return;
  }
  run_grid(request);
}

void set_worker_threads(unsigned count) { WorkerPool::instance().resize(count); }

unsigned worker_threads() { return WorkerPool::instance().size(); }

const std::vector<WorkRecord>& recorded_work() { return t_recorded_work; }

void clear_recorded_work() { t_recorded_work.clear(); }

void record_work(const WorkRecord& work) {
  if (t_recorded_work.size() >= kMaxRecordedWork) return;
  t_recorded_work.push_back(work);
}

void set_last_error(cudaError_t error) { t_last_error = error; }

std::string kernel_name(const void* kernel) {
  Dl_info info{};
  if (dladdr(kernel, &info) == 0 || info.dli_sname == nullptr) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "kernel@%p", kernel);
    return buffer;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

}  // namespace kessor_cpu

// ---------------------------------------------------------------------------
// CUDA runtime API.

using kessor_cpu::fail;

cudaError_t cudaGetLastError() {
  const cudaError_t error = kessor_cpu::t_last_error;
  kessor_cpu::t_last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return kessor_cpu::t_last_error; }

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorStubLibrary: return "CUDA driver is a stub library";
    case cudaErrorInsufficientDriver:
      return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorStubLibrary: return "cudaErrorStubLibrary";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "cudaErrorUnknown";
}

cudaError_t cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t stream) {
  const kessor_cpu::PlatformCall platform_call;
  kessor_cpu::WorkRecord work{};
  work.kind = kessor_cpu::WorkKind::kMemset;
  work.stream = stream;
  work.dst = dst;
  work.bytes = count;
  work.value = value;
  work.status = count > 0 && dst == nullptr ? cudaErrorInvalidValue : cudaSuccess;
  kessor_cpu::record_work(work);
  if (work.status != cudaSuccess) return fail(work.status);
  if (count > 0) std::memset(dst, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                            cudaMemcpyKind kind, cudaStream_t stream) {
  const kessor_cpu::PlatformCall platform_call;
  kessor_cpu::WorkRecord work{};
  work.kind = kessor_cpu::WorkKind::kMemcpy;
  work.stream = stream;
  work.dst = dst;
  work.src = src;
  work.bytes = count;
  work.memcpy_kind = static_cast<int>(kind);
  if (static_cast<unsigned>(kind) > cudaMemcpyDefault) {
    work.status = cudaErrorInvalidMemcpyDirection;
  } else if (count > 0 && (dst == nullptr || src == nullptr)) {
    work.status = cudaErrorInvalidValue;
  } else {
    work.status = cudaSuccess;
  }
  kessor_cpu::record_work(work);
  if (work.status != cudaSuccess) return fail(work.status);
  // Overlapping ranges are the caller's fault, as on the device; memcpy lets
  // the sanitizers say so.
  if (count > 0) std::memcpy(dst, src, count);
  return cudaSuccess;
}

// ---------------------------------------------------------------------------
// C interface to the record, for tests that reach the layer through a loaded
// module (Python's ctypes).

extern "C" {

struct KessorCpuWork {
  int32_t kind;
  int32_t status;
  uint64_t stream;
  uint64_t kernel;
  uint32_t grid[3];
  uint32_t block[3];
  uint64_t shared_bytes;
  uint64_t dst;
  uint64_t src;
  uint64_t bytes;
  int32_t value;
  int32_t memcpy_kind;
};

KESSOR_CPU_API size_t kessor_cpu_recorded_work_count() {
  return kessor_cpu::recorded_work().size();
}

KESSOR_CPU_API int kessor_cpu_recorded_work(size_t index, KessorCpuWork* out) {
  const auto& work = kessor_cpu::recorded_work();
  if (index >= work.size() || out == nullptr) return 0;
  const kessor_cpu::WorkRecord& w = work[index];
  *out = KessorCpuWork{static_cast<int32_t>(w.kind),
                       static_cast<int32_t>(w.status),
                       reinterpret_cast<uint64_t>(w.stream),
                       reinterpret_cast<uint64_t>(w.kernel),
                       {w.grid.x, w.grid.y, w.grid.z},
                       {w.block.x, w.block.y, w.block.z},
                       w.shared_bytes,
                       reinterpret_cast<uint64_t>(w.dst),
                       reinterpret_cast<uint64_t>(w.src),
                       w.bytes,
                       w.value,
                       w.memcpy_kind};
  return 1;
}

KESSOR_CPU_API void kessor_cpu_clear_recorded_work() { kessor_cpu::clear_recorded_work(); }

// Writes the kernel's name (truncated to size - 1 characters) and returns its
// full length.
KESSOR_CPU_API size_t kessor_cpu_kernel_name(uint64_t kernel, char* buffer, size_t size) {
  const std::string name = kessor_cpu::kernel_name(reinterpret_cast<const void*>(kernel));
  if (buffer != nullptr && size > 0) {
    const size_t length = std::min(name.size(), size - 1);
    std::memcpy(buffer, name.data(), length);
    buffer[length] = '\0';
  }
  return name.size();
}

KESSOR_CPU_API int kessor_cpu_peek_last_error() { return cudaPeekAtLastError(); }

KESSOR_CPU_API void kessor_cpu_set_last_error(int error) {
  kessor_cpu::set_last_error(static_cast<cudaError_t>(error));
}

}  // extern "C"
