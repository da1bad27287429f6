// The hardware-draw shader (shaders/dx11/tfx.fx) under Wine's HLSL compiler and Direct3D 11: which variants the
// compiler refuses, and the recorded draws of the Vulkan device replayed on GSDevice11 with every variant it
// accepts.

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "common/PathUtil.h"
#include "moltra/GS/Renderers/Common/GSHWPipelineSelector.h"
#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/support/EnvironmentFolder.h"
#include "tests/support/HWDrawCapture/HWDrawCapture.h"
#include "tests/windows/DeviceTestSupport.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string repositoryFile(const std::string& relative) {
    return readFile(PathUtil::Join(windows_test::RepositoryResources(), relative));
}

const std::string& tfxSource() {
    static const std::string text = repositoryFile("shaders/dx11/tfx.fx");
    return text;
}

// Wine's compiler on one variant, as the device compiles it (shader model 5.0): empty when it compiles, else
// the first line of its errors.
std::string refusal(const std::string& source, ShaderDefineList& defines, const char* entry, const char* target) {
    D3DRef<ID3DBlob> code, errors;
    const HRESULT hr = D3DCompile(source.data(), source.size(), "tfx.fx", AsD3DMacros(defines.BuildPointerArray()),
                                  nullptr, entry, target, ShaderCompileFlags(false), 0, code.GetAddressOf(),
                                  errors.GetAddressOf());
    if (SUCCEEDED(hr)) return "";
    std::string text = errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()),
                                            errors->GetBufferSize())
                              : "no error text";
    text = text.substr(0, text.find('\n'));
    return text.empty() ? "refused" : text;
}

std::string pixelRefusal(const PixelShaderKey& key) {
    ShaderDefineList defines;
    BuildPixelShaderDefines(defines, key, true, false);
    return refusal(tfxSource(), defines, "ps_main", "ps_5_0");
}

std::string vertexRefusal(VertexShaderKey key) {
    ShaderDefineList defines;
    BuildVertexShaderDefines(defines, key);
    return refusal(tfxSource(), defines, VertexShaderEntryPoint(key), "vs_5_0");
}

}  // namespace

// Every variant of the prediction (each pixel field at each value with the rest zero, the vertex stage at each
// expansion), compiled by Wine's compiler: the variants it refuses are exactly those that the checked-in list,
// predicted from the text, names as holding a construct outside the subset
// (tests/moltra/GS/Renderers/Vulkan/golden/tfx_outside_subset.txt).
TEST(TfxUnderWine, TheCompilerRefusesExactlyThePredictedVariants) {
    std::set<std::string> predicted;
    std::istringstream golden(repositoryFile("tests/moltra/GS/Renderers/Vulkan/golden/tfx_outside_subset.txt"));
    for (std::string line; std::getline(golden, line);)
        if (const size_t colon = line.find(':'); colon != std::string::npos) predicted.insert(line.substr(0, colon));
    ASSERT_FALSE(predicted.empty());

    std::map<std::string, std::string> refused;  // variant -> Wine's first error line
    const auto note = [&](const std::string& variant, const std::string& why) {
        if (!why.empty()) refused.emplace(variant, why);
    };
    note("all zero", pixelRefusal(PixelShaderKey{}));
    size_t variants = 1;
    for (const PixelShaderDefine& f : kPixelShaderDefines)
        for (uint32_t value = 1; value < (1u << f.width); ++value) {
            PixelShaderKey key;
            key.Set(f.Field(), value);
            note(std::string(f.name) + "=" + std::to_string(value), pixelRefusal(key));
            ++variants;
        }
    for (uint32_t expand = 0; expand <= 5; ++expand) {
        VertexShaderKey key;
        key.set_tme(1);
        key.set_expand(expand);
        note("VS_EXPAND=" + std::to_string(expand), vertexRefusal(key));
        ++variants;
    }
    std::set<std::string> measured;
    for (const auto& [variant, why] : refused) measured.insert(variant);
    std::vector<std::string> unexpected, accepted;
    std::set_difference(measured.begin(), measured.end(), predicted.begin(), predicted.end(),
                        std::back_inserter(unexpected));
    std::set_difference(predicted.begin(), predicted.end(), measured.begin(), measured.end(),
                        std::back_inserter(accepted));
    for (const std::string& v : unexpected) ADD_FAILURE() << v << " is refused: " << refused[v];
    EXPECT_THAT(accepted, testing::IsEmpty()) << "predicted refusals that Wine's compiler accepts";
    std::cout << variants << " variants, " << refused.size() << " refused\n";
}

