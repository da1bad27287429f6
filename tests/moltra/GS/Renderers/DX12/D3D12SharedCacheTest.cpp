// The shader cache folder the two builds share: the Windows program's first case makes a device over it and
// compiles the fixture shaders into it with Wine's compiler; the Linux program's case, run after the Windows
// program, makes its device over the same folder and finds every shader there, with no compiler. The folder is
// CORVANE_D3D12_SHARED_CACHE (set by the tests' registrations; without it the case is skipped). Both pairs are
// filled: without and with the debug option.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12FixtureShaders.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TfxCorpus.h"

namespace {

using d3d12_test::D3D12Test;
using d3d12_test::UnderWine;

class D3D12SharedCache : public D3D12Test {};

TEST_F(D3D12SharedCache, TheWindowsBuildFillsTheFolderAndTheLinuxBuildReadsIt) {
    const std::string folder = d3d12_test::SharedCacheFolder();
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
    // Every utility pipeline but the six this compiler refuses (the four DATM marks, the weave and FXAA), each
    // named once; the Linux build leaves out the same ones, whose bytecode the folder lacks.
    EXPECT_EQ(device->UtilityPipelineCount(), 105u - 6u);
    EXPECT_EQ(CountLines("unavailable with this compiler"), 6u);
    for (const char* entry :
         {"ps_datm1", "ps_datm0", "ps_datm1_rta_correction", "ps_datm0_rta_correction", "ps_main0", "fxaa"})
        EXPECT_TRUE(HasLine(std::string("D3D12: pipeline '") + entry + "' unavailable with this compiler")) << entry;

    GSShaderCache12& cache = device->ShaderCache();
    const size_t utilityShaders = cache.ShaderEntryCount();
    const D3D_SHADER_MACRO defines[] = {{"DX12", "1"}, {nullptr, nullptr}};
    for (const char* source : {d3d12_test::kFixtureSource, d3d12_test::kRootConstantsSource})
        for (const auto& [kind, entry] : {std::pair{gs_shader_kind::kVertex, "vs_main"},
                                          std::pair{gs_shader_kind::kPixel, "ps_main"}}) {
            SCOPED_TRACE(entry);
            EXPECT_TRUE(cache.GetShaderBlob(kind, source, defines, entry));
        }
    EXPECT_EQ(cache.ShaderEntryCount(), UnderWine() ? utilityShaders + 4 : utilityShaders);
    EXPECT_FALSE(HasLine("no HLSL compiler"));

    // The debug option's pair ("_debug") is filled and read the same way.
    ShutdownDevice();
    ActiveGSOptions.UseDebugDevice = true;
    ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "d3d12_shaders_sm51_debug.idx"));
    EXPECT_EQ(device->UtilityPipelineCount(), 105u - 6u);
    EXPECT_FALSE(HasLine("no HLSL compiler"));

    // The hardware-draw corpus over the real tfx.fx: Windows compiles what its compiler accepts and names those
    // selectors in "tfx_corpus.txt"; Linux finds the shaders of exactly those.
    ShutdownDevice();
    ActiveGSOptions.UseDebugDevice = false;
    UseTfxSource();
    ASSERT_TRUE(CreateDevice([](GSDevice12& d) { d.TestControls().recordPipelines = true; }));
    std::string accepted;
    for (const d3d12_test::TfxCorpusEntry& entry : d3d12_test::TfxPipelineCorpus()) {
        device->TestControls().lastHWPipelineDesc.reset();
        device->CreateHWPipeline(entry.selector);
        if (device->TestControls().lastHWPipelineDesc) accepted += std::string(entry.name) + "\n";
    }
    const std::filesystem::path list = std::filesystem::path(folder) / "tfx_corpus.txt";
    if (UnderWine()) {
        std::ofstream(list, std::ios::binary) << accepted;
        // The plain draw at least: without it no hardware draw runs on either runtime.
        EXPECT_NE(accepted.find("plain\n"), std::string::npos) << accepted;
    } else {
        std::ifstream in(list, std::ios::binary);
        const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(accepted, expected);
    }

    // The recorded draws of the Vulkan device, drawn once each under Wine (as the replay draws them: no texture
    // barriers) to compile their shaders into the folder; the draws whose passes all have a pipeline are named in
    // the replay list. Wine's runtime does not sample through descriptor tables, so nothing is read back here.
    if (!UnderWine()) return;
    std::vector<std::string> errors;
    const std::vector<testing_support::CapturedDraw> draws = d3d12_test::RecordedDraws(errors);
    EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
    std::ofstream replayList(std::filesystem::path(folder) / d3d12_test::kReplayListFile, std::ios::binary);
    if (draws.empty()) return;
    ShutdownDevice();
    ActiveGSOptions.DeviceFeatureOverrideA = 0;
    ASSERT_TRUE(CreateDevice());
    size_t listed = 0;
    for (const testing_support::CapturedDraw& draw : draws) {
        if (d3d12_test::OutsideThisDevice(draw, *device)) continue;
        const d3d12_test::RecordedDrawReplay replay = d3d12_test::ReplayRecordedDraw(
            *device, draw, [](GSTexture&, int32_t) { return std::vector<uint8_t>{}; });
        if (replay.outcome != d3d12_test::ReplayOutcome::kDrawn) continue;
        replayList << draw.name << "\n";
        ++listed;
    }
    std::cout << draws.size() << " recorded draws, " << listed << " with every pipeline\n";
    EXPECT_GT(listed, draws.size() / 2);
}

}  // namespace
