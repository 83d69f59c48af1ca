list(APPEND KESSOR_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/segmented_bitonic_sort.cu
  ${CMAKE_CURRENT_LIST_DIR}/segment_sort.cu)
