// The shader cache's files (the index/blob pair and the pipeline cache) and the modules made from them.

#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"

#include <cerrno>
#include <cstring>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/Md5Hasher.h"
#include "common/PathUtil.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSPipelineKeyHash.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKOptions.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

constexpr uint32_t kPipelineCacheHeaderVersion = VK_PIPELINE_CACHE_HEADER_VERSION_ONE;

std::FILE* openWithFopen(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

// The index, the blob and the pipeline file are all opened through this pointer, so a replacement
// affects each of them from the next open on.
VKShaderCache::FileOpener s_openFile = &openWithFopen;
std::unique_ptr<VKShaderCache> s_cache;

// Takes the pointer by reference and nulls it, so closing twice is harmless; the destructor may
// run after a failed read has already closed the pair.
void closeFile(std::FILE*& file) {
    if (file) std::fclose(file);
    file = nullptr;
}

// Records are the raw bytes of the struct in memory, so changing a stored struct's layout changes
// the file format and calls for a new kIndexVersion. A record cut short counts as a failure.
template <typename T>
bool readRecord(std::FILE* file, T* record) {
    return std::fread(record, sizeof *record, 1, file) == 1;
}

template <typename T>
bool writeRecord(std::FILE* file, const T& record) {
    return std::fwrite(&record, sizeof record, 1, file) == 1;
}

// The whole file through the cache's opener; nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path) {
    std::FILE* file = s_openFile(path.c_str(), "rb");
    if (!file) return std::nullopt;
    std::optional<std::vector<uint8_t>> bytes = FsUtil::ReadOpenFileBytes(file);
    std::fclose(file);
    return bytes;
}

bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = s_openFile(path.c_str(), "wb");
    if (!file) return false;
    // fwrite returns 0 for an item of size zero, so empty data has to count as written without
    // calling it.
    const bool written = bytes.empty() || std::fwrite(bytes.data(), bytes.size(), 1, file) == 1;
    // fclose stands first so that the file is closed even after a failed write; its own result
    // matters because buffered bytes may reach the disk only then.
    return std::fclose(file) == 0 && written;
}

// The warning is itself the format string and must hold exactly one %s, for the path.
void removeIfPresent(const std::string& path, const char* warning) {
    if (!FsUtil::FileExists(path.c_str())) return;
    ConsoleWarningf(warning, path.c_str());
    FsUtil::DeleteFile(path.c_str());
}

// The stage is part of the key, so the same text compiled for two stages gets two entries. The key
// has no debug flag: debug and ordinary words are kept apart only by the names of their files.
VKShaderCacheKey keyOf(ShaderKind stage, std::string_view glsl) {
    VKShaderCacheKey key;
    Md5Hasher md5;
    const auto length = static_cast<uint32_t>(glsl.size());
    md5.Update(glsl.data(), length);
    md5.Finish(key.sourceHash.data());
    key.sourceLength = length;
    key.stage = static_cast<uint32_t>(stage);
    return key;
}

}  // namespace

size_t VKShaderCacheKeyHash::operator()(const VKShaderCacheKey& key) const {
    return static_cast<size_t>(RenderPipelineKeyHash({PipelineKeyBytes(key.sourceHash),
                                                      PipelineKeyBytes(key.sourceLength), PipelineKeyBytes(key.stage)}));
}

void VKShaderCache::SetFileOpener(FileOpener opener) {
    s_openFile = opener ? opener : &openWithFopen;
}

// Only copies the device handle and its properties; no file is touched until Create calls
// ReadExistingPipelineCache.
VKShaderCache::VKShaderCache(const GSDeviceVK& device)
    : m_device(device.GetDevice()), m_properties(device.GetDeviceProperties()) {}

// The flush reads its data out of the pipeline cache object, so it must come before that object is
// destroyed, and the device must still be alive for both.
VKShaderCache::~VKShaderCache() {
    CloseShaderFiles();
    FlushPipelineCache();
    if (m_pipelineCache) vkDestroyPipelineCache(m_device, m_pipelineCache, nullptr);
}

void VKShaderCache::Create(const GSDeviceVK& device) {
    // The previous cache goes first: its destructor writes the pipeline file and closes the index
    // and blob before the new cache opens files that may have the same paths.
    s_cache.reset();
    s_cache.reset(new VKShaderCache(device));
    s_cache->ReadExistingPipelineCache();
}

