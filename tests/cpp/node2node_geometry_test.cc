// Node boxes and box distances: half_extents, the periodic wrap as the box
// distances apply it, maxdist2 and mindist2, against plain host computations
// (std::ldexp for the powers of two, std::fma in the stated order).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "node2node/geometry.h"
#include "node2node_reference.h"

namespace {

namespace ref = node2node_reference;
using kessor::Node;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// --- dispatch of a runtime dim to the compile-time instances ------------------------

template <int dim, typename T>
std::vector<double> device_half_extents(int log2_volume) {
  T half[dim];
  kessor::node2node::half_extents<dim, T>(log2_volume, half);
  return std::vector<double>(half, half + dim);
}

template <typename T, int... dims>
std::vector<double> half_extents_for(int dim, int log2_volume,
                                     std::integer_sequence<int, dims...>) {
  std::vector<double> result;
  ((dim == dims ? (result = device_half_extents<dims, T>(log2_volume), 0) : 0), ...);
  return result;
}

template <typename T>
std::vector<double> half_extents_any(int dim, int log2_volume) {
  return half_extents_for<T>(dim, log2_volume, std::integer_sequence<int, 2, 3, 4, 5, 6, 7, 8, 9, 10>{});
}

// Distances between two nodes given by centre and log2_volume (dim 2 or 3 in
// the tables; the random test covers all dims).
template <int dim, typename T>
std::pair<float, float> device_distances(const Node<dim, T>& own, const Node<dim, T>& other,
                                         float boxsize) {
  T own_half[dim], other_half[dim];
  kessor::node2node::half_extents<dim, T>(own.log2_volume, own_half);
  kessor::node2node::half_extents<dim, T>(other.log2_volume, other_half);
  using kessor::node2node::maxdist2;
  using kessor::node2node::mindist2;
  if (kessor::wrap_enabled(boxsize)) {
    return {mindist2<true, dim, T>(own.center, own_half, other.center, other_half, boxsize),
            maxdist2<true, dim, T>(own.center, own_half, other.center, other_half, boxsize)};
  }
  return {mindist2<false, dim, T>(own.center, own_half, other.center, other_half, boxsize),
          maxdist2<false, dim, T>(own.center, own_half, other.center, other_half, boxsize)};
}

// --- half-extents -------------------------------------------------------------------

struct HalfExtentCase {
  const char* why;
  int dim;
  bool is_double;
  int log2_volume;
  std::vector<double> expected;
};

const std::vector<HalfExtentCase> kHalfExtentCases = {
    // Axis 0 is halved first as the volume shrinks.
    {"dim 2 unit", 2, false, 0, {0.5, 0.5}},
    {"dim 2 halved once", 2, false, -1, {0.25, 0.5}},
    {"dim 2 doubled once", 2, false, 1, {0.5, 1.0}},
    {"dim 3 unit", 3, false, 0, {0.5, 0.5, 0.5}},
    {"dim 3 -1", 3, false, -1, {0.25, 0.5, 0.5}},
    {"dim 3 -2", 3, false, -2, {0.25, 0.25, 0.5}},
    {"dim 3 +1", 3, false, 1, {0.5, 0.5, 1.0}},
    {"dim 3 -4: floor -2, remainder 2", 3, false, -4, {0.125, 0.25, 0.25}},
    {"dim 3 -4 double", 3, true, -4, {0.125, 0.25, 0.25}},
    // The ends of the exponent range: the largest power, then +infinity.
    {"float 2^127 and overflow", 2, false, 257, {0x1p127, kInf}},
    {"float both overflow", 2, false, 258, {kInf, kInf}},
    {"float both zero", 2, false, -300, {0.0, 0.0}},
    {"double 2^1023 and overflow", 2, true, 2049, {0x1p1023, kInf}},
    {"double both zero", 2, true, -2200, {0.0, 0.0}},
    // Subnormal powers are exact; one below the smallest gives 0.
    {"float smallest subnormal", 2, false, -296, {0x1p-149, 0x1p-149}},
    {"float below the smallest subnormal", 2, false, -297, {0.0, 0x1p-149}},
    {"float largest subnormal power", 2, false, -252, {0x1p-127, 0x1p-127}},
    {"float smallest normal", 2, false, -250, {0x1p-126, 0x1p-126}},
    {"double smallest subnormal", 2, true, -2146, {0x1p-1074, 0x1p-1074}},
    {"double below the smallest subnormal", 2, true, -2147, {0.0, 0x1p-1074}},
    {"double largest subnormal power", 2, true, -2044, {0x1p-1023, 0x1p-1023}},
    // The floor offset: from -2000*dim on the division floors; below it the
    // exponents are still far below the range.
    {"dim 5 at the offset", 5, true, -10000, {0, 0, 0, 0, 0}},
    {"dim 5 below the offset", 5, false, -10003, {0, 0, 0, 0, 0}},
    {"dim 4 most negative", 4, true, std::numeric_limits<int>::min(), {0, 0, 0, 0}},
    {"dim 10 large: floor 127, remainder 9", 10, false, 1279,
     {0x1p126, 0x1p127, 0x1p127, 0x1p127, 0x1p127, 0x1p127, 0x1p127, 0x1p127, 0x1p127, 0x1p127}},
};

TEST(Node2NodeGeometry, HalfExtentTable) {
  for (const HalfExtentCase& c : kHalfExtentCases) {
    SCOPED_TRACE(c.why);
    const std::vector<double> got = c.is_double ? half_extents_any<double>(c.dim, c.log2_volume)
                                                : half_extents_any<float>(c.dim, c.log2_volume);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t j = 0; j < got.size(); ++j) EXPECT_EQ(got[j], c.expected[j]) << "axis " << j;
  }
}

