// KnnNode2NodeFFI through the stand-in XLA runtime: the whole road to the
// driver, the dispatch over (dim, element type), the counts read from the
// shapes, the binding's rejections, every check the handler makes before
// anything is enqueued, every documented limit accepted at its value, k = 0,
// and the error mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/device.h"
#include "expect_refused.h"
#include "ffi/handlers.h"
#include "node2node/knn_node2node.h"
#include "node2node_reference.h"
#include "valid_calls.h"
#include "xla_standin.h"

namespace {

namespace ref = node2node_reference;
using valid_calls::Attribute;
using valid_calls::NodeCall;
using xla_standin::CallFrame;
using xla_standin::Outcome;

const std::string kUnsupported =
    "\nUnsupported template parameter combination for (dim, tvec) in KnnNode2NodeFFIHost -- "
    "Only supporting:\n(2, float), (2, double), (3, float), (3, double), (4, float), (4, "
    "double), (5, float), (5, double), (6, float), (6, double), (7, float), (7, double), (8, "
    "float), (8, double), (9, float), (9, double), (10, float), (10, double)";

constexpr int64_t k2To31 = int64_t{1} << 31;

// A small random tree of five groups whose keys are lower bounds.
template <int dim, typename T>
ref::Tree<dim, T> small_tree(uint32_t seed = 3) {
  ref::RandomTreeShape shape;
  shape.num_groups = 5;
  shape.max_group_size = 12;
  return ref::random_tree<dim, T>(seed, shape);
}

// The node-to-node call on a small random tree, with room for 4096 entries.
template <int dim, typename T>
struct TreeCall : NodeCall<dim, T> {
  explicit TreeCall(int k = 8, uint64_t blocksize_fill = 64, uint32_t seed = 3)
      : NodeCall<dim, T>(small_tree<dim, T>(seed), k, 4096, blocksize_fill, 64) {}
};

class Node2NodeFFITest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    kessor_cpu::clear_recorded_work();
  }
};

// First: the first calls of the process build the handler object and the
// dispatch table once, each call reaching its own driver instance.
TEST_F(Node2NodeFFITest, ConcurrentFirstCallsWithDifferentInstances) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 5; ++i) {
        bool ok;
        if (t % 2 == 0) {
          TreeCall<3, float> c(8, 64, t);
          ok = c.run().ok() && c.mismatch().empty() &&
               kessor_cpu::recorded_work()[1].kernel ==
                   reinterpret_cast<const void*>(KnnNode2NodeFindRmax<8, 3, float>);
        } else {
          TreeCall<7, double> c(8, 64, t);
          ok = c.run().ok() && c.mismatch().empty() &&
               kessor_cpu::recorded_work()[1].kernel ==
                   reinterpret_cast<const void*>(KnnNode2NodeFindRmax<8, 7, double>);
        }
        kessor_cpu::clear_recorded_work();
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// The whole road gives what the driver gives when called directly.
TEST_F(Node2NodeFFITest, WholeRoadMatchesTheDriver) {
  TreeCall<3, float> via_handler(20, 96);
  const Outcome outcome = via_handler.run();
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  ASSERT_EQ(kessor_cpu::recorded_work().size(), 6u);
  EXPECT_EQ(kessor_cpu::recorded_work()[1].kernel,
            reinterpret_cast<const void*>(KnnNode2NodeFindRmax<16, 3, float>));
  EXPECT_EQ(via_handler.mismatch(), "");
  EXPECT_TRUE(via_handler.guards_intact());

  const auto& t = via_handler.tree;
  std::vector<float> rmax2(t.num_nodes(), -1), keys(4096, -1);
  std::vector<int> offsets(t.num_nodes() + 1, -1), ids(4096, -1);
  const std::string error = KnnNode2Node<3, float>(
      nullptr, t.row_offsets.data(), t.row_ids.data(), t.row_keys.data(),
      t.group_offsets.data(), t.nodes.data(), t.node_counts.data(), rmax2.data(),
      offsets.data(), ids.data(), keys.data(), 20, 96, 64, 0.0f, t.num_groups(),
      t.num_nodes(), ids.size());
  ASSERT_EQ(error, "");
  EXPECT_EQ(via_handler.rmax2.values(), rmax2);
  EXPECT_EQ(via_handler.offsets.values(), offsets);
  const int total = offsets.back();
  EXPECT_GT(total, 0);
  const std::vector<int> handler_ids = via_handler.ids.values();
  EXPECT_EQ(std::vector<int>(handler_ids.begin(), handler_ids.begin() + total),
            std::vector<int>(ids.begin(), ids.begin() + total));
  EXPECT_EQ(via_handler.keys.values(), keys);
}

TEST_F(Node2NodeFFITest, MetadataRequest) {
  NodeCall<3, float> c;
  CallFrame frame;
  c.call.build(frame).metadata_request();
  const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(frame.metadata().major_version, 0);
  EXPECT_EQ(frame.metadata().minor_version, 3);
  EXPECT_EQ(frame.metadata().traits, 1u);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
}

TEST_F(Node2NodeFFITest, DimTenDoubleReachesItsDriver) {
  TreeCall<10, double> c(40, 32);
  const Outcome outcome = c.run();
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(c.mismatch(), "");
  EXPECT_EQ(kessor_cpu::recorded_work()[1].kernel,
            reinterpret_cast<const void*>(KnnNode2NodeFindRmax<32, 10, double>));
  EXPECT_EQ(kessor_cpu::recorded_work()[1].shared_bytes, 32u * 164);
}

// Counts from the shapes: rank 0 counts one element; (4, 1) counts four.
TEST_F(Node2NodeFFITest, CountsFromTheShapes) {
  {
    // group_offsets of rank 0: no groups, so empty grids.
    TreeCall<2, float> c;
    c.call.args[3].dims = {};
    const Outcome outcome = c.run();
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "CUDA error: invalid configuration argument");
    EXPECT_EQ(kessor_cpu::recorded_work()[1].grid.x, 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  {
    // group_offsets of shape (num_groups + 1, 1).
    kessor_cpu::clear_recorded_work();
    TreeCall<2, float> c;
    c.call.args[3].dims = {c.tree.num_groups() + 1, 1};
    ASSERT_TRUE(c.run().ok());
    EXPECT_EQ(kessor_cpu::recorded_work()[1].grid.x, static_cast<unsigned>(c.tree.num_groups()));
  }
  {
    // group_offsets of one element: no groups.
    kessor_cpu::clear_recorded_work();
    TreeCall<2, float> c;
    c.call.args[3].dims = {1};
    const Outcome outcome = c.run();
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "CUDA error: invalid configuration argument");
  }
  {
    // ids of rank 0: capacity 1, too small for the prefix sum's scratch.
    kessor_cpu::clear_recorded_work();
    TreeCall<2, float> c;
    c.call.rets[2].dims = {};
    const Outcome outcome = c.run();
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "Scan allocation too small!  Needed: 1023 bytes.Have:4 bytes. ");
    EXPECT_EQ(kessor_cpu::recorded_work().size(), 3u);
  }
}

