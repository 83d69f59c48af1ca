// The leaf-to-leaf search against brute force on the host: random leaves and
// lists, periodic boxes, exact ties (duplicated points, integer lattices), and
// the walk-order rules that decide which of several equal candidates a slot
// holds.
//
// The brute force computes squared distances with the same formula and the
// same order of fused multiply-adds as the kernels, so distances compare bit
// for bit. Its order of candidates is the walk order: row order, then
// ascending source index within a leaf. For k > 32 the passes together must
// give the k first candidates in the order (squared distance, walk order);
// a single pass (k <= 32) is compared with a host replay of its insertion
// rule, in which a candidate equal to the last pair replaces it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "leaf2leaf/knn_leaf2leaf.h"

namespace {

using kessor::RminInfo;

constexpr int kMaxDim = 10;
constexpr int kPassWidth = 32;

// --- the launchers, by (dim, T) ---------------------------------------------------

template <typename T>
KnnLeaf2LeafFn launcher(int dim) {
  static const KnnLeaf2LeafFn table[] = {
      KnnLeaf2Leaf<2, T>, KnnLeaf2Leaf<3, T>, KnnLeaf2Leaf<4, T>,
      KnnLeaf2Leaf<5, T>, KnnLeaf2Leaf<6, T>, KnnLeaf2Leaf<7, T>,
      KnnLeaf2Leaf<8, T>, KnnLeaf2Leaf<9, T>, KnnLeaf2Leaf<10, T>};
  return table[dim - 2];
}

// --- problems -----------------------------------------------------------------------

// One search's inputs, as host arrays (the CPU execution layer runs the
// kernels on host memory).
template <typename T>
struct Problem {
  int dim = 3;
  float boxsize = 0.0f;
  std::vector<int> src_leaf_offsets{0};
  std::vector<T> src_pos;  // (source points, dim)
  std::vector<int> qry_leaf_offsets{0};
  std::vector<T> qry_pos;  // (query points, dim)
  std::vector<int> ilist_offsets{0};
  std::vector<int> ilist_ids;
  std::vector<float> ilist_keys;

  int num_src() const { return static_cast<int>(src_pos.size()) / dim; }
  int num_qry() const { return static_cast<int>(qry_pos.size()) / dim; }
  int num_qry_leaves() const { return static_cast<int>(qry_leaf_offsets.size()) - 1; }
  int num_src_leaves() const { return static_cast<int>(src_leaf_offsets.size()) - 1; }

