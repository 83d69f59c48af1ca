// KnnLeaf2LeafFFI through the stand-in XLA runtime: the whole road to the
// launcher, the dispatch over (dim, element type), the binding's rejections,
// the error mapping, every check the handler makes before anything is
// enqueued, and every documented limit accepted at its value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "expect_refused.h"
#include "ffi/handlers.h"
#include "instrumented_build.h"
#include "leaf2leaf/knn_leaf2leaf.h"
#include "valid_calls.h"
#include "xla_standin.h"

namespace {

using kessor::RminInfo;
using valid_calls::Attribute;
using valid_calls::LeafCall;
using xla_standin::CallFrame;
using xla_standin::Outcome;

const char kUnsupported[] =
    "\nUnsupported template parameter combination for (dim, tvec) in KnnLeaf2LeafFFIHost -- "
    "Only supporting:\n(2, float), (2, double), (3, float), (3, double), (4, float), (4, "
    "double), (5, float), (5, double), (6, float), (6, double), (7, float), (7, double), (8, "
    "float), (8, double), (9, float), (9, double), (10, float), (10, double)";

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

// The same search by the launcher directly, into fresh result buffers.
template <typename T>
std::pair<std::vector<T>, std::vector<int>> direct(const LeafCall<T>& c) {
  const auto& l = c.leaves;
  const int64_t q = l.num_qry_points();
  std::vector<T> d(q * c.k, T(-2));
  std::vector<int> i(q * c.k, -2);
  std::vector<RminInfo<T>> r(q);
  const KnnLeaf2LeafFn launchers[] = {KnnLeaf2Leaf<2, T>, KnnLeaf2Leaf<3, T>, KnnLeaf2Leaf<4, T>,
                                      KnnLeaf2Leaf<5, T>, KnnLeaf2Leaf<6, T>, KnnLeaf2Leaf<7, T>,
                                      KnnLeaf2Leaf<8, T>, KnnLeaf2Leaf<9, T>, KnnLeaf2Leaf<10, T>};
  EXPECT_EQ(launchers[l.dim - 2](nullptr, l.list_offsets.data(), l.list_ids.data(),
                                 l.list_keys.data(), l.src_leaf_offsets.data(), l.src_pos.data(),
                                 l.qry_leaf_offsets.data(), l.qry_pos.data(), d.data(), i.data(),
                                 r.data(), c.k, c.boxsize, l.qry_leaf_offsets.size() - 1, q),
            "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return {d, i};
}

// --- the whole road ---------------------------------------------------------------------

template <typename T>
void check_whole_road(int dim, int k, float boxsize) {
  SCOPED_TRACE("dim " + std::to_string(dim) + ", k " + std::to_string(k));
  kessor_cpu::clear_recorded_work();
  LeafCall<T> c(dim, k, boxsize);
  const Outcome outcome = c.run();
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
  EXPECT_EQ(c.mismatch(), "");
  const auto [dist, idx] = direct(c);
  EXPECT_EQ(c.dist.values(), dist);
  EXPECT_EQ(c.idx.values(), idx);
  EXPECT_TRUE(c.guards_intact());
}

TEST_F(Leaf2LeafFFITest, SearchesThroughTheWholeRoad) {
  check_whole_road<float>(3, 5, 0.0f);
  check_whole_road<float>(2, 40, 3.0f);
  check_whole_road<double>(10, 8, 0.0f);
  check_whole_road<double>(3, 40, 2.5f);
}

TEST_F(Leaf2LeafFFITest, MetadataRequestIsAnsweredWithoutSearching) {
  LeafCall<float> c;
  CallFrame frame;
  c.call.build(frame).metadata_request();
  const Outcome outcome = xla_standin::Call(KnnLeaf2LeafFFI, frame);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(frame.metadata().major_version, 0);
  EXPECT_EQ(frame.metadata().minor_version, 3);
  EXPECT_EQ(frame.metadata().traits, 1u);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  EXPECT_EQ(c.idx.get(0), -2);
}

// --- the binding --------------------------------------------------------------------------

struct Malformed {
  const char* why;
  void (*change)(LeafCall<float>&);
  std::string message;
};

TEST_F(Leaf2LeafFFITest, BindingRejectsMalformedFrames) {
  const Malformed cases[] = {
      {"k as S64", [](LeafCall<float>& c) { c.call.set("k", int64_t{5}); },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 11)\n"
       "Diagnostics:\nWrong scalar data type: expected S32 but got S64"},
      {"boxsize as F64", [](LeafCall<float>& c) { c.call.set("boxsize", 0.0); },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 12)\n"
       "Diagnostics:\nWrong scalar data type: expected F32 but got F64"},
      {"attributes not in name order",
       [](LeafCall<float>& c) {
         c.call.sort_attributes = false;
         c.call.attrs = {Attribute::scalar("k", int32_t{5}), Attribute::scalar("boxsize", 0.0f)};
       },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 11, 12)\n"
       "Diagnostics:\nAttribute name mismatch: boxsize vs kAttribute name mismatch: k vs "
       "boxsize"},
      {"eight arguments", [](LeafCall<float>& c) { c.call.args.push_back(c.call.args[1]); },
       "[execute] Wrong number of arguments: expected 7 but got 8"},
      {"no attributes", [](LeafCall<float>& c) { c.call.attrs.clear(); },
       "[execute] Wrong number of attributes: expected 2 but got 0"},
  };
  for (const Malformed& m : cases) {
    SCOPED_TRACE(m.why);
    LeafCall<float> c;
    m.change(c);
    expect_refused(c, 3, m.message);
  }
}

