/*
 * Follows settings from environment variables into a MqgsConfig, from that record into
 * GSRenderOptions, and from the record into the process-wide renderer folders. Variables for the
 * first step come from a map through configFrom, and optionsOf performs the second, so most cases
 * compare one input with one output field. MQGS_GS_OPTS is different: it is read from the process
 * environment while the options are built, so the tests for it set it with ScopedEnv. The folder
 * test changes global state and puts the saved copy back as its last step.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "ext/mqgs/layer/MqgsConfigBuild.h"
#include "moltra/GS/GSGlobals.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

using Env = std::map<std::string, std::string>;

// A name that is not in the map is answered with nullptr and a present one with its text, so a
// case can tell an unset variable from an empty one. The pointers handed out point into vars,
// which outlives the call.
MqgsConfig configFrom(const Env& vars, float aspect = 4.0f / 3.0f, int32_t multiplier = 1) {
    return mqgsConfigFromEnvironment(
        [&](const char* name) -> const char* {
            const auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        },
        aspect, multiplier);
}

// The options start out default-constructed, so a field that neither the record nor MQGS_GS_OPTS
// touches keeps its default.
GSRenderOptions optionsOf(const MqgsConfig& config) {
    GSRenderOptions o;
    mqgsBuildGsOptions(o, config);
    return o;
}

TEST(MqgsConfig, TheRuntimeDefaultsDifferFromTheRecordsOwn) {
    const MqgsConfig record;
    EXPECT_TRUE(record.vsync);
    EXPECT_EQ(record.halfPixelOffset, 4);
    // With no variables at all, the result still differs from a plain MqgsConfig: vsync goes from
    // on to off and halfPixelOffset from 4 to 0. Code that builds a record by hand therefore gets
    // other settings than code that goes through the environment.
    const MqgsConfig c = configFrom({}, 4.0f / 3.0f, 3);
    EXPECT_TRUE(c.disableShaderCache);
    EXPECT_EQ(c.halfPixelOffset, 0);
    EXPECT_EQ(c.downscaleMode, 0);
    EXPECT_FALSE(c.vertexShaderExpand);
    EXPECT_EQ(c.maxQueuedVSyncs, 2);
    EXPECT_FALSE(c.vsync);
    EXPECT_EQ(c.upscaleMultiplier, 3);  // the preset's
    EXPECT_EQ(c.aspectRatio, 0);
    // 16:9 is about 1.78 and gives 1, while 14:9, about 1.56, still gives 0 like 4:3. Only the
    // border unit below tells all three ratios apart.
    EXPECT_EQ(configFrom({}, 16.0f / 9.0f).aspectRatio, 1);
    EXPECT_EQ(configFrom({}, 14.0f / 9.0f).aspectRatio, 0);
    EXPECT_EQ(mqgsBorderWidthUnitFor(16.0f / 9.0f), 16u);
    EXPECT_EQ(mqgsBorderWidthUnitFor(14.0f / 9.0f), 14u);
    EXPECT_EQ(mqgsBorderWidthUnitFor(4.0f / 3.0f), 4u);
}

TEST(MqgsConfig, SwitchesMatchOnlyTheirExactText) {
    struct Case {
        const char* name;
        const char* value;
        bool vsync, fxaa;
        int32_t anisotropy;
    };
    // Each case sets one variable and checks all three fields, so it also shows that a switch
    // leaves the others alone. Near misses fall back to off: "11" is not "1", "4x" is not "4", 3
    // and 32 are not accepted levels, and 99999999999 does not fit in 32 bits.
    const Case cases[] = {
        {"ZOR7_VSYNC", "1", true, false, 0},     {"ZOR7_VSYNC", "11", false, false, 0},
        {"ZOR7_VSYNC", "true", false, false, 0}, {"ZOR7_VSYNC", "", false, false, 0},
        {"ZOR7_AA", "fxaa", false, true, 0},     {"ZOR7_AA", "FXAA", false, false, 0},
        {"ZOR7_AF", "4", false, false, 4},       {"ZOR7_AF", "16", false, false, 16},
        {"ZOR7_AF", "3", false, false, 0},       {"ZOR7_AF", "32", false, false, 0},
        {"ZOR7_AF", "4x", false, false, 0},      {"ZOR7_AF", "-4", false, false, 0},
        {"ZOR7_AF", "", false, false, 0},        {"ZOR7_AF", "99999999999", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        const MqgsConfig config = configFrom({{c.name, c.value}});
        EXPECT_EQ(config.vsync, c.vsync);
        EXPECT_EQ(config.fxaa, c.fxaa);
        EXPECT_EQ(config.maxAnisotropy, c.anisotropy);
    }
}

TEST(MqgsConfig, HiddenRenderScaleNeedsTheProbeAndNoPreset) {
    struct Case {
        Env vars;
        int32_t scale;
    };
    // The scale takes effect only while ZOR7_HIDDEN_PROBE is set, and the third case shows that
    // empty text counts as set. A ZOR7_RESOLUTION preset beats it, and 4 or 12 leave the
    // multiplier at 1.
    const Case cases[] = {
        {{{"ZOR7_TEST_RENDER_SCALE", "2"}}, 1},
        {{{"ZOR7_HIDDEN_PROBE", "1"}, {"ZOR7_TEST_RENDER_SCALE", "2"}}, 2},
        {{{"ZOR7_HIDDEN_PROBE", ""}, {"ZOR7_TEST_RENDER_SCALE", "3"}}, 3},
        {{{"ZOR7_HIDDEN_PROBE", "1"}, {"ZOR7_RESOLUTION", "720p"}, {"ZOR7_TEST_RENDER_SCALE", "2"}}, 1},
        {{{"ZOR7_HIDDEN_PROBE", "1"}, {"ZOR7_TEST_RENDER_SCALE", "4"}}, 1},
        {{{"ZOR7_HIDDEN_PROBE", "1"}, {"ZOR7_TEST_RENDER_SCALE", "12"}}, 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // googletest allows one stderr capture at a time, so each round has to fetch its text
        // before the next one starts.
        testing::internal::CaptureStderr();
        EXPECT_EQ(configFrom(cases[i].vars).upscaleMultiplier, cases[i].scale);
        const std::string err = testing::internal::GetCapturedStderr();
        // The notice appears exactly when the hidden scale was applied; a refused value is dropped
        // silently.
        EXPECT_EQ(err.empty(), cases[i].scale == 1) << err;
        if (cases[i].scale != 1) {
            EXPECT_EQ(err, "[GS] hidden render scale " + std::to_string(cases[i].scale) + "x\n");
        }
    }
}

TEST(MqgsConfig, CacheAndResourcesFolders) {
    // Empty text for the cache folder counts as no folder, so the shader cache stays disabled. A
    // real path both names the folder and enables the cache.
    EXPECT_TRUE(configFrom({{"ORUN_MQGS_CACHE", ""}}).disableShaderCache);
    const MqgsConfig cached = configFrom({{"ORUN_MQGS_CACHE", "/tmp/c"}, {"ORUN_MQGS_RESOURCES", ""}});
    EXPECT_FALSE(cached.disableShaderCache);
    EXPECT_EQ(cached.cacheDir, "/tmp/c");
    EXPECT_EQ(cached.resourcesDir, "");
    EXPECT_EQ(configFrom({{"ORUN_MQGS_RESOURCES", "/r"}}).resourcesDir, "/r");
}

TEST(MqgsConfig, OptionsFromTheRecord) {
    MqgsConfig c;
    // 7 is not a known backend and falls back to Direct3D 11, the same kind that backend 0
    // selects.
    c.backend = 7;
    c.upscaleMultiplier = 0;
    EXPECT_EQ(optionsOf(c).RendererKind, gs_renderer_kind::kDirect3D11);
    EXPECT_EQ(optionsOf(c).UpscaleMultiplier, 1.0f);
    // The multiplier is held between 1 and 8: 0 became 1.0 above, and 12 becomes 8.0 here.
    c.upscaleMultiplier = 12;
    EXPECT_EQ(optionsOf(c).UpscaleMultiplier, 8.0f);
    for (const auto& [backend, kind] : {std::pair{1, gs_renderer_kind::kDirect3D12},
                                        {2, gs_renderer_kind::kVulkan},
                                        {3, gs_renderer_kind::kSoftware},
                                        {0, gs_renderer_kind::kDirect3D11}}) {
        c.backend = backend;
        EXPECT_EQ(optionsOf(c).RendererKind, kind) << backend;
    }

    // SMAA needs the device's FXAA step, on Direct3D 11 only.
    MqgsConfig smaa;
    smaa.smaa = true;
    EXPECT_TRUE(optionsOf(smaa).Fxaa);
    smaa.backend = 1;
    EXPECT_FALSE(optionsOf(smaa).Fxaa);

    // Most of these values lie outside their range and must come back at the nearest limit:
    // filtering 9 becomes 3, anisotropy -3 becomes 0, sharpness 250 becomes 100, offset 7 becomes
    // 5 and deinterlace mode 10 becomes 9. In the crop, -5 and -1 become 0 while the valid 3
    // passes through.
    MqgsConfig odd;
    odd.textureFiltering = 9;
    odd.maxAnisotropy = -3;
    odd.casSharpness = 250;
    odd.halfPixelOffset = 7;
    odd.downscaleMode = -1;
    odd.deinterlaceMode = 10;
    odd.crop = {-5, 3, -1, 2};
    odd.aspectRatio = 1;
    odd.linearPresentSharp = true;
    odd.useSoftwareAdapter = true;
    odd.vertexShaderExpand = true;
    odd.dumpTextures = true;
    const GSRenderOptions o = optionsOf(odd);
    EXPECT_EQ(o.TextureFiltering, 3);
    EXPECT_EQ(o.MaxAnisotropy, 0);
    EXPECT_EQ(o.CasMode, 1);
    EXPECT_EQ(o.CasSharpness, 100);
    EXPECT_EQ(o.TexelOffsetMode, 5);
    EXPECT_EQ(o.TargetDownscaleMode, 0);
    EXPECT_EQ(o.InterlaceMode, 9);
    EXPECT_EQ(o.CropLeft, 0);
    EXPECT_EQ(o.CropTop, 3);
    EXPECT_EQ(o.CropRight, 0);
    // The record and the options number the ratios differently: 0 becomes 2, 1 becomes 3 and 2
    // becomes 0. Copying the number across would select the wrong ratio.
    EXPECT_EQ(o.AspectRatio, 3);
    EXPECT_EQ(o.PresentFilter, 2);
    EXPECT_EQ(o.AdapterName, "Microsoft Basic Render Driver");
    // The flag changes sense on the way: the record says whether to expand, the option whether to
    // disable expanding.
    EXPECT_FALSE(o.DisableVertexShaderExpand);
    EXPECT_TRUE(o.DumpReplaceableTextures && o.ReplacementOptionA && o.ReplacementOptionB && o.ReplacementOptionC);
    EXPECT_EQ(o.OsdLevelA, 0);
    EXPECT_EQ(o.OsdLevelB, 0);
    EXPECT_EQ(optionsOf(MqgsConfig{}).AspectRatio, 2);
    MqgsConfig stretch;
    stretch.aspectRatio = 2;
    stretch.linearPresent = false;
    EXPECT_EQ(optionsOf(stretch).AspectRatio, 0);
    EXPECT_EQ(optionsOf(stretch).PresentFilter, 0);
}

TEST(MqgsConfig, GsOptionListEntriesSetTheirFlags) {
    {
        // The empty entry between the two commas must not stop the parsing, because
        // PCRTCAntiBlur=0 after it still has to take effect.
        const ScopedEnv env{{"MQGS_GS_OPTS", "UserHacks_DrawBuffering=1,,SkipDuplicateFrames,PCRTCAntiBlur=0"}};
        const GSRenderOptions o = optionsOf(MqgsConfig{});
        EXPECT_TRUE(o.UserHacks_DrawBuffering);
        EXPECT_TRUE(o.SkipDuplicateFrames);  // its default: the entry without '=' is skipped
        EXPECT_FALSE(o.PCRTCAntiBlur);
    }
    struct Case {
        const char* list;
        bool drawBuffering;
    };
    // Names are compared with their case. Values count as numbers, so 2 means on and "yes" means
    // off, and when a name is repeated the last entry wins.
    for (const Case& c : {Case{"userhacks_drawbuffering=1", false}, Case{"UserHacks_DrawBuffering=2", true},
                          Case{"UserHacks_DrawBuffering=yes", false},
                          Case{"UserHacks_DrawBuffering=1,UserHacks_DrawBuffering=0", false}}) {
        const ScopedEnv env{{"MQGS_GS_OPTS", c.list}};
        EXPECT_EQ(optionsOf(MqgsConfig{}).UserHacks_DrawBuffering, c.drawBuffering) << c.list;
    }
    // A later entry wins over what the record gave.
    MqgsConfig expand;
    expand.vertexShaderExpand = true;
    const ScopedEnv env{{"MQGS_GS_OPTS", "DisableVertexShaderExpand=1"}};
    EXPECT_TRUE(optionsOf(expand).DisableVertexShaderExpand);
}

TEST(MqgsConfig, FoldersComeFromTheRecordOrTheProgramFolder) {
    // This is a copy of the folders, needed because the setup below overwrites the global record
    // that other code in the process reads.
    const RendererFolders saved = ActiveRendererFolders();
    testing_support::TempDir dir;
    MqgsConfig c;
    c.resourcesDir = (dir / "res").string();
    c.cacheDir = (dir / "cache").string();
    c.disableShaderCache = false;
    mqgsSetupRendererFolders(c);
    // A reference rather than a copy, so the second setup further down shows through the same f.
    RendererFolders& f = ActiveRendererFolders();
    const std::string program(PathUtil::GetDirectory(FsUtil::GetProgramPath()));
    EXPECT_EQ(f.programRoot, program);
    EXPECT_EQ(f.dataRoot, program);
    EXPECT_EQ(f.resources, c.resourcesDir);
    EXPECT_EQ(f.configuredResources, c.resourcesDir);
    EXPECT_EQ(f.cache, c.cacheDir);
    EXPECT_EQ(f.snapshots, PathUtil::Join(program, "snaps"));
    // The test only names the cache folder; the setup has to create it on disk, and the textures
    // folder as well.
    EXPECT_TRUE(FsUtil::DirectoryExists(c.cacheDir.c_str()));
    EXPECT_TRUE(FsUtil::DirectoryExists(f.textures.c_str()));

    MqgsConfig defaults;
    defaults.disableShaderCache = true;
    mqgsSetupRendererFolders(defaults);
    // A record that names no folders gets the ones beside the program, and the values from the
    // first setup must not linger.
    EXPECT_EQ(f.resources, PathUtil::Join(program, "resources"));
    EXPECT_EQ(f.cache, PathUtil::Join(program, "cache"));
    ActiveRendererFolders() = saved;
}

}  // namespace
