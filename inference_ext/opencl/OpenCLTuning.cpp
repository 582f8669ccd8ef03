// Local work-size choice, the timing tuner and the versioned tuning-cache format.
#include "opencl/OpenCLTuning.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

namespace MNN {
namespace OpenCL {
namespace {

uint32_t pow2Floor(uint32_t v) {
    // Returns the largest power of two not above v, at least 1 and capped at 2^30 so the doubling
    // cannot overflow: 100 gives 64, and 0 gives 1.
    uint32_t p = 1;
    while (p * 2 <= v && p < (1u << 30)) p *= 2;
    return p;
}

uint32_t pow2Ceil(uint32_t v) {
    // Returns the smallest power of two not below v, with the same cap: 100 gives 128, and 0 and 1
    // give 1.
    uint32_t p = 1;
    while (p < v && p < (1u << 30)) p *= 2;
    return p;
}

uint64_t product(const std::vector<uint32_t>& v) {
    uint64_t p = 1;
    for (uint32_t x : v) p *= x;
    return p;
}

uint32_t itemLimit(const std::vector<uint32_t>& maxItemSizes, size_t i) {
    // A dimension the device did not report, or reported as 0, is limited to 1.
    return i < maxItemSizes.size() && maxItemSizes[i] > 0 ? maxItemSizes[i] : 1;
}

// Runs the kernel once with a candidate local size and returns its time in nanoseconds.
uint64_t timeLaunch(OpenCLRuntime* runtime, cl_kernel kernel, const std::vector<uint32_t>& global,
                    const std::vector<uint32_t>& local) {
    const OpenCLSymbols* s = openclSymbols();
    // The global size is rounded up to a multiple of the candidate; dimensions past the third, or
    // past global's count, stay 1.
    std::vector<uint32_t> rounded = roundUpGlobal(global, local);
    size_t g[3] = {1, 1, 1}, l[3] = {1, 1, 1};
    for (size_t i = 0; i < global.size() && i < 3; ++i) {
        g[i] = rounded[i];
        l[i] = local[i];
    }
    cl_event event = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    cl_int err = s->clEnqueueNDRangeKernel(runtime->commandQueue(), kernel, static_cast<cl_uint>(global.size()), nullptr,
                                           g, l, 0, nullptr, &event);
    // A failed enqueue costs the maximum, so that candidate can never be chosen.
    if (err != CL_SUCCESS) return std::numeric_limits<uint64_t>::max();
    err = s->clWaitForEvents(1, &event);
    auto t1 = std::chrono::steady_clock::now();
    cl_ulong start = 0, end = 0;
    uint64_t cost = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    // The device's profiling timestamps are preferred, which the runtime's queue enables; if they
    // cannot be read, the host's wall time around the enqueue and the wait stands.
    if (err == CL_SUCCESS &&
        s->clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof(start), &start, nullptr) == CL_SUCCESS &&
        s->clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr) == CL_SUCCESS &&
        end >= start) {
        cost = end - start;
    }
    s->clReleaseEvent(event);
    return err == CL_SUCCESS ? cost : std::numeric_limits<uint64_t>::max();
}

std::vector<uint32_t> chooseLocal(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize, OpenCLRuntime* runtime,
                                  const std::string& kernelName, const std::shared_ptr<KernelWrap>& kernel,
                                  int tuneLevel, const std::string& programName) {
    const std::vector<uint32_t> limits = runtime->maxWorkItemSizes();
    // The caller's limit is capped by the device's and kept at 1 or more.
    uint32_t maxGroup = std::max<uint32_t>(1, std::min(maxWorkGroupSize, runtime->maxWorkGroupSize()));
    const std::string key = tuneKey(programName, kernelName, gws);
    auto& records = runtime->tuneMap();
    auto hit = records.find(key);
    // A record, whether tuned here or loaded by setCache, is used only if it has as many
    // dimensions as gws, and it is refitted to the current limits before use.
    if (hit != records.end() && hit->second.local.size() == gws.size()) {
        return fitLocalSize(hit->second.local, maxGroup, limits);
    }
    std::vector<uint32_t> chosen = defaultLocalSize(gws, maxGroup, limits);
    // Timing needs a tuning level, a built kernel and a queue; without any of them the default is
    // returned and nothing is recorded.
    if (tuneLevel == TUNE_NONE || kernel == nullptr || runtime->commandQueue() == nullptr) return chosen;

    uint64_t best = std::numeric_limits<uint64_t>::max();
    // The default is the first candidate, so it is timed too, and it stays chosen when every
    // launch fails.
    for (const auto& candidate : tuneCandidates(gws, maxGroup, limits, static_cast<TuneLevel>(tuneLevel))) {
        uint64_t cost = timeLaunch(runtime, kernel->get(), gws, candidate);
        if (cost < best) {
            best = cost;
            chosen = candidate;
        }
    }
    // A record is written only when at least one launch succeeded, so later calls with the same
    // key skip timing.
    if (best != std::numeric_limits<uint64_t>::max()) records[key] = TuneRecord{chosen, best};
    return chosen;
}

// Tuning-cache format, version 1, little-endian:
//   "KVXCLTUN" | u32 version | u32 device-name length | name bytes | u32 record count |
//   per record: u32 key length | key bytes | u32 dims | dims x u32 local | u64 cost ns
const char kMagic[8] = {'K', 'V', 'X', 'C', 'L', 'T', 'U', 'N'};
const uint32_t kVersion = 1;

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    // Least significant byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A cursor over the cache bytes; u32 and u64 return false without moving the cursor when too few
// bytes remain.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool u32(uint32_t* v) {
        if (left < 4) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(p[i]) << (8 * i);
        p += 4;
        left -= 4;
        return true;
    }
    bool u64(uint64_t* v) {
        if (left < 8) return false;
        *v = 0;
        for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(p[i]) << (8 * i);
        p += 8;
        left -= 8;
        return true;
    }
    bool text(std::string* s) {
        uint32_t n = 0;
        // The length is checked against the bytes left before copying, so a corrupt length cannot
        // read past the buffer.
        if (!u32(&n) || n > left) return false;
        s->assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return true;
    }
};

}  // namespace

