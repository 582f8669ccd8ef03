# Tests of the OpenCL loader, runtime and buffer backend (run on PoCL's CPU device).
add_executable(OpenCLWrapper_test ${CMAKE_CURRENT_LIST_DIR}/OpenCLWrapper_test.cpp)
target_link_libraries(OpenCLWrapper_test PRIVATE mnn_internals GTest::gtest_main Threads::Threads)
gtest_discover_tests(OpenCLWrapper_test)

add_executable(OpenCLRuntime_test ${CMAKE_CURRENT_LIST_DIR}/OpenCLRuntime_test.cpp)
target_link_libraries(OpenCLRuntime_test PRIVATE mnn_internals GTest::gtest_main)
gtest_discover_tests(OpenCLRuntime_test PROPERTIES ENVIRONMENT MNN_OPENCL_ALLOW_CPU_DEVICE=1)
# Without the developer setting the runtime only takes GPU devices.
add_test(NAME opencl_runtime_gpu_only COMMAND OpenCLRuntime_test --gtest_filter=GpuOnly.*)

add_executable(OpenCLBackend_test ${CMAKE_CURRENT_LIST_DIR}/OpenCLBackend_test.cpp)
target_link_libraries(OpenCLBackend_test PRIVATE mnn_internals velor_io GTest::gtest_main)
target_compile_definitions(OpenCLBackend_test PRIVATE ${KORVEX_DATA_DEFS})
# One variable only: gtest_discover_tests splits a list of them (the test sets the
# geometry switches itself).
gtest_discover_tests(OpenCLBackend_test PROPERTIES ENVIRONMENT MNN_OPENCL_ALLOW_CPU_DEVICE=1 DISCOVERY_TIMEOUT 30)
# The allocation trace is read once per process: one run per setting (only a leading '1' is on).
foreach(setting "1x" "true" "0" "")
  string(MAKE_C_IDENTIFIER "opencl_backend_trace_${setting}" name)
  add_test(NAME ${name} COMMAND OpenCLBackend_test --gtest_filter=Trace.*)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "MNN_OPENCL_ALLOW_CPU_DEVICE=1;MNN_VRAM_TRACK=${setting}")
endforeach()

add_executable(opencl_ops_test ${CMAKE_CURRENT_LIST_DIR}/opencl_ops_test.cpp)
target_link_libraries(opencl_ops_test PRIVATE mnn_internals GTest::gtest_main)
gtest_discover_tests(opencl_ops_test PROPERTIES ENVIRONMENT MNN_OPENCL_ALLOW_CPU_DEVICE=1)

# Without any OpenCL driver (an empty vendor folder for the ICD loader) an OpenCL
# session runs on the CPU with the threads asked for, and says so.
set(opencl_no_vendors ${CMAKE_CURRENT_BINARY_DIR}/opencl_no_vendors)
file(MAKE_DIRECTORY ${opencl_no_vendors})
add_test(NAME opencl_no_driver_mnn_run
         COMMAND mnn-run --model ${KORVEX_FIXTURES_DIR}/models/unet_a.mnn
                 --input ${KORVEX_FIXTURES_DIR}/models/unet_a.input.f32 --shape 1,1,16,20,24
                 --output ${CMAKE_CURRENT_BINARY_DIR}/opencl_no_driver_out.f32 --device opencl --threads 3)
set_tests_properties(opencl_no_driver_mnn_run PROPERTIES ENVIRONMENT "OCL_ICD_VENDORS=${opencl_no_vendors}"
                     PASS_REGULAR_EXPRESSION "running on the CPU with 3 threads.*\"device\":\"opencl\",\"threads\":3,")
