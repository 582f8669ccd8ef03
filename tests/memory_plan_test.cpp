// The session's memory plan: buffers reused by lifetime, ops in place over dying inputs, concatenations
// whose producers write into their slices, element-wise ops folded into their producer; each planned graph
// computes what an unplanned run computes, to the bit.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Session.hpp"
#include "cpu/CPUArena.hpp"
#include "cpu/CPUBackend.hpp"
#include "cpu/CPUConvolution3D.hpp"
#include "tests/mnn_test_models.hpp"

namespace {

using namespace mnntest;

// The 3D convolutions of these graphs stay whole (set before the library's first registration).
const bool kWholeConvolutions = [] {
    setenv("VELOR_DISABLE_GEOM_CONV3D", "1", 1);
    setenv("VELOR_DISABLE_GEOM_DECONV3D", "1", 1);
    return true;
}();

// Bytes a tensor takes in memory: channels rounded up to the group of four of the channel-packed layout.
int64_t bytesOf(const MNN::Tensor* t) {
    int64_t n = t->getType().bytes();
    const std::vector<int> shape = t->shape();
    for (size_t i = 0; i < shape.size(); ++i)
        n *= (i == 1 && t->getDimensionType() == MNN::Tensor::CAFFE_C4) ? (shape[i] + 3) / 4 * 4 : shape[i];
    return n;
}

// The least memory any placement of a session's tensors needs, from the graph alone: the commands in
// run order with the tensors each reads and writes, taken from one run. A tensor lives from the command
// that writes it to the last that reads it (the input and the output to the end); a reshape is its
// input under another shape. Between two commands every living tensor needs memory of its own. While
// a command runs, its outputs need memory beside that, except that an element-wise op may write an
// output over an input of the same element type and at least its size that dies with it, and a
// concatenation's inputs that die with it may be slices of its output; a 3D convolution reads its
// input's neighbourhoods and never writes over it, and (withScratch) needs its scratch while it runs.
int64_t liveBytesLowerBound(MNN::Interpreter* net, MNN::Session* session, bool withScratch = true) {
    struct Command {
        std::string type, name;
        std::vector<const MNN::Tensor*> in, out;
    };
    std::map<std::string, int64_t> scratch;
    for (const auto& p : reinterpret_cast<const MNN::Session*>(session)->placements()) {
        if (const auto* c = dynamic_cast<const MNN::CPUConvolution3D*>(p.execution)) scratch[p.name] = c->scratchBytes();
    }
    std::vector<Command> cmds;
    const MNN::TensorCallBackWithInfo before = [&](const std::vector<MNN::Tensor*>& in, const MNN::OperatorInfo* op) {
        cmds.push_back({op->type(), op->name(), {in.begin(), in.end()}, {}});
        return true;
    };
    const MNN::TensorCallBackWithInfo after = [&](const std::vector<MNN::Tensor*>& out, const MNN::OperatorInfo*) {
        cmds.back().out.assign(out.begin(), out.end());
        return true;
    };
    if (net->runSessionWithCallBackInfo(session, before, after) != MNN::NO_ERROR) return -1;
    const int end = static_cast<int>(cmds.size());
    std::map<const MNN::Tensor*, const MNN::Tensor*> storage;  // a reshape's output -> the tensor it shows
    std::map<const MNN::Tensor*, std::pair<int, int>> life;    // storage -> (first writer, last reader)
    auto root = [&](const MNN::Tensor* t) {
        while (storage.count(t)) t = storage[t];
        return t;
    };
    for (int i = 0; i < end; ++i) {
        for (const MNN::Tensor* t : cmds[i].out) {
            if (cmds[i].type == "Reshape" && !cmds[i].in.empty()) storage[t] = root(cmds[i].in[0]);
            const MNN::Tensor* r = root(t);
            if (!life.count(r)) life[r] = {i, i};
        }
        for (const MNN::Tensor* t : cmds[i].in) {
            auto it = life.find(root(t));
            if (it != life.end()) it->second.second = i;
        }
    }
    for (const MNN::Tensor* kept : {net->getSessionInput(session, nullptr), net->getSessionOutput(session, nullptr)}) {
        auto it = life.find(root(kept));
        if (it != life.end()) it->second.second = end;
    }
    int64_t most = 0;
    for (int i = 0; i < end; ++i) {
        int64_t between = 0, during = 0;  // after command i; while command i runs
        for (const auto& l : life) {
            if (l.second.first <= i && i < l.second.second) between += bytesOf(l.first);
            if (l.second.first < i && i <= l.second.second) during += bytesOf(l.first);
        }
        const bool convolution = cmds[i].type == "Convolution3D" || cmds[i].type == "ConvTranspose3D";
        if (convolution && withScratch) during += MNN::CPUArena::alignedSize(scratch[cmds[i].name]);
        std::vector<const MNN::Tensor*> dying;
        for (const MNN::Tensor* t : cmds[i].in) {
            auto it = life.find(root(t));
            if (!convolution && it != life.end() && it->second.second == i && it->second.first < i &&
                std::find(dying.begin(), dying.end(), it->first) == dying.end())
                dying.push_back(it->first);
        }
        for (const MNN::Tensor* t : cmds[i].out) {
            const MNN::Tensor* r = root(t);
            if (life.at(r).first != i) continue;  // a reshape: no memory of its own
            if (cmds[i].type == "Concat") {
                int64_t slices = 0;
                for (const MNN::Tensor* d : dying) slices += bytesOf(d);
                during += std::max<int64_t>(0, bytesOf(r) - slices);
                continue;
            }
            auto over = std::find_if(dying.begin(), dying.end(), [&](const MNN::Tensor* d) {
                return d->getType() == r->getType() && bytesOf(d) >= bytesOf(r);
            });
            if (over != dying.end()) dying.erase(over);
            else during += bytesOf(r);
        }
        most = std::max({most, between, during});
    }
    return most;
}

// Hides an execution's in-place and concatenation offers, so nothing shares memory but views.
class Unshared : public MNN::Execution {
public:
    Unshared(MNN::Backend* b, MNN::Execution* inner) : Execution(b), mInner(inner) { mValid = inner->valid(); }
    MNN::ErrorCode onResize(const std::vector<MNN::Tensor*>& in, const std::vector<MNN::Tensor*>& out) override {
        return mInner->onResize(in, out);
    }
    MNN::ErrorCode onExecute(const std::vector<MNN::Tensor*>& in, const std::vector<MNN::Tensor*>& out) override {
        return mInner->onExecute(in, out);
    }
    int viewOfInput() const override { return mInner->viewOfInput(); }

private:
    std::unique_ptr<MNN::Execution> mInner;
};

// A CPU backend without a memory plan: every buffer to itself, no op in place.
class UnplannedBackend : public MNN::CPUBackend {
public:
    using CPUBackend::CPUBackend;
    MNN::Execution* onCreate(const std::vector<MNN::Tensor*>& inputs, const std::vector<MNN::Tensor*>& outputs,
                             const MNN::Op* op) override {
        MNN::Execution* e = CPUBackend::onCreate(inputs, outputs, op);
        return e == nullptr ? nullptr : new Unshared(this, e);
    }

protected:
    MNN::MemObj* onAcquire(const MNN::Tensor* tensor, StorageType) override {
        return CPUBackend::onAcquire(tensor, DYNAMIC_SEPERATE);
    }
};

class UnplannedRuntime : public MNN::CPURuntime {
public:
    using CPURuntime::CPURuntime;
    MNN::Backend* onCreate(const MNN::BackendConfig*) const override {
        return new UnplannedBackend(this);
    }
};

constexpr MNNForwardType kUnplanned = MNN_FORWARD_USER_0;

struct UnplannedCreator : MNN::RuntimeCreator {
    MNN::Runtime* onCreate(const MNN::Backend::Info& info) const override {
        MNN::Backend::Info cpu = info;
        cpu.type = MNN_FORWARD_CPU;
        return new UnplannedRuntime(cpu);
    }
};

void registerUnplanned() {
    static UnplannedCreator creator;
    MNN::MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU);
    MNN::MNNInsertExtraRuntimeCreator(kUnplanned, &creator);
}

