/*
 * Turns HLSL text into SPIR-V words, or into preprocessed text, through a shaderc library opened
 * at run time. Both entry points first fetch one process-wide table of function pointers and give
 * up with a message if it is unusable; then they build an options object, run the compiler, copy
 * out what they need and release the result and the options. A successful compile also passes
 * through two in-place edits of the word stream, one for dual-source blending and one for the
 * entry point's name. Those edits walk the SPIR-V instruction by instruction and depend on nothing
 * from the library.
 */
#include "tests/support/HlslSpirv/HlslSpirv.h"

#include <shaderc/shaderc.h>

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "common/ErrorDesc.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "common/SharedLibrary.h"

namespace testing_support {

namespace {

// The library's functions this helper calls, resolved once per process.
struct Shaderc {
    SharedLibrary library;
    decltype(&shaderc_compiler_initialize) compiler_initialize = nullptr;
    decltype(&shaderc_compile_options_initialize) options_initialize = nullptr;
    decltype(&shaderc_compile_options_release) options_release = nullptr;
    decltype(&shaderc_compile_options_set_source_language) set_source_language = nullptr;
    decltype(&shaderc_compile_options_set_target_env) set_target_env = nullptr;
    decltype(&shaderc_compile_options_set_optimization_level) set_optimization_level = nullptr;
    decltype(&shaderc_compile_options_set_auto_combined_image_sampler) set_auto_combined_image_sampler = nullptr;
    decltype(&shaderc_compile_options_set_hlsl_register_set_and_binding_for_stage) set_register = nullptr;
    decltype(&shaderc_compile_options_set_invert_y) set_invert_y = nullptr;
    decltype(&shaderc_compile_options_add_macro_definition) add_macro = nullptr;
    decltype(&shaderc_compile_into_spv) compile_into_spv = nullptr;
    decltype(&shaderc_compile_into_preprocessed_text) preprocess = nullptr;
    decltype(&shaderc_result_release) result_release = nullptr;
    decltype(&shaderc_result_get_length) result_length = nullptr;
    decltype(&shaderc_result_get_bytes) result_bytes = nullptr;
    decltype(&shaderc_result_get_error_message) result_messages = nullptr;
    decltype(&shaderc_result_get_compilation_status) result_status = nullptr;
    // Non-null only once every function above has been resolved, so a caller that gets the table
    // may call through any of its pointers unchecked.
    shaderc_compiler_t compiler = nullptr;
    std::string error;
};

// Returns the shared table, or null when the library, one of its functions or the compiler object
// is unavailable. The outcome of the first call is kept: a failed load is not tried again, and
// concurrent first callers wait until it has finished.
Shaderc* loadShaderc() {
    static Shaderc s;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = PathUtil::Join(PathUtil::GetDirectory(FsUtil::GetProgramPath()),
                                                SharedLibrary::GetVersionedFilename("shaderc_shared"));
        ErrorDesc error;
        if (!s.library.Open(path.c_str(), &error)) {
            s.error = error.GetDescription();
            return;
        }
        bool all = true;
        // Carries on after a missing symbol, so that the error text lists all the missing names
        // rather than just the first.
        const auto resolve = [&](const char* name, auto* pointer) {
            if (!s.library.GetSymbol(name, pointer)) {
                s.error += std::string("missing ") + name + "; ";
                all = false;
            }
        };
        resolve("shaderc_compiler_initialize", &s.compiler_initialize);
        resolve("shaderc_compile_options_initialize", &s.options_initialize);
        resolve("shaderc_compile_options_release", &s.options_release);
        resolve("shaderc_compile_options_set_source_language", &s.set_source_language);
        resolve("shaderc_compile_options_set_target_env", &s.set_target_env);
        resolve("shaderc_compile_options_set_optimization_level", &s.set_optimization_level);
        resolve("shaderc_compile_options_set_auto_combined_image_sampler", &s.set_auto_combined_image_sampler);
        resolve("shaderc_compile_options_set_hlsl_register_set_and_binding_for_stage", &s.set_register);
        resolve("shaderc_compile_options_set_invert_y", &s.set_invert_y);
        resolve("shaderc_compile_options_add_macro_definition", &s.add_macro);
        resolve("shaderc_compile_into_spv", &s.compile_into_spv);
        resolve("shaderc_compile_into_preprocessed_text", &s.preprocess);
        resolve("shaderc_result_release", &s.result_release);
        resolve("shaderc_result_get_length", &s.result_length);
        resolve("shaderc_result_get_bytes", &s.result_bytes);
        resolve("shaderc_result_get_error_message", &s.result_messages);
        resolve("shaderc_result_get_compilation_status", &s.result_status);
        if (all) s.compiler = s.compiler_initialize();
        if (all && !s.compiler) s.error = "shaderc_compiler_initialize() failed";
    });
    return s.compiler ? &s : nullptr;
}