std::vector<uint32_t> fitLocalSize(std::vector<uint32_t> local, uint32_t maxWorkGroupSize,
                                   const std::vector<uint32_t>& maxItemSizes) {
    // A zero limit is treated as 1 and zero entries are raised to 1, so the halving below always
    // ends.
    if (maxWorkGroupSize == 0) maxWorkGroupSize = 1;
    for (auto& v : local) v = std::max<uint32_t>(v, 1);
    if (local.empty()) return local;
    // The last dimension gives way first: it counts output blocks or rows, the
    // dimensions before it the contiguous items whose loads coalesce.
    while (product(local) > maxWorkGroupSize && local.back() >= 2) local.back() /= 2;
    // Example with a limit of 256: {16,16,4} has product 1024, so the last dimension halves to 2
    // and then 1, giving {16,16,1} at 256, which this loop returns unchanged.
    for (;;) {
        size_t worst = local.size();
        for (size_t i = 0; i < local.size(); ++i) {
            // Among dimensions above their device limit the largest is picked, and on equal sizes
            // the earlier one stays picked; only when no dimension breaks its limit does an
            // oversized product pick the largest dimension overall.
            if (local[i] > itemLimit(maxItemSizes, i) && (worst == local.size() || local[i] > local[worst])) worst = i;
        }
        if (worst == local.size() && product(local) > maxWorkGroupSize) {
            worst = 0;
            // On a tie the later dimension gives way, as above.
            for (size_t i = 1; i < local.size(); ++i) {
                if (local[i] >= local[worst]) worst = i;
            }
        }
        // Ends when nothing is out of range or the picked dimension is already 1; each round
        // halves a value above 1, so the loop terminates.
        if (worst == local.size() || local[worst] <= 1) return local;
        local[worst] /= 2;
    }
}

