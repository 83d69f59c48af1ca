// After the first call has built the handler objects and dispatch tables, a
// successful handler call allocates no host memory in kessor's own code. The
// global allocator is replaced in this binary to count allocations made on the
// calling thread while a handler runs; what the CPU execution layer allocates
// for its bookkeeping (it stands in for the GPU runtime) is left out.
#include <gtest/gtest.h>

#include "ffi/handlers.h"
#include "replaced_allocator.h"
#include "valid_calls.h"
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
  valid_calls::SortCall c;
  xla_standin::CallFrame frame;
  c.call.build(frame);
  xla_standin::Outcome outcome;
  allocations_during(SegmentSortFFI, frame, &outcome);  // builds the handler object
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(allocations_during(SegmentSortFFI, frame, &outcome), 0u);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(c.mismatch(), "");
}

TEST(HostAllocations, SuccessfulLeafToLeafCallsAllocateNothing) {
  // k = 5 runs one pass, k = 40 two passes with records.
  for (const int k : {5, 40}) {
    valid_calls::LeafCall<float> c(3, k);
    xla_standin::CallFrame frame;
    c.call.build(frame);
    xla_standin::Outcome outcome;
    allocations_during(KnnLeaf2LeafFFI, frame, &outcome);  // builds the handler and table
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_EQ(allocations_during(KnnLeaf2LeafFFI, frame, &outcome), 0u) << "k " << k;
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_EQ(c.mismatch(), "");
  }
}

TEST(HostAllocations, SuccessfulNodeToNodeCallAllocatesNothing) {
  valid_calls::NodeCall<3, double> c;
  xla_standin::CallFrame frame;
  c.call.build(frame);
  xla_standin::Outcome outcome;
  allocations_during(KnnNode2NodeFFI, frame, &outcome);  // builds the handler and table
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(allocations_during(KnnNode2NodeFFI, frame, &outcome), 0u);
  ASSERT_TRUE(outcome.ok()) << outcome.message;
  EXPECT_EQ(c.mismatch(), "");
}

TEST(HostAllocations, TheCountSeesAFailingCallsMessage) {
  // The instrument itself: a refused call builds its message on the heap.
  valid_calls::SortCall c;
  c.call.args[2].dims = {6};
  xla_standin::CallFrame frame;
  c.call.build(frame);
  xla_standin::Outcome outcome;
  allocations_during(SegmentSortFFI, frame, &outcome);
  EXPECT_GT(allocations_during(SegmentSortFFI, frame, &outcome), 0u);
  EXPECT_FALSE(outcome.ok());
}

}  // namespace
