// Per-channel scale and bias on packed (NC4HW4) and planar buffers.
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// Packed: one item per (inner position, channel block, batch); scale and bias hold
// ceil(C/4)*4 values with 0 in the padding lanes, so padding lanes stay 0.
__kernel void scale_nc4_buf(__private const int global_size_dim0, __private const int global_size_dim1,
                            __private const int global_size_dim2, __global const FLOAT* input,
                            __global const FLOAT* scale, __global const FLOAT* bias, __global FLOAT* output) {
    const int s = get_global_id(0), cb = get_global_id(1), n = get_global_id(2);
    if (s >= global_size_dim0 || cb >= global_size_dim1 || n >= global_size_dim2) return;
    const int i = (n * global_size_dim1 + cb) * global_size_dim0 + s;
    const float4 v = convert_float4(vload4(i, input));
    const float4 k = convert_float4(vload4(cb, scale));
    const float4 b = convert_float4(vload4(cb, bias));
    vstore4(CONVERT_FLOAT4(v * k + b), i, output);
}

// Planar: one item per (inner position, channel, batch).
__kernel void scale_nchw_buf(__private const int global_size_dim0, __private const int global_size_dim1,
                             __private const int global_size_dim2, __global const FLOAT* input,
                             __global const FLOAT* scale, __global const FLOAT* bias, __global FLOAT* output) {
    const int s = get_global_id(0), c = get_global_id(1), n = get_global_id(2);
    if (s >= global_size_dim0 || c >= global_size_dim1 || n >= global_size_dim2) return;
    const int i = (n * global_size_dim1 + c) * global_size_dim0 + s;
    output[i] = (FLOAT)((float)input[i] * (float)scale[c] + (float)bias[c]);
}