constexpr uint32_t kOpDecorate = 71, kOpVariable = 59, kOpEntryPoint = 15;
constexpr uint32_t kDecorationLocation = 30, kDecorationIndex = 32;
constexpr uint32_t kStorageClassOutput = 3, kExecutionModelFragment = 4;
// The magic number, version, generator, id bound and schema come before the first instruction.
constexpr size_t kHeaderWords = 5;

}  // namespace

std::vector<HlslRegisterBinding> TfxRegisterMap(HlslStage stage) {
    if (stage == HlslStage::Vertex) return {{"b0", 0, 0}, {"t0", 0, 2}, {"t5", 0, 3}};
    return {{"b1", 0, 1}, {"t0", 1, 0}, {"s0", 1, 0}, {"t1", 1, 1}, {"t2", 1, 2}, {"t3", 1, 3},
            {"t4", 1, 4}, {"u0", 1, 5}, {"u1", 1, 6}, {"t6", 1, 2}, {"t7", 1, 4}};
}

std::vector<HlslRegisterBinding> UtilityRegisterMap() {
    return {{"t0", 0, 0}, {"s0", 0, 0}};
}

// Works in two passes because SPIR-V places decorations before the variables they refer to: the
// first pass collects the ids of the output variables, the second finds the one decorated with
// location 1. The words stay untouched when the function returns false.
bool MoveSecondColourOutputToIndex1(std::vector<uint32_t>& words) {
    if (words.size() < kHeaderWords) return false;
    std::unordered_set<uint32_t> outputs;
    bool fragment = false;
    for (size_t i = kHeaderWords; i < words.size();) {
        // An instruction's first word holds its length in words, itself included, in the high half
        // and its opcode in the low half: 0x00040047 is a four-word OpDecorate (71).
        const uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
        // A zero length would keep the loop on the same word forever, and one past the end would
        // make the walk read outside the vector.
        if (count == 0 || i + count > words.size()) return false;
        // The operands of OpVariable are the result type, the result id and the storage class,
        // hence the id at i + 2 and the class at i + 3.
        if (opcode == kOpVariable && count >= 4 && words[i + 3] == kStorageClassOutput) outputs.insert(words[i + 2]);
        if (opcode == kOpEntryPoint && words[i + 1] == kExecutionModelFragment) fragment = true;
        i += count;
    }
    // In a vertex shader an output at location 1 is an ordinary value passed to the next stage and
    // must keep its location.
    if (!fragment) return false;
    // The lengths need no second check: the first pass has validated them all, and the words
    // change only just before the return.
    for (size_t i = kHeaderWords; i < words.size();) {
        const uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
        // The decoration alone does not tell inputs from outputs, and a fragment input may also
        // sit at location 1, so the target must be among the collected outputs.
        if (opcode == kOpDecorate && count == 4 && words[i + 2] == kDecorationLocation && words[i + 3] == 1 &&
            outputs.count(words[i + 1])) {
            const uint32_t id = words[i + 1];
            words[i + 3] = 0;
            const uint32_t index[4] = {(4u << 16) | kOpDecorate, id, kDecorationIndex, 1};
            // Placed directly after the location decoration, the new instruction stays in the
            // module's annotation section, where SPIR-V requires it.
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i + count), std::begin(index), std::end(index));
            return true;
        }
        i += count;
    }
    return false;
}

// Rebuilds the OpEntryPoint instruction, since the new name may take fewer or more words than the
// old one. Shifting the words behind it is harmless because SPIR-V instructions refer to each
// other by id, not by position.
bool RenameEntryPointToMain(std::vector<uint32_t>& words) {
    for (size_t i = kHeaderWords; i < words.size();) {
        const uint32_t count = words[i] >> 16, opcode = words[i] & 0xFFFF;
        if (count == 0 || i + count > words.size()) return false;
        if (opcode == kOpEntryPoint && count >= 4) {
            // The name starts at word 3 and ends with the word that holds its terminating zero.
            size_t end = i + 3;
            while (end < i + count && (words[end] >> 24) != 0) ++end;
            // No word of the instruction ends the name, so the module is malformed and is left as
            // it is.
            if (end == i + count) return false;
            // Characters are packed from the lowest byte up: 0x6D 'm', 0x61 'a', 0x69 'i', 0x6E
            // 'n'. The four fill the word, so the terminator needs one of its own.
            const uint32_t main[2] = {0x6E69616D, 0};  // "main", then the terminator
            // Keeps the opcode word, the execution model and the function's id.
            std::vector<uint32_t> entry(words.begin() + static_cast<std::ptrdiff_t>(i),
                                        words.begin() + static_cast<std::ptrdiff_t>(i + 3));
            entry.insert(entry.end(), std::begin(main), std::end(main));
            // What follows the old name is the list of interface variable ids, which must survive
            // the renaming.
            entry.insert(entry.end(), words.begin() + static_cast<std::ptrdiff_t>(end + 1),
                         words.begin() + static_cast<std::ptrdiff_t>(i + count));
            // The length is recomputed for the new name: with three interface ids it is 3 + 2 + 3
            // = 8 words, giving 0x0008000F.
            entry[0] = static_cast<uint32_t>(entry.size()) << 16 | kOpEntryPoint;
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                        words.begin() + static_cast<std::ptrdiff_t>(i + count));
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), entry.begin(), entry.end());
            return true;
        }
        i += count;
    }
    return false;
}

