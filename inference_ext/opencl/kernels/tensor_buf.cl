// Layout-aware copies, reshapes, concatenation, broadcasting binary ops and select on buffers.
// A tensor is described by its logical extents (int8, first `rank` used) and whether it is
// packed (NC4HW4: channels in blocks of four, padding lanes 0) or planar (row-major).
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#ifndef DST_T
#define DST_T FLOAT
#endif
#ifndef SRC0_T
#define SRC0_T FLOAT
#endif
#ifndef SRC1_T
#define SRC1_T FLOAT
#endif
#ifndef SRC2_T
#define SRC2_T FLOAT
#endif
#ifndef CT
#define CT float
#endif

inline int extent(int8 d, int i) {
    switch (i) {
        case 0: return d.s0;
        case 1: return d.s1;
        case 2: return d.s2;
        case 3: return d.s3;
        case 4: return d.s4;
        case 5: return d.s5;
        case 6: return d.s6;
        default: return d.s7;
    }
}

// Elements of the inner part (extents after the channel axis).
inline int innerOf(int8 d, int rank) {
    int s = 1;
    for (int i = 2; i < rank; ++i) s *= extent(d, i);
    return s;
}

// Splits a raw element index of a tensor into logical coordinates; false for a padding lane.
inline bool coordsOfRaw(int raw, int8 d, int rank, int packed, int* c) {
    if (packed && rank >= 2) {
        const int C = extent(d, 1);
        const int S = innerOf(d, rank);
        const int C4 = (C + 3) / 4;
        const int lane = raw % 4;
        int v = raw / 4;
        int s = v % S;
        v /= S;
        const int cb = v % C4;
        const int n = v / C4;
        const int ch = cb * 4 + lane;
        if (ch >= C) return false;
        for (int i = rank - 1; i >= 2; --i) {
            const int e = extent(d, i);
            c[i] = s % e;
            s /= e;
        }
        c[0] = n;
        c[1] = ch;
        return true;
    }
    for (int i = rank - 1; i >= 0; --i) {
        const int e = extent(d, i);
        c[i] = raw % e;
        raw /= e;
    }
    return true;
}

inline int offsetOf(const int* c, int8 d, int rank, int packed) {
    if (packed && rank >= 2) {
        const int C = extent(d, 1);
        int s = 0;
        for (int i = 2; i < rank; ++i) s = s * extent(d, i) + c[i];
        const int S = innerOf(d, rank);
        return ((c[0] * ((C + 3) / 4) + c[1] / 4) * S + s) * 4 + (c[1] % 4);
    }
    int o = 0;
    for (int i = 0; i < rank; ++i) o = o * extent(d, i) + c[i];
    return o;
}

// Source coordinates of an input of lower or equal rank under broadcasting.
inline void broadcastCoords(const int* dc, int drank, int8 sd, int srank, int* sc) {
    for (int i = 0; i < srank; ++i) {
        const int e = extent(sd, i);
        sc[i] = e == 1 ? 0 : dc[i + drank - srank];
    }
}

// One item per raw element of the destination. axis < 0: a reshape (logical
// row-major order kept); axis >= 0: the source fills [offset, offset + its extent)
// of that axis and other positions are left alone. Padding lanes get 0.
__kernel void copy_buf(__private const int global_size_dim0, __global const SRC0_T* src, __global DST_T* dst,
                       __private const int8 sdims, __private const int srank, __private const int spacked,
                       __private const int8 ddims, __private const int drank, __private const int dpacked,
                       __private const int axis, __private const int offset) {
    const int raw = get_global_id(0);
    if (raw >= global_size_dim0) return;
    int dc[8], sc[8];
    if (!coordsOfRaw(raw, ddims, drank, dpacked, dc)) {
        dst[raw] = (DST_T)0;
        return;
    }
    if (axis >= 0) {
        const int p = dc[axis] - offset;
        if (p < 0 || p >= extent(sdims, axis)) return;
        for (int i = 0; i < srank; ++i) sc[i] = dc[i];
        sc[axis] = p;
    } else {
        int linear = 0;
        for (int i = 0; i < drank; ++i) linear = linear * extent(ddims, i) + dc[i];
        for (int i = srank - 1; i >= 0; --i) {
            const int e = extent(sdims, i);
            sc[i] = linear % e;
            linear /= e;
        }
    }
    dst[raw] = (DST_T)src[offsetOf(sc, sdims, srank, spacked)];
}

