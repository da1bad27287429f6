// The shader cache on lavapipe: the prologue, the index/blob pair and the pipeline cache in a fresh folder, a
// second creation that compiles nothing, damaged files that cost only time, the flush of the pipeline cache,
// the dumps of texts that fail, and a program without shaderc. The oracles: the file layout as stated in the
// device's design (header fields from vulkaninfo), the number of compilations shaderc was asked for, the log.

#include <gmock/gmock.h>

#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/FsUtil.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"
#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A file that does not exist gives an empty vector rather than an error, so callers check the size
// before they index into it.
std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncation matters when the new bytes are fewer than the old: no tail of the earlier file
// survives to hide the damage.
void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The copy allows an offset of any alignment. The word is read in the host's byte order, and the
// caller must make sure that four bytes exist from `at` on.
uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t w = 0;
    std::memcpy(&w, &bytes[at], 4);
    return w;
}

void putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t w) {
    std::memcpy(&bytes[at], &w, 4);
}

// The 16 bytes of vulkaninfo's "76616c2d-2573-..." form.
std::vector<uint8_t> uuidOfVulkanInfo() {
    // With the dashes gone, each two hex digits become one byte in the order written: "7661" gives
    // 0x76, 0x61. That is the order in which the UUID lies in the file, so the vectors compare
    // directly.
    std::string hex = vk_test::VulkanInfoField("pipelineCacheUUID", false);
    std::erase(hex, '-');
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One word for the cache's own version, then the 32 bytes of a Vulkan pipeline cache header: four
// words (length, header version, vendor, device) and the 16-byte UUID. 4 + 32 = 36.
constexpr size_t kIndexHeader = 36;
// The first 24 bytes tell entries apart, with the shader stage in the word at 20. The word at 24
// is the module's byte offset in the blob, the one at 28 its length in 32-bit words, not bytes.
constexpr size_t kEntry = 32;

// Each path carries the "_debug" suffix, so tests that use them rely on UseDebugDevice being on.
class VKShaderCacheTest : public vk_test::VKTest {
public:
    fs::path Cache() const { return temp / "cache"; }
    fs::path Index() const { return Cache() / "vulkan_shaders_debug.idx"; }
    fs::path Blob() const { return Cache() / "vulkan_shaders_debug.bin"; }
    fs::path Pipelines() const { return Cache() / "vulkan_pipelines_debug.bin"; }

    // For messages whose tail is not fixed, such as a compiler's or loader's error text. The lines
    // are held in one local vector so that both iterators belong to the same container.
    static bool anyLine(const std::function<bool(const vk_test::LogLine&)>& test) {
        const std::vector<vk_test::LogLine> lines = Lines();
        return std::any_of(lines.begin(), lines.end(), test);
    }

    // A device's creation and shutdown; the compilations it asked for.
    uint64_t CreateAndShutdown() {
        // The counter is a running total, so only the difference across the creation says what
        // this device compiled.
        const uint64_t before = ShadercCompileCount();
        EXPECT_TRUE(CreateDevice()) << LinesText();
        // The full set of pipelines must exist wherever the shaders came from, so a run that
        // skipped work cannot pass for one that found everything in the cache.
        EXPECT_EQ(device->UtilityPipelineCount(), 112u) << LinesText();
        const uint64_t compiled = ShadercCompileCount() - before;
        ShutdownDevice();
        // Checked after the shutdown, so that messages raised while objects are destroyed count
        // too.
        ExpectNoValidationErrors();
        return compiled;
    }
};

// Each case sets its options before the device is created and compares the whole prologue, so an
// additional define fails the test as surely as a lacking one.
TEST_F(VKShaderCacheTest, PrologueStatesTheVersionAndTheFeatures) {
    const std::string kBase =
        "#version 460 core\n#extension GL_EXT_samplerless_texture_functions : require\n";
    struct Case {
        const char* name;
        std::function<void()> options;
        std::string expected;
    };
    const Case kCases[] = {
        {"defaults", [] {}, kBase},
        {"no framebuffer fetch", [] { ActiveGSOptions.DisableFramebufferFetch = true; },
         kBase + "#define HAS_FEEDBACK_LOOP_LAYOUT 1\n"},
        {"texture barriers off", [] { ActiveGSOptions.DeviceFeatureOverrideA = 0; },
         kBase + "#define DISABLE_TEXTURE_BARRIER 1\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        c.options();
        ASSERT_TRUE(CreateDevice()) << LinesText();
        std::string prologue;
        device->WriteShaderPrologue(prologue);
        EXPECT_EQ(prologue, c.expected);
        ShutdownDevice();
        // Both options go back to their defaults whichever the case changed; otherwise the define
        // of one case would show up in the next.
        ActiveGSOptions.DisableFramebufferFetch = false;
        ActiveGSOptions.DeviceFeatureOverrideA = -1;
    }
}

TEST_F(VKShaderCacheTest, AFreshFolderGetsThePairAndTheSecondCreationCompilesNothing) {
    const uint64_t cold = CreateAndShutdown();
    EXPECT_GT(cold, 0u);

    const std::vector<uint8_t> index = readFile(Index());
    ASSERT_GE(index.size(), kIndexHeader);
    EXPECT_EQ(wordAt(index, 0), 118u);
    // The length of the Vulkan header that starts at this word; the version word before it is not
    // counted.
    EXPECT_EQ(wordAt(index, 4), 32u);
    EXPECT_EQ(wordAt(index, 8), 1u);
    EXPECT_EQ(wordAt(index, 12), std::stoul(vk_test::VulkanInfoField("vendorID", false), nullptr, 16));
    EXPECT_EQ(wordAt(index, 16), std::stoul(vk_test::VulkanInfoField("deviceID", false), nullptr, 16));
    EXPECT_EQ(std::vector<uint8_t>(index.begin() + 20, index.begin() + 36), uuidOfVulkanInfo());
    ASSERT_EQ((index.size() - kIndexHeader) % kEntry, 0u);
    const size_t entries = (index.size() - kIndexHeader) / kEntry;
    // Each compilation of the cold run leaves exactly one record, so no text was compiled twice or
    // left unstored.
    EXPECT_EQ(entries, cold);

    // The words lie back to back, each a SPIR-V module.
    const std::vector<uint8_t> blob = readFile(Blob());
    // The byte at which the next module has to start. If the first entry holds 100 words, the
    // second must state offset 400; a gap or an overlap breaks the chain.
    uint64_t end = 0;
    size_t computeShaders = 0;
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = kIndexHeader + i * kEntry;
        EXPECT_LE(wordAt(index, at + 20), 2u);  // vertex, fragment or compute
        computeShaders += wordAt(index, at + 20) == 2;
        EXPECT_EQ(wordAt(index, at + 24), end);
        EXPECT_EQ(wordAt(blob, wordAt(index, at + 24)), VKShaderCache::kSpirvMagic);
        // Widened before the multiplication, so the sum of the byte lengths does not wrap at 32
        // bits.
        end += uint64_t{wordAt(index, at + 28)} * 4;
    }
    EXPECT_EQ(end, blob.size());
    EXPECT_EQ(computeShaders, 1u);  // the spin dispatch
    EXPECT_EQ(readFile(Pipelines()).size(), 32u);  // lavapipe keeps its header only

    // Without this the messages of the first creation could satisfy the checks on the second.
    ClearLines();
    EXPECT_EQ(CreateAndShutdown(), 0u);
    EXPECT_TRUE(HasLine(fmt::format("Read {} entries from '{}'", entries, Index().string()))) << LinesText();
    EXPECT_TRUE(HasLine(fmt::format("Skipping updating pipeline cache '{}' due to no changes.", Pipelines().string())))
        << LinesText();
}

TEST_F(VKShaderCacheTest, TheDebugOptionNamesTheFiles) {
    for (const bool debug : {false, true}) {
        ActiveGSOptions.UseDebugDevice = debug;
        ASSERT_TRUE(CreateDevice()) << LinesText();
        ShutdownDevice();
        const std::string suffix = debug ? "_debug" : "";
        for (const std::string& name : {"vulkan_shaders" + suffix + ".idx", "vulkan_shaders" + suffix + ".bin",
                                       "vulkan_pipelines" + suffix + ".bin"})
            EXPECT_TRUE(fs::exists(Cache() / name)) << name;
    }
}

// Every case goes through three creations: a cold one that writes the files, one that meets the
// damage and must log it, and one that shows whether the files were repaired.
TEST_F(VKShaderCacheTest, DamagedFilesCostOnlyTime) {
    struct Case {
        const char* name;
        std::function<void(const VKShaderCacheTest&)> damage;
        std::vector<std::string> lines;  // with {} for the path
        bool recompilesAgain;            // the run after the damaged one still compiles
    };
    const auto editIndex = [](const VKShaderCacheTest& t, const std::function<void(std::vector<uint8_t>&)>& edit) {
        std::vector<uint8_t> index = readFile(t.Index());
        edit(index);
        writeFile(t.Index(), index);
    };
    // Placeholders for the paths, replaced by the real ones just before the log is searched.
    const std::string idx = "{idx}", bin = "{bin}", pipes = "{pipes}";
    const Case kCases[] = {
        {"version 117",
         [&](const VKShaderCacheTest& t) { editIndex(t, [](auto& b) { putWord(b, 0, 117); }); },
         {"Bad file/data version in '" + idx + "'"},
         false},
        {"another vendor",
         [&](const VKShaderCacheTest& t) { editIndex(t, [](auto& b) { putWord(b, 12, 0x10DE); }); },
         {"Mismatched pipeline cache header in '" + idx + "' (GPU/driver changed?)",
          "Removing existing index file '" + idx + "'", "Removing existing blob file '" + bin + "'"},
         false},
        {"an entry past the blob",
         [&](const VKShaderCacheTest& t) {
             // The last word of the file is the length of the last entry. One word more makes that
             // module end four bytes past the blob.
             editIndex(t, [](auto& b) { putWord(b, b.size() - 4, wordAt(b, b.size() - 4) + 1); });
         },
         {"Failed to read entry from '" + idx + "', corrupt file?"},
         false},
        {"an offset that wraps in 32 bits",
         [&](const VKShaderCacheTest& t) {
             // 0xFFFFFFF0 plus 16 words of 4 bytes is 0x100000030. Cut to 32 bits that is 48,
             // which would look like an end inside the blob, so the bounds check has to be made in
             // a wider type.
             editIndex(t, [](auto& b) {
                 putWord(b, kIndexHeader + 24, 0xFFFFFFF0);
                 putWord(b, kIndexHeader + 28, 16);
             });
         },
         {"Failed to read entry from '" + idx + "', corrupt file?"},
         false},
        {"the blob missing", [](const VKShaderCacheTest& t) { fs::remove(t.Blob()); },
         {"Blob file '" + bin + "' is missing"}, false},
        {"the blob overwritten with zeros",
         [](const VKShaderCacheTest& t) { writeFile(t.Blob(), std::vector<uint8_t>(fs::file_size(t.Blob()))); },
         {"Read blob from file failed, recompiling"}, true},
        {"a 31-byte pipeline cache",
         [](const VKShaderCacheTest& t) { writeFile(t.Pipelines(), std::vector<uint8_t>(31, 1)); },
         {"Pipeline cache at '" + pipes + "' is too small"}, false},
        {"a pipeline cache of another vendor",
         [](const VKShaderCacheTest& t) {
             std::vector<uint8_t> data = readFile(t.Pipelines());
             // This file starts directly with the Vulkan header, without a version word of its
             // own, so the vendor lies at byte 8 and not at 12 as in the index.
             putWord(data, 8, 0x10DE);
             writeFile(t.Pipelines(), data);
         },
         {"Removing existing pipeline cache '" + pipes + "'"}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty folder keeps the damage of one case out of the next and makes the
        // following creation a truly cold one.
        fs::remove_all(Cache());
        fs::create_directories(Cache());
        const uint64_t cold = CreateAndShutdown();
        c.damage(*this);
        ClearLines();
        CreateAndShutdown();
        // Taken by value because the placeholders are replaced in place. Only the first occurrence
        // of each is replaced, which suffices as no expected line names a path twice.
        for (std::string line : c.lines) {
            for (const auto& [name, path] : {std::pair{idx, Index()}, {bin, Blob()}, {pipes, Pipelines()}})
                if (const size_t at = line.find(name); at != std::string::npos) line.replace(at, name.size(), path.string());
            EXPECT_TRUE(HasLine(line)) << line << "\n" << LinesText();
        }
        // Words recompiled after a failed read are not stored, so a text every maker uses is compiled for each.
        const uint64_t again = CreateAndShutdown();
        // The zeroed blob keeps its size, so the index still fits it and the damage shows only
        // when a module is read. The files then stay as they are, and the third creation compiles
        // at least as much as the cold one.
        if (c.recompilesAgain)
            EXPECT_GE(again, cold);
        else
            EXPECT_EQ(again, 0u);
    }
}

TEST_F(VKShaderCacheTest, OfDuplicateKeysTheFirstIsKept) {
    CreateAndShutdown();
    // The first entry again at the end, pointing at the words of the second: were it kept, a shader of another
    // text would be made.
    std::vector<uint8_t> index = readFile(Index());
    const size_t entries = (index.size() - kIndexHeader) / kEntry;
    std::vector<uint8_t> duplicate(index.begin() + kIndexHeader, index.begin() + kIndexHeader + kEntry);
    // Copies the offset and length of the second record and leaves the 24 bytes before them, so
    // the two records have equal keys but different words.
    std::copy_n(index.begin() + kIndexHeader + kEntry + 24, 8, duplicate.begin() + 24);
    index.insert(index.end(), duplicate.begin(), duplicate.end());
    writeFile(Index(), index);

    ASSERT_TRUE(CreateDevice()) << LinesText();
    // The appended record must not add to the count: the file holds one record more than the cache
    // does.
    EXPECT_EQ(VKShaderCache::Get()->EntryCount(), entries);
    EXPECT_EQ(device->UtilityPipelineCount(), 112u);
}

TEST_F(VKShaderCacheTest, ThePipelineCacheIsWrittenWhenItsBytesDiffer) {
    CreateAndShutdown();
    const std::vector<uint8_t> header = readFile(Pipelines());
    ASSERT_TRUE(CreateDevice()) << LinesText();
    // Bytes of the same length that differ (a header of the right GPU, a UUID byte changed).
    std::vector<uint8_t> changed = header;
    // Byte 31 is the last of the UUID, which fills bytes 16 to 31. The file is altered while the
    // device lives, so the shutdown finds 32 bytes on both sides and can tell them apart only by
    // content.
    changed[31] ^= 0xFF;
    writeFile(Pipelines(), changed);
    ClearLines();
    ShutdownDevice();
    EXPECT_TRUE(HasLine(fmt::format("Writing 32 bytes to '{}'", Pipelines().string()))) << LinesText();
    EXPECT_EQ(readFile(Pipelines()), header);
}

TEST_F(VKShaderCacheTest, WithoutTheShaderCacheTheFolderStaysEmpty) {
    ActiveGSOptions.DisableShaderCache = true;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_EQ(device->UtilityPipelineCount(), 112u);
    ShutdownDevice();
    EXPECT_TRUE(fs::is_empty(Cache()));
}

TEST_F(VKShaderCacheTest, AnIndexHeldElsewhereLeavesTheRunWithoutShaderFiles) {
    // The opener below captures nothing, so the path reaches it through a static. It is assigned
    // separately so that a repeated run in the same process gets its own folder.
    static std::string s_index;
    s_index = Index().string();
    VKShaderCache::SetFileOpener([](const char* path, const char* mode) -> std::FILE* {
        if (path == s_index) {
            // The expected message names the error, so errno has to be set as a real failed open
            // would leave it.
            errno = EACCES;
            return nullptr;
        }
        return std::fopen(path, mode);
    });
    const uint64_t before = ShadercCompileCount();
    const bool made = CreateDevice();
    // Put back before the assertion, which leaves the test at once on failure and would hand the
    // opener on to later tests.
    VKShaderCache::SetFileOpener(nullptr);
    ASSERT_TRUE(made) << LinesText();
    EXPECT_TRUE(HasLine("Failed to open shader cache index with EACCES, are you running two instances?"))
        << LinesText();
    EXPECT_EQ(device->UtilityPipelineCount(), 112u);
    EXPECT_GT(ShadercCompileCount(), before);
    EXPECT_EQ(VKShaderCache::Get()->EntryCount(), 0u);
    EXPECT_FALSE(fs::exists(Index()));
    EXPECT_FALSE(fs::exists(Blob()));
}

TEST_F(VKShaderCacheTest, ATextThatFailsIsDumpedWithItsErrors) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    const std::string text = "#version 460 core\nvoid main() { undefined_call(); }\n";
    // Lists only the dumps, since the cache's own files share the folder. Directory order is
    // unspecified, hence the sort.
    const auto dumps = [this] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(Cache()))
            if (e.path().filename().string().starts_with("moltra_bad_shader_")) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(VKShaderCache::Get()->GetFragmentShader(text), VK_NULL_HANDLE);
    // The added newline makes this a different text with the same error, and it must get a dump of
    // its own.
    EXPECT_EQ(VKShaderCache::Get()->GetFragmentShader(text + "\n"), VK_NULL_HANDLE);
    const std::vector<std::string> names = dumps();
    ASSERT_EQ(names.size(), 2u);
    // Numbered from 1 in a process of its own (as ctest runs each test), consecutively in any case.
    const int first = std::stoi(names[0].substr(18));
    // The prefix "moltra_bad_shader_" has 18 characters and the number ends at the dot, so
    // "moltra_bad_shader_1.txt" gives 1 and the other file must be number 2.
    EXPECT_EQ(names[1], fmt::format("moltra_bad_shader_{}.txt", first + 1));
    const std::vector<uint8_t> bytes = readFile(Cache() / names[0]);
    const std::string dump(bytes.begin(), bytes.end());
    const std::string separator = "\n\n**** ERRORS ****\n";
    // The source comes first and unaltered, so a dump can be compiled again by cutting it at the
    // separator.
    ASSERT_TRUE(dump.starts_with(text + separator)) << dump;
    EXPECT_THAT(dump.substr(text.size() + separator.size()), HasSubstr("undefined_call"));
    EXPECT_TRUE(anyLine([](const vk_test::LogLine& l) {
        return l.color == kColorError && l.text.starts_with("Failed to compile shader to SPIR-V: compilation_error");
    })) << LinesText();

    // A dump folder that cannot be written is passed over.
    ActiveRendererFolders().cache = (temp / "missing" / "folder").string();
    EXPECT_EQ(VKShaderCache::Get()->GetFragmentShader(text + "\n\n"), VK_NULL_HANDLE);
    ActiveRendererFolders().cache = Cache().string();
    // Still the two from before: the third failure returned a null handle like the others but left
    // no file.
    EXPECT_EQ(dumps().size(), 2u);
}