// Input and most tensors: 2 channels of 8^3 floats, U bytes.
const std::vector<int> kShape = {1, 2, 8, 8, 8};
constexpr int64_t U = 2 * 512 * 4;

OpSpec conv(MNN::OpType type, int in, int out, int k, int s) {
    return {type, {in}, {out}, MNN::OpParameter_Convolution3D, [k, s](flatbuffers::FlatBufferBuilder& f) {
                std::vector<float> w(size_t(2 * 2 * k * k * k));
                for (size_t i = 0; i < w.size(); ++i) w[i] = 0.125f * float(int(i % 7) - 3);
                auto common = MNN::CreateConvolution3DCommon(
                    f, f.CreateVector(std::vector<int>{1, 1, 1}), f.CreateVector(std::vector<int>{s, s, s}),
                    f.CreateVector(std::vector<int>{k, k, k}), f.CreateVector(std::vector<int>{0, 0, 0}),
                    MNN::PadMode_CAFFE, 2, 2);
                return MNN::CreateConvolution3D(f, common, f.CreateVector(w),
                                                f.CreateVector(std::vector<float>{0.5f, -0.5f}))
                    .Union();
            }};
}

OpSpec concat(std::vector<int> in, int out) {
    return {MNN::OpType_Concat, in, {out}, MNN::OpParameter_Axis,
            [](flatbuffers::FlatBufferBuilder& f) { return MNN::CreateAxis(f, 1).Union(); }};
}

