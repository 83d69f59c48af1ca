// The segmented key/value sort, kernel and host function, against a plain
// per-segment sort on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "common/launch.h"
#include "sort/segment_sort.h"
#include "sort/segmented_bitonic_sort.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Keys { kRandom, kFewDistinct, kDescending, kWithInfinities, kWithNaN };

struct Segments {
  std::vector<int> offsets;  // with a guard entry before the first segment
  std::vector<float> keys;
  std::vector<int> vals;
};

// Segments of the given lengths, laid out after one guard entry so that a
// write before the first segment shows; one more guard entry follows the last.
Segments make_segments(const std::vector<int>& lengths, Keys pattern, unsigned seed) {
  std::mt19937 rng(seed);
  Segments s;
  int position = 1;
  s.offsets.push_back(position);
  for (int length : lengths) s.offsets.push_back(position += length);
  const int total = position + 1;
  std::uniform_real_distribution<float> uniform(-100.0f, 100.0f);
  std::uniform_int_distribution<int> few(0, 3);
  for (int i = 0; i < total; ++i) {
    float key = uniform(rng);
    switch (pattern) {
      case Keys::kRandom: break;
      case Keys::kFewDistinct: key = static_cast<float>(few(rng)); break;
      case Keys::kDescending: key = static_cast<float>(total - i); break;
      case Keys::kWithInfinities: if (i % 5 == 0) key = (i % 10 == 0) ? kInf : -kInf; break;
      case Keys::kWithNaN: if (i % 7 == 3) key = kNaN; break;
    }
    s.keys.push_back(key);
    s.vals.push_back(1000 + i);
  }
  return s;
}

// What the sort must produce, segment by segment: the same (key, value) pairs;
// keys ascending when the segment has no NaN; each NaN entry where it was.
void expect_sorted(const Segments& before, const std::vector<float>& keys,
                   const std::vector<int>& vals, const std::string& why) {
  ASSERT_EQ(keys.size(), before.keys.size());
  const int first = before.offsets.front(), last = before.offsets.back();
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) {
    if (i >= first && i < last) continue;
    EXPECT_EQ(vals[i], before.vals[i]) << why << ": entry " << i << " outside all segments";
  }
  for (size_t s = 0; s + 1 < before.offsets.size(); ++s) {
    const int start = before.offsets[s], end = before.offsets[s + 1];
    std::vector<std::pair<float, int>> given, expected;
    bool has_nan = false;
    for (int i = start; i < end; ++i) {
      given.emplace_back(keys[i], vals[i]);
      expected.emplace_back(before.keys[i], before.vals[i]);
      if (std::isnan(before.keys[i])) {
        has_nan = true;
        EXPECT_TRUE(std::isnan(keys[i]) && vals[i] == before.vals[i])
            << why << ": NaN entry " << i << " moved";
      }
    }
    if (!has_nan) {
      for (int i = start + 1; i < end; ++i)
        EXPECT_LE(keys[i - 1], keys[i]) << why << ": segment " << s << " at " << i;
    }
    auto by_value = [](const auto& a, const auto& b) { return a.second < b.second; };
    std::sort(given.begin(), given.end(), by_value);
    std::sort(expected.begin(), expected.end(), by_value);
    for (size_t j = 0; j < given.size(); ++j) {
      ASSERT_EQ(given[j].second, expected[j].second) << why << ": pairs lost in segment " << s;
      if (!std::isnan(expected[j].first)) {
        ASSERT_EQ(given[j].first, expected[j].first) << why << ": key changed its value";
      }
    }
  }
}

struct KernelRun {
  std::vector<float> keys;
  std::vector<int> vals;
};

KernelRun run_kernel(const Segments& s, int smem_capacity, unsigned threads) {
  KernelRun run{s.keys, s.vals};
  const int num_segments = static_cast<int>(s.offsets.size()) - 1;
  kessor::launch_kernel(segmented_bitonic_sort_kv, dim3(num_segments), dim3(threads),
                        std::max(smem_capacity, 0) * size_t{8}, nullptr, run.keys.data(),
                        run.vals.data(), s.offsets.data(), num_segments, smem_capacity,
                        static_cast<int>(s.keys.size()));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return run;
}

struct SortCase {
  const char* why;
  std::vector<int> lengths;
  Keys keys;
  int smem_capacity;
  unsigned threads;
};

