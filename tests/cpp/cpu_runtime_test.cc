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
#include "tests/readme_scan_scratch.h"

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

// The driver's scan with the library's convention: a size query that enqueues
// nothing, then the scan in place, which clears an error left pending, uses its
// scratch, and refuses too little of it.
TEST_F(CpuRuntime, PrefixSumStandInFollowsTheLibrarysConvention) {
  const kessor::node2node::SaturatingAdd add;
  size_t bytes = 0;
  std::vector<int> data = {3, 0, 2, 5};
  EXPECT_EQ(cub::DeviceScan::InclusiveScan(nullptr, bytes, data.data(), data.data(), add, 4),
            cudaSuccess);
  EXPECT_EQ(bytes, 1023u);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << "the size query enqueues nothing";

  launch_kernel(nothing, dim3(0), dim3(1), 0, nullptr);
  kessor_cpu::clear_recorded_work();
  std::vector<unsigned char> scratch(bytes, 0);
  EXPECT_EQ(cub::DeviceScan::InclusiveScan(scratch.data(), bytes, data.data(), data.data(), add,
                                           4),
            cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the pending error is cleared at the start";
  EXPECT_EQ(data, (std::vector<int>{3, 3, 5, 10}));
  EXPECT_NE(std::count(scratch.begin(), scratch.end(), 0), static_cast<long>(bytes))
      << "the scan uses its scratch";
  ASSERT_EQ(kessor_cpu::recorded_work().size(), 1u);
  EXPECT_EQ(kessor_cpu::recorded_work()[0].kind, kessor_cpu::WorkKind::kInclusiveScan);
  EXPECT_EQ(kessor_cpu::recorded_work()[0].src, scratch.data());
  EXPECT_EQ(kessor_cpu::recorded_work()[0].bytes, bytes);

  // Zero items: storage is still asked for and checked, and nothing is enqueued.
  size_t bytes_for_none = 0;
  cub::DeviceScan::InclusiveScan(nullptr, bytes_for_none, data.data(), data.data(), add, 0);
  EXPECT_EQ(bytes_for_none, 767u);
  kessor_cpu::clear_recorded_work();
  size_t short_for_none = bytes_for_none - 1;
  EXPECT_EQ(cub::DeviceScan::InclusiveScan(scratch.data(), short_for_none, data.data(),
                                           data.data(), add, 0),
            cudaErrorInvalidValue);
  EXPECT_EQ(cub::DeviceScan::InclusiveScan(scratch.data(), bytes_for_none, data.data(),
                                           data.data(), add, 0),
            cudaSuccess);
  ASSERT_EQ(kessor_cpu::recorded_work().size(), 1u) << "only the refused call is recorded";
  EXPECT_EQ(kessor_cpu::recorded_work()[0].status, cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reported through the result code only";
}

// The scratch the size query reports for the driver's call, as CUB 13.0 reports
// it (tests/cuda asks CUB itself for them): 1920-item tiles, the tile state of
// 32 padding tiles and one per tile at 8 bytes, laid out twice.
TEST_F(CpuRuntime, PrefixSumScratchIsTheLibrarysFigure) {
  const kessor::node2node::SaturatingAdd add;
  struct Case {
    int items;
    size_t bytes;
  };
  const Case cases[] = {
      {0, 767},          // no tile: the padding alone
      {1, 1023},         // one tile
      {1920, 1023},      // one full tile
      {1921, 1023},      // two tiles
      {61440, 1023},     // 32 tiles: 64 tile states fill 512 bytes
      {61441, 1279},     // 33 tiles: the tile state takes another 256 bytes
      {100000, 1279},
      {10000000, 42495},
      {INT_MAX, 8948735},
  };
  int* const no_data = nullptr;
  for (const Case& c : cases) {
    size_t bytes = 0;
    EXPECT_EQ(cub::DeviceScan::InclusiveScan(nullptr, bytes, no_data, no_data, add, c.items),
              cudaSuccess);
    EXPECT_EQ(bytes, c.bytes) << c.items << " items";
  }
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
}

// The README promises that num_nodes / 256 + 512 four-byte elements always hold
// the scratch. The scratch depends on the tile count alone and the promise only
// grows with num_nodes, so the fewest items of each tile count are the ones to
// check: every tile count up to INT32_MAX items.
TEST_F(CpuRuntime, PrefixSumScratchFitsTheReadmesSizingRule) {
  namespace storage = kessor_cpu::scan_storage;
  const int most_tiles = storage::num_tiles(INT_MAX, storage::kTileItems);
  for (int tiles = 0; tiles <= most_tiles; ++tiles) {
    const int64_t items = tiles == 0 ? 0 : int64_t{tiles - 1} * storage::kTileItems + 1;
    const int64_t scratch = static_cast<int64_t>(
        storage::inclusive_scan_bytes(static_cast<uint32_t>(items)));
    const int64_t promised = kessor_test::readme_scan_scratch_bytes(items);
    ASSERT_LE(scratch, promised) << items << " items";
  }
}

// The node-to-node driver's scan: an inclusive scan whose additions saturate
// at INT32_MAX, on the boundary and past it, against int64 prefix sums capped
// on the host; with the library's convention (size query, then the scan in
// place).
TEST_F(CpuRuntime, SaturatingScanStopsAtInt32Max) {
  const kessor::node2node::SaturatingAdd add;
  EXPECT_EQ(add(INT_MAX - 1, 1), INT_MAX);
  EXPECT_EQ(add(INT_MAX, 1), INT_MAX);
  EXPECT_EQ(add(INT_MAX, INT_MAX), INT_MAX);
  EXPECT_EQ(add(1 << 30, 1 << 30), INT_MAX);
  EXPECT_EQ(add((1 << 30) - 1, 1 << 30), INT_MAX) << "exactly INT32_MAX";
  EXPECT_EQ(add((1 << 30) - 2, 1 << 30), INT_MAX - 1);
  EXPECT_EQ(add(0, 0), 0);

  std::vector<int> long_counts(5000, 1 << 20);  // crosses 2^31 at item 2048, in the second tile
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
