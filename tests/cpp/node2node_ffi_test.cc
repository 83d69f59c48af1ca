// KnnNode2NodeFFI through the stand-in XLA runtime: the whole road to the
// driver, the dispatch over (dim, element type), the counts read from the
// shapes, the binding's rejections, the buffer checks and the error mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/device.h"
#include "ffi/handlers.h"
#include "node2node/knn_node2node.h"
#include "node2node_reference.h"
#include "xla_standin.h"

namespace {

namespace ref = node2node_reference;
using xla_standin::CallFrame;
using xla_standin::Outcome;

const std::string kUnsupported =
    "\nUnsupported template parameter combination for (dim, tvec) in KnnNode2NodeFFIHost -- "
    "Only supporting:\n(2, float), (2, double), (3, float), (3, double), (4, float), (4, "
    "double), (5, float), (5, double), (6, float), (6, double), (7, float), (7, double), (8, "
    "float), (8, double), (9, float), (9, double), (10, float), (10, double)";

// One call's buffers: a small valid tree and its results.
template <int dim, typename T>
struct Node2NodeCall {
  ref::Tree<dim, T> tree;
  std::vector<float> rmax2;
  std::vector<int> offsets;
  std::vector<int> ids;
  std::vector<float> keys;

  Node2NodeCall(uint32_t seed = 3, int64_t capacity = 4096)
      : tree(make_tree(seed)),
        rmax2(tree.nodes.size(), -1),
        offsets(tree.nodes.size() + 1, -1),
        ids(capacity, -1),
        keys(capacity, -1) {}

  static ref::Tree<dim, T> make_tree(uint32_t seed) {
    ref::RandomTreeShape shape;
    shape.num_groups = 5;
    shape.max_group_size = 12;
    return ref::random_tree<dim, T>(seed, shape);
  }

  int64_t num_groups() const { return tree.num_groups(); }
  int64_t num_nodes() const { return tree.num_nodes(); }

  // The six inputs and four results with their natural shapes, unless a shape
  // of group_offsets or of the node-list ids, or the node buffer's type, is
  // given.
  CallFrame& operands(CallFrame& frame, std::optional<std::vector<int64_t>> group_shape = {},
                      std::optional<std::vector<int64_t>> ids_shape = {},
                      XLA_FFI_DataType node_type = xla_standin::data_type_of<T>()) {
    if (!group_shape) group_shape = std::vector<int64_t>{num_groups() + 1};
    if (!ids_shape) ids_shape = std::vector<int64_t>{static_cast<int64_t>(ids.size())};
    const int64_t entries = static_cast<int64_t>(tree.row_ids.size());
    return frame.arg(tree.row_offsets.data(), {num_groups() + 1})
        .arg(tree.row_ids.data(), {entries})
        .arg(tree.row_keys.data(), {entries})
        .arg(tree.group_offsets.data(), *group_shape)
        .arg(node_type, tree.nodes.data(), {num_nodes(), dim + 1})
        .arg(tree.node_counts.data(), {num_nodes()})
        .ret(rmax2.data(), {num_nodes()})
        .ret(offsets.data(), {num_nodes() + 1})
        .ret(ids.data(), *ids_shape)
        .ret(keys.data(), {static_cast<int64_t>(keys.size())});
  }

  static CallFrame& attributes(CallFrame& frame, int k, uint64_t blocksize_fill, int dim_attr,
                               float boxsize = 0) {
    return frame.scalar("k", int32_t{k})
        .scalar("blocksize_fill", blocksize_fill)
        .scalar("blocksize_sort", uint64_t{64})
        .scalar("boxsize", boxsize)
        .scalar("dim", int32_t{dim_attr})
        .sort_attributes();
  }

