# CPU 3D convolution compute layer: driver, scalar body and vector bodies, each body with its own flags.
set(MNN_CONV3D_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(mnn_conv3d_kernels STATIC
  ${MNN_CONV3D_DIR}/CPUConvolution3DKernel.cpp
  ${MNN_CONV3D_DIR}/CPUConvolution3DScalar.cpp
  ${MNN_CONV3D_DIR}/CPUConvolution3DAvx2.cpp
  ${MNN_CONV3D_DIR}/CPUConvolution3DAvx512.cpp)
target_include_directories(mnn_conv3d_kernels PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(mnn_conv3d_kernels PRIVATE ${KORVEX_STRICT_FP_FLAGS})
set_source_files_properties(${MNN_CONV3D_DIR}/CPUConvolution3DAvx2.cpp
  PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
set_source_files_properties(${MNN_CONV3D_DIR}/CPUConvolution3DAvx512.cpp
  PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx2;-mfma")
