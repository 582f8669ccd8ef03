# Tests of the OpenCL 3-D convolutions and the split layer norm (kernels on PoCL's CPU device).
add_executable(opencl_conv_common_test ${CMAKE_CURRENT_LIST_DIR}/opencl_conv_common_test.cpp)
target_link_libraries(opencl_conv_common_test PRIVATE mnn GTest::gtest_main)
gtest_discover_tests(opencl_conv_common_test)

add_executable(opencl_conv_kernels_test ${CMAKE_CURRENT_LIST_DIR}/opencl_conv_kernels_test.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/opencl_conv_layernorm_test.cpp)
target_link_libraries(opencl_conv_kernels_test PRIVATE mnn GTest::gtest_main)
gtest_discover_tests(opencl_conv_kernels_test PROPERTIES ENVIRONMENT MNN_OPENCL_ALLOW_CPU_DEVICE=1)