// Every log2_volume from below the floor offset to past the overflow, every
// dim, both types, bit for bit against std::ldexp.
template <typename T>
void sweep_half_extents() {
  for (int dim = 2; dim <= 10; ++dim) {
    const int top = (sizeof(T) == 4 ? 130 : 1026) * dim;
    for (int v = -2000 * dim - 2 * dim; v <= top; ++v) {
      const std::vector<double> got = half_extents_any<T>(dim, v);
      const std::vector<T> want = ref::half_extents<T>(dim, v);
      for (int j = 0; j < dim; ++j) {
        if (!same_bits(static_cast<T>(got[j]), want[j])) {
          FAIL() << "dim " << dim << " log2_volume " << v << " axis " << j << ": " << got[j]
                 << " vs " << want[j];
        }
      }
    }
  }
}

TEST(Node2NodeGeometry, HalfExtentSweepFloat) { sweep_half_extents<float>(); }
TEST(Node2NodeGeometry, HalfExtentSweepDouble) { sweep_half_extents<double>(); }

// The product of the half-extents is 2^(v - dim) wherever all are finite and
// non-zero: the box volume 2^v.
TEST(Node2NodeGeometry, HalfExtentsMultiplyToTheVolume) {
  for (int dim = 2; dim <= 10; ++dim) {
    for (int v = -148 * dim; v <= 128 * dim; v += 7) {
      const std::vector<double> half = half_extents_any<float>(dim, v);
      double log2_product = 0;
      for (double h : half) {
        ASSERT_TRUE(h > 0 && std::isfinite(h)) << dim << " " << v;
        log2_product += std::log2(h);
      }
      EXPECT_EQ(log2_product, v - dim);
    }
  }
}

// --- periodic wrap inside the distances ---------------------------------------------

struct WrapCase {
  const char* why;
  float boxsize;
  double difference;  // other centre minus own centre along axis 0
  double wrapped;
};

