// opencl-conv-bench: a network on the OpenCL buffer backend with the native 3-D convolutions
// against the same network with them left to the CPU fall-back, in one process; JSON out.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <MNN/Interpreter.hpp>

#include "core/Session.hpp"
#include "opencl/OpenCLBackend.hpp"
#include "opencl/OpenCLWrapper.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The fall-back is forced the way a broken program forces it: the two 3-D
// convolution programs fail to build, so their creators return no execution.
MNN::OpenCL::OpenCLSymbols g_real, g_fake;
std::set<cl_program> g_broken;

cl_program createProgram(cl_context c, cl_uint n, const char** text, const size_t* len, cl_int* err) {
    cl_program p = g_real.clCreateProgramWithSource(c, n, text, len, err);
    const std::string source(text[0], len != nullptr && len[0] != 0 ? len[0] : std::strlen(text[0]));
    if (source.find("__kernel void conv_3d_buf_nc4dhw4(") != std::string::npos ||
        source.find("__kernel void deconv_3d_buf_nc4dhw4(") != std::string::npos) {
        g_broken.insert(p);
    } else {
        g_broken.erase(p);
    }
    return p;
}

cl_int buildProgram(cl_program p, cl_uint n, const cl_device_id* d, const char* o,
                    void(CL_CALLBACK* cb)(cl_program, void*), void* data) {
    if (g_broken.count(p)) return CL_BUILD_PROGRAM_FAILURE;
    return g_real.clBuildProgram(p, n, d, o, cb, data);
}

struct Variant {
    explicit Variant(const char* n) : name(n) {}
    const char* name;
    std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter*)> net{nullptr, MNN::Interpreter::destroy};
    MNN::Session* session = nullptr;
    double best = 1e300;
    std::map<std::string, double> profile;  // ms by op type, one profiled run
    std::vector<float> output;
};

bool open(Variant& v, const char* model, const std::vector<int>& shape) {
    v.net.reset(MNN::Interpreter::createFromFile(model));
    if (v.net == nullptr) return false;
    MNN::ScheduleConfig sc;
    sc.type = MNN_FORWARD_OPENCL;
    sc.mode = MNN_GPU_MEMORY_BUFFER | MNN_GPU_TUNING_NONE;
    MNN::BackendConfig config;
    config.precision = MNN::BackendConfig::Precision_High;
    sc.backendConfig = &config;
    v.session = v.net->createSession(sc);
    if (v.session == nullptr) return false;
    v.net->resizeTensor(v.net->getSessionInput(v.session, nullptr), shape);
    v.net->resizeSession(v.session);
    int status = -1;
    v.net->getSessionInfo(v.session, MNN::Interpreter::RESIZE_STATUS, &status);
    return status == 0;
}

bool runOnce(Variant& v, const std::vector<int>& shape, const std::vector<float>& in, bool profile) {
    std::unique_ptr<MNN::Tensor> host(MNN::Tensor::create(shape, halide_type_of<float>(), const_cast<float*>(in.data()),
                                                          MNN::Tensor::CAFFE));
    if (!v.net->getSessionInput(v.session, nullptr)->copyFromHostTensor(host.get())) return false;
    MNN::Tensor* out = v.net->getSessionOutput(v.session, nullptr);
    v.output.assign(static_cast<size_t>(out->elementSize()), 0.0f);
    std::unique_ptr<MNN::Tensor> result(
        MNN::Tensor::create(out->shape(), halide_type_of<float>(), v.output.data(), MNN::Tensor::CAFFE));
    const auto t0 = Clock::now();
    MNN::ErrorCode code;
    if (profile) {
        auto* cl = dynamic_cast<MNN::OpenCL::OpenCLBackend*>(v.session->mainBackend());
        cl_command_queue q = cl != nullptr ? cl->getOpenCLRuntime()->commandQueue() : nullptr;
        Clock::time_point start;
        auto before = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo*) {
            if (q != nullptr) g_real.clFinish(q);
            start = Clock::now();
            return true;
        };
        auto after = [&](const std::vector<MNN::Tensor*>&, const MNN::OperatorInfo* info) {
            if (q != nullptr) g_real.clFinish(q);
            v.profile[info->type()] += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return true;
        };
        code = v.net->runSessionWithCallBackInfo(v.session, before, after, true);
    } else {
        code = v.net->runSession(v.session);
    }
    if (code != MNN::NO_ERROR || !out->copyToHostTensor(result.get())) return false;
    if (!profile) v.best = std::min(v.best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
}

