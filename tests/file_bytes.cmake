# The one writer: whole replacement, in-place targets, links, pipes and limits.
if(TARGET velor_io)
  add_executable(file_bytes_test ${CMAKE_CURRENT_LIST_DIR}/file_bytes_test.cpp)
  target_link_libraries(file_bytes_test PRIVATE velor_io GTest::gtest_main)
  gtest_discover_tests(file_bytes_test)
endif()
