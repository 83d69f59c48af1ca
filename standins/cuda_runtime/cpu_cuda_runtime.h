// CPU execution layer: the part of the CUDA runtime and of the device model that
// kessor's kernels and host functions use, implemented on host threads so that
// the very same kernel source runs without a GPU.
//
// What it provides, with CUDA's semantics:
//  - `__global__` / `__device__` code compiled by the host compiler, with
//    threadIdx, blockIdx, blockDim and gridDim;
//  - the threads of a block as cooperative fibers, scheduled deterministically;
//    blocks of a grid spread over worker threads;
//  - dynamic shared memory of exactly the requested size per block, 16-byte
//    aligned and filled with a garbage pattern;
//  - __syncthreads, __syncthreads_or and __shfl_sync over full warps;
//  - the runtime's launch checks, per-host-thread error state, and
//    cudaMemsetAsync / cudaMemcpyAsync on a stream (work runs at enqueue time);
//  - a per-host-thread record of the work enqueued, for tests.
//
// Faults that real hardware leaves undefined (a barrier that not every live
// thread reaches, a shuffle with an absent lane or in a partial warp) abort the
// process with a diagnostic instead of hanging or giving silent results.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#define KESSOR_CPU_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Execution-space and launch qualifiers: meaningless on the host.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __align__(n) alignas(n)

// ---------------------------------------------------------------------------
// Vector types used for launch geometry.
struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

// ---------------------------------------------------------------------------
// Runtime types. The numeric values are those of the CUDA runtime, so that a
// code printed by a test means the same on both backends.
//
// The error codes that the layer knows, each with the runtime's text for it:
// X(name, value, text). The enumeration and cudaGetErrorString are both made
// from this one list.
#define KESSOR_CPU_CUDA_ERRORS(X)                                                    \
  X(cudaSuccess, 0, "no error")                                                      \
  X(cudaErrorInvalidValue, 1, "invalid argument")                                    \
  X(cudaErrorMemoryAllocation, 2, "out of memory")                                   \
  X(cudaErrorInitializationError, 3, "initialization error")                         \
  X(cudaErrorInvalidConfiguration, 9, "invalid configuration argument")              \
  X(cudaErrorInvalidMemcpyDirection, 21, "invalid copy direction for memcpy")        \
  X(cudaErrorStubLibrary, 34, "CUDA driver is a stub library")                       \
  X(cudaErrorInsufficientDriver, 35,                                                 \
    "CUDA driver version is insufficient for CUDA runtime version")                  \
  X(cudaErrorNoDevice, 100, "no CUDA-capable device is detected")                    \
  X(cudaErrorInvalidDevice, 101, "invalid device ordinal")                           \
  X(cudaErrorInvalidResourceHandle, 400, "invalid resource handle")                  \
  X(cudaErrorLaunchOutOfResources, 701, "too many resources requested for launch")   \
  X(cudaErrorUnknown, 999, "unknown error")

