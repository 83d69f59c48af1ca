list(APPEND KESSOR_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/knn_leaf2leaf_ffi.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_node2node_ffi.cu
  ${CMAKE_CURRENT_LIST_DIR}/segment_sort_ffi.cu)
