# Benchmark tool of the korvex MNN engine (see bench/engine_bench.py).
if(TARGET mnn)
  add_executable(engine-bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
  target_link_libraries(engine-bench PRIVATE velor_app)
endif()
