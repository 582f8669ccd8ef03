# mnn-run: runs a model on a raw float32 input as the engine does (tests and benchmarks).
add_executable(mnn-run ${CMAKE_CURRENT_LIST_DIR}/mnn_run.cpp)
target_link_libraries(mnn-run PRIVATE mnn_internals Threads::Threads)
