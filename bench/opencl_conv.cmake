# opencl-conv-bench: native OpenCL 3-D convolutions against their CPU fall-back, in one process.
if(TARGET mnn AND EXISTS ${CMAKE_SOURCE_DIR}/inference_ext/core)
  add_executable(opencl-conv-bench ${CMAKE_CURRENT_LIST_DIR}/opencl_conv_bench.cpp)
  target_link_libraries(opencl-conv-bench PRIVATE mnn_internals)
endif()
