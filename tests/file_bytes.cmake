# Whole-file writes, and korvex's output under a full disk or SIGTERM.
if(TARGET korvex AND TARGET mnn)
  add_executable(file_bytes_test ${CMAKE_CURRENT_LIST_DIR}/file_bytes_test.cpp)
  target_link_libraries(file_bytes_test PRIVATE velor_app GTest::gtest_main)
  target_compile_definitions(file_bytes_test PRIVATE KORVEX_SHARED_DIR="${KORVEX_SHARED_DIR}"
    KORVEX_BIN="$<TARGET_FILE:korvex>")
  add_dependencies(file_bytes_test korvex)
  gtest_discover_tests(file_bytes_test)
endif()
