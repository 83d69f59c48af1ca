// The CPU execution layer against CUDA's semantics: barriers and votes,
// shuffles, shared memory, launch checks, the error state, the work record,
// and the faults that real hardware leaves undefined.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "common/launch.h"
#include "cpu_device_scan.h"
#include "node2node/knn_node2node.h"

// Test kernels have external linkage, so that the record can name them.
namespace cpu_runtime_test {

using kessor::launch_kernel;

// --- kernels under test -------------------------------------------------------------

// Every thread writes its index into shared memory; after the barrier each
// reads its neighbour's slot. Fails without a working barrier.
__global__ void neighbour_exchange(int* out) {
  KESSOR_DYNAMIC_SHARED(smem);
  int* slots = reinterpret_cast<int*>(smem);
  const unsigned t = threadIdx.x;
  slots[t] = static_cast<int>(t + 1000 * blockIdx.x);
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = slots[(t + 1) % blockDim.x];
}

// The same exchange with the barrier written in two branches, as a compiler
// may duplicate it: every thread still meets every other at one barrier.
__global__ void exchange_across_two_barrier_sites(int* out) {
  KESSOR_DYNAMIC_SHARED(smem);
  int* slots = reinterpret_cast<int*>(smem);
  const unsigned t = threadIdx.x;
  slots[t] = static_cast<int>(t);
  if (t % 2 == 0) {
    __syncthreads();
    out[t] = slots[(t + 1) % blockDim.x];
  } else {
    __syncthreads();
    out[t] = -slots[(t + 1) % blockDim.x];
  }
}

// Many rounds of votes: round r asks whether any thread has t == r.
__global__ void vote_rounds(int rounds, int* out) {
  for (int r = 0; r < rounds; ++r) {
    const int any = __syncthreads_or(static_cast<int>(threadIdx.x) == r);
    if (threadIdx.x == 0) out[r] = any;
  }
}

// Each lane reads lane (l + shift) % 32 of its warp, for ints and doubles.
__global__ void rotate_in_warp(int shift, int* ints, double* doubles) {
  const unsigned t = threadIdx.x;
  const unsigned lane = t % 32;
  const int source = static_cast<int>((lane + shift) % 32);
  ints[t] = __shfl_sync(0xffffffffu, static_cast<int>(t), source);
  doubles[t] = __shfl_sync(0xffffffffu, 0.5 + t, source);
}

// Reports the launch geometry seen by the device.
__global__ void geometry(unsigned* out) {
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  out[block * threads + thread] = block * 10000 + thread;
}

// Reads the whole dynamic shared memory of its block as left at block start,
// then fills it with its block index: a second block must see the fill
// pattern again, never the first block's values.
__global__ void shared_isolation(unsigned char* seen, int bytes) {
  KESSOR_DYNAMIC_SHARED(smem);
  if (threadIdx.x == 0) {
    for (int i = 0; i < bytes; ++i) seen[blockIdx.x * bytes + i] = smem[i];
    for (int i = 0; i < bytes; ++i) smem[i] = static_cast<unsigned char>(blockIdx.x);
  }
}

__global__ void shared_alignment(uintptr_t* out) {
  KESSOR_DYNAMIC_SHARED(smem);
  out[blockIdx.x] = reinterpret_cast<uintptr_t>(smem);
}

__global__ void nothing() {}

// Faults.
// Half the block waits at a plain barrier, the other half at a voting one.
__global__ void mixed_barriers(int* out) {
  const unsigned t = threadIdx.x;
  if (t < 16) {
    __syncthreads();
  } else {
    out[t] = __syncthreads_or(1);
  }
}

__global__ void barrier_skipped_by_one() {
  if (threadIdx.x != 5) __syncthreads();
  // Thread 5 goes on to a second barrier that the others never reach.
  if (threadIdx.x == 5) __syncthreads_or(1);
}

__global__ void shuffle_with_absent_lane(int* out) {
  if (threadIdx.x == 7) return;
  out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0);
}