std::vector<uint32_t> fitLaunchLocal(const std::vector<uint32_t>& local, OpenCLRuntime* runtime,
                                     const std::shared_ptr<KernelWrap>& kernel) {
    // Wherever the local size came from, it is refitted against this kernel's own limit on the
    // runtime's device.
    return fitLocalSize(local, runtime->getMaxWorkGroupSize(kernel), runtime->maxWorkItemSizes());
}

std::vector<uint32_t> defaultLocalSize(const std::vector<uint32_t>& global, uint32_t maxWorkGroupSize,
                                       const std::vector<uint32_t>& maxItemSizes) {
    // Grow a power-of-two box dimension by dimension (x first) up to 64 items,
    // never wider than the global size rounded up to a power of two.
    const uint64_t target = std::min<uint64_t>(64, std::max<uint32_t>(1, maxWorkGroupSize));
    std::vector<uint32_t> local(global.size(), 1);
    bool grew = true;
    while (grew) {
        grew = false;
        for (size_t i = 0; i < global.size(); ++i) {
            // Once the product cannot double, each later round breaks before growing anything, so
            // grew stays false and the while loop ends.
            if (product(local) * 2 > target) break;
            if (local[i] * 2 <= pow2Ceil(std::max<uint32_t>(global[i], 1)) && local[i] * 2 <= itemLimit(maxItemSizes, i)) {
                local[i] *= 2;
                grew = true;
            }
        }
    }
    return fitLocalSize(local, maxWorkGroupSize, maxItemSizes);
}

std::vector<std::vector<uint32_t>> tuneCandidates(const std::vector<uint32_t>& global, uint32_t maxWorkGroupSize,
                                                  const std::vector<uint32_t>& maxItemSizes, TuneLevel level) {
    std::vector<std::vector<uint32_t>> out;
    out.push_back(defaultLocalSize(global, maxWorkGroupSize, maxItemSizes));
    if (level == TUNE_NONE) return out;
    // The smallest product a candidate may have: fast tunes only near-full groups.
    uint64_t minProduct = 1;
    size_t cap = std::numeric_limits<size_t>::max();
    switch (level) {
        // Worked limits with a limit of 256: fast keeps candidates of at least 16 items and at
        // most 8 entries, normal 8 and 24, wide 4 and 64; heavy, through the default branch, keeps
        // every size from 1 with no cap.
        case TUNE_FAST: minProduct = std::min<uint64_t>(maxWorkGroupSize, 16); cap = 8; break;
        case TUNE_NORMAL: minProduct = std::min<uint64_t>(maxWorkGroupSize, 8); cap = 24; break;
        case TUNE_WIDE: minProduct = std::min<uint64_t>(maxWorkGroupSize, 4); cap = 64; break;
        default: break;
    }
    std::vector<uint32_t> upper(global.size());
    for (size_t i = 0; i < global.size(); ++i) {
        // Each dimension runs through powers of two up to its global size rounded up and its
        // device limit rounded down: a global of 100 with a limit of 1024 gives 128.
        upper[i] = std::min(pow2Ceil(std::max<uint32_t>(global[i], 1)), pow2Floor(itemLimit(maxItemSizes, i)));
    }
    std::vector<uint32_t> c(global.size(), 1);
    for (;;) {
        uint64_t p = product(c);
        // The cap counts the default entry too, and the default is not added a second time.
        if (p <= maxWorkGroupSize && p >= minProduct && c != out.front() && out.size() < cap) out.push_back(c);
        size_t i = 0;
        // An odometer: the first dimension doubles fastest, wraps to 1 past its bound and carries
        // into the next; with bounds {2,2} the order is {1,1}, {2,1}, {1,2}, {2,2}, after which i
        // reaches the end and the loop stops.
        while (i < c.size()) {
            c[i] *= 2;
            if (c[i] <= upper[i]) break;
            c[i] = 1;
            ++i;
        }
        if (i == c.size()) break;
    }
    return out;
}

std::string tuneKey(const std::string& programName, const std::string& kernelName, const std::vector<uint32_t>& global) {
    // Program "p", kernel "k" and global {64,32} give "p/k_64_32", so each global size is tuned
    // and recorded on its own.
    std::string key = programName + "/" + kernelName;
    for (uint32_t g : global) key += "_" + std::to_string(g);
    return key;
}

