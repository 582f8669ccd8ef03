// The conformance fixtures (KORVEX_FIXTURES_DIR): the manifest's entries and their raw float files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace test_fixtures {

// One entry of the manifest; model, input and output are paths into the fixtures' models/.
struct Fixture {
    std::string name, model, input, output;
    std::vector<int> inputShape, outputShape;
    double maxError = 0;
    std::set<std::string> ops;  // op types of the model file
};

// Every entry of the manifest, in its order; empty when it cannot be read.
inline std::vector<Fixture> manifest() {
    const std::string dir = KORVEX_FIXTURES_DIR;
    std::ifstream in(dir + "/manifest.json");
    if (!in) return {};
    const nlohmann::json m = nlohmann::json::parse(in);
    const std::string models = dir + "/models/";
    std::vector<Fixture> out;
    for (const auto& f : m["fixtures"]) {
        Fixture x;
        x.name = f["name"];
        x.model = models + f["model"].get<std::string>();
        x.input = models + f["input"].get<std::string>();
        x.output = models + f["output"].get<std::string>();
        x.inputShape = f["input_shape"].get<std::vector<int>>();
        x.outputShape = f["output_shape"].get<std::vector<int>>();
        x.maxError = f["max_abs_error"];
        for (const auto& op : f["ops"].items()) x.ops.insert(op.key());
        out.push_back(std::move(x));
    }
    return out;
}

// The entry named `name`; a test failure and an empty entry when there is none.
inline Fixture fixture(const std::string& name) {
    for (const Fixture& f : manifest())
        if (f.name == name) return f;
    ADD_FAILURE() << "no fixture " << name;
    return {};
}

// A raw little-endian float32 file.
inline std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

}  // namespace test_fixtures
