// Handler calls while host memory is exhausted. The global allocator is
// replaced in this binary so that, when armed, it refuses allocations on the
// calling thread: every one of them, or only the next. What XLA's side (the
// stand-in's API functions, which create the error objects) and the CPU
// execution layer (which stands in for the GPU runtime) allocate is let
// through. Each handler's first call in the process builds its handler
// object, so each test below makes its handler's first calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ffi/handlers.h"
#include "guarded_buffer.h"
#include "replaced_allocator.h"
#include "xla_standin.h"

namespace {

enum class Refuse { kNothing, kEverything, kNextOnly };
thread_local Refuse t_refuse = Refuse::kNothing;

}  // namespace

void* replaced_allocation(size_t size, size_t alignment) {
  if (t_refuse != Refuse::kNothing && !xla_standin::inside_api_call() &&
      !kessor_cpu::inside_platform_call()) {
    if (t_refuse == Refuse::kNextOnly) t_refuse = Refuse::kNothing;
    return nullptr;
  }
  return replaced_allocator::system_allocation(size, alignment);
}

namespace {

using xla_standin::CallFrame;
using xla_standin::Outcome;

Outcome call_refusing(Refuse refuse, XLA_FFI_Handler* handler, CallFrame& frame) {
  XLA_FFI_CallFrame* raw = frame.get();
  t_refuse = refuse;
  XLA_FFI_Error* error = handler(raw);
  t_refuse = Refuse::kNothing;
  // Read the error object outside the refusing region.
  return xla_standin::TakeOutcome(error);
}

// A handler's first calls: with every allocation refused (the handler object
// cannot be built, nor the message of the exception: the last fallback), with
// only the next one refused (the exception's own message is built), then
// normally. The refused calls enqueue nothing and change no byte; the last
// one gives the right results.
struct Step {
  Refuse refuse;
  std::string message;  // empty: success
};
const Step kSteps[] = {
    {Refuse::kEverything, "kessor: out of host memory"},
    {Refuse::kNextOnly, "kessor: std::bad_alloc"},
    {Refuse::kNothing, ""},
};

TEST(OutOfMemory, SegmentSortFirstCalls) {
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.message);
    kessor_cpu::clear_recorded_work();
    guarded::Buffer<int> offsets(std::vector<int>{0, 3, 7});
    guarded::Buffer<float> keys(std::vector<float>{3, 1, 2, 9, 8, 7, 6}), keys_out(7, -1.0f);
    guarded::Buffer<int> vals(std::vector<int>{0, 1, 2, 3, 4, 5, 6}), vals_out(7, -1);
    CallFrame frame;
    frame.arg(offsets.data(), {3})
        .arg(keys.data(), {7})
        .arg(vals.data(), {7})
        .ret(keys_out.data(), {7})
        .ret(vals_out.data(), {7})
        .scalar("smem_size", uint64_t{16});
    const Outcome outcome = call_refusing(step.refuse, SegmentSortFFI, frame);
    if (step.message.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.message;
      EXPECT_EQ(keys_out.values(), (std::vector<float>{1, 2, 3, 6, 7, 8, 9}));
      EXPECT_EQ(vals_out.values(), (std::vector<int>{1, 2, 0, 6, 5, 4, 3}));
    } else {
      EXPECT_EQ(outcome.code, 13);
      EXPECT_EQ(outcome.message, step.message);
      EXPECT_TRUE(kessor_cpu::recorded_work().empty());
      EXPECT_EQ(keys_out.values(), std::vector<float>(7, -1.0f));
      EXPECT_EQ(vals_out.values(), std::vector<int>(7, -1));
    }
    EXPECT_TRUE(keys_out.guards_intact() && vals_out.guards_intact());
  }
}

