// The leaf-to-leaf launchers and their kernels for double coordinates, dim 8 to 10.
#include "leaf2leaf/knn_leaf2leaf_launcher.cuh"

KESSOR_INSTANTIATE_LEAF2LEAF(8, double);
KESSOR_INSTANTIATE_LEAF2LEAF(9, double);
KESSOR_INSTANTIATE_LEAF2LEAF(10, double);

#undef KESSOR_INSTANTIATE_LEAF2LEAF
