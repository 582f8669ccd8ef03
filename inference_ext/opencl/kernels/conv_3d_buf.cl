// Direct 3-D convolution on buffers: packed NC4DHW4 (or planar NCDHW) input, packed output.
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// Weights are packed [Cout/4][kd][kh][kw][Cin/4][4 input lanes][4 output lanes]:
// the 16-value tile of (output block ob, kernel position kpos, input block ib)
// starts at vector ((ob * kvol + kpos) * cin_blocks + ib) * 4, vector i holding
// the four output-lane weights of input lane i.

#define CONV3D_ARGS                                                                                       \
    __private const int global_size_dim0, __private const int global_size_dim1,                           \
        __private const int global_size_dim2, __global const FLOAT *input, __global const FLOAT *weight,  \
        __global const FLOAT *bias, __global FLOAT *output, __private const int in_c,                     \
        __private const int in_d, __private const int in_h, __private const int in_w,                     \
        __private const int out_d, __private const int out_h, __private const int out_w,                  \
        __private const int k_d, __private const int k_h, __private const int k_w, __private const int s_d, \
        __private const int s_h, __private const int s_w, __private const int p_d, __private const int p_h, \
        __private const int p_w

#define CONV3D_MAD(acc, v, w0, w1, w2, w3)               \
    acc = mad((COMPUTE_FLOAT4)((v).x), (w0), (acc));     \
    acc = mad((COMPUTE_FLOAT4)((v).y), (w1), (acc));     \
    acc = mad((COMPUTE_FLOAT4)((v).z), (w2), (acc));     \
    acc = mad((COMPUTE_FLOAT4)((v).w), (w3), (acc))

#define CONV3D_LOAD_TILE(base)                                       \
    const COMPUTE_FLOAT4 w0 = CONVERT_COMPUTE_FLOAT4(vload4((base) + 0, weight)); \
    const COMPUTE_FLOAT4 w1 = CONVERT_COMPUTE_FLOAT4(vload4((base) + 1, weight)); \
    const COMPUTE_FLOAT4 w2 = CONVERT_COMPUTE_FLOAT4(vload4((base) + 2, weight)); \
    const COMPUTE_FLOAT4 w3 = CONVERT_COMPUTE_FLOAT4(vload4((base) + 3, weight))

// One work item per output vector (four output channels at one voxel).
__kernel void conv_3d_buf_nc4dhw4(CONV3D_ARGS) {
    const int ow = get_global_id(0);
    const int odh = get_global_id(1);
    const int ob = get_global_id(2);
    if (ow >= global_size_dim0 || odh >= global_size_dim1 || ob >= global_size_dim2) return;
    const int od = odh / out_h;
    const int oh = odh - od * out_h;
    const int cin_blocks = in_c;
    const int kvol = k_d * k_h * k_w;
    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int kz = 0; kz < k_d; ++kz) {
        const int iz = od * s_d - p_d + kz;
        if (iz < 0 || iz >= in_d) continue;
        for (int ky = 0; ky < k_h; ++ky) {
            const int iy = oh * s_h - p_h + ky;
            if (iy < 0 || iy >= in_h) continue;
            for (int kx = 0; kx < k_w; ++kx) {
                const int ix = ow * s_w - p_w + kx;
                if (ix < 0 || ix >= in_w) continue;
                const int kpos = (kz * k_h + ky) * k_w + kx;
                for (int ib = 0; ib < cin_blocks; ++ib) {
                    const int wbase = ((ob * kvol + kpos) * cin_blocks + ib) * 4;
                    CONV3D_LOAD_TILE(wbase);
                    const COMPUTE_FLOAT4 v =
                        CONVERT_COMPUTE_FLOAT4(vload4(((ib * in_d + iz) * in_h + iy) * in_w + ix, input));
                    CONV3D_MAD(acc, v, w0, w1, w2, w3);
                }
            }
        }
    }
    vstore4(CONVERT_FLOAT4(acc), ((ob * out_d + od) * out_h + oh) * out_w + ow, output);
}

