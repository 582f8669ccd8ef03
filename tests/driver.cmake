# Tests of the korvex driver: command line, probes and presets, device list, output assembly.
add_executable(korvex_cli_test ${CMAKE_CURRENT_LIST_DIR}/korvex_cli_test.cpp)
target_link_libraries(korvex_cli_test PRIVATE GTest::gtest_main)
target_include_directories(korvex_cli_test PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(korvex_cli_test PRIVATE KORVEX_BIN="$<TARGET_FILE:korvex>")
add_dependencies(korvex_cli_test korvex)
gtest_discover_tests(korvex_cli_test)

add_executable(korvex_test ${CMAKE_CURRENT_LIST_DIR}/korvex_test.cpp)
target_link_libraries(korvex_test PRIVATE velor_app GTest::gtest_main)
gtest_discover_tests(korvex_test)

add_executable(korvex_output_test ${CMAKE_CURRENT_LIST_DIR}/korvex_output_test.cpp)
target_link_libraries(korvex_output_test PRIVATE velor_app GTest::gtest_main)
gtest_discover_tests(korvex_output_test)

# The terminal case of the log format needs a pseudo-terminal.
target_link_libraries(velor_log_test PRIVATE util)

# The memory estimate against the peaks of korvex processes on the demo head.
add_executable(korvex_memory_test ${CMAKE_CURRENT_LIST_DIR}/korvex_memory_test.cpp)
target_link_libraries(korvex_memory_test PRIVATE velor_app GTest::gtest_main)
target_include_directories(korvex_memory_test PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(korvex_memory_test PRIVATE KORVEX_BIN="$<TARGET_FILE:korvex>"
  ${KORVEX_DATA_DEFS})
add_dependencies(korvex_memory_test korvex)
gtest_discover_tests(korvex_memory_test)