// The child of the test below, in a program folder without the library.
TEST_F(VKShaderCacheTest, ChildWithoutShaderc) {
    // In an ordinary run the library can be found and the creation would succeed, so the test does
    // its work only when its parent sets the variable.
    if (!std::getenv("VK_TEST_SHADERC_CHILD")) GTEST_SKIP() << "run by WithoutShadercCreationFailsCleanly";
    EXPECT_FALSE(CreateDevice());
    const std::string folder = fs::path(FsUtil::GetProgramPath()).parent_path().string();
    EXPECT_TRUE(anyLine([&](const vk_test::LogLine& l) {
        return l.text.starts_with("Failed to load shaderc: Loading " + folder + "/libshaderc_shared.so failed: ");
    })) << LinesText();
    EXPECT_TRUE(HasLine("GS: Failed to compile utility pipelines")) << LinesText();
    // Shutting down after a failed creation must work as well; a crash here reaches the parent as
    // a child that did not exit normally.
    ShutdownDevice();
}

TEST_F(VKShaderCacheTest, WithoutShadercCreationFailsCleanly) {
    const fs::path bin = temp / "bin";
    fs::create_directories(bin);
    const fs::path program = bin / "vulkan_tests";
    std::error_code linked;
    // A hard link is a full name of the program in the new folder, whereas a symbolic link could
    // resolve back to the folder it points to. The error code keeps a failed link from throwing,
    // so the copy can take over.
    fs::create_hard_link(FsUtil::GetProgramPath(), program, linked);
    if (linked) fs::copy_file(FsUtil::GetProgramPath(), program);  // another file system
    ASSERT_FALSE(fs::exists(bin / "libshaderc_shared.so"));
    // The assignment before the command sets the variable for the child alone. Its error output is
    // merged in so that a failure here shows everything it printed.
    const std::string command = "VK_TEST_SHADERC_CHILD=1 " + program.string() +
                                " --gtest_filter=VKShaderCacheTest.ChildWithoutShaderc 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // The pipe is read to its end before pclose, since a child blocked on a full pipe would never
    // exit.
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // The exit status is not enough: a skipped test, or a filter that matches none, also ends with
    // 0. Only a test that really ran is counted in this line.
    EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test."));
}

}  // namespace
