// The shader cache folder the two builds share: the Windows program's first case makes a device over it and
// compiles the fixture shaders into it with Wine's compiler; the Linux program's case, run after the Windows
// program, makes its device over the same folder and finds every shader there, with no compiler. The folder is
// CORVANE_D3D12_SHARED_CACHE (set by the tests' registrations; without it the case is skipped).

#include <cstdlib>
#include <filesystem>

#include "ext/mqgs/RendererFolders.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12FixtureShaders.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;
using d3d12_test::UnderWine;

// The folder as this program names it (a Z: path under Wine).
std::string sharedFolder() {
    const char* value = std::getenv("CORVANE_D3D12_SHARED_CACHE");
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

class D3D12SharedCache : public D3D12Test {};

TEST_F(D3D12SharedCache, TheWindowsBuildFillsTheFolderAndTheLinuxBuildReadsIt) {
    const std::string folder = sharedFolder();
    if (folder.empty()) GTEST_SKIP() << "CORVANE_D3D12_SHARED_CACHE names no folder";
    if (UnderWine()) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "d3d12_shaders_sm51.idx") || UnderWine())
        << "the Windows program fills " << folder << " first";
    ActiveRendererFolders().cache = folder;
    ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    EXPECT_FALSE(HasLine("no HLSL compiler"));

    GSShaderCache12& cache = device->ShaderCache();
    const D3D_SHADER_MACRO defines[] = {{"DX12", "1"}, {nullptr, nullptr}};
    for (const auto& [kind, entry] : {std::pair{gs_shader_kind::kVertex, "vs_main"},
                                      std::pair{gs_shader_kind::kPixel, "ps_main"}}) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(cache.GetShaderBlob(kind, d3d12_test::kFixtureSource, defines, entry));
    }
    EXPECT_EQ(cache.ShaderEntryCount(), 2u);
    EXPECT_FALSE(HasLine("no HLSL compiler"));
}

}  // namespace