#ifndef OPERATOR
#define OPERATOR (a + b)
#endif

// Element-wise OPERATOR(a, b) with broadcasting; ACTIVATION 1 applies a ReLU.
__kernel void binary_buf(__private const int global_size_dim0, __global const SRC0_T* in0, __global const SRC1_T* in1,
                         __global DST_T* dst, __private const int8 d0, __private const int r0, __private const int p0,
                         __private const int8 d1, __private const int r1, __private const int p1,
                         __private const int8 dd, __private const int rd, __private const int pd,
                         __private const int activation) {
    const int raw = get_global_id(0);
    if (raw >= global_size_dim0) return;
    int dc[8], c0[8], c1[8];
    if (!coordsOfRaw(raw, dd, rd, pd, dc)) {
        dst[raw] = (DST_T)0;
        return;
    }
    broadcastCoords(dc, rd, d0, r0, c0);
    broadcastCoords(dc, rd, d1, r1, c1);
    const CT a = (CT)in0[offsetOf(c0, d0, r0, p0)];
    const CT b = (CT)in1[offsetOf(c1, d1, r1, p1)];
    CT v = (CT)(OPERATOR);
    if (activation == 1 && v < (CT)0) v = (CT)0;
    dst[raw] = (DST_T)v;
}

// dst = cond != 0 ? a : b, with broadcasting over all three inputs.
__kernel void select_buf(__private const int global_size_dim0, __global const SRC0_T* cond, __global const SRC1_T* in1,
                         __global const SRC2_T* in2, __global DST_T* dst, __private const int8 d0, __private const int r0,
                         __private const int p0, __private const int8 d1, __private const int r1, __private const int p1,
                         __private const int8 d2, __private const int r2, __private const int p2,
                         __private const int8 dd, __private const int rd, __private const int pd) {
    const int raw = get_global_id(0);
    if (raw >= global_size_dim0) return;
    int dc[8], c0[8], c1[8], c2[8];
    if (!coordsOfRaw(raw, dd, rd, pd, dc)) {
        dst[raw] = (DST_T)0;
        return;
    }
    broadcastCoords(dc, rd, d0, r0, c0);
    broadcastCoords(dc, rd, d1, r1, c1);
    broadcastCoords(dc, rd, d2, r2, c2);
    const bool take = cond[offsetOf(c0, d0, r0, p0)] != (SRC0_T)0;
    dst[raw] = take ? (DST_T)in1[offsetOf(c1, d1, r1, p1)] : (DST_T)in2[offsetOf(c2, d2, r2, p2)];
}

#define VEC4_(T) T##4
#define VEC4(T) VEC4_(T)

#define VEC16_(T) T##16
#define VEC16(T) VEC16_(T)

