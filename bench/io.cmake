# NIfTI-1 read and write benchmark tool (run through bench/io_bench.sh).
if(TARGET velor_io)
  add_executable(io_bench ${CMAKE_CURRENT_LIST_DIR}/io_bench.cpp)
  target_link_libraries(io_bench PRIVATE velor_io)
endif()