// --- every check before anything is enqueued ------------------------------------------------

// One row a check: the row breaks the valid call (dim 3 double, five query
// points, k as given) in that one way and meets exactly that refusal,
// before anything is enqueued (expect_refused.h). In the order the handler
// checks.
struct Refusal {
  const char* check;
  int k;
  void (*breaks)(LeafCall<double>&);
  int code;
  std::string message;
};

TEST_F(Leaf2LeafFFITest, EveryCheckRefusesWhatItGuards) {
  using C = LeafCall<double>;
  const auto U32 = XLA_FFI_DataType_U32, S32 = XLA_FFI_DataType_S32, F32 = XLA_FFI_DataType_F32;
  const Refusal table[] = {
      {"k within the pass counter's range", 5,
       [](C& c) { c.call.set("k", int32_t{2147483617}); }, 3,
       "KnnLeaf2Leaf: attribute k is 2147483617; expected 0 to 2147483616"},
      // A negative k: before its refusal the call succeeded and wrote nothing.
      {"k from 0", 5, [](C& c) { c.call.set("k", int32_t{-1}); }, 3,
       "KnnLeaf2Leaf: attribute k is -1; expected 0 to 2147483616"},
      {"k from 0: the least int32", 5, [](C& c) { c.call.set("k", int32_t{INT32_MIN}); }, 3,
       "KnnLeaf2Leaf: attribute k is -2147483648; expected 0 to 2147483616"},
      {"rank of input 4", 5, [](C& c) { c.call.args[4].dims = {7, 3, 1}; }, 3,
       "KnnLeaf2Leaf: input 4 (src_pos) has rank 3; expected 2 (points, dim)"},
      {"rank of input 6", 5, [](C& c) { c.call.args[6].dims = {15}; }, 3,
       "KnnLeaf2Leaf: input 6 (qry_pos) has rank 1; expected 2 (points, dim)"},
      // Rank 0: no extents at all to read a dim or a count from.
      {"rank of input 4: none", 5, [](C& c) { c.call.args[4].dims = {}; }, 3,
       "KnnLeaf2Leaf: input 4 (src_pos) has rank 0; expected 2 (points, dim)"},
      {"rank of input 6: none", 5, [](C& c) { c.call.args[6].dims = {}; }, 3,
       "KnnLeaf2Leaf: input 6 (qry_pos) has rank 0; expected 2 (points, dim)"},
      {"shape of input 4", 5, [](C& c) { c.call.args[4].dims = {-1, 3}; }, 3,
       "KnnLeaf2Leaf: input 4 (src_pos) has a shape that no buffer can have (a negative "
       "extent, or more elements than 64 bits count)"},
      {"shape of input 6", 5, [](C& c) { c.call.args[6].dims = {-1, 3}; }, 3,
       "KnnLeaf2Leaf: input 6 (qry_pos) has a shape that no buffer can have (a negative "
       "extent, or more elements than 64 bits count)"},
      {"input 5 holds an offset", 5, [](C& c) { c.call.args[5].dims = {0}; }, 3,
       "KnnLeaf2Leaf: input 5 (qry_leaf_offsets) holds 0 elements; expected at least 1 (one "
       "offset more than query leaves)"},
      {"query leaves within a grid", 5,
       [](C& c) { c.call.args[5].dims = {int64_t{1} << 31, 2}; }, 3,
       "KnnLeaf2Leaf: the number of query leaves is 4294967295; expected 0 to 2147483647"},
      {"dispatch: dim 11", 5,
       [](C& c) {
         c.call.args[4].dims = {1, 11};
         c.call.args[6].dims = {1, 11};
       },
       13, kUnsupported},
      {"dispatch: dim 1", 5,
       [](C& c) {
         c.call.args[4].dims = {21, 1};
         c.call.args[6].dims = {15, 1};
       },
       13, kUnsupported},
      {"dispatch: a dim whose low 32 bits are 3", 5,
       [](C& c) {
         c.call.args[4].dims = {0, (int64_t{1} << 32) + 3};
         c.call.args[6].dims = {0, (int64_t{1} << 32) + 3};
       },
       13, kUnsupported},
      {"dispatch: F16 points", 5,
       [](C& c) {
         c.call.args[4].type = XLA_FFI_DataType_F16;
         c.call.args[6].type = XLA_FFI_DataType_F16;
       },
       13, kUnsupported},
      {"dim of input 6", 5, [](C& c) { c.call.args[6].dims = {3, 5}; }, 3,
       "KnnLeaf2Leaf: input 6 (qry_pos) has dim 5; expected 3 (the dim of input 4, src_pos)"},
      // Element types: one of the same width would be read as the right one
      // without a word.
      {"type of input 0", 5, [](C& c) { c.call.args[0].type = U32; }, 3,
       "KnnLeaf2Leaf: input 0 (ilist_offsets) has element type U32; expected S32"},
      {"type of input 1", 5, [](C& c) { c.call.args[1].type = U32; }, 3,
       "KnnLeaf2Leaf: input 1 (ilist_ids) has element type U32; expected S32"},
      {"type of input 2", 5, [](C& c) { c.call.args[2].type = S32; }, 3,
       "KnnLeaf2Leaf: input 2 (ilist_keys) has element type S32; expected F32"},
      {"type of input 3", 5, [](C& c) { c.call.args[3].type = F32; }, 3,
       "KnnLeaf2Leaf: input 3 (src_leaf_offsets) has element type F32; expected S32"},
      {"type of input 5", 5, [](C& c) { c.call.args[5].type = U32; }, 3,
       "KnnLeaf2Leaf: input 5 (qry_leaf_offsets) has element type U32; expected S32"},
      {"type of input 6", 5, [](C& c) { c.call.args[6].type = XLA_FFI_DataType_S64; }, 3,
       "KnnLeaf2Leaf: input 6 (qry_pos) has element type S64; expected F64"},
      {"type of result 0", 5, [](C& c) { c.call.rets[0].type = XLA_FFI_DataType_U64; }, 3,
       "KnnLeaf2Leaf: result 0 (dist_out) has element type U64; expected F64"},
      {"type of result 1", 5, [](C& c) { c.call.rets[1].type = U32; }, 3,
       "KnnLeaf2Leaf: result 1 (idx_out) has element type U32; expected S32"},
      // Lengths from the counts.
      {"length of result 0", 40, [](C& c) { c.call.rets[0].dims = {5, 39}; }, 3,
       "KnnLeaf2Leaf: result 0 (dist_out) holds 195 elements; expected at least 200 (query "
       "points times k)"},
      {"length of result 0: query points times k beyond 64 bits", 5,
       [](C& c) { c.call.args[6].dims = {int64_t{1} << 61, 3}; }, 3,
       "KnnLeaf2Leaf: result 0 (dist_out) holds 25 elements; expected at least "
       "9223372036854775807 (query points times k)"},
      {"shape of result 0, with k = 0", 0, [](C& c) { c.call.rets[0].dims = {-3}; }, 3,
       "KnnLeaf2Leaf: result 0 (dist_out) has a shape that no buffer can have (a negative "
       "extent, or more elements than 64 bits count)"},
      {"length of result 1", 8, [](C& c) { c.call.rets[1].dims = {39}; }, 3,
       "KnnLeaf2Leaf: result 1 (idx_out) holds 39 elements; expected at least 40 (query points "
       "times k)"},
      {"length of input 0", 5, [](C& c) { c.call.args[0].dims = {2}; }, 3,
       "KnnLeaf2Leaf: input 0 (ilist_offsets) holds 2 elements; expected at least 3 (one "
       "offset more than query leaves)"},
      {"shape of input 1", 5, [](C& c) { c.call.args[1].dims = {-3}; }, 3,
       "KnnLeaf2Leaf: input 1 (ilist_ids) has a shape that no buffer can have (a negative "
       "extent, or more elements than 64 bits count)"},
      {"length of input 2", 5, [](C& c) { c.call.args[2].dims = {3}; }, 3,
       "KnnLeaf2Leaf: input 2 (ilist_keys) holds 3 elements; expected at least 4 (one key per "
       "entry of input 1)"},
      {"input 3 holds an offset", 5, [](C& c) { c.call.args[3].dims = {0}; }, 3,
       "KnnLeaf2Leaf: input 3 (src_leaf_offsets) holds 0 elements; expected at least 1 (one "
       "offset more than source leaves)"},
      {"bytes of result 2, as k > 32", 33, [](C& c) { c.call.rets[2].dims = {4, 16}; }, 3,
       "KnnLeaf2Leaf: result 2 (rmin_scratch) holds 64 bytes; expected at least 80 (query "
       "points times 16-byte records, as k > 32)"},
      {"bytes of result 2 counted from its element type", 40,
       [](C& c) {
         c.call.rets[2].type = F32;
         c.call.rets[2].dims = {19};
       },
       3,
       "KnnLeaf2Leaf: result 2 (rmin_scratch) holds 76 bytes; expected at least 80 (query "
       "points times 16-byte records, as k > 32)"},
      {"bytes of result 2 of a type code the header does not know", 40,
       [](C& c) { c.call.rets[2].type = static_cast<XLA_FFI_DataType>(35); }, 3,
       "KnnLeaf2Leaf: result 2 (rmin_scratch) holds 0 bytes; expected at least 80 (query "
       "points times 16-byte records, as k > 32)"},
  };
  for (const Refusal& row : table) {
    SCOPED_TRACE(row.check);
    LeafCall<double> c(3, row.k);
    row.breaks(c);
    expect_refused(c, row.code, row.message);
  }
}

