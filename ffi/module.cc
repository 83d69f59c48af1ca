// The Python module kessor: three functions, each handing out one exported
// XLA handler in a capsule for registration as a foreign-function target.
#include <nanobind/nanobind.h>

#include "ffi/handlers.h"

namespace nb = nanobind;

namespace {

// A new capsule on every call, without a name and without a cleanup action:
// the handler it points to is code of this module.
nb::capsule KnnLeaf2LeafCapsule() {
  return nb::capsule(reinterpret_cast<void*>(&KnnLeaf2LeafFFI));
}

nb::capsule KnnNode2NodeCapsule() {
  return nb::capsule(reinterpret_cast<void*>(&KnnNode2NodeFFI));
}

nb::capsule SegmentSortCapsule() {
  return nb::capsule(reinterpret_cast<void*>(&SegmentSortFFI));
}

}  // namespace

NB_MODULE(kessor, m) {
  // The signature is spelt out: nanobind would name the capsule type after
  // typing_extensions on interpreters older than 3.13.
  m.def("KnnLeaf2Leaf", &KnnLeaf2LeafCapsule,
        nb::sig("def KnnLeaf2Leaf() -> types.CapsuleType"));
  m.def("KnnNode2Node", &KnnNode2NodeCapsule,
        nb::sig("def KnnNode2Node() -> types.CapsuleType"));
  m.def("SegmentSort", &SegmentSortCapsule,
        nb::sig("def SegmentSort() -> types.CapsuleType"));
}
