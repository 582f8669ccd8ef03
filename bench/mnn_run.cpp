// mnn-run: runs a ".mnn" model on a raw float32 input the way the engine does and reports timings as JSON.
#include <MNN/Interpreter.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

#include "core/Session.hpp"
#include "machine_peak.hpp"
#include "opencl/execution/Conv3DBufExecution.hpp"

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "mnn-run: %s\nusage: mnn-run --model M --input IN.f32 --shape 1,C,D,H,W --output OUT.f32 "
                 "[--device cpu|opencl] [--threads N] [--repeat R] [--precision high|normal|low] [--op-times 1] "
                 "[--planar-read device|always|never] [--fresh-touch 1] [--peaks 1] [--layers FILE]\n",
                 why);
    return 2;
}

bool parseShape(const std::string& text, std::vector<int>* shape) {
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v <= 0 || v > (1 << 20)) return false;
        shape->push_back(static_cast<int>(v));
    }
    return shape->size() == 5;
}

bool parsePositive(const char* text, int* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v <= 0 || v > 100000) return false;
    *out = static_cast<int>(v);
    return true;
}

long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Milliseconds to fault in `bytes` of fresh memory in huge pages, split over `threads`
// threads: the least a first run pays for an arena of that size on this host
// (on some virtual machines first touches cost far more than the zeroing).
double freshTouchMs(int64_t bytes, int threads) {
    if (bytes <= 0) return 0.0;
    const size_t size = static_cast<size_t>(bytes);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return -1.0;
    auto* p = static_cast<char*>(map);
    madvise(p, size, MADV_HUGEPAGE);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([=] {
            for (size_t i = size / threads * t; i < size / threads * (t + 1); i += 4096) p[i] = 1;
        });
    }
    for (auto& t : pool) t.join();
    const double ms = msSince(t0);
    munmap(p, size);
    return ms;
}

std::string shapesJson(const std::vector<MNN::Tensor*>& tensors) {
    std::string s = "[";
    for (size_t i = 0; i < tensors.size(); ++i) {
        s += i ? ",[" : "[";
        const std::vector<int> shape = tensors[i]->shape();
        for (size_t k = 0; k < shape.size(); ++k) s += (k ? "," : "") + std::to_string(shape[k]);
        s += "]";
    }
    return s + "]";
}

// One command of the run as the callbacks see it.
struct Layer {
    std::string name, type, inShapes, outShapes;
    int64_t inBytes = 0, outBytes = 0;
    std::vector<double> ms;  // per run
};

}  // namespace

