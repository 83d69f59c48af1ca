// The one way kessor launches a kernel: `<<<...>>>` under nvcc, the CPU
// execution layer's launch on the host. Either way a configuration that the
// runtime refuses skips the launch and leaves its error pending on the calling
// thread; nothing here examines it.
#pragma once

#include <cstddef>

#include "common/device.h"

namespace kessor {

template <typename... Params, typename... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                          size_t shared_bytes, cudaStream_t stream,
                          Args&&... args) {
#if defined(__CUDACC__)
  kernel<<<grid, block, shared_bytes, stream>>>(static_cast<Params>(args)...);
#else
  ::kessor_cpu::launch(kernel, grid, block, shared_bytes, stream,
                       static_cast<Params>(args)...);
#endif
}

}  // namespace kessor
