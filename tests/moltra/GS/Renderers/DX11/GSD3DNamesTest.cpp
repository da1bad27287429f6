/*
 * Pins down the pure lookups behind the Direct3D renderers (shader model names and profiles,
 * renderer choice by vendor, adapter naming, DXC arguments) and the text files that report failed
 * shader compiles. Most checks are tables of inputs and exact results. The report test differs: it
 * changes the process-wide renderer folders and depends on a running report number, so it restores
 * the folder and counts from the number it finds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/FsUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/Renderers/DX11/GSD3DNames.h"
#include "tests/support/TempDir.h"

TEST(D3DNames, ShaderModelsNameTheirTargetsAndFiles) {
    struct Case {
        uint32_t model;
        const char* name;
        const char* pixel;
        const char* vertex;
        bool dxc;
    };
    // DXC starts at 0x65: the 0x60 and 0x64 rows fall back to the 5.1 name and profiles. An
    // unknown model such as 0x30 is named "unk" but still gets the 5.1 profiles, so the name and
    // the profile have separate defaults.
    const Case cases[] = {
        {0x40, "sm40", "ps_4_0", "vs_4_0", false}, {0x41, "sm41", "ps_4_1", "vs_4_1", false},
        {0x50, "sm50", "ps_5_0", "vs_5_0", false}, {0x51, "sm51", "ps_5_1", "vs_5_1", false},
        {0x60, "sm51", "ps_5_1", "vs_5_1", false}, {0x64, "sm51", "ps_5_1", "vs_5_1", false},
        {0x65, "sm65", "ps_6_5", "vs_6_5", true},  {0x30, "unk", "ps_5_1", "vs_5_1", false},
    };
    for (const Case& c : cases) {
        // The trace prints the model in decimal, so a failure at 0x65 shows as 101.
        SCOPED_TRACE(c.model);
        EXPECT_STREQ(ShaderModelName(c.model), c.name);
        EXPECT_STREQ(ShaderTargetProfile(c.model, gs_shader_kind::kPixel), c.pixel);
        EXPECT_STREQ(ShaderTargetProfile(c.model, gs_shader_kind::kVertex), c.vertex);
        EXPECT_EQ(ShaderModelUsesDxc(c.model), c.dxc);
    }
    EXPECT_STREQ(ShaderTargetProfile(0x65, gs_shader_kind::kCompute), "cs_6_5");
    EXPECT_EQ(ShaderModelForFeatureLevel(d3d_value::kFeatureLevel11_1), 0x50u);
    EXPECT_EQ(ShaderModelForFeatureLevel(d3d_value::kFeatureLevel10_1), 0x41u);
    // Level 12_0 has no entry in this mapping and gives 0, which callers have to tell apart from a
    // real model.
    EXPECT_EQ(ShaderModelForFeatureLevel(d3d_value::kFeatureLevel12_0), 0u);
    EXPECT_EQ(ShaderCompileFlags(false), 0x8000u);
    EXPECT_EQ(ShaderCompileFlags(true), 0x400005u);
}

TEST(D3DNames, AutoRendererTakesTheVendorAndFeatureLevel) {
    struct Case {
        const char* why;
        uint32_t vendor;
        uint32_t level;
        uint8_t kind;
        bool probes;
    };
    // At 11_0 only the NVIDIA row gets kind 12, while AMD and Intel get 3. At 12_0 the known
    // vendors get 15, but an unknown vendor stays at 3 whatever its level would allow, and its
    // level is not probed.
    const Case cases[] = {
        {"NVIDIA at 11_0", 0x10DE, 0xb000, 12, true},          {"NVIDIA at 12_0", 0x10DE, 0xc000, 15, true},
        {"NVIDIA at 10_0", 0x10DE, 0xa000, 3, true},           {"AMD at 11_0", 0x1002, 0xb000, 3, true},
        {"AMD (second id) at 12_0", 0x1022, 0xc000, 15, true}, {"Intel at 11_0", 0x8086, 0xb000, 3, true},
        {"Intel Arc at 12_0", 0x163C, 0xc000, 15, true},       {"unknown vendor", 0x1AF4, 0xc000, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(AutoRendererKindFor(c.vendor, c.level), c.kind);
        EXPECT_EQ(AutoRendererProbesFeatureLevel(c.vendor), c.probes);
    }
    // Intel is recognised by more than one id: 0x8087 here, besides 0x8086 and 0x163C in the
    // table.
    EXPECT_EQ(ClassifyVendorId(0x8087), gs_gpu_vendor::kIntel);
    EXPECT_EQ(ClassifyVendorId(0x10DE), gs_gpu_vendor::kNvidia);
    EXPECT_EQ(ClassifyVendorId(0x1022), gs_gpu_vendor::kAmd);
}

TEST(D3DNames, AdaptersOfOneNameAreNumberedInOrder) {
    std::vector<GSAdapterEntry> seen;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back(MakeAdapterNameUnique("GPU X", seen));
        // The entry stores the name already made unique, so the next round sees it as taken: the
        // third "GPU X" finds both the plain name and "(2)" in the list and becomes "(3)".
        seen.push_back(GSAdapterEntry{names.back(), {}});
    }
    EXPECT_EQ(names, (std::vector<std::string>{"GPU X", "GPU X (2)", "GPU X (3)"}));
    // A name already taken by a numbered one is numbered past it.
    EXPECT_EQ(MakeAdapterNameUnique("GPU Y", {GSAdapterEntry{"GPU Y", {}}, GSAdapterEntry{"GPU Y (2)", {}}}),
              "GPU Y (3)");
}

TEST(D3DNames, FeatureLevelNames) {
    EXPECT_STREQ(FeatureLevelName(0xa000), "D3D_FEATURE_LEVEL_10_0");
    EXPECT_STREQ(FeatureLevelName(0xb000), "D3D_FEATURE_LEVEL_11_0");
    EXPECT_STREQ(FeatureLevelName(0xb100), "D3D_FEATURE_LEVEL_11_1");
    EXPECT_STREQ(FeatureLevelName(0xa100), "Unknown Feature Level");
}

TEST(D3DNames, DxcArgumentsFollowDefinesEntryTargetAndMode) {
    // The entry with a null name ends the list, as no length is passed.
    const ShaderMacroEntry defines[] = {{"A", "1"}, {"B", "two"}, {nullptr, nullptr}};
    EXPECT_EQ(DxcArguments(gs_shader_kind::kPixel, false, defines, "main"),
              (std::vector<std::string>{"-DA=1", "-DB=two", "-E", "main", "-T", "ps_6_5", "-O3", "-Qstrip_reflect"}));
    const ShaderMacroEntry none[] = {{nullptr, nullptr}};
    // Without defines and with a null entry point, both -D and -E are left out. Debug mode
    // replaces -O3 and -Qstrip_reflect by the four debug arguments.
    EXPECT_EQ(DxcArguments(gs_shader_kind::kCompute, true, none, nullptr),
              (std::vector<std::string>{"-T", "cs_6_5", "-Od", "-Zi", "-Zss", "-Qembed_debug"}));
}

TEST(D3DNames, BadShaderReportsAreNumberedFilesInTheDataFolder) {
    const testing_support::TempDir folder;
    RendererFolders& folders = ActiveRendererFolders();
    // The folders object is shared by the whole process, so the old root is kept and put back once
    // both reports are written. The files are read through the temporary folder's own path, which
    // the restore does not affect.
    const std::string kept = folders.dataRoot;
    folders.dataRoot = folder.path().string();
    // Asking for the number does not use it up: the next report is written under this same number.
    // Working relative to it lets the test pass when earlier code in the process has already
    // reported shaders.
    const int first = NextBadShaderNumber();
    const ShaderMacroEntry defines[] = {{"A", "1"}, {"B", "2"}, {nullptr, nullptr}};
    ReportBadShader("float4 main();", "ps_5_1", -2147467263, "error X1: bad", defines);
    const ShaderMacroEntry none[] = {{nullptr, nullptr}};
    ReportBadShader("second", "vs_4_0", -1, "", none);
    folders.dataRoot = kept;

    const auto read = [&](int n) {
        return FsUtil::ReadTextFile((folder / fmt::format("moltra_bad_shader_{}.txt", n)).string().c_str());
    };
    EXPECT_EQ(read(first), std::optional<std::string>("float4 main();\n\nCompile as ps_5_1 failed: -2147467263\n"
                                                      "error X1: bad\n#define A 1\n#define B 2\n"));
    // Empty error text still leaves its own line break, hence the two at the end, and an empty
    // define list adds nothing after it.
    EXPECT_EQ(read(first + 1), std::optional<std::string>("second\n\nCompile as vs_4_0 failed: -1\n\n"));
    EXPECT_EQ(NextBadShaderNumber(), first + 2);
}
