// The node-to-node kernels, driver and forwarder for float coordinates, dim 5 to 7.
#include "node2node/knn_node2node.cuh"

KESSOR_INSTANTIATE_NODE2NODE(5, float);
KESSOR_INSTANTIATE_NODE2NODE(6, float);
KESSOR_INSTANTIATE_NODE2NODE(7, float);

#undef KESSOR_INSTANTIATE_NODE2NODE