TEST(OutOfMemory, LeafToLeafFirstCalls) {
  // One query leaf of one point at the origin, one source leaf of three
  // points on the x axis; k = 2.
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.message);
    kessor_cpu::clear_recorded_work();
    std::vector<int> list_offsets{0, 1}, list_ids{0}, src_offsets{0, 3}, qry_offsets{0, 1};
    std::vector<float> list_keys{0}, src{3, 0, 1, 0, 2, 0}, qry{0, 0};
    guarded::Buffer<float> dist(2, -2.0f);
    guarded::Buffer<int> idx(2, -2);
    guarded::Buffer<unsigned char> records(8, 0xEE);
    CallFrame frame;
    frame.arg(list_offsets.data(), {2})
        .arg(list_ids.data(), {1})
        .arg(list_keys.data(), {1})
        .arg(src_offsets.data(), {2})
        .arg(src.data(), {3, 2})
        .arg(qry_offsets.data(), {2})
        .arg(qry.data(), {1, 2})
        .ret(dist.data(), {1, 2})
        .ret(idx.data(), {1, 2})
        .ret(records.data(), {8})
        .scalar("boxsize", 0.0f)
        .scalar("k", int32_t{2});
    const Outcome outcome = call_refusing(step.refuse, KnnLeaf2LeafFFI, frame);
    if (step.message.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.message;
      EXPECT_EQ(idx.values(), (std::vector<int>{1, 2}));
      EXPECT_EQ(dist.values(), (std::vector<float>{1, 2}));
    } else {
      EXPECT_EQ(outcome.code, 13);
      EXPECT_EQ(outcome.message, step.message);
      EXPECT_TRUE(kessor_cpu::recorded_work().empty());
      EXPECT_EQ(idx.values(), std::vector<int>(2, -2));
    }
    EXPECT_TRUE(dist.guards_intact() && idx.guards_intact() && records.guards_intact());
  }
}

TEST(OutOfMemory, NodeToNodeFirstCalls) {
  // One group of two nodes with the same box, listing itself: each node's
  // list is both nodes.
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.message);
    kessor_cpu::clear_recorded_work();
    std::vector<int> row_offsets{0, 1}, row_ids{0}, group_offsets{0, 2}, counts{1, 1};
    std::vector<float> row_keys{0};
    std::vector<float> nodes{0.5f, 0.5f, 0.0f, 0.5f, 0.5f, 0.0f};  // log2_volume 0 as bits
    guarded::Buffer<float> rmax2(2, -1.0f);
    guarded::Buffer<int> offsets(3, -1), ids(256, -1);
    guarded::Buffer<float> keys(256, -1.0f);
    CallFrame frame;
    frame.arg(row_offsets.data(), {2})
        .arg(row_ids.data(), {1})
        .arg(row_keys.data(), {1})
        .arg(group_offsets.data(), {2})
        .arg(nodes.data(), {2, 3})
        .arg(counts.data(), {2})
        .ret(rmax2.data(), {2})
        .ret(offsets.data(), {3})
        .ret(ids.data(), {256})
        .ret(keys.data(), {256})
        .scalar("blocksize_fill", uint64_t{32})
        .scalar("blocksize_sort", uint64_t{32})
        .scalar("boxsize", 0.0f)
        .scalar("dim", int32_t{2})
        .scalar("k", int32_t{1});
    const Outcome outcome = call_refusing(step.refuse, KnnNode2NodeFFI, frame);
    if (step.message.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.message;
      EXPECT_EQ(offsets.values(), (std::vector<int>{0, 2, 4}));
      std::vector<int> listed = {ids.get(0), ids.get(1), ids.get(2), ids.get(3)};
      std::sort(listed.begin(), listed.begin() + 2);
      std::sort(listed.begin() + 2, listed.end());
      EXPECT_EQ(listed, (std::vector<int>{0, 1, 0, 1}));
    } else {
      EXPECT_EQ(outcome.code, 13);
      EXPECT_EQ(outcome.message, step.message);
      EXPECT_TRUE(kessor_cpu::recorded_work().empty());
      EXPECT_EQ(offsets.values(), std::vector<int>(3, -1));
    }
    EXPECT_TRUE(rmax2.guards_intact() && offsets.guards_intact() && ids.guards_intact() &&
                keys.guards_intact());
  }
}

}  // namespace
