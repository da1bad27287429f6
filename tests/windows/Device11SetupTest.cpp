// GSDevice11 set-up and teardown on Wine's Direct3D 11, with the fixture's shaders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/FsUtil.h"
#include "common/TextUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSCrtPresets.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/windows/DeviceTestSupport.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using windows_test::RecordedCompile;

// The fixture's shaders copied into a folder of the test's own, so that one file can be broken.
std::string copyOfResources(const testing_support::TempDir& folder) {
    // The copy lies inside the given folder and is usable only while that folder exists. The
    // recursive option does not overwrite, so a second copy into the same folder would throw on
    // the files already there.
    const std::filesystem::path copy = folder / "resources";
    std::filesystem::copy(windows_test::DeviceResources(), copy, std::filesystem::copy_options::recursive);
    return copy.string();
}

// Returns pointers into the given vector, so they hold only until another compile is recorded
// there, which may move its elements. The match is by prefix: "vs_main" also finds
// "vs_main_expand".
std::vector<const RecordedCompile*> compilesOf(const std::vector<RecordedCompile>& all, std::string_view prefix) {
    std::vector<const RecordedCompile*> found;
    for (const RecordedCompile& c : all)
        if (c.entry.starts_with(prefix)) found.push_back(&c);
    return found;
}

// The set-up of one device with the cache off, so that every shader is compiled (and recorded).
class Device11Setup : public testing::Test {
protected:
    // The order matters: the cache is switched off and the recorder attached before
    // InitializeDevice, which compiles the fixed shaders, or their compiles would be missing from
    // the record. The log lines are copied out before the capture is deleted. The tests share this
    // one device and its growing list of compiles.
    static void SetUpTestSuite() {
        s_environment = new windows_test::RendererEnvironment;
        ActiveGSOptions.DisableShaderCache = 1;
        s_log = new gs_test::LogCapture;
        s_device = new GSDevice11;
        s_compiler = new windows_test::RecordingCompiler(*s_device);
        s_initialized = s_device->InitializeDevice(gs_vsync_mode::kFifo, false);
        s_lines = gs_test::LogCapture::lines();
        delete s_log;
    }
    // The recorder was built on the device, so it goes after the shutdown but before the device it
    // refers to.
    static void TearDownTestSuite() {
        s_device->ShutdownDevice();
        delete s_compiler;
        delete s_device;
        delete s_environment;
    }

    static windows_test::RendererEnvironment* s_environment;
    static gs_test::LogCapture* s_log;
    static GSDevice11* s_device;
    static windows_test::RecordingCompiler* s_compiler;
    static bool s_initialized;
    static std::vector<std::string> s_lines;
};

windows_test::RendererEnvironment* Device11Setup::s_environment;
gs_test::LogCapture* Device11Setup::s_log;
GSDevice11* Device11Setup::s_device;
windows_test::RecordingCompiler* Device11Setup::s_compiler;
bool Device11Setup::s_initialized;
std::vector<std::string> Device11Setup::s_lines;

}  // namespace

TEST_F(Device11Setup, ComesUpOnWinesAdapterAtFeatureLevel11_1) {
    // The capture is gone by now, so a failure prints the lines saved from the initialisation.
    ASSERT_TRUE(s_initialized) << testing::PrintToString(s_lines);
    // 0xb100 is D3D_FEATURE_LEVEL_11_1.
    EXPECT_EQ(s_device->FeatureLevel(), 0xb100u);
    EXPECT_EQ(s_device->name, "NVIDIA GeForce GTX 470");
    EXPECT_NE(std::find(s_lines.begin(), s_lines.end(), "D3D11: Adapter: NVIDIA GeForce GTX 470"), s_lines.end());
    EXPECT_FALSE(s_device->HasSwapChain());  // no window was handed over
    ASSERT_TRUE(s_device->PlaceholderTarget());
    EXPECT_EQ(s_device->PlaceholderTarget()->usage, 14);
    // Shader model 5.0, with the major version in the high digit; the compiles recorded below
    // accordingly target ps_5_0.
    EXPECT_EQ(s_device->ShaderCache().ShaderModel(), 0x50u);
}