// An error left by earlier work of the thread reaches XLA as code 13, and is
// cleared; so does a launch the runtime refuses (FillBlockAtItsSharedMemoryBound).
TEST_F(Node2NodeFFITest, DriverOutcomesAreMapped) {
  kessor_cpu::set_last_error(cudaErrorLaunchOutOfResources);
  TreeCall<3, float> c;
  const Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(outcome.message, "CUDA error: too many resources requested for launch");
  EXPECT_TRUE(c.run().ok());
}

// Malformed frames, rejected by the binding with code 3.
struct Malformed {
  const char* why;
  void (*change)(NodeCall<3, float>&);
  std::string message;
};

TEST_F(Node2NodeFFITest, BindingRejections) {
  const Malformed cases[] = {
      {"k as S64", [](NodeCall<3, float>& c) { c.call.set("k", int64_t{8}); },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 11)\n"
       "Diagnostics:\nWrong scalar data type: expected S32 but got S64"},
      {"boxsize as F64", [](NodeCall<3, float>& c) { c.call.set("boxsize", 0.0); },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 14)\n"
       "Diagnostics:\nWrong scalar data type: expected F32 but got F64"},
      {"five arguments", [](NodeCall<3, float>& c) { c.call.args.erase(c.call.args.begin() + 4); },
       "[execute] Wrong number of arguments: expected 6 but got 5"},
      {"five results", [](NodeCall<3, float>& c) { c.call.rets.push_back(c.call.rets[0]); },
       "[execute] Wrong number of results: expected 4 but got 5"},
      {"four attributes",
       [](NodeCall<3, float>& c) { c.call.attrs.erase(c.call.attrs.begin() + 2); },
       "[execute] Wrong number of attributes: expected 5 but got 4 with name(s): "
       "blocksize_fill, boxsize, dim, k"},
  };
  for (const Malformed& m : cases) {
    SCOPED_TRACE(m.why);
    NodeCall<3, float> c;
    m.change(c);
    expect_refused(c, 3, m.message);
  }
}

