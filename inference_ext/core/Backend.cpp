// Buffer acquisition through backends, the runtime-creator registry and the one-time registration.
#include "core/Backend.hpp"

#include <map>
#include <mutex>


namespace MNN {

bool Backend::onAcquireBuffer(const Tensor* tensor, StorageType storageType) {
    MemObj* mem = onAcquire(tensor, storageType);
    if (mem == nullptr) return false;
    auto* des = TensorUtils::getDescribe(tensor);
    des->mem.reset(mem);
    des->backend = this;
    des->memoryType = Tensor::InsideDescribe::MEMORY_BACKEND;
    return true;
}

bool Backend::onReleaseBuffer(const Tensor* tensor, StorageType storageType) {
    auto* des = TensorUtils::getDescribe(tensor);
    des->mem.reset();
    // A static buffer is gone; a planned one keeps its address for the run.
    if (storageType == STATIC) const_cast<Tensor*>(tensor)->buffer().host = nullptr;
    return true;
}

namespace {
std::map<MNNForwardType, const RuntimeCreator*>& runtimeCreators() {
    static std::map<MNNForwardType, const RuntimeCreator*> creators;
    return creators;
}
}  // namespace

const RuntimeCreator* MNNGetExtraRuntimeCreator(MNNForwardType type) {
    static std::once_flag once;
    std::call_once(once, registerBackends);
    auto& creators = runtimeCreators();
    auto it = creators.find(type);
    return it == creators.end() ? nullptr : it->second;
}

bool MNNInsertExtraRuntimeCreator(MNNForwardType type, const RuntimeCreator* creator) {
    auto& creators = runtimeCreators();
    if (creators.count(type) != 0) return false;
    creators[type] = creator;
    return true;
}

}  // namespace MNN