  Outcome call(int k = 8, uint64_t blocksize_fill = 64, int dim_attr = dim) {
    CallFrame frame;
    attributes(operands(frame), k, blocksize_fill, dim_attr);
    return xla_standin::Call(KnnNode2NodeFFI, frame);
  }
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
          Node2NodeCall<3, float> c(t);
          ok = c.call().ok() &&
               kessor_cpu::recorded_work()[1].kernel ==
                   reinterpret_cast<const void*>(KnnNode2NodeFindRmax<8, 3, float>);
        } else {
          Node2NodeCall<7, double> c(t);
          ok = c.call().ok() &&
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
  Node2NodeCall<3, float> via_handler, direct;
  const Outcome outcome = via_handler.call(20, 96);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  ASSERT_EQ(kessor_cpu::recorded_work().size(), 6u);
  EXPECT_EQ(kessor_cpu::recorded_work()[1].kernel,
            reinterpret_cast<const void*>(KnnNode2NodeFindRmax<16, 3, float>));
  const auto& t = direct.tree;
  const std::string error = KnnNode2Node<3, float>(
      nullptr, t.row_offsets.data(), t.row_ids.data(), t.row_keys.data(),
      t.group_offsets.data(), t.nodes.data(), t.node_counts.data(), direct.rmax2.data(),
      direct.offsets.data(), direct.ids.data(), direct.keys.data(), 20, 96, 64, 0.0f,
      t.num_groups(), t.num_nodes(), direct.ids.size());
  ASSERT_EQ(error, "");
  EXPECT_EQ(via_handler.rmax2, direct.rmax2);
  EXPECT_EQ(via_handler.offsets, direct.offsets);
  const int total = direct.offsets.back();
  EXPECT_GT(total, 0);
  EXPECT_EQ(std::vector<int>(via_handler.ids.begin(), via_handler.ids.begin() + total),
            std::vector<int>(direct.ids.begin(), direct.ids.begin() + total));
  EXPECT_EQ(via_handler.keys, direct.keys);
}

TEST_F(Node2NodeFFITest, MetadataRequest) {
  Node2NodeCall<3, float> c;
  CallFrame frame;
  c.attributes(c.operands(frame), 8, 64, 3).metadata_request();
  const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(frame.metadata().major_version, 0);
  EXPECT_EQ(frame.metadata().minor_version, 3);
  EXPECT_EQ(frame.metadata().traits, 1u);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
}

// (dim, element type) pairs the table does not hold.
TEST_F(Node2NodeFFITest, UnsupportedCombinations) {
  struct Case {
    int dim;
    XLA_FFI_DataType type;
  };
  const Case cases[] = {{11, XLA_FFI_DataType_F32}, {1, XLA_FFI_DataType_F32},
                        {0, XLA_FFI_DataType_F32},  {-3, XLA_FFI_DataType_F64},
                        {3, XLA_FFI_DataType_F16},  {3, XLA_FFI_DataType_S32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dim " << c.dim << ", type " << c.type);
    kessor_cpu::clear_recorded_work();
    Node2NodeCall<3, float> call;
    CallFrame frame;
    call.attributes(call.operands(frame, std::nullopt, std::nullopt, c.type), 8, 64, c.dim);
    const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, kUnsupported);
    EXPECT_EQ(outcome.message.size(), 328u);
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  }
}

TEST_F(Node2NodeFFITest, DimTenDoubleReachesItsDriver) {
  Node2NodeCall<10, double> c;
  const Outcome outcome = c.call(40, 32);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(kessor_cpu::recorded_work()[1].kernel,
            reinterpret_cast<const void*>(KnnNode2NodeFindRmax<32, 10, double>));
  EXPECT_EQ(kessor_cpu::recorded_work()[1].shared_bytes, 32u * 164);
}

// Counts from the shapes: rank 0 counts one element; (4, 1) counts four.
TEST_F(Node2NodeFFITest, CountsFromTheShapes) {
  {
    // group_offsets of rank 0: no groups, so empty grids.
    Node2NodeCall<2, float> c;
    CallFrame frame;
    c.attributes(c.operands(frame, std::vector<int64_t>{}), 8, 64, 2);
    const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "CUDA error: invalid configuration argument");
    EXPECT_EQ(kessor_cpu::recorded_work()[1].grid.x, 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  {
    // group_offsets of shape (num_groups + 1, 1).
    kessor_cpu::clear_recorded_work();
    Node2NodeCall<2, float> c;
    CallFrame frame;
    c.attributes(c.operands(frame, std::vector<int64_t>{c.num_groups() + 1, 1}), 8, 64, 2);
    ASSERT_TRUE(xla_standin::Call(KnnNode2NodeFFI, frame).ok());
    EXPECT_EQ(kessor_cpu::recorded_work()[1].grid.x, static_cast<unsigned>(c.num_groups()));
  }
  {
    // group_offsets of one element: no groups.
    kessor_cpu::clear_recorded_work();
    Node2NodeCall<2, float> c;
    CallFrame frame;
    c.attributes(c.operands(frame, std::vector<int64_t>{1}), 8, 64, 2);
    const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "CUDA error: invalid configuration argument");
  }
  {
    // ids of rank 0: capacity 1, too small for the prefix sum's scratch.
    kessor_cpu::clear_recorded_work();
    Node2NodeCall<2, float> c;
    CallFrame frame;
    c.attributes(c.operands(frame, std::nullopt, std::vector<int64_t>{}), 8, 64, 2);
    const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "Scan allocation too small!  Needed: 1023 bytes.Have:4 bytes. ");
    EXPECT_EQ(kessor_cpu::recorded_work().size(), 3u);
  }
}

