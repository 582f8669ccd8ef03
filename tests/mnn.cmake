# Tests of the inference library: conformance against the reference fixtures
# (lowered and native 3D convolutions, each in its own process), the pipeline,
# the CPU ops, the thread pool, the geometry switches, and a bounded fuzz run of
# the loader.
set(MNN_TEST_DEFS ${KORVEX_DATA_DEFS})

add_executable(conformance_test ${CMAKE_CURRENT_LIST_DIR}/conformance_test.cpp)
target_link_libraries(conformance_test PRIVATE mnn_internals GTest::gtest_main)
target_compile_definitions(conformance_test PRIVATE ${MNN_TEST_DEFS})
add_test(NAME mnn_conformance_lowered COMMAND conformance_test)
set_tests_properties(mnn_conformance_lowered PROPERTIES
  ENVIRONMENT "VELOR_DISABLE_GEOM_CONV3D=0;VELOR_DISABLE_GEOM_DECONV3D=0")
add_test(NAME mnn_conformance_native COMMAND conformance_test)
set_tests_properties(mnn_conformance_native PROPERTIES
  ENVIRONMENT "VELOR_DISABLE_GEOM_CONV3D=1;VELOR_DISABLE_GEOM_DECONV3D=1")

foreach(name Pipeline_test memory_plan_test cpu_ops_test ModelLoader_test GeometryConv3D_test
             ThreadPool_test TensorUtils_test CPUArena_test BufferPlan_test)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE mnn_internals GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${MNN_TEST_DEFS})
  gtest_discover_tests(${name})
endforeach()

# The loader fuzz target, built with clang's libFuzzer and AddressSanitizer and
# run for a bounded time over seeds taken from the reference models.
find_program(KORVEX_CLANGXX NAMES clang++ clang++-14)
if(KORVEX_CLANGXX)
  set(MNN_FUZZ_BIN ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/mnn_model_fuzz)
  set(MNN_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/inference_ext/core/ModelLoader.cpp ${CMAKE_CURRENT_LIST_DIR}/mnn_model_fuzz.cpp)
  add_custom_command(
    OUTPUT ${MNN_FUZZ_BIN}
    COMMAND ${KORVEX_CLANGXX} -std=c++17 -O1 -g -fsanitize=fuzzer,address
            -I${CMAKE_SOURCE_DIR}/inference_ext -I${CMAKE_SOURCE_DIR}/inference_ext/include -I${MNN_GENERATED_DIR}
            ${MNN_FUZZ_SOURCES} -o ${MNN_FUZZ_BIN}
    DEPENDS ${MNN_FUZZ_SOURCES} ${CMAKE_SOURCE_DIR}/inference_ext/core/ModelLoader.hpp
    COMMENT "Building the model loader fuzz target")
  add_custom_target(mnn_model_fuzz ALL DEPENDS ${MNN_FUZZ_BIN})
  add_dependencies(mnn_model_fuzz mnn_schema)
  set(MNN_FUZZ_SEEDS ${CMAKE_CURRENT_BINARY_DIR}/mnn_fuzz_seeds)
  file(MAKE_DIRECTORY ${MNN_FUZZ_SEEDS} ${CMAKE_CURRENT_BINARY_DIR}/mnn_fuzz_corpus)
  foreach(seed conv_k133_s122 deconv_k122_s122 inorm_c5 conv_relu6_c1to4)
    file(COPY ${KORVEX_FIXTURES_DIR}/models/${seed}.mnn DESTINATION ${MNN_FUZZ_SEEDS})
  endforeach()
  add_test(NAME mnn_model_fuzz
           COMMAND ${MNN_FUZZ_BIN} -max_total_time=10 -max_len=8192 -rss_limit_mb=1024
                   ${CMAKE_CURRENT_BINARY_DIR}/mnn_fuzz_corpus ${MNN_FUZZ_SEEDS})
endif()
