// KnnLeaf2LeafFFI through the stand-in XLA runtime: the whole road to the
// launcher, the dispatch over (dim, element type), the binding's rejections,
// the error mapping, and the buffer checks made before anything is enqueued.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "leaf2leaf/knn_leaf2leaf.h"
#include "xla_standin.h"

namespace {

using kessor::RminInfo;
using xla_standin::CallFrame;
using xla_standin::Outcome;

const char kUnsupported[] =
    "\nUnsupported template parameter combination for (dim, tvec) in KnnLeaf2LeafFFIHost -- "
    "Only supporting:\n(2, float), (2, double), (3, float), (3, double), (4, float), (4, "
    "double), (5, float), (5, double), (6, float), (6, double), (7, float), (7, double), (8, "
    "float), (8, double), (9, float), (9, double), (10, float), (10, double)";

// One operand as the frame carries it.
struct Operand {
  XLA_FFI_DataType type;
  void* data;
  std::vector<int64_t> dims;
};

// A valid call: two source leaves (3 and 4 points) and two query leaves (2
// and 3 points) in `dim` dimensions of T, each query leaf listing both source
// leaves; results sized for k <= 40. Tests change operands before calling.
template <typename T>
struct SearchCall {
  int dim;
  std::vector<int> ilist_offsets{0, 2, 4};
  std::vector<int> ilist_ids{0, 1, 1, 0};
  std::vector<float> ilist_keys{0, 0, 0, 0};
  std::vector<int> src_leaf_offsets{0, 3, 7};
  std::vector<T> src_pos;
  std::vector<int> qry_leaf_offsets{0, 2, 5};
  std::vector<T> qry_pos;
  std::vector<T> dist = std::vector<T>(5 * 40, T(-2));
  std::vector<int> idx = std::vector<int>(5 * 40, -2);
  std::vector<RminInfo<T>> records = std::vector<RminInfo<T>>(5, RminInfo<T>{T(-2), -2});
  std::vector<Operand> args, rets;

  explicit SearchCall(int d) : dim(d) {
    for (int i = 0; i < 7 * dim; ++i) src_pos.push_back(static_cast<T>((i * 7) % 11) * T(0.5));
    for (int i = 0; i < 5 * dim; ++i) qry_pos.push_back(static_cast<T>((i * 5) % 13) * T(0.25));
    const auto t = xla_standin::data_type_of<T>();
    const auto S32 = XLA_FFI_DataType_S32;
    args = {{S32, ilist_offsets.data(), {3}},
            {S32, ilist_ids.data(), {4}},
            {XLA_FFI_DataType_F32, ilist_keys.data(), {4}},
            {S32, src_leaf_offsets.data(), {3}},
            {t, src_pos.data(), {7, dim}},
            {S32, qry_leaf_offsets.data(), {3}},
            {t, qry_pos.data(), {5, dim}}};
    rets = {{t, dist.data(), {5, 40}},
            {S32, idx.data(), {5, 40}},
            {XLA_FFI_DataType_U8, records.data(), {static_cast<int64_t>(5 * sizeof(RminInfo<T>))}}};
  }

  CallFrame& operands(CallFrame& frame) const {
    for (const Operand& a : args) frame.arg(a.type, a.data, a.dims);
    for (const Operand& r : rets) frame.ret(r.type, r.data, r.dims);
    return frame;
  }

  // Attributes in XLA's order, sorted by name.
  Outcome call(int k, float boxsize = 0.0f) const {
    CallFrame frame;
    operands(frame).scalar("boxsize", boxsize).scalar("k", int32_t{k});
    return xla_standin::Call(KnnLeaf2LeafFFI, frame);
  }

