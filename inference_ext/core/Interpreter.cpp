// The public entry point: model loading, session creation with backend fall-back, resizing, running, tuning cache.
#include <MNN/Interpreter.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/ModelLoader.hpp"
#include "core/Session.hpp"
#include "core/SizeComputer.hpp"

namespace MNN {

// Per-interpreter state behind mNet: the loaded model, the tuning-cache settings and the sessions,
// which it owns. empty is the map returned when a session is unknown.
struct Content {
    std::unique_ptr<LoadedModel> model;
    std::string cacheFile;
    size_t cacheKeySize = 128;
    // The byte size of the cache last loaded or written. updateCacheFile writes only when the
    // runtime's cache has grown past it.
    size_t cacheLoadedSize = 0;
    Interpreter::CacheReader cacheReader;
    Interpreter::CacheWriter cacheWriter;
    int sessionMode = Interpreter::Session_Debug;
    std::vector<std::unique_ptr<Session>> sessions;
    std::map<std::string, Tensor*> empty;
};

namespace {
// Declared ahead so that createFromFile and createFromBuffer can call it before its definition.
Content* loadFrom(std::vector<uint8_t> bytes, const std::string& source);

bool readFile(const char* path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file reads as success with no bytes; after the file opens, only a stream error
    // fails.
    return !in.bad();
}

const char* forwardName(MNNForwardType t) {
    switch (t) {
        case MNN_FORWARD_CPU: return "CPU";
        case MNN_FORWARD_OPENCL: return "OpenCL";
        case MNN_FORWARD_VULKAN: return "Vulkan";
        case MNN_FORWARD_METAL: return "Metal";
        case MNN_FORWARD_CUDA: return "CUDA";
        default: return "unknown";
    }
}

// A runtime from the creator of `creatorType` for a session of forward type `type`,
// handed the schedule's thread or mode field as it stands.
std::unique_ptr<Runtime> makeRuntime(MNNForwardType creatorType, MNNForwardType type, const ScheduleConfig& config) {
    // creatorType picks the runtime creator, while info.type stays the requested type, so a CPU
    // fall-back still receives the forward type the session asked for.
    const RuntimeCreator* creator = MNNGetExtraRuntimeCreator(creatorType);
    // There is no runtime when no creator is registered for that type.
    if (creator == nullptr) return nullptr;
    Backend::Info info;
    info.type = type;
    info.numThread = config.numThread;
    info.cpuThread = config.cpuThread;
    info.user = config.backendConfig;
    return std::unique_ptr<Runtime>(creator->onCreate(info));
}

// Looks the handle up among the owned sessions without dereferencing it, so a released or foreign
// pointer yields null.
Session* findSession(Content* net, const Session* s) {
    for (auto& p : net->sessions) {
        if (p.get() == s) return p.get();
    }
    return nullptr;
}

const char* plural(int n) { return n == 1 ? "" : "s"; }
}  // namespace

Interpreter::Interpreter(Content* net) : mNet(net) {}

Interpreter::~Interpreter() {
    // The sessions are destroyed first, while the model they were built from still exists.
    mNet->sessions.clear();
    delete mNet;
}

Interpreter* Interpreter::createFromFile(const char* file) {
    if (file == nullptr) {
        MNN_ERROR("MNN: no model file given\n");
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    if (!readFile(file, &bytes)) {
        MNN_ERROR("MNN: cannot read model file %s\n", file);
        return nullptr;
    }
    Content* c = loadFrom(std::move(bytes), file);
    return c != nullptr ? new Interpreter(c) : nullptr;
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        MNN_ERROR("MNN: cannot load model (buffer): the buffer is empty\n");
        return nullptr;
    }
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    // The bytes are copied into a vector, so the caller may free its buffer once this returns.
    Content* c = loadFrom(std::vector<uint8_t>(p, p + size), "(buffer)");
    return c != nullptr ? new Interpreter(c) : nullptr;
}

namespace {
Content* loadFrom(std::vector<uint8_t> bytes, const std::string& source) {
    std::string error;
    std::unique_ptr<LoadedModel> model = loadModel(std::move(bytes), &error);
    if (!model) {
        MNN_ERROR("MNN: cannot load model %s: %s\n", source.c_str(), error.c_str());
        return nullptr;
    }
    Content* c = new Content;
    c->model = std::move(model);
    return c;
}
}  // namespace

void Interpreter::destroy(Interpreter* net) { delete net; }

void Interpreter::setSessionMode(SessionMode mode) { mNet->sessionMode = mode; }

void Interpreter::setCacheFile(const char* cacheFile, size_t keySize) {
    mNet->cacheFile = cacheFile != nullptr ? cacheFile : "";
    mNet->cacheKeySize = keySize;
}

void Interpreter::setCacheReader(CacheReader reader) { mNet->cacheReader = std::move(reader); }

void Interpreter::setCacheWriter(CacheWriter writer) { mNet->cacheWriter = std::move(writer); }

Session* Interpreter::createSession(const ScheduleConfig& config) {
    MNNForwardType type = config.type;
    // AUTO resolves to OpenCL; when that runtime cannot be made, the code below falls back to the
    // CPU.
    if (type == MNN_FORWARD_AUTO) type = MNN_FORWARD_OPENCL;
    std::unique_ptr<Runtime> main = makeRuntime(type, type, config);
    std::unique_ptr<Runtime> backup;
    if (main) {
        std::vector<uint8_t> cache;
        const char* file = mNet->cacheFile.c_str();
        // The cache is read only for a runtime from the requested creator: through the reader when
        // one is set, otherwise from the file. It counts as loaded only when onSetCache accepts
        // it.
        const bool read = !mNet->cacheFile.empty() &&
                          (mNet->cacheReader ? mNet->cacheReader(file, &cache) : readFile(file, &cache));
        if (read && !cache.empty()) {
            if (main->onSetCache(cache.data(), cache.size())) mNet->cacheLoadedSize = cache.size();
        }
    }
    // This is computed before the fall-back. It is true when CPU was requested or the requested
    // runtime could not be made, and then no separate CPU backup is built.
    const bool mainIsCPU = !main || type == MNN_FORWARD_CPU;
    if (!main) {
        main = makeRuntime(MNN_FORWARD_CPU, type, config);
        if (!main) return nullptr;
        if (type != MNN_FORWARD_CPU) {
            MNN_PRINT("MNN: the %s backend is not available; running on the CPU with %d thread%s\n",
                      forwardName(type), main->threadNumber(), plural(main->threadNumber()));
        }
    }
    // A non-CPU main runtime gets a CPU backup runtime alongside it.
    if (!mainIsCPU) backup = makeRuntime(MNN_FORWARD_CPU, type, config);
    std::unique_ptr<Session> session(
        new Session(mNet->model->net, std::move(main), std::move(backup), config.backendConfig));
    // A session that fails on a non-CPU main is rebuilt once on a fresh CPU runtime with no
    // backup. reset discards the first session and its runtimes.
    if (!session->valid() && !mainIsCPU) {
        std::unique_ptr<Runtime> cpu = makeRuntime(MNN_FORWARD_CPU, type, config);
        if (!cpu) return nullptr;
        MNN_PRINT("MNN: the %s backend could not start; running on the CPU with %d thread%s\n", forwardName(type),
                  cpu->threadNumber(), plural(cpu->threadNumber()));
        session.reset(new Session(mNet->model->net, std::move(cpu), nullptr, config.backendConfig));
    }
    if (!session->valid()) return nullptr;
    // Plan at once when the model gives the whole input shape.
    bool known = true;
    // Every dimension of every input must be positive for the session to plan at once; a 0 or -1
    // placeholder defers planning to resizeSession.
    for (auto& in : session->inputs()) {
        for (int d : in.second->shape()) known = known && d > 0;
    }
    if (known) session->resize();
    mNet->sessions.push_back(std::move(session));
    return mNet->sessions.back().get();
}

bool Interpreter::releaseSession(Session* session) {
    for (auto it = mNet->sessions.begin(); it != mNet->sessions.end(); ++it) {
        if (it->get() == session) {
            // Erasing destroys the session, so the handle is invalid afterwards; an unknown handle
            // returns false.
            mNet->sessions.erase(it);
            return true;
        }
    }
    return false;
}

void Interpreter::resizeSession(Session* session) {
    Session* s = findSession(mNet, session);
    if (s != nullptr) s->resize();
}

void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& dims) {
    // A null tensor or a shape of more than 8 dimensions is ignored without a message.
    if (tensor == nullptr || dims.size() > 8) return;
    TensorUtils::setShape(tensor, dims);
    for (auto& s : mNet->sessions) {
        // Only the sessions that own the tensor are marked; their plan is rebuilt at the next
        // resizeSession.
        if (s->owns(tensor)) s->markResize();
    }
}

