// The leaf-to-leaf launchers and their kernels for double coordinates, dim 5 to 7.
#include "leaf2leaf/knn_leaf2leaf_launcher.cuh"

KESSOR_INSTANTIATE_LEAF2LEAF(5, double);
KESSOR_INSTANTIATE_LEAF2LEAF(6, double);
KESSOR_INSTANTIATE_LEAF2LEAF(7, double);

#undef KESSOR_INSTANTIATE_LEAF2LEAF
