// The hardware draw's pixel stage on lavapipe with modules from the Direct3D shader's HLSL (shaders/dx11/tfx.fx
// through shaderc) against the GLSL TFX: full-screen 640 x 448 textured draws, bilinear and alpha blended, each
// frame of draws executed and waited for inside the clock. One device at a time (a process opens one), made
// anew for each run with the GLSL or the HLSL-derived modules, the two interleaved; each figure is the median of
// five runs. It also prints the median time of one pixel-shader compilation of the drawn variant through
// shaderc, and through Wine's compiler: the windows preset's bench/windows/d3d11_tfx_compile, run under Wine in a
// prefix of this build's own.

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/VkBenchScratch.h"
#include "common/FsUtil.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "tests/support/HlslSpirv/TfxHlsl.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;
using testing_support::HlslCompile;
using testing_support::HlslStage;

// main makes a fresh Side for each run, alternately without and with the HLSL text, and calls
// Create, Seconds and Destroy on it in that order. Create fills the one packet that Seconds
// replays, and Destroy ends the device before the next Side opens its own. A module provider is
// all that sets the two kinds of run apart, so the ratio of their rates compares the shader
// modules alone. The compilations are timed afterwards, without a device, and the goal is only
// printed: missing it does not change the exit code.
constexpr int kRuns = 5;
constexpr int kDraws = 200;
// Has to divide kDraws, or the last draws of a run would stay recorded but unsubmitted when the
// clock stops: 200 / 20 gives 10 submissions.
constexpr int kFrame = 20;
constexpr int32_t kWidth = 640, kHeight = 448, kSource = 256;

HlslCompile pixelCompile(const std::string& source, const PixelShaderKey& key) {
    return testing_support::TfxPixelCompile(source, key);
}

HlslCompile vertexCompile(const std::string& source, VertexShaderKey key) {
    return testing_support::TfxVertexCompile(source, key);
}

// One device with its target, source and draw.
struct Side {
    std::unique_ptr<GSDeviceVK> owned = std::make_unique<GSDeviceVK>();
    // Bound to the object that owned holds, so owned has to be declared first: members are
    // initialised in declaration order.
    GSDeviceVK& device = *owned;
    std::unique_ptr<GSTexture> target, source;
    GSVertexGuest vertices[4] = {};
    uint16_t indices[6] = {0, 1, 2, 1, 2, 3};
    // After Create this holds raw pointers to the two arrays above and to the textures, so a Side
    // must not be moved or copied from then on.
    GSHWDrawPacket packet;

