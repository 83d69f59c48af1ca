// Host time of one call of each exported handler through the stand-in XLA
// runtime, each beside a do-nothing handler made from the handler's own
// binding (ffi/bindings.h: stage, context, operands, attribute names and
// types) and traits, built in the same frame (kessor::ffi::call_handler),
// whose typed function has the handler's signature and returns success at
// once. The pair's ratio is the handler's cost in units of the binding
// layer's own decoding of that frame.
//
// For every handler two calls are timed:
//  - the cheapest that enqueues nothing (k = 0 for the leaf-to-leaf search; a
//    call refused by a check for the others, the refusal named in the
//    benchmark's name);
//  - the cheapest real call: the smallest input that enqueues the handler's
//    whole road of work, one block per kernel.
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/records.h"
#include "ffi/bindings.h"
#include "ffi/handler_frame.h"
#include "ffi/handlers.h"

namespace kessor_bench {
namespace {

namespace ffi = xla::ffi;
using xla_standin::CallFrame;

// --- do-nothing twins of the three exported handlers -----------------------------

// A typed function with the parameters of `typed` that returns success at
// once, called through a pointer as the handler object calls `typed`.
template <typename... Params>
auto do_nothing_like(ffi::Error (*)(Params...)) -> ffi::Error (*)(Params...) {
  return [](Params...) { return ffi::Error::Success(); };
}

// The exported handler's binding and frame around a do-nothing typed function.
template <auto binding, auto typed>
XLA_FFI_Error* do_nothing_twin(XLA_FFI_CallFrame* call_frame) {
  return kessor::ffi::call_handler(call_frame, [] {
    return binding().To(do_nothing_like(typed), {kessor::ffi::kHandlerTraits});
  });
}

constexpr auto SegmentSortDoNothingFFI =
    do_nothing_twin<kessor::ffi::segment_sort_binding, SegmentSortFFIHost>;
constexpr auto KnnLeaf2LeafDoNothingFFI =
    do_nothing_twin<kessor::ffi::knn_leaf2leaf_binding, KnnLeaf2LeafFFIHost>;
constexpr auto KnnNode2NodeDoNothingFFI =
    do_nothing_twin<kessor::ffi::knn_node2node_binding, KnnNode2NodeFFIHost>;

// --- the calls ---------------------------------------------------------------------
// Each call owns its host arrays and the frame that points at them; attributes
// are added in XLA's order, sorted by name.

// A segmented sort of `keys` as one segment; `vals_given` values (fewer than
// the keys makes the handler refuse the call before anything is enqueued).
struct SortCall {
  std::vector<int> offsets;
  std::vector<float> keys, keys_out;
  std::vector<int> vals, vals_out;
  CallFrame frame;

  SortCall(std::vector<float> sort_keys, size_t vals_given)
      : offsets{0, static_cast<int>(sort_keys.size())},
        keys(std::move(sort_keys)),
        keys_out(keys.size()),
        vals(vals_given),
        vals_out(keys.size()) {
    const auto n = static_cast<int64_t>(keys.size());
    frame.arg(offsets.data(), {2})
        .arg(keys.data(), {n})
        .arg(vals.data(), {static_cast<int64_t>(vals.size())})
        .ret(keys_out.data(), {n})
        .ret(vals_out.data(), {n})
        .scalar("smem_size", uint64_t{2});
  }
};

// One query leaf of one point listing one source leaf of one point, 3-d float.
struct LeafCall {
  std::vector<int> list_offsets{0, 1}, list_ids{0}, src_offsets{0, 1}, qry_offsets{0, 1};
  std::vector<float> list_keys{0.0f}, src{1.0f, 2.0f, 3.0f}, qry{0.5f, 1.5f, 2.5f};
  std::vector<float> dist;
  std::vector<int> idx;
  std::vector<uint64_t> records{0};
  CallFrame frame;

  explicit LeafCall(int k) : dist(k > 0 ? k : 1), idx(k > 0 ? k : 1) {
    const int64_t slots = k > 0 ? k : 0;
    frame.arg(list_offsets.data(), {2})
        .arg(list_ids.data(), {1})
        .arg(list_keys.data(), {1})
        .arg(src_offsets.data(), {2})
        .arg(src.data(), {1, 3})
        .arg(qry_offsets.data(), {2})
        .arg(qry.data(), {1, 3})
        .ret(dist.data(), {1, slots})
        .ret(idx.data(), {1, slots})
        .ret(records.data(), {1})
        .scalar("boxsize", 0.0f)
        .scalar("k", int32_t{k});
  }
};

// One group of one node (3-d float, one point) listing itself; the output
// list has room for the prefix sum's scratch. `dim` is the attribute given.
struct NodeCall {
  static constexpr int64_t kCapacity = 256;  // 1024 bytes of scratch room
  std::vector<int> list_offsets{0, 1}, list_ids{0}, group_offsets{0, 1}, node_counts{1};
  std::vector<float> list_keys{0.0f};
  std::vector<kessor::Node<3, float>> nodes{kessor::Node<3, float>{{0.5f, 0.5f, 0.5f}, 0}};
  std::vector<float> rmax2{0.0f};
  std::vector<int> out_offsets{0, 0}, out_ids;
  std::vector<float> out_keys;
  CallFrame frame;

