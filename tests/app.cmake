# Tests of the driver's units.
add_executable(velor_log_test ${CMAKE_CURRENT_LIST_DIR}/velor_log_test.cpp)
target_link_libraries(velor_log_test PRIVATE velor_app GTest::gtest_main)
gtest_discover_tests(velor_log_test)
