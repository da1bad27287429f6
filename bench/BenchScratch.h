#pragma once

// The temporary folder a GPU benchmark's device works below: made under /tmp with the name given, with a private
// runtime folder (mode 0700) that XDG_RUNTIME_DIR then names.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace bench {

inline std::filesystem::path MakeScratchRoot(const char* name) {
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern.data());
    std::filesystem::create_directories(root / "runtime");
    chmod((root / "runtime").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    return root;
}

}  // namespace bench