  void add_src_leaf(const std::vector<T>& coordinates) {
    src_pos.insert(src_pos.end(), coordinates.begin(), coordinates.end());
    src_leaf_offsets.push_back(num_src());
  }
  void add_qry_leaf(const std::vector<T>& coordinates) {
    qry_pos.insert(qry_pos.end(), coordinates.begin(), coordinates.end());
    qry_leaf_offsets.push_back(num_qry());
  }
};

// Squared distance, written apart from the kernels' but with the same rule:
// differences source minus query, each wrapped once in each direction when the
// box is on, then summed with one rounding per step, float from axis 0 and
// double from axis 1, then axis 0, then the rest.
template <typename T>
T brute_squared_distance(const T* src, const T* qry, int dim, float boxsize) {
  std::array<T, kMaxDim> d{};
  for (int c = 0; c < dim; ++c) {
    d[c] = src[c] - qry[c];
    if (boxsize > 0.0f) {
      const T box = boxsize;
      const T half = boxsize * 0.5f;
      if (d[c] < -half) d[c] += box;
      if (d[c] >= half) d[c] -= box;
    }
  }
  T s;
  if (std::is_same_v<T, float>) {
    s = d[0] * d[0];
    for (int c = 1; c < dim; ++c) s = std::fma(d[c], d[c], s);
  } else {
    s = d[1] * d[1];
    s = std::fma(d[0], d[0], s);
    for (int c = 2; c < dim; ++c) s = std::fma(d[c], d[c], s);
  }
  return s;
}

// The largest float key that is at most the squared distance between any two
// points of the leaves, as the caller must provide.
template <typename T>
float valid_key(const Problem<T>& p, int qry_leaf, int src_leaf) {
  T least = std::numeric_limits<T>::infinity();
  for (int q = p.qry_leaf_offsets[qry_leaf]; q < p.qry_leaf_offsets[qry_leaf + 1]; ++q) {
    for (int s = p.src_leaf_offsets[src_leaf]; s < p.src_leaf_offsets[src_leaf + 1]; ++s) {
      least = std::min(least, brute_squared_distance(&p.src_pos[s * p.dim],
                                                     &p.qry_pos[q * p.dim], p.dim, p.boxsize));
    }
  }
  if (std::isinf(least)) return 0.0f;  // an empty leaf: any key is valid
  float key = static_cast<float>(least);
  if (static_cast<T>(key) > least) key = std::nextafter(key, -INFINITY);
  return key;
}

// Appends the rows: query leaf b lists `rows[b]` (source leaves), each with
// its valid key times `key_scale` (at most 1), sorted ascending by key; leaves
// with equal keys keep their order in `rows[b]`.
template <typename T>
void set_rows(Problem<T>& p, const std::vector<std::vector<int>>& rows, float key_scale = 1.0f) {
  p.ilist_offsets = {0};
  p.ilist_ids.clear();
  p.ilist_keys.clear();
  for (int b = 0; b < p.num_qry_leaves(); ++b) {
    std::vector<std::pair<float, int>> row;
    for (const int s : rows[b]) row.emplace_back(valid_key(p, b, s) * key_scale, s);
    std::stable_sort(row.begin(), row.end(),
                     [](const auto& a, const auto& c) { return a.first < c.first; });
    for (const auto& [key, s] : row) {
      p.ilist_keys.push_back(key);
      p.ilist_ids.push_back(s);
    }
    p.ilist_offsets.push_back(static_cast<int>(p.ilist_ids.size()));
  }
}

// Every query leaf lists every source leaf.
template <typename T>
void list_all(Problem<T>& p) {
  std::vector<int> all(p.num_src_leaves());
  std::iota(all.begin(), all.end(), 0);
  set_rows(p, std::vector<std::vector<int>>(p.num_qry_leaves(), all));
}

// Random clustered leaves: leaves of varied sizes (empty, one point, exactly
// and just over one chunk of 32) around random centres, so that keys differ
// widely and the vote ends most walks early. Query leaf 0 repeats the points
// of source leaves 2 to 4, so that query points coincide with source points. With a box, centres
// spread over [-L/2, 3L/2) so that differences need both wraps; rows then
// omit some leaves, one row is empty, and one row has keys below the bound.
template <typename T>
Problem<T> random_problem(int dim, bool periodic, uint32_t seed) {
  Problem<T> p;
  p.dim = dim;
  const float side = 12.0f;
  p.boxsize = periodic ? side : 0.0f;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto leaf_around = [&](int size) {
    std::vector<double> centre(dim);
    for (auto& c : centre) c = periodic ? side * (2.0 * unit(rng) - 0.5) : side * unit(rng);
    std::vector<T> coordinates;
    for (int i = 0; i < size; ++i) {
      for (int c = 0; c < dim; ++c) coordinates.push_back(static_cast<T>(centre[c] + 3.0 * unit(rng) - 1.5));
    }
    return coordinates;
  };
  const int src_sizes[] = {17, 45, 1, 0, 33, 32, 5, 31, 12, 26};
  for (const int size : src_sizes) p.add_src_leaf(leaf_around(size));
  // Query leaf 0: the points of source leaves 2 to 4 (34 points, two batches).
  p.add_qry_leaf(std::vector<T>(p.src_pos.begin() + p.src_leaf_offsets[2] * dim,
                                p.src_pos.begin() + p.src_leaf_offsets[5] * dim));
  const int qry_sizes[] = {1, 0, 20, 33, 7};
  for (const int size : qry_sizes) p.add_qry_leaf(leaf_around(size));

  std::vector<std::vector<int>> rows(p.num_qry_leaves());
  for (int b = 0; b < p.num_qry_leaves(); ++b) {
    for (int s = 0; s < p.num_src_leaves(); ++s) {
      if (!periodic || b == 0 || (rng() % 5) != 0) rows[b].push_back(s);
    }
  }
  if (periodic) rows[2].clear();
  set_rows(p, rows);
  if (periodic) {
    // Halving the keys of the last row keeps them valid and sorted.
    for (int e = p.ilist_offsets[p.num_qry_leaves() - 1]; e < p.ilist_offsets.back(); ++e) {
      p.ilist_keys[e] *= 0.5f;
    }
  }
  return p;
}

// --- brute force ----------------------------------------------------------------------

template <typename T>
struct Neighbour {
  T squared;
  int index;
};

// Query point q's candidates in walk order: row order, then source index.
template <typename T>
std::vector<Neighbour<T>> walk(const Problem<T>& p, int leaf, int q) {
  std::vector<Neighbour<T>> candidates;
  for (int e = p.ilist_offsets[leaf]; e < p.ilist_offsets[leaf + 1]; ++e) {
    const int s = p.ilist_ids[e];
    for (int i = p.src_leaf_offsets[s]; i < p.src_leaf_offsets[s + 1]; ++i) {
      candidates.push_back({brute_squared_distance(&p.src_pos[i * p.dim], &p.qry_pos[q * p.dim],
                                                   p.dim, p.boxsize),
                            i});
    }
  }
  return candidates;
}

// The k first candidates by squared distance, equal ones in walk order,
// padded with (+infinity, -1); NaN distances are left out.
template <typename T>
std::vector<Neighbour<T>> first_k(std::vector<Neighbour<T>> candidates, int k) {
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const auto& c) { return std::isnan(c.squared); }),
                   candidates.end());
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.squared < b.squared; });
  candidates.resize(k, {std::numeric_limits<T>::infinity(), -1});
  return candidates;
}

// A single pass of width K replayed on the host: a candidate not above the
// last pair enters after every pair it equals (replacing the last pair when it
// lands there); the first `written` pairs are returned.
template <typename T>
std::vector<Neighbour<T>> single_pass(const std::vector<Neighbour<T>>& candidates, int width,
                                      int written) {
  std::vector<Neighbour<T>> list(width, {std::numeric_limits<T>::infinity(), -1});
  for (const auto& c : candidates) {
    if (c.squared > list.back().squared) continue;
    int j = width - 1;
    while (j > 0 && c.squared < list[j - 1].squared) --j;
    list.insert(list.begin() + j, c);
    list.pop_back();
  }
  list.resize(written);
  return list;
}

