// The library's entry point: a loaded model, its sessions, and running them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

namespace MNN {

// The most CPU threads a session runs; larger counts are cut to it.
constexpr int kMaxThreadNumber = 32;

struct ScheduleConfig {
    // Tensors to keep readable after the run (not used by this library).
    std::vector<std::string> saveTensors;
    MNNForwardType type = MNN_FORWARD_CPU;
    // CPU: thread count; GPU forward types: GPU mode bits (MNNGpuMode).
    union {
        int numThread = 4;
        int mode;
    };
    struct Path {
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        enum Mode { Op = 0, Tensor = 1 };
        Mode mode = Op;
    };
    Path path;
    // Forward type that runs what the main type cannot (and everything when
    // the main type cannot start).
    MNNForwardType backupType = MNN_FORWARD_CPU;
    // CPU threads of a GPU session's CPU side (whose thread field holds mode bits):
    // the ops its GPU cannot run, or the whole session when the GPU cannot start.
    // 0: the host's hardware threads. The CPU runtime caps the count to 1..kMaxThreadNumber.
    int cpuThread = 0;
    BackendConfig* backendConfig = nullptr;
};

class Session;
struct Content;

// What a per-operation callback is told about the operation.
class MNN_PUBLIC OperatorInfo {
public:
    const std::string& name() const;
    const std::string& type() const;
    float flops() const;

protected:
    struct Info;
    OperatorInfo();
    ~OperatorInfo();
    Info* mContent;
};

typedef std::function<bool(const std::vector<Tensor*>&, const std::string& /*opName*/)> TensorCallBack;
typedef std::function<bool(const std::vector<Tensor*>&, const OperatorInfo*)> TensorCallBackWithInfo;

class MNN_PUBLIC Interpreter {
public:
    // Loads a ".mnn" file; null (with a message on standard error) when the
    // file is missing, unreadable, malformed or uses an unsupported op.
    static Interpreter* createFromFile(const char* file);
    static Interpreter* createFromBuffer(const void* buffer, size_t size);
    static void destroy(Interpreter* net);

    enum SessionMode {
        Session_Debug = 0,
        Session_Release = 1,
        Session_Input_Inside = 2,
        Session_Input_User = 3,
        Session_Output_Inside = 4,
        Session_Output_User = 5,
        Session_Resize_Direct = 6,
        Session_Resize_Defer = 7,
        Session_Backend_Fix = 8,
        Session_Backend_Auto = 9,
    };
    void setSessionMode(SessionMode mode);

    // Names the kernel-tuning cache file; read when a session is created.
    void setCacheFile(const char* cacheFile, size_t keySize = 128);
    // Reads the whole file at `path` into `out`; false when there is nothing to use.
    typedef std::function<bool(const char* path, std::vector<uint8_t>* out)> CacheReader;
    // How createSession reads the tuning data (the caller's file reader); without one
    // the library opens the file by its name itself.
    void setCacheReader(CacheReader reader);
    // Stores `size` bytes at `path` whole; true when it did.
    typedef std::function<bool(const char* path, const void* data, size_t size)> CacheWriter;
    // How updateCacheFile stores the tuning data (the caller's file writer).
    void setCacheWriter(CacheWriter writer);
    // Writes the tuning data back through the cache writer when it has grown since
    // it was read; NOT_SUPPORT when no writer is set, INVALID_VALUE when it fails.
    ErrorCode updateCacheFile(Session* session, int flag = 0);

    Session* createSession(const ScheduleConfig& config);
    bool releaseSession(Session* session);
    void resizeSession(Session* session);
    void resizeTensor(Tensor* tensor, const std::vector<int>& dims);

    ErrorCode runSession(Session* session) const;
    ErrorCode runSessionWithCallBack(const Session* session, const TensorCallBack& before, const TensorCallBack& end,
                                     bool sync = false) const;
    ErrorCode runSessionWithCallBackInfo(const Session* session, const TensorCallBackWithInfo& before,
                                         const TensorCallBackWithInfo& end, bool sync = false) const;

    // The named (or, for a null name, the first) input or output tensor.
    Tensor* getSessionInput(const Session* session, const char* name);
    Tensor* getSessionOutput(const Session* session, const char* name);
    const std::map<std::string, Tensor*>& getSessionInputAll(const Session* session) const;
    const std::map<std::string, Tensor*>& getSessionOutputAll(const Session* session) const;

    enum SessionInfoCode {
        // float, MB of planned memory
        MEMORY = 0,
        // float, million floating-point operations
        FLOPS = 1,
        // int array: forward types of the session's backends
        BACKENDS = 2,
        // int: 0 ready to run, 1 buffers could not be allocated (out of memory),
        // 2 planning failed (the model does not fit its input or cannot run)
        RESIZE_STATUS = 3,
        // int: threads of the CPU backend
        THREAD_NUMBER = 4,
        // std::string: why the last resize failed (RESIZE_STATUS 1 or 2), naming
        // the op where one is to blame; empty after a resize that succeeded
        RESIZE_REASON = 5,
        // int64_t[3]: the most that the network's strides shrink each spatial
        // axis (D, H, W) of a 5-D input by; input sizes that are multiples of it
        // keep the shapes of branches that meet again equal
        INPUT_STRIDE = 6,
        ALL
    };
    bool getSessionInfo(const Session* session, SessionInfoCode code, void* ptr);

    const char* bizCode() const;
    const char* uuid() const;

    ~Interpreter();

private:
    explicit Interpreter(Content* net);
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;
    Content* mNet;
};

}  // namespace MNN

// The calling thread's last failed OpenCL status (0: none since the last clear).
extern "C" MNN_PUBLIC int velor_mnn_get_last_cl_error();
extern "C" MNN_PUBLIC void velor_mnn_clear_last_cl_error();
