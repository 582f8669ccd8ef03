// What the machine itself can do, measured in the same process as a benchmark: the FMA peak of one core
// and of many cores at once, and the streaming bandwidth of main memory.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace machine {

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline bool hasAvx512() { return __builtin_cpu_supports("avx512f"); }

// One block of twelve independent FMA chains on the calling thread, 1.2 million FMAs, at one
// vector width.
constexpr long kFmaBlock = 1200000;
__attribute__((target("avx512f"))) inline void fmaBlock512() {
    __m512 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(1.f + i * 1e-3f);
    const __m512 m = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    for (long it = 0; it < kFmaBlock / 12; ++it)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, b);
    float sink = 0;
    for (int i = 0; i < 12; ++i) sink += _mm512_cvtss_f32(a[i]);
    if (sink == 12345.f) std::puts("");
}
__attribute__((target("avx2,fma"))) inline void fmaBlock256() {
    __m256 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(1.f + i * 1e-3f);
    const __m256 m = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    for (long it = 0; it < kFmaBlock / 12; ++it)
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, b);
    float sink = 0;
    for (int i = 0; i < 12; ++i) sink += _mm256_cvtss_f32(a[i]);
    if (sink == 12345.f) std::puts("");
}

// FLOP/s of the calling thread running 200 blocks of the chains at one vector width.
inline double fmaPeakOnce(bool avx512) {
    constexpr int blocks = 200;
    const double t0 = now();
    for (int i = 0; i < blocks; ++i) {
        if (avx512) fmaBlock512();
        else fmaBlock256();
    }
    return 2.0 * (avx512 ? 16 : 8) * double(kFmaBlock) * blocks / (now() - t0);
}

// Best of `tries` runs of the loop on the calling thread.
inline double fmaPeak(bool avx512, int tries) {
    double best = 0;
    for (int i = 0; i < tries; ++i) best = std::max(best, fmaPeakOnce(avx512));
    return best;
}

// Runs body(t) on `threads` threads that start together; returns when all are done.
template <typename F>
void onThreads(int threads, F body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            body(t);
        });
    }
    for (auto& th : pool) th.join();
}

// The FMA loop on `threads` threads at once, the sum of their rates, best of `tries`: with one thread
// per core, the machine's all-core peak at the clock it holds with every core busy.
inline double allThreadsFmaPeak(bool avx512, int threads, int tries) {
    double best = 0;
    std::vector<double> rates(size_t(threads), 0.0);
    for (int i = 0; i < tries; ++i) {
        onThreads(threads, [&](int t) { rates[size_t(t)] = fmaPeak(avx512, 1); });
        double sum = 0;
        for (double r : rates) sum += r;
        best = std::max(best, sum);
    }
    return best;
}

// The FMA loop on `threads` threads that start together, each for `seconds`, the sum of their
// rates: the FLOP/s the machine holds over as long as a benchmark's run, which on a shared
// host can differ from the best of the short bursts that allThreadsFmaPeak takes.
inline double sustainedFmaRate(bool avx512, int threads, double seconds) {
    std::vector<double> rates(size_t(threads), 0.0);
    onThreads(threads, [&](int t) {
        const double t0 = now();
        long n = 0;
        for (; now() - t0 < seconds; n += kFmaBlock) {
            if (avx512) fmaBlock512();
            else fmaBlock256();
        }
        rates[size_t(t)] = 2.0 * (avx512 ? 16 : 8) * double(n) / (now() - t0);
    });
    double sum = 0;
    for (double r : rates) sum += r;
    return sum;
}

// A block size far past the caches: four times the last-level cache, and at least 1 GiB.
inline size_t pastTheCaches() {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return std::max(size_t(1) << 30, l3 > 0 ? 4 * size_t(l3) : size_t(0));
}

// Bytes per second that `threads` threads move updating a `bytes` block in place (each float read once
// and written once, both counted), best of `tries` passes after one that faults the block in: the rate
// at which an element-wise layer over a tensor far larger than the caches can at best run.
__attribute__((target("avx2"))) inline void scaleInPlace(float* p, size_t n) {
    const __m256 s = _mm256_set1_ps(0.5f), b = _mm256_set1_ps(1.0f);
    for (size_t i = 0; i < n; i += 8) _mm256_store_ps(p + i, _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(p + i), s), b));
}

inline double streamBandwidth(int threads, size_t bytes, int tries) {
    bytes = bytes / (size_t(threads) * 64) * (size_t(threads) * 64);
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 0.0;
    madvise(map, bytes, MADV_HUGEPAGE);
    auto* data = static_cast<float*>(map);
    const size_t per = bytes / sizeof(float) / size_t(threads);
    double best = 1e30;
    std::vector<double> start(static_cast<size_t>(threads), 0.0), end(static_cast<size_t>(threads), 0.0);
    for (int pass = 0; pass <= tries; ++pass) {
        onThreads(threads, [&](int t) {
            start[size_t(t)] = now();
            scaleInPlace(data + per * size_t(t), per);
            end[size_t(t)] = now();
        });
        // From the first thread's start to the last one's end: thread creation is not counted.
        const double took = *std::max_element(end.begin(), end.end()) - *std::min_element(start.begin(), start.end());
        if (pass > 0) best = std::min(best, took);
    }
    munmap(map, bytes);
    return 2.0 * double(bytes) / best;
}

}  // namespace machine