// The returned words are set only when compilation succeeds; otherwise the messages tell why.
HlslSpirvResult CompileHlslToSpirv(const HlslCompile& compile) {
    HlslSpirvResult out;
    Shaderc* const s = loadShaderc();
    if (!s) {
        out.messages = "shaderc could not be loaded";
        return out;
    }
    const shaderc_compile_options_t options = s->options_initialize();
    s->set_source_language(options, shaderc_source_language_hlsl);
    s->set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    s->set_optimization_level(options, shaderc_optimization_level_performance);
    // Separate texture and sampler variables, both on the binding of the device's combined descriptor, which
    // serves both. Combining them in the compiler would turn every texture into a combined sampler, also those
    // the device binds as sampled images (the palette, the target and depth copies, the primitive-id image).
    s->set_auto_combined_image_sampler(options, false);
    s->set_invert_y(options, true);
    const shaderc_shader_kind kind =
        compile.stage == HlslStage::Vertex ? shaderc_vertex_shader : shaderc_fragment_shader;
    // The library takes set and binding as text, so the vertex entry for t5 is passed as "t5",
    // "0", "3".
    for (const HlslRegisterBinding& r : compile.registers) {
        const std::string set = std::to_string(r.set), binding = std::to_string(r.binding);
        s->set_register(options, kind, r.reg, set.c_str(), binding.c_str());
    }
    for (const auto& [name, value] : compile.defines)
        s->add_macro(options, name.data(), name.size(), value.data(), value.size());

    const shaderc_compilation_result_t result =
        s->compile_into_spv(s->compiler, compile.source.data(), compile.source.size(), kind, "tfx.fx",
                            compile.entry.c_str(), options);
    if (result) {
        // Copied on success too, so that warnings reach the caller.
        out.messages = s->result_messages(result);
        if (s->result_status(result) == shaderc_compilation_status_success) {
            // The library reports the length in bytes, the vector counts 32-bit words.
            std::vector<uint32_t> words(s->result_length(result) / sizeof(uint32_t));
            std::memcpy(words.data(), s->result_bytes(result), words.size() * sizeof(uint32_t));
            // The return value is ignored because a shader without a second colour output is
            // normal and passes through unchanged.
            if (compile.stage == HlslStage::Pixel) MoveSecondColourOutputToIndex1(words);
            RenameEntryPointToMain(words);
            out.words = std::move(words);
        }
        // Only now may the result go: the messages and words taken from it above are copies, while
        // the library's own pointers die with it.
        s->result_release(result);
    } else {
        out.messages = "null result object";
    }
    s->options_release(options);
    return out;
}

}  // namespace testing_support

namespace testing_support {

// Sets neither registers, optimization nor y inversion, as these concern code generation and not
// the text. A null result object yields no text and leaves the caller's messages as they were.
std::optional<std::string> PreprocessHlsl(const HlslCompile& compile, std::string* messages) {
    Shaderc* const s = loadShaderc();
    if (!s) {
        if (messages) *messages = "shaderc could not be loaded";
        return std::nullopt;
    }
    const shaderc_compile_options_t options = s->options_initialize();
    s->set_source_language(options, shaderc_source_language_hlsl);
    s->set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    for (const auto& [name, value] : compile.defines)
        s->add_macro(options, name.data(), name.size(), value.data(), value.size());
    const shaderc_shader_kind kind =
        compile.stage == HlslStage::Vertex ? shaderc_vertex_shader : shaderc_fragment_shader;
    const shaderc_compilation_result_t result = s->preprocess(s->compiler, compile.source.data(),
                                                              compile.source.size(), kind, "tfx.fx",
                                                              compile.entry.c_str(), options);
    std::optional<std::string> text;
    if (result) {
        if (messages) *messages = s->result_messages(result);
        // The text is built from pointer and length before the result that owns the bytes is
        // released.
        if (s->result_status(result) == shaderc_compilation_status_success)
            text.emplace(s->result_bytes(result), s->result_length(result));
        s->result_release(result);
    }
    s->options_release(options);
    return text;
}

}  // namespace testing_support
