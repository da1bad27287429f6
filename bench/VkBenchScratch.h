#pragma once

// The folders a Vulkan benchmark's device needs: a private runtime folder, a resources folder with the
// repository's shaders and a cache folder, all below one temporary folder removed at the end. The program
// defines CORVANE_SHADER_DIR.

#include <filesystem>

#include "bench/BenchScratch.h"
#include "ext/mqgs/RendererFolders.h"

namespace bench {

class VkScratch {
public:
    explicit VkScratch(const char* name) : m_root(MakeScratchRoot(name)) {
        namespace fs = std::filesystem;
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
