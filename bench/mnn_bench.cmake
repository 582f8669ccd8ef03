# Benchmark tool of the CPU 3D convolutions: the kernels layer by layer on the library's thread pool.
add_executable(mnn_bench_conv ${CMAKE_CURRENT_LIST_DIR}/mnn_bench_conv.cpp)
target_link_libraries(mnn_bench_conv PRIVATE mnn_internals Threads::Threads)
