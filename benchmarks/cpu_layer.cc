// Throughput of the CPU execution layer, which runs every kernel of the test
// suite: candidate points evaluated per second by the leaf-to-leaf kernel in
// a call large enough to be dominated by it, launches per second of an empty
// one-warp kernel (the layer's fixed cost per launch, which every real handler
// call pays), block-wide barriers per second in a block of 1024 threads, and
// warp shuffles per second in one warp.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/launch.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "valid_calls.h"

namespace kessor_bench {

// --- kernels of the benchmarks' own ----------------------------------------------

// `rounds` block-wide barriers and nothing else.
__global__ void barrier_rounds(int rounds) {
  for (int r = 0; r < rounds; ++r) __syncthreads();
}

// `rounds` full-warp shuffles, each lane taking its right neighbour's value;
// the result is written so that the chain cannot be dropped.
__global__ void shuffle_rounds(int rounds, int* out) {
  const int lane = static_cast<int>(threadIdx.x) % 32;
  int value = lane;
  for (int r = 0; r < rounds; ++r) value = __shfl_sync(0xffffffffu, value, (lane + 1) % 32);
  out[threadIdx.x] = value;
}

// Nothing at all: what a launch of one block costs the layer by itself.
__global__ void empty_kernel() {}

namespace {

// --- the leaf-to-leaf kernel --------------------------------------------------------

constexpr int kLeafPoints = 32;

// `query_leaves` query leaves and `source_leaves` source leaves of 32 points
// each, uniform in the unit cube; every query leaf lists every source leaf
// with key 0, so that no entry is cut by the vote and every query point
// evaluates every source point: query_leaves * source_leaves * 32 * 32
// candidates per pass, one pass for k <= 32.
template <typename T>
valid_calls::Leaves<T> uniform_leaves(int dim, int query_leaves, int source_leaves) {
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  valid_calls::Leaves<T> leaves;
  leaves.dim = dim;
  const int64_t src_points = int64_t{source_leaves} * kLeafPoints;
  const int64_t qry_points = int64_t{query_leaves} * kLeafPoints;
  for (int64_t i = 0; i < src_points * dim; ++i) {
    leaves.src_pos.push_back(static_cast<T>(unit(random)));
  }
  for (int64_t i = 0; i < qry_points * dim; ++i) {
    leaves.qry_pos.push_back(static_cast<T>(unit(random)));
  }
  for (int leaf = 0; leaf <= source_leaves; ++leaf) {
    leaves.src_leaf_offsets.push_back(leaf * kLeafPoints);
  }
  for (int leaf = 0; leaf <= query_leaves; ++leaf) {
    leaves.qry_leaf_offsets.push_back(leaf * kLeafPoints);
    leaves.list_offsets.push_back(leaf * source_leaves);
  }
  for (int leaf = 0; leaf < query_leaves; ++leaf) {
    for (int s = 0; s < source_leaves; ++s) leaves.list_ids.push_back(s);
  }
  leaves.list_keys.assign(leaves.list_ids.size(), 0.0f);
  return leaves;
}

// Runs the search with the layer's worker threads as configured, or with
// blocks on the calling thread only when `single_thread`.
template <int dim, typename T>
void leaf2leaf_candidates(benchmark::State& state, int query_leaves, int source_leaves, int k,
                          bool single_thread) {
  const valid_calls::LeafCall<T> call(uniform_leaves<T>(dim, query_leaves, source_leaves), k);
  const int64_t candidates = call.leaves.num_qry_points() * call.leaves.num_src_points() *
                             ((k + 31) / 32);
  xla_standin::CallFrame frame;
  call.call.build(frame);
  const unsigned workers = kessor_cpu::worker_threads();
  if (single_thread) kessor_cpu::set_worker_threads(0);
  if (check_call(state, KnnLeaf2LeafFFI, frame, Expectation{0, true})) {
    call_repeatedly(state, KnnLeaf2LeafFFI, frame);
    state.SetItemsProcessed(state.iterations() * candidates);
  }
  kessor_cpu::set_worker_threads(workers);
}

// --- barriers and shuffles ------------------------------------------------------------

constexpr int kBarrierRounds = 256;
constexpr int kShuffleRounds = 4096;

void barriers(benchmark::State& state) {
  // One untimed launch creates the block's 1024 fibers and their stacks.
  kessor::launch_kernel(barrier_rounds, dim3(1), dim3(1024), 0, nullptr, 1);
  if (cudaGetLastError() != cudaSuccess) {
    state.SkipWithError("the barrier kernel's launch was refused");
    return;
  }
  unsigned launches = 0;
  for (auto _ : state) {
    kessor::launch_kernel(barrier_rounds, dim3(1), dim3(1024), 0, nullptr, kBarrierRounds);
    if ((++launches & 1023u) == 0) kessor_cpu::clear_recorded_work();
  }
  kessor_cpu::clear_recorded_work();
  state.SetItemsProcessed(state.iterations() * kBarrierRounds);
}

void empty_launches(benchmark::State& state) {
  kessor::launch_kernel(empty_kernel, dim3(1), dim3(32), 0, nullptr);
  if (cudaGetLastError() != cudaSuccess) {
    state.SkipWithError("the empty kernel's launch was refused");
    return;
  }
  unsigned launches = 0;
  for (auto _ : state) {
    kessor::launch_kernel(empty_kernel, dim3(1), dim3(32), 0, nullptr);
    if ((++launches & 4095u) == 0) kessor_cpu::clear_recorded_work();
  }
  kessor_cpu::clear_recorded_work();
  state.SetItemsProcessed(state.iterations());
}

void shuffles(benchmark::State& state) {
  std::vector<int> out(32);
  kessor::launch_kernel(shuffle_rounds, dim3(1), dim3(32), 0, nullptr, 1, out.data());
  if (cudaGetLastError() != cudaSuccess || out[0] != 1) {
    state.SkipWithError("the shuffle kernel's launch was refused or gave a wrong value");
    return;
  }
  unsigned launches = 0;
  for (auto _ : state) {
    kessor::launch_kernel(shuffle_rounds, dim3(1), dim3(32), 0, nullptr, kShuffleRounds,
                          out.data());
    if ((++launches & 1023u) == 0) kessor_cpu::clear_recorded_work();
  }
  kessor_cpu::clear_recorded_work();
  benchmark::DoNotOptimize(out.data());
  state.SetItemsProcessed(state.iterations() * kShuffleRounds);
}

void add(const std::string& name, void (*body)(benchmark::State&),
         benchmark::TimeUnit unit = benchmark::kMillisecond) {
  with_statistics(benchmark::RegisterBenchmark(name.c_str(), body))->Unit(unit);
}

}  // namespace

void register_cpu_layer_benchmarks() {
  // 64 query leaves against 32 source leaves: 2,097,152 candidates per pass.
  add("cpu_layer/leaf2leaf_candidates:dim3_f32_k16", [](benchmark::State& s) {
    leaf2leaf_candidates<3, float>(s, 64, 32, 16, false);
  });
  add("cpu_layer/leaf2leaf_candidates:dim3_f32_k16_1thread", [](benchmark::State& s) {
    leaf2leaf_candidates<3, float>(s, 64, 32, 16, true);
  });
  add("cpu_layer/leaf2leaf_candidates:dim8_f64_k32", [](benchmark::State& s) {
    leaf2leaf_candidates<8, double>(s, 64, 32, 32, false);
  });
  add("cpu_layer/empty_launches:block32", empty_launches, benchmark::kMicrosecond);
  add("cpu_layer/barriers:block1024", barriers);
  add("cpu_layer/shuffles:warp32", shuffles);
}

}  // namespace kessor_bench
