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
#include "node2node_reference.h"
#include "valid_calls.h"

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
// Each benchmark times one of the handlers' valid calls (tests/cpp/valid_calls.h),
// built as `ValidCall(args...)` and then changed by `change`, on a frame built
// once from it.

template <typename ValidCall>
struct TimedCall {
  ValidCall valid;
  CallFrame frame;

  template <typename... Args>
  explicit TimedCall(void (*change)(ValidCall&), Args... args) : valid(args...) {
    change(valid);
    valid.call.build(frame);
  }
};

template <typename ValidCall>
void unchanged(ValidCall&) {}

// One query leaf of one point listing one source leaf of one point, 3-d float.
valid_calls::Leaves<float> one_point_each() {
  valid_calls::Leaves<float> leaves;
  leaves.dim = 3;
  leaves.list_offsets = {0, 1};
  leaves.list_ids = {0};
  leaves.list_keys = {0.0f};
  leaves.src_leaf_offsets = {0, 1};
  leaves.src_pos = {1.0f, 2.0f, 3.0f};
  leaves.qry_leaf_offsets = {0, 1};
  leaves.qry_pos = {0.5f, 1.5f, 2.5f};
  return leaves;
}

// One group of one node (3-d float, one point) listing itself.
node2node_reference::Tree<3, float> one_node() {
  node2node_reference::Tree<3, float> tree;
  tree.group_offsets = {0, 1};
  tree.row_offsets = {0, 1};
  tree.row_ids = {0};
  tree.row_keys = {0.0f};
  tree.nodes = {kessor::Node<3, float>{{0.5f, 0.5f, 0.5f}, 0}};
  tree.node_counts = {1};
  return tree;
}

// --- benchmark bodies ------------------------------------------------------------------

constexpr int kInvalidArgument = 3;
constexpr int kInternal = 13;

// Registers the benchmark `name`: one call of `handler` on the frame of a
// TimedCall, checked once untimed against `expected`, then timed.
template <typename ValidCall, typename... Args>
void add_timed(const std::string& name, XLA_FFI_Handler* handler, Expectation expected,
               void (*change)(ValidCall&), Args... args) {
  with_statistics(benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    TimedCall<ValidCall> call(change, args...);
    if (!check_call(state, handler, call.frame, expected)) return;
    call_repeatedly(state, handler, call.frame);
  }));
}

// A handler's row and its do-nothing twin's on a frame built alike; the twin
// must succeed and enqueue nothing.
template <typename ValidCall, typename... Args>
void add_pair(const std::string& name, XLA_FFI_Handler* handler, Expectation expected,
              XLA_FFI_Handler* twin, void (*change)(ValidCall&), Args... args) {
  add_timed<ValidCall>(name, handler, expected, change, args...);
  add_timed<ValidCall>(name + "/do_nothing", twin, Expectation{0, false}, change, args...);
}

}  // namespace

// A row and its do-nothing twin: "<handler>/<call>" and "<handler>/<call>/do_nothing".
void register_handler_benchmarks() {
  using valid_calls::LeafCall;
  using valid_calls::NodeCall;
  using valid_calls::SortCall;
  const std::vector<int> one_segment = {0, 2};
  const std::vector<float> two_keys = {2.0f, 1.0f};

  // SegmentSortFFI: refused by its buffer check (input 2 holds one value for
  // two keys), then one segment of two keys with 2 pairs in shared memory.
  add_pair<SortCall>("SegmentSortFFI/refused:vals_in_short", SegmentSortFFI,
                     {kInvalidArgument, false}, SegmentSortDoNothingFFI,
                     +[](SortCall& c) { c.call.args[2].dims = {1}; }, one_segment, two_keys,
                     uint64_t{2});
  add_pair<SortCall>("SegmentSortFFI/real:1seg_2keys", SegmentSortFFI, {0, true},
                     SegmentSortDoNothingFFI, unchanged<SortCall>, one_segment, two_keys,
                     uint64_t{2});

  // KnnLeaf2LeafFFI: k = 0 (checked, dispatched, nothing launched), then k = 1
  // for one query point against one source point.
  add_pair<LeafCall<float>>("KnnLeaf2LeafFFI/no_work:k0", KnnLeaf2LeafFFI, {0, false},
                            KnnLeaf2LeafDoNothingFFI, unchanged<LeafCall<float>>,
                            one_point_each(), 0, 0.0f);
  add_pair<LeafCall<float>>("KnnLeaf2LeafFFI/real:1qry_1src_k1", KnnLeaf2LeafFFI, {0, true},
                            KnnLeaf2LeafDoNothingFFI, unchanged<LeafCall<float>>,
                            one_point_each(), 1, 0.0f);

  // KnnNode2NodeFFI: refused by the dispatch table ("dim" 1), then one group
  // of one node listing itself, k = 1.
  using Node = NodeCall<3, float>;
  add_pair<Node>("KnnNode2NodeFFI/refused:dim1", KnnNode2NodeFFI, {kInternal, false},
                 KnnNode2NodeDoNothingFFI, +[](Node& c) { c.call.set("dim", int32_t{1}); },
                 one_node(), 1, int64_t{256}, uint64_t{32}, uint64_t{32});
  add_pair<Node>("KnnNode2NodeFFI/real:1grp_1node_k1", KnnNode2NodeFFI, {0, true},
                 KnnNode2NodeDoNothingFFI, unchanged<Node>, one_node(), 1, int64_t{256},
                 uint64_t{32}, uint64_t{32});
}

}  // namespace kessor_bench
