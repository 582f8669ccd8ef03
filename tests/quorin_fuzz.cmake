# libFuzzer targets for the inflater and the deflux front end, built with clang when
# it is there, each run for QUORIN_FUZZ_SECONDS (longer runs: raise it or run the binary).
find_program(QUORIN_CLANGXX NAMES clang++ clang++-14)
set(QUORIN_FUZZ_SECONDS 10 CACHE STRING "Seconds each deflate fuzz target runs in the tests")
if(QUORIN_CLANGXX)
  foreach(target fuzz_inflate fuzz_deflux)
    set(src ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
    set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target})
    file(GLOB quorin_headers ${CMAKE_SOURCE_DIR}/quorin/*.hpp)
    add_custom_command(OUTPUT ${bin}
      COMMAND ${QUORIN_CLANGXX} -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined
              -I${CMAKE_SOURCE_DIR} ${src} -o ${bin} -ldl -pthread
      DEPENDS ${src} ${quorin_headers}
      COMMENT "Building ${target} with libFuzzer")
    add_custom_target(${target}_bin ALL DEPENDS ${bin})
    add_test(NAME quorin_${target}
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_fuzz.sh ${bin} ${QUORIN_FUZZ_SECONDS} ${KORVEX_TEST_DATA_DIR}/quorin_fuzz)
  endforeach()
endif()