    // A null hlsl leaves the device with its GLSL modules. Otherwise the provider keeps the
    // pointer, not the text, so the string has to outlive the device's use of it; main's does.
    // False means that the device, a texture or the upload failed.
    bool Create(const std::string* hlsl) {
        if (!device.InitializeDevice(0, false)) return false;
        if (hlsl) {
            GSDeviceVK::TfxModuleProvider provider;
            provider.vertex = [hlsl](VertexShaderKey key) {
                return testing_support::CompileHlslToSpirv(vertexCompile(*hlsl, key)).words;
            };
            // Calls TfxPixelCompile directly because pixelCompile has no way to pass
            // inputAttachments on.
            provider.fragment = [hlsl](const PixelShaderKey& key, bool inputAttachments) {
                return testing_support::CompileHlslToSpirv(testing_support::TfxPixelCompile(*hlsl, key, inputAttachments))
                    .words;
            };
            // Installed before the first draw, so that the pipeline made there already uses these
            // modules.
            device.SetTfxModuleProvider(std::move(provider));
        }
        target.reset(device.AllocateTexture(gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback, kWidth,
                                            kHeight, 1, gs_texture_format::kColor));
        source.reset(device.AllocateTexture(gs_texture_usage::kSampled, kSource, kSource, 1,
                                            gs_texture_format::kColor));
        if (!target || !source) return false;
        // The fixed seed gives both sides and all runs the same texels.
        std::mt19937 random(82);
        std::vector<uint32_t> texels(kSource * kSource);
        for (uint32_t& t : texels) t = random();
        if (!static_cast<GSTextureVK*>(source.get())->UploadRect({0, 0, kSource, kSource}, texels.data(), kSource * 4, 0))
            return false;
        for (int i = 0; i < 4; ++i) {
            // Bit 0 of i picks the right edge and bit 1 the bottom one, in sixteenths of a pixel.
            // Corner 3 is 640 * 16 = 10240 by 448 * 16 = 7168, which still fits 16 bits.
            vertices[i].XYZ.X = static_cast<uint16_t>((i & 1) * kWidth * 16);
            vertices[i].XYZ.Y = static_cast<uint16_t>((i >> 1) * kHeight * 16);
            vertices[i].RGBAQ = {128, 128, 128, 96, 1.0f};
            vertices[i].UV.U = static_cast<uint16_t>((i & 1) * kSource * 16);
            vertices[i].UV.V = static_cast<uint16_t>((i >> 1) * kSource * 16);
        }
        packet.render_target = target.get();
        packet.source_texture = source.get();
        packet.topology = 2;
        packet.colormask = 0xF;
        packet.depth.set_ztst(1);
        packet.ps.set_tfx(0);
        packet.ps.set_tcc(1);
        packet.ps.set_fst(1);
        packet.ps.set_no_color1(1);
        packet.vs.set_fst(1);
        packet.vs.set_tme(1);
        packet.sampler.set_biln(1);
        // Alpha blending in the fixed function: Cs x As + Cd x (1 - As).
        packet.blend.set_enable(1);
        packet.blend.set_src_factor(6);
        packet.blend.set_dst_factor(7);
        packet.blend.set_src_factor_alpha(14);
        packet.blend.set_dst_factor_alpha(15);
        // Scales 0..10240 to 0..2; taking off the offset of 1 gives -1..1, the full width of clip
        // space. The height works the same way from 7168.
        packet.cb_vs.vertex_scale[0] = 2.0f / (16.0f * kWidth);
        packet.cb_vs.vertex_scale[1] = 2.0f / (16.0f * kHeight);
        packet.cb_vs.vertex_offset[0] = packet.cb_vs.vertex_offset[1] = 1.0f;
        packet.cb_vs.max_depth = 0xFFFFFFFF;
        for (int a = 0; a < 2; ++a) {
            // 0.0625 undoes the sixteenths: the far edge, 256 * 16 = 4096, becomes 4096 * 0.0625 /
            // 256 = 1.0.
            packet.cb_vs.texture_scale[a] = 0.0625f / kSource;
            packet.cb_ps.WH[a] = packet.cb_ps.WH[a + 2] = kSource;
            packet.cb_ps.HalfTexel[a] = -0.5f / kSource;
            packet.cb_ps.HalfTexel[a + 2] = 0.5f / kSource;
        }
        packet.scissor_rect = packet.drawarea = {0, 0, kWidth, kHeight};
        packet.vertex_array = vertices;
        packet.vertex_count = 4;
        packet.index_array = indices;
        packet.index_count = 6;
        packet.indices_per_primitive = 3;
        device.ExecuteHWDraw(packet);  // makes the pipeline
        // Submits the first draw and waits for it, which keeps the one-time pipeline work out of
        // Seconds.
        device.ExecuteCommandBufferEndingRenderPass(true);
        return true;
    }

    // Recording, execution and the waits of every frame.
    double Seconds() {
        const auto start = Clock::now();
        for (int i = 0; i < kDraws; ++i) {
            device.ExecuteHWDraw(packet);
            // Counting from i + 1 ends the batches on draws 20, 40 and so on to 200. With i alone,
            // the last 19 draws would miss the clock.
            if ((i + 1) % kFrame == 0) device.ExecuteCommandBufferEndingRenderPass(true);
        }
        return secondsSince(start);
    }

