# Tests of the OpenCL 3-D convolutions and the split layer norm (kernels on PoCL's CPU device).
add_executable(Conv3DBufCommon_test ${CMAKE_CURRENT_LIST_DIR}/Conv3DBufCommon_test.cpp)
target_link_libraries(Conv3DBufCommon_test PRIVATE mnn_internals GTest::gtest_main)
gtest_discover_tests(Conv3DBufCommon_test)

add_executable(opencl_conv_kernels_test ${CMAKE_CURRENT_LIST_DIR}/opencl_conv_kernels_test.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/LayerNormSplit_test.cpp)
target_link_libraries(opencl_conv_kernels_test PRIVATE mnn_internals GTest::gtest_main)
gtest_discover_tests(opencl_conv_kernels_test PROPERTIES ENVIRONMENT MNN_OPENCL_ALLOW_CPU_DEVICE=1)

if(TARGET mnn AND EXISTS ${CMAKE_SOURCE_DIR}/inference_ext/core)
  add_executable(opencl_conv_fixtures_test ${CMAKE_CURRENT_LIST_DIR}/opencl_conv_fixtures_test.cpp)
  target_link_libraries(opencl_conv_fixtures_test PRIVATE mnn_internals GTest::gtest_main)
  target_compile_definitions(opencl_conv_fixtures_test PRIVATE ${KORVEX_DATA_DEFS})
  # The test sets the device and geometry switches itself before the first session.
  gtest_discover_tests(opencl_conv_fixtures_test TEST_FILTER -Fixtures.SingleOps PROPERTIES DISCOVERY_TIMEOUT 30)
  add_executable(LayerNormBufExecution_test ${CMAKE_CURRENT_LIST_DIR}/LayerNormBufExecution_test.cpp)
  target_link_libraries(LayerNormBufExecution_test PRIVATE mnn_internals GTest::gtest_main)
  gtest_discover_tests(LayerNormBufExecution_test PROPERTIES ENVIRONMENT MNN_OPENCL_ALLOW_CPU_DEVICE=1)
  # With the split switched off no scratch buffer is ever made.
  add_test(NAME opencl_conv_layernorm_nosplit COMMAND LayerNormBufExecution_test
           --gtest_filter=SplitExecution.SwitchedOffMakesNoScratch)
  set_tests_properties(opencl_conv_layernorm_nosplit PROPERTIES ENVIRONMENT "MNN_OPENCL_ALLOW_CPU_DEVICE=1;MNN_LAYERNORM_NOSPLIT=1")
  # The switches are read once per process, so each setting runs in its own.
  add_test(NAME opencl_conv_legacy_t22 COMMAND opencl_conv_fixtures_test --gtest_filter=Fixtures.SingleOps)
  set_tests_properties(opencl_conv_legacy_t22 PROPERTIES ENVIRONMENT MNN_CONV3D_LEGACY=1)
  add_test(NAME opencl_conv_legacy_plain COMMAND opencl_conv_fixtures_test --gtest_filter=Fixtures.SingleOps)
  set_tests_properties(opencl_conv_legacy_plain PROPERTIES
                       ENVIRONMENT "MNN_CONV3D_LEGACY=1x;MNN_CONV3D_NOTILE=1")
endif()