// One work item per 2 x 2 (height, width) tile of one output block at one depth;
// each weight tile is loaded once and applied to every lane of the tile.
__kernel void conv_3d_buf_nc4dhw4_t22(CONV3D_ARGS) {
    const int tx = get_global_id(0);
    const int tdh = get_global_id(1);
    const int ob = get_global_id(2);
    if (tx >= global_size_dim0 || tdh >= global_size_dim1 || ob >= global_size_dim2) return;
    const int rows2 = (out_h + 1) / 2;
    const int od = tdh / rows2;
    const int oh0 = 2 * (tdh - od * rows2);
    const int oh1 = oh0 + 1;
    const int ow0 = 2 * tx;
    const int ow1 = ow0 + 1;
    const bool row1 = oh1 < out_h;
    const bool col1 = ow1 < out_w;
    const int cin_blocks = in_c;
    const int kvol = k_d * k_h * k_w;
    const COMPUTE_FLOAT4 b = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    COMPUTE_FLOAT4 a00 = b, a01 = b, a10 = b, a11 = b;
    for (int kz = 0; kz < k_d; ++kz) {
        const int iz = od * s_d - p_d + kz;
        if (iz < 0 || iz >= in_d) continue;
        for (int ky = 0; ky < k_h; ++ky) {
            const int iy0 = oh0 * s_h - p_h + ky;
            const int iy1 = oh1 * s_h - p_h + ky;
            const bool r0 = iy0 >= 0 && iy0 < in_h;
            const bool r1 = row1 && iy1 >= 0 && iy1 < in_h;
            if (!r0 && !r1) continue;
            for (int kx = 0; kx < k_w; ++kx) {
                const int ix0 = ow0 * s_w - p_w + kx;
                const int ix1 = ow1 * s_w - p_w + kx;
                const bool c0 = ix0 >= 0 && ix0 < in_w;
                const bool c1 = col1 && ix1 >= 0 && ix1 < in_w;
                if (!c0 && !c1) continue;
                const int kpos = (kz * k_h + ky) * k_w + kx;
                for (int ib = 0; ib < cin_blocks; ++ib) {
                    const int wbase = ((ob * kvol + kpos) * cin_blocks + ib) * 4;
                    CONV3D_LOAD_TILE(wbase);
                    const int plane = ib * in_d + iz;
                    if (r0 && c0) {
                        const COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4((plane * in_h + iy0) * in_w + ix0, input));
                        CONV3D_MAD(a00, v, w0, w1, w2, w3);
                    }
                    if (r0 && c1) {
                        const COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4((plane * in_h + iy0) * in_w + ix1, input));
                        CONV3D_MAD(a01, v, w0, w1, w2, w3);
                    }
                    if (r1 && c0) {
                        const COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4((plane * in_h + iy1) * in_w + ix0, input));
                        CONV3D_MAD(a10, v, w0, w1, w2, w3);
                    }
                    if (r1 && c1) {
                        const COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4((plane * in_h + iy1) * in_w + ix1, input));
                        CONV3D_MAD(a11, v, w0, w1, w2, w3);
                    }
                }
            }
        }
    }
    const int base0 = ((ob * out_d + od) * out_h + oh0) * out_w;
    vstore4(CONVERT_FLOAT4(a00), base0 + ow0, output);
    if (col1) vstore4(CONVERT_FLOAT4(a01), base0 + ow1, output);
    if (row1) {
        vstore4(CONVERT_FLOAT4(a10), base0 + out_w + ow0, output);
        if (col1) vstore4(CONVERT_FLOAT4(a11), base0 + out_w + ow1, output);
    }
}

// Planar input with exactly in_c channels (lanes past in_c read 0), packed output.
__kernel void conv_3d_buf_nchw_in(CONV3D_ARGS) {
    const int ow = get_global_id(0);
    const int odh = get_global_id(1);
    const int ob = get_global_id(2);
    if (ow >= global_size_dim0 || odh >= global_size_dim1 || ob >= global_size_dim2) return;
    const int od = odh / out_h;
    const int oh = odh - od * out_h;
    const int cin_blocks = (in_c + 3) / 4;
    const int kvol = k_d * k_h * k_w;
    const int in_vol = in_d * in_h * in_w;
    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int kz = 0; kz < k_d; ++kz) {
        const int iz = od * s_d - p_d + kz;
        if (iz < 0 || iz >= in_d) continue;
        for (int ky = 0; ky < k_h; ++ky) {
            const int iy = oh * s_h - p_h + ky;
            if (iy < 0 || iy >= in_h) continue;
            for (int kx = 0; kx < k_w; ++kx) {
                const int ix = ow * s_w - p_w + kx;
                if (ix < 0 || ix >= in_w) continue;
                const int kpos = (kz * k_h + ky) * k_w + kx;
                const int voxel = (iz * in_h + iy) * in_w + ix;
                for (int ib = 0; ib < cin_blocks; ++ib) {
                    const int wbase = ((ob * kvol + kpos) * cin_blocks + ib) * 4;
                    CONV3D_LOAD_TILE(wbase);
                    const int c = ib * 4;
                    COMPUTE_FLOAT4 v = (COMPUTE_FLOAT4)0;
                    v.x = (COMPUTE_FLOAT)input[c * in_vol + voxel];
                    if (c + 1 < in_c) v.y = (COMPUTE_FLOAT)input[(c + 1) * in_vol + voxel];
                    if (c + 2 < in_c) v.z = (COMPUTE_FLOAT)input[(c + 2) * in_vol + voxel];
                    if (c + 3 < in_c) v.w = (COMPUTE_FLOAT)input[(c + 3) * in_vol + voxel];
                    CONV3D_MAD(acc, v, w0, w1, w2, w3);
                }
            }
        }
    }
    vstore4(CONVERT_FLOAT4(acc), ((ob * out_d + od) * out_h + oh) * out_w + ow, output);
}

