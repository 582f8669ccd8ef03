# Cubic resampling benchmark tool (run through bench/resample_bench.sh).
add_executable(resample_bench ${CMAKE_CURRENT_LIST_DIR}/resample_bench.cpp)
target_link_libraries(resample_bench PRIVATE velor_app)
