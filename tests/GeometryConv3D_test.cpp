// The geometry switches: read once, before the first registration; only a leading '1' keeps an op whole.
// Each case runs in a fresh child process, since the library reads the switches once per process.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/Backend.hpp"
#include "core/GeometryComputer.hpp"

namespace {

// Exit status of the child: bit 0 set when Convolution3D is lowered, bit 1 when ConvTranspose3D is.
int lowered(const char* conv, const char* deconv, bool changeAfter = false) {
    pid_t pid = fork();
    if (pid == 0) {
        if (conv != nullptr) setenv("VELOR_DISABLE_GEOM_CONV3D", conv, 1); else unsetenv("VELOR_DISABLE_GEOM_CONV3D");
        if (deconv != nullptr) setenv("VELOR_DISABLE_GEOM_DECONV3D", deconv, 1); else unsetenv("VELOR_DISABLE_GEOM_DECONV3D");
        MNN::MNNGetExtraRuntimeCreator(MNN_FORWARD_CPU);
        if (changeAfter) {
            // Changing the switches later has no effect.
            setenv("VELOR_DISABLE_GEOM_CONV3D", "1", 1);
            setenv("VELOR_DISABLE_GEOM_DECONV3D", "1", 1);
            MNN::GeometryComputer::init();
        }
        const int bits = (MNN::GeometryComputer::search(MNN::OpType_Convolution3D) != nullptr ? 1 : 0) |
                         (MNN::GeometryComputer::search(MNN::OpType_ConvTranspose3D) != nullptr ? 2 : 0);
        _exit(bits);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GeometrySwitch, OnlyALeadingOneKeepsTheOpWhole) {
    const struct {
        const char* conv;
        const char* deconv;
        int expect;
    } cases[] = {
        {nullptr, nullptr, 3},  // unset: both lowered, as by default
        {"1", "1", 0},          // the engine's setting: both whole
        {"1", "0", 2},          // deconv switch "0": only ConvTranspose3D lowered
        {"0", "1", 1},
        {"true", "", 3},        // "true" and empty are off
        {"1x", "10", 0},        // a leading '1' is on
        {" 1", "yes", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowered(c.conv, c.deconv), c.expect)
            << "conv=" << (c.conv ? c.conv : "(unset)") << " deconv=" << (c.deconv ? c.deconv : "(unset)");
    }
}

TEST(GeometrySwitch, IsReadOnlyOnce) { EXPECT_EQ(lowered("0", "0", true), 3); }

}  // namespace
