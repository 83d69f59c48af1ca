// SegmentSortFFI through the stand-in XLA runtime: the binding's rejections,
// the metadata answer, the error mapping and the buffer checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/device.h"
#include "ffi/handlers.h"
#include "xla_standin.h"

namespace {

using xla_standin::CallFrame;
using xla_standin::Outcome;

// A valid call: two segments over seven keys.
struct SortCall {
  std::vector<int> offsets = {0, 3, 7};
  std::vector<float> keys_in = {3, 1, 2, 9, 8, 7, 6};
  std::vector<int> vals_in = {0, 1, 2, 3, 4, 5, 6};
  std::vector<float> keys_out = std::vector<float>(7, -1);
  std::vector<int> vals_out = std::vector<int>(7, -1);

  CallFrame& operands(CallFrame& frame) {
    return frame.arg(offsets.data(), {static_cast<int64_t>(offsets.size())})
        .arg(keys_in.data(), {static_cast<int64_t>(keys_in.size())})
        .arg(vals_in.data(), {static_cast<int64_t>(vals_in.size())})
        .ret(keys_out.data(), {static_cast<int64_t>(keys_out.size())})
        .ret(vals_out.data(), {static_cast<int64_t>(vals_out.size())});
  }

  Outcome call(uint64_t smem_size = 16) {
    CallFrame frame;
    operands(frame).scalar("smem_size", smem_size);
    return xla_standin::Call(SegmentSortFFI, frame);
  }
};

class SegmentSortFFITest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    kessor_cpu::clear_recorded_work();
  }
};

TEST_F(SegmentSortFFITest, SortsThroughTheWholeRoad) {
  SortCall c;
  const Outcome outcome = c.call();
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(c.keys_out, (std::vector<float>{1, 2, 3, 6, 7, 8, 9}));
  EXPECT_EQ(c.vals_out, (std::vector<int>{1, 2, 0, 6, 5, 4, 3}));
  ASSERT_EQ(kessor_cpu::recorded_work().size(), 3u);
  EXPECT_EQ(kessor_cpu::recorded_work()[2].shared_bytes, 128u);
}

TEST_F(SegmentSortFFITest, MetadataRequestIsAnsweredWithoutRunningTheSort) {
  SortCall c;
  CallFrame frame;
  c.operands(frame).scalar("smem_size", uint64_t{16}).metadata_request();
  const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(frame.metadata().version_struct_size, XLA_FFI_Api_Version_STRUCT_SIZE);
  EXPECT_EQ(frame.metadata().major_version, 0);
  EXPECT_EQ(frame.metadata().minor_version, 3);
  EXPECT_EQ(frame.metadata().traits, 1u);
  EXPECT_TRUE(kessor_cpu::recorded_work().empty());
  EXPECT_EQ(c.keys_out, std::vector<float>(7, -1));
}

// Malformed frames, each rejected by the binding with code 3 before the typed
// function runs.
struct MalformedCase {
  const char* why;
  void (*shape)(CallFrame&, SortCall&);
  std::string message;
};

