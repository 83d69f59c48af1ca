// kessor's exported XLA handlers and their typed host functions.
#pragma once

#include <cstdint>

#include "common/device.h"
#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

extern "C" {
KESSOR_EXPORT XLA_FFI_Error* SegmentSortFFI(XLA_FFI_CallFrame* call_frame);
}

KESSOR_EXPORT xla::ffi::Error SegmentSortFFIHost(
    CUstream_st* stream,
    xla::ffi::AnyBuffer offsets,                 // S32, num_segments + 1
    xla::ffi::AnyBuffer keys_in,                 // F32, num_keys
    xla::ffi::AnyBuffer vals_in,                 // S32, num_keys
    xla::ffi::Result<xla::ffi::AnyBuffer> keys_out,  // F32, num_keys
    xla::ffi::Result<xla::ffi::AnyBuffer> vals_out,  // S32, num_keys
    uint64_t smem_size);