// One row a check: the row breaks the valid call (one group of two dim-3
// float nodes listing itself, capacity 512) in that one way and meets
// exactly that refusal, before anything is enqueued (expect_refused.h). In
// the order the handler checks; the last row is the driver's.
struct Refusal {
  const char* check;
  void (*breaks)(NodeCall<3, float>&);
  int code;
  std::string message;
};

TEST_F(Node2NodeFFITest, EveryCheckRefusesWhatItGuards) {
  using C = NodeCall<3, float>;
  const auto U32 = XLA_FFI_DataType_U32, S32 = XLA_FFI_DataType_S32, F32 = XLA_FFI_DataType_F32;
  const Refusal table[] = {
      {"dispatch: dim 11", [](C& c) { c.call.set("dim", int32_t{11}); }, 13, kUnsupported},
      {"dispatch: dim 1", [](C& c) { c.call.set("dim", int32_t{1}); }, 13, kUnsupported},
      {"dispatch: dim -3", [](C& c) { c.call.set("dim", int32_t{-3}); }, 13, kUnsupported},
      {"dispatch: dim INT32_MAX", [](C& c) { c.call.set("dim", int32_t{INT32_MAX}); }, 13,
       kUnsupported},
      {"dispatch: F16 nodes", [](C& c) { c.call.args[4].type = XLA_FFI_DataType_F16; }, 13,
       kUnsupported},
      {"dispatch: S32 nodes", [](C& c) { c.call.args[4].type = S32; }, 13, kUnsupported},
      // A negative k: before its refusal the call succeeded.
      {"k from 0", [](C& c) { c.call.set("k", int32_t{-1}); }, 3,
       "KnnNode2Node: attribute k is -1; expected 0 to 2147483647"},
      {"k from 0: the least int32", [](C& c) { c.call.set("k", int32_t{INT32_MIN}); }, 3,
       "KnnNode2Node: attribute k is -2147483648; expected 0 to 2147483647"},
      // Element types: one of the same width would be read as the right one
      // without a word.
      {"type of input 0", [](C& c) { c.call.args[0].type = U32; }, 3,
       "KnnNode2Node: input 0 (ilist_in offsets) has element type U32; expected S32"},
      {"type of input 1", [](C& c) { c.call.args[1].type = U32; }, 3,
       "KnnNode2Node: input 1 (ilist_in ids) has element type U32; expected S32"},
      {"type of input 2", [](C& c) { c.call.args[2].type = S32; }, 3,
       "KnnNode2Node: input 2 (ilist_in keys) has element type S32; expected F32"},
      {"type of input 3", [](C& c) { c.call.args[3].type = U32; }, 3,
       "KnnNode2Node: input 3 (group_offsets) has element type U32; expected S32"},
      {"type of input 5", [](C& c) { c.call.args[5].type = F32; }, 3,
       "KnnNode2Node: input 5 (node_counts) has element type F32; expected S32"},
      {"type of result 0", [](C& c) { c.call.rets[0].type = S32; }, 3,
       "KnnNode2Node: result 0 (rmax2) has element type S32; expected F32"},
      {"type of result 1", [](C& c) { c.call.rets[1].type = U32; }, 3,
       "KnnNode2Node: result 1 (ilist_out offsets) has element type U32; expected S32"},
      {"type of result 2", [](C& c) { c.call.rets[2].type = F32; }, 3,
       "KnnNode2Node: result 2 (ilist_out ids) has element type F32; expected S32"},
      {"type of result 3", [](C& c) { c.call.rets[3].type = S32; }, 3,
       "KnnNode2Node: result 3 (ilist_out keys) has element type S32; expected F32"},
      // Shapes, counts and lengths.
      {"shape of input 1", [](C& c) { c.call.args[1].dims = {-3}; }, 3,
       "KnnNode2Node: input 1 (ilist_in ids) has a shape that no buffer can have (a negative "
       "extent, or more elements than 64 bits count)"},
      {"shape of input 5", [](C& c) { c.call.args[5].dims = {-3}; }, 3,
       "KnnNode2Node: input 5 (node_counts) has a shape that no buffer can have (a negative "
       "extent, or more elements than 64 bits count)"},
      {"shape of result 2", [](C& c) { c.call.rets[2].dims = {-3}; }, 3,
       "KnnNode2Node: result 2 (ilist_out ids) has a shape that no buffer can have (a "
       "negative extent, or more elements than 64 bits count)"},
      {"input 3 holds an offset", [](C& c) { c.call.args[3].dims = {0}; }, 3,
       "KnnNode2Node: input 3 (group_offsets) holds 0 elements; expected at least 1 (one "
       "offset more than groups)"},
      {"groups within int32", [](C& c) { c.call.args[3].dims = {k2To31 + 1}; }, 3,
       "KnnNode2Node: the number of groups is 2147483648; expected 0 to 2147483647"},
      {"nodes within int32", [](C& c) { c.call.args[5].dims = {k2To31}; }, 3,
       "KnnNode2Node: the number of nodes is 2147483648; expected 0 to 2147483647"},
      {"capacity within int32", [](C& c) { c.call.rets[2].dims = {k2To31}; }, 3,
       "KnnNode2Node: the capacity (elements of result 2) is 2147483648; expected 0 to "
       "2147483647"},
      {"length of input 0", [](C& c) { c.call.args[0].dims = {1}; }, 3,
       "KnnNode2Node: input 0 (ilist_in offsets) holds 1 elements; expected at least 2 (one "
       "offset more than groups)"},
      {"length of input 2", [](C& c) { c.call.args[2].dims = {0}; }, 3,
       "KnnNode2Node: input 2 (ilist_in keys) holds 0 elements; expected at least 1 (one key "
       "per entry of input 1)"},
      {"length of input 4", [](C& c) { c.call.args[4].dims = {1, 4}; }, 3,
       "KnnNode2Node: input 4 (nodes) holds 4 elements; expected at least 8 (nodes times dim "
       "+ 1 values per record)"},
      {"length of result 0", [](C& c) { c.call.rets[0].dims = {1}; }, 3,
       "KnnNode2Node: result 0 (rmax2) holds 1 elements; expected at least 2 (the number of "
       "nodes)"},
      {"length of result 1", [](C& c) { c.call.rets[1].dims = {2}; }, 3,
       "KnnNode2Node: result 1 (ilist_out offsets) holds 2 elements; expected at least 3 (one "
       "offset more than nodes)"},
      {"length of result 3", [](C& c) { c.call.rets[3].dims = {511}; }, 3,
       "KnnNode2Node: result 3 (ilist_out keys) holds 511 elements; expected at least 512 "
       "(the capacity, the length of result 2)"},
      {"driver: blocksize_fill a multiple of 32",
       [](C& c) { c.call.set("blocksize_fill", uint64_t{100}); }, 13,
       "KnnNode2Node: blocksize_fill is 100; it must be a multiple of 32"},
  };
  for (const Refusal& row : table) {
    SCOPED_TRACE(row.check);
    C c;
    row.breaks(c);
    expect_refused(c, row.code, row.message);
  }
}