// Planar to packed for one shape: one item per four inner positions of a channel block and
// batch, one vector load from each channel plane regrouped into four packed vectors stored
// at once; lanes past the channel count get 0, a short last group goes position by position.
__kernel void nchw_to_nc4_buf(__private const int global_size_dim0, __private const int global_size_dim1,
                              __private const int global_size_dim2, __global const SRC0_T* src, __global DST_T* dst,
                              __private const int channels, __private const int plane) {
    const int q = get_global_id(0), cb = get_global_id(1), n = get_global_id(2);
    if (q >= global_size_dim0 || cb >= global_size_dim1 || n >= global_size_dim2) return;
    const int s = q * 4;
    const int at = (n * channels + cb * 4) * plane + s;
    const int to = (n * global_size_dim1 + cb) * plane + s;
    const int lanes = channels - cb * 4;
    if (s + 4 <= plane) {
        const VEC4(SRC0_T) z = (VEC4(SRC0_T))0;
        const VEC4(SRC0_T) a = vload4(0, src + at);
        const VEC4(SRC0_T) b = lanes > 1 ? vload4(0, src + at + plane) : z;
        const VEC4(SRC0_T) c = lanes > 2 ? vload4(0, src + at + 2 * plane) : z;
        const VEC4(SRC0_T) d = lanes > 3 ? vload4(0, src + at + 3 * plane) : z;
        vstore16((VEC16(DST_T))((DST_T)a.x, (DST_T)b.x, (DST_T)c.x, (DST_T)d.x, (DST_T)a.y, (DST_T)b.y, (DST_T)c.y,
                                (DST_T)d.y, (DST_T)a.z, (DST_T)b.z, (DST_T)c.z, (DST_T)d.z, (DST_T)a.w, (DST_T)b.w,
                                (DST_T)c.w, (DST_T)d.w),
                 0, dst + (size_t)to * 4);
        return;
    }
    for (int k = 0; s + k < plane; ++k) {
        VEC4(DST_T) v = (VEC4(DST_T))((DST_T)src[at + k], (DST_T)0, (DST_T)0, (DST_T)0);
        if (lanes > 1) v.y = (DST_T)src[at + k + plane];
        if (lanes > 2) v.z = (DST_T)src[at + k + 2 * plane];
        if (lanes > 3) v.w = (DST_T)src[at + k + 3 * plane];
        vstore4(v, to + k, dst);
    }
}

// Packed to planar for one shape: one item per four inner positions of a channel block and
// batch, four packed vectors loaded at once and stored as one vector into each channel plane.
__kernel void nc4_to_nchw_buf(__private const int global_size_dim0, __private const int global_size_dim1,
                              __private const int global_size_dim2, __global const SRC0_T* src, __global DST_T* dst,
                              __private const int channels, __private const int plane) {
    const int q = get_global_id(0), cb = get_global_id(1), n = get_global_id(2);
    if (q >= global_size_dim0 || cb >= global_size_dim1 || n >= global_size_dim2) return;
    const int s = q * 4;
    const int at = (n * channels + cb * 4) * plane + s;
    const int from = (n * global_size_dim1 + cb) * plane + s;
    const int lanes = channels - cb * 4;
    if (s + 4 <= plane) {
        const VEC16(SRC0_T) v = vload16(0, src + (size_t)from * 4);
        vstore4((VEC4(DST_T))((DST_T)v.s0, (DST_T)v.s4, (DST_T)v.s8, (DST_T)v.sc), 0, dst + at);
        if (lanes > 1) vstore4((VEC4(DST_T))((DST_T)v.s1, (DST_T)v.s5, (DST_T)v.s9, (DST_T)v.sd), 0, dst + at + plane);
        if (lanes > 2) vstore4((VEC4(DST_T))((DST_T)v.s2, (DST_T)v.s6, (DST_T)v.sa, (DST_T)v.se), 0, dst + at + 2 * plane);
        if (lanes > 3) vstore4((VEC4(DST_T))((DST_T)v.s3, (DST_T)v.s7, (DST_T)v.sb, (DST_T)v.sf), 0, dst + at + 3 * plane);
        return;
    }
    for (int k = 0; s + k < plane; ++k) {
        const VEC4(SRC0_T) v = vload4(from + k, src);
        dst[at + k] = (DST_T)v.x;
        if (lanes > 1) dst[at + k + plane] = (DST_T)v.y;
        if (lanes > 2) dst[at + k + 2 * plane] = (DST_T)v.z;
        if (lanes > 3) dst[at + k + 3 * plane] = (DST_T)v.w;
    }
}