const std::vector<WrapCase> kWrapCases = {
    {"-half stays", 10, -5, -5},
    {"+half becomes -half", 10, 5, -5},
    {"below -half: box added", 10, -7, 3},
    {"at or above half: box subtracted", 10, 7, -3},
    {"1.4 boxes", 10, 14, 4},
    {"-1.6 boxes: added once", 10, -16, -6},
    {"boxsize 0: no wrap", 0, 14, 14},
    {"negative boxsize: no wrap", -10, 14, 14},
    {"NaN boxsize: no wrap", std::numeric_limits<float>::quiet_NaN(), -16, -16},
};

// With zero half-extents both distances are the squared wrapped difference.
template <typename T>
void check_wrap_table() {
  const int zero_volume = -2000 * 2;
  for (const WrapCase& c : kWrapCases) {
    SCOPED_TRACE(c.why);
    Node<2, T> own{{T(1), T(2)}, zero_volume};
    Node<2, T> other{{static_cast<T>(1 + c.difference), T(2)}, zero_volume};
    const auto [min_d2, max_d2] = device_distances(own, other, c.boxsize);
    EXPECT_EQ(min_d2, static_cast<float>(c.wrapped * c.wrapped));
    EXPECT_EQ(max_d2, static_cast<float>(c.wrapped * c.wrapped));
    if (kessor::wrap_enabled(c.boxsize)) {
      EXPECT_EQ(kessor::periodic_wrap<T>(static_cast<T>(c.difference), c.boxsize),
                static_cast<T>(c.wrapped));
    }
  }
}

TEST(Node2NodeGeometry, WrapTableFloat) { check_wrap_table<float>(); }
TEST(Node2NodeGeometry, WrapTableDouble) { check_wrap_table<double>(); }

// --- box distances ------------------------------------------------------------------

struct DistanceCase {
  const char* why;
  bool is_double;
  double own[3];
  int own_volume;
  double other[3];
  int other_volume;
  float boxsize;
  float min_d2;
  float max_d2;
};

const float kInfF = std::numeric_limits<float>::infinity();

// dim 3 unless noted by the third coordinate being unused (always 0 here).
const std::vector<DistanceCase> kDistanceCases = {
    {"identical unit boxes: squared diagonal", false, {0, 0, 0}, 0, {0, 0, 0}, 0, 0, 0, 3},
    {"side 1 at 0 and 3", false, {0, 0, 0}, 0, {3, 0, 0}, 0, 0, 4, 18},
    {"side 1 at 0 and 3, double", true, {0, 0, 0}, 0, {3, 0, 0}, 0, 0, 4, 18},
    {"sharing a face", false, {0, 0, 0}, 0, {1, 0, 0}, 0, 0, 0, 6},
    {"other minus own across the box", false, {0.5, 0, 0}, 0, {9.5, 0, 0}, 0, 10, 0, 6},
    {"wrapped gap", true, {0.5, 0, 0}, 0, {7.5, 0, 0}, 0, 10, 4, 18},
    {"NaN coordinate adds 0", false, {kNaN, 0, 0}, 0, {3, 0, 3}, 0, 0, 4, 0 + 1 + 16},
    {"NaN coordinate adds 0, double", true, {0, 0, 0}, 0, {kNaN, 3, 0}, 0, 0, 4, 0 + 16 + 1},
    {"infinite half-extent: gap clamped", false, {0, 0, 0}, 385, {3, 0, 0}, 0, 0, 0, kInfF},
    {"infinite difference and half-extent: NaN gap", false, {0, 0, kInf}, 385, {0, 0, 0}, 0,
     0, 0, kInfF},
    {"double beyond the float range: +inf", true, {0, 0, 0}, 0, {1e200, 0, 0}, 0, 0, kInfF,
     kInfF},
    {"double below float resolution rounds", true, {0, 0, 0}, -6000, {1 + 0x1p-30, 0, 0},
     -6000, 0, 1.0f, 1.0f},
};

