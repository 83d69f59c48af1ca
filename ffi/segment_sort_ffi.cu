#include "ffi/bindings.h"
#include "ffi/handler_frame.h"
#include "ffi/handlers.h"
#include "sort/segment_sort.h"

namespace ffi = xla::ffi;
using kessor::ffi::BufferChecks;
using kessor::ffi::element_count;

ffi::Error SegmentSortFFIHost(CUstream_st* stream, ffi::AnyBuffer offsets,
                              ffi::AnyBuffer keys_in, ffi::AnyBuffer vals_in,
                              ffi::Result<ffi::AnyBuffer> keys_out,
                              ffi::Result<ffi::AnyBuffer> vals_out, uint64_t smem_size) {
  const int64_t num_segments = element_count(offsets) - 1;
  const int64_t num_keys = element_count(keys_in);

  // Element types and lengths that the copies and the sort rely on. An
  // offsets buffer of one element (no segments) passes: its empty grid is
  // refused by the runtime and reported as such.
  BufferChecks checks("SegmentSort");
  checks.element_type("input 0 (offsets)", offsets, ffi::DataType::S32)
      .element_type("input 1 (keys_in)", keys_in, ffi::DataType::F32)
      .element_type("input 2 (vals_in)", vals_in, ffi::DataType::S32)
      .element_type("result 0 (keys_out)", keys_out, ffi::DataType::F32)
      .element_type("result 1 (vals_out)", vals_out, ffi::DataType::S32)
      .valid_shape("input 1 (keys_in)", keys_in)
      .at_least("input 0 (offsets)", offsets, 1, "one offset more than segments")
      .fits_int32("the number of segments", num_segments)
      .fits_int32("the number of keys", num_keys)
      .at_least("input 2 (vals_in)", vals_in, num_keys, "the number of keys")
      .at_least("result 0 (keys_out)", keys_out, num_keys, "the number of keys")
      .at_least("result 1 (vals_out)", vals_out, num_keys, "the number of keys");
  if (checks.failed()) return checks.error();

  return kessor::ffi::to_xla_error(SegmentSort(
      stream, static_cast<const int*>(offsets.untyped_data()),
      static_cast<const float*>(keys_in.untyped_data()),
      static_cast<const int*>(vals_in.untyped_data()),
      static_cast<float*>(keys_out->untyped_data()),
      static_cast<int*>(vals_out->untyped_data()), static_cast<int>(num_segments),
      static_cast<int>(num_keys), smem_size));
}

XLA_FFI_Error* SegmentSortFFI(XLA_FFI_CallFrame* call_frame) {
  return kessor::ffi::call_handler(call_frame, [] {
    return kessor::ffi::segment_sort_binding().To(SegmentSortFFIHost,
                                                  {kessor::ffi::kHandlerTraits});
  });
}
