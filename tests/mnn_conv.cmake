# Tests of the CPU 3D convolution and transposed-convolution kernels.
if(NOT TARGET mnn_conv3d_kernels)
  include(${CMAKE_SOURCE_DIR}/inference_ext/cpu/CPUConvolution3DKernels.cmake)
endif()
add_executable(CPUConvolution3DKernel_test ${CMAKE_CURRENT_LIST_DIR}/CPUConvolution3DKernel_test.cpp)
target_link_libraries(CPUConvolution3DKernel_test PRIVATE mnn_conv3d_kernels GTest::gtest_main Threads::Threads)
gtest_discover_tests(CPUConvolution3DKernel_test)
