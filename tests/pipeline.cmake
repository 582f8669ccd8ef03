# Tests of the preprocessing stages and the sliding-window inference.
add_executable(preprocess_test ${CMAKE_CURRENT_LIST_DIR}/preprocess_test.cpp)
target_link_libraries(preprocess_test PRIVATE velor_app GTest::gtest_main OpenMP::OpenMP_CXX)
gtest_discover_tests(preprocess_test)

# The sliding window runs on stand-in engines here; the MNN engine is not linked.
add_executable(sliding_test ${CMAKE_CURRENT_LIST_DIR}/sliding_test.cpp)
target_link_libraries(sliding_test PRIVATE velor_app GTest::gtest_main)
gtest_discover_tests(sliding_test)
