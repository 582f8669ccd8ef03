# Tests of the CPU 3D convolution and transposed-convolution kernels.
add_executable(CPUConvolution3DKernel_test ${CMAKE_CURRENT_LIST_DIR}/CPUConvolution3DKernel_test.cpp)
target_link_libraries(CPUConvolution3DKernel_test PRIVATE mnn_internals GTest::gtest_main Threads::Threads)
gtest_discover_tests(CPUConvolution3DKernel_test)

# The executions inside sessions, with the geometry switches on so the ops stay whole.
add_executable(CPUConvolution3D_test ${CMAKE_CURRENT_LIST_DIR}/CPUConvolution3D_test.cpp)
target_link_libraries(CPUConvolution3D_test PRIVATE mnn_internals GTest::gtest_main)
add_test(NAME CPUConvolution3D_native COMMAND CPUConvolution3D_test)
set_tests_properties(CPUConvolution3D_native PROPERTIES
  ENVIRONMENT "VELOR_DISABLE_GEOM_CONV3D=1;VELOR_DISABLE_GEOM_DECONV3D=1")