TEST(Node2NodeGeometry, DistanceTable) {
  for (const DistanceCase& c : kDistanceCases) {
    SCOPED_TRACE(c.why);
    std::pair<float, float> got;
    float want_min, want_max;
    if (c.is_double) {
      Node<3, double> own{{c.own[0], c.own[1], c.own[2]}, c.own_volume};
      Node<3, double> other{{c.other[0], c.other[1], c.other[2]}, c.other_volume};
      got = device_distances(own, other, c.boxsize);
      want_min = ref::mindist2(own, other, c.boxsize);
      want_max = ref::maxdist2(own, other, c.boxsize);
    } else {
      Node<3, float> own{{float(c.own[0]), float(c.own[1]), float(c.own[2])}, c.own_volume};
      Node<3, float> other{{float(c.other[0]), float(c.other[1]), float(c.other[2])},
                           c.other_volume};
      got = device_distances(own, other, c.boxsize);
      want_min = ref::mindist2(own, other, c.boxsize);
      want_max = ref::maxdist2(own, other, c.boxsize);
    }
    EXPECT_EQ(got.first, c.min_d2);
    EXPECT_EQ(got.second, c.max_d2);
    EXPECT_TRUE(same_bits(got.first, want_min));
    EXPECT_TRUE(same_bits(got.second, want_max));
  }
}

// Side-1 boxes three apart along axis 0 in a two-dimensional float layout.
TEST(Node2NodeGeometry, SideOneBoxesTwoDimensional) {
  Node<2, float> own{{0, 5}, 0};
  Node<2, float> other{{3, 5}, 0};
  const auto [min_d2, max_d2] = device_distances(own, other, 0);
  EXPECT_EQ(min_d2, 4.0f);
  EXPECT_EQ(max_d2, 17.0f);
}

// A double sum that float cannot hold is rounded once, at the end.
TEST(Node2NodeGeometry, DoubleSumRoundedToFloat) {
  // About 1 + 2^-24 + 2^-40: just above the midpoint between the floats 1 and
  // 1 + 2^-23, so the nearest float is the upper one.
  const double a = std::sqrt(1.0 + 0x1p-24 + 0x1p-40);
  Node<2, double> own{{0, 0}, -6000};
  Node<2, double> other{{a, 0}, -6000};
  const auto [min_d2, max_d2] = device_distances(own, other, 0);
  EXPECT_EQ(min_d2, static_cast<float>(a * a));
  EXPECT_EQ(min_d2, 1.0f + 0x1p-23f);
  EXPECT_EQ(max_d2, min_d2);
  // Too large for float: +infinity, in both distances.
  Node<2, double> far{{3e19, 3e19}, 0};
  const auto [far_min, far_max] = device_distances(own, far, 0);
  EXPECT_EQ(far_min, kInfF);
  EXPECT_EQ(far_max, kInfF);
}

// The double sum fuses axis 0 onto the rounded square of axis 1. With gaps
// x0 = 2^-12 (1 + 2^-30) and x1 = 1, x0^2 = 2^-24 + 2^-53 + 2^-84: fused onto
// 1 it lies above the double tie 1 + 2^-24 + 2^-53 and so rounds up, then to
// the float 1 + 2^-23; the other order rounds x0^2 first, lands on the tie,
// keeps 1 + 2^-24 (even) and rounds to the float 1.
TEST(Node2NodeGeometry, DoubleFusedOrder) {
  const double x0 = 0x1p-12 * (1 + 0x1p-30);
  Node<2, double> own{{0, 0}, -6000};
  Node<2, double> other{{x0, 1}, -6000};
  const auto [min_d2, max_d2] = device_distances(own, other, 0);
  EXPECT_EQ(min_d2, 1.0f + 0x1p-23f);
  EXPECT_EQ(max_d2, 1.0f + 0x1p-23f);
  EXPECT_EQ(static_cast<float>(std::fma(1.0, 1.0, x0 * x0)), 1.0f);  // the other order
  // The same pair with the axes swapped takes the other order.
  Node<2, double> swapped{{1, x0}, -6000};
  EXPECT_EQ(device_distances(own, swapped, 0).first, 1.0f);
}