// ---------------------------------------------------------------------------------------------------------------
// The recorded draws of the Vulkan device (CORVANE_HW_DRAW_CAPTURES, written by the Linux build: the field sweep
// and the device's hardware-draw tests on the GLSL modules) replayed on GSDevice11 from the record alone. Oracle:
// the Vulkan device's targets. Rule: within one per 8-bit channel when the draw filters bilinearly or blends,
// exact otherwise; depth exact. Draws whose shaders Wine's compiler refuses are not drawn.

namespace {

constexpr int32_t kWindow = 64;

// The device's texels of level 0; a depth buffer's through a copy into a 32-bit float target.
testing_support::TextureReader readerOf(GSDevice11& device) {
    return [&device](GSTexture& texture, int32_t) {
        if (texture.format != gs_texture_format::kDepthStencil)
            return windows_test::ReadBack(device, static_cast<GSTexture11&>(texture));
        const std::unique_ptr<GSTexture11> floats(static_cast<GSTexture11*>(device.AllocateTexture(
            gs_texture_usage::kRenderTarget, texture.width, texture.height, 1, gs_texture_format::kFloat32)));
        device.StretchCopy(&texture, GSRectF{0, 0, 1, 1}, floats.get(),
                           GSRectF{0, 0, static_cast<float>(texture.width), static_cast<float>(texture.height)},
                           MakeConvertShaderDescriptor(shader_convert::kCopy, 0xF, false, false), false);
        return windows_test::ReadBack(device, *floats);
    };
}

// Wine's Direct3D 11 interpolates depth from the same vertices up to 7 apart as float bit patterns (measured on
// every recorded draw with depth), in its fixed function; the shader's own depth arithmetic is exact.
constexpr uint32_t kWineDepthUlps = 7;

// Wine's Direct3D 11 maps depth through the [-1, 1] range of the GL beneath it, where 2z - 1 of a depth below
// 2^-24 rounds to -1: such a depth reads back as 0. Where the recorded depth is that small and the replay gives 0,
// the recorded value is taken, so the draw's colour and the rest of its depth are still compared.
void AcceptWineDepthFlush(const testing_support::CapturedDraw& draw, testing_support::ReplayedTargets& got) {
    if (draw.depthAfter.levels.empty() || got.depth.size() != draw.depthAfter.levels[0].size()) return;
    const std::vector<uint8_t>& recorded = draw.depthAfter.levels[0];
    for (size_t at = 0; at + 4 <= got.depth.size(); at += 4) {
        float want, have;
        std::memcpy(&want, &recorded[at], 4);
        std::memcpy(&have, &got.depth[at], 4);
        if (have == 0.0f && want > 0.0f && want < 0x1p-24f) std::memcpy(&got.depth[at], &recorded[at], 4);
    }
}

// A device on the repository's shaders, with tfx.fx replaced by the given text when there is one.
class ReplayDevice {
public:
    explicit ReplayDevice(const std::string& tfx = "") {
        m_resources = std::make_unique<windows_test::ResourceFolder>(windows_test::RepositoryResources(),
                                                                     std::vector<std::pair<std::string, std::string>>{});
        if (!tfx.empty())
            std::ofstream(PathUtil::Join(m_resources->path(), "shaders/dx11/tfx.fx"), std::ios::binary | std::ios::trunc)
                << tfx;
        m_environment = std::make_unique<windows_test::RendererEnvironment>(m_resources->path());
        m_window = std::make_unique<windows_test::TestWindow>(kWindow, kWindow, 300, 100);
        m_ready = m_device.InitializeDevice(gs_vsync_mode::kFifo, false);
    }
    ~ReplayDevice() { m_device.ShutdownDevice(); }