// The driver's refusal of blocksize_fill and a pending error reach XLA as
// code 13.
TEST_F(Node2NodeFFITest, DriverOutcomesAreMapped) {
  {
    Node2NodeCall<3, double> c;
    const Outcome outcome = c.call(8, 100);
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message,
              "KnnNode2Node: blocksize_fill is 100; it must be a multiple of 32");
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  }
  {
    // dim 6 float at 960 threads: the radius bound's shared memory is refused.
    Node2NodeCall<6, float> c;
    const Outcome outcome = c.call(8, 960);
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "CUDA error: invalid argument");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the handler cleared it";
    Node2NodeCall<6, float> fitting;
    EXPECT_TRUE(fitting.call(8, 928).ok());
  }
  {
    // An error left by earlier work of the thread is reported, then cleared.
    kessor_cpu::set_last_error(cudaErrorLaunchOutOfResources);
    Node2NodeCall<3, float> c;
    const Outcome outcome = c.call();
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "CUDA error: too many resources requested for launch");
    EXPECT_TRUE(c.call().ok());
  }
}

// Malformed frames, rejected by the binding with code 3.
TEST_F(Node2NodeFFITest, BindingRejections) {
  struct Case {
    const char* why;
    void (*shape)(CallFrame&, Node2NodeCall<3, float>&);
    std::string message;
  };
  const Case cases[] = {
      {"k as S64",
       [](CallFrame& f, Node2NodeCall<3, float>& c) {
         c.operands(f)
             .scalar("k", int64_t{8})
             .scalar("blocksize_fill", uint64_t{64})
             .scalar("blocksize_sort", uint64_t{64})
             .scalar("boxsize", 0.0f)
             .scalar("dim", int32_t{3})
             .sort_attributes();
       },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 11)\n"
       "Diagnostics:\nWrong scalar data type: expected S32 but got S64"},
      {"boxsize as F64",
       [](CallFrame& f, Node2NodeCall<3, float>& c) {
         c.operands(f)
             .scalar("k", int32_t{8})
             .scalar("blocksize_fill", uint64_t{64})
             .scalar("blocksize_sort", uint64_t{64})
             .scalar("boxsize", 0.0)
             .scalar("dim", int32_t{3})
             .sort_attributes();
       },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 14)\n"
       "Diagnostics:\nWrong scalar data type: expected F32 but got F64"},
      {"five arguments",
       [](CallFrame& f, Node2NodeCall<3, float>& c) {
         f.arg(c.tree.row_offsets.data(), {6}).arg(c.tree.row_ids.data(), {1});
         f.arg(c.tree.row_keys.data(), {1}).arg(c.tree.group_offsets.data(), {6});
         f.arg(c.tree.node_counts.data(), {1});
         f.ret(c.rmax2.data(), {1}).ret(c.offsets.data(), {2}).ret(c.ids.data(), {9});
         f.ret(c.keys.data(), {9});
         c.attributes(f, 8, 64, 3);
       },
       "[execute] Wrong number of arguments: expected 6 but got 5"},
      {"four attributes",
       [](CallFrame& f, Node2NodeCall<3, float>& c) {
         c.operands(f)
             .scalar("k", int32_t{8})
             .scalar("blocksize_fill", uint64_t{64})
             .scalar("boxsize", 0.0f)
             .scalar("dim", int32_t{3})
             .sort_attributes();
       },
       "[execute] Wrong number of attributes: expected 5 but got 4 with name(s): "
       "blocksize_fill, boxsize, dim, k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kessor_cpu::clear_recorded_work();
    Node2NodeCall<3, float> call;
    CallFrame frame;
    c.shape(frame, call);
    const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
    EXPECT_EQ(outcome.code, 3);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  }
}

