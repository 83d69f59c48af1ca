// The CPU execution layer's grids: the blocks of a launch spread over worker
// threads. Blocks are independent, so the results do not depend on which
// worker runs which block.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "cpu_cuda_runtime.h"
#include "runtime_state.h"

namespace kessor_cpu {
namespace {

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
    run_block(*grid.request, block_index(grid.request->grid, block));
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

#if defined(__SANITIZE_THREAD__)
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

}  // namespace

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

void set_worker_threads(unsigned count) { WorkerPool::instance().resize(count); }

unsigned worker_threads() { return WorkerPool::instance().size(); }

}  // namespace kessor_cpu