    bool ready() const { return m_ready; }
    GSDevice11& device() { return m_device; }
    // Whether Wine's compiler accepts every shader the draw needs: the hardware-draw stages and, for destination
    // alpha by stencil, the DATM mark (which rejects pixels).
    bool compiles(const testing_support::CapturedDraw& draw) {
        const GSHWDrawPacket& p = draw.packet;
        static constexpr uint32_t kMarks[] = {shader_convert::kDatm0, shader_convert::kDatm1,
                                              shader_convert::kDatm0RtaCorrection, shader_convert::kDatm1RtaCorrection};
        const bool stencilDate = p.destination_alpha == 1 || p.destination_alpha == 2;
        return m_device.VertexShaderFor(p.vs).shader && m_device.PixelShaderFor(p.ps) &&
               (!(p.alpha_second_pass.flags & 1) || m_device.PixelShaderFor(p.alpha_second_pass.ps)) &&
               (!stencilDate || m_device.ConvertPixelShader(kMarks[p.datm & 3]));
    }
    // Empty when the replay gives the recorded targets within the rule.
    std::string replay(const testing_support::CapturedDraw& draw) {
        testing_support::ReplayedTargets got = testing_support::ReplayCapturedDraw(m_device, draw, readerOf(m_device));
        AcceptWineDepthFlush(draw, got);
        return testing_support::CompareReplayedTargets(draw, got, testing_support::FiltersOrBlends(draw.packet) ? 1 : 0, kWineDepthUlps);
    }

private:
    std::unique_ptr<windows_test::ResourceFolder> m_resources;
    std::unique_ptr<windows_test::RendererEnvironment> m_environment;
    std::unique_ptr<windows_test::TestWindow> m_window;
    gs_test::LogCapture m_log;
    GSDevice11 m_device;
    bool m_ready = false;
};

std::vector<testing_support::CapturedDraw> recordedCorpus() {
    const std::string folder = testing_support::FolderFromEnvironment("CORVANE_HW_DRAW_CAPTURES");
    if (folder.empty()) return {};
    std::vector<std::string> errors;
    std::vector<testing_support::CapturedDraw> corpus = testing_support::ReadCapturedDrawFolder(folder, errors);
    EXPECT_THAT(errors, testing::IsEmpty());
    return corpus;
}

}  // namespace

TEST(Device11Replay, RecordedDrawsThatCompileMatchTheVulkanDevice) {
    const std::vector<testing_support::CapturedDraw> corpus = recordedCorpus();
    if (corpus.empty()) GTEST_SKIP() << "CORVANE_HW_DRAW_CAPTURES names no folder of recorded draws";
    ReplayDevice replay;
    ASSERT_TRUE(replay.ready());
    size_t drawn = 0, refused = 0;
    std::map<std::string, size_t> outside;
    std::vector<std::string> differing;
    for (const testing_support::CapturedDraw& draw : corpus) {
        if (const char* why = testing_support::OutsideDevice(draw, replay.device())) {
            ++outside[why];
            continue;
        }
        if (!replay.compiles(draw)) {
            ++refused;
            continue;
        }
        ++drawn;
        if (const std::string report = replay.replay(draw); !report.empty())
            differing.push_back(draw.name + ": " + report);
    }
    for (const std::string& d : differing) ADD_FAILURE() << d;
    std::cout << corpus.size() << " recorded draws: " << drawn << " replayed, " << refused
              << " refused by the compiler";
    for (const auto& [why, count] : outside) std::cout << ", " << count << " left out (" << why << ")";
    std::cout << "\n";
    EXPECT_GT(drawn, corpus.size() / 2);
}

// A fixture hardware-draw shader with a loop: tfx.fx with its colour output summed in four quarter steps (the same
// colour in exact arithmetic). Wine's compiler accepts it and the pixels come out wrong; the replay comparison of
// the field sweep's base draw reports them, so a silent miscompile cannot pass.
TEST(Device11Replay, ALoopWineMiscompilesFailsTheComparison) {
    const std::vector<testing_support::CapturedDraw> corpus = recordedCorpus();
    if (corpus.empty()) GTEST_SKIP() << "CORVANE_HW_DRAW_CAPTURES names no folder of recorded draws";
    const auto base = std::find_if(corpus.begin(), corpus.end(), [](const testing_support::CapturedDraw& d) {
        return d.name == "VKTfxHlslDrawTest.FieldSweep base";
    });
    ASSERT_NE(base, corpus.end());
    std::string looped = tfxSource();
    const std::string output = "\toutput.c0 = out_color;\n";
    const size_t at = looped.find(output);
    ASSERT_NE(at, std::string::npos);
    looped.replace(at, output.size(),
                   "\toutput.c0 = float4(0.0, 0.0, 0.0, 0.0);\n"
                   "\tfor (int quarter_ = 0; quarter_ < 4; quarter_++)\n"
                   "\t\toutput.c0 = output.c0 + out_color * 0.25;\n");
    {
        ReplayDevice plain;
        ASSERT_TRUE(plain.ready());
        EXPECT_EQ(plain.replay(*base), "");
    }
    ReplayDevice loop(looped);
    ASSERT_TRUE(loop.ready());
    ASSERT_TRUE(loop.compiles(*base)) << "Wine's compiler refuses the loop";
    const std::string report = loop.replay(*base);
    EXPECT_THAT(report, testing::HasSubstr("colour:"));
    std::cout << "the loop's replay: " << report << "\n";
}