std::vector<uint32_t> localWS3DDefault(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& kernel, int tuneLevel,
                                       const std::string& programName) {
    return chooseLocal(gws, maxWorkGroupSize, runtime, kernelName, kernel, tuneLevel, programName);
}

std::vector<uint32_t> localWS2DDefault(const std::vector<uint32_t>& gws, uint32_t maxWorkGroupSize,
                                       OpenCLRuntime* runtime, const std::string& kernelName,
                                       const std::shared_ptr<KernelWrap>& kernel, int tuneLevel,
                                       const std::string& programName) {
    return chooseLocal(gws, maxWorkGroupSize, runtime, kernelName, kernel, tuneLevel, programName);
}

std::vector<uint32_t> roundUpGlobal(const std::vector<uint32_t>& global, const std::vector<uint32_t>& local) {
    std::vector<uint32_t> out = global;
    for (size_t i = 0; i < out.size() && i < local.size(); ++i) {
        // Global 100 with local 16 becomes 112; a local of 0 or 1, and dimensions beyond the
        // local's count, are left as they are.
        if (local[i] >= 2) out[i] = (out[i] + local[i] - 1) / local[i] * local[i];
    }
    return out;
}

bool OpenCLRuntime::setCache(const void* data, size_t size) {
    // The records are parsed into a separate map and replace tuneMap_ only after the whole buffer
    // checks out, so a refused cache leaves the current records untouched.
    Reader r{static_cast<const uint8_t*>(data), size};
    auto refuse = [](const char* why) {
        printf("OpenCL tuning cache ignored: %s\n", why);
        return false;
    };
    // The checks run in order: magic, version, device name against deviceName_, each record, then
    // no bytes left over.
    if (data == nullptr || size < sizeof(kMagic) || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
        return refuse("not a tuning cache");
    }
    r.p += sizeof(kMagic);
    r.left -= sizeof(kMagic);
    uint32_t version = 0, count = 0;
    std::string device;
    if (!r.u32(&version)) return refuse("truncated");
    if (version != kVersion) return refuse("unknown version");
    if (!r.text(&device) || !r.u32(&count)) return refuse("truncated");
    if (device != deviceName_) return refuse("made on another device");
    std::map<std::string, TuneRecord> records;
    for (uint32_t i = 0; i < count; ++i) {
        std::string key;
        uint32_t dims = 0;
        if (!r.text(&key) || !r.u32(&dims) || dims < 1 || dims > 3) return refuse("corrupt record");
        TuneRecord rec;
        rec.local.resize(dims);
        for (uint32_t d = 0; d < dims; ++d) {
            if (!r.u32(&rec.local[d]) || rec.local[d] == 0) return refuse("corrupt record");
        }
        if (!r.u64(&rec.costNs)) return refuse("corrupt record");
        // A key seen twice keeps its last record, and loadedRecords_ counts it once.
        records[key] = rec;
    }
    if (r.left != 0) return refuse("trailing bytes");
    tuneMap_ = std::move(records);
    loadedRecords_ = tuneMap_.size();
    return true;
}

std::vector<uint8_t> OpenCLRuntime::makeCache() const {
    // tuneMap_ iterates in key order, so the same records always produce the same bytes in the
    // layout setCache reads back.
    std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
    putU32(out, kVersion);
    putU32(out, static_cast<uint32_t>(deviceName_.size()));
    out.insert(out.end(), deviceName_.begin(), deviceName_.end());
    putU32(out, static_cast<uint32_t>(tuneMap_.size()));
    for (const auto& entry : tuneMap_) {
        putU32(out, static_cast<uint32_t>(entry.first.size()));
        out.insert(out.end(), entry.first.begin(), entry.first.end());
        putU32(out, static_cast<uint32_t>(entry.second.local.size()));
        for (uint32_t v : entry.second.local) putU32(out, v);
        putU64(out, entry.second.costNs);
    }
    return out;
}

}  // namespace OpenCL
}  // namespace MNN
