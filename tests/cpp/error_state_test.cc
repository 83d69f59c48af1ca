// After any failing call of any handler, with code 3 or code 13, the calling
// thread's CUDA error state is clear, and a following valid call on the same
// thread succeeds. Each failure is made the way a caller would make it: a
// malformed frame, buffers that break a limit, an unsupported (dim, type), a
// launch that the runtime refuses, or an error that earlier runtime work on
// the thread left pending.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "xla_standin.h"

namespace {

using xla_standin::CallFrame;
using xla_standin::Outcome;

// --- valid calls, each with a way to break it ---------------------------------------------------

// Everything a call needs; a case's `change` breaks one thing before the call.
struct SortCall {
  std::vector<int> offsets{0, 3, 5};
  std::vector<float> keys{3, 1, 2, 5, 4};
  std::vector<int> vals{0, 1, 2, 3, 4};
  std::vector<float> keys_out = std::vector<float>(5);
  std::vector<int> vals_out = std::vector<int>(5);
  std::vector<int64_t> offsets_dims{3};
  XLA_FFI_DataType keys_type = XLA_FFI_DataType_F32;
  uint64_t smem_size = 8;
  bool smem_as_s64 = false;
  int extra_args = 0;

  Outcome call() {
    CallFrame frame;
    frame.arg(XLA_FFI_DataType_S32, offsets.data(), offsets_dims)
        .arg(keys_type, keys.data(), {5})
        .arg(vals.data(), {5});
    for (int i = 0; i < extra_args; ++i) frame.arg(vals.data(), {5});
    frame.ret(keys_out.data(), {5}).ret(vals_out.data(), {5});
    if (smem_as_s64) {
      frame.scalar("smem_size", static_cast<int64_t>(smem_size));
    } else {
      frame.scalar("smem_size", smem_size);
    }
    return xla_standin::Call(SegmentSortFFI, frame);
  }
  bool right() const {
    return keys_out == std::vector<float>{1, 2, 3, 4, 5} && vals_out == std::vector<int>{1, 2, 0, 4, 3};
  }
};

struct LeafCall {
  // Two query points in one leaf, three source points in one leaf, dim 2.
  std::vector<int> list_offsets{0, 1}, ids{0}, src_offsets{0, 3}, qry_offsets{0, 2};
  std::vector<float> keys{0};
  std::vector<float> src{0, 0, 1, 0, 3, 0}, qry{0.1f, 0, 2.9f, 0};
  std::vector<int64_t> list_offsets_dims{2}, src_dims{3, 2}, qry_offsets_dims{2};
  XLA_FFI_DataType list_offsets_type = XLA_FFI_DataType_S32;
  XLA_FFI_DataType src_type = XLA_FFI_DataType_F32, qry_type = XLA_FFI_DataType_F32;
  XLA_FFI_DataType records_type = XLA_FFI_DataType_U8;
  std::vector<float> dist = std::vector<float>(2 * 40);
  std::vector<int> idx = std::vector<int>(2 * 40);
  std::vector<kessor::RminInfo<float>> records = std::vector<kessor::RminInfo<float>>(2);
  int k = 2;
  int64_t dist_len = -1;  // default: 2 * k
  bool stage_prepare = false;

