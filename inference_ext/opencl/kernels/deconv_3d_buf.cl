// 3-D transposed convolution on buffers in gather form: packed in and out, or planar in and out.
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// Weights are packed as for conv_3d_buf: the tile of (output block, kernel position,
// input block) is four vectors, vector i holding the output-lane weights of input
// lane i. The weight at kernel offset k links input i to output i * s - p + k, so an
// output o gathers from input (o + p - k) / s where that is a whole in-range index.

#define DECONV3D_MAD(acc, v, base)                                                               \
    acc = mad((COMPUTE_FLOAT4)((v).x), CONVERT_COMPUTE_FLOAT4(vload4((base) + 0, weight)), acc); \
    acc = mad((COMPUTE_FLOAT4)((v).y), CONVERT_COMPUTE_FLOAT4(vload4((base) + 1, weight)), acc); \
    acc = mad((COMPUTE_FLOAT4)((v).z), CONVERT_COMPUTE_FLOAT4(vload4((base) + 2, weight)), acc); \
    acc = mad((COMPUTE_FLOAT4)((v).w), CONVERT_COMPUTE_FLOAT4(vload4((base) + 3, weight)), acc)

// The input index an output index gathers from at one kernel offset, or -1.
// A negative numerator is refused before any division or remainder.
inline int deconv_tap(int o, int p, int k, int s, int extent) {
    const int n = o + p - k;
    if (n < 0 || n % s != 0) return -1;
    const int i = n / s;
    return i < extent ? i : -1;
}

__kernel void deconv_3d_buf_nc4dhw4(__private const int global_size_dim0, __private const int global_size_dim1,
                                    __private const int global_size_dim2, __global const FLOAT *input,
                                    __global const FLOAT *weight, __global const FLOAT *bias, __global FLOAT *output,
                                    __private const int in_blocks, __private const int in_d, __private const int in_h,
                                    __private const int in_w, __private const int out_d, __private const int out_h,
                                    __private const int out_w, __private const int k_d, __private const int k_h,
                                    __private const int k_w, __private const int s_d, __private const int s_h,
                                    __private const int s_w, __private const int p_d, __private const int p_h,
                                    __private const int p_w) {
    const int ow = get_global_id(0);
    const int odh = get_global_id(1);
    const int ob = get_global_id(2);
    if (ow >= global_size_dim0 || odh >= global_size_dim1 || ob >= global_size_dim2) return;
    const int od = odh / out_h;
    const int oh = odh - od * out_h;
    const int kvol = k_d * k_h * k_w;
    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int kz = 0; kz < k_d; ++kz) {
        const int iz = deconv_tap(od, p_d, kz, s_d, in_d);
        if (iz < 0) continue;
        for (int ky = 0; ky < k_h; ++ky) {
            const int iy = deconv_tap(oh, p_h, ky, s_h, in_h);
            if (iy < 0) continue;
            for (int kx = 0; kx < k_w; ++kx) {
                const int ix = deconv_tap(ow, p_w, kx, s_w, in_w);
                if (ix < 0) continue;
                const int kpos = (kz * k_h + ky) * k_w + kx;
                for (int ib = 0; ib < in_blocks; ++ib) {
                    const COMPUTE_FLOAT4 v =
                        CONVERT_COMPUTE_FLOAT4(vload4(((ib * in_d + iz) * in_h + iy) * in_w + ix, input));
                    const int wbase = ((ob * kvol + kpos) * in_blocks + ib) * 4;
                    DECONV3D_MAD(acc, v, wbase);
                }
            }
        }
    }
    vstore4(CONVERT_FLOAT4(acc), ((ob * out_d + od) * out_h + oh) * out_w + ow, output);
}

__kernel void deconv_3d_buf_nchw(__private const int global_size_dim0, __private const int global_size_dim1,
                                 __private const int global_size_dim2, __global const FLOAT *input,
                                 __global const FLOAT *weight, __global const FLOAT *bias, __global FLOAT *output,
                                 __private const int in_c, __private const int in_d, __private const int in_h,
                                 __private const int in_w, __private const int out_c, __private const int out_d,
                                 __private const int out_h, __private const int out_w, __private const int k_d,
                                 __private const int k_h, __private const int k_w, __private const int s_d,
                                 __private const int s_h, __private const int s_w, __private const int p_d,
                                 __private const int p_h, __private const int p_w) {
    const int ow = get_global_id(0);
    const int odh = get_global_id(1);
    const int ob = get_global_id(2);
    if (ow >= global_size_dim0 || odh >= global_size_dim1 || ob >= global_size_dim2) return;
    const int od = odh / out_h;
    const int oh = odh - od * out_h;
    const int in_blocks = (in_c + 3) / 4;
    const int kvol = k_d * k_h * k_w;
    const int in_vol = in_d * in_h * in_w;
    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int kz = 0; kz < k_d; ++kz) {
        const int iz = deconv_tap(od, p_d, kz, s_d, in_d);
        if (iz < 0) continue;
        for (int ky = 0; ky < k_h; ++ky) {
            const int iy = deconv_tap(oh, p_h, ky, s_h, in_h);
            if (iy < 0) continue;
            for (int kx = 0; kx < k_w; ++kx) {
                const int ix = deconv_tap(ow, p_w, kx, s_w, in_w);
                if (ix < 0) continue;
                const int kpos = (kz * k_h + ky) * k_w + kx;
                const int voxel = (iz * in_h + iy) * in_w + ix;
                for (int ib = 0; ib < in_blocks; ++ib) {
                    const int c = ib * 4;
                    COMPUTE_FLOAT4 v = (COMPUTE_FLOAT4)0;
                    v.x = (COMPUTE_FLOAT)input[c * in_vol + voxel];
                    if (c + 1 < in_c) v.y = (COMPUTE_FLOAT)input[(c + 1) * in_vol + voxel];
                    if (c + 2 < in_c) v.z = (COMPUTE_FLOAT)input[(c + 2) * in_vol + voxel];
                    if (c + 3 < in_c) v.w = (COMPUTE_FLOAT)input[(c + 3) * in_vol + voxel];
                    const int wbase = ((ob * kvol + kpos) * in_blocks + ib) * 4;
                    DECONV3D_MAD(acc, v, wbase);
                }
            }
        }
    }
    const int out_vol = out_d * out_h * out_w;
    const int voxel = (od * out_h + oh) * out_w + ow;
    const FLOAT4 r = CONVERT_FLOAT4(acc);
    const int c = ob * 4;
    output[c * out_vol + voxel] = r.x;
    if (c + 1 < out_c) output[(c + 1) * out_vol + voxel] = r.y;
    if (c + 2 < out_c) output[(c + 2) * out_vol + voxel] = r.z;
    if (c + 3 < out_c) output[(c + 3) * out_vol + voxel] = r.w;
}
