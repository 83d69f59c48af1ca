// kessor's exported XLA handlers and their typed host functions.
#pragma once

#include <cstdint>

#include "common/device.h"
#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

extern "C" {
KESSOR_EXPORT XLA_FFI_Error* KnnLeaf2LeafFFI(XLA_FFI_CallFrame* call_frame);
KESSOR_EXPORT XLA_FFI_Error* SegmentSortFFI(XLA_FFI_CallFrame* call_frame);
}

KESSOR_EXPORT xla::ffi::Error KnnLeaf2LeafFFIHost(
    CUstream_st* stream,
    xla::ffi::AnyBuffer ilist_offsets,     // S32, num_qry_leaves + 1
    xla::ffi::AnyBuffer ilist_ids,         // S32, list entries: source leaf of each
    xla::ffi::AnyBuffer ilist_keys,        // F32, list entries
    xla::ffi::AnyBuffer src_leaf_offsets,  // S32, source leaves + 1
    xla::ffi::AnyBuffer src_pos,           // F32 or F64, (source points, dim)
    xla::ffi::AnyBuffer qry_leaf_offsets,  // S32, num_qry_leaves + 1
    xla::ffi::AnyBuffer qry_pos,           // as src_pos, (num_qry_points, dim)
    xla::ffi::Result<xla::ffi::AnyBuffer> dist_out,      // as src_pos, num_qry_points * k
    xla::ffi::Result<xla::ffi::AnyBuffer> idx_out,       // S32, num_qry_points * k
    xla::ffi::Result<xla::ffi::AnyBuffer> rmin_scratch,  // num_qry_points records when k > 32
    int k, float boxsize);

KESSOR_EXPORT xla::ffi::Error SegmentSortFFIHost(
    CUstream_st* stream,
    xla::ffi::AnyBuffer offsets,                 // S32, num_segments + 1
    xla::ffi::AnyBuffer keys_in,                 // F32, num_keys
    xla::ffi::AnyBuffer vals_in,                 // S32, num_keys
    xla::ffi::Result<xla::ffi::AnyBuffer> keys_out,  // F32, num_keys
    xla::ffi::Result<xla::ffi::AnyBuffer> vals_out,  // S32, num_keys
    uint64_t smem_size);