int width_for(int remaining) { return remaining <= 8 ? 8 : remaining <= 16 ? 16 : 32; }

// --- running a search -----------------------------------------------------------------

template <typename T>
constexpr T kUnwritten = static_cast<T>(-7.25);
constexpr int kUnwrittenIndex = -7;

template <typename T>
struct Output {
  std::vector<T> dist;
  std::vector<int> idx;
  std::vector<RminInfo<T>> records;
};

template <typename T>
Output<T> run_search(const Problem<T>& p, int k) {
  const size_t rows = static_cast<size_t>(p.num_qry());
  Output<T> out;
  out.dist.assign(rows * std::max(k, 0), kUnwritten<T>);
  out.idx.assign(rows * std::max(k, 0), kUnwrittenIndex);
  out.records.assign(rows, RminInfo<T>{kUnwritten<T>, kUnwrittenIndex});
  const std::string error = launcher<T>(p.dim)(
      nullptr, p.ilist_offsets.data(), p.ilist_ids.data(), p.ilist_keys.data(),
      p.src_leaf_offsets.data(), p.src_pos.data(), p.qry_leaf_offsets.data(), p.qry_pos.data(),
      out.dist.data(), out.idx.data(), out.records.data(), k, p.boxsize,
      static_cast<unsigned long>(p.num_qry_leaves()), static_cast<unsigned long>(p.num_qry()));
  EXPECT_EQ(error, "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out;
}

// Bitwise equality, any NaN matching any NaN.
template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0 || (std::isnan(a) && std::isnan(b));
}

template <typename T>
std::string describe(T squared, int index) {
  return "(" + std::to_string(std::sqrt(squared)) + ", " + std::to_string(index) + ")";
}

// The k slots of query point q against `expected` (squared distances and
// indices).
template <typename T>
::testing::AssertionResult row_matches(const Output<T>& out, int q, int k,
                                       const std::vector<Neighbour<T>>& expected) {
  for (int j = 0; j < k; ++j) {
    const size_t at = static_cast<size_t>(q) * k + j;
    const T want = std::sqrt(expected[j].squared);
    if (!same_bits(out.dist[at], want) || out.idx[at] != expected[j].index) {
      return ::testing::AssertionFailure()
             << "query point " << q << ", slot " << j << ": got (" << out.dist[at] << ", "
             << out.idx[at] << "), expected " << describe(expected[j].squared, expected[j].index);
    }
  }
  return ::testing::AssertionSuccess();
}

// What every search must satisfy, whatever the ties: rows of points outside
// every query leaf untouched; in each row, no index twice, each index at its
// own distance, distances ascending and, as a multiset, those of brute force;
// the records (k > 32) naming the last distance and every tie at it.
template <typename T>
void check_sound(const Problem<T>& p, const Output<T>& out, int k) {
  std::vector<int> leaf_of(p.num_qry(), -1);
  for (int b = 0; b < p.num_qry_leaves(); ++b) {
    for (int q = p.qry_leaf_offsets[b]; q < p.qry_leaf_offsets[b + 1]; ++q) leaf_of[q] = b;
  }
  for (int q = 0; q < p.num_qry(); ++q) {
    const size_t row = static_cast<size_t>(q) * k;
    if (leaf_of[q] < 0) {
      for (int j = 0; j < k; ++j) {
        ASSERT_TRUE(same_bits(out.dist[row + j], kUnwritten<T>)) << "query point " << q;
        ASSERT_EQ(out.idx[row + j], kUnwrittenIndex) << "query point " << q;
      }
      continue;
    }
    const auto expected = first_k(walk(p, leaf_of[q], q), k);
    std::set<int> seen;
    for (int j = 0; j < k; ++j) {
      const int index = out.idx[row + j];
      ASSERT_TRUE(same_bits(out.dist[row + j], std::sqrt(expected[j].squared)))
          << "query point " << q << ", slot " << j << ": distance " << out.dist[row + j]
          << ", expected " << std::sqrt(expected[j].squared);
      if (index < 0) {
        ASSERT_EQ(index, -1);
        ASSERT_TRUE(std::isinf(out.dist[row + j]));
        continue;
      }
      ASSERT_TRUE(seen.insert(index).second) << "query point " << q << ": index " << index
                                             << " twice (slot " << j << ")";
      const T own = brute_squared_distance(&p.src_pos[index * p.dim], &p.qry_pos[q * p.dim],
                                           p.dim, p.boxsize);
      ASSERT_TRUE(same_bits(out.dist[row + j], std::sqrt(own)))
          << "query point " << q << ", slot " << j << ": index " << index << " lies at "
          << std::sqrt(own);
    }
    if (k > kPassWidth) {
      const T last = expected[k - 1].squared;
      const auto ties = std::count_if(expected.begin(), expected.end(),
                                      [&](const auto& n) { return n.squared == last; });
      EXPECT_TRUE(same_bits(out.records[q].rmin2, last)) << "record of query point " << q;
      EXPECT_EQ(out.records[q].tie_count, ties) << "record of query point " << q;
    } else {
      EXPECT_TRUE(same_bits(out.records[q].rmin2, kUnwritten<T>)) << "records are not used";
      EXPECT_EQ(out.records[q].tie_count, kUnwrittenIndex) << "records are not used";
    }
  }
}