ErrorCode Interpreter::runSession(Session* session) const {
    Session* s = findSession(mNet, session);
    if (s == nullptr) return INVALID_VALUE;
    return s->run(nullptr, nullptr);
}

ErrorCode Interpreter::runSessionWithCallBack(const Session* session, const TensorCallBack& before,
                                              const TensorCallBack& end, bool sync) const {
    // Adapts the name-only callbacks. An empty callback counts as returning true, so execution
    // goes on past that operation.
    TensorCallBackWithInfo b = [&before](const std::vector<Tensor*>& t, const OperatorInfo* info) {
        return before ? before(t, info->name()) : true;
    };
    TensorCallBackWithInfo e = [&end](const std::vector<Tensor*>& t, const OperatorInfo* info) {
        return end ? end(t, info->name()) : true;
    };
    return runSessionWithCallBackInfo(session, b, e, sync);
}

ErrorCode Interpreter::runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                                  const TensorCallBackWithInfo& end, bool sync) const {
    (void)sync;
    Session* s = findSession(mNet, session);
    if (s == nullptr) return INVALID_VALUE;
    return s->run(&before, &end);
}

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
    Session* s = findSession(mNet, session);
    return s == nullptr ? nullptr : s->input(name);
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
    Session* s = findSession(mNet, session);
    return s == nullptr ? nullptr : s->output(name);
}