  Outcome call() {
    CallFrame frame;
    frame.arg(list_offsets_type, list_offsets.data(), list_offsets_dims)
        .arg(ids.data(), {1})
        .arg(keys.data(), {1})
        .arg(src_offsets.data(), {2})
        .arg(src_type, src.data(), src_dims)
        .arg(XLA_FFI_DataType_S32, qry_offsets.data(), qry_offsets_dims)
        .arg(qry_type, qry.data(), {2, 2})
        .ret(dist.data(), {dist_len >= 0 ? dist_len : 2 * k})
        .ret(idx.data(), {2 * k})
        .ret(records_type, records.data(), {16})
        .scalar("boxsize", 0.0f)
        .scalar("k", int32_t{k});
    if (stage_prepare) frame.stage(XLA_FFI_ExecutionStage_PREPARE);
    return xla_standin::Call(KnnLeaf2LeafFFI, frame);
  }
  bool right() const {
    return idx[0] == 0 && idx[1] == 1 && idx[2] == 2 && idx[3] == 1 &&
           std::fabs(dist[0] - 0.1f) < 1e-6f && std::fabs(dist[3] - 1.9f) < 1e-6f;
  }
};

struct NodeCall {
  // One group of two float nodes in dim 2, listing itself.
  std::vector<int> list_offsets{0, 1}, ids{0}, group_offsets{0, 2}, counts{3, 4};
  std::vector<float> keys{0};
  std::vector<float> nodes{0, 0, 0, 4, 0, 0};  // centres (0, 0) and (4, 0), log2_volume 0
  std::vector<float> rmax2 = std::vector<float>(2);
  std::vector<int> out_offsets = std::vector<int>(3);
  std::vector<int> out_ids = std::vector<int>(256);
  std::vector<float> out_keys = std::vector<float>(256);
  int32_t dim = 2;
  int64_t capacity = 256;
  uint64_t blocksize_fill = 32;
  uint64_t blocksize_sort = 32;
  int64_t group_offsets_count = 2;
  int extra_results = 0;

  NodeCall() {
    for (int i = 0; i < 2; ++i) {
      const int32_t log2_volume = 0;
      std::memcpy(&nodes[i * 3 + 2], &log2_volume, sizeof log2_volume);
    }
  }
  Outcome call() {
    CallFrame frame;
    frame.arg(list_offsets.data(), {2})
        .arg(ids.data(), {1})
        .arg(keys.data(), {1})
        .arg(group_offsets.data(), {group_offsets_count})
        .arg(nodes.data(), {2, 3})
        .arg(counts.data(), {2})
        .ret(rmax2.data(), {2})
        .ret(out_offsets.data(), {3})
        .ret(out_ids.data(), {capacity})
        .ret(out_keys.data(), {256});
    for (int i = 0; i < extra_results; ++i) frame.ret(out_keys.data(), {1});
    frame.scalar("blocksize_fill", blocksize_fill)
        .scalar("blocksize_sort", blocksize_sort)
        .scalar("boxsize", 0.0f)
        .scalar("dim", dim)
        .scalar("k", int32_t{3});
    return xla_standin::Call(KnnNode2NodeFFI, frame);
  }
  // Each node holds k = 3 points itself, so its radius is its own box's
  // squared diagonal and its list holds itself alone.
  bool right() const {
    return out_offsets == std::vector<int>{0, 1, 2} && out_ids[0] == 0 && out_ids[1] == 1;
  }
};

// Leaves a runtime error pending on the calling thread, as an earlier call
// that nobody checked would.
void leave_error_pending() {
  int word = 0;
  cudaMemcpyAsync(&word, &word, sizeof word, static_cast<cudaMemcpyKind>(9), nullptr);
  ASSERT_NE(cudaPeekAtLastError(), cudaSuccess);
}

struct FailureCase {
  const char* why;
  int code;
  std::string message_start;
  std::function<Outcome()> failing_call;
};

class ErrorStateTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { (void)cudaGetLastError(); }
};

