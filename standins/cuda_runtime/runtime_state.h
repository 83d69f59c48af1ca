// Private to the CPU execution layer's runtime: the per-host-thread state that
// its files share, its faults, and what each file offers the others. Kernel
// code and tests see only cpu_cuda_runtime.h.
//
// The files: blocks.cc runs the threads of one block as fibers, grids.cc
// spreads the blocks of a grid over worker threads, layer_interface.cc holds
// the rest of the layer's interface (launches, the record of work, faults),
// cuda_api.cc the CUDA runtime API, and record_c_api.cc the record's C
// interface.
#pragma once

#include "cpu_cuda_runtime.h"

namespace kessor_cpu {

// --- per-host-thread state (layer_interface.cc) -------------------------------
// The error that the next cudaGetLastError returns and clears.
extern thread_local cudaError_t t_last_error;
// The launch whose blocks this host thread runs, named in fault messages; null
// outside a launch.
extern thread_local const LaunchRequest* t_request;

// Leaves `error` pending on the calling thread and returns it, as a failing
// runtime call does.
cudaError_t fail(cudaError_t error);

// Faults: loud and immediate. Prints the message, and the launch that this
// thread runs if any, then aborts.
[[noreturn]] void fault(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- blocks (blocks.cc) -----------------------------------------------------------
// Runs block `block_idx` of the request's grid on the calling host thread.
void run_block(const LaunchRequest& request, uint3 block_idx);

// --- grids (grids.cc) -------------------------------------------------------------
// The runtime's checks of a launch configuration, in its order.
cudaError_t check_configuration(const LaunchRequest& request);
// Runs every block of the request's grid, on this thread and the workers.
void run_grid(const LaunchRequest& request);

}  // namespace kessor_cpu
