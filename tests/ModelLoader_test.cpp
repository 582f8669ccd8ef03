// Model loading: hostile, truncated and unsupported files give a null interpreter and one clear message.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/mnn_test_models.hpp"

namespace {

using namespace mnntest;

// Reads the whole fixture file from the models folder under the fixtures directory into a byte
// vector.
std::vector<uint8_t> fixtureBytes(const std::string& name) {
    std::ifstream f(std::string(KORVEX_FIXTURES_DIR) + "/models/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Loads the bytes; returns whether an interpreter came back and what was printed on standard error.
bool load(const std::vector<uint8_t>& bytes, std::string* message) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured only around creation, so the message comes from the loader alone.
    MNN::Interpreter* net = MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size());
    *message = ::testing::internal::GetCapturedStderr();
    MNN::Interpreter::destroy(net);
    return net != nullptr;
}

TEST(ModelLoader, AcceptsAReferenceModel) {
    std::string msg;
    EXPECT_TRUE(load(fixtureBytes("unet_prelu.mnn"), &msg)) << msg;
    // A good model loads with nothing printed.
    EXPECT_EQ(msg, "");
}

TEST(ModelLoader, MissingFileNamesTheFile) {
    ::testing::internal::CaptureStderr();
    // The error text must contain the path that was asked for.
    EXPECT_EQ(MNN::Interpreter::createFromFile("/nonexistent/fold_9.mnn"), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("/nonexistent/fold_9.mnn"), std::string::npos);
}

TEST(ModelLoader, RefusesDamagedBuffers) {
    const std::vector<uint8_t> good = fixtureBytes("unet_nonorm.mnn");
    // At least 1000 bytes, so the edits below, up to offset 63, and both truncations fall inside
    // real data.
    ASSERT_GT(good.size(), 1000u);
    std::vector<uint8_t> rootPastEnd = good;
    // A flatbuffer begins with a 32-bit little-endian root offset; setting its three low bytes to
    // 0xff makes it at least 16777215.
    rootPastEnd[0] = rootPastEnd[1] = rootPastEnd[2] = 0xff;
    std::vector<uint8_t> vtableGarbage = good;
    // XOR with 0x5a scrambles the 60 bytes that follow the root offset.
    for (size_t i = 4; i < 64; ++i) vtableGarbage[i] ^= 0x5a;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"four bytes", {1, 2, 3, 4}},
        {"truncated to half", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
        {"truncated to 90%", std::vector<uint8_t>(good.begin(), good.begin() + good.size() * 9 / 10)},
        {"root offset past the end", rootPastEnd},
        {"scrambled header", vtableGarbage},
        {"text", std::vector<uint8_t>(400, 'a')},
    };
    // Every damaged buffer must give no interpreter and a message containing "cannot load model".
    for (const auto& c : cases) {
        std::string msg;
        EXPECT_FALSE(load(c.bytes, &msg)) << c.what;
        EXPECT_NE(msg.find("cannot load model"), std::string::npos) << c.what << ": " << msg;
    }
}

// Each graph is a well-formed flatbuffer that breaks a rule the loader checks, and the expected
// fragment names what was found: the op type by number and name, a tensor index beyond the
// declared count, a read before a write, a second write, no Input op, a Const without data, or too
// many elements.
TEST(ModelLoader, RefusesGraphsItCannotRun) {
    const struct {
        const char* what;
        std::vector<OpSpec> ops;
        int tensors;
        const char* expect;
    } cases[] = {
        {"unsupported type", {inputOp(0, {1, 1, 2, 2, 2}), {MNN::OpType_Eltwise, {0}, {1}}}, 2, "22 (Eltwise)"},
        {"unknown type", {inputOp(0, {1, 1, 2, 2, 2}), {static_cast<MNN::OpType>(9999), {0}, {1}}}, 2,
         "9999 (unknown)"},
        {"index out of range", {inputOp(0, {1, 4}), reluOp(5, 1)}, 2, "out of range"},
        {"read before written", {inputOp(0, {1, 4}), reluOp(1, 2), reluOp(0, 1)}, 3, "before it is written"},
        {"written twice", {inputOp(0, {1, 4}), reluOp(0, 1), reluOp(0, 1)}, 2, "already written"},
        {"no input op", {constOp(0, {2}, {1, 2}), reluOp(0, 1)}, 2, "no Input"},
        {"const without blob", {inputOp(0, {1, 4}), {MNN::OpType_Const, {}, {1}}}, 2, "lacks its parameter"},
        {"input of 2^90 elements", {inputOp(0, {1, 1, 1 << 30, 1 << 30, 1 << 30}), reluOp(0, 1)}, 2,
         "op 0 'op0' (Input) declares dimensions 1x1x1073741824x1073741824x1073741824: more than 2^40 elements"},
        {"input just past 2^40 elements", {inputOp(0, {-1, 1, 1 << 20, 1 << 20, 2}), reluOp(0, 1)}, 2,
         "declares dimensions -1x1x1048576x1048576x2: more than 2^40"},
        {"const whose count wraps", {inputOp(0, {1, 4}), constOp(1, {1 << 30, 1 << 30, 1 << 30, 1 << 30}, {1})}, 2,
         "op 1 'op1' (Const) declares dimensions 1073741824x1073741824x1073741824x1073741824"},
        {"negative const dimension", {inputOp(0, {1, 4}), constOp(1, {-2, 1}, {1})}, 2,
         "op 1 'op1' (Const) declares the negative dimension -2"},
    };
    // Three dimensions of 2^30 give 2^90; 2^20 * 2^20 * 2 is 2^41 beside the -1; four dimensions
    // of 2^30 reach 2^120, past 64 bits, so that message names the dimensions rather than a count.
    for (const auto& c : cases) {
        std::string msg;
        EXPECT_FALSE(load(buildNet(c.ops, c.tensors, 1), &msg)) << c.what;
        EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": " << msg;
    }
}

}  // namespace