__global__ void shuffle_in_partial_warp(int* out) {
  out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0);
}

// Every thread adds to one word with no barrier between them: a race between
// threads of one block.
__global__ void unordered_writes(int* word) { *word += static_cast<int>(threadIdx.x); }

__global__ void read_past_shared(int bytes, int* out) {
  KESSOR_DYNAMIC_SHARED(smem);
  if (threadIdx.x == 0) out[0] = smem[bytes];
}

// --- fixture ---------------------------------------------------------------------------

class CpuRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    kessor_cpu::clear_recorded_work();
  }
};

TEST_F(CpuRuntime, BarrierOrdersSharedMemoryAcrossTheBlock) {
  for (const unsigned threads : {1u, 32u, 33u, 256u, 1024u}) {
    const unsigned blocks = 3;
    std::vector<int> out(blocks * threads, -1);
    launch_kernel(neighbour_exchange, dim3(blocks), dim3(threads), threads * sizeof(int),
                  nullptr, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
      for (unsigned t = 0; t < threads; ++t) {
        EXPECT_EQ(out[b * threads + t], static_cast<int>((t + 1) % threads + 1000 * b))
            << "threads " << threads << " block " << b << " thread " << t;
      }
    }
  }
}

TEST_F(CpuRuntime, BarrierMayStandAtSeveralPlacesInTheCode) {
  std::vector<int> out(64, 0);
  launch_kernel(exchange_across_two_barrier_sites, dim3(1), dim3(64), 64 * sizeof(int), nullptr,
                out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t], (t % 2 ? -1 : 1) * ((t + 1) % 64)) << t;
}

TEST_F(CpuRuntime, VoteIsTheOrOfThePredicatesOfOneRound) {
  // Thousands of barriers in a 1024-thread block.
  const int rounds = 2000;
  std::vector<int> out(rounds, -1);
  launch_kernel(vote_rounds, dim3(1), dim3(1024), 0, nullptr, rounds, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int r = 0; r < rounds; ++r) EXPECT_EQ(out[r], r < 1024 ? 1 : 0) << "round " << r;
}

TEST_F(CpuRuntime, ShuffleHandsEachLaneTheValueOfItsSourceLane) {
  const unsigned threads = 96;
  for (const int shift : {0, 1, 31, 45}) {
    std::vector<int> ints(threads, -1);
    std::vector<double> doubles(threads, -1);
    launch_kernel(rotate_in_warp, dim3(1), dim3(threads), 0, nullptr, shift, ints.data(),
                  doubles.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned t = 0; t < threads; ++t) {
      const unsigned source = (t / 32) * 32 + (t % 32 + shift) % 32;
      EXPECT_EQ(ints[t], static_cast<int>(source));
      EXPECT_EQ(doubles[t], 0.5 + source);
    }
  }
}

TEST_F(CpuRuntime, ThreeDimensionalGeometry) {
  const dim3 grid(3, 2, 2), block(4, 2, 3);
  std::vector<unsigned> out(12 * 24, 0);
  launch_kernel(geometry, grid, block, 0, nullptr, out.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned b = 0; b < 12; ++b)
    for (unsigned t = 0; t < 24; ++t) EXPECT_EQ(out[b * 24 + t], b * 10000 + t);
}

TEST_F(CpuRuntime, SharedMemoryIsPrivateToItsBlockAndStartsAsGarbage) {
  const int bytes = 37;
  const unsigned blocks = 64;
  std::vector<unsigned char> seen(blocks * bytes, 0);
  launch_kernel(shared_isolation, dim3(blocks), dim3(32), bytes, nullptr, seen.data(), bytes);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned char byte : seen) ASSERT_EQ(byte, kessor_cpu::kSharedMemoryFill);
}

TEST_F(CpuRuntime, SharedMemoryIsSixteenByteAligned) {
  std::vector<uintptr_t> out(8, 1);
  launch_kernel(shared_alignment, dim3(8), dim3(1), 20, nullptr, out.data());
  for (uintptr_t address : out) EXPECT_EQ(address % 16, 0u);
}

