// What kessor's benchmarks share: registration with the statistics that
// the report reads, and the timed loop that calls a handler with one frame.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/device.h"
#include "xla/ffi/api/c_api.h"
#include "xla_standin.h"

namespace kessor_bench {

// The fastest repetition, beside the median that the library computes itself.
inline double smallest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// Every benchmark is timed in wall-clock time (blocks of a grid run on worker
// threads) and reports its fastest repetition as "min".
inline benchmark::internal::Benchmark* with_statistics(benchmark::internal::Benchmark* b) {
  return b->UseRealTime()->ComputeStatistics("min", smallest);
}

// Destroys an error object as XLA does after a failed call.
inline void destroy_error(XLA_FFI_Error* error) {
  if (error == nullptr) return;
  XLA_FFI_Error_Destroy_Args destroy{XLA_FFI_Error_Destroy_Args_STRUCT_SIZE, nullptr, error};
  xla_standin::Api()->XLA_FFI_Error_Destroy(&destroy);
}

// What a call must do before it is timed: its error code (0 for success) and
// whether it may enqueue work on the CPU execution layer.
struct Expectation {
  int code = 0;
  bool enqueues = true;
};

// Calls the handler once untimed (building its handler object and tables) and
// checks the outcome against the expectation; false, with the benchmark marked
// as failed, if it does not match.
inline bool check_call(benchmark::State& state, XLA_FFI_Handler* handler,
                       xla_standin::CallFrame& frame, const Expectation& expected) {
  (void)cudaGetLastError();
  kessor_cpu::clear_recorded_work();
  const xla_standin::Outcome outcome = xla_standin::Call(handler, frame);
  const bool enqueued = !kessor_cpu::recorded_work().empty();
  kessor_cpu::clear_recorded_work();
  std::string problem;
  if (outcome.code != expected.code) {
    problem = "expected code " + std::to_string(expected.code) + ", got " +
              std::to_string(outcome.code) + ": " + outcome.message;
  } else if (enqueued != expected.enqueues) {
    problem = expected.enqueues ? "the call enqueued nothing" : "the call enqueued work";
  }
  if (problem.empty()) return true;
  state.SkipWithError(problem.c_str());
  return false;
}

// The timed loop: one handler call per iteration on a frame built once, the
// returned error object (if any) destroyed as XLA would. The CPU execution
// layer's per-thread work record is cleared every few thousand calls so that
// it stays below its cap.
inline void call_repeatedly(benchmark::State& state, XLA_FFI_Handler* handler,
                            xla_standin::CallFrame& frame) {
  XLA_FFI_CallFrame* const raw = frame.get();
  unsigned calls = 0;
  for (auto _ : state) {
    destroy_error(handler(raw));
    if ((++calls & 4095u) == 0) kessor_cpu::clear_recorded_work();
  }
  kessor_cpu::clear_recorded_work();
}

}  // namespace kessor_bench
