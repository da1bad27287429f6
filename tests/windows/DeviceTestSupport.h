#pragma once

// The device tests' helpers: a compiler stand-in that records every compile of a device, and a set-up of a
// device on a folder of shaders.

#include <map>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/DX11/GSDevice11.h"

namespace windows_test {

struct RecordedCompile {
    std::string entry;
    std::string target;
    std::vector<std::pair<std::string, std::string>> defines;  // empty for none
    bool hasDefines = false;

    std::string define(const std::string& name) const;  // "" when absent
};

// Records each compile of the device's shader cache, then compiles with Wine's compiler unless the entry point
// is scripted to fail (E_FAIL with an error text) or to warn.
class RecordingCompiler {
public:
    explicit RecordingCompiler(GSDevice11& device);

    std::vector<RecordedCompile> compiles;
    std::map<std::string, std::string> failures;  // entry point -> error text
    std::map<std::string, std::string> warnings;  // entry point -> warning text
};

}  // namespace windows_test