// The runtime's launch checks: a refused launch does not run, and its error
// stays pending until read.
struct LaunchCase {
  const char* why;
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
  cudaError_t expected;
};

TEST_F(CpuRuntime, LaunchChecks) {
  const LaunchCase cases[] = {
      {"smallest launch", dim3(1), dim3(1), 0, cudaSuccess},
      {"largest block", dim3(1), dim3(1024), 0, cudaSuccess},
      {"all of the default shared memory", dim3(1), dim3(32), 48 * 1024, cudaSuccess},
      {"empty grid", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"empty block", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {"block above 1024 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"block of 1024 in two dimensions", dim3(1), dim3(512, 3), 0,
       cudaErrorInvalidConfiguration},
      {"grid.y above 65535", dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
      {"shared memory above 48 KiB", dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
  };
  for (const LaunchCase& c : cases) {
    kessor_cpu::clear_recorded_work();
    launch_kernel(nothing, c.grid, c.block, c.shared_bytes, nullptr);
    EXPECT_EQ(cudaPeekAtLastError(), c.expected) << c.why;
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.why;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.why << ": the read clears the state";
    ASSERT_EQ(kessor_cpu::recorded_work().size(), 1u);
    EXPECT_EQ(kessor_cpu::recorded_work()[0].status, c.expected) << c.why;
  }
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration),
               "invalid configuration argument");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
}

TEST_F(CpuRuntime, ErrorStateIsPerHostThread) {
  launch_kernel(nothing, dim3(0), dim3(1), 0, nullptr);
  cudaError_t other_thread = cudaErrorUnknown;
  std::thread([&] { other_thread = cudaGetLastError(); }).join();
  EXPECT_EQ(other_thread, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

TEST_F(CpuRuntime, CopiesAndTheirRecord) {
  std::vector<int> src = {1, 2, 3, 4}, dst(4, 0);
  cudaStream_t stream = reinterpret_cast<cudaStream_t>(0x1234);
  EXPECT_EQ(cudaMemcpyAsync(dst.data(), src.data(), 16, cudaMemcpyDeviceToDevice, stream),
            cudaSuccess);
  EXPECT_EQ(dst, src);
  EXPECT_EQ(cudaMemsetAsync(dst.data(), 0, 8, stream), cudaSuccess);
  EXPECT_EQ(dst, (std::vector<int>{0, 0, 3, 4}));
  EXPECT_EQ(cudaMemcpyAsync(dst.data(), src.data(), 16, static_cast<cudaMemcpyKind>(7), stream),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);

  const auto& work = kessor_cpu::recorded_work();
  ASSERT_EQ(work.size(), 3u);
  EXPECT_EQ(work[0].kind, kessor_cpu::WorkKind::kMemcpy);
  EXPECT_EQ(work[0].bytes, 16u);
  EXPECT_EQ(work[0].stream, stream);
  EXPECT_EQ(work[1].kind, kessor_cpu::WorkKind::kMemset);
  EXPECT_EQ(work[1].bytes, 8u);
  EXPECT_EQ(work[2].status, cudaErrorInvalidMemcpyDirection);
}

TEST_F(CpuRuntime, RecordNamesTheKernelInstance) {
  launch_kernel(nothing, dim3(2), dim3(64), 128, nullptr);
  const auto& work = kessor_cpu::recorded_work();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].kernel, reinterpret_cast<const void*>(&nothing));
  EXPECT_EQ(work[0].grid.x, 2u);
  EXPECT_EQ(work[0].block.x, 64u);
  EXPECT_EQ(work[0].shared_bytes, 128u);
  EXPECT_NE(kessor_cpu::kernel_name(work[0].kernel).find("nothing"), std::string::npos);
}

TEST_F(CpuRuntime, ResultsDoNotDependOnTheNumberOfWorkers) {
  const unsigned workers = kessor_cpu::worker_threads();
  std::vector<std::vector<int>> results;
  for (const unsigned count : {0u, 1u, 3u}) {
    kessor_cpu::set_worker_threads(count);
    std::vector<int> out(200 * 64, -1);
    launch_kernel(neighbour_exchange, dim3(200), dim3(64), 64 * sizeof(int), nullptr,
                  out.data());
    results.push_back(out);
  }
  kessor_cpu::set_worker_threads(workers);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST_F(CpuRuntime, PrefixSumStandInFollowsTheLibrarysConvention) {
  size_t bytes = 0;
  std::vector<int> data = {3, 0, 2, 5};
  cub::DeviceScan::InclusiveSum(nullptr, bytes, data.data(), data.data(), 4);
  EXPECT_EQ(bytes, 767u);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << "the size query enqueues nothing";

  size_t bytes_for_none = 0;
  cub::DeviceScan::InclusiveSum(nullptr, bytes_for_none, data.data(), data.data(), 0);
  EXPECT_GT(bytes_for_none, 0u);
  size_t bytes_for_many = 0;
  cub::DeviceScan::InclusiveSum(nullptr, bytes_for_many, data.data(), data.data(), 1 << 20);
  EXPECT_GT(bytes_for_many, bytes);

  // It clears an error left pending, as the library does at its start.
  launch_kernel(nothing, dim3(0), dim3(1), 0, nullptr);
  std::vector<unsigned char> scratch(bytes, 0);
  EXPECT_EQ(cub::DeviceScan::InclusiveSum(scratch.data(), bytes, data.data(), data.data(), 4),
            cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(data, (std::vector<int>{3, 3, 5, 10}));
  EXPECT_NE(std::count(scratch.begin(), scratch.end(), 0), static_cast<long>(bytes))
      << "the sum uses its scratch";
}

// The node-to-node driver's scan: an inclusive scan whose additions saturate
// at INT32_MAX, on the boundary and past it, against int64 prefix sums capped
// on the host; with the library's convention (size query, then the scan in
// place with the same scratch rule as the sum).
TEST_F(CpuRuntime, SaturatingScanStopsAtInt32Max) {
  const kessor::node2node::SaturatingAdd add;
  EXPECT_EQ(add(INT_MAX - 1, 1), INT_MAX);
  EXPECT_EQ(add(INT_MAX, 1), INT_MAX);
  EXPECT_EQ(add(INT_MAX, INT_MAX), INT_MAX);
  EXPECT_EQ(add(1 << 30, 1 << 30), INT_MAX);
  EXPECT_EQ(add((1 << 30) - 1, 1 << 30), INT_MAX) << "exactly INT32_MAX";
  EXPECT_EQ(add((1 << 30) - 2, 1 << 30), INT_MAX - 1);
  EXPECT_EQ(add(0, 0), 0);

  std::vector<int> long_counts(5000, 1 << 20);  // crosses 2^31 at item 2048, past one tile
  long_counts[4999] = INT_MAX;
  const std::vector<std::vector<int>> inputs = {
      {INT_MAX - 1, 1, 1, 5},
      {INT_MAX - 2, 1, 0, 1, 0},
      {1 << 30, 1 << 30, 0},
      {1 << 30, (1 << 30) - 1, 1, 1},
      {INT_MAX, 0, 0},
      {0, 0, 0},
      {270336, 270336, 270336},
      long_counts,
  };
  for (const std::vector<int>& counts : inputs) {
    SCOPED_TRACE(testing::Message() << counts.size() << " items from " << counts[0]);
    std::vector<int> data = counts;
    const int items = static_cast<int>(data.size());
    size_t bytes = 0;
    kessor_cpu::clear_recorded_work();
    EXPECT_EQ(cub::DeviceScan::InclusiveScan(nullptr, bytes, data.data(), data.data(), add,
                                             items),
              cudaSuccess);
    size_t sum_bytes = 0;
    cub::DeviceScan::InclusiveSum(nullptr, sum_bytes, data.data(), data.data(), items);
    EXPECT_EQ(bytes, sum_bytes);
    EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << "the size query enqueues nothing";
    std::vector<unsigned char> scratch(bytes);
    EXPECT_EQ(cub::DeviceScan::InclusiveScan(scratch.data(), bytes, data.data(), data.data(),
                                             add, items),
              cudaSuccess);
    int64_t running = 0;
    for (int i = 0; i < items; ++i) {
      running += counts[i];
      ASSERT_EQ(data[i], std::min<int64_t>(running, INT_MAX)) << "item " << i;
      if (i > 0) {
        ASSERT_GE(data[i], data[i - 1]);
      }
    }
    ASSERT_EQ(kessor_cpu::recorded_work().size(), 1u);
    EXPECT_EQ(kessor_cpu::recorded_work()[0].kind, kessor_cpu::WorkKind::kInclusiveScan);
    EXPECT_EQ(kessor_cpu::recorded_work()[0].value, items);
  }

  // Scratch one byte short: refused with the library's code, nothing computed.
  std::vector<int> data = {1, 2};
  size_t bytes = 0;
  cub::DeviceScan::InclusiveScan(nullptr, bytes, data.data(), data.data(), add, 2);
  std::vector<unsigned char> scratch(bytes);
  size_t short_bytes = bytes - 1;
  EXPECT_EQ(cub::DeviceScan::InclusiveScan(scratch.data(), short_bytes, data.data(),
                                           data.data(), add, 2),
            cudaErrorInvalidValue);
  EXPECT_EQ(data, (std::vector<int>{1, 2}));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reported through the result code only";
}

// --- faults ---------------------------------------------------------------------------

using CpuRuntimeDeathTest = CpuRuntime;

TEST_F(CpuRuntimeDeathTest, PlainAndVotingBarriersMeetingIsCaught) {
  std::vector<int> out(32);
  EXPECT_DEATH(launch_kernel(mixed_barriers, dim3(1), dim3(32), 0, nullptr, out.data()),
               "divergent barrier");
}

TEST_F(CpuRuntimeDeathTest, BarrierNotReachedByEveryLiveThreadIsCaught) {
  EXPECT_DEATH(launch_kernel(barrier_skipped_by_one, dim3(1), dim3(32), 0, nullptr),
               "barrier");
}

TEST_F(CpuRuntimeDeathTest, ShuffleWithAnAbsentLaneIsCaught) {
  std::vector<int> out(32);
  EXPECT_DEATH(launch_kernel(shuffle_with_absent_lane, dim3(1), dim3(32), 0, nullptr,
                             out.data()),
               "not every lane");
}

TEST_F(CpuRuntimeDeathTest, ShuffleInAPartialWarpIsCaught) {
  std::vector<int> out(48);
  EXPECT_DEATH(launch_kernel(shuffle_in_partial_warp, dim3(1), dim3(48), 0, nullptr,
                             out.data()),
               "partial warp");
}

#if defined(__SANITIZE_THREAD__)
TEST_F(CpuRuntimeDeathTest, RaceBetweenThreadsOfOneBlockIsCaught) {
  int word = 0;
  EXPECT_DEATH(launch_kernel(unordered_writes, dim3(1), dim3(64), 0, nullptr, &word),
               "data race");
}

TEST_F(CpuRuntime, BarrierOrdersTheThreadsOfABlockForTheRaceDetector) {
  // The exchange through shared memory is ordered by its barrier only.
  std::vector<int> out(64, -1);
  launch_kernel(neighbour_exchange, dim3(2), dim3(32), 32 * sizeof(int), nullptr, out.data());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}
#endif

#if defined(__SANITIZE_ADDRESS__)
TEST_F(CpuRuntimeDeathTest, ReadPastSharedMemoryIsCaught) {
  std::vector<int> out(1);
  EXPECT_DEATH(launch_kernel(read_past_shared, dim3(1), dim3(32), 24, nullptr, 24, out.data()),
               "heap-buffer-overflow");
}
#endif

}  // namespace cpu_runtime_test

#if defined(__SANITIZE_THREAD__)
// A race ends the run at once, so that the death test above sees it.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif
