#pragma once

// The Vulkan device's shaders and pipeline cache. GLSL is compiled to SPIR-V at run time by shaderc, a library
// loaded on first use from the program's folder. The SPIR-V of every text compiled is kept in an index/blob file
// pair in the cache folder, tied by the index's header to the GPU and driver, so that a later run compiles
// nothing; the VkPipelineCache is read from a file of its own and written back when the cache is destroyed.
// A damaged or foreign file costs only time: it is replaced, or the run goes on without it. One cache exists per
// process, made at device set-up once the GPU is chosen and destroyed at device shutdown. GS thread only.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

class GSDeviceVK;

// The stage a text is compiled for; its value is stored in the index.
enum class ShaderKind : uint32_t { Vertex = 0, Fragment = 1, Compute = 2 };

// The first 24 bytes of an index entry: what identifies a compiled text.
struct VKShaderCacheKey {
    std::array<uint8_t, 16> sourceHash{};  // MD5 of the whole text
    uint32_t sourceLength = 0;             // its low 32 bits
    uint32_t stage = 0;                    // ShaderKind
    friend bool operator==(const VKShaderCacheKey&, const VKShaderCacheKey&) = default;
};
static_assert(sizeof(VKShaderCacheKey) == 24);

struct VKShaderCacheKeyHash {
    size_t operator()(const VKShaderCacheKey& key) const;
};

class VKShaderCache {
public:
    static constexpr uint32_t kIndexVersion = 118;
    static constexpr uint32_t kPipelineCacheHeaderSize = 32;
    static constexpr uint32_t kSpirvMagic = 0x07230203;
    static constexpr uint32_t kSpirvHeaderWords = 5;

    // The Vulkan pipeline-cache header (version one), which the index also carries after its version.
    struct PipelineCacheHeader {
        uint32_t headerLength = 0;
        uint32_t headerVersion = 0;
        uint32_t vendorId = 0;
        uint32_t deviceId = 0;
        std::array<uint8_t, VK_UUID_SIZE> uuid{};
    };
    static_assert(sizeof(PipelineCacheHeader) == kPipelineCacheHeaderSize);

    // An index entry: the key, then where the words lie in the blob.
    struct IndexEntry {
        VKShaderCacheKey key;
        uint32_t offset = 0;     // bytes
        uint32_t wordCount = 0;  // 32-bit words
    };
    static_assert(sizeof(IndexEntry) == 32);

    // How the cache opens its files (fopen by default). Tests replace it to make an open fail as a second
    // instance holding the files would; null restores the default.
    using FileOpener = std::FILE* (*)(const char* path, const char* mode);
    static void SetFileOpener(FileOpener opener);

    ~VKShaderCache();
    VKShaderCache(const VKShaderCache&) = delete;
    VKShaderCache& operator=(const VKShaderCache&) = delete;

    // Makes the process's cache for the device's GPU (destroying a previous one) and reads the files.
    static void Create(const GSDeviceVK& device);
    // Destroys the process's cache, writing its pipeline cache back.
    static void Destroy();
    // The process's cache, or null.
    static VKShaderCache* Get();

    // The module of a text, from the files or compiled; null when the text does not compile or the driver
    // refuses the words.
    VkShaderModule GetShaderModule(ShaderKind stage, std::string_view glsl);
    VkShaderModule GetVertexShader(std::string_view glsl) { return GetShaderModule(ShaderKind::Vertex, glsl); }
    VkShaderModule GetFragmentShader(std::string_view glsl) { return GetShaderModule(ShaderKind::Fragment, glsl); }
    VkShaderModule GetComputeShader(std::string_view glsl) { return GetShaderModule(ShaderKind::Compute, glsl); }

    // The pipeline cache; every pipeline creation passes true, so the cache is written back at destruction.
    VkPipelineCache GetPipelineCache(bool markChanged = true);

    // Compiles through shaderc (loaded on first use); nothing when shaderc is missing or the text does not
    // compile, which is logged and dumped to "moltra_bad_shader_{n}.txt" in the cache folder.
    std::optional<std::vector<uint32_t>> CompileShaderToSPV(ShaderKind stage, std::string_view glsl, bool debug);

    // Writes the pipeline cache's data to its file unless the file already holds exactly those bytes; false when
    // there was nothing to write or the write failed.
    bool FlushPipelineCache();

    static std::string GetShaderCachePath(bool debug);  // without ".idx" or ".bin"
    static std::string GetPipelineCachePath(bool debug);
    size_t EntryCount() const { return m_entries.size(); }

private:
    struct Location {
        uint32_t offset = 0;
        uint32_t wordCount = 0;
    };

    explicit VKShaderCache(const GSDeviceVK& device);

    void ReadExistingPipelineCache();
    bool ReadIndex(const std::string& indexPath, const std::string& blobPath);
    bool CreateNewShaderCache(const std::string& indexPath, const std::string& blobPath);
    bool CreateNewPipelineCache();
    bool ValidatePipelineCacheHeader(const PipelineCacheHeader& header) const;
    PipelineCacheHeader CurrentHeader() const;
    void CloseShaderFiles();

    std::optional<std::vector<uint32_t>> GetShaderSPV(ShaderKind stage, std::string_view glsl);
    std::optional<std::vector<uint32_t>> ReadBlob(const Location& location);
    std::optional<std::vector<uint32_t>> CompileAndAddShaderSPV(const VKShaderCacheKey& key, ShaderKind stage,
                                                                std::string_view glsl);

    VkDevice m_device = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties m_properties{};

    std::FILE* m_index = nullptr;
    std::FILE* m_blob = nullptr;
    std::string m_pipelineCachePath;  // empty: the pipeline cache has no file
    std::unordered_map<VKShaderCacheKey, Location, VKShaderCacheKeyHash> m_entries;
    VkPipelineCache m_pipelineCache = VK_NULL_HANDLE;
    bool m_pipelineCacheChanged = false;
};

// A module of SPIR-V words on the device; null (reported) when the driver refuses them.
VkShaderModule CreateShaderModuleOfWords(VkDevice device, const std::vector<uint32_t>& words);

// How often shaderc has been asked to compile in this process (for tests and the benchmark).
uint64_t ShadercCompileCount();
