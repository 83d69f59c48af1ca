# kessor_cuda_architectures(<gpu codes> <result variable>)
#
# The GPU architectures kessor builds by default with a toolkit whose
# `nvcc --list-gpu-code` printed <gpu codes>: every compute capability of
# kessor's list that the toolkit can build, as real code, then PTX for 12.0.
#
# Compute capability 10.1 is spelled by the toolkit: CUDA 12.x calls it sm_101,
# CUDA 13 renamed it sm_110 and no longer knows sm_101, and each rejects the
# other's name.
function(kessor_cuda_architectures gpu_codes result)
  set(capabilities 50 52 53 60 61 62 70 72 75 80 86 87 89 90 100 101 103 120 121)
  set(architectures "")
  foreach(capability IN LISTS capabilities)
    set(code ${capability})
    if(capability EQUAL 101 AND NOT gpu_codes MATCHES "sm_101([^0-9a-z]|$)")
      set(code 110)
    endif()
    if(gpu_codes MATCHES "sm_${code}([^0-9a-z]|$)")
      list(APPEND architectures "${code}-real")
    endif()
  endforeach()
  list(APPEND architectures "120-virtual")
  set(${result} "${architectures}" PARENT_SCOPE)
endfunction()
