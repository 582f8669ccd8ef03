// Element-wise activations on raw buffers (packed or planar alike: padding lanes stay 0).
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// ReLU with a slope for negative values (0: plain ReLU), over count elements,
// four per work item.
__kernel void relu_buf(__private const int global_size_dim0, __global const FLOAT* input, __global FLOAT* output,
                       __private const float slope, __private const int count) {
    const int i = get_global_id(0);
    if (i >= global_size_dim0) return;
    const int base = i * 4;
    if (base + 4 <= count) {
        const float4 v = convert_float4(vload4(i, input));
        vstore4(CONVERT_FLOAT4(select(v * slope, v, v >= 0.0f)), i, output);
        return;
    }
    for (int l = 0; base + l < count; ++l) {
        const float v = (float)input[base + l];
        output[base + l] = (FLOAT)(v >= 0.0f ? v : v * slope);
    }
}
