#pragma once

// Texture replacement and dumping for the hardware renderer's hash cache.
//
// A texture of the hash cache is named by its content key (TextureName). With dumping on, every texture the
// hash cache sees is written once, as an RGBA PNG carrying its name, into the game's dump folder. With loading
// on, a PNG or DDS file carrying a texture's name in the game's replacement folder takes that texture's place:
// read at once on the GS thread, or read on the worker thread and handed to the texture cache at the next
// vsync, or preloaded when the folder is scanned. Below the renderer's textures folder the game folder is named
// after the disc serial and holds "dumps" and "replacements" (searched with all its subfolders).
//
// Threads: everything runs on the GS thread except the worker's jobs (loads and dump writes). The worker's
// queue has one lock, the loaded images and load requests another; the second may be held while the first is
// taken, never the reverse. The texture cache and the device are touched on the GS thread only, so a job gets
// what it needs of the device (ReplacementDeviceLimits) and of the options when it is posted.
//
// Options (GSRenderOptions fields): loading LoadTextureReplacements, asynchronous loading ReplacementOptionD,
// preloading PrecacheTextureReplacements, dumping DumpReplaceableTextures, with its companions in this order:
// dumps of direct textures ReplacementOptionA, of paletted textures ReplacementOptionB and during movies
// ReplacementOptionC, and dumps of mip levels TextureCacheOptionB; the PNG compression level PngCompressionLevel.
// Preloads take mip levels with HardwareMipmapping or with MipmapFilterMode 2 (forced trilinear); the folder
// scan reads GpuPaletteConversion and TexturePreloading (2 is full preloading).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/GSRenderOptions.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"

class GSTexture;

namespace GSTextureReplacements {

// Names and the replacement index.

// A texture's name: its content key, the sampled region and the register fields that change how its data is
// read. Names read from file names always have mip level 0.
struct TextureName {
    uint64_t TEX0Hash = 0;
    uint64_t CLUTHash = 0;      // 0 unless the format has a palette
    uint32_t regionWidth = 0;   // 0: the region does not restrict x
    uint32_t regionHeight = 0;  // 0: the region does not restrict y
    // TEX0 PSM in bits 0-5, TW 6-9, TH 10-13; bit 14 always 0; TEXA TA0 15-22, AEM 23, TA1 24-31.
    uint32_t formatBits = 0;
    uint32_t mipLevel = 0;
    friend bool operator==(const TextureName&, const TextureName&) = default;
};

// FNV-1a 64 of TEX0Hash, CLUTHash, regionHeight << 32 | regionWidth and mipLevel << 32 | formatBits, combined
// as seed ^= h + 0x9E3779B9 + (seed << 6) + (seed >> 2) from seed 0.
uint64_t HashOfTextureName(const TextureName& name);
struct TextureNameHash {
    size_t operator()(const TextureName& name) const { return HashOfTextureName(name); }
};

TextureName TextureNameForKey(const GSTextureCache::HashCacheKey& key, uint32_t level);

// The game folder (textures folder / serial), its "dumps" and its "replacements"; empty without a serial.
std::string GameFolder();
std::string DumpFolder();
std::string ReplacementFolder();

// The dump file of the name at the level, the folders made first when missing; empty without a serial or when
// a folder cannot be made (a link that is not to a folder, say).
std::string BuildReplacementFileName(const TextureName& name, uint32_t level);
// The name a file name (without folders) carries, or nothing; mip-level names never parse.
std::optional<TextureName> ParseReplacementFileName(std::string_view fileName);
// Fills the (empty) index from the replacement folder, warning on screen about folders named in other case.
void IndexReplacementFolder();
bool HasAnyReplacements();
// Some file replaces the key's texture under some palette.
bool HasReplacementForAnyPalette(const GSTextureCache::HashCacheKey& key);

// Image loaders.

struct ReplacementMip {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0;  // bytes per row, or per row of 4 x 4 blocks
    std::vector<uint8_t> data;
};

// A replacement ready for upload: RGBA8 (R, G, B, A bytes) or block-compressed, with its mip levels.
struct ReplacementImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t format = 0;    // gs_texture_format: kColor, kBC1, kBC2, kBC3 or kBC7
    uint8_t alphaMin = 0;  // of the base level
    uint8_t alphaMax = 0;
    uint32_t pitch = 0;  // bytes per row, or per row of 4 x 4 blocks
    std::vector<uint8_t> data;
    std::vector<ReplacementMip> mips;  // levels 1, 2, ...
};

// What the render device takes: images larger than maxTextureSize are refused, block formats it cannot sample
// too. Read on the GS thread (OfActiveDevice) and carried to loads that run on the worker.
struct ReplacementDeviceLimits {
    uint32_t maxTextureSize = 0;
    bool dxtnTextures = false;  // BC1 to BC3
    bool bc7Textures = false;
    static ReplacementDeviceLimits OfActiveDevice();
};

