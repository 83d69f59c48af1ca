// The XLA handler of the leaf-to-leaf search, its typed host function and its
// dispatch table over (dim, element type).
#include <climits>
#include <cstdint>
#include <string>

#include "common/records.h"
#include "ffi/bindings.h"
#include "ffi/dispatch.h"
#include "ffi/handler_frame.h"
#include "ffi/handlers.h"
#include "leaf2leaf/knn_leaf2leaf.h"

namespace ffi = xla::ffi;
using kessor::ffi::BufferChecks;
using kessor::ffi::element_count;
using kessor::ffi::saturating_product;
using kessor::leaf2leaf::kPassWidth;

namespace {

// The largest k whose last pass offset, a 32-bit signed value, stays valid
// after its final increment of kPassWidth: 2^31 - 32.
constexpr int64_t kMaxK = int64_t{INT32_MAX} + 1 - kPassWidth;
static_assert((int64_t{INT32_MAX} + 1) % kPassWidth == 0);

// The entries of the dispatch table: KnnLeaf2Leaf<dim, T> for each (dim, T).
struct Launchers {
  template <int dim, typename T>
  static constexpr KnnLeaf2LeafFn instance = KnnLeaf2Leaf<dim, T>;
};

// The dispatch table's message for a (dim, element type) it does not hold.
constexpr auto kUnsupportedMessage =
    kessor::ffi::unsupported_combination_message("KnnLeaf2LeafFFIHost");
static_assert(sizeof(kUnsupportedMessage.chars) - 1 == 328);

}  // namespace

ffi::Error KnnLeaf2LeafFFIHost(CUstream_st* stream, ffi::AnyBuffer ilist_offsets,
                               ffi::AnyBuffer ilist_ids, ffi::AnyBuffer ilist_keys,
                               ffi::AnyBuffer src_leaf_offsets, ffi::AnyBuffer src_pos,
                               ffi::AnyBuffer qry_leaf_offsets, ffi::AnyBuffer qry_pos,
                               ffi::Result<ffi::AnyBuffer> dist_out,
                               ffi::Result<ffi::AnyBuffer> idx_out,
                               ffi::Result<ffi::AnyBuffer> rmin_scratch, int k, float boxsize) {
  // What the search relies on and can be read from the shapes, checked before
  // anything is enqueued, in this order: k from 0 (a negative k can only be a
  // mistake; 0 asks for nothing and enqueues nothing) to the pass counter's
  // limit, points as (points, dim) arrays, at least one query-leaf offset and
  // no more query leaves than a grid holds; then the dispatch over (dim,
  // element type of the source points); then the buffers against the
  // coordinate type and the counts: query points like the source points, k
  // slots per query point in both outputs, and one record per query point when
  // there are passes to carry state between. Until the ranks are known good,
  // the extents read here are only placeholders for the checks to refuse.
  // Messages are built only when a check fails.
  const bool points_of_rank_2 = src_pos.dimensions().size() == 2 &&
                                qry_pos.dimensions().size() == 2;
  const int64_t src_dim = points_of_rank_2 ? src_pos.dimensions()[1] : 0;
  const int64_t qry_dim = points_of_rank_2 ? qry_pos.dimensions()[1] : 0;
  const int64_t num_qry_points = points_of_rank_2 ? qry_pos.dimensions()[0] : 0;
  const int64_t num_qry_leaves = element_count(qry_leaf_offsets) - 1;
  // An extent beyond int is no dim of the table (its low bits may be).
  const int dim = src_dim <= INT32_MAX ? static_cast<int>(src_dim) : 0;

  static const auto KnnLeaf2LeafDispatch = kessor::ffi::dispatch_table<KnnLeaf2LeafFn, Launchers>();
  const ffi::DataType type = src_pos.element_type();
  const auto entry = KnnLeaf2LeafDispatch.find({dim, type});

  const int64_t slots = saturating_product(num_qry_points, k);
  const int64_t record_bytes = type == ffi::DataType::F32 ? sizeof(kessor::RminInfo<float>)
                                                          : sizeof(kessor::RminInfo<double>);
  const int64_t records_needed =
      k > kPassWidth ? saturating_product(num_qry_points, record_bytes) : 0;
  BufferChecks checks("KnnLeaf2Leaf");
  checks.within("attribute k", k, kMaxK)
      .rank("input 4 (src_pos)", src_pos, 2, "points, dim")
      .rank("input 6 (qry_pos)", qry_pos, 2, "points, dim")
      .valid_shape("input 4 (src_pos)", src_pos)
      .valid_shape("input 6 (qry_pos)", qry_pos)
      .at_least("input 5 (qry_leaf_offsets)", qry_leaf_offsets, 1,
                "one offset more than query leaves")
      .fits_int32("the number of query leaves", num_qry_leaves)
      .supported(entry != KnnLeaf2LeafDispatch.end(), kUnsupportedMessage.chars)
      .equal("input 6 (qry_pos)", "dim", qry_dim, src_dim, "the dim of input 4, src_pos")
      .element_type("input 0 (ilist_offsets)", ilist_offsets, ffi::DataType::S32)
      .element_type("input 1 (ilist_ids)", ilist_ids, ffi::DataType::S32)
      .element_type("input 2 (ilist_keys)", ilist_keys, ffi::DataType::F32)
      .element_type("input 3 (src_leaf_offsets)", src_leaf_offsets, ffi::DataType::S32)
      .element_type("input 5 (qry_leaf_offsets)", qry_leaf_offsets, ffi::DataType::S32)
      .element_type("input 6 (qry_pos)", qry_pos, type)
      .element_type("result 0 (dist_out)", dist_out, type)
      .element_type("result 1 (idx_out)", idx_out, ffi::DataType::S32)
      .at_least("result 0 (dist_out)", dist_out, slots, "query points times k")
      .at_least("result 1 (idx_out)", idx_out, slots, "query points times k")
      .at_least("input 0 (ilist_offsets)", ilist_offsets, num_qry_leaves + 1,
                "one offset more than query leaves")
      .valid_shape("input 1 (ilist_ids)", ilist_ids)
      .at_least("input 2 (ilist_keys)", ilist_keys, element_count(ilist_ids),
                "one key per entry of input 1")
      .at_least("input 3 (src_leaf_offsets)", src_leaf_offsets, 1,
                "one offset more than source leaves")
      .bytes_at_least("result 2 (rmin_scratch)", rmin_scratch, records_needed, [&] {
        return "query points times " + std::to_string(record_bytes) + "-byte records, as k > " +
               std::to_string(kPassWidth);
      });
  if (checks.failed()) return checks.error();

  return kessor::ffi::to_xla_error(entry->second(
      stream, ilist_offsets.untyped_data(), ilist_ids.untyped_data(), ilist_keys.untyped_data(),
      src_leaf_offsets.untyped_data(), src_pos.untyped_data(), qry_leaf_offsets.untyped_data(),
      qry_pos.untyped_data(), dist_out->untyped_data(), idx_out->untyped_data(),
      rmin_scratch->untyped_data(), k, boxsize, static_cast<unsigned long>(num_qry_leaves),
      static_cast<unsigned long>(num_qry_points)));
}

XLA_FFI_Error* KnnLeaf2LeafFFI(XLA_FFI_CallFrame* call_frame) {
  return kessor::ffi::call_handler(call_frame, [] {
    return kessor::ffi::knn_leaf2leaf_binding().To(KnnLeaf2LeafFFIHost,
                                                   {kessor::ffi::kHandlerTraits});
  });
}