// One row a documented limit: the valid call (dim 3 double, five query
// points, k as given) changed to take that limit's value, which every check
// must let through (expect_refused.h). Where the work at the limit would take
// too long, the row keeps it empty: k = 0 asks for nothing, and with no query
// leaves every pass is a launch of no blocks, which the runtime refuses after
// the handler has passed the call on.
struct Limit {
  const char* limit;
  int k;
  void (*sets)(LeafCall<double>&);
  int code;
  std::string message;
  bool release_only = false;  // too many launches for an instrumented build
};

TEST_F(Leaf2LeafFFITest, EveryLimitIsAccepted) {
  using C = LeafCall<double>;
  const Limit table[] = {
      {"k = 0", 0, [](C&) {}, 0, ""},
      // 67,108,863 passes, each refused for its empty grid: some 3 s in a
      // Release build, 100 s under the sanitizers.
      {"k = 2^31 - 32", 5,
       [](C& c) {
         c.call.set("k", int32_t{2147483616});
         c.call.args[5].dims = {1};     // no query leaves
         c.call.args[6].dims = {0, 3};  // and no query points: no slots, no records
       },
       13, "CUDA error: invalid configuration argument", true},
      {"query leaves: 2^31 - 1, with k = 0", 0,
       [](C& c) {
         c.call.args[5].dims = {int64_t{1} << 31};
         c.call.args[0].dims = {int64_t{1} << 31};
       },
       0, ""},
  };
  for (const Limit& row : table) {
    if (row.release_only && instrumented_build()) continue;
    SCOPED_TRACE(row.limit);
    LeafCall<double> c(3, row.k);
    row.sets(c);
    const auto before = c.results();
    expect_accepted(c, row.code, row.message);
    if (row.code != 0) {
      EXPECT_TRUE(c.results() == before) << "work for no query points wrote a result";
    }
  }
}