// One row a documented limit: the valid call (one group of two dim-3 float
// nodes listing itself, capacity 512) changed to take that limit's value,
// which every check of the handler must let through (expect_refused.h). A
// count of 2^31 - 1 would make billions of blocks or entries of work; its
// row also gives blocksize_fill 48, which the driver refuses before
// enqueuing anything, so that the driver's message shows the handler passed
// the call on.
struct Limit {
  const char* limit;
  void (*sets)(NodeCall<3, float>&);
  int code;
  std::string message;
};

TEST_F(Node2NodeFFITest, EveryLimitIsAccepted) {
  using C = NodeCall<3, float>;
  const std::string driver_refusal =
      "KnnNode2Node: blocksize_fill is 48; it must be a multiple of 32";
  const Limit table[] = {
      {"k = 0", [](C& c) { c.call.set("k", int32_t{0}); }, 0, ""},
      {"blocksize_sort = 1024", [](C& c) { c.call.set("blocksize_sort", uint64_t{1024}); }, 0,
       ""},
      // Dim 3 float: 1024 threads take 28 KiB, within 48 KiB.
      {"blocksize_fill = 1024", [](C& c) { c.call.set("blocksize_fill", uint64_t{1024}); }, 0,
       ""},
      {"groups: 2^31 - 1",
       [](C& c) {
         c.call.args[3].dims = {int64_t{1} << 31};
         c.call.args[0].dims = {int64_t{1} << 31};
         c.call.set("blocksize_fill", uint64_t{48});
       },
       13, driver_refusal},
      {"nodes: 2^31 - 1",
       [](C& c) {
         c.call.args[5].dims = {INT32_MAX};
         c.call.args[4].dims = {INT32_MAX, 4};
         c.call.rets[0].dims = {INT32_MAX};
         c.call.rets[1].dims = {int64_t{1} << 31};
         c.call.set("blocksize_fill", uint64_t{48});
       },
       13, driver_refusal},
      {"capacity: 2^31 - 1",
       [](C& c) {
         c.call.rets[2].dims = {INT32_MAX};
         c.call.rets[3].dims = {INT32_MAX};
         c.call.set("blocksize_fill", uint64_t{48});
       },
       13, driver_refusal},
  };
  for (const Limit& row : table) {
    SCOPED_TRACE(row.limit);
    kessor_cpu::clear_recorded_work();
    C c;
    row.sets(c);
    const auto before = c.results();
    expect_accepted(c, row.code, row.message);
    if (row.code != 0) {
      EXPECT_TRUE(kessor_cpu::recorded_work().empty());
      EXPECT_TRUE(c.results() == before);
    }
  }
}