// Buffers that break what the driver relies on are refused before anything
// is enqueued.
TEST_F(Node2NodeFFITest, BufferChecks) {
  struct Case {
    const char* why;
    int which;  // which buffer to spoil
    std::string message;
  };
  const Case cases[] = {
      {"group-list keys of F64", 2,
       "KnnNode2Node: input 2 (ilist_in keys) has element type F64; expected F32"},
      {"rmax2 too short", 6,
       "KnnNode2Node: result 0 (rmax2) holds 1 elements; expected at least NN (the number of "
       "nodes)"},
      {"node-list offsets of U32", 7,
       "KnnNode2Node: result 1 (ilist_out offsets) has element type U32; expected S32"},
      {"node-list keys shorter than the ids", 9,
       "KnnNode2Node: result 3 (ilist_out keys) holds 4095 elements; expected at least 4096 "
       "(the capacity, the length of result 2)"},
      {"a capacity beyond 32-bit positions", 8,
       "KnnNode2Node: the capacity (elements of result 2) is 2147483648; expected 0 to "
       "2147483647"},
      {"nodes too short for the records", 4,
       "KnnNode2Node: input 4 (nodes) holds 3 elements; expected at least RR (nodes times dim "
       "+ 1 values per record)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kessor_cpu::clear_recorded_work();
    Node2NodeCall<3, float> call;
    const auto& t = call.tree;
    const int64_t nodes = call.num_nodes();
    const int64_t entries = static_cast<int64_t>(t.row_ids.size());
    CallFrame frame;
    frame.arg(t.row_offsets.data(), {call.num_groups() + 1})
        .arg(t.row_ids.data(), {entries});
    if (c.which == 2) {
      frame.arg(XLA_FFI_DataType_F64, const_cast<float*>(t.row_keys.data()), {entries});
    } else {
      frame.arg(t.row_keys.data(), {entries});
    }
    frame.arg(t.group_offsets.data(), {call.num_groups() + 1});
    frame.arg(XLA_FFI_DataType_F32, const_cast<kessor::Node<3, float>*>(t.nodes.data()),
              {c.which == 4 ? 3 : nodes * 4});
    frame.arg(t.node_counts.data(), {nodes});
    frame.ret(call.rmax2.data(), {c.which == 6 ? 1 : nodes});
    if (c.which == 7) {
      frame.ret(XLA_FFI_DataType_U32, call.offsets.data(), {nodes + 1});
    } else {
      frame.ret(call.offsets.data(), {nodes + 1});
    }
    // A capacity of 2^31 elements is refused before any of them is touched.
    const int64_t capacity = c.which == 8 ? int64_t{1} << 31 : 4096;
    frame.ret(call.ids.data(), {capacity});
    frame.ret(call.keys.data(), {c.which == 9 ? 4095 : capacity});
    call.attributes(frame, 8, 64, 3);
    const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
    std::string message = c.message;
    if (const size_t at = message.find("NN"); at != std::string::npos) {
      message.replace(at, 2, std::to_string(nodes));
    }
    if (const size_t at = message.find("RR"); at != std::string::npos) {
      message.replace(at, 2, std::to_string(nodes * 4));
    }
    EXPECT_EQ(outcome.code, 3);
    EXPECT_EQ(outcome.message, message);
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  }
}

}  // namespace
