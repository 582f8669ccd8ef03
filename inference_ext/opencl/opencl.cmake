# The OpenCL backend of the inference library: loader, runtime, buffer backend,
# executions and the kernel programs embedded at build time.
file(GLOB mnn_opencl_programs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/kernels/*.cl)
set(mnn_opencl_program_unit ${CMAKE_BINARY_DIR}/opencl_programs/OpenCLProgramMap.cpp)
add_custom_command(
  OUTPUT ${mnn_opencl_program_unit}
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_CURRENT_LIST_DIR}/kernels -DOUT=${mnn_opencl_program_unit}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_programs.cmake
  DEPENDS ${mnn_opencl_programs} ${CMAKE_CURRENT_LIST_DIR}/embed_programs.cmake
  COMMENT "Embedding OpenCL kernel programs")

set(mnn_opencl_sources
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLWrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLLastError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClBinding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLRuntime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLTuning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Conv3DBufCommon.cpp
  ${mnn_opencl_program_unit})

if(TARGET mnn)
  target_sources(mnn PRIVATE ${mnn_opencl_sources})
  target_link_libraries(mnn PUBLIC ${CMAKE_DL_LIBS})
else()
  # Until the library's core is in, the OpenCL units build on their own.
  add_library(mnn STATIC ${mnn_opencl_sources})
  target_include_directories(mnn PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(mnn PUBLIC ${CMAKE_DL_LIBS})
endif()
target_compile_definitions(mnn PUBLIC CL_TARGET_OPENCL_VERSION=120)