TEST_F(Device11Setup, CompilesTheConvertShadersRowByRowWithTheirMacros) {
    std::vector<const RecordedCompile*> rows;
    // Picks the convert shaders out of all recorded compiles by the macros they are given. The
    // order of compilation is kept, so the position in rows is also the row in the descriptor
    // table.
    for (const RecordedCompile& c : s_compiler->compiles)
        if (c.target == "ps_5_0" && c.define("PRIMID_MAX") == "16777215" && !c.define("HAS_BILN").empty())
            rows.push_back(&c);
    // Fatal, because the checks below index rows by fixed numbers, up to row 72.
    ASSERT_EQ(rows.size(), 73u);
    const std::vector<uint32_t> descriptors = GSDevice11ConvertShaderRows();
    for (size_t row = 0; row < rows.size(); ++row) {
        SCOPED_TRACE(row);
        const RecordedCompile& c = *rows[row];
        const uint32_t shader = ConvertShaderOf(descriptors[row]);
        EXPECT_EQ(c.entry, ConvertShaderEntryPoint(shader));
        // DEPTH32_TO_16_BITS also asks for the low half of its word (a 16-bit target would clamp it).
        const bool halfWord = ConvertPipelineTargetFormat(descriptors[row]) == gs_texture_format::kUInt16;
        // One extra define, HAS_16BIT_OUTPUT, is present only for the 16-bit integer target;
        // elsewhere it is absent rather than "0", and define() then gives an empty string.
        ASSERT_EQ(c.defines.size(), halfWord ? 11u : 10u);
        EXPECT_EQ(c.define("HAS_16BIT_OUTPUT"), halfWord ? "1" : "");
        // The position counts too: the stage macro comes first and the entry point's own macro
        // last, for example __ps_copy__ for ps_copy.
        EXPECT_EQ(c.defines.front(), (std::pair<std::string, std::string>("PIXEL_SHADER", "1")));
        EXPECT_EQ(c.defines.back(), (std::pair<std::string, std::string>("__" + c.entry + "__", "1")));
        EXPECT_EQ(c.define("PRIMID_MIN"), "-1");
    }
    EXPECT_EQ(rows[0]->entry, "ps_depth_copy");
    EXPECT_EQ(rows[0]->define("HAS_DEPTH_OUTPUT"), "0");
    EXPECT_EQ(rows[1]->define("HAS_DEPTH_OUTPUT"), "1");  // row 1: DEPTH_COPY writing depth
    EXPECT_EQ(rows[1]->define("HAS_FLOAT32_OUTPUT"), "1");
    // For example, row 45 is COPY with mask 45 - 41 = 4, and row 61, sixteen further on, is
    // RTA_CORRECTION with the same mask.
    for (size_t row = 41; row <= 56; ++row) {  // COPY with masks 0 to 15, then RTA_CORRECTION likewise
        EXPECT_EQ(rows[row]->entry, "ps_copy");
        EXPECT_EQ(ConvertWriteMaskOf(descriptors[row]), row - 41);
        EXPECT_EQ(rows[row + 16]->entry, "ps_rta_correction");
        EXPECT_EQ(ConvertWriteMaskOf(descriptors[row + 16]), row - 41);
    }
    // Gives the first row with that entry point, which matters where several rows share one. An
    // unknown name gives row 0 rather than a null pointer, so the lookups below can be
    // dereferenced directly.
    const auto rowOf = [&](std::string_view entry) {
        for (const RecordedCompile* c : rows)
            if (c->entry == entry) return c;
        return rows.front();
    };
    EXPECT_EQ(rowOf("ps_datm0")->define("HAS_STENCIL_OUTPUT"), "1");
    EXPECT_EQ(rowOf("ps_convert_depth32_32bits")->define("HAS_INTEGER_OUTPUT"), "1");  // DEPTH32_TO_16_BITS
    EXPECT_EQ(rowOf("ps_convert_depth32_32bits")->define("HAS_FLOAT32_INPUT"), "1");
    EXPECT_EQ(rowOf("ps_yuv")->define("HAS_FLOAT32_INPUT"), "0");
    // RGBA8_TO_DEPTH24: rows 20 to 23, plain, depth, bilinear, both.
    EXPECT_EQ(rows[20]->entry, "ps_convert_rgba8_depth24");
    // The two values are joined as text, depth first and bilinear second: "10" means depth output
    // without bilinear filtering.
    EXPECT_EQ(rows[21]->define("HAS_DEPTH_OUTPUT") + rows[21]->define("HAS_BILN"), "10");
    EXPECT_EQ(rows[22]->define("HAS_DEPTH_OUTPUT") + rows[22]->define("HAS_BILN"), "01");
    EXPECT_EQ(rows[23]->define("HAS_DEPTH_OUTPUT") + rows[23]->define("HAS_BILN"), "11");
}