void VKShaderCache::Destroy() {
    s_cache.reset();
}

VKShaderCache* VKShaderCache::Get() {
    return s_cache.get();
}

std::string VKShaderCache::GetShaderCachePath(bool debug) {
    return PathUtil::Join(ActiveRendererFolders().cache, debug ? "vulkan_shaders_debug" : "vulkan_shaders");
}

std::string VKShaderCache::GetPipelineCachePath(bool debug) {
    return PathUtil::Join(ActiveRendererFolders().cache,
                          debug ? "vulkan_pipelines_debug.bin" : "vulkan_pipelines.bin");
}

// The mark is only ever added here: passing false leaves an earlier true in place, and
// FlushPipelineCache clears it.
VkPipelineCache VKShaderCache::GetPipelineCache(bool markChanged) {
    if (m_pipelineCache) m_pipelineCacheChanged |= markChanged;
    return m_pipelineCache;
}

// Fills the same five fields that ValidatePipelineCacheHeader checks, so an index written with
// this header is accepted again as long as the GPU and driver stay the same.
VKShaderCache::PipelineCacheHeader VKShaderCache::CurrentHeader() const {
    PipelineCacheHeader header;
    header.headerLength = kPipelineCacheHeaderSize;
    header.headerVersion = kPipelineCacheHeaderVersion;
    header.vendorId = m_properties.vendorID;
    header.deviceId = m_properties.deviceID;
    std::memcpy(header.uuid.data(), m_properties.pipelineCacheUUID, VK_UUID_SIZE);
    return header;
}

// Serves both the index and the pipeline file, stopping at the first mismatch. The length may
// exceed 32 bytes, but the version, both IDs and the UUID must match exactly; the UUID is what
// tells apart two drivers for the same GPU.
bool VKShaderCache::ValidatePipelineCacheHeader(const PipelineCacheHeader& header) const {
    if (header.headerLength < kPipelineCacheHeaderSize) {
        ConsoleErrorf("Pipeline cache failed validation: Invalid header length");
        return false;
    }
    if (header.headerVersion != kPipelineCacheHeaderVersion) {
        ConsoleErrorf("Pipeline cache failed validation: Invalid header version");
        return false;
    }
    if (header.vendorId != m_properties.vendorID) {
        ConsoleErrorf("Pipeline cache failed validation: Incorrect vendor ID (file: 0x%X, device: 0x%X)",
                      header.vendorId, m_properties.vendorID);
        return false;
    }
    if (header.deviceId != m_properties.deviceID) {
        ConsoleErrorf("Pipeline cache failed validation: Incorrect device ID (file: 0x%X, device: 0x%X)",
                      header.deviceId, m_properties.deviceID);
        return false;
    }
    if (std::memcmp(header.uuid.data(), m_properties.pipelineCacheUUID, VK_UUID_SIZE) != 0) {
        ConsoleErrorf("Pipeline cache failed validation: Incorrect UUID");
        return false;
    }
    return true;
}

void VKShaderCache::ReadExistingPipelineCache() {
    if (ActiveGSOptions.DisableShaderCache) {
        // The empty path keeps the pipeline cache in memory only, as FlushPipelineCache then
        // returns at once. The index and blob stay closed, so each shader request compiles.
        m_pipelineCachePath.clear();
        CreateNewPipelineCache();
        return;
    }
    const bool debug = vk_options::EnableDebugDevice();
    m_pipelineCachePath = GetPipelineCachePath(debug);
    const std::string base = GetShaderCachePath(debug);
    const std::string indexPath = base + ".idx", blobPath = base + ".bin";
    // The result of creating a new pair is not needed: if it fails both files stay null, and
    // CompileAndAddShaderSPV returns its words without storing them.
    if (!ReadIndex(indexPath, blobPath)) CreateNewShaderCache(indexPath, blobPath);

    const std::optional<std::vector<uint8_t>> data = readWholeFile(m_pipelineCachePath);
    if (!data) {
        CreateNewPipelineCache();
        return;
    }
    // Checked before the header is copied out, since the copy always takes 32 bytes.
    if (data->size() < kPipelineCacheHeaderSize) {
        ConsoleErrorf("Pipeline cache at '%s' is too small", m_pipelineCachePath.c_str());
        CreateNewPipelineCache();
        return;
    }
    PipelineCacheHeader header;
    std::memcpy(&header, data->data(), sizeof header);
    if (!ValidatePipelineCacheHeader(header)) {
        CreateNewPipelineCache();
        return;
    }
    VkPipelineCacheCreateInfo info =
        MakeVkStruct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
    // The driver gets the whole file, header included, because the header is part of the data that
    // Vulkan defines.
    info.initialDataSize = data->size();
    info.pInitialData = data->data();
    const VkResult result = vkCreatePipelineCache(m_device, &info, nullptr, &m_pipelineCache);
    if (result != VK_SUCCESS) {
        // A matching header does not oblige the driver to accept the rest, so a refusal falls back
        // to an empty cache and removes the file.
        m_pipelineCache = VK_NULL_HANDLE;
        ReportVulkanResult("ReadExistingPipelineCache", result, "vkCreatePipelineCache() failed: ");
        CreateNewPipelineCache();
    }
}

// False tells the caller to delete both files and start a new pair; true tells it to leave them
// alone, which covers a good index and also one that another instance holds. Each false path first
// closes whatever it opened.
bool VKShaderCache::ReadIndex(const std::string& indexPath, const std::string& blobPath) {
    m_index = s_openFile(indexPath.c_str(), "r+b");
    if (!m_index) {
        // errno is read straight after the open, before another call can change it. Any other
        // error, such as a file that does not exist yet, leads to a new pair, while EACCES returns
        // true with no file open, so this run compiles without storing and the other instance's
        // files survive.
        if (errno != EACCES) return false;
        ConsoleInfof("Failed to open shader cache index with EACCES, are you running two instances?");
        return true;
    }
    uint32_t version = 0;
    if (!readRecord(m_index, &version) || version != kIndexVersion) {
        ConsoleErrorf("Bad file/data version in '%s'", indexPath.c_str());
        closeFile(m_index);
        return false;
    }
    PipelineCacheHeader header;
    if (!readRecord(m_index, &header) || !ValidatePipelineCacheHeader(header)) {
        ConsoleErrorf("Mismatched pipeline cache header in '%s' (GPU/driver changed?)", indexPath.c_str());
        closeFile(m_index);
        return false;
    }

    // Opened for update rather than appending, which would create a missing blob and leave every entry dangling;
    // each write seeks to the end first.
    m_blob = s_openFile(blobPath.c_str(), "r+b");
    if (!m_blob) {
        ConsoleErrorf("Blob file '%s' is missing", blobPath.c_str());
        closeFile(m_index);
        return false;
    }
    FsUtil::FSeek64(m_blob, 0, SEEK_END);
    // A failed position query gives -1, which becomes size 0, so that any entry with words is then
    // rejected below.
    const auto blobSize = static_cast<uint64_t>(std::max<int64_t>(FsUtil::FTell64(m_blob), 0));

    bool corrupt = false;
    // Reading zero bytes is the normal end, on an entry boundary. As an example, an entry at
    // offset 4096 with 256 words ends at 4096 + 1024 = 5120; with a blob of 5000 bytes it marks
    // the index as corrupt. If a key occurs twice, emplace keeps the first.
    for (;;) {
        IndexEntry entry;
        const size_t read = std::fread(&entry, 1, sizeof entry, m_index);
        if (read == 0) break;
        // An entry cut short, or one whose words would reach past the blob's end (summed in 64 bits, so that
        // an offset near 4 GiB cannot wrap round to a small end).
        if (read != sizeof entry ||
            uint64_t{entry.offset} + uint64_t{entry.wordCount} * sizeof(uint32_t) > blobSize) {
            corrupt = true;
            break;
        }
        m_entries.emplace(entry.key, Location{entry.offset, entry.wordCount});
    }
    if (corrupt) {
        ConsoleErrorf("Failed to read entry from '%s', corrupt file?", indexPath.c_str());
        // Entries read before the bad one are dropped too, because the caller is about to replace
        // the blob they point into.
        m_entries.clear();
        CloseShaderFiles();
        return false;
    }
    // An update stream needs a seek between reading and writing, and this one also places new
    // entries after the last.
    FsUtil::FSeek64(m_index, 0, SEEK_END);
    ConsoleInfof("Read %zu entries from '%s'", m_entries.size(), indexPath.c_str());
    return true;
}

