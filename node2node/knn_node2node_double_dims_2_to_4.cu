// The node-to-node kernels, driver and forwarder for double coordinates, dim 2 to 4.
#include "node2node/knn_node2node.cuh"

KESSOR_INSTANTIATE_NODE2NODE(2, double);
KESSOR_INSTANTIATE_NODE2NODE(3, double);
KESSOR_INSTANTIATE_NODE2NODE(4, double);

#undef KESSOR_INSTANTIATE_NODE2NODE