// Records are needed only when k > 32: with k <= 32 the third result may be
// empty, or even of a shape no buffer can have when there are no query
// points; the records of float searches take 8 bytes; a record buffer whose
// bytes overflow 64 bits counts as large enough.
TEST_F(Leaf2LeafFFITest, RecordsAreCheckedOnlyWhenUsed) {
  {
    LeafCall<double> c(3, 32);
    c.call.rets[2].dims = {0};
    EXPECT_TRUE(c.run().ok());
  }
  {
    LeafCall<float> c(3, 33);
    c.call.rets[2].dims = {40};
    EXPECT_TRUE(c.run().ok());
    c.call.rets[2].dims = {39};
    const Outcome outcome = c.run();
    EXPECT_EQ(outcome.code, 3);
    EXPECT_EQ(outcome.message,
              "KnnLeaf2Leaf: result 2 (rmin_scratch) holds 39 bytes; expected at least 40 (query "
              "points times 8-byte records, as k > 32)");
  }
  {
    LeafCall<double> c(3, 40);
    c.call.rets[2].dims = {int64_t{1} << 62};  // 2^65 bits of U8
    const Outcome outcome = c.run();
    EXPECT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_EQ(c.mismatch(), "");
  }
  {
    // No query points need no records, whatever their shape.
    LeafCall<double> c(3, 40);
    c.call.args[6].dims = {0, 3};
    c.call.rets[2].type = XLA_FFI_DataType_F32;
    c.call.rets[2].dims = {-3};
    EXPECT_TRUE(c.run().ok());
  }
}

