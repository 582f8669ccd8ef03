# Tests of the model-weight store (they run curl and gzip from PATH).
add_executable(weights_test ${CMAKE_CURRENT_LIST_DIR}/weights_test.cpp)
target_link_libraries(weights_test PRIVATE velor_app GTest::gtest_main)
target_compile_definitions(weights_test PRIVATE ${KORVEX_DATA_DEFS})
gtest_discover_tests(weights_test)