  // The same search by the launcher directly, into fresh result buffers.
  std::pair<std::vector<T>, std::vector<int>> direct(int k, float boxsize = 0.0f) const {
    std::vector<T> d(5 * k, T(-2));
    std::vector<int> i(5 * k, -2);
    std::vector<RminInfo<T>> r(5);
    const KnnLeaf2LeafFn launchers[] = {KnnLeaf2Leaf<2, T>, KnnLeaf2Leaf<3, T>, KnnLeaf2Leaf<4, T>,
                                        KnnLeaf2Leaf<5, T>, KnnLeaf2Leaf<6, T>, KnnLeaf2Leaf<7, T>,
                                        KnnLeaf2Leaf<8, T>, KnnLeaf2Leaf<9, T>, KnnLeaf2Leaf<10, T>};
    EXPECT_EQ(launchers[dim - 2](nullptr, ilist_offsets.data(), ilist_ids.data(),
                                 ilist_keys.data(), src_leaf_offsets.data(), src_pos.data(),
                                 qry_leaf_offsets.data(), qry_pos.data(), d.data(), i.data(),
                                 r.data(), k, boxsize, 2, 5),
              "");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return {d, i};
  }
};

class Leaf2LeafFFITest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    kessor_cpu::clear_recorded_work();
  }
};

const void* width8(int dim, bool is_double) {
  static const void* const floats[] = {
      reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<8, 2, float>),
      reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<8, 3, float>),
      reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<8, 10, float>)};
  static const void* const doubles[] = {
      reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<8, 2, double>),
      reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<8, 3, double>),
      reinterpret_cast<const void*>(&KnnLeaf2LeafKernel<8, 10, double>)};
  const int at = dim == 2 ? 0 : dim == 3 ? 1 : 2;
  return is_double ? doubles[at] : floats[at];
}

// --- the whole road ---------------------------------------------------------------------

template <typename T>
void check_whole_road(int dim, int k, float boxsize) {
  SCOPED_TRACE("dim " + std::to_string(dim) + ", k " + std::to_string(k));
  kessor_cpu::clear_recorded_work();
  SearchCall<T> c(dim);
  c.rets[0].dims = {5, k};
  c.rets[1].dims = {5 * k};
  const Outcome outcome = c.call(k, boxsize);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  const auto& work = kessor_cpu::recorded_work();
  const size_t passes = static_cast<size_t>((k + 31) / 32);
  ASSERT_EQ(work.size(), passes + (k > 32 ? 1 : 0));
  if (k > 32) {
    EXPECT_EQ(work[0].kind, kessor_cpu::WorkKind::kMemset);
    EXPECT_EQ(work[0].bytes, 5 * sizeof(RminInfo<T>)) << "num_qry_points is extent 0 of input 6";
  }
  EXPECT_EQ(work.back().kernel, width8(dim, sizeof(T) == 8));
  EXPECT_EQ(work.back().grid.x, 2u) << "num_qry_leaves is input 5's count minus one";
  const auto [dist, idx] = c.direct(k, boxsize);
  EXPECT_EQ(std::vector<T>(c.dist.begin(), c.dist.begin() + 5 * k), dist);
  EXPECT_EQ(std::vector<int>(c.idx.begin(), c.idx.begin() + 5 * k), idx);
  for (int j = 0; j < 7; ++j) EXPECT_GE(idx[j], 0);
}

TEST_F(Leaf2LeafFFITest, SearchesThroughTheWholeRoad) {
  check_whole_road<float>(3, 5, 0.0f);
  check_whole_road<float>(2, 40, 3.0f);
  check_whole_road<double>(10, 8, 0.0f);
  check_whole_road<double>(3, 40, 2.5f);
}

TEST_F(Leaf2LeafFFITest, MetadataRequestIsAnsweredWithoutSearching) {
  SearchCall<float> c(3);
  CallFrame frame;
  c.operands(frame).scalar("boxsize", 0.0f).scalar("k", int32_t{5}).metadata_request();
  const Outcome outcome = xla_standin::Call(KnnLeaf2LeafFFI, frame);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(frame.metadata().major_version, 0);
  EXPECT_EQ(frame.metadata().minor_version, 3);
  EXPECT_EQ(frame.metadata().traits, 1u);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  EXPECT_EQ(c.idx[0], -2);
}

// --- the binding --------------------------------------------------------------------------

struct MalformedCase {
  const char* why;
  void (*shape)(CallFrame&, const SearchCall<float>&);
  std::string message;
};