OpSpec layerNorm(int in, int out) {
    return {MNN::OpType_LayerNorm, {in}, {out}, MNN::OpParameter_LayerNorm, [](flatbuffers::FlatBufferBuilder& f) {
                return MNN::CreateLayerNorm(f, f.CreateVector(std::vector<int>{-1}), 1e-5f).Union();
            }};
}

OpSpec scale(int in, int out) {
    return {MNN::OpType_Scale, {in}, {out}, MNN::OpParameter_Scale, [](flatbuffers::FlatBufferBuilder& f) {
                return MNN::CreateScale(f, 2, f.CreateVector(std::vector<float>{3, -2}),
                                        f.CreateVector(std::vector<float>{1, 0.5f}))
                    .Union();
            }};
}

struct Outcome {
    std::vector<float> out;
    int64_t planned = -1;
    int64_t bound = -1;
    // The graph's least memory, with and without the convolutions' scratch.
    int64_t least = -1, leastTensors = -1;
    int computed = 0;  // commands that run (not views, not folded into their producer)
};

Outcome run(const std::vector<uint8_t>& model, MNNForwardType type) {
    Outcome r;
    std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(model.data(), model.size()),
                                          MNN::Interpreter::destroy);
    MNN::ScheduleConfig config;
    config.type = type;
    config.numThread = 2;
    MNN::Session* s = net->createSession(config);
    int status = -1;
    net->getSessionInfo(s, MNN::Interpreter::RESIZE_STATUS, &status);
    if (status != 0) return r;
    std::vector<float> in(2 * 512);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(int(i % 13) - 6) * 0.25f;
    std::unique_ptr<MNN::Tensor> hostIn(MNN::Tensor::create(kShape, halide_type_of<float>(), in.data(), MNN::Tensor::CAFFE));
    if (!net->getSessionInput(s, nullptr)->copyFromHostTensor(hostIn.get()) || net->runSession(s) != MNN::NO_ERROR) {
        return r;
    }
    std::unique_ptr<MNN::Tensor> hostOut(MNN::Tensor::createHostTensorFromDevice(net->getSessionOutput(s, nullptr), true));
    r.out.assign(hostOut->host<float>(), hostOut->host<float>() + hostOut->elementSize());
    const auto* session = reinterpret_cast<const MNN::Session*>(s);
    r.planned = session->plannedBytes();
    r.bound = session->liveBytesBound();
    if (type == MNN_FORWARD_CPU) {
        r.least = liveBytesLowerBound(net.get(), s);
        r.leastTensors = liveBytesLowerBound(net.get(), s, false);
    }
    for (const auto& p : session->placements()) r.computed += p.isView ? 0 : 1;
    return r;
}

