// The Direct3D devices' fixed HLSL shaders through glslang: every entry point with each define set the devices
// compile it with becomes SPIR-V that spirv-val accepts. glslang defines VULKAN, so text only a Vulkan-capable
// compiler takes stays under that name.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSCrtPresets.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using testing_support::runProcess;

// One shader variant: what a single glslang run needs to know.
struct Compile {
    std::string file;  // below shaders/
    std::string entry;
    const char* stage;  // "vert" or "frag"
    std::vector<std::string> defines;
};

// Labels a variant in failure messages with its file, entry point and defines.
std::string describe(const Compile& c) {
    std::string text = c.file + " " + c.entry;
    for (const std::string& d : c.defines) text += " " + d;
    return text;
}

// The convert shaders with every output switch set a descriptor can give them, each set once.
void addConvertCompiles(std::vector<Compile>& out) {
    out.push_back({"dx11/convert.fx", "vs_main", "vert", {"VERTEX_SHADER=1"}});
    // Keyed by the define list alone. That is enough, because the list contains a define made from
    // the entry point's name, so different entry points cannot be mistaken for each other.
    std::set<std::vector<std::string>> seen;
    for (uint32_t shader = 0; shader < shader_convert::kCount; ++shader) {
        for (const bool depth : {false, true}) {
            for (const bool option : {false, true}) {
                const std::string entry = ConvertShaderEntryPoint(shader);
                // The entry point's name between double underscores is the switch for its code;
                // the interlace shader uses the same scheme, where ps_main0 gives __ps_main0__=1.
                std::vector<std::string> defines = {"PIXEL_SHADER=1", "__" + entry + "__=1"};
                for (const ConvertPipelineDefine& d :
                     ConvertPipelineDefines(MakeConvertShaderDescriptor(shader, 0xF, depth, option)))
                    defines.push_back(std::string(d.name) + "=" + std::to_string(d.value));
                const uint32_t descriptor = MakeConvertShaderDescriptor(shader, 0xF, depth, option);
                // This define depends on the target's format and is not part of the descriptor's
                // own list, so it is added separately, before the duplicate check.
                if (ConvertPipelineTargetFormat(descriptor) == gs_texture_format::kUInt16)
                    defines.push_back("HAS_16BIT_OUTPUT=1");
                // The depth and option flags do not change the defines of every shader; insert
                // reports a repeated set, which is then skipped.
                if (seen.insert(defines).second) out.push_back({"dx11/convert.fx", entry, "frag", defines});
            }
        }
    }
}

std::vector<Compile> everyCompile() {
    std::vector<Compile> all;
    addConvertCompiles(all);
    all.push_back({"dx11/present.fx", "vs_main", "vert", {}});
    for (uint32_t shader = 0; shader < 8; ++shader)
        all.push_back({"dx11/present.fx", DisplayShaderEntryPoint(shader), "frag", {}});
    // Starts at 1, so the first preset row gets no compile. Names and parameters are matched by
    // position, which means that both tables must keep the same order.
    for (size_t row = 1; row < kCrtPresets.size(); ++row) {
        Compile crt{"dx11/arcade-crt.fx", "ps_arcade_crt", "frag", {}};
        for (size_t p = 0; p < kCrtParameterDefines.size(); ++p)
            crt.defines.push_back(std::string(kCrtParameterDefines[p]) + "=" +
                                  std::to_string(kCrtPresets[row].parameters[p]));
        all.push_back(crt);
    }
    for (const char* entry : {"ps_main0", "ps_main1"}) all.push_back({"dx11/merge.fx", entry, "frag", {}});
    // Unlike the merge entries, each interlace entry is compiled with its own switch define.
    for (int i = 0; i < 5; ++i) {
        const std::string entry = "ps_main" + std::to_string(i);
        all.push_back({"dx11/interlace.fx", entry, "frag", {"__" + entry + "__=1"}});
    }
    all.push_back({"dx11/shadeboost.fx", "ps_main", "frag", {}});
    all.push_back({"dx11/cas.hlsl", "ps_main", "frag", {}});
    // The same entry point again, now with the sharpen-only branch compiled in.
    all.push_back({"dx11/cas.hlsl", "ps_main", "frag", {"CAS_SHARPEN_ONLY=1"}});
    all.push_back({"dx11/imgui.fx", "vs_main", "vert", {}});
    all.push_back({"dx11/imgui.fx", "ps_main", "frag", {}});
    all.push_back({"common/fxaa.fx", "main", "frag", {"FXAA_HLSL=1"}});
    return all;
}

}  // namespace

TEST(GSFixedShaders, EveryEntryCompilesWithGlslangAndValidates) {
    const std::string shaders = std::string(CORVANE_SOURCE_DIR) + "/shaders";
    const testing_support::TempDir out;
    // All variants write to this one path, each overwriting the one before.
    const std::string spirv = (out / "shader.spv").string();
    for (const Compile& c : everyCompile()) {
        SCOPED_TRACE(describe(c));
        // To glslang a bare -D means HLSL input, while -D with a name attached defines a macro. -V
        // asks for Vulkan SPIR-V, -S gives the stage and -e the entry point.
        std::vector<std::string> argv = {
            GLSLANG_BIN, "-D", "-V", "-S", c.stage, "-e", c.entry, "-I" + shaders + "/common", "-o", spirv};
        for (const std::string& d : c.defines) argv.push_back("-D" + d);
        argv.push_back(shaders + "/" + c.file);
        const auto compiled = runProcess(argv);
        // Has to stop the test: after a failed compile the shared path could still hold the
        // previous variant's output, and validating that would prove nothing.
        ASSERT_EQ(compiled.exitCode, 0) << compiled.out << compiled.err;
        const auto valid = runProcess({SPIRV_VAL_BIN, spirv});
        // A rejected module does not end the loop, so one run reports all variants that fail
        // validation.
        EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    }
}