#ifndef TW
#define TW 2
#endif
#ifndef TH
#define TH 1
#endif
#ifndef TOC
#define TOC 4
#endif

// The input rows iy[i] of the TH output rows from oh0 at kernel row ky, and which of them
// are real (inside the output and the input); false when none is.
__attribute__((always_inline)) inline bool conv_3d_rows(int iy[TH], bool rv[TH], const int oh0, const int ky,
                                                        const int out_h, const int in_h, const int s_h,
                                                        const int p_h) {
    bool any_row = false;
    #pragma unroll
    for (int i = 0; i < TH; ++i) {
        iy[i] = (oh0 + i) * s_h - p_h + ky;
        rv[i] = (oh0 + i) < out_h && iy[i] >= 0 && iy[i] < in_h;
        any_row = any_row || rv[i];
    }
    return any_row;
}

// The 4 x 4 weights of input block ib at kernel position kpos for the TOC output blocks from ob0.
__attribute__((always_inline)) inline void conv_3d_block_weights(COMPUTE_FLOAT4 w[TOC][4],
                                                                 __global const FLOAT4 *restrict weight,
                                                                 const int ob0, const int kvol, const int kpos,
                                                                 const int cin_blocks, const int ib) {
    #pragma unroll
    for (int b = 0; b < TOC; ++b) {
        const int wbase = (((ob0 + b) * kvol + kpos) * cin_blocks + ib) * 4;
        w[b][0] = CONVERT_COMPUTE_FLOAT4(weight[wbase + 0]);
        w[b][1] = CONVERT_COMPUTE_FLOAT4(weight[wbase + 1]);
        w[b][2] = CONVERT_COMPUTE_FLOAT4(weight[wbase + 2]);
        w[b][3] = CONVERT_COMPUTE_FLOAT4(weight[wbase + 3]);
    }
}

#ifdef PLANAR_IN
// A planar input (exactly in_c channels, lanes past in_c read as 0) is read along W: a
// work item's TW columns are consecutive (ow_j = id0 * TW + j), so away from the edges one
// vector load per channel row serves the whole tile, regrouped into per-column vectors.
#define OPT_COLUMN(id0, j) ((id0) * TW + (j))
#if TW == 4
#define ROW_T FLOAT4
#define ROW_LOAD(p) vload4(0, p)
#define ROW_AT(q, j) ((j) == 0 ? (q).s0 : (j) == 1 ? (q).s1 : (j) == 2 ? (q).s2 : (q).s3)
#define ROW_OF(t) ((ROW_T)((t)[0], (t)[1], (t)[2], (t)[3]))
#elif TW == 2
#ifdef MNN_SUPPORT_FP16
#define ROW_T half2
#else
#define ROW_T float2
#endif
#define ROW_LOAD(p) vload2(0, p)
#define ROW_AT(q, j) ((j) == 0 ? (q).s0 : (q).s1)
#define ROW_OF(t) ((ROW_T)((t)[0], (t)[1]))
#else
#define ROW_T FLOAT
#define ROW_LOAD(p) ((p)[0])
#define ROW_AT(q, j) (q)
#define ROW_OF(t) ((t)[0])
#endif