TEST(SegmentedBitonicSort, SortsEverySegmentLikeAPlainSort) {
  const SortCase cases[] = {
      // Lengths around powers of two, in shared memory and in global memory.
      {"short lengths, shared", {0, 1, 2, 3, 4, 5, 7, 8, 9}, Keys::kRandom, 16, 64},
      {"short lengths, global", {2, 3, 5, 8, 9}, Keys::kRandom, 0, 64},
      {"600 entries, shared", {600}, Keys::kRandom, 600, 64},
      {"600 entries, global", {600}, Keys::kRandom, 599, 64},
      {"long and short mixed", {1030, 3, 17, 512, 513}, Keys::kRandom, 512, 128},
      // Key patterns.
      {"duplicates", {100, 64, 33}, Keys::kFewDistinct, 128, 64},
      {"descending", {257}, Keys::kDescending, 512, 64},
      {"infinities", {50, 51}, Keys::kWithInfinities, 64, 64},
      {"NaN keys keep their place", {60, 61, 10}, Keys::kWithNaN, 64, 64},
      // Block sizes: one thread, and more threads than entries.
      {"one thread per block", {100, 37}, Keys::kRandom, 128, 1},
      {"more threads than entries", {100, 37}, Keys::kRandom, 128, 1024},
      {"capacity 1 sends everything to global memory", {2, 9}, Keys::kRandom, 1, 32},
      {"negative capacity", {5, 9}, Keys::kRandom, -3, 32},
  };
  for (const SortCase& c : cases) {
    const Segments s = make_segments(c.lengths, c.keys, 7);
    const KernelRun run = run_kernel(s, c.smem_capacity, c.threads);
    expect_sorted(s, run.keys, run.vals, c.why);
  }
}

TEST(SegmentedBitonicSort, OutcomeDependsOnTheEntriesAlone) {
  // The shared and the global path, and every block size, run the same network
  // and so give identical arrays, equal keys included.
  for (const int length : {512, 513, 600}) {
    const Segments s = make_segments({length}, Keys::kFewDistinct, 11);
    const KernelRun reference = run_kernel(s, length, 64);
    for (const auto& [capacity, threads] : {std::pair{length - 1, 64u}, std::pair{length, 1u},
                                            std::pair{0, 1024u}, std::pair{length, 1000u}}) {
      const KernelRun run = run_kernel(s, capacity, threads);
      EXPECT_EQ(run.keys, reference.keys) << length << " " << capacity << " " << threads;
      EXPECT_EQ(run.vals, reference.vals) << length << " " << capacity << " " << threads;
    }
  }
}

TEST(SegmentedBitonicSort, LeavesShortAndInvertedSegmentsAndSurplusBlocksAlone) {
  Segments s = make_segments({4, 4}, Keys::kDescending, 3);
  // Segment 0 ends below its start; segment 1 has one entry.
  s.offsets = {5, 3, 4};
  const std::vector<float> keys = s.keys;
  KernelRun run{s.keys, s.vals};
  kessor::launch_kernel(segmented_bitonic_sort_kv, dim3(6), dim3(32), 64, nullptr,
                        run.keys.data(), run.vals.data(), s.offsets.data(), 2, 8,
                        static_cast<int>(s.keys.size()));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(run.keys, keys);
  EXPECT_EQ(run.vals, s.vals);
}

TEST(SegmentedBitonicSort, StopsAtTheEntryLimit) {
  // The last segment's offsets reach past the arrays' end; only the entries
  // below the limit are sorted, and none beyond it is touched.
  const Segments s = make_segments({6, 40}, Keys::kDescending, 5);
  const int limit = 20;
  for (const int capacity : {64, 0}) {
    KernelRun run{s.keys, s.vals};
    kessor::launch_kernel(segmented_bitonic_sort_kv, dim3(2), dim3(32), 64 * 8, nullptr,
                          run.keys.data(), run.vals.data(), s.offsets.data(), 2, capacity,
                          limit);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(std::is_sorted(run.keys.begin() + 7, run.keys.begin() + limit));
    EXPECT_TRUE(std::equal(run.keys.begin() + limit, run.keys.end(), s.keys.begin() + limit));
    EXPECT_TRUE(std::is_sorted(run.keys.begin() + 1, run.keys.begin() + 7));
  }
}

TEST(SegmentedBitonicSort, SpanOfTheNetworkStaysRepresentableForLongSegments) {
  const std::pair<int, uint64_t> cases[] = {
      {2, 2}, {3, 4}, {4, 4}, {5, 8}, {600, 1024},
      {1 << 29, uint64_t{1} << 29},
      {(1 << 29) + 1, uint64_t{1} << 30},
      {(1 << 30) + 1, uint64_t{1} << 31},
      {std::numeric_limits<int>::max(), uint64_t{1} << 31},
  };
  for (const auto& [n, span] : cases) EXPECT_EQ(kessor::bitonic_span(n), span) << n;
}