using ReplacementLoader = bool (*)(const std::string& path, ReplacementImage& image, bool onlyBase,
                                   const ReplacementDeviceLimits& limits);

// The loader of a file name or path: PNG for the extension "png", DDS for "dds", in any case; else null.
ReplacementLoader SelectReplacementLoader(std::string_view fileName);
// The file's image with its alpha range, or nothing ("Failed to load replacement texture %s" is logged when a
// loader refused it).
std::optional<ReplacementImage> ReadReplacementImage(const std::string& path, bool onlyBase,
                                                     const ReplacementDeviceLimits& limits);
// Any PNG, expanded to RGBA8; a file without alpha gets alpha 0x80. No mip levels.
bool LoadPngReplacement(const std::string& path, ReplacementImage& image, bool onlyBase,
                        const ReplacementDeviceLimits& limits);
// RGBA8 from 32- and 24-bit layouts (alpha 0x80 where the file has none), or BC1, BC2, BC3 and BC7 blocks
// kept compressed; mip levels unless onlyBase.
bool LoadDdsReplacement(const std::string& path, ReplacementImage& image, bool onlyBase,
                        const ReplacementDeviceLimits& limits);

// The DDS reader's working record.
struct DdsLoadInfo {
    // Rewrites a level of width x height texels in place (the pitch may change with it).
    using Conversion = void (*)(uint32_t width, uint32_t height, std::vector<uint8_t>& data, uint32_t& pitch);
    uint32_t blockSize = 1;  // 1 for pixel formats, 4 for block formats
    uint32_t bytesPerBlock = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mipCount = 0;
    uint8_t format = 0;
    uint64_t baseImageOffset = 0;
    uint64_t baseImageSize = 0;
    uint32_t baseImagePitch = 0;
    Conversion conversion = nullptr;  // to RGBA8; none when the file holds RGBA8 or blocks
};
// Reads and checks the header of an open file; the file's size must hold the whole base level.
bool ReadDdsHeader(std::FILE* file, DdsLoadInfo& info, const ReplacementDeviceLimits& limits);

// alphaMin and alphaMax of the base level; block formats are decoded for it.
void ComputeAlphaRange(ReplacementImage& image);
// Writes RGBA8 rows as a PNG file. The file takes its name only when complete and never replaces an existing
// entry; a failed write leaves nothing.
bool WriteRgbaPngFile(const char* path, uint32_t width, uint32_t height, const uint8_t* pixels, uint32_t pitch,
                      int compressionLevel);

// Worker and loading.

struct WorkerJob {
    std::function<void()> job;  // owns what it captured
    bool highPriority = false;
};

// Starts the worker unless it runs.
void LaunchLoaderThread();
// The worker's body: runs queued jobs in order until told to stop.
void LoaderThreadMain();
// Stops and joins the worker, then CancelQueuedWork; nothing without a worker.
void JoinLoaderThread();
// High-priority jobs run before every normal one, each kind in posting order.
void PostWorkerJob(std::function<void()> job, bool highPriority);
// Destroys every queued job unrun and forgets the requested and finished loads.
void CancelQueuedWork();

// A new device texture with the key's replacement, and its base level's alpha range; null when there is none
// yet, with pending set while it loads on the worker.
GSTexture* FindReplacementTexture(const GSTextureCache::HashCacheKey& key, bool mipmap, bool& pending,
                                  std::pair<uint8_t, uint8_t>& alphaRange);
// Records the request and queues its load (high priority unless cacheOnly). The caller holds the image lock.
void QueueAsyncReplacementTextureLoad(const TextureName& name, const std::string& path, bool mipmap, bool cacheOnly);
// Queues cache-only loads of every indexed name not loaded yet.
void PreloadAllReplacements();
// Hands the loads the worker finished to the active texture cache (GSTextureCache::ReplaceHashCacheTexture).
void AdoptLoadedReplacements();
// A device texture with exactly the image's levels; null when the device gives none.
GSTexture* UploadReplacementImage(const ReplacementImage& image, bool mipmap);
// Lets the worker empty its queue, drops everything loaded and indexes the folder again while loading is on.
void RescanReplacementFolder();
// Empties the index, the loaded images and the load requests.
void DropReplacementData();

// Dumping and lifecycle.

// Queues a PNG of one level of the texture unless its name was dumped or tried before, or has a replacement.
void DumpTexture(const GSTextureCache::HashCacheKey& key, GIFRegTEX0 TEX0, GIFRegTEXA TEXA,
                 GSTextureCache::SourceRegion region, const GSLocalMemory& memory, uint32_t level);
void ForgetDumpedNames();
// Takes the disc serial, starts the worker while dumping or loading is on and scans the replacement folder.
void OpenForGame();
// Follows the change from previous to the live options.
void ApplyOptionChanges(const GSRenderOptions& previous);
// Stops the worker and drops every replacement and dump state.
void CloseAll();

}  // namespace GSTextureReplacements
