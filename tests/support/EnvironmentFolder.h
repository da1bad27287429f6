#pragma once

// A folder that a test's registration names in an environment variable, as this program names it: a Windows
// program under Wine reads a Linux path through the Z: drive. Empty when the variable is unset or empty.

#include <cstdlib>
#include <string>

namespace testing_support {

inline std::string FolderFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return {};
    std::string folder = value;
#if defined(_WIN32)
    if (folder.front() == '/') {
        for (char& c : folder)
            if (c == '/') c = '\\';
        folder = "Z:" + folder;
    }
#endif
    return folder;
}

}  // namespace testing_support
