// SegmentSortFFI through the stand-in XLA runtime: the whole road to the
// sort, the metadata answer, the binding's rejections, the error mapping,
// every check the handler makes before anything is enqueued, and every
// documented limit accepted at its value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/device.h"
#include "expect_refused.h"
#include "ffi/handlers.h"
#include "valid_calls.h"
#include "xla_standin.h"

namespace {

using valid_calls::Attribute;
using valid_calls::SortCall;
using xla_standin::CallFrame;
using xla_standin::Outcome;

constexpr int64_t k2To31 = int64_t{1} << 31;

class SegmentSortFFITest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    kessor_cpu::clear_recorded_work();
  }
};

TEST_F(SegmentSortFFITest, SortsThroughTheWholeRoad) {
  SortCall c;
  const Outcome outcome = c.run();
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(c.keys_out.values(), (std::vector<float>{1, 2, 3, 6, 7, 8, 9}));
  EXPECT_EQ(c.vals_out.values(), (std::vector<int>{1, 2, 0, 6, 5, 4, 3}));
  EXPECT_EQ(c.mismatch(), "");
  EXPECT_TRUE(c.guards_intact());
  ASSERT_EQ(kessor_cpu::recorded_work().size(), 3u);
  EXPECT_EQ(kessor_cpu::recorded_work()[2].shared_bytes, 128u);
}

TEST_F(SegmentSortFFITest, MetadataRequestIsAnsweredWithoutRunningTheSort) {
  SortCall c;
  CallFrame frame;
  c.call.build(frame).metadata_request();
  const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(frame.metadata().version_struct_size, XLA_FFI_Api_Version_STRUCT_SIZE);
  EXPECT_EQ(frame.metadata().major_version, 0);
  EXPECT_EQ(frame.metadata().minor_version, 3);
  EXPECT_EQ(frame.metadata().traits, 1u);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  EXPECT_EQ(c.keys_out.values(), std::vector<float>(7, -1));
}

// Metadata requests whose records are too small, refused by the binding.
TEST_F(SegmentSortFFITest, MetadataRecordsTooSmallAreRefused) {
  struct Case {
    size_t extension_size, metadata_size;
    std::string message;
  };
  const Case cases[] = {
      {31, 36,
       "Unexpected XLA_FFI_Metadata_Extension size: expected at least 32 got 31. Check "
       "installed software versions."},
      {32, 35,
       "Unexpected XLA_FFI_Metadata size: expected at least 36 got 35. Check installed "
       "software versions."},
  };
  for (const Case& c : cases) {
    SortCall call;
    CallFrame frame;
    call.call.build(frame).metadata_request(c.extension_size, c.metadata_size);
    const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
    EXPECT_EQ(outcome.code, 3);
    EXPECT_EQ(outcome.message, c.message);
  }
}

// Malformed frames, each rejected by the binding with code 3 before the typed
// function runs.
struct Malformed {
  const char* why;
  void (*change)(SortCall&);
  std::string message;
};

TEST_F(SegmentSortFFITest, BindingRejectsMalformedFrames) {
  const Malformed cases[] = {
      {"frame of another size", [](SortCall& c) { c.call.frame_struct_size = 160; },
       "Unexpected XLA_FFI_CallFrame size: expected 168 got 160. Check installed software "
       "versions."},
      {"another stage", [](SortCall& c) { c.call.stage = XLA_FFI_ExecutionStage_PREPARE; },
       "Wrong execution stage: expected `execute` but got `prepare`"},
      {"four arguments", [](SortCall& c) { c.call.args.push_back(c.call.args[2]); },
       "[execute] Wrong number of arguments: expected 3 but got 4"},
      {"one result", [](SortCall& c) { c.call.rets.pop_back(); },
       "[execute] Wrong number of results: expected 2 but got 1"},
      {"two attributes",
       [](SortCall& c) {
         c.call.sort_attributes = false;
         c.call.attrs.push_back(Attribute::scalar("k", int32_t{3}));
       },
       "[execute] Wrong number of attributes: expected 1 but got 2 with name(s): smem_size, k"},
      {"no attribute", [](SortCall& c) { c.call.attrs.clear(); },
       "[execute] Wrong number of attributes: expected 1 but got 0"},
      {"smem_size as S64", [](SortCall& c) { c.call.set("smem_size", int64_t{16}); },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
       "Diagnostics:\nWrong scalar data type: expected U64 but got S64"},
      {"attribute of another name", [](SortCall& c) { c.call.attr("smem_size").name = "smem"; },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
       "Diagnostics:\nAttribute name mismatch: smem vs smem_size"},
      {"string attribute",
       [](SortCall& c) { c.call.attrs = {Attribute::string("smem_size", "16")}; },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
       "Diagnostics:\nWrong attribute type: expected scalar but got string"},
      {"argument that is not a buffer, and no stream",
       [](SortCall& c) {
         c.call.args[1].kind = 2;
         c.call.stream_failure = "no platform stream";
       },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 0, 2)\n"
       "Diagnostics:\nFailed to get platform stream: no platform streamWrong argument type: "
       "expected 1 but got 2"},
  };
  for (const Malformed& m : cases) {
    SCOPED_TRACE(m.why);
    SortCall c;
    m.change(c);
    expect_refused(c, 3, m.message);
  }
}