// The index is opened for writing only, since its entries live in m_entries from here on, while
// the blob is opened for both because ReadBlob reads it back in the same run. On failure both
// pointers are null and the cache works without files.
bool VKShaderCache::CreateNewShaderCache(const std::string& indexPath, const std::string& blobPath) {
    removeIfPresent(indexPath, "Removing existing index file '%s'");
    removeIfPresent(blobPath, "Removing existing blob file '%s'");
    m_index = s_openFile(indexPath.c_str(), "wb");
    if (!m_index) {
        ConsoleErrorf("Failed to open index file '%s' for writing", indexPath.c_str());
        return false;
    }
    // Closes and deletes a half-made index, so that no index is left without its blob; it returns
    // false for the caller to pass on.
    const auto dropIndex = [&] {
        closeFile(m_index);
        FsUtil::DeleteFile(indexPath.c_str());
        return false;
    };
    if (!writeRecord(m_index, kIndexVersion) || !writeRecord(m_index, CurrentHeader()) || std::fflush(m_index) != 0) {
        ConsoleErrorf("Failed to write header to index file '%s'", indexPath.c_str());
        return dropIndex();
    }
    m_blob = s_openFile(blobPath.c_str(), "w+b");
    if (!m_blob) {
        ConsoleErrorf("Failed to open blob file '%s' for writing", blobPath.c_str());
        return dropIndex();
    }
    return true;
}

// Starts from no initial data, after removing a file that was rejected or could not be read. The
// fresh cache is marked as changed at once, so it is written at destruction even if no pipeline
// was ever created with it.
bool VKShaderCache::CreateNewPipelineCache() {
    if (!m_pipelineCachePath.empty())
        removeIfPresent(m_pipelineCachePath, "Removing existing pipeline cache '%s'");
    const VkPipelineCacheCreateInfo info =
        MakeVkStruct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
    const VkResult result = vkCreatePipelineCache(m_device, &info, nullptr, &m_pipelineCache);
    if (result != VK_SUCCESS) {
        m_pipelineCache = VK_NULL_HANDLE;
        ReportVulkanResult("CreateNewPipelineCache", result, "vkCreatePipelineCache() failed: ");
        return false;
    }
    m_pipelineCacheChanged = true;
    return true;
}

void VKShaderCache::CloseShaderFiles() {
    closeFile(m_index);
    closeFile(m_blob);
}

VkShaderModule CreateShaderModuleOfWords(VkDevice device, const std::vector<uint32_t>& words) {
    VkShaderModuleCreateInfo info = MakeVkStruct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan wants bytes here, not words: 300 words give 1200.
    info.codeSize = words.size() * sizeof(uint32_t);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    const VkResult result = vkCreateShaderModule(device, &info, nullptr, &module);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("GetShaderModule", result, "vkCreateShaderModule() failed: ");
        return VK_NULL_HANDLE;
    }
    return module;
}

// Each call makes a new module and the cache keeps no handle to it, so the caller has to destroy
// it.
VkShaderModule VKShaderCache::GetShaderModule(ShaderKind stage, std::string_view glsl) {
    const std::optional<std::vector<uint32_t>> words = GetShaderSPV(stage, glsl);
    return words ? CreateShaderModuleOfWords(m_device, *words) : VK_NULL_HANDLE;
}

// A text without an entry is compiled and stored. One whose stored words cannot be read is
// compiled but not stored again, so its entry stays and a later request tries the blob first once
// more.
std::optional<std::vector<uint32_t>> VKShaderCache::GetShaderSPV(ShaderKind stage, std::string_view glsl) {
    const VKShaderCacheKey key = keyOf(stage, glsl);
    const auto found = m_entries.find(key);
    if (found == m_entries.end()) return CompileAndAddShaderSPV(key, stage, glsl);
    if (std::optional<std::vector<uint32_t>> words = ReadBlob(found->second)) return words;
    ConsoleErrorf("Read blob from file failed, recompiling");
    return CompileShaderToSPV(stage, glsl, vk_options::EnableDebugDevice());
}

std::optional<std::vector<uint32_t>> VKShaderCache::ReadBlob(const Location& location) {
    // The seek is needed even when the position is already right, because the stream may last have
    // been used for writing. The blob can be null only when no pair is open.
    if (!m_blob || FsUtil::FSeek64(m_blob, location.offset, SEEK_SET) != 0) return std::nullopt;
    std::vector<uint32_t> words(location.wordCount);
    if (std::fread(words.data(), sizeof(uint32_t), words.size(), m_blob) != words.size()) return std::nullopt;
    // Words that are no SPIR-V module (overwritten, or of another file) never reach the driver.
    if (words.size() < kSpirvHeaderWords || words[0] != kSpirvMagic) return std::nullopt;
    return words;
}

std::optional<std::vector<uint32_t>> VKShaderCache::CompileAndAddShaderSPV(const VKShaderCacheKey& key,
                                                                           ShaderKind stage, std::string_view glsl) {
    // The compiled words are returned whatever happens to the files; a storage failure costs only
    // another compile later. Nothing is returned only when the compile itself fails.
    std::optional<std::vector<uint32_t>> words = CompileShaderToSPV(stage, glsl, vk_options::EnableDebugDevice());
    if (!words || !m_blob || !m_index || FsUtil::FSeek64(m_blob, 0, SEEK_END) != 0) return words;
    const int64_t position = FsUtil::FTell64(m_blob);
    // With the blob 4096 bytes long and 300 new words, the entry holds offset 4096 and count 300,
    // and the next text starts at 5296. The position is narrowed to 32 bits here, but the entry is
    // written only after the range check that follows.
    const IndexEntry entry{key, static_cast<uint32_t>(position), static_cast<uint32_t>(words->size())};
    // The order matters: the words are written and flushed before the entry that points at them. A
    // run that stops in between leaves unused words in the blob instead of an entry without its
    // words.
    const bool written = position >= 0 && position <= int64_t{UINT32_MAX} &&
                         std::fwrite(words->data(), sizeof(uint32_t), words->size(), m_blob) == words->size() &&
                         std::fflush(m_blob) == 0 && writeRecord(m_index, entry) && std::fflush(m_index) == 0;
    if (!written) {
        ConsoleErrorf("Failed to write shader blob to file");
        return words;
    }
    // Added only once both files hold the data, so a lookup never leads to words whose writing
    // failed; such a text is simply compiled again.
    m_entries.emplace(key, Location{entry.offset, entry.wordCount});
    return words;
}

bool VKShaderCache::FlushPipelineCache() {
    if (!m_pipelineCache || !m_pipelineCacheChanged || m_pipelineCachePath.empty()) return false;
    size_t size = 0;
    // The first call asks only for the size and the second fills the buffer. Should the data no
    // longer fit by then, Vulkan answers VK_INCOMPLETE, which counts as a failure here and leaves
    // the file untouched.
    VkResult result = vkGetPipelineCacheData(m_device, m_pipelineCache, &size, nullptr);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("FlushPipelineCache", result, "vkGetPipelineCacheData() failed: ");
        return false;
    }
    std::vector<uint8_t> data(size);
    result = vkGetPipelineCacheData(m_device, m_pipelineCache, &size, data.data());
    if (result != VK_SUCCESS) {
        ReportVulkanResult("FlushPipelineCache", result, "vkGetPipelineCacheData() (2) failed: ");
        return false;
    }
    // The second call may deliver fewer bytes than the first announced, so the buffer is cut to
    // the true size before it is compared and written. A file that cannot be read compares as
    // different and is therefore written.
    data.resize(size);

    // The bytes are compared, not only their number: a cache can change without changing its size.
    if (readWholeFile(m_pipelineCachePath) == data) {
        ConsoleInfof("Skipping updating pipeline cache '%s' due to no changes.", m_pipelineCachePath.c_str());
        m_pipelineCacheChanged = false;
        return true;
    }
    ConsoleInfof("Writing %zu bytes to '%s'", data.size(), m_pipelineCachePath.c_str());
    if (!writeWholeFile(m_pipelineCachePath, data)) {
        ConsoleErrorf("Failed to write pipeline cache to '%s'", m_pipelineCachePath.c_str());
        // The changed mark stays set after a failed write, so a later flush tries again.
        return false;
    }
    m_pipelineCacheChanged = false;
    return true;
}