TEST_F(Device11Setup, CompilesTheCrtVariantsWithTheirPresetsValues) {
    const std::vector<const RecordedCompile*> crt = compilesOf(s_compiler->compiles, "ps_arcade_crt");
    // One variant for each of presets 1 to 3. Preset 0 stands for the plain present and has no
    // variant, which is why variant i is compared with kCrtPresets[i + 1].
    ASSERT_EQ(crt.size(), 3u);
    for (size_t i = 0; i < crt.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(crt[i]->defines.size(), kCrtParameterDefines.size());
        for (size_t p = 0; p < kCrtParameterDefines.size(); ++p) {
            EXPECT_EQ(crt[i]->defines[p].first, kCrtParameterDefines[p]);
            // The macros carry the numbers as text, so the preset's value is turned into a string
            // in the same way before comparing.
            EXPECT_EQ(crt[i]->defines[p].second, std::to_string(kCrtPresets[i + 1].parameters[p]));
        }
    }
    // Variant 1 belongs to preset 2. The literal pins one value independently of the table that
    // the loop above reads.
    EXPECT_EQ(crt[1]->define("CRT_BLEED"), "170");  // "soft"
}

TEST_F(Device11Setup, MakesTheHardwareDrawVertexShaderOfKeyZero) {
    const std::vector<const RecordedCompile*> vertex = compilesOf(s_compiler->compiles, "vs_main");
    // Other vertex shaders are also called vs_main; the hardware-draw one is told apart by having
    // VS_EXPAND at all. Its value "0" is still a non-empty string, so the search finds it.
    const auto hardware = std::find_if(vertex.begin(), vertex.end(),
                                       [](const RecordedCompile* c) { return !c->define("VS_EXPAND").empty(); });
    ASSERT_NE(hardware, vertex.end());
    EXPECT_EQ((*hardware)->defines,
              (std::vector<std::pair<std::string, std::string>>{
                  {"VERTEX_SHADER", "1"}, {"VS_TME", "0"}, {"VS_FST", "0"}, {"VS_IIP", "0"}, {"VS_EXPAND", "0"}}));
    // Initialisation leaves just the entry for key 0. The next test adds keys to the same device's
    // cache and counts on from here, so this check has to come before it.
    EXPECT_EQ(s_device->VertexShaderCacheSize(), 1u);
}

