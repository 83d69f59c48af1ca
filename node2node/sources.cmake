# Three dims per file and coordinate type, so that the instances build in
# parallel.
list(APPEND KESSOR_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/knn_node2node_float_dims_2_to_4.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_node2node_float_dims_5_to_7.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_node2node_float_dims_8_to_10.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_node2node_double_dims_2_to_4.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_node2node_double_dims_5_to_7.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_node2node_double_dims_8_to_10.cu)
