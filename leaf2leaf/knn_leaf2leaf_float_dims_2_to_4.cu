// The leaf-to-leaf launchers and their kernels for float coordinates, dim 2 to 4.
#include "leaf2leaf/knn_leaf2leaf_launcher.cuh"

KESSOR_INSTANTIATE_LEAF2LEAF(2, float);
KESSOR_INSTANTIATE_LEAF2LEAF(3, float);
KESSOR_INSTANTIATE_LEAF2LEAF(4, float);

#undef KESSOR_INSTANTIATE_LEAF2LEAF
