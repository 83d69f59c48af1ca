// Node boxes and box distances of the node-to-node kernels: the half-extents
// that a node's log2_volume stands for, and the squared minimum and maximum
// distances between two node boxes, optionally through the periodic wrap.
//
// Every function here is expanded inline and unrolled over dim; none touches
// memory other than the values it is given. All rounding is spelled out:
// products that are meant to round are plain products, fused multiply-adds are
// written as such, and the build contracts nothing on its own, so that the
// host and the device give the same bits.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/device.h"
#include "common/math.h"
#include "common/periodic.h"
#include "common/records.h"

namespace kessor {
namespace node2node {

// log2_volume is shifted by this many times dim before the truncating
// division, which makes the division a floor for every volume from
// -kFloorOffset * dim upwards.
constexpr int kFloorOffset = 2000;

KESSOR_DEVICE float float_from_bits(uint32_t bits) { return __uint_as_float(bits); }

KESSOR_DEVICE double double_from_bits(uint64_t bits) {
  return __longlong_as_double(static_cast<long long>(bits));
}

KESSOR_DEVICE float absolute(float x) { return fabsf(x); }
KESSOR_DEVICE double absolute(double x) { return fabs(x); }
// fmax semantics: a NaN operand yields the other operand.
KESSOR_DEVICE float larger(float a, float b) { return fmaxf(a, b); }
KESSOR_DEVICE double larger(double a, double b) { return fmax(a, b); }

// 2^e in T, built from its bit pattern, so exact wherever T can hold it:
// normal and subnormal powers alike; 0 below the smallest subnormal and
// +infinity above the largest normal power.
template <typename T>
KESSOR_DEVICE T exact_power_of_two(int e) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  if constexpr (std::is_same_v<T, float>) {
    constexpr int kBias = 127;
    constexpr int kMantissaBits = 23;
    constexpr int kMinNormal = 1 - kBias;                      // -126
    constexpr int kMinSubnormal = kMinNormal - kMantissaBits;  // -149
    constexpr uint32_t kInfinityBits = 0x7f800000u;
    if (e > kBias) return float_from_bits(kInfinityBits);
    if (e >= kMinNormal) {
      return float_from_bits(static_cast<uint32_t>(e + kBias) << kMantissaBits);
    }
    if (e >= kMinSubnormal) return float_from_bits(uint32_t{1} << (e - kMinSubnormal));
    return 0.0f;
  } else {
    constexpr int kBias = 1023;
    constexpr int kMantissaBits = 52;
    constexpr int kMinNormal = 1 - kBias;                      // -1022
    constexpr int kMinSubnormal = kMinNormal - kMantissaBits;  // -1074
    constexpr uint64_t kInfinityBits = 0x7ff0000000000000ull;
    if (e > kBias) return double_from_bits(kInfinityBits);
    if (e >= kMinNormal) {
      return double_from_bits(static_cast<uint64_t>(e + kBias) << kMantissaBits);
    }
    if (e >= kMinSubnormal) return double_from_bits(uint64_t{1} << (e - kMinSubnormal));
    return 0.0;
  }
}

// The half-extents of a node's box from its log2_volume v: every axis has
// 2^(floor(v / dim) - 1), and the last (v mod dim) axes twice that, so that as
// the volume halves, axis 0 shrinks first, then axis 1, and so on. Integer
// arithmetic in 32 bits; the offset addition wraps instead of overflowing for
// volumes no tree produces (above 2^31 - 1 - kFloorOffset * dim).
template <int dim, typename T>
KESSOR_DEVICE void half_extents(int32_t log2_volume, T* half) {
  const int shifted = static_cast<int>(static_cast<uint32_t>(log2_volume) +
                                       static_cast<uint32_t>(kFloorOffset * dim));
  const int quotient = shifted / dim - kFloorOffset;
  const int remainder = log2_volume - quotient * dim;
KESSOR_UNROLL
  for (int j = 0; j < dim; ++j) {
    const int exponent = quotient - 1 + (remainder > dim - 1 - j ? 1 : 0);
    half[j] = exact_power_of_two<T>(exponent);
  }
}

// Sum of the squared per-axis gaps, rounded once per addition, as a float.
// Float starts from the rounded square of axis 0 and adds axes 1, 2, ... by
// fused multiply-adds; double adds axis 0 to the rounded square of axis 1 by
// a fused multiply-add, then axes 2, 3, ..., and rounds the sum to float.
template <int dim>
KESSOR_DEVICE float sum_of_squares(const float (&gap)[dim]) {
  float sum = gap[0] * gap[0];
KESSOR_UNROLL
  for (int j = 1; j < dim; ++j) sum = fused_multiply_add(gap[j], gap[j], sum);
  return sum;
}

template <int dim>
KESSOR_DEVICE float sum_of_squares(const double (&gap)[dim]) {
  double sum = fused_multiply_add(gap[0], gap[0], gap[1] * gap[1]);
KESSOR_UNROLL
  for (int j = 2; j < dim; ++j) sum = fused_multiply_add(gap[j], gap[j], sum);
  return static_cast<float>(sum);
}

// Squared distance between the boxes of the own node (the calling thread's)
// and another node, per axis from the gap |d| + s (farthest points) or
// |d| - s (nearest points), where d is the other centre minus the own centre,
// wrapped when the box is on, and s the sum of the two half-extents. A
// negative gap and a NaN gap both count as 0. `wrap` is whether boxsize turns
// the wrap on (wrap_enabled), fixed at compile time so that the kernels choose
// it once per block instead of testing it for every partner.
template <bool kFarthest, bool wrap, int dim, typename T>
KESSOR_DEVICE float box_distance2(const T* own_center, const T* own_half,
                                  const T* other_center, const T* other_half,
                                  float boxsize) {
  static_assert(dim >= 2, "the sums of squares start from two axes");
  T gap[dim];
KESSOR_UNROLL
  for (int j = 0; j < dim; ++j) {
    T d = other_center[j] - own_center[j];
    if constexpr (wrap) d = periodic_wrap<T>(d, boxsize);
    const T s = other_half[j] + own_half[j];
    gap[j] = larger(kFarthest ? absolute(d) + s : absolute(d) - s, T(0));
  }
  return sum_of_squares<dim>(gap);
}

// Squared maximum distance between the two boxes, as a float.
template <bool wrap, int dim, typename T>
KESSOR_DEVICE float maxdist2(const T* own_center, const T* own_half, const T* other_center,
                             const T* other_half, float boxsize) {
  return box_distance2<true, wrap, dim, T>(own_center, own_half, other_center, other_half,
                                           boxsize);
}

// Squared minimum distance between the two boxes, as a float: 0 when they
// touch or overlap on every axis.
template <bool wrap, int dim, typename T>
KESSOR_DEVICE float mindist2(const T* own_center, const T* own_half, const T* other_center,
                             const T* other_half, float boxsize) {
  return box_distance2<false, wrap, dim, T>(own_center, own_half, other_center, other_half,
                                            boxsize);
}

}  // namespace node2node
}  // namespace kessor