    void Destroy() {
        // The textures are released while the device that allocated them is still up.
        target.reset();
        source.reset();
        device.ShutdownDevice();
    }
};

// The Windows program's line, or why there is none.
std::string wineCompileFigure() {
    if (!std::filesystem::exists(CORVANE_WINE_COMPILE_BENCH))
        return "through Wine's compiler: not built (the windows preset builds bench/windows/d3d11_tfx_compile)";
    const std::string prefix = "CORVANE_WINE_PREFIX='" CORVANE_BENCH_WINE_PREFIX "' '" CORVANE_WINE_TEST "'";
    // The && runs the program only if the new prefix was made, while the ; runs --stop either way,
    // so a failed run still stops the prefix.
    const std::string command = prefix + " --new-prefix >/dev/null 2>&1 && " + prefix + " '" +
                                CORVANE_WINE_COMPILE_BENCH + "' 2>/dev/null; " + prefix + " --stop";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "through Wine's compiler: Wine could not be started";
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    // The output of --stop reaches the pipe too, so the figure is found by its text and not by its
    // position.
    const size_t at = out.find("through Wine's compiler");
    if (at == std::string::npos) return "through Wine's compiler: no figure (" + out.substr(0, out.find('\n')) + ")";
    // Without a closing newline find gives npos, and substr then stops at the end of the text.
    return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

int main() {
    bench::VkScratch scratch("gs-tfx-shading");
    const std::optional<std::vector<uint8_t>> bytes = FsUtil::ReadWholeFile(CORVANE_SHADER_DIR "/dx11/tfx.fx");
    const std::optional<std::string> hlsl =
        bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
    if (!hlsl) {
        fmt::print("shaders/dx11/tfx.fx could not be read\n");
        return 1;
    }
    std::vector<double> glslRuns, hlslRuns;
    std::string deviceName;
    for (int run = 0; run < kRuns; ++run)
        for (const bool fromHlsl : {false, true}) {
            Side side;
            if (!side.Create(fromHlsl ? &*hlsl : nullptr)) {
                fmt::print("the Vulkan device could not be created\n");
                return 1;
            }
            deviceName = side.device.GetDeviceProperties().deviceName;
            (fromHlsl ? hlslRuns : glslRuns).push_back(side.Seconds());
            side.Destroy();
        }
    // 200 * 640 * 448 = 57,344,000 pixels a run, so a median of 0.5 s would print as 114.7
    // Mpixel/s.
    constexpr double kPixels = double(kDraws) * kWidth * kHeight;
    const double glslRate = kPixels / bench::median(glslRuns) / 1e6, hlslRate = kPixels / bench::median(hlslRuns) / 1e6;

    // Repeats the settings of packet.ps in Create; change both together, or the compiled variant
    // is no longer the drawn one.
    PixelShaderKey key;
    key.set_tfx(0);
    key.set_tcc(1);
    key.set_fst(1);
    key.set_no_color1(1);
    std::vector<double> compiles;
    for (int i = 0; i < 9; ++i) {
        const auto start = Clock::now();
        // Building the compile request counts towards the time. A failure ends the program before
        // any figure is printed.
        if (!testing_support::CompileHlslToSpirv(pixelCompile(*hlsl, key)).words) return 1;
        compiles.push_back(secondsSince(start));
    }
    fmt::print("TFX shading on {} (shared machine: figures vary between runs), {} draws of {}x{} per run\n",
               deviceName, kDraws, kWidth, kHeight);
    fmt::print("GLSL module:          {:.1f} Mpixel/s\n", glslRate);
    fmt::print("HLSL-derived module:  {:.1f} Mpixel/s\n", hlslRate);
    fmt::print("ratio {:.2f} (goal 0.8)\n", hlslRate / glslRate);
    fmt::print("median pixel-shader compile through shaderc: {:.1f} ms\n", bench::median(compiles) * 1e3);
    fmt::print("median pixel-shader compile {}\n", wineCompileFigure());
    return 0;
}
