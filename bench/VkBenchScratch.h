#pragma once

// The folders a Vulkan benchmark's device needs: a private runtime folder, a resources folder with the
// repository's shaders and a cache folder, all below one temporary folder removed at the end. The program
// defines CORVANE_SHADER_DIR.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "ext/mqgs/RendererFolders.h"

namespace bench {

class VkScratch {
public:
    explicit VkScratch(const char* name) {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        m_root = mkdtemp(pattern.data());
        namespace fs = std::filesystem;
        fs::create_directories(m_root / "runtime");
        chmod((m_root / "runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
        fs::create_directories(m_root / "resources");
        fs::copy(CORVANE_SHADER_DIR, m_root / "resources/shaders", fs::copy_options::recursive);
        ActiveRendererFolders().resources = (m_root / "resources").string();
        fs::create_directories(m_root / "cache");
        ActiveRendererFolders().cache = (m_root / "cache").string();
    }
    ~VkScratch() { std::filesystem::remove_all(m_root); }
    VkScratch(const VkScratch&) = delete;
    VkScratch& operator=(const VkScratch&) = delete;
    const std::filesystem::path& root() const { return m_root; }

private:
    std::filesystem::path m_root;
};

}  // namespace bench