std::string profileJson(const std::map<std::string, double>& p) {
    std::string s = "{";
    char item[128];
    for (const auto& e : p) {
        std::snprintf(item, sizeof(item), "%s\"%s\":%.1f", s.size() > 1 ? "," : "", e.first.c_str(), e.second);
        s += item;
    }
    return s + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: opencl-conv-bench MODEL.mnn SIZE [REPEAT]\n");
        return 2;
    }
    const int size = std::atoi(argv[2]);
    const int repeat = argc > 3 ? std::atoi(argv[3]) : 3;
    if (size <= 0 || repeat <= 0) {
        std::fprintf(stderr, "opencl-conv-bench: SIZE and REPEAT must be positive\n");
        return 2;
    }
    setenv("MNN_OPENCL_ALLOW_CPU_DEVICE", "1", 0);
    setenv("VELOR_DISABLE_GEOM_CONV3D", "1", 0);
    setenv("VELOR_DISABLE_GEOM_DECONV3D", "1", 0);
    const std::vector<int> shape = {1, 1, size, size, size};
    std::vector<float> in(static_cast<size_t>(size) * size * size);
    std::mt19937 gen(1);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (float& x : in) x = noise(gen);

    Variant native("native"), fallback("cpu_conv");
    if (!open(native, argv[1], shape)) {
        std::fprintf(stderr, "opencl-conv-bench: cannot open %s on OpenCL\n", argv[1]);
        return 1;
    }
    g_real = *MNN::OpenCL::openclSymbols();
    g_fake = g_real;
    g_fake.clCreateProgramWithSource = createProgram;
    g_fake.clBuildProgram = buildProgram;
    MNN::OpenCL::setOpenCLSymbols(&g_fake);
    const bool fallbackOpen = open(fallback, argv[1], shape);
    if (!fallbackOpen) {
        std::fprintf(stderr, "opencl-conv-bench: cannot open the fall-back session\n");
        return 1;
    }
    int nativeOps = 0, fallbackOps = 0;
    for (const auto& p : native.session->placements())
        nativeOps += (p.type == "Convolution3D" || p.type == "ConvTranspose3D") && p.onMain;
    for (const auto& p : fallback.session->placements())
        fallbackOps += (p.type == "Convolution3D" || p.type == "ConvTranspose3D") && p.onMain;

    // Warm-up and profile, then alternate the timed runs.
    for (Variant* v : {&native, &fallback}) {
        if (!runOnce(*v, shape, in, false) || !runOnce(*v, shape, in, true)) {
            std::fprintf(stderr, "opencl-conv-bench: the %s run failed\n", v->name);
            return 1;
        }
    }
    for (int r = 0; r < repeat; ++r)
        for (Variant* v : {&native, &fallback}) runOnce(*v, shape, in, false);
    double diff = 0;
    for (size_t i = 0; i < native.output.size(); ++i)
        diff = std::max(diff, static_cast<double>(std::fabs(native.output[i] - fallback.output[i])));
    std::printf(
        "{\"size\":%d,\"repeat\":%d,\"native_best_ms\":%.1f,\"cpu_conv_best_ms\":%.1f,\"speedup\":%.2f,"
        "\"native_3d_ops_on_opencl\":%d,\"fallback_3d_ops_on_opencl\":%d,\"max_abs_diff\":%.3g,"
        "\"profile_native_ms\":%s,\"profile_cpu_conv_ms\":%s}\n",
        size, repeat, native.best, fallback.best, fallback.best / native.best, nativeOps, fallbackOps, diff,
        profileJson(native.profile).c_str(), profileJson(fallback.profile).c_str());
    return 0;
}