// Adds the TOC x TH x TW outputs of one work item over every kernel position and input
// block, in the packed kernel's order. With edge false (stride 1, every column reading
// inside its row at every kernel column) each channel row is one vector load; otherwise
// the columns are read one by one and those outside are skipped. Always inlined, so that
// both forms are compiled with the accumulators in registers.
__attribute__((always_inline)) inline void conv_3d_planar_accumulate(
    COMPUTE_FLOAT4 acc[TOC][TH][TW], const bool edge, __global const FLOAT *restrict input,
    __global const FLOAT4 *restrict weight, const int in_c, const int in_d, const int in_h, const int in_w,
    const int out_h, const int out_w, const int k_d, const int k_h, const int k_w, const int s_d, const int s_h,
    const int s_w, const int p_d, const int p_h, const int p_w, const int od, const int oh0, const int ow0,
    const int ob0) {
    const int cin_blocks = (in_c + 3) / 4;
    const int in_vol = in_d * in_h * in_w;
    const int kvol = k_d * k_h * k_w;
    for (int kz = 0; kz < k_d; ++kz) {
        const int iz = od * s_d - p_d + kz;
        if (iz < 0 || iz >= in_d) continue;
        for (int ky = 0; ky < k_h; ++ky) {
            int iy[TH];
            bool rv[TH];
            if (!conv_3d_rows(iy, rv, oh0, ky, out_h, in_h, s_h, p_h)) continue;
            for (int kx = 0; kx < k_w; ++kx) {
                const int ix0 = ow0 * s_w - p_w + kx;
                bool cv[TW];
                bool any_col = false;
                #pragma unroll
                for (int j = 0; j < TW; ++j) {
                    const int ix = ix0 + j * s_w;
                    cv[j] = !edge || (ow0 + j < out_w && ix >= 0 && ix < in_w);
                    any_col = any_col || cv[j];
                }
                if (!any_col) continue;
                const int kpos = (kz * k_h + ky) * k_w + kx;
                for (int ib = 0; ib < cin_blocks; ++ib) {
                    COMPUTE_FLOAT4 w[TOC][4];
                    conv_3d_block_weights(w, weight, ob0, kvol, kpos, cin_blocks, ib);
                    const int lanes = min(4, in_c - ib * 4);
                    const __global FLOAT *plane = input + ib * 4 * in_vol + iz * in_h * in_w + ix0;
                    #pragma unroll
                    for (int i = 0; i < TH; ++i) {
                        if (!rv[i]) continue;
                        const __global FLOAT *row = plane + iy[i] * in_w;
                        ROW_T q0 = (ROW_T)0, q1 = (ROW_T)0, q2 = (ROW_T)0, q3 = (ROW_T)0;
                        if (!edge) {
                            q0 = ROW_LOAD(row);
                            if (lanes > 1) q1 = ROW_LOAD(row + in_vol);
                            if (lanes > 2) q2 = ROW_LOAD(row + 2 * in_vol);
                            if (lanes > 3) q3 = ROW_LOAD(row + 3 * in_vol);
                        } else {
                            FLOAT t[4][TW];
                            #pragma unroll
                            for (int j = 0; j < TW; ++j) {
                                const __global FLOAT *at = row + j * s_w;
                                t[0][j] = cv[j] ? at[0] : (FLOAT)0;
                                t[1][j] = cv[j] && lanes > 1 ? at[in_vol] : (FLOAT)0;
                                t[2][j] = cv[j] && lanes > 2 ? at[2 * in_vol] : (FLOAT)0;
                                t[3][j] = cv[j] && lanes > 3 ? at[3 * in_vol] : (FLOAT)0;
                            }
                            q0 = ROW_OF(t[0]);
                            q1 = ROW_OF(t[1]);
                            q2 = ROW_OF(t[2]);
                            q3 = ROW_OF(t[3]);
                        }
                        #pragma unroll
                        for (int j = 0; j < TW; ++j) {
                            if (!cv[j]) continue;
                            const COMPUTE_FLOAT4 v =
                                (COMPUTE_FLOAT4)((COMPUTE_FLOAT)ROW_AT(q0, j), (COMPUTE_FLOAT)ROW_AT(q1, j),
                                                 (COMPUTE_FLOAT)ROW_AT(q2, j), (COMPUTE_FLOAT)ROW_AT(q3, j));
                            #pragma unroll
                            for (int b = 0; b < TOC; ++b) {
                                CONV3D_MAD(acc[b][i][j], v, w[b][0], w[b][1], w[b][2], w[b][3]);
                            }
                        }
                    }
                }
            }
        }
    }
}
#define OPT_INPUT_T FLOAT
#else
#define OPT_COLUMN(id0, j) ((id0) + (j) * global_size_dim0)
#define OPT_INPUT_T FLOAT4
#endif

