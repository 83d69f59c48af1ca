// The leaf-to-leaf launchers and their kernels for double coordinates, dim 2 to 4.
#include "leaf2leaf/knn_leaf2leaf_launcher.cuh"

KESSOR_INSTANTIATE_LEAF2LEAF(2, double);
KESSOR_INSTANTIATE_LEAF2LEAF(3, double);
KESSOR_INSTANTIATE_LEAF2LEAF(4, double);

#undef KESSOR_INSTANTIATE_LEAF2LEAF
