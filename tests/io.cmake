# Tests of the volume file formats: reorientation, NIfTI-1 and JNIfTI.
foreach(unit orient nifti_io jnifti_io)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${unit}_test.cpp AND TARGET velor_io)
    add_executable(${unit}_test ${CMAKE_CURRENT_LIST_DIR}/${unit}_test.cpp)
    target_link_libraries(${unit}_test PRIVATE velor_io GTest::gtest_main)
    target_compile_definitions(${unit}_test PRIVATE
      KORVEX_TEST_DATA_DIR="${KORVEX_TEST_DATA_DIR}"
      KORVEX_PYTHON="/usr/bin/python3")
    gtest_discover_tests(${unit}_test)
  endif()
endforeach()