// Source points of shape (0, 3): the key is (3, F32) and the launcher runs;
// with empty source leaves every slot is unfilled.
TEST_F(Leaf2LeafFFITest, NoSourcePointsStillRunsTheLauncher) {
  LeafCall<float> c;
  c.src_leaf_offsets.set(1, 0);
  c.src_leaf_offsets.set(2, 0);
  c.call.args[4].dims = {0, 3};
  ASSERT_TRUE(c.run().ok());
  ASSERT_EQ(kessor_cpu::recorded_work().size(), 1u);
  EXPECT_EQ(kessor_cpu::recorded_work()[0].kernel, width8(3, false));
  for (int j = 0; j < 25; ++j) {
    EXPECT_EQ(c.idx.get(j), -1);
    EXPECT_TRUE(std::isinf(c.dist.get(j)));
  }
}

// --- counts and the error mapping ----------------------------------------------------------

// Input 5 of one element, or of rank 0, means no query leaves: with k >= 1 the
// empty grid is refused and reported; with k = 0 nothing is enqueued.
TEST_F(Leaf2LeafFFITest, NoQueryLeaves) {
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1}, std::vector<int64_t>{}}) {
    for (const int k : {1, 5, 40}) {
      kessor_cpu::clear_recorded_work();
      LeafCall<double> c(2, k);
      c.call.args[5].dims = shape;
      const Outcome outcome = c.run();
      EXPECT_EQ(outcome.code, 13);
      EXPECT_EQ(outcome.message, "CUDA error: invalid configuration argument");
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the handler cleared the error";
      EXPECT_EQ(kessor_cpu::recorded_work().size(), k > 32 ? 3u : 1u);
    }
    kessor_cpu::clear_recorded_work();
    LeafCall<double> c(2, 0);
    c.call.args[5].dims = shape;
    EXPECT_TRUE(c.run().ok());
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  }
}

// k = 0: success, nothing enqueued, no buffer changed, whatever the result
// lengths; a negative k is refused whatever they are.
TEST_F(Leaf2LeafFFITest, ZeroKEnqueuesNothing) {
  LeafCall<float> c(3, 0);
  for (auto& result : c.call.rets) result.dims = {0};
  EXPECT_TRUE(c.run().ok());
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  EXPECT_EQ(c.records.values(), std::vector<unsigned char>(40, 0xEE));
  EXPECT_TRUE(c.guards_intact());
  c.call.set("k", int32_t{-1});
  expect_refused(c, 3, "KnnLeaf2Leaf: attribute k is -1; expected 0 to 2147483616");
}

// Longer results than q x k are accepted; the search writes q rows of k
// from the start of each.
TEST_F(Leaf2LeafFFITest, ResultsAreWrittenAsRowsOfKFromTheStart) {
  LeafCall<float> wide(3, 4), exact(3, 3);
  wide.call.set("k", int32_t{3});
  ASSERT_TRUE(wide.run().ok());
  ASSERT_TRUE(exact.run().ok());
  std::vector<int> rows_of_3 = exact.idx.values();
  rows_of_3.resize(20, -2);
  EXPECT_EQ(wide.idx.values(), rows_of_3);
}

TEST_F(Leaf2LeafFFITest, ErrorLeftPendingByAnEarlierCallIsReportedAndCleared) {
  int word = 0;
  cudaMemcpyAsync(&word, &word, sizeof word, static_cast<cudaMemcpyKind>(9), nullptr);
  LeafCall<float> c;
  const Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(outcome.message, "CUDA error: invalid copy direction for memcpy");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(c.run().ok()) << "a following valid call succeeds";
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
          LeafCall<double> c(dim, 5);
          ok = c.run().ok() && direct(c).second == c.idx.values();
        } else {
          LeafCall<float> c(dim, 5);
          ok = c.run().ok() && direct(c).second == c.idx.values();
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