  explicit NodeCall(int dim) : out_ids(kCapacity), out_keys(kCapacity) {
    static_assert(sizeof(kessor::Node<3, float>) == 4 * sizeof(float));
    frame.arg(list_offsets.data(), {2})
        .arg(list_ids.data(), {1})
        .arg(list_keys.data(), {1})
        .arg(group_offsets.data(), {2})
        .arg(XLA_FFI_DataType_F32, nodes.data(), {1, 4})
        .arg(node_counts.data(), {1})
        .ret(rmax2.data(), {1})
        .ret(out_offsets.data(), {2})
        .ret(out_ids.data(), {kCapacity})
        .ret(out_keys.data(), {kCapacity})
        .scalar("blocksize_fill", uint64_t{32})
        .scalar("blocksize_sort", uint64_t{32})
        .scalar("boxsize", 0.0f)
        .scalar("dim", int32_t{dim})
        .scalar("k", int32_t{1});
  }
};

// --- benchmark bodies ------------------------------------------------------------------

constexpr int kInvalidArgument = 3;
constexpr int kInternal = 13;

// Registers the benchmark `name`: one call of `handler` on a frame of
// Call(call_args...), checked once untimed against `expected`, then timed.
template <typename Call, typename... CallArgs>
void add_timed(const std::string& name, XLA_FFI_Handler* handler, Expectation expected,
               CallArgs... call_args) {
  with_statistics(benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    Call call(call_args...);
    if (!check_call(state, handler, call.frame, expected)) return;
    call_repeatedly(state, handler, call.frame);
  }));
}

// A handler's row and its do-nothing twin's on a frame built alike; the twin
// must succeed and enqueue nothing.
template <typename Call, typename... CallArgs>
void add_pair(const std::string& name, XLA_FFI_Handler* handler, Expectation expected,
              XLA_FFI_Handler* twin, CallArgs... call_args) {
  add_timed<Call>(name, handler, expected, call_args...);
  add_timed<Call>(name + "/do_nothing", twin, Expectation{0, false}, call_args...);
}

}  // namespace

// A row and its do-nothing twin: "<handler>/<call>" and "<handler>/<call>/do_nothing".
void register_handler_benchmarks() {
  // SegmentSortFFI: refused by its buffer check (input 2 holds one value for
  // two keys), then one segment of two keys with 2 pairs in shared memory.
  add_pair<SortCall>("SegmentSortFFI/refused:vals_in_short", SegmentSortFFI,
                     {kInvalidArgument, false}, SegmentSortDoNothingFFI,
                     std::vector<float>{2.0f, 1.0f}, size_t{1});
  add_pair<SortCall>("SegmentSortFFI/real:1seg_2keys", SegmentSortFFI, {0, true},
                     SegmentSortDoNothingFFI, std::vector<float>{2.0f, 1.0f}, size_t{2});

  // KnnLeaf2LeafFFI: k = 0 (checked, dispatched, nothing launched), then k = 1
  // for one query point against one source point.
  add_pair<LeafCall>("KnnLeaf2LeafFFI/no_work:k0", KnnLeaf2LeafFFI, {0, false},
                     KnnLeaf2LeafDoNothingFFI, 0);
  add_pair<LeafCall>("KnnLeaf2LeafFFI/real:1qry_1src_k1", KnnLeaf2LeafFFI, {0, true},
                     KnnLeaf2LeafDoNothingFFI, 1);

  // KnnNode2NodeFFI: refused by the dispatch table ("dim" 1), then one group
  // of one node listing itself, k = 1.
  add_pair<NodeCall>("KnnNode2NodeFFI/refused:dim1", KnnNode2NodeFFI, {kInternal, false},
                     KnnNode2NodeDoNothingFFI, 1);
  add_pair<NodeCall>("KnnNode2NodeFFI/real:1grp_1node_k1", KnnNode2NodeFFI, {0, true},
                     KnnNode2NodeDoNothingFFI, 3);
}

}  // namespace kessor_bench