TEST_F(SegmentSortFFITest, BindingRejectsMalformedFrames) {
  const MalformedCase cases[] = {
      {"frame of another size",
       [](CallFrame& f, SortCall& c) { c.operands(f).scalar("smem_size", uint64_t{1}).struct_size(160); },
       "Unexpected XLA_FFI_CallFrame size: expected 168 got 160. Check installed software "
       "versions."},
      {"metadata extension too small",
       [](CallFrame& f, SortCall& c) {
         c.operands(f).scalar("smem_size", uint64_t{1}).metadata_request(31, 36);
       },
       "Unexpected XLA_FFI_Metadata_Extension size: expected at least 32 got 31. Check "
       "installed software versions."},
      {"metadata record too small",
       [](CallFrame& f, SortCall& c) {
         c.operands(f).scalar("smem_size", uint64_t{1}).metadata_request(32, 35);
       },
       "Unexpected XLA_FFI_Metadata size: expected at least 36 got 35. Check installed "
       "software versions."},
      {"another stage",
       [](CallFrame& f, SortCall& c) {
         c.operands(f).scalar("smem_size", uint64_t{1}).stage(XLA_FFI_ExecutionStage_PREPARE);
       },
       "Wrong execution stage: expected `execute` but got `prepare`"},
      {"four arguments",
       [](CallFrame& f, SortCall& c) {
         c.operands(f).arg(c.vals_in.data(), {7}).scalar("smem_size", uint64_t{1});
       },
       "[execute] Wrong number of arguments: expected 3 but got 4"},
      {"one result",
       [](CallFrame& f, SortCall& c) {
         f.arg(c.offsets.data(), {3}).arg(c.keys_in.data(), {7}).arg(c.vals_in.data(), {7});
         f.ret(c.keys_out.data(), {7}).scalar("smem_size", uint64_t{1});
       },
       "[execute] Wrong number of results: expected 2 but got 1"},
      {"two attributes",
       [](CallFrame& f, SortCall& c) {
         c.operands(f).scalar("smem_size", uint64_t{1}).scalar("k", int32_t{3});
       },
       "[execute] Wrong number of attributes: expected 1 but got 2 with name(s): smem_size, k"},
      {"no attribute",
       [](CallFrame& f, SortCall& c) { c.operands(f); },
       "[execute] Wrong number of attributes: expected 1 but got 0"},
      {"smem_size as S64",
       [](CallFrame& f, SortCall& c) { c.operands(f).scalar("smem_size", int64_t{1}); },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
       "Diagnostics:\nWrong scalar data type: expected U64 but got S64"},
      {"attribute of another name",
       [](CallFrame& f, SortCall& c) { c.operands(f).scalar("smem", uint64_t{1}); },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
       "Diagnostics:\nAttribute name mismatch: smem vs smem_size"},
      {"string attribute",
       [](CallFrame& f, SortCall& c) { c.operands(f).string("smem_size", "16"); },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
       "Diagnostics:\nWrong attribute type: expected scalar but got string"},
      {"argument that is not a buffer, and no stream",
       [](CallFrame& f, SortCall& c) {
         f.arg(c.offsets.data(), {3}).arg_of_kind(2).arg(c.vals_in.data(), {7});
         f.ret(c.keys_out.data(), {7}).ret(c.vals_out.data(), {7});
         f.scalar("smem_size", uint64_t{1}).without_stream("no platform stream");
       },
       "[execute] Failed to decode all FFI handler operands (bad operands at: 0, 2)\n"
       "Diagnostics:\nFailed to get platform stream: no platform streamWrong argument type: "
       "expected 1 but got 2"},
  };
  for (const MalformedCase& c : cases) {
    kessor_cpu::clear_recorded_work();
    SortCall call;
    CallFrame frame;
    c.shape(frame, call);
    const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
    EXPECT_EQ(outcome.code, 3) << c.why;
    EXPECT_EQ(outcome.message, c.message) << c.why;
    EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << c.why;
  }
}

TEST_F(SegmentSortFFITest, NoSegmentsIsALaunchErrorAfterTheCopies) {
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1}, std::vector<int64_t>{}}) {
    kessor_cpu::clear_recorded_work();
    SortCall c;
    CallFrame frame;
    frame.arg(c.offsets.data(), shape)
        .arg(c.keys_in.data(), {7})
        .arg(c.vals_in.data(), {7})
        .ret(c.keys_out.data(), {7})
        .ret(c.vals_out.data(), {7})
        .scalar("smem_size", uint64_t{16});
    const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
    EXPECT_EQ(outcome.code, 13);
    EXPECT_EQ(outcome.message, "CUDA error: invalid configuration argument");
    EXPECT_EQ(c.keys_out, c.keys_in) << "the copies are enqueued before the refused sort";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the handler cleared the error";
  }
}

TEST_F(SegmentSortFFITest, KeysOfAnyRankCountAllTheirElements) {
  std::vector<int> offsets = {0, 20};
  std::vector<float> keys(20);
  std::vector<int> vals(20);
  for (int i = 0; i < 20; ++i) keys[i] = static_cast<float>(20 - i), vals[i] = i;
  std::vector<float> keys_out(20);
  std::vector<int> vals_out(20);
  CallFrame frame;
  frame.arg(offsets.data(), {2})
      .arg(keys.data(), {4, 5})
      .arg(vals.data(), {20})
      .ret(keys_out.data(), {20})
      .ret(vals_out.data(), {20})
      .scalar("smem_size", uint64_t{64});
  ASSERT_TRUE(xla_standin::Call(SegmentSortFFI, frame).ok());
  EXPECT_TRUE(std::is_sorted(keys_out.begin(), keys_out.end()));
  EXPECT_EQ(kessor_cpu::recorded_work()[0].bytes, 80u);
}