// Every check the handler makes before anything is enqueued, one row a check:
// the row breaks the valid call in that one way and meets exactly that
// refusal, before anything is enqueued (expect_refused.h).
struct Refusal {
  const char* check;
  void (*breaks)(SortCall&);
  std::string message;
};

TEST_F(SegmentSortFFITest, EveryCheckRefusesWhatItGuards) {
  const auto U32 = XLA_FFI_DataType_U32, F32 = XLA_FFI_DataType_F32, S32 = XLA_FFI_DataType_S32;
  const Refusal table[] = {
      // Element types: a wrong type of the same width would be read as the
      // right one without a word.
      {"type of input 0", [](SortCall& c) { c.call.args[0].type = F32; },
       "SegmentSort: input 0 (offsets) has element type F32; expected S32"},
      {"type of input 1", [](SortCall& c) { c.call.args[1].type = S32; },
       "SegmentSort: input 1 (keys_in) has element type S32; expected F32"},
      {"type of input 2", [](SortCall& c) { c.call.args[2].type = U32; },
       "SegmentSort: input 2 (vals_in) has element type U32; expected S32"},
      {"type of result 0", [](SortCall& c) { c.call.rets[0].type = U32; },
       "SegmentSort: result 0 (keys_out) has element type U32; expected F32"},
      {"type of result 1", [](SortCall& c) { c.call.rets[1].type = F32; },
       "SegmentSort: result 1 (vals_out) has element type F32; expected S32"},
      {"type code the header does not know",
       [](SortCall& c) { c.call.args[1].type = static_cast<XLA_FFI_DataType>(35); },
       "SegmentSort: input 1 (keys_in) has element type type code 35; expected F32"},
      // Shapes and counts.
      {"shape of input 1: a negative extent", [](SortCall& c) { c.call.args[1].dims = {7, -1}; },
       "SegmentSort: input 1 (keys_in) has a shape that no buffer can have (a negative "
       "extent, or more elements than 64 bits count)"},
      {"shape of input 1: more elements than 64 bits count",
       [](SortCall& c) { c.call.args[1].dims = {int64_t{1} << 40, int64_t{1} << 30}; },
       "SegmentSort: input 1 (keys_in) has a shape that no buffer can have (a negative "
       "extent, or more elements than 64 bits count)"},
      {"input 0 holds an offset", [](SortCall& c) { c.call.args[0].dims = {0}; },
       "SegmentSort: input 0 (offsets) holds 0 elements; expected at least 1 (one offset "
       "more than segments)"},
      {"segments within int32", [](SortCall& c) { c.call.args[0].dims = {k2To31 + 1}; },
       "SegmentSort: the number of segments is 2147483648; expected 0 to 2147483647"},
      {"keys within int32", [](SortCall& c) { c.call.args[1].dims = {k2To31}; },
       "SegmentSort: the number of keys is 2147483648; expected 0 to 2147483647"},
      {"length of input 2", [](SortCall& c) { c.call.args[2].dims = {6}; },
       "SegmentSort: input 2 (vals_in) holds 6 elements; expected at least 7 (the number of "
       "keys)"},
      {"length of result 0", [](SortCall& c) { c.call.rets[0].dims = {2, 3}; },
       "SegmentSort: result 0 (keys_out) holds 6 elements; expected at least 7 (the number "
       "of keys)"},
      {"length of result 1", [](SortCall& c) { c.call.rets[1].dims = {6}; },
       "SegmentSort: result 1 (vals_out) holds 6 elements; expected at least 7 (the number "
       "of keys)"},
  };
  for (const Refusal& row : table) {
    SCOPED_TRACE(row.check);
    SortCall c;
    row.breaks(c);
    expect_refused(c, 3, row.message);
  }
}