// The exact results: for k > 32 the k first in (squared distance, walk
// order); for one pass the replay of its insertion.
template <typename T>
void check_exact(const Problem<T>& p, const Output<T>& out, int k) {
  for (int b = 0; b < p.num_qry_leaves(); ++b) {
    for (int q = p.qry_leaf_offsets[b]; q < p.qry_leaf_offsets[b + 1]; ++q) {
      const auto candidates = walk(p, b, q);
      const auto expected =
          k > kPassWidth ? first_k(candidates, k) : single_pass(candidates, width_for(k), k);
      ASSERT_TRUE(row_matches(out, q, k, expected));
    }
  }
}

template <typename T>
void search_and_check(const Problem<T>& p, int k) {
  const Output<T> out = run_search(p, k);
  check_exact(p, out, k);
  check_sound(p, out, k);
}

// --- random leaves and lists ---------------------------------------------------------------

// dim, double (else float), k, periodic box.
using RandomCase = std::tuple<int, bool, int, bool>;

std::string random_case_name(const ::testing::TestParamInfo<RandomCase>& info) {
  const auto [dim, is_double, k, periodic] = info.param;
  return "dim" + std::to_string(dim) + (is_double ? "_double" : "_float") + "_k" +
         std::to_string(k) + (periodic ? "_box" : "");
}

class RandomLeaves : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomLeaves, MatchesBruteForce) {
  const auto [dim, is_double, k, periodic] = GetParam();
  const uint32_t seed = 1000u * dim + 10u * k + (periodic ? 7u : 0u) + (is_double ? 3u : 0u);
  if (is_double) {
    search_and_check(random_problem<double>(dim, periodic, seed), k);
  } else {
    search_and_check(random_problem<float>(dim, periodic, seed), k);
  }
}

// Every k that selects a different pass plan: one pass of each width (1, 5, 8;
// 16; 17, 32), a second pass of each width (33, 40; 64), four passes (100).
INSTANTIATE_TEST_SUITE_P(
    Leaf2Leaf, RandomLeaves,
    ::testing::Combine(::testing::Values(2, 3, 7, 10), ::testing::Bool(),
                       ::testing::Values(1, 5, 8, 16, 17, 32, 33, 40, 64, 100),
                       ::testing::Bool()),
    random_case_name);

// Every one of the 54 kernels: per (dim, T), k = 8 and 16 run the widths 8 and
// 16, k = 40 runs width 32 and then width 8 with records.
TEST(Leaf2LeafInstances, EveryDimensionAndType) {
  for (int dim = 2; dim <= kMaxDim; ++dim) {
    for (const int k : {8, 16, 40}) {
      SCOPED_TRACE("dim " + std::to_string(dim) + ", k " + std::to_string(k));
      search_and_check(random_problem<float>(dim, false, 77u + dim), k);
      search_and_check(random_problem<double>(dim, true, 91u + dim), k);
    }
  }
}

// --- periodic wrap ------------------------------------------------------------------------

// Differences of 0.6 L, exactly -L/2 and +L/2, and -2 L from a query point at
// the origin, along axis 0 (box L = 8).
template <typename T>
Problem<T> wrap_problem(float boxsize) {
  Problem<T> p;
  p.dim = 2;
  p.boxsize = boxsize;
  p.add_src_leaf({T(4.8), T(0), T(-4), T(0), T(4), T(0), T(-16), T(0), T(0), T(1)});
  p.add_qry_leaf({T(0), T(0)});
  list_all(p);
  return p;
}

template <typename T>
void check_wrap() {
  // With the box: 4.8 -> -3.2; -4 stays; 4 -> -4; -16 -> -8 (one addition).
  const T lifted = static_cast<T>(4.8) - static_cast<T>(8);
  const std::vector<Neighbour<T>> boxed = {
      {T(1), 4}, {lifted * lifted, 0}, {T(16), 1}, {T(16), 2}, {T(64), 3}};
  {
    const auto p = wrap_problem<T>(8.0f);
    const auto out = run_search(p, 5);
    EXPECT_TRUE(row_matches(out, 0, 5, boxed));
    EXPECT_EQ(out.dist[1], -lifted);
    EXPECT_EQ(out.dist[4], T(8));
    check_sound(p, out, 5);
  }
  // Zero, negative and NaN boxes: no wrap.
  const T plain = static_cast<T>(4.8);
  const std::vector<Neighbour<T>> unwrapped = {
      {T(1), 4}, {T(16), 1}, {T(16), 2}, {plain * plain, 0}, {T(256), 3}};
  for (const float boxsize : {0.0f, -8.0f, std::numeric_limits<float>::quiet_NaN()}) {
    const auto p = wrap_problem<T>(boxsize);
    const auto out = run_search(p, 5);
    EXPECT_TRUE(row_matches(out, 0, 5, unwrapped)) << "boxsize " << boxsize;
  }
}