// blocksize_fill at its bound, the largest multiple of 32 whose shared
// memory, blocksize_fill * (2 dim sizeof(T) + 4) bytes, fits 48 KiB, or 1024
// threads where that is the lesser: accepted, and 32 more refused by the
// runtime, the error reported and cleared.
struct FillBound {
  const char* why;
  void (*check)(uint64_t bound);
  uint64_t bound;
};

template <int dim, typename T>
void check_fill_bound(uint64_t bound) {
  kessor_cpu::clear_recorded_work();
  TreeCall<dim, T> at(8, bound);
  const Outcome accepted = at.run();
  ASSERT_TRUE(accepted.ok()) << accepted.message;
  EXPECT_EQ(at.mismatch(), "");
  EXPECT_EQ(kessor_cpu::recorded_work()[1].shared_bytes, bound * (2 * dim * sizeof(T) + 4));
  TreeCall<dim, T> over(8, bound + 32);
  const Outcome refused = over.run();
  EXPECT_EQ(refused.code, 13);
  EXPECT_EQ(refused.message, bound == 1024 ? "CUDA error: invalid configuration argument"
                                           : "CUDA error: invalid argument");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the handler cleared it";
}

TEST_F(Node2NodeFFITest, FillBlockAtItsSharedMemoryBound) {
  const FillBound table[] = {
      {"dim 2 double: 36 bytes a thread, 1024 threads", check_fill_bound<2, double>, 1024},
      {"dim 3 float: 28 bytes a thread, 1024 threads", check_fill_bound<3, float>, 1024},
      {"dim 6 float: 52 bytes a thread", check_fill_bound<6, float>, 928},
      {"dim 10 float: 84 bytes a thread", check_fill_bound<10, float>, 576},
      {"dim 5 double: 84 bytes a thread", check_fill_bound<5, double>, 576},
      {"dim 10 double: 164 bytes a thread", check_fill_bound<10, double>, 288},
  };
  for (const FillBound& row : table) {
    SCOPED_TRACE(row.why);
    row.check(row.bound);
  }
}

// k = 0: every node of the listed groups counts as if it held a point, so
// that a node's bound is the smallest squared farthest-corner distance to
// any of them, here its own box's squared diagonal, widened by 2^-20, and
// its list holds the nodes within it. The README's tree: bounds 2 for the
// squares of side 1 and 8 for those of side 2 (k = 4 gives 5, 5, 8 and 20).
TEST_F(Node2NodeFFITest, ZeroKBoundsEachNodeByItsNearestFarthestCorner) {
  NodeCall<2, double> c(ref::readme_tree(), 0, 512, 128, 64);
  const Outcome outcome = c.run();
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  const float widened = 1.0f + 1.0f / (1 << 20), touching = ref::kTouchScale;
  EXPECT_EQ(c.rmax2.values(), (std::vector<float>{2 * widened, 2 * widened, 8 * widened,
                                                  8 * widened}));
  EXPECT_EQ(c.offsets.values(), (std::vector<int>{0, 2, 5, 9, 11}));
  const std::vector<int> ids = c.ids.values();
  const std::vector<float> keys = c.keys.values();
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 11),
            (std::vector<int>{0, 1, 1, 0, 2, 2, 3, 1, 0, 3, 2}));
  EXPECT_EQ(std::vector<float>(keys.begin(), keys.begin() + 11),
            (std::vector<float>{2 * touching, 5 * touching, 2 * touching, 5 * touching, 1,
                                8 * touching, 20 * touching, 1, 4, 8 * touching,
                                20 * touching}));
  EXPECT_EQ(c.mismatch(), "");
  EXPECT_TRUE(c.guards_intact());
}

// The counts come from group_offsets, node_counts and the ids; every other
// buffer counts all its elements, whatever its rank.
TEST_F(Node2NodeFFITest, BuffersOfAnyRankCountAllTheirElements) {
  NodeCall<3, float> c;
  c.call.rets[0].dims = {1, 2};     // rmax2 of rank 2
  c.call.args[4].dims = {8};        // nodes as a flat array
  ASSERT_TRUE(c.run().ok());
  EXPECT_EQ(c.mismatch(), "");
  EXPECT_TRUE(c.guards_intact());
}

}  // namespace
