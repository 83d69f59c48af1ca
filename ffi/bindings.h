// The XLA bindings of kessor's three handlers, up to their targets: the
// stage, the stream, the buffers and the attributes, one operand per line
// with its number in the binding layer's messages. Each exported handler
// binds its typed host function to its binding (ffi/*_ffi.cu); the
// benchmarks bind a do-nothing function of the same signature to the same
// binding, so that the two decode every frame alike.
//
// The functions are inline, and so hidden like everything the module does
// not mark KESSOR_EXPORT.
#pragma once

#include <cstdint>

#include "common/device.h"
#include "xla/ffi/api/ffi.h"

namespace kessor::ffi {

// What every handler declares of itself: it may be captured in a command
// buffer.
inline constexpr xla::ffi::Traits kHandlerTraits = xla::ffi::Traits::kCmdBufferCompatible;

inline auto segment_sort_binding() {
  namespace ffi = xla::ffi;
  return ffi::Ffi::Bind()
      .Ctx<ffi::PlatformStream<CUstream_st*>>()  // 0: the caller's stream
      .Arg<ffi::AnyBuffer>()                     // 1: offsets
      .Arg<ffi::AnyBuffer>()                     // 2: keys_in
      .Arg<ffi::AnyBuffer>()                     // 3: vals_in
      .Ret<ffi::AnyBuffer>()                     // 4: keys_out
      .Ret<ffi::AnyBuffer>()                     // 5: vals_out
      .Attr<uint64_t>("smem_size");              // 6: pairs in shared memory
}

inline auto knn_node2node_binding() {
  namespace ffi = xla::ffi;
  return ffi::Ffi::Bind()
      .Ctx<ffi::PlatformStream<CUstream_st*>>()  // 0: the caller's stream
      .Arg<ffi::AnyBuffer>()                     // 1: group-list offsets (input 0)
      .Arg<ffi::AnyBuffer>()                     // 2: group-list ids
      .Arg<ffi::AnyBuffer>()                     // 3: group-list keys
      .Arg<ffi::AnyBuffer>()                     // 4: node range of each group
      .Arg<ffi::AnyBuffer>()                     // 5: nodes
      .Arg<ffi::AnyBuffer>()                     // 6: points per node
      .Ret<ffi::AnyBuffer>()                     // 7: rmax2 (result 0)
      .Ret<ffi::AnyBuffer>()                     // 8: node-list offsets
      .Ret<ffi::AnyBuffer>()                     // 9: node-list ids, prefix-sum scratch
      .Ret<ffi::AnyBuffer>()                     // 10: node-list keys
      .Attr<int>("k")                            // 11: neighbours per point
      .Attr<uint64_t>("blocksize_fill")          // 12: threads per block, both kernels
      .Attr<uint64_t>("blocksize_sort")          // 13: threads per block, the sort
      .Attr<float>("boxsize")                    // 14: periodic box side
      .Attr<int>("dim");                         // 15: dim of the dispatch key
}

inline auto knn_leaf2leaf_binding() {
  namespace ffi = xla::ffi;
  return ffi::Ffi::Bind()
      .Ctx<ffi::PlatformStream<CUstream_st*>>()  // 0: the caller's stream
      .Arg<ffi::AnyBuffer>()                     // 1: list offsets (input 0)
      .Arg<ffi::AnyBuffer>()                     // 2: list source-leaf ids
      .Arg<ffi::AnyBuffer>()                     // 3: list keys
      .Arg<ffi::AnyBuffer>()                     // 4: source-leaf point offsets
      .Arg<ffi::AnyBuffer>()                     // 5: source points (points, dim)
      .Arg<ffi::AnyBuffer>()                     // 6: query-leaf point offsets
      .Arg<ffi::AnyBuffer>()                     // 7: query points (points, dim)
      .Ret<ffi::AnyBuffer>()                     // 8: distances (result 0)
      .Ret<ffi::AnyBuffer>()                     // 9: source indices
      .Ret<ffi::AnyBuffer>()                     // 10: pass records
      .Attr<int>("k")                            // 11: neighbours per query point
      .Attr<float>("boxsize");                   // 12: periodic box side
}

}  // namespace kessor::ffi
