# Benchmark tools of the CPU 3D convolutions.
if(NOT TARGET mnn_conv3d_kernels)
  include(${CMAKE_SOURCE_DIR}/inference_ext/cpu/CPUConvolution3DKernels.cmake)
endif()
add_executable(mnn_bench_conv ${CMAKE_CURRENT_LIST_DIR}/mnn_bench_conv.cpp)
target_link_libraries(mnn_bench_conv PRIVATE mnn_conv3d_kernels Threads::Threads)
