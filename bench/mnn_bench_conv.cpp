// Times the CPU 3D convolution kernels on the benchmark U-Net's layers and a one-core FMA peak loop.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inference_ext/cpu/CPUConvolution3DKernel.hpp"

using namespace MNN::conv3d;

namespace {

struct Layer {
    Kind kind;
    int64_t cin, cout;
    int k, s, pad;
    int level;  // input extent is size >> level
};

// bench_unet16 (features 16, 32, 64, 128), in network order.
const Layer kLayers[] = {
    {Kind::convolution, 1, 16, 3, 1, 1, 0},    {Kind::convolution, 16, 16, 3, 1, 1, 0},
    {Kind::convolution, 16, 32, 3, 2, 1, 0},   {Kind::convolution, 32, 32, 3, 1, 1, 1},
    {Kind::convolution, 32, 64, 3, 2, 1, 1},   {Kind::convolution, 64, 64, 3, 1, 1, 2},
    {Kind::convolution, 64, 128, 3, 2, 1, 2},  {Kind::convolution, 128, 128, 3, 1, 1, 3},
    {Kind::transposed, 128, 64, 2, 2, 0, 3},   {Kind::convolution, 128, 64, 3, 1, 1, 2},
    {Kind::convolution, 64, 64, 3, 1, 1, 2},   {Kind::transposed, 64, 32, 2, 2, 0, 2},
    {Kind::convolution, 64, 32, 3, 1, 1, 1},   {Kind::convolution, 32, 32, 3, 1, 1, 1},
    {Kind::transposed, 32, 16, 2, 2, 0, 1},    {Kind::convolution, 32, 16, 3, 1, 1, 0},
    {Kind::convolution, 16, 16, 3, 1, 1, 0},   {Kind::convolution, 16, 18, 1, 1, 0, 0},
};

ParallelFor threadedFor() {
    return [](int tasks, const std::function<void(int)>& body) {
        std::vector<std::thread> pool;
        for (int t = 1; t < tasks; ++t) pool.emplace_back(body, t);
        body(0);
        for (auto& th : pool) th.join();
    };
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// FLOP/s of one core running independent FMA chains at the widest vector width.
__attribute__((target("avx512f"))) double fmaPeak512() {
    __m512 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(1.f + i * 1e-3f);
    const __m512 m = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    const long iters = 20000000;
    const double t0 = now();
    for (long it = 0; it < iters; ++it)
        for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, b);
    const double dt = now() - t0;
    float sink = 0;
    float buf[16];
    for (int i = 0; i < 12; ++i) {
        _mm512_storeu_ps(buf, a[i]);
        sink += buf[0];
    }
    if (sink == 12345.f) std::puts("");
    return 2.0 * 16 * 12 * iters / dt;
}

__attribute__((target("avx2,fma"))) double fmaPeak256() {
    __m256 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(1.f + i * 1e-3f);
    const __m256 m = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    const long iters = 20000000;
    const double t0 = now();
    for (long it = 0; it < iters; ++it)
        for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, b);
    const double dt = now() - t0;
    float buf[8], sink = 0;
    for (int i = 0; i < 12; ++i) {
        _mm256_storeu_ps(buf, a[i]);
        sink += buf[0];
    }
    if (sink == 12345.f) std::puts("");
    return 2.0 * 8 * 12 * iters / dt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SIZE THREADS [RUNS] [scalar|avx2|avx512] [LAYER]\n", argv[0]);
        return 2;
    }
    const int64_t size = std::atoll(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    Isa isa = bestIsa();
    if (argc > 4) isa = std::string(argv[4]) == "scalar" ? Isa::scalar : std::string(argv[4]) == "avx2" ? Isa::avx2 : Isa::avx512;
    if (!isaSupported(isa)) {
        std::fprintf(stderr, "body %s not supported here\n", isaName(isa));
        return 2;
    }
    const double peak = isa == Isa::avx512 ? fmaPeak512() : fmaPeak256();
    std::printf("{\"body\":\"%s\",\"size\":%lld,\"threads\":%d,\"fma_peak_gflops_one_core\":%.1f,\"layers\":[",
                isaName(isa), (long long)size, threads, peak / 1e9);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    double totalFlop = 0, totalTime = 0;
    bool first = true;
    const int only = argc > 5 ? std::atoi(argv[5]) : -1;
    for (int li = 0; li < int(sizeof(kLayers) / sizeof(kLayers[0])); ++li) {
        if (only >= 0 && li != only) continue;
        const Layer& l = kLayers[li];
        Shape s;
        s.cin = l.cin, s.cout = l.cout;
        s.din = s.hin = s.win = size >> l.level;
        const int64_t o = l.kind == Kind::convolution ? convOutputSize(s.din, l.k, l.s, 1, l.pad, l.pad)
                                                      : deconvOutputSize(s.din, l.k, l.s, 1, l.pad, l.pad, 0);
        s.dout = s.hout = s.wout = o;
        Params p;
        for (int a = 0; a < 3; ++a) p.kernel[a] = l.k, p.stride[a] = l.s, p.pad[a] = l.pad;
        const int64_t kvol = int64_t(l.k) * l.k * l.k;
        std::vector<float> w(size_t(l.cin * l.cout * kvol)), bias(size_t(l.cout), 0.1f);
        for (auto& v : w) v = u(rng) * 0.1f;
        const PackedWeights pw = packWeights(w.data(), s.cout, s.cin, kvol, l.kind == Kind::transposed, isa);
        const int64_t sin = s.din * s.hin * s.win, sout = o * o * o;
        std::vector<float> in(size_t((l.cin + 3) / 4 * 4 * sin)), out(size_t((l.cout + 3) / 4 * 4 * sout));
        for (auto& v : in) v = u(rng);
        Layout packed;
        packed.packed = true;
        double best = 1e30;
        for (int r = 0; r < runs; ++r) {
            const double t0 = now();
            if (run(l.kind, p, s, pw, bias.data(), in.data(), packed, out.data(), packed, threads, threadedFor()) !=
                Status::ok) {
                std::fprintf(stderr, "layer failed\n");
                return 1;
            }
            best = std::min(best, now() - t0);
        }
        // Useful work: one multiply-add per contributing tap (a transposed kernel-2
        // stride-2 layer has one tap per axis and output position).
        const double taps = l.kind == Kind::convolution ? double(kvol) : double(kvol) / (double(l.s) * l.s * l.s);
        const double flop = 2.0 * double(sout) * double(l.cout) * double(l.cin) * taps;
        totalFlop += flop, totalTime += best;
        std::printf("%s{\"op\":\"%s\",\"cin\":%lld,\"cout\":%lld,\"in\":%lld,\"ms\":%.2f,\"gflops\":%.1f}",
                    first ? "" : ",", l.kind == Kind::convolution ? "conv" : "deconv", (long long)l.cin,
                    (long long)l.cout, (long long)s.din, best * 1e3, flop / best / 1e9);
        first = false;
    }
    std::printf("],\"total_ms\":%.1f,\"total_gflops\":%.1f,\"per_core_fraction_of_peak\":%.3f}\n", totalTime * 1e3,
                totalFlop / totalTime / 1e9, totalFlop / totalTime / threads / peak);
    return 0;
}
