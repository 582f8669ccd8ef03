// Times the CPU 3D convolution kernels layer by layer on the library's thread pool, beside a one-core FMA peak loop.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "machine_peak.hpp"
#include "cpu/ThreadPool.hpp"
#include "cpu/CPUConvolution3DKernel.hpp"
#include "core/Conv3DSizes.hpp"

using namespace MNN::conv3d;

namespace {

// One layer: conv|deconv:CIN:COUT:D,H,W:K:S:P[:OUTPAD] (cubic kernel, stride and pads).
struct Layer {
    Kind kind = Kind::convolution;
    int64_t cin = 1, cout = 1, in[3] = {1, 1, 1};
    int k = 1, s = 1, pad = 0, outPad = 0;
};

bool parseLayer(const std::string& text, Layer* l) {
    std::vector<std::string> f;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ':');) f.push_back(item);
    if (f.size() < 7 || (f[0] != "conv" && f[0] != "deconv")) return false;
    l->kind = f[0] == "conv" ? Kind::convolution : Kind::transposed;
    l->cin = std::atoll(f[1].c_str()), l->cout = std::atoll(f[2].c_str());
    if (std::sscanf(f[3].c_str(), "%lld,%lld,%lld", reinterpret_cast<long long*>(&l->in[0]),
                    reinterpret_cast<long long*>(&l->in[1]), reinterpret_cast<long long*>(&l->in[2])) != 3)
        return false;
    l->k = std::atoi(f[4].c_str()), l->s = std::atoi(f[5].c_str()), l->pad = std::atoi(f[6].c_str());
    l->outPad = f.size() > 7 ? std::atoi(f[7].c_str()) : 0;
    return l->cin > 0 && l->cout > 0 && l->in[0] > 0 && l->in[1] > 0 && l->in[2] > 0 && l->k > 0 && l->s > 0;
}

// A float array on huge pages where the system gives them, as the CPU backend's arena
// holds a session's tensors.
struct Tensor {
    float* data = nullptr;
    size_t size = 0;
    explicit Tensor(size_t n) : size(n) {
        const size_t bytes = MNN::roundToHugePages(n * sizeof(float));
        data = static_cast<float*>(std::aligned_alloc(MNN::kHugePageBytes, bytes));
        if (!data) {
            std::fprintf(stderr, "out of memory\n");
            std::exit(1);
        }
        madvise(data, bytes, MADV_HUGEPAGE);
        std::memset(data, 0, bytes);
    }
    ~Tensor() { std::free(data); }
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;
};

using machine::now;

// Seconds of processor time of the calling thread: on one thread, the run's time
// without the spells in which a loaded machine gave the processor to others.
double threadCpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double bestPeak(Isa isa, int tries) { return machine::fmaPeak(isa == Isa::avx512, tries); }

// The same FMA loop on every thread of the pool at once: the sum of their rates, which
// a loaded machine or a lower clock with every core busy keeps below threads times
// the one-core peak.
double allThreadsPeak(MNN::ThreadPool* pool, Isa isa) {
    const int threads = pool->numberThread();
    std::vector<double> rates(size_t(threads), 0.0);
    const std::function<void(int)> body = [&rates, isa](int t) { rates[size_t(t)] = bestPeak(isa, 1); };
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        pool->enqueue(MNN::ThreadPool::TASK(body, threads));
        double sum = 0;
        for (double r : rates) sum += r;
        best = std::max(best, sum);
    }
    return best;
}

// Microseconds per parallel call of `tasks` empty work indices on the pool, best of
// five batches: what the pool's hand-out and wait cost every call of a layer.
double dispatchMicros(MNN::ThreadPool* pool, int tasks) {
    std::atomic<int> sink{0};
    const std::function<void(int)> body = [&sink](int t) { sink.fetch_add(t, std::memory_order_relaxed); };
    const int calls = 2000;
    double best = 1e30;
    for (int batch = 0; batch < 6; ++batch) {
        const double t0 = now();
        for (int c = 0; c < calls; ++c) pool->enqueue(MNN::ThreadPool::TASK(body, tasks));
        if (batch > 0) best = std::min(best, (now() - t0) / calls);
    }
    return best * 1e6;
}