TEST_F(Device11Setup, VertexShaderCacheKeepsTheWholeKey) {
    // The list already holds the compiles of the initialisation, so the test counts from its
    // present length.
    const size_t before = s_compiler->compiles.size();
    const GSVertexShader11& pointSized = s_device->VertexShaderFor(VertexShaderKey{0x08});
    EXPECT_EQ(s_device->VertexShaderCacheSize(), 2u);  // point_size alone makes another entry
    EXPECT_TRUE(pointSized.layout);
    // The 5 in the upper digit of 0x50 arrives as VS_EXPAND "5" and selects the entry point
    // vs_main_expand. This shader comes without an input layout, while the key 0x08 has one.
    const GSVertexShader11& expanding = s_device->VertexShaderFor(VertexShaderKey{0x50});
    EXPECT_TRUE(expanding.shader);
    EXPECT_FALSE(expanding.layout);
    ASSERT_FALSE(s_compiler->compiles.empty());
    EXPECT_EQ(s_compiler->compiles.back().entry, "vs_main_expand");
    EXPECT_EQ(s_compiler->compiles.back().define("VS_EXPAND"), "5");
    // Two new keys make exactly two compiles, so neither lookup was served by another key's entry.
    EXPECT_EQ(s_compiler->compiles.size(), before + 2);
}

TEST_F(Device11Setup, RegistersAsTheDeviceOfDirect3D11) {
    GSRegisterDevice11();
    // The factory is called straight away and the device is only constructed, never initialised,
    // so the test needs no window or shaders of its own.
    const std::unique_ptr<GSDevice> made = GSDeviceFactoryFor(gs_render_api::kD3D11)();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->RenderApiKind(), gs_render_api::kD3D11);
    EXPECT_TRUE(dynamic_cast<GSDevice11*>(made.get()));
    // The factory table outlives the test, so the entry is emptied again and later tests do not
    // find this device registered.
    GSSetDeviceFactory(gs_render_api::kD3D11, {});
}

TEST(Device11SetupFolders, SucceedsWithoutTheCrtEffect) {
    const windows_test::RendererEnvironment environment;
    const std::string resources = copyOfResources(environment.folder());
    // The file is removed and the folder switched before InitializeDevice, which reads the shader
    // sources from there.
    std::filesystem::remove(std::filesystem::path(resources) / "shaders/dx11/arcade-crt.fx");
    ActiveRendererFolders().resources = resources;
    GSDevice11 device;
    const windows_test::RecordingCompiler compiler(device);
    EXPECT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    // Without its source the CRT effect is skipped, not even tried: no compile of it is recorded
    // and the set-up still succeeds.
    EXPECT_TRUE(compilesOf(compiler.compiles, "ps_arcade_crt").empty());
    device.ShutdownDevice();
}

