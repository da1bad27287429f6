#pragma once

#include <string>
#include <vector>

#include "tests/support/RunProcess.h"

// Paths of the cross-built fixtures and the tools the tests compare against.
namespace rekast::testing {

inline std::string fixture(const std::string& name) {
    return std::string(REKASTSCAN_FIXTURES) + "/" + name;
}

// Standard output of a tool run; fails the calling test when the tool does not exit with 0.
std::string toolOutput(const std::vector<std::string>& argv);

}  // namespace rekast::testing
