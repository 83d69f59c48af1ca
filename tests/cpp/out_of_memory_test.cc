// Handler calls while host memory is exhausted. The global allocator is
// replaced in this binary so that, when armed, it refuses allocations on the
// calling thread: every one of them, or only the next. What XLA's side (the
// stand-in's API functions, which create the error objects) and the CPU
// execution layer (which stands in for the GPU runtime) allocate is let
// through. Each handler's first call in the process builds its handler
// object, so each test below makes its handler's first calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/handlers.h"
#include "replaced_allocator.h"
#include "valid_calls.h"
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

// A handler's first calls on its valid call: with every allocation refused
// (the handler object cannot be built, nor the message of the exception: the
// last fallback), with only the next one refused (the exception's own message
// is built), then normally. The refused calls enqueue nothing and change no
// byte; the last one gives the right results.
struct Step {
  Refuse refuse;
  std::string message;  // empty: success
};
const Step kSteps[] = {
    {Refuse::kEverything, "kessor: out of host memory"},
    {Refuse::kNextOnly, "kessor: std::bad_alloc"},
    {Refuse::kNothing, ""},
};

template <typename ValidCall>
void first_calls(XLA_FFI_Handler* handler) {
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.message);
    kessor_cpu::clear_recorded_work();
    ValidCall c;
    CallFrame frame;
    c.call.build(frame);
    const Outcome outcome = call_refusing(step.refuse, handler, frame);
    if (step.message.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.message;
      EXPECT_EQ(c.mismatch(), "");
    } else {
      EXPECT_EQ(outcome.code, 13);
      EXPECT_EQ(outcome.message, step.message);
      EXPECT_TRUE(kessor_cpu::recorded_work().empty());
      ValidCall untouched;
      EXPECT_TRUE(c.results() == untouched.results());
    }
    EXPECT_TRUE(c.guards_intact());
  }
}

TEST(OutOfMemory, SegmentSortFirstCalls) { first_calls<valid_calls::SortCall>(SegmentSortFFI); }

TEST(OutOfMemory, LeafToLeafFirstCalls) {
  first_calls<valid_calls::LeafCall<float>>(KnnLeaf2LeafFFI);
}

TEST(OutOfMemory, NodeToNodeFirstCalls) {
  first_calls<valid_calls::NodeCall<2, float>>(KnnNode2NodeFFI);
}

}  // namespace