TEST_P(ErrorStateTest, FailingCallLeavesTheThreadClearAndTheNextValidCallSucceeds) {
  const FailureCase& c = GetParam();
  const Outcome outcome = c.failing_call();
  EXPECT_EQ(outcome.code, c.code) << outcome.message;
  EXPECT_EQ(outcome.message.substr(0, c.message_start.size()), c.message_start);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "error left pending after: " << c.why;
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // The same thread goes on with a valid call of every handler.
  {
    SortCall sort;
    const Outcome next = sort.call();
    EXPECT_TRUE(next.ok()) << next.message;
    EXPECT_TRUE(sort.right());
  }
  {
    LeafCall leaf;
    const Outcome next = leaf.call();
    EXPECT_TRUE(next.ok()) << next.message;
    EXPECT_TRUE(leaf.right());
  }
  {
    NodeCall node;
    const Outcome next = node.call();
    EXPECT_TRUE(next.ok()) << next.message;
    EXPECT_TRUE(node.right());
  }
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

const char kCudaError[] = "CUDA error: ";
const char kUnsupported[] = "\nUnsupported template parameter combination";
const char kDecode[] = "[execute] Failed to decode all FFI handler operands";

std::vector<FailureCase> sort_cases() {
  return {
      {"sort: smem_size as S64", 3, kDecode, [] {
         SortCall c;
         c.smem_as_s64 = true;
         return c.call();
       }},
      {"sort: four arguments", 3, "[execute] Wrong number of arguments", [] {
         SortCall c;
         c.extra_args = 1;
         return c.call();
       }},
      {"sort: keys of type S32", 3, "SegmentSort: input 1 (keys_in)", [] {
         SortCall c;
         c.keys_type = XLA_FFI_DataType_S32;
         return c.call();
       }},
      {"sort: no segments (an empty grid)", 13, "CUDA error: invalid configuration argument", [] {
         SortCall c;
         c.offsets_dims = {1};
         return c.call();
       }},
      {"sort: more shared memory than a block gets", 13, kCudaError, [] {
         SortCall c;
         c.smem_size = 6145;
         return c.call();
       }},
      {"sort: an error left pending before the call", 13, kCudaError, [] {
         leave_error_pending();
         return SortCall().call();
       }},
  };
}

std::vector<FailureCase> leaf_cases() {
  return {
      {"leaf: stage prepare", 3, "Wrong execution stage", [] {
         LeafCall c;
         c.stage_prepare = true;
         return c.call();
       }},
      {"leaf: short distances", 3, "KnnLeaf2Leaf: result 0 (dist_out)", [] {
         LeafCall c;
         c.dist_len = 3;
         return c.call();
       }},
      {"leaf: query points of another type", 3, "KnnLeaf2Leaf: input 6 (qry_pos)", [] {
         LeafCall c;
         c.qry_type = XLA_FFI_DataType_F64;
         return c.call();
       }},
      {"leaf: dim 11", 13, kUnsupported, [] {
         LeafCall c;
         c.src_dims = {0, 11};
         return c.call();
       }},
      {"leaf: F16 points", 13, kUnsupported, [] {
         LeafCall c;
         c.src_type = XLA_FFI_DataType_F16;
         return c.call();
       }},
      {"leaf: no query leaves (an empty grid)", 13, "CUDA error: invalid configuration argument",
       [] {
         LeafCall c;
         c.qry_offsets_dims = {1};
         return c.call();
       }},
      {"leaf: no query leaves, k > 32 (zeroing, then empty grids)", 13,
       "CUDA error: invalid configuration argument", [] {
         LeafCall c;
         c.qry_offsets_dims = {};
         c.k = 40;
         return c.call();
       }},
      {"leaf: an error left pending before the call", 13, kCudaError, [] {
         leave_error_pending();
         return LeafCall().call();
       }},
  };
}

std::vector<FailureCase> node_cases() {
  return {
      {"node: five results", 3, "[execute] Wrong number of results", [] {
         NodeCall c;
         c.extra_results = 1;
         return c.call();
       }},
      {"node: dim 1", 13, kUnsupported, [] {
         NodeCall c;
         c.dim = 1;
         return c.call();
       }},
      {"node: no groups (empty grids)", 13, "CUDA error: invalid configuration argument", [] {
         NodeCall c;
         c.group_offsets_count = 1;
         return c.call();
       }},
      {"node: capacity below the prefix sum's scratch", 13, "Scan allocation too small!", [] {
         NodeCall c;
         c.capacity = 10;
         return c.call();
       }},
      {"node: blocksize_fill not a multiple of 32", 13, "KnnNode2Node: blocksize_fill is 48", [] {
         NodeCall c;
         c.blocksize_fill = 48;
         return c.call();
       }},
      {"node: blocksize_sort 1025 (the sort's launch is refused)", 13, kCudaError, [] {
         NodeCall c;
         c.blocksize_sort = 1025;
         return c.call();
       }},
      {"node: blocksize_sort 0 (the sort's launch is refused)", 13, kCudaError, [] {
         NodeCall c;
         c.blocksize_sort = 0;
         return c.call();
       }},
      {"node: an error left pending before the call", 13, kCudaError, [] {
         leave_error_pending();
         return NodeCall().call();
       }},
  };
}

std::vector<FailureCase> all_cases() {
  std::vector<FailureCase> cases = sort_cases();
  for (auto& c : leaf_cases()) cases.push_back(c);
  for (auto& c : node_cases()) cases.push_back(c);
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<FailureCase>& info) {
  std::string name;
  for (const char* p = info.param.why; *p != '\0'; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(AllHandlers, ErrorStateTest, ::testing::ValuesIn(all_cases()), case_name);

// The valid calls above are valid: without a failure before them they
// succeed and give the right results.
TEST(ErrorStateBaseline, TheValidCallsSucceed) {
  (void)cudaGetLastError();
  SortCall sort;
  EXPECT_TRUE(sort.call().ok());
  EXPECT_TRUE(sort.right());
  LeafCall leaf;
  EXPECT_TRUE(leaf.call().ok());
  EXPECT_TRUE(leaf.right());
  NodeCall node;
  const Outcome outcome = node.call();
  EXPECT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_TRUE(node.right());
}

}  // namespace

// --- faults found by the handler fuzz targets ---------------------------------------------
// Each was a crash or a read past a buffer before its fix; the fuzz inputs
// that found them are replayed from tests/fuzz/regressions/.

// A buffer whose element type code XLA's header does not list (a type of a
// newer XLA, here 35) must be refused like any other wrong type, its code
// named in the message (the header's own printer has no case for it).
TEST(FixedFaults, UnknownElementTypeIsRefusedWithCode3) {
  (void)cudaGetLastError();
  SortCall c;
  c.keys_type = static_cast<XLA_FFI_DataType>(35);
  const Outcome outcome = c.call();
  EXPECT_EQ(outcome.code, 3) << outcome.message;
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_TRUE(SortCall().call().ok());
}

// The leaf-to-leaf handler checks the element types of inputs 0, 1, 2, 3 and
// 5: list offsets given as 8 one-byte elements would be read as int32 offsets
// by the kernel, past the end of the buffer as XLA lays it out.
TEST(FixedFaults, LeafRefusesListOffsetsOfAnotherType) {
  (void)cudaGetLastError();
  LeafCall c;
  c.list_offsets_type = XLA_FFI_DataType_U8;  // 8 bytes: the two offsets
  c.list_offsets_dims = {8};
  const Outcome outcome = c.call();
  EXPECT_EQ(outcome.code, 3) << "list offsets of type U8 were accepted";
}

// Input 0 of the leaf-to-leaf call must hold num_qry_leaves + 1 offsets
// (num_qry_leaves comes from input 5); one element fewer makes the last
// block read past it.
TEST(FixedFaults, LeafRefusesListOffsetsShorterThanTheQueryLeaves) {
  (void)cudaGetLastError();
  LeafCall c;
  c.list_offsets_dims = {1};  // one query leaf needs two
  const Outcome outcome = c.call();
  EXPECT_EQ(outcome.code, 3) << "one list offset for one query leaf was accepted";
}

// With k > 32 the handler sizes the records buffer (result 2, of any type);
// a type code the header does not list holds no bytes for that purpose (the
// header's own byte width has no case for it).
TEST(FixedFaults, LeafRecordsOfAnUnknownTypeAreRefused) {
  (void)cudaGetLastError();
  LeafCall c;
  c.k = 40;
  c.records_type = static_cast<XLA_FFI_DataType>(35);
  const Outcome outcome = c.call();
  EXPECT_EQ(outcome.code, 3) << outcome.message;
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}
