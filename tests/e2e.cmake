# End-to-end runs of the korvex tool on small NIfTI and JNIfTI files (nibabel for the files).
if(TARGET korvex AND TARGET mnn)
  add_executable(e2e_test ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp)
  target_link_libraries(e2e_test PRIVATE velor_app GTest::gtest_main)
  target_compile_definitions(e2e_test PRIVATE ${KORVEX_DATA_DEFS}
    KORVEX_BIN="$<TARGET_FILE:korvex>" KORVEX_E2E_PY="${CMAKE_CURRENT_LIST_DIR}/e2e_volume.py")
  add_dependencies(e2e_test korvex)
  gtest_discover_tests(e2e_test DISCOVERY_TIMEOUT 30)
endif()
