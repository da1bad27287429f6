// The shaderc library, loaded once per process from the program's folder, and the GLSL compilation of the shader
// cache with its dumps of texts that fail.

#include <shaderc/shaderc.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "common/ErrorDesc.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "common/SharedLibrary.h"
#include "common/Timer.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"

namespace {

// Goes with __LINE__ into the assertion report that CompileShaderToSPV makes when no options
// object can be had.
constexpr const char* kSource = "GS/Renderers/Vulkan/VKShaderCache";

// The functions of the library, resolved in this order.
struct ShadercFunctions {
    // Taking the types from the header's declarations keeps each pointer in step with its
    // prototype. decltype does not evaluate its operand, so these lines create no link-time need
    // for the library.
    decltype(&shaderc_compiler_initialize) compiler_initialize = nullptr;
    decltype(&shaderc_compiler_release) compiler_release = nullptr;
    decltype(&shaderc_compile_options_initialize) compile_options_initialize = nullptr;
    decltype(&shaderc_compile_options_release) compile_options_release = nullptr;
    decltype(&shaderc_compile_options_set_source_language) compile_options_set_source_language = nullptr;
    decltype(&shaderc_compile_options_set_generate_debug_info) compile_options_set_generate_debug_info = nullptr;
    decltype(&shaderc_compile_options_set_optimization_level) compile_options_set_optimization_level = nullptr;
    decltype(&shaderc_compile_options_set_target_env) compile_options_set_target_env = nullptr;
    decltype(&shaderc_compile_into_spv) compile_into_spv = nullptr;
    decltype(&shaderc_result_release) result_release = nullptr;
    decltype(&shaderc_result_get_length) result_get_length = nullptr;
    decltype(&shaderc_result_get_num_warnings) result_get_num_warnings = nullptr;
    decltype(&shaderc_result_get_bytes) result_get_bytes = nullptr;
    decltype(&shaderc_result_get_error_message) result_get_error_message = nullptr;
    decltype(&shaderc_result_get_compilation_status) result_get_compilation_status = nullptr;
};

// The pointers in functions lead into the loaded library, and compiler was made by it, so both
// must be given up before library is closed.
struct ShadercState {
    SharedLibrary library;
    ShadercFunctions functions;
    shaderc_compiler_t compiler = nullptr;
    // Spent by the first LoadShaderc call whether the load worked or not, so a failed load is not
    // tried again.
    std::once_flag loaded;
    bool available = false;
    // Atomic, so ShadercCompileCount can read it while another thread compiles.
    std::atomic<uint64_t> compileCount{0};
    // Number of the last dump: 0 before the first one, which is therefore numbered 1.
    uint32_t dumpCount = 0;
};

// The state is built on first use. That happens before loadOnce registers UnloadShaderc with
// atexit, and exit work runs in reverse order, so the state still exists when UnloadShaderc runs.
ShadercState& shaderc() {
    static ShadercState state;
    return state;
}

// Serves both as the exit handler and as the clean-up of a half-finished load. It therefore copes
// with a compiler that was never made and with function pointers that are still null.
void UnloadShaderc() {
    ShadercState& s = shaderc();
    // The release function is code inside the library, so it has to run before Close.
    if (s.compiler && s.functions.compiler_release) s.functions.compiler_release(s.compiler);
    s.compiler = nullptr;
    // Cleared so that no pointer into the closed library remains.
    s.functions = {};
    s.library.Close();
    s.available = false;
}

// The library beside the program, by its absolute path: nothing is loaded from a folder the search path names.
std::string shadercPath() {
    const std::string program = FsUtil::GetProgramPath();
    return PathUtil::Join(PathUtil::GetDirectory(program),
                          SharedLibrary::GetVersionedFilename("shaderc_shared"));
}

// Opens the library, resolves its functions, makes the compiler and registers the unload, in that
// order. A failure after the opening undoes the earlier steps through UnloadShaderc, so the state
// is either complete or empty.
bool loadOnce() {
    ShadercState& s = shaderc();
    // Returns false so that a failing step can log and leave in one statement.
    const auto error = [](std::string_view text) {
        ConsoleWriteFormatted(kLevelError, kColorError, "{}", text);
        return false;
    };
    ErrorDesc openError;
    if (!s.library.Open(shadercPath().c_str(), &openError))
        return error(fmt::format("Failed to load shaderc: {}", openError.GetDescription()));

    ShadercFunctions& f = s.functions;
    // The generic pointer parameter takes the address of any of the differently typed members of
    // ShadercFunctions.
    const auto resolve = [&](const char* name, auto* pointer) {
        if (s.library.GetSymbol(name, pointer)) return true;
        error(fmt::format("Failed to find function {}", name));
        return false;
    };
    // The chain stops at the first name that is not found, so one missing function gives one error
    // line and makes the whole library unusable.
    if (!resolve("shaderc_compiler_initialize", &f.compiler_initialize) ||
        !resolve("shaderc_compiler_release", &f.compiler_release) ||
        !resolve("shaderc_compile_options_initialize", &f.compile_options_initialize) ||
        !resolve("shaderc_compile_options_release", &f.compile_options_release) ||
        !resolve("shaderc_compile_options_set_source_language", &f.compile_options_set_source_language) ||
        !resolve("shaderc_compile_options_set_generate_debug_info", &f.compile_options_set_generate_debug_info) ||
        !resolve("shaderc_compile_options_set_optimization_level", &f.compile_options_set_optimization_level) ||
        !resolve("shaderc_compile_options_set_target_env", &f.compile_options_set_target_env) ||
        !resolve("shaderc_compile_into_spv", &f.compile_into_spv) ||
        !resolve("shaderc_result_release", &f.result_release) ||
        !resolve("shaderc_result_get_length", &f.result_get_length) ||
        !resolve("shaderc_result_get_num_warnings", &f.result_get_num_warnings) ||
        !resolve("shaderc_result_get_bytes", &f.result_get_bytes) ||
        !resolve("shaderc_result_get_error_message", &f.result_get_error_message) ||
        !resolve("shaderc_result_get_compilation_status", &f.result_get_compilation_status)) {
        UnloadShaderc();
        return false;
    }
    // This one compiler object serves each later compilation until the process ends.
    s.compiler = f.compiler_initialize();
    if (!s.compiler) {
        error("shaderc_compiler_initialize() failed");
        UnloadShaderc();
        return false;
    }
    // Registered only after success, since the failure paths above have already unloaded.
    std::atexit(UnloadShaderc);
    return true;
}

// Once per process; later calls give the first answer.
bool LoadShaderc() {
    ShadercState& s = shaderc();
    // Threads that arrive during the first load wait here until it ends, so the read of available
    // below sees its result.
    std::call_once(s.loaded, [&s] { s.available = loadOnce(); });
    return s.available;
}

// The status value is the index, so the names must stay in the order of shaderc's enumeration: 2
// gives "compilation_error", and 9, one past the table, gives "unknown_error".
const char* statusName(shaderc_compilation_status status) {
    static constexpr const char* kNames[] = {"success",           "invalid_stage",      "compilation_error",
                                             "internal_error",    "null_result_object", "invalid_assembly",
                                             "validation_error",  "transformation_error", "configuration_error"};
    // A negative value turns into a huge index here and fails the range check too.
    const auto index = static_cast<size_t>(status);
    return index < std::size(kNames) ? kNames[index] : "unknown_error";
}

// The text and the compiler's messages, in the next numbered file of the dump folder (the cache folder); a file
// that cannot be opened is skipped.
void DumpBadShader(std::string_view glsl, std::string_view messages) {
    // The number is used up even when the file cannot be opened, which leaves a gap in the
    // numbering.
    const uint32_t n = ++shaderc().dumpCount;
    const std::string path = PathUtil::Join(ActiveRendererFolders().cache, fmt::format("moltra_bad_shader_{}.txt", n));
    // Numbers start again at 1 in each process and "wb" truncates, so a new run overwrites the
    // dumps of an earlier one that used the same folder.
    FsUtil::ManagedFile file = FsUtil::OpenManagedFile(path.c_str(), "wb");
    if (!file) return;
    constexpr std::string_view kSeparator = "\n\n**** ERRORS ****\n";
    // Written by length, because a string_view need not end in a zero byte.
    std::fwrite(glsl.data(), 1, glsl.size(), file.get());
    std::fwrite(kSeparator.data(), 1, kSeparator.size(), file.get());
    std::fwrite(messages.data(), 1, messages.size(), file.get());
}

}  // namespace