TEST_F(SegmentSortFFITest, ErrorLeftPendingByAnEarlierCallIsReportedAndCleared) {
  int word = 0;
  cudaMemcpyAsync(&word, &word, sizeof word, static_cast<cudaMemcpyKind>(9), nullptr);
  SortCall c;
  const Outcome outcome = c.call();
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(outcome.message, "CUDA error: invalid copy direction for memcpy");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(c.call().ok()) << "a following valid call succeeds";
}

TEST_F(SegmentSortFFITest, SharedMemoryAboveTheDefaultLimitIsReported) {
  SortCall c;
  const Outcome outcome = c.call(6145);
  EXPECT_EQ(outcome.code, 13);
  EXPECT_EQ(outcome.message, "CUDA error: invalid argument");
}

// Buffers that break what the copies and the sort rely on are refused before
// anything is enqueued.
struct BufferCase {
  const char* why;
  XLA_FFI_DataType offsets_type, keys_type, vals_out_type;
  std::vector<int64_t> offsets_shape, vals_in_shape, keys_out_shape;
  std::string message;
};

TEST_F(SegmentSortFFITest, BuffersThatBreakTheLimitsAreRefused) {
  const auto S32 = XLA_FFI_DataType_S32, F32 = XLA_FFI_DataType_F32;
  const BufferCase cases[] = {
      {"offsets of F32", F32, F32, S32, {3}, {7}, {7},
       "SegmentSort: input 0 (offsets) has element type F32; expected S32"},
      {"keys of F64", S32, XLA_FFI_DataType_F64, S32, {3}, {7}, {7},
       "SegmentSort: input 1 (keys_in) has element type F64; expected F32"},
      {"vals_out of U32", S32, F32, XLA_FFI_DataType_U32, {3}, {7}, {7},
       "SegmentSort: result 1 (vals_out) has element type U32; expected S32"},
      {"empty offsets", S32, F32, S32, {0}, {7}, {7},
       "SegmentSort: input 0 (offsets) holds 0 elements; expected at least 1 (one offset "
       "more than segments)"},
      {"short vals_in", S32, F32, S32, {3}, {6}, {7},
       "SegmentSort: input 2 (vals_in) holds 6 elements; expected at least 7 (the number of "
       "keys)"},
      {"short keys_out", S32, F32, S32, {3}, {7}, {2, 3},
       "SegmentSort: result 0 (keys_out) holds 6 elements; expected at least 7 (the number "
       "of keys)"},
  };
  for (const BufferCase& c : cases) {
    kessor_cpu::clear_recorded_work();
    SortCall call;
    CallFrame frame;
    frame.arg(c.offsets_type, call.offsets.data(), c.offsets_shape)
        .arg(c.keys_type, call.keys_in.data(), {7})
        .arg(XLA_FFI_DataType_S32, call.vals_in.data(), c.vals_in_shape)
        .ret(XLA_FFI_DataType_F32, call.keys_out.data(), c.keys_out_shape)
        .ret(c.vals_out_type, call.vals_out.data(), {7})
        .scalar("smem_size", uint64_t{16});
    const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
    EXPECT_EQ(outcome.code, 3) << c.why;
    EXPECT_EQ(outcome.message, c.message) << c.why;
    EXPECT_TRUE(kessor_cpu::recorded_work().empty()) << c.why;
  }
}

TEST_F(SegmentSortFFITest, CountsBeyondThirtyTwoBitsAreRefused) {
  // Extents that claim more keys than a 32-bit count holds; no memory behind
  // them is touched because the call is refused first.
  SortCall c;
  CallFrame frame;
  frame.arg(c.offsets.data(), {3})
      .arg(c.keys_in.data(), {int64_t{1} << 31})
      .arg(c.vals_in.data(), {int64_t{1} << 31})
      .ret(c.keys_out.data(), {int64_t{1} << 31})
      .ret(c.vals_out.data(), {int64_t{1} << 31})
      .scalar("smem_size", uint64_t{16});
  const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.message, "SegmentSort: the number of keys is 2147483648; expected 0 to "
                             "2147483647");
}

TEST_F(SegmentSortFFITest, ConcurrentFirstCallsAreServedByOneHandlerObject) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 20; ++i) {
        SortCall c;
        if (!c.call().ok() || c.keys_out != std::vector<float>{1, 2, 3, 6, 7, 8, 9}) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