const std::map<std::string, Tensor*>& Interpreter::getSessionInputAll(const Session* session) const {
    Session* s = findSession(mNet, session);
    // For an unknown session the empty map owned by Content is returned, so the reference stays
    // valid.
    return s == nullptr ? mNet->empty : s->inputs();
}

const std::map<std::string, Tensor*>& Interpreter::getSessionOutputAll(const Session* session) const {
    Session* s = findSession(mNet, session);
    return s == nullptr ? mNet->empty : s->outputs();
}

bool Interpreter::getSessionInfo(const Session* session, SessionInfoCode code, void* ptr) {
    Session* s = findSession(mNet, session);
    if (s == nullptr || ptr == nullptr) return false;
    switch (code) {
        case MEMORY:
            *static_cast<float*>(ptr) = static_cast<float>(s->plannedBytes()) / (1024.0f * 1024.0f);
            return true;
        case FLOPS:
            *static_cast<float*>(ptr) = 0.0f;
            return true;
        case BACKENDS:
            // Only ptr[0] is written, with the type of the main backend.
            static_cast<int*>(ptr)[0] = s->mainBackend()->type();
            return true;
        case RESIZE_STATUS:
            *static_cast<int*>(ptr) = s->needResize() ? Session::PLAN_FAILED : s->resizeStatus();
            return true;
        case THREAD_NUMBER:
            *static_cast<int*>(ptr) = s->cpuThreads();
            return true;
        case RESIZE_REASON:
            *static_cast<std::string*>(ptr) =
                s->needResize() ? "the session has not been resized since its input changed" : s->resizeReason();
            return true;
        case INPUT_STRIDE: {
            // Writes three int64 values, so ptr must have room for three.
            const std::array<int64_t, 3> f = SizeComputer::spatialStride(mNet->model->net);
            std::copy(f.begin(), f.end(), static_cast<int64_t*>(ptr));
            return true;
        }
        default:
            return false;
    }
}

ErrorCode Interpreter::updateCacheFile(Session* session, int flag) {
    (void)flag;
    Session* s = findSession(mNet, session);
    // Returns success without writing when the session is unknown or no cache file is set; flag is
    // ignored.
    if (s == nullptr || mNet->cacheFile.empty()) return NO_ERROR;
    auto cache = s->mainRuntime()->onGetCache();
    // There is nothing to write when the runtime has no cache, or its cache is not larger than
    // what was loaded or last written.
    if (cache.first == nullptr || cache.second <= mNet->cacheLoadedSize) return NO_ERROR;
    // Writing needs a cache writer, while reading falls back to readFile when no reader is set.
    if (!mNet->cacheWriter) return NOT_SUPPORT;
    if (!mNet->cacheWriter(mNet->cacheFile.c_str(), cache.first, cache.second)) return INVALID_VALUE;
    // The written size is recorded so that an unchanged cache is not written again.
    mNet->cacheLoadedSize = cache.second;
    return NO_ERROR;
}

const char* Interpreter::bizCode() const {
    // Returns an empty string when the model stores no value.
    auto b = mNet->model->net->bizCode();
    return b != nullptr ? b->c_str() : "";
}

const char* Interpreter::uuid() const {
    auto u = mNet->model->net->mnn_uuid();
    return u != nullptr ? u->c_str() : "";
}

}  // namespace MNN