int main(int argc, char** argv) {
    std::string model, input, output, device = "cpu", precision = "high", planarRead = "device";
    std::vector<int> shape;
    std::string layersFile;
    int threads = 1, repeat = 1, opTimes = 0, freshTouch = 0, peaks = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage(("missing value for " + a).c_str());
        const char* v = argv[++i];
        if (a == "--model") model = v;
        else if (a == "--input") input = v;
        else if (a == "--output") output = v;
        else if (a == "--device") device = v;
        else if (a == "--precision") precision = v;
        else if (a == "--planar-read") planarRead = v;
        else if (a == "--layers") layersFile = v;
        else if (a == "--shape") {
            if (!parseShape(v, &shape)) return usage("--shape needs five positive integers, e.g. 1,1,64,64,64");
        } else if (a == "--threads") {
            if (!parsePositive(v, &threads)) return usage("--threads needs a positive integer");
        } else if (a == "--op-times") {
            if (!parsePositive(v, &opTimes)) return usage("--op-times needs a positive integer");
        } else if (a == "--fresh-touch") {
            if (!parsePositive(v, &freshTouch)) return usage("--fresh-touch needs a positive integer");
        } else if (a == "--peaks") {
            if (!parsePositive(v, &peaks)) return usage("--peaks needs a positive integer");
        } else if (a == "--repeat") {
            if (!parsePositive(v, &repeat)) return usage("--repeat needs a positive integer");
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (model.empty() || input.empty() || output.empty() || shape.empty()) {
        return usage("--model, --input, --shape and --output are required");
    }
    if (device != "cpu" && device != "opencl") return usage("--device must be cpu or opencl");
    MNN::BackendConfig backend;
    if (precision == "high") backend.precision = MNN::BackendConfig::Precision_High;
    else if (precision == "normal") backend.precision = MNN::BackendConfig::Precision_Normal;
    else if (precision == "low") backend.precision = MNN::BackendConfig::Precision_Low;
    else return usage("--precision must be high, normal or low");
    // Which OpenCL convolutions read a planar producer in place (benchmarks compare the three).
    if (planarRead == "always") MNN::OpenCL::setConv3DPlanarRead(MNN::OpenCL::PlanarRead::Always);
    else if (planarRead == "never") MNN::OpenCL::setConv3DPlanarRead(MNN::OpenCL::PlanarRead::Never);
    else if (planarRead != "device") return usage("--planar-read must be device, always or never");

    int64_t count = 1;
    for (int d : shape) count *= d;
    std::vector<float> in(static_cast<size_t>(count));
    {
        std::ifstream f(input, std::ios::binary | std::ios::ate);
        if (!f) {
            std::fprintf(stderr, "mnn-run: cannot read %s\n", input.c_str());
            return 1;
        }
        if (static_cast<int64_t>(f.tellg()) != count * 4) {
            std::fprintf(stderr, "mnn-run: %s holds %lld bytes, the shape needs %lld\n", input.c_str(),
                         static_cast<long long>(f.tellg()), static_cast<long long>(count * 4));
            return 1;
        }
        f.seekg(0);
        f.read(reinterpret_cast<char*>(in.data()), count * 4);
    }

    // As the engine: keep 3D convolutions whole unless the caller decided otherwise.
    setenv("VELOR_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELOR_DISABLE_GEOM_DECONV3D", "1", 0);

    // The machine's own figures, taken before the session holds its memory: the FMA peak of one core and
    // of --threads cores at once, and the in-place streaming rate on --threads threads over a block four
    // times the last-level cache (at least 1 GiB), so that it measures main memory.
    const bool avx512 = machine::hasAvx512();
    double peakOne = 0, peakAll = 0, streamBps = 0;
    if (peaks) {
        peakOne = machine::fmaPeak(avx512, 3);
        peakAll = machine::allThreadsFmaPeak(avx512, threads, 3);
        streamBps = machine::streamBandwidth(threads, machine::pastTheCaches(), 3);
    }

    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(model.c_str()), MNN::Interpreter::destroy);
    if (!net) {
        std::fprintf(stderr, "mnn-run: failed to load model %s\n", model.c_str());
        return 1;
    }
    MNN::ScheduleConfig config;
    config.type = device == "cpu" ? MNN_FORWARD_CPU : MNN_FORWARD_OPENCL;
    config.numThread = device == "cpu" ? threads : (MNN_GPU_TUNING_FAST | MNN_GPU_MEMORY_BUFFER);
    config.backupType = MNN_FORWARD_CPU;
    config.cpuThread = threads;
    config.backendConfig = &backend;
    const auto tCreate = std::chrono::steady_clock::now();
    MNN::Session* session = net->createSession(config);
    const double createMs = msSince(tCreate);
    if (session == nullptr) {
        std::fprintf(stderr, "mnn-run: createSession failed for %s\n", model.c_str());
        return 1;
    }
    MNN::Tensor* inTensor = net->getSessionInput(session, nullptr);
    if (inTensor == nullptr) {
        std::fprintf(stderr, "mnn-run: no input tensor in %s\n", model.c_str());
        return 1;
    }
    const long resizeFaults0 = minorFaults();
    const auto tResize = std::chrono::steady_clock::now();
    net->resizeTensor(inTensor, shape);
    net->resizeSession(session);
    int status = -1;
    net->getSessionInfo(session, MNN::Interpreter::RESIZE_STATUS, &status);
    const double resizeMs = msSince(tResize);
    const long resizeFaults = minorFaults() - resizeFaults0;
    if (status != 0) {
        std::fprintf(stderr, "mnn-run: failed to plan the session (RESIZE_STATUS=%d)\n", status);
        return 1;
    }
    MNN::Tensor* outTensor = net->getSessionOutput(session, nullptr);
    if (outTensor == nullptr) {
        std::fprintf(stderr, "mnn-run: no output tensor in %s\n", model.c_str());
        return 1;
    }
    std::unique_ptr<MNN::Tensor> hostIn(
        MNN::Tensor::create(shape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
    const std::vector<int> outShape = outTensor->shape();
    int64_t outCount = 1;
    for (int d : outShape) outCount *= d;
    std::vector<float> out(static_cast<size_t>(outCount));
    std::unique_ptr<MNN::Tensor> hostOut(
        MNN::Tensor::create(outShape, halide_type_of<float>(), out.data(), MNN::Tensor::CAFFE));

    // Page faults taken inside each run: the first run should not take more than later ones.
    std::vector<double> times;
    std::vector<long> faults;
    // With --op-times or --layers, the milliseconds of every command of every run, in run order.
    std::vector<Layer> layers;
    size_t layerAt = 0;
    std::chrono::steady_clock::time_point opStart;
    const MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>& ins, const MNN::OperatorInfo* info) {
        if (layerAt == layers.size()) {
            layers.emplace_back();
            Layer& l = layers.back();
            l.name = info->name(), l.type = info->type(), l.inShapes = shapesJson(ins);
            for (const MNN::Tensor* t : ins) l.inBytes += t->size();  // as laid out, channel packing included
        }
        opStart = std::chrono::steady_clock::now();
        return true;
    };
    // A GPU op only queues its work: wait for it, so that each op is booked its own time.
    const MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>& outs, const MNN::OperatorInfo*) {
        if (!outs.empty() && outs[0] != nullptr) outs[0]->wait(MNN::Tensor::MAP_TENSOR_READ, true);
        Layer& l = layers[layerAt++];
        l.ms.push_back(msSince(opStart));
        if (l.ms.size() == 1) {
            l.outShapes = shapesJson(outs);
            for (const MNN::Tensor* t : outs) l.outBytes += t->size();
        }
        return true;
    };
    const bool perOp = opTimes || !layersFile.empty();
    for (int r = 0; r < repeat; ++r) {
        const long f0 = minorFaults();
        const auto t0 = std::chrono::steady_clock::now();
        if (!inTensor->copyFromHostTensor(hostIn.get())) {
            std::fprintf(stderr, "mnn-run: copyFromHostTensor failed\n");
            return 1;
        }
        layerAt = 0;
        const int code = perOp ? net->runSessionWithCallBackInfo(session, before, after) : net->runSession(session);
        if (code != 0) {
            std::fprintf(stderr, "mnn-run: runSession failed with code %d\n", code);
            return 1;
        }
        if (!outTensor->copyToHostTensor(hostOut.get())) {
            std::fprintf(stderr, "mnn-run: copyToHostTensor failed\n");
            return 1;
        }
        times.push_back(msSince(t0));
        faults.push_back(minorFaults() - f0);
    }
    {
        std::ofstream f(output, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(out.data()), outCount * 4);
        if (!f) {
            std::fprintf(stderr, "mnn-run: cannot write %s\n", output.c_str());
            return 1;
        }
    }
    if (opTimes) {
        std::map<std::string, std::vector<double>> byType;
        for (const Layer& l : layers) {
            std::vector<double>& sum = byType[l.type];
            sum.resize(l.ms.size(), 0.0);
            for (size_t r = 0; r < l.ms.size(); ++r) sum[r] += l.ms[r];
        }
        for (const auto& op : byType) {
            std::fprintf(stderr, "%-20s", op.first.c_str());
            for (double ms : op.second) std::fprintf(stderr, " %8.1f", ms);
            std::fprintf(stderr, "\n");
        }
    }
    if (!layersFile.empty()) {
        std::FILE* f = std::fopen(layersFile.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "mnn-run: cannot write %s\n", layersFile.c_str());
            return 1;
        }
        for (size_t i = 0; i < layers.size(); ++i) {
            const Layer& l = layers[i];
            std::fprintf(f, "{\"index\":%zu,\"name\":\"%s\",\"type\":\"%s\",\"in\":%s,\"out\":%s,\"in_bytes\":%lld,"
                         "\"out_bytes\":%lld,\"ms\":[", i, l.name.c_str(), l.type.c_str(), l.inShapes.c_str(),
                         l.outShapes.c_str(), static_cast<long long>(l.inBytes), static_cast<long long>(l.outBytes));
            for (size_t r = 0; r < l.ms.size(); ++r) std::fprintf(f, "%s%.3f", r ? "," : "", l.ms[r]);
            std::fprintf(f, "]}\n");
        }
        std::fclose(f);
    }
    const double bestMs = *std::min_element(times.begin(), times.end());
    // Beside the bursts: the all-core rate the machine held over windows as long as the best run,
    // the best of as many windows as runs (three at most).
    double sustainedAll = 0;
    if (peaks) {
        peakAll = std::max(peakAll, machine::allThreadsFmaPeak(avx512, threads, 2));
        for (int r = 0; r < std::min(repeat, 3); ++r)
            sustainedAll = std::max(sustainedAll, machine::sustainedFmaRate(avx512, threads, bestMs / 1e3));
    }
    double sum = 0.0;
    for (double t : times) sum += t;
    int used = 0;
    net->getSessionInfo(session, MNN::Interpreter::THREAD_NUMBER, &used);
    std::string dims;
    for (size_t i = 0; i < outShape.size(); ++i) dims += (i ? "," : "") + std::to_string(outShape[i]);
    // The CPU arena the planner laid out, and the most bytes of buffers alive at one time (its lower bound).
    const auto* plan = reinterpret_cast<const MNN::Session*>(session);
    // Only on request: the touched block would count in this process's peak memory.
    const double freshMs = freshTouch && device == "cpu" ? freshTouchMs(plan->plannedBytes(), used) : 0.0;
    std::printf("{\"best_ms\":%.3f,\"mean_ms\":%.3f,\"first_ms\":%.3f,\"create_ms\":%.3f,\"resize_ms\":%.3f,"
                "\"repeat\":%d,\"output_shape\":[%s],\"device\":\"%s\",\"threads\":%d,\"first_faults\":%ld,"
                "\"last_faults\":%ld,\"resize_faults\":%ld,\"fresh_touch_ms\":%.1f,\"planned_mib\":%.1f,"
                "\"live_bound_mib\":%.1f,\"fma_peak_gflops_one_core\":%.1f,\"fma_peak_gflops_all_threads\":%.1f,"
                "\"fma_sustained_gflops_all_threads\":%.1f,\"stream_gbps\":%.2f,\"fma_width\":%d}\n",
                bestMs, sum / times.size(), times[0], createMs, resizeMs,
                repeat, dims.c_str(), device.c_str(), used, faults.front(), faults.back(), resizeFaults, freshMs,
                plan->plannedBytes() / 1048576.0, plan->liveBytesBound() / 1048576.0, peakOne / 1e9, peakAll / 1e9,
                sustainedAll / 1e9, streamBps / 1e9, avx512 ? 512 : 256);
    return 0;
}