TEST(MemoryPlan, PeaksAtWhatLifetimesAllowAndComputesAsUnplanned) {
    registerUnplanned();
    const auto kConv = MNN::OpType_Convolution3D;
    const auto kDeconv = MNN::OpType_ConvTranspose3D;
    const auto kAdd = MNN::BinaryOpOperation_ADD;
    const struct {
        const char* name;
        std::vector<OpSpec> ops;
        int tensors;
        int64_t planned;  // the tensors' part, the input (kept) included
        int computed;
    } cases[] = {
        // Each ReLU writes over the one before.
        {"chain", {inputOp(0, kShape), reluOp(0, 1, 0.5f), reluOp(1, 2, 0.25f), reluOp(2, 3)}, 4, 2 * U, 4},
        // The skip (t1) stays through the down (U/8) and up path; the sum writes over the up path's output.
        {"skip across down and up",
         {inputOp(0, kShape), reluOp(0, 1, 0.5f), conv(kConv, 1, 2, 1, 2), reluOp(2, 3, 0.25f),
          conv(kDeconv, 3, 4, 2, 2), binaryOp(4, 1, 5, kAdd)},
         6, 3 * U + U / 8, 6},
        // Both producers write into their halves of the result.
        {"concat of two producers", {inputOp(0, kShape), reluOp(0, 1, 0.5f), scale(0, 2), concat({1, 2}, 3)}, 4, 3 * U,
         4},
        // The scale cannot write over t1, which the sum still reads.
        {"in place over an input read later",
         {inputOp(0, kShape), reluOp(0, 1, 0.5f), scale(1, 2), binaryOp(2, 1, 3, kAdd)}, 4, 3 * U, 4},
        // t1 is written again after the first concatenation read it, so it is copied there; the
        // second concatenation holds the first and the rewritten t1 as its slices.
        {"concat input rewritten later, nested concat",
         {inputOp(0, kShape), reluOp(0, 1, 0.25f), scale(0, 2), concat({1, 2}, 3), reluOp(1, 4, 0.5f),
          concat({3, 4}, 5)},
         6, 4 * U, 6},
        // The normalisation stores the scaled and rectified values itself (rows of 8 within channels of 512).
        {"norm, scale and ReLU in one pass", {inputOp(0, kShape), layerNorm(0, 1), scale(1, 2), reluOp(2, 3, 0.125f)}, 4,
         2 * U, 2},
    };
    for (const auto& c : cases) {
        const auto model = buildNet(c.ops, c.tensors, c.tensors - 1);
        const Outcome planned = run(model, MNN_FORWARD_CPU);
        const Outcome unplanned = run(model, kUnplanned);
        ASSERT_FALSE(unplanned.out.empty()) << c.name;
        ASSERT_EQ(planned.out.size(), unplanned.out.size()) << c.name;
        EXPECT_EQ(std::memcmp(planned.out.data(), unplanned.out.data(), planned.out.size() * sizeof(float)), 0)
            << c.name;
        // The arena holds the tensors and the convolutions' scratch in the least memory they allow.
        EXPECT_EQ(planned.leastTensors, c.planned) << c.name;
        EXPECT_EQ(planned.planned, planned.least) << c.name;
        EXPECT_EQ(planned.bound, planned.least) << c.name;
        EXPECT_EQ(planned.computed, c.computed) << c.name;
        EXPECT_GT(unplanned.planned, planned.planned) << c.name;
    }
}

// The planned arena of real networks against the least memory their graphs allow.
TEST(MemoryPlan, ArenaSitsJustAboveTheGraphsLiveBytes) {
    const std::string fixtures = std::string(KORVEX_FIXTURES_DIR) + "/models/";
    const std::string bench = std::string(KORVEX_NETWORKS_DIR) + "/";
    const struct {
        std::string model;
        std::vector<int> shape;
        int slackPercent;  // how far above the graph's live bytes the arena may lie
    } cases[] = {
        {fixtures + "unet_a.mnn", {1, 1, 16, 20, 24}, 5},
        {fixtures + "unet_aniso.mnn", {1, 1, 12, 20, 28}, 5},
        {fixtures + "unet_nonorm.mnn", {1, 1, 8, 8, 8}, 5},
        {bench + "bench_unet16.mnn", {1, 1, 32, 24, 16}, 5},
        // The lowered PReLU (compare, select, multiply): the plan keeps one full tensor more than the
        // graph needs while the select runs.
        {fixtures + "unet_prelu.mnn", {1, 1, 10, 14, 18}, 35},
    };
    for (const auto& c : cases) {
        std::shared_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(c.model.c_str()),
                                              MNN::Interpreter::destroy);
        ASSERT_NE(net, nullptr) << c.model;
        MNN::ScheduleConfig config;
        config.numThread = 2;
        MNN::Session* s = net->createSession(config);
        net->resizeTensor(net->getSessionInput(s, nullptr), c.shape);
        net->resizeSession(s);
        int status = -1;
        net->getSessionInfo(s, MNN::Interpreter::RESIZE_STATUS, &status);
        ASSERT_EQ(status, 0) << c.model;
        const int64_t bound = liveBytesLowerBound(net.get(), s);
        const int64_t planned = reinterpret_cast<const MNN::Session*>(s)->plannedBytes();
        ASSERT_GT(bound, 0) << c.model;
        EXPECT_GE(planned, bound) << c.model;
        EXPECT_LE(planned, bound + bound * c.slackPercent / 100)
            << c.model << ": planned " << planned << " bytes, the graph's live bytes " << bound;
    }
}

}  // namespace