TEST_F(Leaf2LeafFFITest, BindingRejectsMalformedFrames) {
  const MalformedCase cases[] = {
      {"k as S64",
       [](CallFrame& f, const SearchCall<float>& c) {
         c.operands(f).scalar("boxsize", 0.0f).scalar("k", int64_t{5});
       },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 11)\n"
       "Diagnostics:\nWrong scalar data type: expected S32 but got S64"},
      {"boxsize as F64",
       [](CallFrame& f, const SearchCall<float>& c) {
         c.operands(f).scalar("boxsize", 0.0).scalar("k", int32_t{5});
       },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 12)\n"
       "Diagnostics:\nWrong scalar data type: expected F32 but got F64"},
      {"attributes not in name order",
       [](CallFrame& f, const SearchCall<float>& c) {
         c.operands(f).scalar("k", int32_t{5}).scalar("boxsize", 0.0f);
       },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 11, 12)\n"
       "Diagnostics:\nAttribute name mismatch: boxsize vs kAttribute name mismatch: k vs "
       "boxsize"},
      {"eight arguments",
       [](CallFrame& f, const SearchCall<float>& c) {
         c.operands(f).arg(c.ilist_ids.data(), {4}).scalar("boxsize", 0.0f).scalar("k", int32_t{5});
       },
       "[execute] Wrong number of arguments: expected 7 but got 8"},
      {"no attributes",
       [](CallFrame& f, const SearchCall<float>& c) { c.operands(f); },
       "[execute] Wrong number of attributes: expected 2 but got 0"},
  };
  for (const MalformedCase& m : cases) {
    kessor_cpu::clear_recorded_work();
    SearchCall<float> c(3);
    CallFrame frame;
    m.shape(frame, c);
    const Outcome outcome = xla_standin::Call(KnnLeaf2LeafFFI, frame);
    EXPECT_EQ(outcome.code, 3) << m.why;
    EXPECT_EQ(outcome.message, m.message) << m.why;
    EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << m.why;
  }
}

// --- the dispatch table -----------------------------------------------------------------

TEST_F(Leaf2LeafFFITest, UnsupportedDimOrTypeIsAnInternalError) {
  static_assert(sizeof(kUnsupported) - 1 == 328);
  struct Case {
    const char* why;
    int dim;
    XLA_FFI_DataType type;
  };
  const Case cases[] = {{"dim 11", 11, XLA_FFI_DataType_F32},
                        {"dim 1", 1, XLA_FFI_DataType_F32},
                        {"F16", 3, XLA_FFI_DataType_F16}};
  for (const Case& u : cases) {
    kessor_cpu::clear_recorded_work();
    SearchCall<float> c(3);
    c.args[4].dims = {2, u.dim};
    c.args[4].type = u.type;
    c.args[6].dims = {2, u.dim};
    c.args[6].type = u.type;
    const Outcome outcome = c.call(5);
    EXPECT_EQ(outcome.code, 13) << u.why;
    EXPECT_EQ(outcome.message, kUnsupported) << u.why;
    EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << u.why;
  }
}

// Source points of shape (0, 3): the key is (3, F32) and the launcher runs;
// with empty source leaves every slot is unfilled.
TEST_F(Leaf2LeafFFITest, NoSourcePointsStillRunsTheLauncher) {
  SearchCall<float> c(3);
  c.src_leaf_offsets = {0, 0, 0};
  c.args[4].dims = {0, 3};
  ASSERT_TRUE(c.call(5).ok());
  ASSERT_EQ(kessor_cpu::recorded_work().size(), 1u);
  EXPECT_EQ(kessor_cpu::recorded_work()[0].kernel, width8(3, false));
  for (int j = 0; j < 25; ++j) {
    EXPECT_EQ(c.idx[j], -1);
    EXPECT_TRUE(std::isinf(c.dist[j]));
  }
}

// --- counts and the error mapping ----------------------------------------------------------