enum cudaError {
#define KESSOR_CPU_ERROR_ENUMERATOR(name, value, text) name = value,
  KESSOR_CPU_CUDA_ERRORS(KESSOR_CPU_ERROR_ENUMERATOR)
#undef KESSOR_CPU_ERROR_ENUMERATOR
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

struct CUstream_st;
typedef CUstream_st* cudaStream_t;

// ---------------------------------------------------------------------------
// Runtime API.
KESSOR_CPU_API cudaError_t cudaGetLastError();
KESSOR_CPU_API cudaError_t cudaPeekAtLastError();
KESSOR_CPU_API const char* cudaGetErrorString(cudaError_t error);
KESSOR_CPU_API cudaError_t cudaMemsetAsync(void* dst, int value, size_t count,
                                           cudaStream_t stream = nullptr);
KESSOR_CPU_API cudaError_t cudaMemcpyAsync(void* dst, const void* src,
                                           size_t count, cudaMemcpyKind kind,
                                           cudaStream_t stream = nullptr);

namespace kessor_cpu {

// Largest dynamic shared memory a block gets without an opt-in.
inline constexpr size_t kDefaultSharedMemoryLimit = 48 * 1024;
inline constexpr unsigned kMaxThreadsPerBlock = 1024;
inline constexpr unsigned kWarpSize = 32;
// Every byte of a block's dynamic shared memory holds this at block start.
inline constexpr unsigned char kSharedMemoryFill = 0xA5;

// --- device-side state of the running thread -------------------------------
struct ThreadContext {
  uint3 thread_idx;
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  unsigned char* shared;  // dynamic shared memory of the block
};

// The context of the fiber running on this host thread; null outside kernels.
KESSOR_CPU_API const ThreadContext* current_thread();

// Called with no running kernel: a fault.
[[noreturn]] KESSOR_CPU_API void fault_outside_kernel(const char* what);

inline const ThreadContext& device_thread(const char* what) {
  const ThreadContext* context = current_thread();
  if (context == nullptr) fault_outside_kernel(what);
  return *context;
}

// Block-wide barrier, released once every live thread of the block waits at
// one. As on the device, barriers are not told apart by where they stand in
// the code (compilers duplicate them freely); a plain barrier and a voting
// one meeting are a fault. Returns the OR of all predicates (for
// __syncthreads_or).
KESSOR_CPU_API int block_barrier(bool with_vote, int predicate);
// Warp shuffle of up to 8 bytes over a full warp: returns the bits that lane
// `src_lane` gave once all 32 lanes have arrived.
KESSOR_CPU_API uint64_t warp_shuffle(unsigned mask, uint64_t bits, int src_lane,
                                     int width);

// --- launches ----------------------------------------------------------------
// A kernel call bound to its arguments: `invoke(bound)` runs the kernel body
// once for the calling device thread.
struct LaunchRequest {
  const void* kernel;  // the kernel's address, identifying the instance
  void (*invoke)(const void* bound);
  const void* bound;
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
  cudaStream_t stream;
};

// Checks the configuration as the runtime does; on success runs every block
// of the grid before returning, otherwise leaves the error pending.
KESSOR_CPU_API void launch(const LaunchRequest& request);

template <typename... Params, typename... Args>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block,
            size_t shared_bytes, cudaStream_t stream, Args&&... args) {
  // The arguments are converted to the kernel's parameter types once, like
  // the runtime's copy into the parameter buffer; every thread then receives
  // its own copy of them.
  struct Bound {
    void (*kernel)(Params...);
    std::tuple<std::decay_t<Params>...> args;
  };
  const Bound bound{kernel, {std::forward<Args>(args)...}};
  LaunchRequest request{
      reinterpret_cast<const void*>(kernel),
      [](const void* p) {
        const Bound& b = *static_cast<const Bound*>(p);
        std::apply(b.kernel, b.args);
      },
      &bound,
      grid,
      block,
      shared_bytes,
      stream};
  launch(request);
}

// Number of host threads that run blocks besides the launching thread.
KESSOR_CPU_API void set_worker_threads(unsigned count);
KESSOR_CPU_API unsigned worker_threads();

// --- record of enqueued work (per host thread) ---------------------------------
// The values are part of the C interface (record_c_api.cc, cpu_layer.py) and
// do not change; 3 is free.
enum class WorkKind : int {
  kKernel = 0,
  kMemset = 1,
  kMemcpy = 2,
  kInclusiveScan = 4,  // with a caller's operator
};

struct WorkRecord {
  WorkKind kind;
  cudaError_t status;  // cudaSuccess: the work ran; otherwise it was refused
  cudaStream_t stream;
  const void* kernel;  // kKernel
  dim3 grid;           // kKernel
  dim3 block;          // kKernel
  size_t shared_bytes; // kKernel
  void* dst;           // kMemset, kMemcpy; the scan: the output
  const void* src;     // kMemcpy; the scan: the temporary storage
  size_t bytes;        // kMemset, kMemcpy; the scan: temporary bytes
  int value;           // kMemset: the byte value; the scan: item count
  int memcpy_kind;     // kMemcpy
};

KESSOR_CPU_API const std::vector<WorkRecord>& recorded_work();
KESSOR_CPU_API void clear_recorded_work();
KESSOR_CPU_API void record_work(const WorkRecord& work);
// Sets the calling thread's pending error, as a failed runtime call would.
KESSOR_CPU_API void set_last_error(cudaError_t error);
// Readable name of a kernel instance, e.g. "segmented_bitonic_sort_kv".
KESSOR_CPU_API std::string kernel_name(const void* kernel);

// Whether the calling host thread is inside a call of this layer (a launch, a
// copy, the prefix sum). What the layer allocates for its own bookkeeping
// stands for the platform's work, not the system's: tests that count the
// system's host allocations leave these out.
KESSOR_CPU_API bool inside_platform_call();

class PlatformCall {
 public:
  PlatformCall();
  ~PlatformCall();
  PlatformCall(const PlatformCall&) = delete;
  PlatformCall& operator=(const PlatformCall&) = delete;
};

}  // namespace kessor_cpu

// ---------------------------------------------------------------------------
// Device built-ins.
#define threadIdx (::kessor_cpu::device_thread("threadIdx").thread_idx)
#define blockIdx (::kessor_cpu::device_thread("blockIdx").block_idx)
#define blockDim (::kessor_cpu::device_thread("blockDim").block_dim)
#define gridDim (::kessor_cpu::device_thread("gridDim").grid_dim)
#define warpSize (static_cast<int>(::kessor_cpu::kWarpSize))

inline void __syncthreads() { ::kessor_cpu::block_barrier(false, 0); }

inline int __syncthreads_or(int predicate) {
  return ::kessor_cpu::block_barrier(true, predicate);
}

template <typename T>
T __shfl_sync(unsigned mask, T value, int src_lane, int width = 32) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8,
                "__shfl_sync moves values of at most 8 bytes");
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  bits = ::kessor_cpu::warp_shuffle(mask, bits, src_lane, width);
  T result;
  std::memcpy(&result, &bits, sizeof(T));
  return result;
}

// Bit casts, leading zeros and read-only loads, as kessor's kernels use them.
inline float __uint_as_float(unsigned int bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline double __longlong_as_double(long long bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline int __clz(int x) {
  return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x));
}
template <typename T>
inline T __ldg(const T* p) {
  return *p;
}
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) {
  return a < b ? a : b;
}
inline unsigned long long max(unsigned long long a, unsigned long long b) {
  return a > b ? a : b;
}
