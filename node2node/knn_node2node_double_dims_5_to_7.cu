// The node-to-node kernels, driver and forwarder for double coordinates, dim 5 to 7.
#include "node2node/knn_node2node.cuh"

KESSOR_INSTANTIATE_NODE2NODE(5, double);
KESSOR_INSTANTIATE_NODE2NODE(6, double);
KESSOR_INSTANTIATE_NODE2NODE(7, double);

#undef KESSOR_INSTANTIATE_NODE2NODE
