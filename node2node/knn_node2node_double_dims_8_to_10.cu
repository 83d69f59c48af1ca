// The node-to-node kernels, driver and forwarder for double coordinates, dim 8 to 10.
#include "node2node/knn_node2node.cuh"

KESSOR_INSTANTIATE_NODE2NODE(8, double);
KESSOR_INSTANTIATE_NODE2NODE(9, double);
KESSOR_INSTANTIATE_NODE2NODE(10, double);

#undef KESSOR_INSTANTIATE_NODE2NODE
