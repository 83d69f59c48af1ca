// The node-to-node kernels, driver and forwarder for float coordinates, dim 2 to 4.
#include "node2node/knn_node2node.cuh"

KESSOR_INSTANTIATE_NODE2NODE(2, float);
KESSOR_INSTANTIATE_NODE2NODE(3, float);
KESSOR_INSTANTIATE_NODE2NODE(4, float);

#undef KESSOR_INSTANTIATE_NODE2NODE