TEST(Leaf2LeafWrap, FloatDifferences) { check_wrap<float>(); }
TEST(Leaf2LeafWrap, DoubleDifferences) { check_wrap<double>(); }

// --- exact ties ---------------------------------------------------------------------------

// The integer lattice {0..n-1}^dim, with the points put in a scrambled index
// order and cut into leaves of `leaf_size`; query points at a few lattice
// points and at the centre. Dozens of points share each squared distance.
template <typename T>
Problem<T> lattice_problem(int dim, int n, int leaf_size, const std::vector<std::vector<T>>& queries,
                           uint32_t seed) {
  Problem<T> p;
  p.dim = dim;
  int total = 1;
  for (int c = 0; c < dim; ++c) total *= n;
  std::vector<int> order(total);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  std::vector<T> leaf;
  for (int i = 0; i < total; ++i) {
    int code = order[i];
    for (int c = 0; c < dim; ++c, code /= n) leaf.push_back(static_cast<T>(code % n));
    if (static_cast<int>(leaf.size()) == leaf_size * dim || i == total - 1) {
      p.add_src_leaf(leaf);
      leaf.clear();
    }
  }
  for (const auto& q : queries) p.add_qry_leaf(q);
  list_all(p);
  return p;
}

struct TieCase {
  const char* name;
  int dim;
  int lattice;    // points per axis
  int leaf_size;  // source points per leaf
  std::vector<double> query_points;  // flat, dim per point; one query leaf
  std::vector<int> ks;
};

// Runs of equal distances that the pass boundaries at 32, 64 and 96 cut.
const TieCase kTieCases[] = {
    // From the centre of 5^3: runs of 6 at 4 (ranks 27-32) and of 24 at 6
    // (57-80) and at 9 (93-116) hold the boundaries; from a corner and an
    // off-lattice point, other runs.
    {"cube5_centre", 3, 5, 7, {2, 2, 2, 0, 0, 0, 1.5, 2.5, 0.5}, {8, 16, 32, 33, 40, 57, 64, 81, 100}},
    // {0,1}^7 from corners: runs of 35 at 3 (ranks 29-63) and at 4 (64-98),
    // so a run covers a whole pass; k = 64 ends exactly at a run's end.
    // The centre of {0,1}^7 is equidistant from all 128 points.
    {"hypercube7", 7, 2, 9,
     {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, .5, .5, .5, .5, .5, .5, .5},
     {5, 32, 33, 40, 64, 65, 100}},
    // 9 x 9 grid from the centre and from a corner, in leaves of 33.
    {"grid9", 2, 9, 33, {4, 4, 0, 0, 4.5, 4.5}, {1, 8, 17, 32, 33, 64, 100}},
};

void PrintTo(const TieCase& c, std::ostream* os) { *os << c.name; }

class LatticeTies : public ::testing::TestWithParam<TieCase> {};

template <typename T>
void check_lattice(const TieCase& c) {
  std::vector<std::vector<T>> queries(1);
  for (const double x : c.query_points) queries[0].push_back(static_cast<T>(x));
  const auto p = lattice_problem<T>(c.dim, c.lattice, c.leaf_size, queries, 5u);
  for (const int k : c.ks) {
    SCOPED_TRACE("k " + std::to_string(k));
    search_and_check(p, k);
  }
}

