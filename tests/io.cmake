# Tests of the volume file formats (reorientation, NIfTI-1, JNIfTI) and of their helpers
# (depth-limited JSON parsing, temporary files, the signal policy, output targets).
foreach(unit orient nifti_io jnifti_io jnifti_write json_doc temp_files signal_cleanup output_target)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${unit}_test.cpp AND TARGET velor_io)
    add_executable(${unit}_test ${CMAKE_CURRENT_LIST_DIR}/${unit}_test.cpp)
    target_link_libraries(${unit}_test PRIVATE velor_io GTest::gtest_main)
    target_compile_definitions(${unit}_test PRIVATE
      KORVEX_TEST_DATA_DIR="${KORVEX_TEST_DATA_DIR}"
      ${KORVEX_DATA_DEFS}
      KORVEX_PYTHON="/usr/bin/python3")
    gtest_discover_tests(${unit}_test)
  endif()
endforeach()

# Fuzz targets, built with clang's libFuzzer beside the main build and run for a
# few bounded seconds each from a small seed corpus.
find_program(KORVEX_CLANGXX NAMES clang++-14 clang++)
if(KORVEX_CLANGXX AND TARGET velor_io)
  find_package(nlohmann_json 3.11 REQUIRED)
  file(GLOB io_fuzz_lib_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/io/*.cpp)
  file(GLOB io_fuzz_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/io/*.h ${CMAKE_SOURCE_DIR}/quorin/*.hpp)
  get_target_property(io_json_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  set(io_fuzz_flags -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=undefined -Wno-unknown-pragmas -pthread -I${CMAKE_SOURCE_DIR})
  foreach(inc ${io_json_include})
    list(APPEND io_fuzz_flags -I${inc})
  endforeach()
  foreach(target nifti_header_fuzz jnifti_fuzz)
    set(out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target})
    add_custom_command(OUTPUT ${out}
      COMMAND ${KORVEX_CLANGXX} ${io_fuzz_flags} -o ${out}
              ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp ${io_fuzz_lib_sources}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp ${io_fuzz_lib_sources} ${io_fuzz_headers}
      COMMENT "Building fuzz target ${target}"
      VERBATIM)
    add_custom_target(${target}_build ALL DEPENDS ${out})
    add_test(NAME ${target}
      COMMAND ${out} -max_total_time=10 -rss_limit_mb=2048 -timeout=10
              ${CMAKE_CURRENT_BINARY_DIR}/${target}_corpus ${KORVEX_TEST_DATA_DIR}/${target}_seeds)
  endforeach()
endif()
