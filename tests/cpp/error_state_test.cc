// After any failing call of any handler, with code 3 or code 13, the calling
// thread's CUDA error state is clear, and a following valid call on the same
// thread succeeds. Each failure is made the way a caller would make it: a
// malformed frame, buffers that break a limit, an unsupported (dim, type), a
// launch that the runtime refuses, or an error that earlier runtime work on
// the thread left pending.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "valid_calls.h"
#include "xla_standin.h"

namespace {

using xla_standin::CallFrame;
using xla_standin::Outcome;

// The valid calls of every handler, each case breaking one thing.
using SortCall = valid_calls::SortCall;
using LeafCall = valid_calls::LeafCall<float>;
using NodeCall = valid_calls::NodeCall<2, float>;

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
    const Outcome next = sort.run();
    EXPECT_TRUE(next.ok()) << next.message;
    EXPECT_EQ(sort.mismatch(), "");
  }
  {
    LeafCall leaf(2, 2);
    const Outcome next = leaf.run();
    EXPECT_TRUE(next.ok()) << next.message;
    EXPECT_EQ(leaf.mismatch(), "");
  }
  {
    NodeCall node;
    const Outcome next = node.run();
    EXPECT_TRUE(next.ok()) << next.message;
    EXPECT_EQ(node.mismatch(), "");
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
         c.call.set("smem_size", int64_t{16});
         return c.run();
       }},
      {"sort: four arguments", 3, "[execute] Wrong number of arguments", [] {
         SortCall c;
         c.call.args.push_back(c.call.args[2]);
         return c.run();
       }},
      {"sort: keys of type S32", 3, "SegmentSort: input 1 (keys_in)", [] {
         SortCall c;
         c.call.args[1].type = XLA_FFI_DataType_S32;
         return c.run();
       }},
      {"sort: no segments (an empty grid)", 13, "CUDA error: invalid configuration argument", [] {
         SortCall c;
         c.call.args[0].dims = {1};
         return c.run();
       }},
      {"sort: more shared memory than a block gets", 13, kCudaError, [] {
         SortCall c;
         c.call.set("smem_size", uint64_t{6145});
         return c.run();
       }},
      {"sort: an error left pending before the call", 13, kCudaError, [] {
         leave_error_pending();
         return SortCall().run();
       }},
  };
}

std::vector<FailureCase> leaf_cases() {
  return {
      {"leaf: stage prepare", 3, "Wrong execution stage", [] {
         LeafCall c(2, 2);
         c.call.stage = XLA_FFI_ExecutionStage_PREPARE;
         return c.run();
       }},
      {"leaf: short distances", 3, "KnnLeaf2Leaf: result 0 (dist_out)", [] {
         LeafCall c(2, 2);
         c.call.rets[0].dims = {3};
         return c.run();
       }},
      {"leaf: query points of another type", 3, "KnnLeaf2Leaf: input 6 (qry_pos)", [] {
         LeafCall c(2, 2);
         c.call.args[6].type = XLA_FFI_DataType_F64;
         return c.run();
       }},
      {"leaf: dim 11", 13, kUnsupported, [] {
         LeafCall c(2, 2);
         c.call.args[4].dims = {0, 11};
         return c.run();
       }},
      {"leaf: F16 points", 13, kUnsupported, [] {
         LeafCall c(2, 2);
         c.call.args[4].type = XLA_FFI_DataType_F16;
         return c.run();
       }},
      {"leaf: no query leaves (an empty grid)", 13, "CUDA error: invalid configuration argument",
       [] {
         LeafCall c(2, 2);
         c.call.args[5].dims = {1};
         return c.run();
       }},
      {"leaf: no query leaves, k > 32 (zeroing, then empty grids)", 13,
       "CUDA error: invalid configuration argument", [] {
         LeafCall c(2, 40);
         c.call.args[5].dims = {};
         return c.run();
       }},
      {"leaf: an error left pending before the call", 13, kCudaError, [] {
         leave_error_pending();
         return LeafCall(2, 2).run();
       }},
  };
}

std::vector<FailureCase> node_cases() {
  return {
      {"node: five results", 3, "[execute] Wrong number of results", [] {
         NodeCall c;
         c.call.rets.push_back(c.call.rets[3]);
         return c.run();
       }},
      {"node: dim 1", 13, kUnsupported, [] {
         NodeCall c;
         c.call.set("dim", int32_t{1});
         return c.run();
       }},
      {"node: no groups (empty grids)", 13, "CUDA error: invalid configuration argument", [] {
         NodeCall c;
         c.call.args[3].dims = {1};
         return c.run();
       }},
      {"node: capacity below the prefix sum's scratch", 13, "Scan allocation too small!", [] {
         NodeCall c;
         c.call.rets[2].dims = {10};
         return c.run();
       }},
      {"node: blocksize_fill not a multiple of 32", 13, "KnnNode2Node: blocksize_fill is 48", [] {
         NodeCall c;
         c.call.set("blocksize_fill", uint64_t{48});
         return c.run();
       }},
      {"node: blocksize_sort 1025 (the sort's launch is refused)", 13, kCudaError, [] {
         NodeCall c;
         c.call.set("blocksize_sort", uint64_t{1025});
         return c.run();
       }},
      {"node: blocksize_sort 0 (the sort's launch is refused)", 13, kCudaError, [] {
         NodeCall c;
         c.call.set("blocksize_sort", uint64_t{0});
         return c.run();
       }},
      {"node: an error left pending before the call", 13, kCudaError, [] {
         leave_error_pending();
         return NodeCall().run();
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
  EXPECT_TRUE(sort.run().ok());
  EXPECT_EQ(sort.mismatch(), "");
  LeafCall leaf(2, 2);
  EXPECT_TRUE(leaf.run().ok());
  EXPECT_EQ(leaf.mismatch(), "");
  NodeCall node;
  const Outcome outcome = node.run();
  EXPECT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(node.mismatch(), "");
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
  c.call.args[1].type = static_cast<XLA_FFI_DataType>(35);
  const Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, 3) << outcome.message;
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_TRUE(SortCall().run().ok());
}

// The leaf-to-leaf handler checks the element types of inputs 0, 1, 2, 3 and
// 5: list offsets given as 8 one-byte elements would be read as int32 offsets
// by the kernel, past the end of the buffer as XLA lays it out.
TEST(FixedFaults, LeafRefusesListOffsetsOfAnotherType) {
  (void)cudaGetLastError();
  LeafCall c(2, 2);
  c.call.args[0].type = XLA_FFI_DataType_U8;  // 12 bytes: the three offsets
  c.call.args[0].dims = {12};
  const Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, 3) << "list offsets of type U8 were accepted";
}

// Input 0 of the leaf-to-leaf call must hold num_qry_leaves + 1 offsets
// (num_qry_leaves comes from input 5); one element fewer makes the last
// block read past it.
TEST(FixedFaults, LeafRefusesListOffsetsShorterThanTheQueryLeaves) {
  (void)cudaGetLastError();
  LeafCall c(2, 2);
  c.call.args[0].dims = {2};  // two query leaves need three
  const Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, 3) << "two list offsets for two query leaves were accepted";
}

// With k > 32 the handler sizes the records buffer (result 2, of any type);
// a type code the header does not list holds no bytes for that purpose (the
// header's own byte width has no case for it).
TEST(FixedFaults, LeafRecordsOfAnUnknownTypeAreRefused) {
  (void)cudaGetLastError();
  LeafCall c(2, 40);
  c.call.rets[2].type = static_cast<XLA_FFI_DataType>(35);
  const Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, 3) << outcome.message;
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}
