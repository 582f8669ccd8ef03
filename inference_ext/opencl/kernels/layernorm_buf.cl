// Layer normalisation of planar rows, one work-group per row.
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#ifndef LOCAL_SIZE
#define LOCAL_SIZE 64
#endif

inline float groupSum(float v, __local float* scratch) {
    const int lid = get_local_id(0);
    scratch[lid] = v;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int stride = LOCAL_SIZE / 2; stride > 0; stride /= 2) {
        if (lid < stride) scratch[lid] += scratch[lid + stride];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    const float total = scratch[0];
    barrier(CLK_LOCAL_MEM_FENCE);
    return total;
}

// Row r of length inside: y = (x - mean) / sqrt(var + epsilon) [* gamma + beta];
// the mean is taken as 0 for an RMS norm. Statistics are two-pass, in float.
// One work-group of LOCAL_SIZE items per row (global size (LOCAL_SIZE, rows)).
__kernel void layernorm_buf(__private const int global_size_dim0, __private const int rows,
                            __global const FLOAT* input, __global FLOAT* output, __private const int inside,
#ifdef GAMMA_BETA
                            __global const FLOAT* gamma, __global const FLOAT* beta,
#endif
                            __private const float epsilon) {
    __local float scratch[LOCAL_SIZE];
    const int row = get_group_id(1);
    const int lid = get_local_id(0);
    const long base = (long)row * inside;
    float mean = 0.0f;
#ifndef RMSNORM
    float sum = 0.0f;
    for (int i = lid; i < inside; i += LOCAL_SIZE) sum += (float)input[base + i];
    mean = groupSum(sum, scratch) / (float)inside;
#endif
    float sq = 0.0f;
    for (int i = lid; i < inside; i += LOCAL_SIZE) {
        const float d = (float)input[base + i] - mean;
        sq += d * d;
    }
    const float r = rsqrt(groupSum(sq, scratch) / (float)inside + epsilon);
    for (int i = lid; i < inside; i += LOCAL_SIZE) {
        float v = ((float)input[base + i] - mean) * r;
#ifdef GAMMA_BETA
        v = v * (float)gamma[i] + (float)beta[i];
#endif
        output[base + i] = (FLOAT)v;
    }
}
