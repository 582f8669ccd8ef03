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

set(mnn_opencl_loader_sources
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLWrapper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClBinding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLRuntime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLTuning.cpp
  ${mnn_opencl_program_unit})
file(GLOB mnn_opencl_execution_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/execution/*.cpp)

target_sources(mnn PRIVATE ${mnn_opencl_loader_sources}
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLBackend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OpenCLOpRegistry.cpp
  ${mnn_opencl_execution_sources})
target_compile_definitions(mnn PUBLIC MNN_OPENCL CL_TARGET_OPENCL_VERSION=120)
target_link_libraries(mnn PUBLIC ${CMAKE_DL_LIBS})
