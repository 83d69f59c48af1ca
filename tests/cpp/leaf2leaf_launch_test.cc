// The leaf-to-leaf launchers' work on the stream, read from the CPU execution
// layer's record: the zeroing of the pass records, one kernel per pass with
// its width, grid, block and shared memory, the refused empty grid, and k <= 0
// enqueuing nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "leaf2leaf/knn_leaf2leaf.h"

namespace {

using kessor::RminInfo;
using kessor_cpu::WorkKind;
using kessor_cpu::WorkRecord;

// The launchers must enqueue on the caller's stream; the CPU layer only
// records it, so any value names a stream.
const cudaStream_t kStream = reinterpret_cast<cudaStream_t>(uintptr_t{0x5eed});

// A small valid search: one source leaf of three points, two query leaves of
// two points each, each listing the source leaf. Buffers hold k <= 100.
template <int dim, typename T>
struct Buffers {
  static constexpr int kMaxK = 100;
  std::vector<int> ilist_offsets{0, 1, 2};
  std::vector<int> ilist_ids{0, 0};
  std::vector<float> ilist_keys{0.0f, 0.0f};
  std::vector<int> src_leaf_offsets{0, 3};
  std::vector<T> src_pos = std::vector<T>(3 * dim, T(1));
  std::vector<int> qry_leaf_offsets{0, 2, 4};
  std::vector<T> qry_pos = std::vector<T>(4 * dim, T(0));
  std::vector<T> dist = std::vector<T>(4 * kMaxK, T(-3));
  std::vector<int> idx = std::vector<int>(4 * kMaxK, -3);
  std::vector<RminInfo<T>> records = std::vector<RminInfo<T>>(4, RminInfo<T>{T(-3), -3});

  std::string run(int k, unsigned long num_qry_leaves = 2, unsigned long num_qry_points = 4) {
    kessor_cpu::clear_recorded_work();
    return KnnLeaf2Leaf<dim, T>(kStream, ilist_offsets.data(), ilist_ids.data(),
                                ilist_keys.data(), src_leaf_offsets.data(), src_pos.data(),
                                qry_leaf_offsets.data(), qry_pos.data(), dist.data(), idx.data(),
                                records.data(), k, 0.0f, num_qry_leaves, num_qry_points);
  }
};

template <int dim, typename T>
const void* kernel_of_width(int width) {
  switch (width) {
    case 8: return reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<8, dim, T>);
    case 16: return reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<16, dim, T>);
    default: return reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<32, dim, T>);
  }
}

// The recorded work of one call against: the zeroing when `zeroed`, then one
// kernel per entry of `widths`, each with `grid_x` blocks and `status`.
template <int dim, typename T>
void expect_work(const Buffers<dim, T>& buffers, bool zeroed, const std::vector<int>& widths,
                 unsigned grid_x, cudaError_t status, size_t zeroed_bytes) {
  const std::vector<WorkRecord>& work = kessor_cpu::recorded_work();
  ASSERT_EQ(work.size(), widths.size() + (zeroed ? 1 : 0));
  size_t at = 0;
  if (zeroed) {
    EXPECT_EQ(work[0].kind, WorkKind::kMemset);
    EXPECT_EQ(work[0].stream, kStream);
    EXPECT_EQ(work[0].dst, static_cast<const void*>(buffers.records.data()));
    EXPECT_EQ(work[0].value, 0);
    EXPECT_EQ(work[0].bytes, zeroed_bytes);
    EXPECT_EQ(work[0].status, cudaSuccess);
    at = 1;
  }
  for (const int width : widths) {
    const WorkRecord& launch = work[at++];
    SCOPED_TRACE("launch " + std::to_string(at) + ": " + kessor_cpu::kernel_name(launch.kernel));
    EXPECT_EQ(launch.kind, WorkKind::kKernel);
    EXPECT_EQ(launch.stream, kStream);
    EXPECT_EQ(launch.kernel, (kernel_of_width<dim, T>(width)));
    EXPECT_EQ(launch.grid.x, grid_x);
    EXPECT_EQ(launch.grid.y, 1u);
    EXPECT_EQ(launch.grid.z, 1u);
    EXPECT_EQ(launch.block.x, 32u);
    EXPECT_EQ(launch.block.y, 1u);
    EXPECT_EQ(launch.block.z, 1u);
    EXPECT_EQ(launch.shared_bytes, 32 * (dim + 1) * sizeof(T));
    EXPECT_EQ(launch.status, status);
  }
}

// --- the pass plan -------------------------------------------------------------------

struct PassCase {
  int k;
  std::vector<int> widths;  // K of each pass, in order
};

// Every pass but the last has width 32; the last is the narrowest of 8, 16,
// 32 that covers what is left; records are zeroed only when k > 32.
const PassCase kPassCases[] = {
    {1, {8}},
    {5, {8}},
    {8, {8}},
    {9, {16}},
    {16, {16}},
    {17, {32}},
    {32, {32}},
    {33, {32, 8}},
    {40, {32, 8}},
    {41, {32, 16}},
    {48, {32, 16}},
    {49, {32, 32}},
    {64, {32, 32}},
    {65, {32, 32, 8}},
    {72, {32, 32, 8}},
    {100, {32, 32, 32, 8}},
};

