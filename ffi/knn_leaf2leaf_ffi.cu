// The XLA handler of the leaf-to-leaf search, its typed host function and its
// dispatch table over (dim, element type).
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "common/records.h"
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

// The dispatch table's message for a (dim, element type) it does not hold.
constexpr char kUnsupportedMessage[] =
    "\nUnsupported template parameter combination for (dim, tvec) in KnnLeaf2LeafFFIHost -- "
    "Only supporting:\n(2, float), (2, double), (3, float), (3, double), (4, float), (4, "
    "double), (5, float), (5, double), (6, float), (6, double), (7, float), (7, double), (8, "
    "float), (8, double), (9, float), (9, double), (10, float), (10, double)";
static_assert(sizeof(kUnsupportedMessage) - 1 == 328);

}  // namespace

ffi::Error KnnLeaf2LeafFFIHost(CUstream_st* stream, ffi::AnyBuffer ilist_offsets,
                               ffi::AnyBuffer ilist_ids, ffi::AnyBuffer ilist_keys,
                               ffi::AnyBuffer src_leaf_offsets, ffi::AnyBuffer src_pos,
                               ffi::AnyBuffer qry_leaf_offsets, ffi::AnyBuffer qry_pos,
                               ffi::Result<ffi::AnyBuffer> dist_out,
                               ffi::Result<ffi::AnyBuffer> idx_out,
                               ffi::Result<ffi::AnyBuffer> rmin_scratch, int k, float boxsize) {
  // What the search relies on and can be read from the shapes, checked
  // before anything else: k within the pass counter's range, points as
  // (points, dim) arrays, at least one query-leaf offset and no more query
  // leaves than a grid holds. Messages are built only when a check fails.
  BufferChecks checks("KnnLeaf2Leaf");
  if (k > kMaxK) {
    checks.require(false, "attribute k is " + std::to_string(k) + "; expected at most " +
                              std::to_string(kMaxK));
  }
  for (const auto& [name, buffer] :
       {std::pair<const char*, const ffi::AnyBuffer*>{"input 4 (src_pos)", &src_pos},
        std::pair<const char*, const ffi::AnyBuffer*>{"input 6 (qry_pos)", &qry_pos}}) {
    const size_t rank = buffer->dimensions().size();
    if (!checks.failed() && rank != 2) {
      checks.require(false, std::string(name) + " has rank " + std::to_string(rank) +
                                "; expected 2 (points, dim)");
    }
  }
  checks.valid_shape("input 4 (src_pos)", src_pos)
      .valid_shape("input 6 (qry_pos)", qry_pos)
      .at_least("input 5 (qry_leaf_offsets)", qry_leaf_offsets, 1,
                "one offset more than query leaves")
      .fits_int32("the number of query leaves", element_count(qry_leaf_offsets) - 1);
  if (checks.failed()) return checks.error();

  const unsigned long num_qry_leaves =
      static_cast<unsigned long>(element_count(qry_leaf_offsets) - 1);
  const int64_t num_qry_points = qry_pos.dimensions()[0];
  const int64_t src_dim = src_pos.dimensions()[1];
  const int dim = static_cast<int>(src_dim);

  static const std::map<std::tuple<int, ffi::DataType>, KnnLeaf2LeafFn> KnnLeaf2LeafDispatch = {
      {{2, ffi::DataType::F32}, KnnLeaf2Leaf<2, float>},
      {{2, ffi::DataType::F64}, KnnLeaf2Leaf<2, double>},
      {{3, ffi::DataType::F32}, KnnLeaf2Leaf<3, float>},
      {{3, ffi::DataType::F64}, KnnLeaf2Leaf<3, double>},
      {{4, ffi::DataType::F32}, KnnLeaf2Leaf<4, float>},
      {{4, ffi::DataType::F64}, KnnLeaf2Leaf<4, double>},
      {{5, ffi::DataType::F32}, KnnLeaf2Leaf<5, float>},
      {{5, ffi::DataType::F64}, KnnLeaf2Leaf<5, double>},
      {{6, ffi::DataType::F32}, KnnLeaf2Leaf<6, float>},
      {{6, ffi::DataType::F64}, KnnLeaf2Leaf<6, double>},
      {{7, ffi::DataType::F32}, KnnLeaf2Leaf<7, float>},
      {{7, ffi::DataType::F64}, KnnLeaf2Leaf<7, double>},
      {{8, ffi::DataType::F32}, KnnLeaf2Leaf<8, float>},
      {{8, ffi::DataType::F64}, KnnLeaf2Leaf<8, double>},
      {{9, ffi::DataType::F32}, KnnLeaf2Leaf<9, float>},
      {{9, ffi::DataType::F64}, KnnLeaf2Leaf<9, double>},
      {{10, ffi::DataType::F32}, KnnLeaf2Leaf<10, float>},
      {{10, ffi::DataType::F64}, KnnLeaf2Leaf<10, double>},
  };
  const ffi::DataType type = src_pos.element_type();
  const auto entry = KnnLeaf2LeafDispatch.find({dim, type});
  if (entry == KnnLeaf2LeafDispatch.end()) {
    return ffi::Error(ffi::ErrorCode::kInternal, kUnsupportedMessage);
  }

  // The buffers the passes read and write, against the coordinate type and
  // the counts: query points like the source points, k slots per query point
  // in both outputs, and one record per query point when there are passes
  // to carry state between.
  const int64_t slots = saturating_product(num_qry_points, k);
  if (qry_pos.dimensions()[1] != src_dim) {
    std::ostringstream message;
    message << "input 6 (qry_pos) has dim " << qry_pos.dimensions()[1]
            << "; expected " << src_dim << " (the dim of input 4, src_pos)";
    checks.require(false, message.str());
  }
  checks.element_type("input 0 (ilist_offsets)", ilist_offsets, ffi::DataType::S32)
      .element_type("input 1 (ilist_ids)", ilist_ids, ffi::DataType::S32)
      .element_type("input 2 (ilist_keys)", ilist_keys, ffi::DataType::F32)
      .element_type("input 3 (src_leaf_offsets)", src_leaf_offsets, ffi::DataType::S32)
      .element_type("input 5 (qry_leaf_offsets)", qry_leaf_offsets, ffi::DataType::S32)
      .element_type("input 6 (qry_pos)", qry_pos, type)
      .element_type("result 0 (dist_out)", dist_out, type)
      .element_type("result 1 (idx_out)", idx_out, ffi::DataType::S32)
      .at_least("result 0 (dist_out)", dist_out, slots, "query points times k")
      .at_least("result 1 (idx_out)", idx_out, slots, "query points times k")
      .at_least("input 0 (ilist_offsets)", ilist_offsets,
                static_cast<int64_t>(num_qry_leaves) + 1, "one offset more than query leaves")
      .valid_shape("input 1 (ilist_ids)", ilist_ids)
      .at_least("input 2 (ilist_keys)", ilist_keys, element_count(ilist_ids),
                "one key per entry of input 1")
      .at_least("input 3 (src_leaf_offsets)", src_leaf_offsets, 1,
                "one offset more than source leaves");
  if (!checks.failed() && k > kPassWidth) {
    const int64_t record_bytes =
        type == ffi::DataType::F32 ? sizeof(kessor::RminInfo<float>) : sizeof(kessor::RminInfo<double>);
    const int64_t needed = saturating_product(num_qry_points, record_bytes);
    const int64_t given = saturating_product(element_count(rmin_scratch),
                                             kessor::ffi::element_bytes(rmin_scratch->element_type()));
    if (given < needed) {
      std::ostringstream message;
      message << "result 2 (rmin_scratch) holds " << given << " bytes; expected at least "
              << needed << " (query points times " << record_bytes << "-byte records, as k > "
              << kPassWidth << ")";
      checks.require(false, message.str());
    }
  }
  if (checks.failed()) return checks.error();

  return kessor::ffi::to_xla_error(entry->second(
      stream, ilist_offsets.untyped_data(), ilist_ids.untyped_data(), ilist_keys.untyped_data(),
      src_leaf_offsets.untyped_data(), src_pos.untyped_data(), qry_leaf_offsets.untyped_data(),
      qry_pos.untyped_data(), dist_out->untyped_data(), idx_out->untyped_data(),
      rmin_scratch->untyped_data(), k, boxsize, num_qry_leaves,
      static_cast<unsigned long>(num_qry_points)));
}

XLA_FFI_Error* KnnLeaf2LeafFFI(XLA_FFI_CallFrame* call_frame) {
  return kessor::ffi::call_handler(call_frame, [] {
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
        .Attr<float>("boxsize")                    // 12: periodic box side
        .To(KnnLeaf2LeafFFIHost, {ffi::Traits::kCmdBufferCompatible});
  });
}