// --- the host function ---------------------------------------------------------------

class SegmentSortHost : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    kessor_cpu::clear_recorded_work();
  }
};

TEST_F(SegmentSortHost, CopiesThenSortsTheCopies) {
  const Segments s = make_segments({9, 0, 33, 700}, Keys::kRandom, 21);
  std::vector<int> offsets(s.offsets.begin(), s.offsets.end());
  offsets.front() = 0;  // the guard entry belongs to the first segment here
  const int num_keys = offsets.back();
  std::vector<float> keys_out(num_keys, -1);
  std::vector<int> vals_out(num_keys, -1);
  const std::vector<float> keys_in(s.keys.begin(), s.keys.begin() + num_keys);
  const std::vector<int> vals_in(s.vals.begin(), s.vals.begin() + num_keys);
  const std::vector<float> keys_copy = keys_in;
  const auto stream = reinterpret_cast<CUstream_st*>(0x42);

  EXPECT_EQ(SegmentSort(stream, offsets.data(), keys_in.data(), vals_in.data(),
                        keys_out.data(), vals_out.data(), 4, num_keys, 64),
            "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(keys_in, keys_copy) << "inputs are only read";
  const Segments sorted{offsets, keys_in, vals_in};
  expect_sorted(sorted, keys_out, vals_out, "host function");

  const auto& work = kessor_cpu::recorded_work();
  ASSERT_EQ(work.size(), 3u);
  EXPECT_EQ(work[0].kind, kessor_cpu::WorkKind::kMemcpy);
  EXPECT_EQ(work[0].bytes, num_keys * 4u);
  EXPECT_EQ(work[0].memcpy_kind, cudaMemcpyDeviceToDevice);
  EXPECT_EQ(work[1].kind, kessor_cpu::WorkKind::kMemcpy);
  EXPECT_EQ(work[1].dst, vals_out.data());
  EXPECT_EQ(work[2].kind, kessor_cpu::WorkKind::kKernel);
  EXPECT_EQ(work[2].kernel, reinterpret_cast<const void*>(&segmented_bitonic_sort_kv));
  EXPECT_EQ(work[2].grid.x, 4u);
  EXPECT_EQ(work[2].block.x, 64u);
  EXPECT_EQ(work[2].shared_bytes, 512u);
  for (const auto& w : work) EXPECT_EQ(w.stream, stream);
}

struct HostCase {
  const char* why;
  std::vector<int> offsets;
  uint64_t smem_size;
  cudaError_t pending;
  size_t shared_bytes;
  bool sorted;
};

TEST_F(SegmentSortHost, LaunchConfigurations) {
  const HostCase cases[] = {
      {"no shared memory: global path", {0, 5, 12}, 0, cudaSuccess, 0, true},
      {"no keys", {0, 0, 0}, 16, cudaSuccess, 128, true},
      {"the largest shared memory", {0, 5, 12}, 6144, cudaSuccess, 49152, true},
      {"one pair too many for shared memory", {0, 5, 12}, 6145, cudaErrorInvalidValue, 49160,
       false},
      {"low 32 bits negative", {0, 5, 12}, 0x80000000ull, cudaErrorInvalidValue,
       0x80000000ull * 8, false},
      {"no segments", {0}, 16, cudaErrorInvalidConfiguration, 128, false},
  };
  for (const HostCase& c : cases) {
    kessor_cpu::clear_recorded_work();
    const int num_keys = c.offsets.back();
    const Segments s = make_segments({num_keys}, Keys::kDescending, 1);
    const std::vector<float> keys_in(s.keys.begin(), s.keys.begin() + num_keys);
    const std::vector<int> vals_in(s.vals.begin(), s.vals.begin() + num_keys);
    std::vector<float> keys_out(num_keys, -1);
    std::vector<int> vals_out(num_keys, -1);
    SegmentSort(nullptr, c.offsets.data(), keys_in.data(), vals_in.data(), keys_out.data(),
                vals_out.data(), static_cast<int>(c.offsets.size()) - 1, num_keys, c.smem_size);
    EXPECT_EQ(cudaGetLastError(), c.pending) << c.why;
    const auto& work = kessor_cpu::recorded_work();
    ASSERT_EQ(work.size(), 3u) << c.why;
    EXPECT_EQ(work[2].shared_bytes, c.shared_bytes) << c.why;
    if (c.sorted) {
      expect_sorted({c.offsets, keys_in, vals_in}, keys_out, vals_out, c.why);
    } else {
      EXPECT_EQ(keys_out, keys_in) << c.why << ": the result holds the unsorted copy";
    }
  }
}

}  // namespace