// Input 5 of one element, or of rank 0, means no query leaves: with k >= 1 the
// empty grid is refused and reported; with k <= 0 nothing is enqueued.
TEST_F(Leaf2LeafFFITest, NoQueryLeaves) {
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1}, std::vector<int64_t>{}}) {
    for (const int k : {1, 5, 40}) {
      kessor_cpu::clear_recorded_work();
      SearchCall<double> c(2);
      c.args[5].dims = shape;
      const Outcome outcome = c.call(k);
      EXPECT_EQ(outcome.code, 13);
      EXPECT_EQ(outcome.message, "CUDA error: invalid configuration argument");
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the handler cleared the error";
      EXPECT_EQ(kessor_cpu::recorded_work().size(), k > 32 ? 3u : 1u);
    }
    for (const int k : {0, -5}) {
      kessor_cpu::clear_recorded_work();
      SearchCall<double> c(2);
      c.args[5].dims = shape;
      EXPECT_TRUE(c.call(k).ok());
      EXPECT_TRUE(kessor_cpu::recorded_work().empty());
    }
  }
}

// k <= 0: success, nothing enqueued, no buffer changed, whatever the result
// lengths.
TEST_F(Leaf2LeafFFITest, NonPositiveKEnqueuesNothing) {
  for (const int k : {0, -1, INT32_MIN}) {
    kessor_cpu::clear_recorded_work();
    SearchCall<float> c(3);
    c.rets[0].dims = {0};
    c.rets[1].dims = {0};
    c.rets[2].dims = {0};
    EXPECT_TRUE(c.call(k).ok());
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
    EXPECT_EQ(c.dist, std::vector<float>(200, -2.0f));
    EXPECT_EQ(c.idx, std::vector<int>(200, -2));
  }
}

TEST_F(Leaf2LeafFFITest, ErrorLeftPendingByAnEarlierCallIsReportedAndCleared) {
  int word = 0;
  cudaMemcpyAsync(&word, &word, sizeof word, static_cast<cudaMemcpyKind>(9), nullptr);
  SearchCall<float> c(3);
  const Outcome outcome = c.call(5);
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(outcome.message, "CUDA error: invalid copy direction for memcpy");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(c.call(5).ok()) << "a following valid call succeeds";
}

// --- buffer checks ------------------------------------------------------------------------

// Calls that break what the passes rely on are refused with code 3 before
// anything is enqueued; each message names the buffer, what was expected and
// what was given.
struct BufferCase {
  const char* why;
  int k;
  void (*change)(SearchCall<double>&);
  std::string message;
};

