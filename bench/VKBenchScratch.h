#pragma once

// What a Vulkan device bench stands on: a private runtime folder, the repository's shaders as the renderer's
// resources (the device compiles its pipelines from them at creation) and a cache folder of its own, all removed
// at the end. The program defines CORVANE_SOURCE_DIR.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "ext/mqgs/RendererFolders.h"

namespace bench {

class VKScratch {
public:
    explicit VKScratch(const char* name) {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        m_root = mkdtemp(pattern.data());
        namespace fs = std::filesystem;
        fs::create_directories(m_root / "runtime");
        chmod((m_root / "runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
        fs::create_directories(m_root / "resources");
        fs::copy(fs::path(CORVANE_SOURCE_DIR) / "shaders", m_root / "resources/shaders", fs::copy_options::recursive);
        fs::create_directories(m_root / "cache");
        ActiveRendererFolders().resources = (m_root / "resources").string();
        ActiveRendererFolders().cache = (m_root / "cache").string();
    }
    ~VKScratch() { std::filesystem::remove_all(m_root); }
    VKScratch(const VKScratch&) = delete;
    VKScratch& operator=(const VKScratch&) = delete;

private:
    std::filesystem::path m_root;
};

}  // namespace bench
