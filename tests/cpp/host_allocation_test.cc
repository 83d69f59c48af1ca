// After the first call has built the handler objects and dispatch tables, a
// successful handler call allocates no host memory in kessor's own code. The
// global allocator is replaced in this binary to count allocations made on the
// calling thread while a handler runs; what the CPU execution layer allocates
// for its bookkeeping (it stands in for the GPU runtime) is left out.
#include <gtest/gtest.h>

#include <vector>

#include "ffi/handlers.h"
#include "replaced_allocator.h"
#include "xla_standin.h"

namespace {

thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;

}  // namespace

void* replaced_allocation(size_t size, size_t alignment) {
  if (t_counting && !kessor_cpu::inside_platform_call()) ++t_allocations;
  return replaced_allocator::system_allocation(size, alignment);
}

namespace {

// Allocations that one call of the handler makes on this thread.
size_t allocations_during(XLA_FFI_Handler* handler, xla_standin::CallFrame& frame,
                          xla_standin::Outcome* outcome) {
  XLA_FFI_CallFrame* raw = frame.get();
  t_allocations = 0;
  t_counting = true;
  XLA_FFI_Error* error = handler(raw);
  t_counting = false;
  const size_t counted = t_allocations;
  // Turn the error (if any) into an outcome outside the counted region.
  *outcome = {};
  if (error != nullptr) {
    XLA_FFI_Error_GetMessage_Args message{XLA_FFI_Error_GetMessage_Args_STRUCT_SIZE, nullptr,
                                          error, nullptr};
    xla_standin::Api()->XLA_FFI_Error_GetMessage(&message);
    outcome->code = -1;
    outcome->message = message.message;
    XLA_FFI_Error_Destroy_Args destroy{XLA_FFI_Error_Destroy_Args_STRUCT_SIZE, nullptr, error};
    xla_standin::Api()->XLA_FFI_Error_Destroy(&destroy);
  }
  return counted;
}

TEST(HostAllocations, SuccessfulSegmentSortCallAllocatesNothing) {
  std::vector<int> offsets = {0, 3, 7};
  std::vector<float> keys = {3, 1, 2, 9, 8, 7, 6}, keys_out(7);
  std::vector<int> vals = {0, 1, 2, 3, 4, 5, 6}, vals_out(7);
  xla_standin::CallFrame frame;
  frame.arg(offsets.data(), {3})
      .arg(keys.data(), {7})
      .arg(vals.data(), {7})
      .ret(keys_out.data(), {7})
      .ret(vals_out.data(), {7})
      .scalar("smem_size", uint64_t{16});
  xla_standin::Outcome outcome;
  allocations_during(SegmentSortFFI, frame, &outcome);  // builds the handler object
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(allocations_during(SegmentSortFFI, frame, &outcome), 0u);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(keys_out, (std::vector<float>{1, 2, 3, 6, 7, 8, 9}));
}

TEST(HostAllocations, SuccessfulLeafToLeafCallsAllocateNothing) {
  // One query leaf of three points listing one source leaf of four, in 3-d
  // float; k = 5 runs one pass, k = 40 two passes with records.
  std::vector<int> list_offsets = {0, 1}, list_ids = {0}, src_offsets = {0, 4},
                   qry_offsets = {0, 3};
  std::vector<float> list_keys = {0.0f};
  std::vector<float> src(12), qry(9);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i % 5);
  for (size_t i = 0; i < qry.size(); ++i) qry[i] = static_cast<float>(i % 3);
  for (const int k : {5, 40}) {
    std::vector<float> dist(3 * k);
    std::vector<int> idx(3 * k);
    std::vector<uint64_t> records(3, 0);
    xla_standin::CallFrame frame;
    frame.arg(list_offsets.data(), {2})
        .arg(list_ids.data(), {1})
        .arg(list_keys.data(), {1})
        .arg(src_offsets.data(), {2})
        .arg(src.data(), {4, 3})
        .arg(qry_offsets.data(), {2})
        .arg(qry.data(), {3, 3})
        .ret(dist.data(), {3, k})
        .ret(idx.data(), {3, k})
        .ret(records.data(), {3})
        .scalar("boxsize", 0.0f)
        .scalar("k", int32_t{k});
    xla_standin::Outcome outcome;
    allocations_during(KnnLeaf2LeafFFI, frame, &outcome);  // builds the handler and table
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_EQ(allocations_during(KnnLeaf2LeafFFI, frame, &outcome), 0u) << "k " << k;
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_EQ(idx[0], 0) << "the query point at the origin is nearest to source point 0";
  }
}

TEST(HostAllocations, TheCountSeesAFailingCallsMessage) {
  // The instrument itself: a refused call builds its message on the heap.
  std::vector<int> offsets = {0, 3};
  std::vector<float> keys(3), keys_out(3);
  std::vector<int> vals(3), vals_out(3);
  xla_standin::CallFrame frame;
  frame.arg(offsets.data(), {2})
      .arg(keys.data(), {3})
      .arg(vals.data(), {2})
      .ret(keys_out.data(), {3})
      .ret(vals_out.data(), {3})
      .scalar("smem_size", uint64_t{16});
  xla_standin::Outcome outcome;
  allocations_during(SegmentSortFFI, frame, &outcome);
  EXPECT_GT(allocations_during(SegmentSortFFI, frame, &outcome), 0u);
  EXPECT_FALSE(outcome.ok());
}

}  // namespace
