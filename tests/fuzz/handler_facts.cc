// The table of per-handler facts behind the handler fuzz target: for each
// exported handler its attributes, a planner of valid calls, a filler of
// valid device contents and a checker of the results of a valid call.
//
// Fillers derive every count the way the handler does, from the final shapes
// (which the generic road may have deviated), and keep the caller's side of
// the contract relative to those counts: offsets non-decreasing and within
// the arrays they index, ids within range, keys ascending and at most the
// squared distance they stand for, node volumes sane. They write only within
// the backed bytes; where a buffer is shorter than the counts say, the device
// work would read or write past it, which the handler should refuse first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "handler_fuzzer.h"

namespace kessor_fuzz {
namespace {

// Short names for the XLA FFI element-type tags, used both to build buffers and attributes and to
// compare against the types a call carries.
constexpr int S32 = XLA_FFI_DataType_S32;
constexpr int U8 = XLA_FFI_DataType_U8;
constexpr int U64 = XLA_FFI_DataType_U64;
constexpr int F32 = XLA_FFI_DataType_F32;
constexpr int F64 = XLA_FFI_DataType_F64;
constexpr double kInf = std::numeric_limits<double>::infinity();
// untouched() compares result bytes against this value, so any result byte that no longer holds it
// was written by the handler.
constexpr unsigned char kGarbage = 0xA5;  // what the road fills results with

// Sets only the element type and the shape; the data pointer and the byte count that fillers and
// checkers read are not set here.
Buffer buffer(int type, std::vector<int64_t> dims) {
  Buffer b;
  b.type = type;
  b.dims = std::move(dims);
  return b;
}

// The value travels as raw bits: an S32 attribute carries its value cast to uint32_t, so a
// negative k keeps its two's-complement low 32 bits, and an F32 attribute carries f32_bits of its
// float.
Attribute scalar(const char* name, int type, uint64_t bits) {
  Attribute a;
  a.name = name;
  a.type = type;
  a.bits = bits;
  return a;
}

// memcpy reads the float's bit pattern without breaking aliasing rules; the upper 32 bits of the
// result stay zero.
uint64_t f32_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// A one-dimensional count, sometimes given another shape of the same count.
std::vector<int64_t> shape_of(Bytes& in, int64_t n) {
  // Every shape returned has a product of extents equal to n. Case 3 splits at the smallest
  // divisor d with d * d <= n: for n = 12 it gives {2, 6}, for a prime such as 7 it gives {7}, for
  // n = 1 a scalar {} (count 1), and for n = 0 the loop never runs and it gives {0}.
  switch (in.sometimes() ? in.below(4) : 0) {
    case 1: return {1, n};
    case 2: return {n, 1};
    case 3:
      if (n == 1) return {};
      for (int64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) return {d, n / d};
      }
      return {n};
    default: return {n};
  }
}

// Extent `axis` of a buffer, -1 when it has fewer.
int64_t extent(const Buffer& b, size_t axis) {
  // Callers take a negative result as "no such extent" and skip the work that depends on it.
  return axis < b.dims.size() ? b.dims[axis] : -1;
}

// `n` offsets, non-decreasing, within [0, limit]: mostly from 0, sometimes
// with a start above 0 or an end below limit, sometimes one long run.
void fill_offsets(Rng& rng, int* out, size_t n, int64_t limit) {
  // Limit is clamped so every value fits an int. Shapes 0 and 1 pin the first value to 0, and only
  // those two also pin the last to limit; shape 2 pins only the start; shapes 3 and 5 stay random
  // but sorted. Shape 4 with n = 4 and at = 1 gives {0, 0, limit, limit}, one run holding every
  // item.
  if (n == 0) return;
  limit = std::clamp<int64_t>(limit, 0, INT32_MAX);
  std::vector<int64_t> v(n);
  const int shape = static_cast<int>(rng.in(0, 5));
  for (size_t i = 0; i < n; ++i) v[i] = rng.in(0, limit);
  std::sort(v.begin(), v.end());
  if (shape <= 2) {
    v.front() = 0;
    if (shape <= 1) v.back() = limit;
  } else if (shape == 4 && n >= 2) {  // one long run in the middle
    const size_t at = static_cast<size_t>(rng.in(0, static_cast<int64_t>(n) - 2));
    for (size_t i = 0; i < n; ++i) v[i] = i <= at ? 0 : limit;
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int>(v[i]);
}

// Squared distance of two points in double, each difference wrapped by the
// periodic rule when boxsize > 0.
template <typename T>
double distance2(const T* a, const T* b, int dim, float boxsize) {
  // With boxsize 10, a = 1 and b = 9, d = 8 is at least half (5) and becomes -2, adding 4. A NaN,
  // zero or negative boxsize fails the > 0 test and leaves d unwrapped.
  double sum = 0;
  for (int j = 0; j < dim; ++j) {
    double d = static_cast<double>(b[j]) - static_cast<double>(a[j]);
    if (boxsize > 0.0f) {
      const double box = boxsize, half = static_cast<double>(boxsize * 0.5f);
      if (d < -half) d = box + d;
      if (d >= half) d = d - box;
    }
    sum += d * d;
  }
  return sum;
}

// A coordinate: uniform over the spread, on a coarse grid (for ties), or 0.
double coordinate(Rng& rng, int mode, double spread, float boxsize) {
  // Mode 1 gives multiples of 0.5 around zero, so distances tie; mode 2 puts every coordinate at
  // 0.25, so all points coincide; mode 3 with a finite positive box spreads points from -box to 2
  // * box, outside the primary cell, so the periodic wrap is exercised.
  switch (mode) {
    case 1: return std::floor(rng.uniform(-3, 3)) * 0.5;
    case 2: return 0.25;
    case 3:
      if (boxsize > 0.0f && std::isfinite(boxsize)) return rng.uniform(-boxsize, 2.0 * boxsize);
      return rng.uniform(-spread, spread);
    default: return rng.uniform(-spread, spread);
  }
}

// A key from a lower bound lb of the squared distances it stands for: lb
// scaled down (absorbing the rounding of the kernels' own arithmetic), or 0.
float key_from(double lb, int mode) {
  // Mode 3 never reaches here: callers map it to 0 first. An infinite lb comes from an empty leaf
  // or group pair. Under mode 2 it gives an infinite key, otherwise 1e30f. For a finite lb of 8,
  // mode 2 gives 2 and mode 0 gives 4, both below the distance.
  if (mode == 1) return 0.0f;
  if (!std::isfinite(lb)) return mode == 2 ? std::numeric_limits<float>::infinity() : 1e30f;
  return static_cast<float>(lb * (mode == 2 ? 0.25 : 0.5));
}

// Distance evaluations that the lower bounds of one call may cost; past it
// the keys are 0, which bounds every distance from below as well.
constexpr int64_t kBoundBudget = int64_t{1} << 22;

// Sorts the entries of every row by key, moving each id with its key.
void sort_rows(const int* offsets, size_t rows, int* ids, float* keys) {
  // A stable sort keeps entries with equal keys in their listed order. Rows are [offsets[b],
  // offsets[b + 1]), so the offsets must already be non-decreasing and within the id and key
  // arrays.
  for (size_t b = 0; b < rows; ++b) {
    std::vector<std::pair<float, int>> row;
    for (int e = offsets[b]; e < offsets[b + 1]; ++e) row.emplace_back(keys[e], ids[e]);
    std::stable_sort(row.begin(), row.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (int e = offsets[b]; e < offsets[b + 1]; ++e) {
      keys[e] = row[e - offsets[b]].first;
      ids[e] = row[e - offsets[b]].second;
    }
  }
}

// Row lengths and ids of an interaction list over `partners` partners: rows
// of distinct partners mostly, sometimes with repeats; written within the
// `entries` entries that both ids and keys hold.
void fill_list(Rng& rng, int* offsets, size_t offsets_n, size_t rows, int* ids,
               size_t entries, int64_t partners, bool repeats) {
  // Only rows that both the handler counts and the offset buffer can end are written. The start is
  // 0 unless a one-in-four draw moves it to at most min(2, entries), so offsets[0] may be above
  // zero.
  if (offsets_n == 0) return;
  const size_t written_rows = std::min(rows, offsets_n - 1);
  size_t at = rng.in(0, 3) == 0 ? static_cast<size_t>(rng.in(0, std::min<int64_t>(2, entries)))
                                : 0;
  offsets[0] = static_cast<int>(at);
  for (size_t b = 0; b < written_rows; ++b) {
    size_t len = 0;
    if (partners > 0) {
      // With repeats a row may be two entries longer than there are partners, which forces a
      // partner to appear twice.
      const int64_t most = repeats ? partners + 2 : partners;
      // The length is capped by the entries still free, so no id is written past the backed ids
      // and keys.
      len = static_cast<size_t>(rng.in(0, std::min<int64_t>(most, entries - at)));
    }
    // Distinct partners by a shuffle where there are few (the calls whose
    // results are checked); at random beyond that.
    std::vector<int> pick(static_cast<size_t>(std::clamp<int64_t>(partners, 0, 64)));
    // A Fisher-Yates shuffle of the first min(partners, 64) partner ids; with no partners the
    // length stays 0 and rng.in is never asked for a partner below zero.
    std::iota(pick.begin(), pick.end(), 0);
    for (size_t i = pick.size(); i > 1; --i) {
      std::swap(pick[i - 1], pick[static_cast<size_t>(rng.in(0, static_cast<int64_t>(i) - 1))]);
    }
    for (size_t i = 0; i < len; ++i) {
      ids[at + i] = repeats || i >= pick.size()
                        ? static_cast<int>(rng.in(0, partners - 1))
                        : pick[i];
    }
    at += len;
    offsets[b + 1] = static_cast<int>(at);
  }
  // Offsets past the rows the handler counts, where the buffer has them.
  for (size_t b = written_rows + 1; b < offsets_n; ++b) offsets[b] = static_cast<int>(at);
}

// With from_byte at or past the buffer's byte count the range is empty and the result is true;
// from_byte 0 checks that nothing at all was written.
bool untouched(const Buffer& b, size_t from_byte) {
  const auto* p = static_cast<const unsigned char*>(b.data);
  for (size_t i = from_byte; i < b.bytes; ++i) {
    if (p[i] != kGarbage) return false;
  }
  return true;
}

// ===========================================================================
// SegmentSortFFI: offsets, keys_in, vals_in -> keys_out, vals_out; "smem_size".

void plan_sort(Bytes& in, Call& c) {
  static constexpr uint32_t kKeyClasses[] = {8, 64, 700, 5000};
  // One of four size classes bounds the key count, so both small segments and counts large enough
  // for other code paths occur.
  const int64_t keys = in.below(kKeyClasses[in.below(4)]);
  int64_t segments = 1 + in.below(in.sometimes() ? 40 : 6);
  // No segments at all leaves a one-entry offsets buffer; check_sort then expects every entry to
  // be copied.
  if (in.rarely()) segments = 0;
  // Slack lengthens vals_in and both results past the key count; check_sort expects those trailing
  // bytes to stay garbage.
  const int64_t slack = in.sometimes() ? in.below(4) : 0;
  c.args = {buffer(S32, shape_of(in, segments + 1)), buffer(F32, shape_of(in, keys)),
            buffer(S32, {keys + slack})};
  c.rets = {buffer(F32, {keys + slack}), buffer(S32, {keys + slack})};
  uint64_t smem = 0;
  // Besides small and mid-range sizes this covers the values either side of 6144, a fixed 512, and
  // arbitrary 64-bit values that the handler must cope with or refuse.
  switch (in.below(6)) {
    case 0: smem = 0; break;
    case 1: smem = in.below(64); break;
    case 2: smem = in.below(6145); break;
    case 3: smem = 6144 + in.below(2); break;
    case 4: smem = 512; break;
    case 5: smem = in.u64(); break;
  }
  c.attrs = {scalar("smem_size", U64, smem)};
  c.key_mode = static_cast<int>(in.below(4));
}

// Mode 1 gives integers from -3 to 3, so keys tie; mode 2 draws signed zeros, infinities, the
// smallest denormal or the largest float, and NaN about once in 41 draws; other modes draw uniform
// values.
float sort_key(Rng& rng, int mode) {
  static constexpr float kSpecial[] = {0.0f, -0.0f, 1.0f, -1.0f,
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::max()};
  switch (mode) {
    case 1: return static_cast<float>(rng.in(-3, 3));
    case 2:
      if (rng.in(0, 40) == 0) return std::numeric_limits<float>::quiet_NaN();
      return kSpecial[rng.in(0, 7)];
    default: return static_cast<float>(rng.uniform(-1e3, 1e3));
  }
}

// Offsets are written only where they are both backed and counted by the handler, and stay within
// [0, num_keys]. Keys and values fill every backed element, including any slack.
void fill_sort(Bytes&, Rng& rng, Call& c) {
  if (c.args.size() < 3) return;
  const Buffer& offsets = c.args[0];
  const Buffer& keys_in = c.args[1];
  const Buffer& vals_in = c.args[2];
  const int64_t num_keys = keys_in.count();
  const int64_t offsets_count = offsets.count();
  if (num_keys >= 0 && offsets_count >= 0) {
    fill_offsets(rng, offsets.as<int>(),
                 std::min<size_t>(offsets.fits<int>(), static_cast<size_t>(offsets_count)),
                 num_keys);
  }
  for (size_t i = 0; i < keys_in.fits<float>(); ++i) keys_in.as<float>()[i] = sort_key(rng, c.key_mode);
  for (size_t i = 0; i < vals_in.fits<int>(); ++i) {
    vals_in.as<int>()[i] = static_cast<int>(rng.in(INT32_MIN, INT32_MAX));
  }
}

// Keys are compared as bit patterns, so 0 and -0 or two NaNs with different payloads count as
// different entries.
void check_sort(const Call& c) {
  const int* offsets = c.args[0].as<int>();
  const int64_t segments = c.args[0].count() - 1;
  const int64_t num_keys = c.args[1].count();
  const float* keys_in = c.args[1].as<float>();
  const int* vals_in = c.args[2].as<int>();
  const float* keys_out = c.rets[0].as<float>();
  const int* vals_out = c.rets[1].as<int>();
  const auto bits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  };
  // Outside every segment the results are plain copies.
  const int64_t first = segments > 0 ? offsets[0] : num_keys;
  const int64_t last = segments > 0 ? offsets[segments] : num_keys;
  for (int64_t i = 0; i < num_keys; ++i) {
    if ((i < first || i >= last) &&
        (bits(keys_out[i]) != bits(keys_in[i]) || vals_out[i] != vals_in[i])) {
      fail_check(c, "entry " + std::to_string(i) + " outside every segment was not copied");
    }
  }
  for (int64_t s = 0; s < segments; ++s) {
    std::vector<std::pair<uint32_t, int>> want, got;
    bool has_nan = false;
    // A NaN key must keep both its position and its value; a segment holding one is still checked
    // as a multiset, but not for order.
    for (int i = offsets[s]; i < offsets[s + 1]; ++i) {
      want.emplace_back(bits(keys_in[i]), vals_in[i]);
      got.emplace_back(bits(keys_out[i]), vals_out[i]);
      has_nan = has_nan || std::isnan(keys_in[i]);
      if (std::isnan(keys_in[i]) && (bits(keys_out[i]) != bits(keys_in[i]) ||
                                     vals_out[i] != vals_in[i])) {
        fail_check(c, "a NaN entry moved in segment " + std::to_string(s));
      }
    }
    // Sorting the (bits, value) pairs of input and output compares the segments as multisets,
    // catching lost, duplicated or altered entries.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (want != got) fail_check(c, "segment " + std::to_string(s) + " lost or gained entries");
    for (int i = offsets[s]; !has_nan && i + 1 < offsets[s + 1]; ++i) {
      // The float > test treats 0 and -0 as equal, so either order of signed zeros passes.
      if (keys_out[i] > keys_out[i + 1]) {
        fail_check(c, "segment " + std::to_string(s) + " is not ascending at " +
                          std::to_string(i));
      }
    }
  }
  // Bytes past num_keys * 4, that is the slack, must still hold the garbage fill in both results.
  if (!untouched(c.rets[0], static_cast<size_t>(num_keys) * 4) ||
      !untouched(c.rets[1], static_cast<size_t>(num_keys) * 4)) {
    fail_check(c, "a result was written past the number of keys");
  }
}

// ===========================================================================
// KnnLeaf2LeafFFI: list offsets, ids, keys, source-leaf offsets, source
// points, query-leaf offsets, query points -> distances, indices, records;
// "k", "boxsize".

float plan_boxsize(Bytes& in) {
  // Five of eight draws give 0, no box; two give a box from 2.0 to 19.9 in steps of 0.1; one gives
  // an odd value. Negative, -0 and NaN fail the > 0 test in the distance code, while infinity
  // passes it.
  switch (in.below(8)) {
    case 4:
    case 5: return 2.0f + static_cast<float>(in.below(180)) * 0.1f;
    case 6: {
      static constexpr float kOdd[] = {-1.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(), 1e-3f};
      return kOdd[in.below(std::size(kOdd))];
    }
    default: return 0.0f;
  }
}

// Cases 0 to 3 give 1 to 8, cases 4 and 5 give 1 to 32, case 6 gives 33 to 104, so that records
// are used; case 7 gives 1 to 100 unless odd values are allowed and drawn.
int plan_k(Bytes& in, bool with_rare) {
  switch (in.below(8)) {
    case 4:
    case 5: return 1 + static_cast<int>(in.below(32));
    case 6: return 33 + static_cast<int>(in.below(72));
    case 7:
      if (with_rare && in.sometimes()) {
        // A negative k and 2^31 - 31 and above are refused; no k of
        // 2^31 - 32 here, whose 67 million passes are valid but take too
        // long for a fuzzer.
        static constexpr int kOdd[] = {0, -1, INT32_MIN, 2048, 2147483617, INT32_MAX};
        return kOdd[in.below(std::size(kOdd))];
      }
      return 1 + static_cast<int>(in.below(100));
    default: return 1 + static_cast<int>(in.below(8));
  }
}

void plan_leaf(Bytes& in, Call& c) {
  // Normally 2 to 10. A rare draw gives an edge value; for 2^32 + 3 the low 32 bits that leaf_view
  // reads are 3. Any dim above 12 sets no_points, so both point buffers are empty.
  int64_t dim = 2 + in.below(9);
  bool no_points = false;
  if (in.rarely()) {
    static constexpr int64_t kOdd[] = {0, 1, 11, 12, (int64_t{1} << 32) + 3};
    dim = kOdd[in.below(std::size(kOdd))];
    no_points = dim > 12;
  }
  // Rarely the point type is one whose width leaf_view treats as 0, which the handler should
  // refuse.
  int type = (in.byte() & 1) ? F64 : F32;
  if (in.rarely()) {
    static constexpr int kOdd[] = {XLA_FFI_DataType_F16, S32, XLA_FFI_DataType_BF16, U64};
    type = kOdd[in.below(std::size(kOdd))];
  }
  const int k = plan_k(in, true);
  const float boxsize = plan_boxsize(in);
  int64_t leaves = 1 + in.below(5);
  if (in.rarely()) leaves = 0;
  const int64_t qry_points = no_points ? 0 : in.below(in.sometimes() ? 70 : 12);
  const int64_t src_leaves = in.below(7);
  const int64_t src_points = no_points ? 0 : in.below(in.sometimes() ? 120 : 16);
  const int64_t entries = in.below(static_cast<uint32_t>(4 * leaves + 4));

  const size_t width = type == F64 ? 8 : 4;
  // Slots are counted only for k from 1 up to 2^20; other k give empty distance and index results,
  // keeping those buffers small.
  const int64_t slots = k > 0 && k < (1 << 20) ? qry_points * k : 0;
  const int64_t record = type == F64 ? 16 : 8;
  c.args = {buffer(S32, {leaves + 1}),          buffer(S32, {entries}),
            buffer(F32, {entries}),             buffer(S32, {src_leaves + 1}),
            buffer(type, {src_points, dim}),    buffer(S32, shape_of(in, leaves + 1)),
            buffer(type, {qry_points, dim})};
  const int64_t slack = in.sometimes() ? in.below(3) : 0;
  // Distances come as {qry_points, k} or flat with slack; with k above 32 records get qry_points *
  // record bytes, either as U8 or as elements of the point type. For 5 F32 query points that is 40
  // bytes, or 10 floats.
  c.rets = {buffer(type, k > 0 && slots > 0 && in.sometimes() ? std::vector<int64_t>{qry_points, k}
                                                          : std::vector<int64_t>{slots + slack}),
            buffer(S32, {slots + slack}),
            k > 32 ? (in.sometimes() ? buffer(type, {qry_points * record / static_cast<int64_t>(width)})
                                     : buffer(U8, {qry_points * record}))
                   : buffer(U8, {in.sometimes() ? 0 : 8})};
  c.attrs = {scalar("k", S32, static_cast<uint32_t>(k)), scalar("boxsize", F32, f32_bits(boxsize))};
  c.spread = 0.5 + in.below(60);
  // key_mode picks how key_from scales lower bounds; value_mode picks the coordinate() mode.
  c.key_mode = static_cast<int>(in.below(4));    // 0, 3: lb / 2; 1: zero; 2: lb / 4
  c.value_mode = static_cast<int>(in.below(4));  // coordinates: uniform, grid, equal, box
  // Bit 8 marks calls whose lists may repeat a partner; the fillers mask it off with & 7 before
  // using the key mode.
  if (in.rarely()) c.key_mode |= 8;              // rows may list a leaf twice
}

// a holds the seven arguments and r the three results in call order; dim or width of 0 marks a
// call whose points cannot be read.
struct LeafView {
  int dim = 0;
  size_t width = 0;
  const Buffer* a[7] = {};
  const Buffer* r[3] = {};
};

// Any call without exactly seven arguments and three results is unreadable.
bool leaf_view(const Call& c, LeafView& v) {
  if (c.args.size() != 7 || c.rets.size() != 3) return false;
  for (int i = 0; i < 7; ++i) v.a[i] = &c.args[i];
  for (int i = 0; i < 3; ++i) v.r[i] = &c.rets[i];
  // The handler keys on the low 32 bits of extent 1.
  const int64_t extent1 = extent(c.args[4], 1);
  const int dim = static_cast<int>(static_cast<uint32_t>(extent1));
  // Only two-dimensional source buffers with dim 2 to 10 are read; an extent 1 of 2^32 + 3 gives
  // 3.
  v.dim = c.args[4].dims.size() >= 2 && dim >= 2 && dim <= 10 ? dim : 0;
  // Width comes from the source points' type alone.
  v.width = c.args[4].type == F64 ? 8 : c.args[4].type == F32 ? 4 : 0;
  return v.dim != 0 && v.width != 0;
}

template <typename T>
void fill_leaf_typed(Rng& rng, Call& c, const LeafView& v) {
  const float boxsize = static_cast<float>(c.attr_f32("boxsize", 0.0));
  const int dim = v.dim;
  const int key_mode = c.key_mode & 7;
  const bool repeats = (c.key_mode & 8) != 0;
  // Points: as many whole rows as are backed, and no more than the handler
  // counts (extent 0) for the query points.
  const Buffer& src = *v.a[4];
  const Buffer& qry = *v.a[6];
  // Only whole rows that the buffers back are filled. Query rows are further capped by extent 0,
  // the number of query points the handler counts.
  const size_t src_rows = src.bytes / (dim * sizeof(T));
  size_t qry_rows = qry.bytes / (dim * sizeof(T));
  const int64_t num_qry_points = extent(qry, 0);
  if (num_qry_points >= 0) qry_rows = std::min<size_t>(qry_rows, static_cast<size_t>(num_qry_points));
  T* sp = src.as<T>();
  T* qp = qry.as<T>();
  for (size_t i = 0; i < src_rows * dim; ++i) {
    sp[i] = static_cast<T>(coordinate(rng, c.value_mode, c.spread, boxsize));
  }
  for (size_t i = 0; i < qry_rows * dim; ++i) {
    qp[i] = static_cast<T>(coordinate(rng, c.value_mode, c.spread, boxsize));
  }
  // Source leaves over the source rows; query leaves over the query rows.
  const Buffer& so = *v.a[3];
  // Source offsets fill every backed int, within [0, src_rows], so their count minus one is how
  // many leaves the ids may name.
  const size_t so_n = so.fits<int>();
  fill_offsets(rng, so.as<int>(), so_n, static_cast<int64_t>(src_rows));
  const int64_t src_leaves = so_n > 0 ? static_cast<int64_t>(so_n) - 1 : 0;
  const Buffer& qo = *v.a[5];
  const int64_t qo_count = qo.count();
  // Query offsets are written only where they are both backed and counted by the handler.
  const size_t qo_n = std::min<size_t>(qo.fits<int>(), qo_count < 0 ? 0 : static_cast<size_t>(qo_count));
  fill_offsets(rng, qo.as<int>(), qo_n, static_cast<int64_t>(qry_rows));
  // The list: one row per query leaf the handler counts.
  const size_t rows = qo_count >= 1 ? static_cast<size_t>(qo_count - 1) : 0;
  const Buffer& lo = *v.a[0];
  const size_t lo_n = std::min(lo.fits<int>(), rows + 1);
  const size_t entries = std::min(v.a[1]->fits<int>(), v.a[2]->fits<float>());
  int* ids = v.a[1]->as<int>();
  float* keys = v.a[2]->as<float>();
  // Partners are the source leaves, so every id s has backed offsets at s and s + 1.
  fill_list(rng, lo.as<int>(), lo.fits<int>(), rows, ids, entries, src_leaves, repeats);
  const int* offsets = lo.as<int>();
  const size_t list_rows = lo_n > 0 ? lo_n - 1 : 0;
  int64_t budget = kBoundBudget;
  for (size_t b = 0; b < list_rows; ++b) {
    // A list row whose query leaf offsets are not backed gets no distance evaluations, leaving lb
    // infinite.
    const bool has_points = b + 1 < qo_n;
    for (int e = offsets[b]; e < offsets[b + 1]; ++e) {
      double lb = kInf;
      const int s = ids[e];
      if (has_points) {
        // The budget is charged the query-point count times the source-point count of the pair.
        budget -= int64_t{qo.as<int>()[b + 1] - qo.as<int>()[b]} *
                  (so.as<int>()[s + 1] - so.as<int>()[s]);
      }
      if (budget < 0) {
        keys[e] = 0.0f;
        continue;
      }
      if (has_points) {
        for (int q = qo.as<int>()[b]; q < qo.as<int>()[b + 1]; ++q) {
          for (int p = so.as<int>()[s]; p < so.as<int>()[s + 1]; ++p) {
            // The key must be at most every squared distance between the query leaf and the listed
            // source leaf, so the minimum over all point pairs is taken.
            lb = std::min(lb, distance2(qp + q * dim, sp + p * dim, dim, boxsize));
          }
        }
      }
      keys[e] = key_from(lb, key_mode == 3 ? 0 : key_mode);
    }
  }
  // Sorting makes each row ascending by key, as the handler's contract requires.
  sort_rows(offsets, list_rows, ids, keys);
}

void fill_leaf(Bytes&, Rng& rng, Call& c) {
  LeafView v;
  if (!leaf_view(c, v)) {
    // The handler refuses the call; contents stay as they are.
    return;
  }
  if (v.width == 8) {
    fill_leaf_typed<double>(rng, c, v);
  } else {
    fill_leaf_typed<float>(rng, c, v);
  }
}

template <typename T>
void check_leaf_typed(const Call& c, const LeafView& v) {
  // k and boxsize come from the call's attributes, defaulting to 0 when absent.
  const int k = static_cast<int>(c.attr_int("k", S32, 0));
  const float boxsize = static_cast<float>(c.attr_f32("boxsize", 0.0));
  const int dim = v.dim;
  const int64_t num_qry_points = extent(*v.a[6], 0);
  const T* sp = v.a[4]->as<T>();
  const T* qp = v.a[6]->as<T>();
  const int* so = v.a[3]->as<int>();
  const int* qo = v.a[5]->as<int>();
  const int* lo = v.a[0]->as<int>();
  const int* ids = v.a[1]->as<int>();
  const T* dist = v.r[0]->as<T>();
  const int* idx = v.r[1]->as<int>();
  const int64_t src_points = extent(*v.a[4], 0);
  // A successful call with negative k fails the check; k = 0 must leave all three results entirely
  // as filled.
  if (k < 0) fail_check(c, "success for a negative k");
  if (k == 0) {
    if (!untouched(*v.r[0], 0) || !untouched(*v.r[1], 0) || !untouched(*v.r[2], 0)) {
      fail_check(c, "k = 0 changed a result");
    }
    return;
  }
  // Relative tolerance scaled by max(1, want): for a float distance of 100 it allows 2e-3.
  const double tolerance = sizeof(T) == 4 ? 2e-5 : 1e-12;
  const int64_t leaves = v.a[5]->count() - 1;
  for (int64_t b = 0; b < leaves; ++b) {
    for (int q = qo[b]; q < qo[b + 1]; ++q) {
      std::vector<double> candidates;
      // Candidates are all points of every listed source leaf; a leaf listed twice adds its points
      // twice.
      std::vector<char> listed(static_cast<size_t>(src_points), 0);
      for (int e = lo[b]; e < lo[b + 1]; ++e) {
        for (int p = so[ids[e]]; p < so[ids[e] + 1]; ++p) {
          candidates.push_back(distance2(qp + q * dim, sp + p * dim, dim, boxsize));
          listed[p] = 1;
        }
      }
      std::sort(candidates.begin(), candidates.end());
      for (int j = 0; j < k; ++j) {
        // Slots past the candidate count expect infinity with index -1.
        const double want = j < static_cast<int>(candidates.size()) ? std::sqrt(candidates[j]) : kInf;
        const double got = dist[static_cast<int64_t>(q) * k + j];
        const int index = idx[static_cast<int64_t>(q) * k + j];
        const std::string where = "query point " + std::to_string(q) + ", slot " + std::to_string(j);
        if (std::isinf(want)) {
          if (!std::isinf(got) || index != -1) fail_check(c, where + ": expected an unfilled slot");
          continue;
        }
        if (!(std::fabs(got - want) <= tolerance * std::max(1.0, want))) {
          fail_check(c, where + ": distance " + std::to_string(got) + ", expected " +
                            std::to_string(want));
        }
        // The index must name a listed source point whose own distance matches the reported one,
        // so any point among tied distances passes.
        if (index < 0 || index >= src_points || !listed[index]) {
          fail_check(c, where + ": index " + std::to_string(index) + " is no listed source point");
        }
        const double own = std::sqrt(distance2(qp + q * dim, sp + index * dim, dim, boxsize));
        if (!(std::fabs(own - got) <= tolerance * std::max(1.0, got))) {
          fail_check(c, where + ": index " + std::to_string(index) + " lies at " +
                            std::to_string(own) + ", not " + std::to_string(got));
        }
      }
    }
  }
  // Distance and index bytes past query points times k must stay garbage; with k at most 32 the
  // records must be untouched.
  const size_t slots = static_cast<size_t>(num_qry_points) * static_cast<size_t>(k);
  if (!untouched(*v.r[0], slots * sizeof(T)) || !untouched(*v.r[1], slots * 4)) {
    fail_check(c, "a result was written past query points times k");
  }
  if (k <= 32 && !untouched(*v.r[2], 0)) fail_check(c, "the records were written with k <= 32");
}

void check_leaf(const Call& c) {
  LeafView v;
  // A successful call must have points that leaf_view can read.
  if (!leaf_view(c, v)) fail_check(c, "success for a call whose points the fuzzer cannot read");
  if (v.width == 8) {
    check_leaf_typed<double>(c, v);
  } else {
    check_leaf_typed<float>(c, v);
  }
}

// ===========================================================================
// KnnNode2NodeFFI: group-list offsets, ids, keys, group node offsets, nodes,
// points per node -> rmax2, node-list offsets, ids, keys; "k",
// "blocksize_fill", "blocksize_sort", "boxsize", "dim".

void plan_node(Bytes& in, Call& c) {
  int64_t dim = 2 + in.below(9);
  // Rare dims include 0, 1, 11 and negatives; the dim attribute carries them sign-extended through
  // int32, so -3 keeps its bits.
  if (in.rarely()) {
    static constexpr int64_t kOdd[] = {0, 1, 11, -3, INT32_MIN};
    dim = kOdd[in.below(std::size(kOdd))];
  }
  int type = (in.byte() & 1) ? F64 : F32;
  if (in.rarely()) {
    static constexpr int kOdd[] = {XLA_FFI_DataType_F16, S32, XLA_FFI_DataType_BF16};
    type = kOdd[in.below(std::size(kOdd))];
  }
  int64_t groups = 1 + in.below(5);
  if (in.rarely()) groups = 0;
  const int64_t nodes = in.below(in.sometimes() ? 60 : 10);
  const int64_t entries = in.below(static_cast<uint32_t>(groups * groups + 2));
  // A node record holds dim + 1 values of T (the centre, then log2_volume
  // and, for double, its padding).
  const int64_t per_node = std::max<int64_t>(dim, 0) + 1;
  // Non-float types count as 2 bytes wide. For dim 3 in F64 a record is 4 values, 32 bytes.
  const int64_t width = type == F64 ? 8 : type == F32 ? 4 : 2;
  Buffer node_buffer = buffer(type, {nodes, per_node});
  // The node buffer may be two-dimensional, flat, or raw bytes, each with the same byte count.
  switch (in.sometimes() ? in.below(3) : 0) {
    case 1: node_buffer.dims = {nodes * per_node}; break;
    case 2: node_buffer = buffer(U8, {nodes * per_node * width}); break;
    default: break;
  }
  int64_t capacity = 256 + in.below(64);  // the prefix sum's 1023 bytes of scratch and more
  // Case 1 gives 256 to 855, case 2 sometimes 0 to 256, the rest 256 to 319.
  switch (in.below(4)) {
    case 1: capacity = 256 + in.below(600); break;
    case 2: if (in.sometimes()) capacity = in.below(257); break;
    default: break;
  }
  c.args = {buffer(S32, {groups + 1}), buffer(S32, {entries}), buffer(F32, {entries}),
            buffer(S32, shape_of(in, groups + 1)), node_buffer, buffer(S32, {nodes})};
  c.rets = {buffer(XLA_FFI_DataType_F32, {nodes}), buffer(S32, {nodes + 1}),
            buffer(S32, {capacity}), buffer(F32, {capacity + (in.sometimes() ? 3 : 0)})};
  const int k = plan_k(in, true);
  // Block sizes are multiples of 32 unless a rare draw picks an edge value, including values past
  // 32 bits.
  uint64_t fill = 32 * (1 + in.below(2));
  if (in.sometimes()) fill = 32 * (1 + in.below(32));
  if (in.rarely()) {
    static constexpr uint64_t kOdd[] = {0, 1, 31, 33, 1056, (uint64_t{1} << 32) + 32, UINT64_MAX};
    fill = kOdd[in.below(std::size(kOdd))];
  }
  uint64_t sort = 1 + in.below(64);
  if (in.rarely()) {
    static constexpr uint64_t kOdd[] = {0, 1024, 1025, (uint64_t{1} << 32) + 64, UINT64_MAX};
    sort = kOdd[in.below(std::size(kOdd))];
  }
  const float boxsize = plan_boxsize(in);
  c.attrs = {scalar("k", S32, static_cast<uint32_t>(k)), scalar("blocksize_fill", U64, fill),
             scalar("blocksize_sort", U64, sort), scalar("boxsize", F32, f32_bits(boxsize)),
             scalar("dim", S32, static_cast<uint32_t>(static_cast<int32_t>(dim)))};
  c.spread = 0.5 + in.below(60);
  c.key_mode = static_cast<int>(in.below(4));
  c.value_mode = static_cast<int>(in.below(4));
  if (in.rarely()) c.key_mode |= 8;
}

// Half-extents of a node box from its log2_volume: 2^(floor(v / dim) - 1) on
// every axis, doubled on the last (v mod dim) axes.
void half_extents(int dim, int v, double* h) {
  // Floor division: with dim 3 and v = -4, C gives -1, corrected to q = -2 and r = 2, so axis 0
  // gets 2^-3 and axes 1 and 2 get 2^-2. The full extents 0.25, 0.5, 0.5 multiply to 2^-4.
  int q = v / dim;
  if (v % dim != 0 && v < 0) --q;
  const int r = v - q * dim;
  for (int j = 0; j < dim; ++j) h[j] = std::ldexp(1.0, j >= dim - r ? q : q - 1);
}

template <typename T>
double box_mindist2(const T* a, int va, const T* b, int vb, int dim, float boxsize) {
  double ha[10], hb[10];
  half_extents(dim, va, ha);
  half_extents(dim, vb, hb);
  double sum = 0;
  for (int j = 0; j < dim; ++j) {
    double d = static_cast<double>(b[j]) - static_cast<double>(a[j]);
    if (boxsize > 0.0f) {
      const double box = boxsize, half = static_cast<double>(boxsize * 0.5f);
      if (d < -half) d = box + d;
      if (d >= half) d = d - box;
    }
    // Axes where the boxes overlap add nothing, so the sum bounds from below the squared distance
    // of any two points inside the boxes.
    const double gap = std::fabs(d) - (ha[j] + hb[j]);
    if (gap > 0) sum += gap * gap;
  }
  return sum;
}

struct NodeView {
  int dim = 0;
  size_t width = 0;
  size_t record = 0;  // bytes per node
};

// Unlike the leaf view, dim comes from the dim attribute, not the buffer shape; for dim 3 in F32 a
// record is 16 bytes.
bool node_view(const Call& c, NodeView& v) {
  if (c.args.size() != 6 || c.rets.size() != 4) return false;
  const int64_t dim = c.attr_int("dim", S32, 0);
  const int type = c.args[4].type;
  v.dim = dim >= 2 && dim <= 10 ? static_cast<int>(dim) : 0;
  // The handler reads only the node buffer's element type.
  v.width = type == F64 ? 8 : type == F32 ? 4 : 0;
  v.record = (v.dim + 1) * v.width;
  return v.dim != 0 && v.width != 0;
}

template <typename T>
void fill_node_typed(Rng& rng, Call& c, const NodeView& v) {
  const float boxsize = static_cast<float>(c.attr_f32("boxsize", 0.0));
  const int dim = v.dim;
  const int key_mode = c.key_mode & 7;
  const bool repeats = (c.key_mode & 8) != 0;
  using Record = unsigned char;
  const Buffer& nodes = c.args[4];
  // Only whole records that the buffer backs are filled; each holds dim values of T, then an int32
  // log2_volume.
  const size_t records = nodes.bytes / v.record;
  const auto center = [&](size_t i) {
    return reinterpret_cast<T*>(nodes.as<Record>() + i * v.record);
  };
  const auto volume = [&](size_t i) {
    return reinterpret_cast<int32_t*>(nodes.as<Record>() + i * v.record + dim * sizeof(T));
  };
  for (size_t i = 0; i < records; ++i) {
    for (int j = 0; j < dim; ++j) {
      center(i)[j] = static_cast<T>(coordinate(rng, c.value_mode, c.spread, boxsize));
    }
    *volume(i) = static_cast<int32_t>(rng.in(-3 * dim, 3 * dim));
  }
  const int64_t num_nodes = c.args[5].count();
  // Points per node fill every backed int, from 0 to 20.
  for (size_t i = 0; i < c.args[5].fits<int>(); ++i) c.args[5].as<int>()[i] = static_cast<int>(rng.in(0, 20));
  // Groups: contiguous node ranges within the nodes the handler counts.
  const Buffer& go = c.args[3];
  const int64_t go_count = go.count();
  const size_t go_n = std::min<size_t>(go.fits<int>(), go_count < 0 ? 0 : static_cast<size_t>(go_count));
  // Group offsets stay within the node count that the handler reads from the points-per-node
  // buffer.
  fill_offsets(rng, go.as<int>(), go_n, num_nodes < 0 ? 0 : num_nodes);
  const size_t rows = go_count >= 1 ? static_cast<size_t>(go_count - 1) : 0;
  const Buffer& lo = c.args[0];
  const size_t lo_n = std::min(lo.fits<int>(), rows + 1);
  const size_t entries = std::min(c.args[1].fits<int>(), c.args[2].fits<float>());
  int* ids = c.args[1].as<int>();
  float* keys = c.args[2].as<float>();
  const int64_t groups_with_ranges = go_n > 0 ? static_cast<int64_t>(go_n) - 1 : 0;
  // Partners are capped by the backed group ranges, so g at ids[e] + 1 is always a backed offset.
  fill_list(rng, lo.as<int>(), lo.fits<int>(), rows, ids, entries,
            std::min<int64_t>(static_cast<int64_t>(rows), groups_with_ranges), repeats);
  const int* offsets = lo.as<int>();
  const int* g = go.as<int>();
  const size_t list_rows = lo_n > 0 ? lo_n - 1 : 0;
  int64_t budget = kBoundBudget;
  for (size_t b = 0; b < list_rows; ++b) {
    for (int e = offsets[b]; e < offsets[b + 1]; ++e) {
      double lb = kInf;
      // Charged the product of the two groups' node counts, as one bound is computed per pair of
      // nodes.
      if (b + 1 < go_n) budget -= int64_t{g[b + 1] - g[b]} * (g[ids[e] + 1] - g[ids[e]]);
      if (budget < 0) {
        keys[e] = 0.0f;
        continue;
      }
      if (b + 1 < go_n) {
        for (int q = g[b]; q < g[b + 1]; ++q) {
          for (int o = g[ids[e]]; o < g[ids[e] + 1]; ++o) {
            // Nodes past the backed records are skipped; with none read, lb stays infinite.
            if (static_cast<size_t>(q) >= records || static_cast<size_t>(o) >= records) continue;
            lb = std::min(lb, box_mindist2(center(q), *volume(q), center(o), *volume(o), dim,
                                           boxsize));
          }
        }
      }
      keys[e] = key_from(lb, key_mode == 3 ? 0 : key_mode);
    }
  }
  sort_rows(offsets, list_rows, ids, keys);
}

void fill_node(Bytes&, Rng& rng, Call& c) {
  NodeView v;
  if (!node_view(c, v)) return;
  if (v.width == 8) {
    fill_node_typed<double>(rng, c, v);
  } else {
    fill_node_typed<float>(rng, c, v);
  }
}

void check_node(const Call& c) {
  // Checks only what must hold whatever the lists are: offsets from 0, non-decreasing, ids within
  // the nodes, keys non-negative and ascending per node.
  if (c.attr_int("k", S32, 0) < 0) fail_check(c, "success for a negative k");
  const int64_t num_nodes = c.args[5].count();
  const int64_t capacity = c.rets[2].count();
  const float* rmax2 = c.rets[0].as<float>();
  const int* out_offsets = c.rets[1].as<int>();
  const int* out_ids = c.rets[2].as<int>();
  const float* out_keys = c.rets[3].as<float>();
  if (out_offsets[0] != 0) fail_check(c, "node-list offsets do not start at 0");
  for (int64_t q = 0; q < num_nodes; ++q) {
    if (out_offsets[q + 1] < out_offsets[q]) {
      fail_check(c, "node-list offsets decrease at node " + std::to_string(q));
    }
    // Entries past capacity are not read, so a list count above capacity is allowed.
    const int64_t end = std::min<int64_t>(out_offsets[q + 1], capacity);
    for (int64_t p = out_offsets[q]; p < end; ++p) {
      if (out_ids[p] < 0 || out_ids[p] >= num_nodes) {
        fail_check(c, "node " + std::to_string(q) + " lists node " + std::to_string(out_ids[p]));
      }
      if (!(out_keys[p] >= 0.0f) || (p + 1 < end && out_keys[p] > out_keys[p + 1])) {
        fail_check(c, "node " + std::to_string(q) + "'s keys are not ascending");
      }
    }
  }
  const int* go = c.args[3].as<int>();
  const int64_t groups = c.args[3].count() - 1;
  for (int64_t b = 0; b < groups; ++b) {
    for (int q = go[b]; q < go[b + 1]; ++q) {
      // The !(x >= 0) form also fails a NaN.
      if (!(rmax2[q] >= 0.0f)) fail_check(c, "rmax2 of node " + std::to_string(q) + " is not >= 0");
    }
  }
  // The padding floats past capacity must still hold the garbage fill.
  if (!untouched(c.rets[3], static_cast<size_t>(capacity) * 4)) {
    fail_check(c, "keys were written past the capacity");
  }
}

}  // namespace

const std::vector<HandlerFacts>& handler_table() {
  // Built once, on the first call. Each entry holds the handler's name, its function, its
  // attributes and their types, then its planner, filler and checker.
  static const std::vector<HandlerFacts> table = {
      {"SegmentSortFFI", SegmentSortFFI, {{"smem_size", XLA_FFI_DataType_U64}},
       plan_sort, fill_sort, check_sort},
      {"KnnLeaf2LeafFFI", KnnLeaf2LeafFFI,
       {{"k", XLA_FFI_DataType_S32}, {"boxsize", XLA_FFI_DataType_F32}},
       plan_leaf, fill_leaf, check_leaf},
      // Ready for the node-to-node handler: idle (null) until the build holds
      // KnnNode2NodeFFI.
      {"KnnNode2NodeFFI", KnnNode2NodeFFI,
       {{"k", XLA_FFI_DataType_S32},
        {"blocksize_fill", XLA_FFI_DataType_U64},
        {"blocksize_sort", XLA_FFI_DataType_U64},
        {"boxsize", XLA_FFI_DataType_F32},
        {"dim", XLA_FFI_DataType_S32}},
       plan_node, fill_node, check_node},
  };
  return table;
}

}  // namespace kessor_fuzz
