// The node-to-node kernels, driver and forwarder for float coordinates, dim 8 to 10.
#include "node2node/knn_node2node.cuh"

KESSOR_INSTANTIATE_NODE2NODE(8, float);
KESSOR_INSTANTIATE_NODE2NODE(9, float);
KESSOR_INSTANTIATE_NODE2NODE(10, float);

#undef KESSOR_INSTANTIATE_NODE2NODE
