# The table of hostile and broken inputs run against the korvex binary.
if(TARGET korvex AND TARGET velor_io)
  add_executable(hostile_input_test ${CMAKE_CURRENT_LIST_DIR}/hostile_input_test.cpp)
  # mnn for the headers of the models the table builds in memory.
  target_link_libraries(hostile_input_test PRIVATE velor_io mnn_internals GTest::gtest_main)
  target_compile_definitions(hostile_input_test PRIVATE ${KORVEX_DATA_DEFS}
    KORVEX_BIN="$<TARGET_FILE:korvex>")
  add_dependencies(hostile_input_test korvex)
  # The stalled weight server takes a minute: curl's own stall limit.
  gtest_discover_tests(hostile_input_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
endif()
