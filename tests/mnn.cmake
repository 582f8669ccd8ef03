# Tests of the inference library: conformance against the reference fixtures
# (lowered and native 3D convolutions, each in its own process), the pipeline,
# the CPU ops, the geometry switches, and a bounded fuzz run of the loader.
set(MNN_TEST_DEFS KORVEX_SHARED_DIR="${KORVEX_SHARED_DIR}")

add_executable(mnn_conformance_test ${CMAKE_CURRENT_LIST_DIR}/mnn_conformance_test.cpp)
target_link_libraries(mnn_conformance_test PRIVATE mnn GTest::gtest_main)
target_compile_definitions(mnn_conformance_test PRIVATE ${MNN_TEST_DEFS})
add_test(NAME mnn_conformance_lowered COMMAND mnn_conformance_test)
set_tests_properties(mnn_conformance_lowered PROPERTIES
  ENVIRONMENT "VELOR_DISABLE_GEOM_CONV3D=0;VELOR_DISABLE_GEOM_DECONV3D=0")
add_test(NAME mnn_conformance_native COMMAND mnn_conformance_test)
set_tests_properties(mnn_conformance_native PROPERTIES
  ENVIRONMENT "VELOR_DISABLE_GEOM_CONV3D=1;VELOR_DISABLE_GEOM_DECONV3D=1")

foreach(name mnn_pipeline_test mnn_cpu_ops_test mnn_model_loader_test mnn_geometry_switch_test)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE mnn GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${MNN_TEST_DEFS})
  gtest_discover_tests(${name})
endforeach()