// Register-blocked: TH rows x TW columns x TOC output blocks per work item, so each weight
// tile serves TH * TW outputs. A packed input (in_c counting blocks) is read with the columns
// interleaved (ow_j = id0 + j * G0) so that neighbouring work items touch neighbouring columns.
__kernel void conv_3d_buf_opt(__private const int global_size_dim0, __private const int global_size_dim1,
                              __private const int global_size_dim2, __global const OPT_INPUT_T *restrict input,
                              __global const FLOAT4 *restrict weight, __global const FLOAT4 *restrict bias,
                              __global FLOAT4 *restrict output, __private const int in_c, __private const int in_d,
                              __private const int in_h, __private const int in_w, __private const int out_d,
                              __private const int out_h, __private const int out_w, __private const int k_d,
                              __private const int k_h, __private const int k_w, __private const int s_d,
                              __private const int s_h, __private const int s_w, __private const int p_d,
                              __private const int p_h, __private const int p_w) {
    const int id0 = get_global_id(0);
    const int id1 = get_global_id(1);
    const int id2 = get_global_id(2);
    if (id0 >= global_size_dim0 || id1 >= global_size_dim1 || id2 >= global_size_dim2) return;
    const int row_tiles = (out_h + TH - 1) / TH;
    const int od = id1 / row_tiles;
    const int oh0 = (id1 - od * row_tiles) * TH;
    const int ob0 = id2 * TOC;

    COMPUTE_FLOAT4 acc[TOC][TH][TW];
    #pragma unroll
    for (int b = 0; b < TOC; ++b) {
        const COMPUTE_FLOAT4 bv = CONVERT_COMPUTE_FLOAT4(bias[ob0 + b]);
        #pragma unroll
        for (int i = 0; i < TH; ++i) {
            #pragma unroll
            for (int j = 0; j < TW; ++j) acc[b][i][j] = bv;
        }
    }

#ifdef PLANAR_IN
    const int ow0 = OPT_COLUMN(id0, 0);
    const bool inside = s_w == 1 && ow0 + TW <= out_w && ow0 - p_w >= 0 && ow0 + TW - 1 - p_w + k_w <= in_w;
    if (inside) {
        conv_3d_planar_accumulate(acc, false, input, weight, in_c, in_d, in_h, in_w, out_h, out_w, k_d, k_h, k_w, s_d,
                                  s_h, s_w, p_d, p_h, p_w, od, oh0, ow0, ob0);
    } else {
        conv_3d_planar_accumulate(acc, true, input, weight, in_c, in_d, in_h, in_w, out_h, out_w, k_d, k_h, k_w, s_d,
                                  s_h, s_w, p_d, p_h, p_w, od, oh0, ow0, ob0);
    }
#else
    const int cin_blocks = in_c;
    const int kvol = k_d * k_h * k_w;
    for (int kz = 0; kz < k_d; ++kz) {
        const int iz = od * s_d - p_d + kz;
        if (iz < 0 || iz >= in_d) continue;
        for (int ky = 0; ky < k_h; ++ky) {
            int iy[TH];
            bool rv[TH];
            if (!conv_3d_rows(iy, rv, oh0, ky, out_h, in_h, s_h, p_h)) continue;
            for (int kx = 0; kx < k_w; ++kx) {
                int ix[TW];
                bool cv[TW];
                bool any_col = false;
                #pragma unroll
                for (int j = 0; j < TW; ++j) {
                    const int ow = OPT_COLUMN(id0, j);
                    ix[j] = ow * s_w - p_w + kx;
                    cv[j] = ow < out_w && ix[j] >= 0 && ix[j] < in_w;
                    any_col = any_col || cv[j];
                }
                if (!any_col) continue;
                const int kpos = (kz * k_h + ky) * k_w + kx;
                for (int ib = 0; ib < cin_blocks; ++ib) {
                    COMPUTE_FLOAT4 w[TOC][4];
                    conv_3d_block_weights(w, weight, ob0, kvol, kpos, cin_blocks, ib);
                    const int plane = (ib * in_d + iz) * in_h;
                    #pragma unroll
                    for (int i = 0; i < TH; ++i) {
                        if (!rv[i]) continue;
                        const int rowbase = (plane + iy[i]) * in_w;
                        #pragma unroll
                        for (int j = 0; j < TW; ++j) {
                            if (!cv[j]) continue;
                            const COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(input[rowbase + ix[j]]);
                            #pragma unroll
                            for (int b = 0; b < TOC; ++b) {
                                CONV3D_MAD(acc[b][i][j], v, w[b][0], w[b][1], w[b][2], w[b][3]);
                            }
                        }
                    }
                }
            }
        }
    }
#endif

    #pragma unroll
    for (int b = 0; b < TOC; ++b) {
        #pragma unroll
        for (int i = 0; i < TH; ++i) {
            const int oh = oh0 + i;
            if (oh >= out_h) break;
            const int rowbase = (((ob0 + b) * out_d + od) * out_h + oh) * out_w;
            #pragma unroll
            for (int j = 0; j < TW; ++j) {
                const int ow = OPT_COLUMN(id0, j);
                if (ow < out_w) output[rowbase + ow] = CONVERT_FLOAT4(acc[b][i][j]);
            }
        }
    }
}