class PassPlan : public ::testing::TestWithParam<PassCase> {};

template <int dim, typename T>
void check_pass_plan(const PassCase& c) {
  Buffers<dim, T> buffers;
  EXPECT_EQ(buffers.run(c.k), "");
  expect_work(buffers, c.k > 32, c.widths, 2, cudaSuccess, 4 * sizeof(RminInfo<T>));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Without records the third result buffer is neither read nor written.
  if (c.k <= 32) {
    for (const auto& record : buffers.records) {
      EXPECT_EQ(record.rmin2, T(-3));
      EXPECT_EQ(record.tie_count, -3);
    }
  }
  // Every column of every row was written: the three points at squared
  // distance dim, then unfilled slots.
  for (int q = 0; q < 4; ++q) {
    for (int j = 0; j < c.k; ++j) {
      EXPECT_EQ(buffers.idx[q * c.k + j], j < 3 ? j : -1) << "row " << q << ", slot " << j;
    }
  }
}

TEST_P(PassPlan, KernelsAndZeroing) {
  check_pass_plan<3, float>(GetParam());
  check_pass_plan<10, double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Leaf2Leaf, PassPlan, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return "k" + std::to_string(info.param.k); });

// Each of the 18 launchers launches its own (dim, T) instances, with
// 32 x (dim + 1) x sizeof(T) bytes of shared memory, and zeroes 8 or 16
// bytes per query point.
template <int dim, typename T>
void check_instances() {
  SCOPED_TRACE("dim " + std::to_string(dim) + (sizeof(T) == 8 ? ", double" : ", float"));
  Buffers<dim, T> buffers;
  EXPECT_EQ(buffers.run(16), "");
  expect_work(buffers, false, {16}, 2, cudaSuccess, 0);
  EXPECT_EQ(buffers.run(100), "");
  expect_work(buffers, true, {32, 32, 32, 8}, 2, cudaSuccess, 4 * sizeof(RminInfo<T>));
  const std::string name = kessor_cpu::kernel_name(kessor_cpu::recorded_work().back().kernel);
  const std::string type = sizeof(T) == 8 ? "double" : "float";
  EXPECT_NE(name.find("KnnLeaf2LeafKernel<8, " + std::to_string(dim) + ", " + type + ">"),
            std::string::npos)
      << name;
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

template <int... dims>
void check_all_instances(std::integer_sequence<int, dims...>) {
  (check_instances<dims + 2, float>(), ...);
  (check_instances<dims + 2, double>(), ...);
}

TEST(Leaf2LeafLaunch, EveryInstance) { check_all_instances(std::make_integer_sequence<int, 9>{}); }

// --- refused and empty calls ------------------------------------------------------------

// No query leaves: every pass is an empty grid, refused as an invalid
// configuration and left pending; the zeroing for k > 32 still runs.
TEST(Leaf2LeafLaunch, NoQueryLeaves) {
  Buffers<3, float> buffers;
  EXPECT_EQ(buffers.run(5, 0), "");
  expect_work(buffers, false, {8}, 0, cudaErrorInvalidConfiguration, 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  EXPECT_EQ(buffers.run(40, 0), "");
  expect_work(buffers, true, {32, 8}, 0, cudaErrorInvalidConfiguration, 4 * sizeof(RminInfo<float>));
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(buffers.records[0].rmin2, 0.0f);
  EXPECT_EQ(buffers.records[0].tie_count, 0);
}

// Only the low 32 bits of num_qry_leaves reach the grid.
TEST(Leaf2LeafLaunch, GridTakesLowBitsOfLeafCount) {
  Buffers<2, double> buffers;
  EXPECT_EQ(buffers.run(3, (1ul << 32) + 2), "");
  expect_work(buffers, false, {8}, 2, cudaSuccess, 0);
}

// No query points with k > 32: the zeroing covers 0 bytes.
TEST(Leaf2LeafLaunch, NoQueryPoints) {
  Buffers<4, double> buffers;
  buffers.qry_leaf_offsets = {0, 0, 0};
  EXPECT_EQ(buffers.run(33, 2, 0), "");
  expect_work(buffers, true, {32, 8}, 2, cudaSuccess, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// k <= 0: success with nothing enqueued and no buffer changed, even with no
// query leaves.
TEST(Leaf2LeafLaunch, NonPositiveKEnqueuesNothing) {
  for (const int k : {0, -1, -40}) {
    for (const unsigned long leaves : {2ul, 0ul}) {
      Buffers<3, float> buffers;
      const Buffers<3, float> before = buffers;
      EXPECT_EQ(buffers.run(k, leaves), "");
      EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << "k " << k;
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(buffers.dist, before.dist);
      EXPECT_EQ(buffers.idx, before.idx);
      EXPECT_EQ(0, std::memcmp(buffers.records.data(), before.records.data(),
                               buffers.records.size() * sizeof(RminInfo<float>)));
    }
  }
}

}  // namespace