// One row a documented limit: the valid call changed to take that limit's
// value, which every check must let through (expect_refused.h). A count of
// 2^31 - 1 would sort billions of
// keys or run billions of blocks; its row also gives smem_size 6145, whose
// launch the runtime refuses after the handler has passed the call on, and
// the results of 2^31 - 1 keys are given no memory (null data), so that the
// runtime refuses their copies too.
struct Limit {
  const char* limit;
  void (*sets)(SortCall&);
  int code;
  std::string message;
};

TEST_F(SegmentSortFFITest, EveryLimitIsAccepted) {
  const Limit table[] = {
      // 6144 pairs of 8 bytes: 48 KiB, all a block gets.
      {"smem_size = 6144", [](SortCall& c) { c.call.set("smem_size", uint64_t{6144}); }, 0, ""},
      {"segments: 2^31 - 1",
       [](SortCall& c) {
         c.call.args[0].dims = {k2To31};
         c.call.set("smem_size", uint64_t{6145});
       },
       13, "CUDA error: invalid argument"},
      {"keys: 2^31 - 1",
       [](SortCall& c) {
         for (auto* keys : {&c.call.args[1], &c.call.args[2], &c.call.rets[0], &c.call.rets[1]}) {
           keys->dims = {INT32_MAX};
         }
         c.call.rets[0].data = nullptr;
         c.call.rets[1].data = nullptr;
         c.call.set("smem_size", uint64_t{6145});
       },
       13, "CUDA error: invalid argument"},
  };
  for (const Limit& row : table) {
    SCOPED_TRACE(row.limit);
    kessor_cpu::clear_recorded_work();
    SortCall c;
    row.sets(c);
    expect_accepted(c, row.code, row.message);
    const auto& work = kessor_cpu::recorded_work();
    EXPECT_EQ(work.size(), 3u) << "the copies and the sort's launch";
    if (row.code == 0) {
      EXPECT_EQ(work.back().shared_bytes, 48u * 1024);
    }
  }
}

// Longer buffers than the counts need are accepted: only the first num_keys
// elements are read and written.
TEST_F(SegmentSortFFITest, LongerBuffersAreAccepted) {
  SortCall c({0, 3, 5}, {3, 1, 2, 9, 8, 7, 6});
  c.call.args[1].dims = {5};  // the keys count: five
  ASSERT_TRUE(c.run().ok());
  EXPECT_EQ(c.keys_out.values(), (std::vector<float>{1, 2, 3, 8, 9, -1, -1}));
  EXPECT_EQ(c.vals_out.values(), (std::vector<int>{1, 2, 0, 4, 3, -1, -1}));
  EXPECT_TRUE(c.guards_intact());
}

TEST_F(SegmentSortFFITest, NoSegmentsIsALaunchErrorAfterTheCopies) {
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1}, std::vector<int64_t>{}}) {
    kessor_cpu::clear_recorded_work();
    SortCall c;
    c.call.args[0].dims = shape;
    const Outcome outcome = c.run();
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "CUDA error: invalid configuration argument");
    EXPECT_EQ(c.keys_out.values(), c.keys_in.values())
        << "the copies are enqueued before the refused sort";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the handler cleared the error";
  }
}

TEST_F(SegmentSortFFITest, KeysOfAnyRankCountAllTheirElements) {
  std::vector<float> keys(20);
  for (int i = 0; i < 20; ++i) keys[i] = static_cast<float>(20 - i);
  SortCall c({0, 20}, keys, 64);
  c.call.args[1].dims = {4, 5};
  ASSERT_TRUE(c.run().ok());
  EXPECT_EQ(c.mismatch(), "");
  EXPECT_EQ(kessor_cpu::recorded_work()[0].bytes, 80u);
}

TEST_F(SegmentSortFFITest, ErrorLeftPendingByAnEarlierCallIsReportedAndCleared) {
  int word = 0;
  cudaMemcpyAsync(&word, &word, sizeof word, static_cast<cudaMemcpyKind>(9), nullptr);
  SortCall c;
  const Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(outcome.message, "CUDA error: invalid copy direction for memcpy");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(c.run().ok()) << "a following valid call succeeds";
}

TEST_F(SegmentSortFFITest, SharedMemoryAboveTheDefaultLimitIsReported) {
  SortCall c({0, 3, 7}, {3, 1, 2, 9, 8, 7, 6}, 6145);
  const Outcome outcome = c.run();
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(outcome.message, "CUDA error: invalid argument");
}

TEST_F(SegmentSortFFITest, ConcurrentFirstCallsAreServedByOneHandlerObject) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 20; ++i) {
        SortCall c;
        if (!c.run().ok() || !c.mismatch().empty()) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
