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

using xla_standin::CallFrame;

// --- the leaf-to-leaf kernel --------------------------------------------------------

// `query_leaves` query leaves and `source_leaves` source leaves of 32 points
// each, uniform in the unit cube; every query leaf lists every source leaf
// with key 0, so that no entry is cut by the vote and every query point
// evaluates every source point: query_leaves * source_leaves * 32 * 32
// candidates per pass, one pass for k <= 32.
template <int dim, typename T>
struct SearchCall {
  static constexpr int kLeafPoints = 32;
  std::vector<int> list_offsets, list_ids, src_offsets, qry_offsets;
  std::vector<float> list_keys;
  std::vector<T> src, qry, dist;
  std::vector<int> idx;
  std::vector<kessor::RminInfo<T>> records;
  CallFrame frame;
  int64_t candidates;

  SearchCall(int query_leaves, int source_leaves, int k) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int64_t src_points = int64_t{source_leaves} * kLeafPoints;
    const int64_t qry_points = int64_t{query_leaves} * kLeafPoints;
    for (int64_t i = 0; i < src_points * dim; ++i) src.push_back(static_cast<T>(unit(random)));
    for (int64_t i = 0; i < qry_points * dim; ++i) qry.push_back(static_cast<T>(unit(random)));
    for (int leaf = 0; leaf <= source_leaves; ++leaf) src_offsets.push_back(leaf * kLeafPoints);
    for (int leaf = 0; leaf <= query_leaves; ++leaf) {
      qry_offsets.push_back(leaf * kLeafPoints);
      list_offsets.push_back(leaf * source_leaves);
    }
    for (int leaf = 0; leaf < query_leaves; ++leaf) {
      for (int s = 0; s < source_leaves; ++s) list_ids.push_back(s);
    }
    list_keys.assign(list_ids.size(), 0.0f);
    dist.resize(qry_points * k);
    idx.resize(qry_points * k);
    records.resize(qry_points);
    candidates = qry_points * src_points * ((k + 31) / 32);

    const auto t = xla_standin::data_type_of<T>();
    const auto entries = static_cast<int64_t>(list_ids.size());
    frame.arg(list_offsets.data(), {query_leaves + 1})
        .arg(list_ids.data(), {entries})
        .arg(list_keys.data(), {entries})
        .arg(src_offsets.data(), {source_leaves + 1})
        .arg(t, src.data(), {src_points, dim})
        .arg(qry_offsets.data(), {query_leaves + 1})
        .arg(t, qry.data(), {qry_points, dim})
        .ret(t, dist.data(), {qry_points, k})
        .ret(idx.data(), {qry_points, k})
        .ret(XLA_FFI_DataType_U8, records.data(),
             {static_cast<int64_t>(records.size() * sizeof(kessor::RminInfo<T>))})
        .scalar("boxsize", 0.0f)
        .scalar("k", int32_t{k});
  }
};

// Runs the search with the layer's worker threads as configured, or with
// blocks on the calling thread only when `single_thread`.
template <int dim, typename T>
void leaf2leaf_candidates(benchmark::State& state, int query_leaves, int source_leaves, int k,
                          bool single_thread) {
  SearchCall<dim, T> call(query_leaves, source_leaves, k);
  const unsigned workers = kessor_cpu::worker_threads();
  if (single_thread) kessor_cpu::set_worker_threads(0);
  if (check_call(state, KnnLeaf2LeafFFI, call.frame, Expectation{0, true})) {
    call_repeatedly(state, KnnLeaf2LeafFFI, call.frame);
    state.SetItemsProcessed(state.iterations() * call.candidates);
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
