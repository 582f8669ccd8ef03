// The registry of geometry computers and its one-time initialisation.
#include "core/GeometryComputer.hpp"

#include <map>
#include <mutex>

namespace MNN {

namespace {
// The map is a function-local static built on first use, so registration works no matter in which
// order the files' static objects are initialised.
std::map<int, std::shared_ptr<GeometryComputer>>& registry() {
    static std::map<int, std::shared_ptr<GeometryComputer>> computers;
    return computers;
}
}  // namespace

Tensor* GeometryContext::makeTensor() {
    mTensors.emplace_back(new Tensor(0, Tensor::CAFFE));
    return mTensors.back().get();
}

void GeometryComputer::registerGeometryComputer(std::shared_ptr<GeometryComputer> comp, std::vector<int> type) {
    // emplace leaves an existing entry alone, so the first computer registered for a type wins;
    // one computer may serve several types.
    for (int t : type) registry().emplace(t, comp);
}

const GeometryComputer* GeometryComputer::search(int type) {
    auto it = registry().find(type);
    return it == registry().end() ? nullptr : it->second.get();
}

void GeometryComputer::init() {
    static std::once_flag once;
    // call_once runs the registration list exactly once, even when several threads make the first
    // call together.
    std::call_once(once, registerGeometryOps);
}

void registerGeometryOps() { ___GeometryConv3D___create__(); }

}  // namespace MNN