// The float sum starts from the rounded square of axis 0 and fuses axis 1 onto
// it: x0 = 1 + 2^-12 squares to 1 + 2^-11 + 2^-24, rounded to 1 + 2^-11 (tie,
// even); fusing x1 = 2^-12 (x1^2 = 2^-24) onto it gives 1 + 2^-11 + 2^-24,
// again a tie, to 1 + 2^-11. Fusing axis 0 onto the rounded square of axis 1
// instead gives the representable 1 + 2^-11 + 2^-23.
TEST(Node2NodeGeometry, FloatFusedOrder) {
  const float x0 = 1 + 0x1p-12f;
  const float x1 = 0x1p-12f;
  Node<2, float> own{{0, 0}, -6000};
  Node<2, float> other{{x0, x1}, -6000};
  const float want = std::fma(x1, x1, x0 * x0);
  EXPECT_EQ(want, 1 + 0x1p-11f);
  EXPECT_EQ(device_distances(own, other, 0).first, want);
  EXPECT_NE(std::fma(x0, x0, x1 * x1), want);  // the other order
}

// Random pairs in every dim and type, with and without the box, bit for bit
// against the reference; the exponents of the volumes cover boxes much smaller
// and larger than the centre spread. Also shows that the fma order matters: a
// plain product-and-add sum disagrees with the reference on some pairs.
template <int dim, typename T>
void random_pairs(uint32_t seed, int* order_sensitive) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coord(-12, 12);
  std::uniform_int_distribution<int> volume(-12 * dim, 3 * dim);
  const float boxes[] = {0.0f, 10.0f, 7.25f, -1.0f};
  for (int i = 0; i < 4000; ++i) {
    Node<dim, T> own{}, other{};
    for (int j = 0; j < dim; ++j) {
      own.center[j] = static_cast<T>(coord(rng));
      other.center[j] = static_cast<T>(coord(rng));
    }
    own.log2_volume = volume(rng);
    other.log2_volume = volume(rng);
    const float boxsize = boxes[i % 4];
    const auto [min_d2, max_d2] = device_distances(own, other, boxsize);
    const float want_min = ref::mindist2(own, other, boxsize);
    const float want_max = ref::maxdist2(own, other, boxsize);
    ASSERT_TRUE(same_bits(min_d2, want_min)) << "pair " << i << ": " << min_d2 << " vs " << want_min;
    ASSERT_TRUE(same_bits(max_d2, want_max)) << "pair " << i << ": " << max_d2 << " vs " << want_max;

    // The same gaps summed without fusing.
    const std::vector<T> h_q = ref::half_extents<T>(dim, own.log2_volume);
    const std::vector<T> h_o = ref::half_extents<T>(dim, other.log2_volume);
    T sum = 0;
    for (int j = 0; j < dim; ++j) {
      const T d = ref::wrap<T>(other.center[j] - own.center[j], boxsize);
      const T gap = std::fabs(d) + h_o[j] + h_q[j];
      const T square = gap * gap;
      sum = sum + square;
    }
    if (static_cast<float>(sum) != want_max) ++*order_sensitive;
  }
}

template <typename T, int... dims>
void random_pairs_all(std::integer_sequence<int, dims...>) {
  int order_sensitive = 0;
  (random_pairs<dims, T>(1000 + dims, &order_sensitive), ...);
  // Double sums are rounded to float at the end, which hides most order
  // differences; float sums show them.
  if (sizeof(T) == sizeof(float)) {
    EXPECT_GT(order_sensitive, 0);
  }
}

TEST(Node2NodeGeometry, RandomPairsFloat) {
  random_pairs_all<float>(std::integer_sequence<int, 2, 3, 4, 5, 6, 7, 8, 9, 10>{});
}
TEST(Node2NodeGeometry, RandomPairsDouble) {
  random_pairs_all<double>(std::integer_sequence<int, 2, 3, 4, 5, 6, 7, 8, 9, 10>{});
}

}  // namespace
