// One header that lets kessor's device code compile under nvcc and under the
// host compiler: on the cuda backend it is the CUDA runtime; on the cpu backend
// the CPU execution layer supplies the same names.
#pragma once

#if defined(__CUDACC__) || defined(KESSOR_BACKEND_CUDA)
#include <cuda_runtime.h>
#else
#include "cpu_cuda_runtime.h"
#endif

// Symbols that the module's shared object exports under their own names.
#define KESSOR_EXPORT __attribute__((visibility("default")))

// Small device functions, expanded inline into the kernels.
#define KESSOR_DEVICE __device__ __forceinline__

// Unrolls the loop that follows completely, so that every index into a
// per-thread array is a compile-time constant and the array stays in
// registers. The host compiler gets the same request.
#if defined(__CUDACC__)
#define KESSOR_UNROLL _Pragma("unroll")
#else
#define KESSOR_UNROLL _Pragma("GCC unroll 32")
#endif

// Declares `name`, the kernel's dynamic shared memory, as unsigned char*,
// aligned to 16 bytes.
#if defined(__CUDACC__)
#define KESSOR_DYNAMIC_SHARED(name) extern __shared__ __align__(16) unsigned char name[]
#else
#define KESSOR_DYNAMIC_SHARED(name) \
  unsigned char* const name = ::kessor_cpu::device_thread("shared memory").shared
#endif
