// The kernel programs embedded at build time, by program name, with their MD5 digests.
#pragma once

#include <map>
#include <string>

namespace MNN {
extern const std::map<std::string, std::string> OpenCLProgramMap;
extern const std::map<std::string, std::string> OpenCLProgramMd5Map;
}  // namespace MNN
