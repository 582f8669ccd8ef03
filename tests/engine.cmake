# Tests of the MNN engine: its choice tables and runs on the shared fixture models.
add_executable(engine_mnn_test ${CMAKE_CURRENT_LIST_DIR}/engine_mnn_test.cpp)
# The failure cases swap the OpenCL entry points, which only the library's own headers show.
target_link_libraries(engine_mnn_test PRIVATE velor_app mnn_internals GTest::gtest_main)
target_compile_definitions(engine_mnn_test PRIVATE ${KORVEX_DATA_DEFS})
gtest_discover_tests(engine_mnn_test)
