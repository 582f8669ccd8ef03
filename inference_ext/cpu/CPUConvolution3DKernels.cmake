# CPU 3D convolution compute layer: driver, scalar body and vector bodies, each body with its own flags.
# Inside the inference library's folder the library's source list already holds these units;
# elsewhere (a test or tool build without the library) they form a library of their own.
set(MNN_CONV3D_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MNN_CONV3D_SOURCES
  ${MNN_CONV3D_DIR}/CPUConvolution3DKernel.cpp
  ${MNN_CONV3D_DIR}/CPUConvolution3DScalar.cpp
  ${MNN_CONV3D_DIR}/CPUConvolution3DAvx2.cpp
  ${MNN_CONV3D_DIR}/CPUConvolution3DAvx512.cpp)
set_source_files_properties(${MNN_CONV3D_DIR}/CPUConvolution3DKernel.cpp ${MNN_CONV3D_DIR}/CPUConvolution3DScalar.cpp
  PROPERTIES COMPILE_OPTIONS "${KORVEX_STRICT_FP_FLAGS}")
set_source_files_properties(${MNN_CONV3D_DIR}/CPUConvolution3DAvx2.cpp
  PROPERTIES COMPILE_OPTIONS "${KORVEX_STRICT_FP_FLAGS};-mavx2;-mfma")
set_source_files_properties(${MNN_CONV3D_DIR}/CPUConvolution3DAvx512.cpp
  PROPERTIES COMPILE_OPTIONS "${KORVEX_STRICT_FP_FLAGS};-mavx512f;-mavx2;-mfma")
if(TARGET mnn)
  add_library(mnn_conv3d_kernels ALIAS mnn)
else()
  add_library(mnn_conv3d_kernels STATIC ${MNN_CONV3D_SOURCES})
  target_include_directories(mnn_conv3d_kernels PUBLIC ${CMAKE_SOURCE_DIR}/inference_ext)
endif()
