// The XLA handler of the node-to-node refinement, its typed host function and
// its dispatch table over (dim, element type).
#include <cstdint>
#include <string>

#include "ffi/bindings.h"
#include "ffi/dispatch.h"
#include "ffi/handler_frame.h"
#include "ffi/handlers.h"
#include "node2node/knn_node2node.h"

namespace ffi = xla::ffi;
using kessor::ffi::BufferChecks;
using kessor::ffi::element_count;
using kessor::ffi::saturating_product;

namespace {

// The entries of the dispatch table: KnnNode2NodeUntyped<dim, T> for each (dim, T).
struct Drivers {
  template <int dim, typename T>
  static constexpr KnnNode2NodeFn instance = KnnNode2NodeUntyped<dim, T>;
};

// The dispatch table's message for a (dim, element type) it does not hold.
constexpr auto kUnsupportedMessage =
    kessor::ffi::unsupported_combination_message("KnnNode2NodeFFIHost");
static_assert(sizeof(kUnsupportedMessage.chars) - 1 == 328);

}  // namespace

ffi::Error KnnNode2NodeFFIHost(CUstream_st* stream, ffi::AnyBuffer ilist_in_offsets,
                               ffi::AnyBuffer ilist_in_ids, ffi::AnyBuffer ilist_in_keys,
                               ffi::AnyBuffer group_offsets, ffi::AnyBuffer nodes,
                               ffi::AnyBuffer node_counts, ffi::Result<ffi::AnyBuffer> rmax2,
                               ffi::Result<ffi::AnyBuffer> ilist_out_offsets,
                               ffi::Result<ffi::AnyBuffer> ilist_out_ids,
                               ffi::Result<ffi::AnyBuffer> ilist_out_keys, int k,
                               uint64_t blocksize_fill, uint64_t blocksize_sort, float boxsize,
                               int dim) {
  const int64_t num_groups = element_count(group_offsets) - 1;
  const int64_t num_nodes = element_count(node_counts);
  const uint64_t capacity = static_cast<uint64_t>(element_count(ilist_out_ids));

  static const auto KnnNode2NodeDispatch = kessor::ffi::dispatch_table<KnnNode2NodeFn, Drivers>();
  const auto entry = KnnNode2NodeDispatch.find({dim, nodes.element_type()});

  // First the dispatch over (attribute dim, element type of the nodes); then
  // k from 0 (a negative k can only be a mistake); then what the driver and
  // its kernels rely on and can be read from the shapes, checked before
  // anything is enqueued: element types, counts that fit the 32-bit
  // parameters (the kernels take positions, and so the capacity, as int32),
  // and buffers at least as long as the counts make them.
  // The list entries themselves (the last group-level offset) live on the
  // device and are the caller's to keep within input 1. A group_offsets of
  // one element (no groups) passes: its empty grids are refused by the
  // runtime and reported as such. Messages are built only when a check fails.
  const int64_t record_values = int64_t{dim} + 1;  // Node<dim, T>: dim + 1 values of T
  BufferChecks checks("KnnNode2Node");
  checks.supported(entry != KnnNode2NodeDispatch.end(), kUnsupportedMessage.chars)
      .fits_int32("attribute k", k)
      .element_type("input 0 (ilist_in offsets)", ilist_in_offsets, ffi::DataType::S32)
      .element_type("input 1 (ilist_in ids)", ilist_in_ids, ffi::DataType::S32)
      .element_type("input 2 (ilist_in keys)", ilist_in_keys, ffi::DataType::F32)
      .element_type("input 3 (group_offsets)", group_offsets, ffi::DataType::S32)
      .element_type("input 5 (node_counts)", node_counts, ffi::DataType::S32)
      .element_type("result 0 (rmax2)", rmax2, ffi::DataType::F32)
      .element_type("result 1 (ilist_out offsets)", ilist_out_offsets, ffi::DataType::S32)
      .element_type("result 2 (ilist_out ids)", ilist_out_ids, ffi::DataType::S32)
      .element_type("result 3 (ilist_out keys)", ilist_out_keys, ffi::DataType::F32)
      .valid_shape("input 1 (ilist_in ids)", ilist_in_ids)
      .valid_shape("input 5 (node_counts)", node_counts)
      .valid_shape("result 2 (ilist_out ids)", ilist_out_ids)
      .at_least("input 3 (group_offsets)", group_offsets, 1, "one offset more than groups")
      .fits_int32("the number of groups", num_groups)
      .fits_int32("the number of nodes", num_nodes)
      .fits_int32("the capacity (elements of result 2)", static_cast<int64_t>(capacity))
      .at_least("input 0 (ilist_in offsets)", ilist_in_offsets, num_groups + 1,
                "one offset more than groups")
      .at_least("input 2 (ilist_in keys)", ilist_in_keys, element_count(ilist_in_ids),
                "one key per entry of input 1")
      .at_least("input 4 (nodes)", nodes, saturating_product(num_nodes, record_values),
                "nodes times dim + 1 values per record")
      .at_least("result 0 (rmax2)", rmax2, num_nodes, "the number of nodes")
      .at_least("result 1 (ilist_out offsets)", ilist_out_offsets, num_nodes + 1,
                "one offset more than nodes")
      .at_least("result 3 (ilist_out keys)", ilist_out_keys, static_cast<int64_t>(capacity),
                "the capacity, the length of result 2");
  if (checks.failed()) return checks.error();

  return kessor::ffi::to_xla_error(entry->second(
      stream, ilist_in_offsets.untyped_data(), ilist_in_ids.untyped_data(),
      ilist_in_keys.untyped_data(), group_offsets.untyped_data(), nodes.untyped_data(),
      node_counts.untyped_data(), rmax2->untyped_data(), ilist_out_offsets->untyped_data(),
      ilist_out_ids->untyped_data(), ilist_out_keys->untyped_data(), k, blocksize_fill,
      blocksize_sort, boxsize, static_cast<int>(num_groups), static_cast<int>(num_nodes),
      capacity));
}

XLA_FFI_Error* KnnNode2NodeFFI(XLA_FFI_CallFrame* call_frame) {
  return kessor::ffi::call_handler(call_frame, [] {
    return kessor::ffi::knn_node2node_binding().To(KnnNode2NodeFFIHost,
                                                   {kessor::ffi::kHandlerTraits});
  });
}