// Counts the calls into the compiler, failed compilations included. Reading it does not load the
// library.
uint64_t ShadercCompileCount() {
    return shaderc().compileCount.load();
}

// Returns the SPIR-V words, or nullopt when the library is unavailable or the text does not
// compile. In the second case the messages go to the console and, with the text, to a dump file.
// An empty result is thus not an exception but something the caller has to check.
std::optional<std::vector<uint32_t>> VKShaderCache::CompileShaderToSPV(ShaderKind stage, std::string_view glsl,
                                                                       bool debug) {
    if (!LoadShaderc()) return std::nullopt;
    const ShadercFunctions& f = shaderc().functions;
    const uint64_t start = TickTimer::GetCurrentTicks();
    const shaderc_compile_options_t options = f.compile_options_initialize();
    if (!options)
        ReportAssertionFailure(kSource, __LINE__, "VKShaderCache::CompileShaderToSPV",
                               "shaderc_compile_options_initialize() failed");
    f.compile_options_set_source_language(options, shaderc_source_language_glsl);
    f.compile_options_set_target_env(options, shaderc_target_env_vulkan, 0);
    // The library has one form of debug information; a non-semantic form is not asked for apart.
    if (debug) f.compile_options_set_generate_debug_info(options);
    // Debug shaders stay unoptimised, so that the code still follows the source that the debug
    // information describes.
    f.compile_options_set_optimization_level(options, debug ? shaderc_optimization_level_zero
                                                            : shaderc_optimization_level_performance);

    // Raised before the call, so that a compilation that fails is counted as well.
    ++shaderc().compileCount;
    // The cast passes the stage number through unchanged, so the ShaderKind values must equal
    // those of shaderc_shader_kind. "source" is the file name shown in messages and "main" the
    // entry point.
    const shaderc_compilation_result_t result =
        f.compile_into_spv(shaderc().compiler, glsl.data(), glsl.size(), static_cast<shaderc_shader_kind>(stage),
                           "source", "main", options);
    // A null result gets a status of its own, so the success branch below can use result without
    // another check.
    const shaderc_compilation_status status =
        result ? f.result_get_compilation_status(result) : shaderc_compilation_status_null_result_object;

    std::optional<std::vector<uint32_t>> words;
    if (status == shaderc_compilation_status_success) {
        if (f.result_get_num_warnings(result) > 0)
            ConsoleWriteFormatted(kLevelWarning, kColorWarning, "Shader compiled with warnings:\n{}",
                                  f.result_get_error_message(result));
        // The library gives the length in bytes: 1024 bytes make 256 words.
        const size_t length = f.result_get_length(result) / sizeof(uint32_t);
        words.emplace(length);
        // Copied out because the bytes belong to the result and go away with result_release below.
        std::memcpy(words->data(), f.result_get_bytes(result), length * sizeof(uint32_t));
    } else {
        // A std::string, not a pointer, so the text does not depend on the lifetime of the result.
        const std::string messages = result ? f.result_get_error_message(result) : "null result object";
        ConsoleWriteFormatted(kLevelError, kColorError, "Failed to compile shader to SPIR-V: {}\n{}",
                              statusName(status), messages);
        DumpBadShader(glsl, messages);
    }
    if (result) f.result_release(result);
    f.compile_options_release(options);
    EndTimedSection(start);
    return words;
}
