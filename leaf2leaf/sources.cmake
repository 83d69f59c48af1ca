# The 18 (dim, T) instances in six files, so that nvcc builds them in
# parallel.
list(APPEND KESSOR_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/knn_leaf2leaf_float_dims_2_to_4.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_leaf2leaf_float_dims_5_to_7.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_leaf2leaf_float_dims_8_to_10.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_leaf2leaf_double_dims_2_to_4.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_leaf2leaf_double_dims_5_to_7.cu
  ${CMAKE_CURRENT_LIST_DIR}/knn_leaf2leaf_double_dims_8_to_10.cu)
