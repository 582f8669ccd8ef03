# deflux-tool: whole-file compression and decompression through the front end, for benchmarks.
add_executable(deflux-tool ${CMAKE_CURRENT_LIST_DIR}/deflux_tool.cpp)
target_link_libraries(deflux-tool PRIVATE quorin)
add_executable(deflux-crc ${CMAKE_CURRENT_LIST_DIR}/deflux_crc.cpp)
target_link_libraries(deflux-crc PRIVATE quorin)
