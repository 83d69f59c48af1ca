// kessor's exported XLA handlers and their typed host functions.
#pragma once

#include <cstdint>

#include "common/device.h"
#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

extern "C" {
KESSOR_EXPORT XLA_FFI_Error* KnnLeaf2LeafFFI(XLA_FFI_CallFrame* call_frame);
KESSOR_EXPORT XLA_FFI_Error* KnnNode2NodeFFI(XLA_FFI_CallFrame* call_frame);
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

KESSOR_EXPORT xla::ffi::Error KnnNode2NodeFFIHost(
    CUstream_st* stream,
    xla::ffi::AnyBuffer ilist_in_offsets,               // S32, num_groups + 1
    xla::ffi::AnyBuffer ilist_in_ids,                   // S32, entries of the group-level list
    xla::ffi::AnyBuffer ilist_in_keys,                  // F32, as ilist_in_ids
    xla::ffi::AnyBuffer group_offsets,                  // S32, num_groups + 1
    xla::ffi::AnyBuffer nodes,                          // F32 or F64, num_nodes Node<dim, T> records
    xla::ffi::AnyBuffer node_counts,                    // S32, num_nodes
    xla::ffi::Result<xla::ffi::AnyBuffer> rmax2,             // F32, num_nodes
    xla::ffi::Result<xla::ffi::AnyBuffer> ilist_out_offsets, // S32, num_nodes + 1
    xla::ffi::Result<xla::ffi::AnyBuffer> ilist_out_ids,     // S32, capacity
    xla::ffi::Result<xla::ffi::AnyBuffer> ilist_out_keys,    // F32, capacity
    int k, uint64_t blocksize_fill, uint64_t blocksize_sort, float boxsize, int dim);

KESSOR_EXPORT xla::ffi::Error SegmentSortFFIHost(
    CUstream_st* stream,
    xla::ffi::AnyBuffer offsets,                 // S32, num_segments + 1
    xla::ffi::AnyBuffer keys_in,                 // F32, num_keys
    xla::ffi::AnyBuffer vals_in,                 // S32, num_keys
    xla::ffi::Result<xla::ffi::AnyBuffer> keys_out,  // F32, num_keys
    xla::ffi::Result<xla::ffi::AnyBuffer> vals_out,  // S32, num_keys
    uint64_t smem_size);
