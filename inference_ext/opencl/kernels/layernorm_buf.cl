// Layer normalisation of planar rows: one work-group per row, or three split passes for long rows.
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

// Long rows are normalised in three passes: per-chunk statistics, a per-row merge
// of the chunk statistics, and an element-wise normalisation. Statistics stay in
// 32-bit floats whatever the storage type.
#ifndef SPLIT_LOCAL
#define SPLIT_LOCAL 256
#endif

// Halving reduction of a local array of SPLIT_LOCAL floats; every item gets the sum.
inline float layernorm_split_reduce(__local float *sums, int lid, float value) {
    sums[lid] = value;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int stride = SPLIT_LOCAL / 2; stride > 0; stride >>= 1) {
        if (lid < stride) sums[lid] += sums[lid + stride];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    const float total = sums[0];
    barrier(CLK_LOCAL_MEM_FENCE);
    return total;
}

// One work-group per (chunk, row): writes {n, mean, M2} of the chunk, two-pass.
__kernel void layernorm_split_stats(__global const FLOAT4 *restrict input, __global float *restrict stats,
                                    __private const int inside4, __private const int chunk4,
                                    __private const int chunks) {
    __local float sums[SPLIT_LOCAL];
    const int chunk = get_group_id(0);
    const int row = get_global_id(1);
    const int lid = get_local_id(0);
    const int begin = chunk * chunk4;
    const int end = min(begin + chunk4, inside4);
    const float n = 4.0f * (float)(end - begin);
    __global const FLOAT4 *src = input + (long)row * inside4;

    float mean = 0.0f;
#ifndef RMSNORM
    float4 s = (float4)0.0f;
    for (int i = begin + lid; i < end; i += SPLIT_LOCAL) s += convert_float4(src[i]);
    mean = layernorm_split_reduce(sums, lid, s.x + s.y + s.z + s.w) / n;
#endif
    float4 q = (float4)0.0f;
    for (int i = begin + lid; i < end; i += SPLIT_LOCAL) {
        const float4 d = convert_float4(src[i]) - mean;
        q += d * d;
    }
    const float m2 = layernorm_split_reduce(sums, lid, q.x + q.y + q.z + q.w);
    if (lid == 0) {
        __global float *rec = stats + ((long)row * chunks + chunk) * 3;
        rec[0] = n;
        rec[1] = mean;
        rec[2] = m2;
    }
}

// One item per row: merges the chunk records in order (Chan et al.) into
// {mean, 1 / sqrt(variance + epsilon)}.
__kernel void layernorm_split_finalize(__global const float *restrict stats, __global float *restrict rowstat,
                                       __private const int chunks, __private const int rows,
                                       __private const float epsilon) {
    const int row = get_global_id(0);
    if (row >= rows) return;
    float n = 0.0f, mean = 0.0f, m2 = 0.0f;
    __global const float *rec = stats + (long)row * chunks * 3;
    for (int c = 0; c < chunks; ++c) {
        const float nb = rec[3 * c];
        const float mb = rec[3 * c + 1];
        const float m2b = rec[3 * c + 2];
        const float tot = n + nb;
        const float delta = mb - mean;
        mean = mean + delta * (nb / tot);
        m2 = m2 + m2b + delta * delta * (n * nb / tot);
        n = tot;
    }
    rowstat[2 * row] = mean;
    rowstat[2 * row + 1] = 1.0f / sqrt(m2 / n + epsilon);
}

// One item per vector: (v - mean) * r, then gamma and beta by position in the row.
__kernel void layernorm_split_norm(__private const int global_size_dim0, __private const int global_size_dim1,
                                   __global const FLOAT4 *restrict input, __global FLOAT4 *restrict output,
                                   __global const float *restrict rowstat,
#ifdef GAMMA_BETA
                                   __global const FLOAT4 *restrict gamma, __global const FLOAT4 *restrict beta,
#endif
                                   __private const int inside4) {
    const int x = get_global_id(0);
    const int row = get_global_id(1);
    if (x >= global_size_dim0 || row >= global_size_dim1) return;
    const long i = (long)row * inside4 + x;
    const float mean = rowstat[2 * row];
    const float r = rowstat[2 * row + 1];
    float4 v = (convert_float4(input[i]) - mean) * r;
#ifdef GAMMA_BETA
    v = v * convert_float4(gamma[x]) + convert_float4(beta[x]);
#endif
    output[i] = CONVERT_FLOAT4(v);
}