TEST_P(LatticeTies, FloatAndDouble) {
  check_lattice<float>(GetParam());
  check_lattice<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Leaf2Leaf, LatticeTies, ::testing::ValuesIn(kTieCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Duplicated points: 70 copies of one point (a run spanning three passes)
// and of a second point nearby, in leaves that split the copies; query
// points on the copies and beside them.
template <typename T>
void check_duplicates() {
  Problem<T> p;
  p.dim = 3;
  std::vector<T> leaf;
  for (int i = 0; i < 70; ++i) {
    const std::vector<T> point = i % 2 == 0 ? std::vector<T>{1, 2, 3} : std::vector<T>{1, 2, 4};
    leaf.insert(leaf.end(), point.begin(), point.end());
    if (leaf.size() == 3 * 23) {
      p.add_src_leaf(leaf);
      leaf.clear();
    }
  }
  for (int i = 0; i < 70; ++i) {
    for (const T x : {T(1), T(2), T(3)}) leaf.push_back(x);
    if (leaf.size() == 3 * 40) {
      p.add_src_leaf(leaf);
      leaf.clear();
    }
  }
  p.add_src_leaf(leaf);
  p.add_qry_leaf({1, 2, 3, 1, 2, 4, 1, 2, T(3.5), 0, 0, 0});
  list_all(p);
  for (const int k : {8, 32, 33, 64, 70, 71, 100, 140}) {
    SCOPED_TRACE("k " + std::to_string(k));
    search_and_check(p, k);
  }
}

TEST(Leaf2LeafTies, DuplicatedPointsFloat) { check_duplicates<float>(); }
TEST(Leaf2LeafTies, DuplicatedPointsDouble) { check_duplicates<double>(); }

// --- the vote -------------------------------------------------------------------------------

// The walk of a batch ends at the first entry for which no thread's K-th
// squared distance (times 1 + 2^-20) reaches the key. A key above the true
// distance (outside the caller's guarantee) shows where the walk stopped:
// leaf 2, listed after leaf 1 with a huge key, is near point P.
TEST(Leaf2LeafVote, EndsAtFirstEntryNoThreadCanUse) {
  Problem<float> p;
  p.dim = 2;
  std::vector<float> near;
  for (int i = 0; i < 8; ++i) near.insert(near.end(), {1.0f + i, 0.0f});
  p.add_src_leaf(near);                   // 0..7, at 1 to 8 from P
  p.add_src_leaf({100, 100});             // 8
  p.add_src_leaf({0.5f, 0, 0.25f, 0});    // 9, 10: nearest to P
  p.ilist_ids = {0, 1, 2};
  p.ilist_keys = {1.0f, 1e30f, 1e30f};
  // P alone: its 8th distance (64) is below the key of leaf 1: leaf 2 is not
  // visited.
  p.add_qry_leaf({0, 0});
  p.ilist_offsets = {0, 3};
  {
    const auto out = run_search(p, 1);
    EXPECT_EQ(out.idx[0], 0);
  }
  // k = 5 still votes with the 8th distance: with only 6 near points it is
  // still +infinity after leaf 1, so leaf 2 is visited.
  {
    Problem<float> fewer = p;
    fewer.src_leaf_offsets = {0, 6, 7, 9};
    fewer.src_pos.erase(fewer.src_pos.begin() + 12, fewer.src_pos.begin() + 16);
    const auto out = run_search(fewer, 5);
    EXPECT_EQ(std::vector<int>(out.idx.begin(), out.idx.end()), (std::vector<int>{8, 7, 0, 1, 2}));
  }
  // P with a far point Q in its leaf: Q votes yes, so the block visits leaves
  // 1 and 2, and P finds 10 and 9.
  p.qry_pos = {0, 0, 1e20f, 0};
  p.qry_leaf_offsets = {0, 2};
  {
    const auto out = run_search(p, 2);
    EXPECT_EQ(std::vector<int>(out.idx.begin(), out.idx.begin() + 2), (std::vector<int>{10, 9}));
  }
  // The same two points in leaves of their own: P's block stops again.
  p.qry_leaf_offsets = {0, 1, 2};
  p.ilist_offsets = {0, 3, 6};
  p.ilist_ids = {0, 1, 2, 0, 1, 2};
  p.ilist_keys = {1.0f, 1e30f, 1e30f, 1.0f, 1e30f, 1e30f};
  {
    const auto out = run_search(p, 2);
    EXPECT_EQ(std::vector<int>(out.idx.begin(), out.idx.begin() + 2), (std::vector<int>{0, 1}));
  }
}

// A key equal to the bound is still used, and so is one above it by no more
// than the widening: the walk goes on while a thread's K-th squared distance,
// times 1 + 2^-20, is at least the key, so that a float key rounded up from a
// float64 distance does not end it. Each case has a query point at the origin
// and one row of two source leaves whose second leaf is listed with a key at
// what the first leaf leaves as the bound, so that the second leaf's points
// are reported only if the walk reaches them.
struct BoundCase {
  const char* name;
  bool float64;                     // points in float64, else float32
  std::vector<double> first_leaf;   // source points 0, 1, ...
  std::vector<double> second_leaf;  // the points after them
  float second_key;                 // the first leaf is keyed 0
  int k;
  std::vector<int> expected;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

const std::vector<double> kEightCopiesOfOrigin(16, 0.0);
constexpr double kOverflows = 1e20;  // squared in float32, beyond its range: +infinity

// `points` overflowed points in walk order, then unfilled slots up to k.
std::vector<int> found_then_unfilled(int points, int k) {
  std::vector<int> v(k, -1);
  std::iota(v.begin(), v.begin() + points, 0);
  return v;
}

// Points (x, 0) on the first axis, `count` of them.
std::vector<double> on_the_axis(double x, int count) {
  std::vector<double> v;
  for (int i = 0; i < count; ++i) v.insert(v.end(), {x, 0.0});
  return v;
}

const BoundCase kBoundCases[] = {
    // Eight copies of the query point fill the list of width 8 at distance 0;
    // a ninth copy, keyed 0, is visited and, met last among equals, takes the
    // last slot.
    {"ninth_copy_keyed_zero_takes_the_last_slot", false, kEightCopiesOfOrigin, {0.0, 0.0}, 0.0f,
     8, {0, 1, 2, 3, 4, 5, 6, 8}},
    // Float64: the first leaf leaves the bound at 0.30000000016^2 =
    // 0.090000000096; the second leaf's key, float32(0.3^2) = 0.0900000036,
    // lies above it but within the widening, and its point is the nearest.
    {"float64_key_rounded_up_within_the_widening", true, on_the_axis(0.30000000016, 8),
     {0.3, 0.0}, 0.09f, 8, {8, 0, 1, 2, 3, 4, 5, 6}},
    // One pass ranks an overflowed point like an unfilled slot: it lands in
    // slot K - 1 only, after the unfilled ones, so k = 1 does not see it.
    {"overflowed_point_k1_stays_unfilled", false, {}, {kOverflows, 0.0}, INFINITY, 1, {-1}},
    {"overflowed_point_k8_takes_the_last_slot", false, {}, {kOverflows, 0.0}, INFINITY, 8,
     {-1, -1, -1, -1, -1, -1, -1, 0}},
    // Passes with records rank it before every unfilled slot, and several
    // such points in walk order: the slot's index, not its +infinity, tells
    // an unfilled slot; forty of them span two passes.
    {"overflowed_point_k33_takes_the_first_slot", false, {}, {kOverflows, 0.0}, INFINITY, 33,
     found_then_unfilled(1, 33)},
    {"two_overflowed_points_k33_in_walk_order", false, {}, on_the_axis(kOverflows, 2), INFINITY,
     33, found_then_unfilled(2, 33)},
    {"forty_overflowed_points_k64_in_walk_order", false, {}, on_the_axis(kOverflows, 40),
     INFINITY, 64, found_then_unfilled(40, 64)},
};

class Leaf2LeafKeyAtTheBound : public ::testing::TestWithParam<BoundCase> {};

template <typename T>
void search_with_second_leaf_at_the_bound(const BoundCase& c) {
  const auto coordinates = [](const std::vector<double>& values) {
    return std::vector<T>(values.begin(), values.end());
  };
  Problem<T> p;
  p.dim = 2;
  p.add_src_leaf(coordinates(c.first_leaf));
  p.add_src_leaf(coordinates(c.second_leaf));
  p.add_qry_leaf({T(0), T(0)});
  p.ilist_offsets = {0, 2};
  p.ilist_ids = {0, 1};
  p.ilist_keys = {0.0f, c.second_key};
  const auto out = run_search(p, c.k);
  EXPECT_EQ(out.idx, c.expected);
  check_exact(p, out, c.k);
}

TEST_P(Leaf2LeafKeyAtTheBound, IsVisited) {
  const BoundCase& c = GetParam();
  if (c.float64) {
    search_with_second_leaf_at_the_bound<double>(c);
  } else {
    search_with_second_leaf_at_the_bound<float>(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Leaf2Leaf, Leaf2LeafKeyAtTheBound, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& info) {
                           return std::string(info.param.name);
                         });

// --- walk-order rules ----------------------------------------------------------------------

// A query point that is also a source point is at distance 0 in the first
// slot, unless a coincident point comes earlier in walk order.
TEST(Leaf2LeafWalkOrder, QueryPointItselfFirst) {
  Problem<float> p;
  p.dim = 2;
  p.add_src_leaf({0, 0, 5, 5, 1, 1});   // 0, 1, 2
  p.add_src_leaf({5, 5, 3, 3, 0, 0});   // 3 (a copy of 1), 4, 5 (a copy of 0)
  // The query points are source points 0, 1 and 4 themselves.
  p.add_qry_leaf({0, 0, 5, 5, 3, 3});
  set_rows(p, {{0, 1}});
  for (const int k : {3, 40}) {
    const auto out = run_search(p, k);
    // Point 0 meets itself first; copy 5 follows.
    EXPECT_EQ(out.idx[0 * k + 0], 0);
    EXPECT_EQ(out.idx[0 * k + 1], 5);
    EXPECT_EQ(out.dist[0 * k + 0], 0.0f);
    EXPECT_EQ(out.dist[0 * k + 1], 0.0f);
    // Point 1 meets itself first too: copy 3 is in the later leaf.
    EXPECT_EQ(out.idx[1 * k + 0], 1);
    EXPECT_EQ(out.idx[1 * k + 1], 3);
    EXPECT_EQ(out.idx[2 * k + 0], 4);
    check_exact(p, out, k);
  }
  // Listing the second leaf first puts copy 3 before point 1, and 5 before 0.
  set_rows(p, {{1, 0}});
  for (const int k : {3, 40}) {
    const auto out = run_search(p, k);
    EXPECT_EQ(out.idx[0 * k + 0], 5);
    EXPECT_EQ(out.idx[0 * k + 1], 0);
    EXPECT_EQ(out.idx[1 * k + 0], 3);
    EXPECT_EQ(out.idx[1 * k + 1], 1);
    check_exact(p, out, k);
  }
}

// Equal distances take slots in walk order: row order first, then index
// order within a leaf, whatever the global indices.
TEST(Leaf2LeafWalkOrder, EqualDistancesInWalkOrder) {
  Problem<double> p;
  p.dim = 2;
  p.add_src_leaf({0, 1, -1, 0});   // 0, 1
  p.add_src_leaf({1, 0, 0, -1});   // 2, 3
  p.add_qry_leaf({0, 0});
  set_rows(p, {{1, 0}});  // equal keys: leaf 1 stays first
  ASSERT_EQ(p.ilist_ids, (std::vector<int>{1, 0}));
  for (const int k : {4, 8, 33}) {
    const auto out = run_search(p, k);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(out.dist[j], 1.0);
    EXPECT_EQ(std::vector<int>(out.idx.begin(), out.idx.begin() + 4), (std::vector<int>{2, 3, 0, 1}));
    for (int j = 4; j < k; ++j) {
      EXPECT_TRUE(std::isinf(out.dist[j]));
      EXPECT_EQ(out.idx[j], -1);
    }
  }
}

// More candidates at the K-th distance than the list holds: one pass keeps the
// one met last in slot K - 1; with records the passes report them all, in
// walk order.
TEST(Leaf2LeafWalkOrder, MoreEqualCandidatesThanSlots) {
  Problem<float> p;
  p.dim = 3;
  std::vector<float> leaf;
  for (int i = 0; i < 45; ++i) leaf.insert(leaf.end(), {1, 1, 1});
  p.add_src_leaf(leaf);
  p.add_qry_leaf({0, 0, 0});
  list_all(p);
  {
    const auto out = run_search(p, 8);
    EXPECT_EQ(std::vector<int>(out.idx.begin(), out.idx.end()),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 44}));
  }
  {
    const auto out = run_search(p, 16);
    EXPECT_EQ(out.idx[15], 44);
  }
  for (const int k : {40, 45, 50}) {
    const auto out = run_search(p, k);
    for (int j = 0; j < k; ++j) EXPECT_EQ(out.idx[j], j < 45 ? j : -1) << "k " << k << ", slot " << j;
    EXPECT_EQ(out.records[0].rmin2, k > 45 ? INFINITY : 3.0f);
    check_sound(p, out, k);
  }
}

// An empty row gives every point of its leaf slots of +infinity and -1 (and,
// with records, rmin2 = +infinity); an empty query leaf writes nothing; a
// leaf of one point writes one row, and one of 33 points needs two batches.
TEST(Leaf2LeafWalkOrder, EmptyRowsAndLeafSizes) {
  Problem<float> p;
  p.dim = 3;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> coordinate(0.0f, 4.0f);
  auto random_points = [&](int count) {
    std::vector<float> v(3 * count);
    for (auto& x : v) x = coordinate(rng);
    return v;
  };
  p.add_src_leaf(random_points(40));
  p.add_src_leaf(random_points(10));
  // Points 0 and 1 belong to no leaf: the leaves start at 2 and end before
  // the last point.
  p.add_qry_leaf(random_points(2));
  p.qry_leaf_offsets = {2};
  p.add_qry_leaf(random_points(5));   // leaf 0: empty row
  p.add_qry_leaf({});                 // leaf 1: no points
  p.add_qry_leaf(random_points(1));   // leaf 2: one point
  p.add_qry_leaf(random_points(33));  // leaf 3: two batches
  p.add_qry_leaf(random_points(1));   // leaf 4: one point
  p.qry_pos.insert(p.qry_pos.end(), {1, 1, 1});  // in no leaf
  set_rows(p, {{}, {0, 1}, {1, 0}, {0, 1}, {0}});
  for (const int k : {5, 32, 40, 64}) {
    SCOPED_TRACE("k " + std::to_string(k));
    const auto out = run_search(p, k);
    for (int q = 2; q < 7; ++q) {
      for (int j = 0; j < k; ++j) {
        EXPECT_TRUE(std::isinf(out.dist[q * k + j]));
        EXPECT_EQ(out.idx[q * k + j], -1);
      }
      if (k > kPassWidth) {
        EXPECT_EQ(out.records[q].rmin2, INFINITY);
      }
    }
    check_exact(p, out, k);
    check_sound(p, out, k);  // also: rows of points 0, 1 and the last untouched
  }
}

// Squared distances that are not finite. NaN: one pass lets it into slot
// K - 1 (a later smaller candidate pushes it out again); passes with records
// skip it. +infinity (overflow): one pass puts it in slot K - 1 as well,
// behind the unfilled slots; with records it ranks before them.
TEST(Leaf2LeafWalkOrder, NonFiniteDistances) {
  Problem<float> p;
  p.dim = 2;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  p.add_src_leaf({1, 0, 2, 0});        // 0 and 1, at 1 and 4
  p.add_src_leaf({3e30f, 0, nan, 0});  // 2 at +infinity, 3 at NaN
  p.add_qry_leaf({0, 0});
  p.ilist_ids = {0, 1};
  p.ilist_keys = {0.0f, 0.0f};
  p.ilist_offsets = {0, 2};
  {
    const auto out = run_search(p, 8);
    EXPECT_EQ(out.idx, (std::vector<int>{0, 1, -1, -1, -1, -1, -1, 3}));
    EXPECT_TRUE(std::isnan(out.dist[7]));
    check_exact(p, out, 8);
  }
  {
    // Met first, NaN in slot K - 1 makes the point vote no (the comparison
    // with NaN is false), and as the only point of its block it ends the walk.
    p.ilist_ids = {1, 0};
    const auto out = run_search(p, 8);
    EXPECT_EQ(out.idx, (std::vector<int>{-1, -1, -1, -1, -1, -1, -1, 3}));
    EXPECT_TRUE(std::isnan(out.dist[7]));
    p.ilist_ids = {0, 1};
  }
  {
    const auto out = run_search(p, 5);
    EXPECT_EQ(out.idx, (std::vector<int>{0, 1, -1, -1, -1}));
    check_exact(p, out, 5);
  }
  {
    const auto out = run_search(p, 40);
    std::vector<int> expected(40, -1);
    expected[0] = 0;
    expected[1] = 1;
    expected[2] = 2;
    EXPECT_EQ(out.idx, expected);
    EXPECT_TRUE(std::isinf(out.dist[2]));
    EXPECT_EQ(out.records[0].rmin2, INFINITY);
    check_exact(p, out, 40);
    check_sound(p, out, 40);
  }
}

}  // namespace