int usage() {
    std::fprintf(stderr,
                 "usage: mnn_bench_conv [--threads 1,8] [--runs 3] [--isa scalar|avx2|avx512] [--planar] [--dispatch] LAYER...\n"
                 "  LAYER = conv|deconv:CIN:COUT:D,H,W:K:S:P[:OUTPAD] (channel-packed tensors; with --planar,\n"
                 "  planar ones, as a session gives the convolutions between LayerNorms)\n"
                 "prints one JSON line per layer (best ms per thread count, and the calling thread's\n"
                 "processor ms of its best run) and a summary line; --dispatch first prints the pool's\n"
                 "cost per parallel call (empty work indices, one and four per thread) per thread count\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> threadCounts = {1};
    int runs = 3;
    Isa isa = MNN::cpuIsa();
    std::vector<Layer> layers;
    bool dispatch = false, planar = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dispatch") {
            dispatch = true;
            continue;
        }
        if (a == "--planar") {
            planar = true;
            continue;
        }
        if ((a == "--threads" || a == "--runs" || a == "--isa") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
            if (a == "--isa") isa = v == "scalar" ? Isa::scalar : v == "avx2" ? Isa::avx2 : Isa::avx512;
            if (a == "--threads") {
                threadCounts.clear();
                std::stringstream ss(v);
                for (std::string t; std::getline(ss, t, ',');) threadCounts.push_back(std::max(1, std::atoi(t.c_str())));
            }
            continue;
        }
        Layer l;
        if (!parseLayer(a, &l)) return usage();
        layers.push_back(l);
    }
    if ((layers.empty() && !dispatch) || threadCounts.empty()) return usage();
    if (!MNN::cpuSupports(isa)) {
        std::fprintf(stderr, "body %s not supported here\n", MNN::cpuIsaName(isa));
        return 2;
    }
    std::vector<MNN::ThreadPool*> pools;
    for (int t : threadCounts) pools.push_back(new MNN::ThreadPool(t));
    if (dispatch)
        for (size_t ti = 0; ti < threadCounts.size(); ++ti)
            std::printf("{\"dispatch\":true,\"threads\":%d,\"us_per_call\":{\"%d\":%.2f,\"%d\":%.2f}}\n",
                        threadCounts[ti], threadCounts[ti], dispatchMicros(pools[ti], threadCounts[ti]),
                        4 * threadCounts[ti], dispatchMicros(pools[ti], 4 * threadCounts[ti]));
    if (layers.empty()) {
        for (MNN::ThreadPool* p : pools) delete p;
        return 0;
    }
    const double peakBefore = bestPeak(isa, 3);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    std::vector<double> totalTime(threadCounts.size(), 0.0);
    double totalFlop = 0;
    for (size_t li = 0; li < layers.size(); ++li) {
        const Layer& l = layers[li];
        Shape s;
        s.cin = l.cin, s.cout = l.cout;
        s.din = l.in[0], s.hin = l.in[1], s.win = l.in[2];
        int64_t* out[3] = {&s.dout, &s.hout, &s.wout};
        for (int a = 0; a < 3; ++a)
            *out[a] = l.kind == Kind::convolution
                          ? MNN::conv3dOutputSize(int(l.in[a]), l.k, l.s, 1, l.pad, l.pad, false)
                          : MNN::deconv3dOutputSize(int(l.in[a]), l.k, l.s, 1, l.pad, l.pad, l.outPad, false);
        Params p;
        for (int a = 0; a < 3; ++a) p.kernel[a] = l.k, p.stride[a] = l.s, p.pad[a] = l.pad;
        const int64_t kvol = int64_t(l.k) * l.k * l.k;
        std::vector<float> w(size_t(l.cin * l.cout * kvol)), bias(size_t(l.cout), 0.1f);
        for (auto& v : w) v = u(rng) * 0.1f;
        const PackedWeights pw = packWeights(w.data(), s.cout, s.cin, kvol, l.kind == Kind::transposed, isa);
        const int64_t sin = s.din * s.hin * s.win, sout = s.dout * s.hout * s.wout;
        Tensor in(size_t((l.cin + 3) / 4 * 4 * sin)), outBuf(size_t((l.cout + 3) / 4 * 4 * sout));
        for (size_t i = 0; i < in.size; ++i) in.data[i] = u(rng);
        Layout layout;
        layout.packed = !planar;
        // Useful work: one multiply-add per contributing (tap, output) pair, as the peer counts it.
        const double macs = l.kind == Kind::convolution ? double(sout) * double(l.cout) * double(l.cin) * double(kvol)
                                                        : double(sin) * double(l.cout) * double(l.cin) * double(kvol);
        const double flop = 2.0 * macs;
        totalFlop += flop;
        std::printf("{\"index\":%zu,\"op\":\"%s\",\"cin\":%lld,\"cout\":%lld,\"in\":[%lld,%lld,%lld],"
                    "\"out\":[%lld,%lld,%lld],\"k\":%d,\"s\":%d,\"gflop\":%.3f,\"ms\":{",
                    li, l.kind == Kind::convolution ? "conv" : "deconv", (long long)l.cin, (long long)l.cout,
                    (long long)s.din, (long long)s.hin, (long long)s.win, (long long)s.dout, (long long)s.hout,
                    (long long)s.wout, l.k, l.s, flop / 1e9);
        std::vector<double> bestCpu(threadCounts.size(), 1e30);
        for (size_t ti = 0; ti < threadCounts.size(); ++ti) {
            MNN::ThreadPool* pool = pools[ti];
            const ParallelFor parallel = MNN::onPool(pool);
            size_t scratchBytes = 0;
            if (scratchSize(l.kind, p, s, pw, threadCounts[ti], &scratchBytes) != Status::ok) {
                std::fprintf(stderr, "layer %zu: sizes out of range\n", li);
                return 1;
            }
            // Aligned to 2 MiB (a session's arena is, and its buffers to 64 bytes), marked
            // for huge pages and touched here, as the arena is by the runs before.
            const Tensor scratch(std::max<size_t>(1, (scratchBytes + sizeof(float) - 1) / sizeof(float)));
            double best = 1e30;
            for (int r = 0; r < runs + 1; ++r) {  // the first run warms the caches and pages
                const double t0 = now(), c0 = threadCpu();
                if (run(l.kind, p, s, pw, bias.data(), in.data, layout, outBuf.data, layout, threadCounts[ti],
                        parallel, reinterpret_cast<char*>(scratch.data)) != Status::ok) {
                    std::fprintf(stderr, "layer %zu failed\n", li);
                    return 1;
                }
                if (r > 0) best = std::min(best, now() - t0), bestCpu[ti] = std::min(bestCpu[ti], threadCpu() - c0);
            }
            totalTime[ti] += best;
            std::printf("%s\"%d\":%.3f", ti ? "," : "", threadCounts[ti], best * 1e3);
        }
        std::printf("},\"cpu_ms\":{");
        for (size_t ti = 0; ti < threadCounts.size(); ++ti)
            std::printf("%s\"%d\":%.3f", ti ? "," : "", threadCounts[ti], bestCpu[ti] * 1e3);
        size_t scratch = 0;
        scratchSize(l.kind, p, s, pw, threadCounts.back(), &scratch);
        std::printf("},\"scratch_mib\":%.2f,\"input_mib\":%.1f}\n", scratch / 1048576.0,
                    double(in.size) * sizeof(float) / 1048576.0);
        std::fflush(stdout);
    }
    const double peak = std::max(peakBefore, bestPeak(isa, 3));
    const double peakAll = allThreadsPeak(pools.back(), isa);
    std::printf("{\"summary\":true,\"body\":\"%s\",\"fma_peak_gflops_one_core\":%.1f,"
                "\"fma_peak_gflops_all_threads\":{\"%d\":%.1f},\"gflop\":%.3f,\"total_ms\":{",
                MNN::cpuIsaName(isa), peak / 1e9, threadCounts.back(), peakAll / 1e9, totalFlop / 1e9);
    for (size_t ti = 0; ti < threadCounts.size(); ++ti)
        std::printf("%s\"%d\":%.2f", ti ? "," : "", threadCounts[ti], totalTime[ti] * 1e3);
    std::printf("}}\n");
    for (MNN::ThreadPool* p : pools) delete p;
    return 0;
}