TEST(Device11SetupFolders, AFolderMissingOneThingFailsWithItsMessage) {
    struct Case {
        const char* why;
        const char* file;
        const char* message;
        const char* brokenEntry = nullptr;  // this convert entry point is taken out of the source instead
    };
    // Each case either deletes a file or, with a null file, breaks an entry point. The number 40
    // in the last message is the convert row, the one just before the sixteen COPY rows that begin
    // at 41.
    const Case cases[] = {
        {"tfx", "shaders/dx11/tfx.fx", "D3D11: Shader source 'shaders/dx11/tfx.fx' is missing"},
        {"convert", "shaders/dx11/convert.fx", "D3D11: Shader source 'shaders/dx11/convert.fx' is missing"},
        {"present", "shaders/dx11/present.fx", "D3D11: Shader source 'shaders/dx11/present.fx' is missing"},
        {"merge", "shaders/dx11/merge.fx", "D3D11: Shader source 'shaders/dx11/merge.fx' is missing"},
        {"interlace", "shaders/dx11/interlace.fx", "D3D11: Shader source 'shaders/dx11/interlace.fx' is missing"},
        {"shade boost", "shaders/dx11/shadeboost.fx", "D3D11: Shader source 'shaders/dx11/shadeboost.fx' is missing"},
        {"an ffx header", "shaders/common/ffx_cas.h", "D3D11: The CAS shader headers are missing"},
        {"imgui", "shaders/dx11/imgui.fx", "D3D11: Failed to read imgui.fx"},
        {"a convert entry that fails", nullptr, "D3D11: Failed to create convert pixel shader 40 (ps_yuv).", "ps_yuv"},
    };
    const windows_test::RendererEnvironment environment;
    // One device serves all the cases, so each failed set-up must leave it able to start again.
    GSDevice11 device;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const testing_support::TempDir folder;
        const std::string resources = copyOfResources(folder);
        if (c.file) std::filesystem::remove(std::filesystem::path(resources) / c.file);
        if (c.brokenEntry) {
            const std::filesystem::path convert = std::filesystem::path(resources) / "shaders/dx11/convert.fx";
            std::string source = *FsUtil::ReadTextFile(convert.string().c_str());
            // Renaming the definition leaves the file present and its text otherwise intact, so
            // reading succeeds and only the compile of ps_yuv finds no entry point. The search
            // needs the exact text "float4 ps_yuv("; with another return type or spacing nothing
            // would be replaced and the set-up would not fail.
            TextUtil::ReplaceAll(source, std::string("float4 ") + c.brokenEntry + "(", "float4 renamed_entry(");
            FsUtil::WriteWholeFile(convert.string().c_str(), source.data(), source.size());
        }
        ActiveRendererFolders().resources = resources;
        {
            // The capture is closed at the end of this block, so the message can only come from
            // the failing set-up and not from the good one below.
            const gs_test::LogCapture log;
            EXPECT_FALSE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
            EXPECT_TRUE(gs_test::LogCapture::has(c.message));
        }
        // The shutdown also follows a failed set-up, to release whatever was made before the
        // failure.
        device.ShutdownDevice();
        // Back on the intact shaders the same device has to come up, which shows that nothing of
        // the failed attempt stays behind. It also stops the global setting from naming this
        // case's folder once the case is over.
        ActiveRendererFolders().resources = windows_test::DeviceResources();
        EXPECT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
        device.ShutdownDevice();
    }
}

TEST(Device11SetupFolders, ADebugDeviceWithoutAnInfoQueueStillComesUp) {
    const windows_test::RendererEnvironment environment;
    // Set before InitializeDevice, which is where the Direct3D device is created.
    ActiveGSOptions.UseDebugDevice = 1;
    GSDevice11 device;
    EXPECT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    // Debug shaders have files of their own.
    EXPECT_TRUE(std::filesystem::exists(environment.folder() / "d3d_shaders_sm50_debug.idx"));
    device.ShutdownDevice();
}

TEST(Device11SetupFolders, AtFeatureLevel10TheWarningIsPostedOnceAndThePlaceholderHasNoStorage) {
    const windows_test::RendererEnvironment environment;
    const gs_test::LogCapture log;
    GSDevice11 device;
    // Offers only level 10.0 for device creation, so the set-up takes that path although the
    // adapter can do 11.1, as the first test shows.
    device.TestControls().featureLevels = {D3D_FEATURE_LEVEL_10_0};
    ASSERT_TRUE(device.InitializeDevice(gs_vsync_mode::kFifo, false));
    EXPECT_EQ(device.FeatureLevel(), 0xa000u);
    // Counts the matching lines, because a plain search would also pass if the warning were posted
    // twice.
    size_t warnings = 0;
    for (const std::string& line : gs_test::LogCapture::lines())
        warnings += line.starts_with(
            "OSD [d3d11_feature_level_warning]: The Direct3D 11 renderer is running at feature level 10.0.");
    EXPECT_EQ(warnings, 1u);
    ASSERT_TRUE(device.PlaceholderTarget());
    // 14 at feature level 11.1 and 6 here: the bit of value 8 is gone from the usage.
    EXPECT_EQ(device.PlaceholderTarget()->usage, 6);
    // Shader model 4.0, following from the lower feature level.
    EXPECT_EQ(device.ShaderCache().ShaderModel(), 0x40u);
    device.ShutdownDevice();
}