TEST_F(Leaf2LeafFFITest, BuffersThatBreakTheLimitsAreRefused) {
  using C = SearchCall<double>;
  const BufferCase cases[] = {
      {"k above 2^31 - 32", 2147483617, [](C&) {},
       "KnnLeaf2Leaf: attribute k is 2147483617; expected at most 2147483616"},
      {"k of INT32_MAX", INT32_MAX, [](C&) {},
       "KnnLeaf2Leaf: attribute k is 2147483647; expected at most 2147483616"},
      {"source points of rank 1", 5, [](C& c) { c.args[4].dims = {21}; },
       "KnnLeaf2Leaf: input 4 (src_pos) has rank 1; expected 2 (points, dim)"},
      {"source points of rank 3", 5, [](C& c) { c.args[4].dims = {7, 3, 1}; },
       "KnnLeaf2Leaf: input 4 (src_pos) has rank 3; expected 2 (points, dim)"},
      {"query points of rank 1", 5, [](C& c) { c.args[6].dims = {15}; },
       "KnnLeaf2Leaf: input 6 (qry_pos) has rank 1; expected 2 (points, dim)"},
      {"empty query-leaf offsets", 5, [](C& c) { c.args[5].dims = {0}; },
       "KnnLeaf2Leaf: input 5 (qry_leaf_offsets) holds 0 elements; expected at least 1 (one "
       "offset more than query leaves)"},
      {"more query leaves than a grid holds", 5,
       [](C& c) { c.args[5].dims = {int64_t{1} << 31, 2}; },
       "KnnLeaf2Leaf: the number of query leaves is 4294967295; expected 0 to 2147483647"},
      {"query points of another dim", 5, [](C& c) { c.args[6].dims = {3, 5}; },
       "KnnLeaf2Leaf: input 6 (qry_pos) has dim 5; expected 3 (the dim of input 4, src_pos)"},
      {"query points of another type", 5, [](C& c) { c.args[6].type = XLA_FFI_DataType_F32; },
       "KnnLeaf2Leaf: input 6 (qry_pos) has element type F32; expected F64"},
      {"distances of another type", 5, [](C& c) { c.rets[0].type = XLA_FFI_DataType_F32; },
       "KnnLeaf2Leaf: result 0 (dist_out) has element type F32; expected F64"},
      {"indices of another type", 5, [](C& c) { c.rets[1].type = XLA_FFI_DataType_S64; },
       "KnnLeaf2Leaf: result 1 (idx_out) has element type S64; expected S32"},
      {"short distances", 40, [](C& c) { c.rets[0].dims = {5, 39}; },
       "KnnLeaf2Leaf: result 0 (dist_out) holds 195 elements; expected at least 200 (query "
       "points times k)"},
      {"short indices", 8, [](C& c) { c.rets[1].dims = {39}; },
       "KnnLeaf2Leaf: result 1 (idx_out) holds 39 elements; expected at least 40 (query points "
       "times k)"},
      {"records for four query points", 33, [](C& c) { c.rets[2].dims = {4, 16}; },
       "KnnLeaf2Leaf: result 2 (rmin_scratch) holds 64 bytes; expected at least 80 (query "
       "points times 16-byte records, as k > 32)"},
      {"records as F32 elements", 40,
       [](C& c) {
         c.rets[2].type = XLA_FFI_DataType_F32;
         c.rets[2].dims = {19};
       },
       "KnnLeaf2Leaf: result 2 (rmin_scratch) holds 76 bytes; expected at least 80 (query "
       "points times 16-byte records, as k > 32)"},
  };
  for (const BufferCase& b : cases) {
    kessor_cpu::clear_recorded_work();
    SearchCall<double> c(3);
    b.change(c);
    const Outcome outcome = c.call(b.k);
    EXPECT_EQ(outcome.code, 3) << b.why;
    EXPECT_EQ(outcome.message, b.message) << b.why;
    EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << b.why;
    EXPECT_EQ(c.idx, std::vector<int>(200, -2)) << b.why;
  }
}

// Records are needed only when k > 32: with k <= 32 the third result may be
// empty; the records of float searches take 8 bytes.
TEST_F(Leaf2LeafFFITest, RecordsAreCheckedOnlyWhenUsed) {
  {
    SearchCall<double> c(3);
    c.rets[2].dims = {0};
    EXPECT_TRUE(c.call(32).ok());
  }
  {
    SearchCall<float> c(3);
    c.rets[2].dims = {40};
    EXPECT_TRUE(c.call(33).ok());
    c.rets[2].dims = {39};
    const Outcome outcome = c.call(33);
    EXPECT_EQ(outcome.code, 3);
    EXPECT_EQ(outcome.message,
              "KnnLeaf2Leaf: result 2 (rmin_scratch) holds 39 bytes; expected at least 40 (query "
              "points times 8-byte records, as k > 32)");
  }
}

// Calls from several threads at once, over different (dim, element type)
// pairs: the table is built once and each call reaches its own launcher.
TEST_F(Leaf2LeafFFITest, ConcurrentCallsReachTheirOwnLaunchers) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      const int dim = t % 2 == 0 ? 2 : 10;
      const bool is_double = t % 4 >= 2;
      for (int i = 0; i < 10; ++i) {
        kessor_cpu::clear_recorded_work();
        bool ok = false;
        if (is_double) {
          SearchCall<double> c(dim);
          ok = c.call(5).ok() && c.direct(5).second == std::vector<int>(c.idx.begin(), c.idx.begin() + 25);
        } else {
          SearchCall<float> c(dim);
          ok = c.call(5).ok() && c.direct(5).second == std::vector<int>(c.idx.begin(), c.idx.begin() + 25);
        }
        const auto& work = kessor_cpu::recorded_work();
        ok = ok && work.size() == 2 && work[0].kernel == width8(dim, is_double);
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
