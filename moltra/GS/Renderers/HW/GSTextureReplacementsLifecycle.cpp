// Texture dumping, and when the replacements open for a game, follow option changes and close.

#include <cstdlib>
#include <memory>

#include "common/Console.h"
#include "common/NoReplaceFile.h"
#include "common/PathUtil.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacementsState.h"

namespace GSTextureReplacements {
namespace {

// Reads a texture out of GS memory and hands it to the worker thread to be written as a PNG, and
// brings the replacement state into line with the running game and the options. DumpTexture claims
// a name under the dump lock, unpacks the pixels on the calling thread and posts a job that owns
// them, so the file is written without touching GS memory. OpenForGame, ApplyOptionChanges and
// CloseAll start and stop the loader thread and fill or drop the tables, and the order of their
// steps matters.
constexpr size_t kDumpBufferAlignment = 32;

// What a dump job carries: the picture starts offset bytes into the pixels, which the job alone owns.
struct DumpRequest {
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
    // Bytes per row of the block-aligned buffer, so it may exceed width * 4.
    uint32_t pitch = 0;
    uint32_t offset = 0;
    std::shared_ptr<uint8_t> pixels;
    int compressionLevel = 0;
};

void writeDump(const DumpRequest& request) {
    if (!WriteRgbaPngFile(request.path.c_str(), request.width, request.height, request.pixels.get() + request.offset,
                          request.pitch, request.compressionLevel))
        ConsoleWriteFormatted(kLevelInfo, kColorError, "Failed to dump texture to '{}'.", request.path);
}

bool workerRunning() {
    detail::WorkerState& w = detail::Worker();
    // The lock is released on return, so the answer is a snapshot. ApplyOptionChanges asks twice
    // because its first step may have stopped the thread.
    const std::lock_guard lock(w.workerLock);
    return w.workerRunning;
}

// The mask works only for a power-of-two size: alignDown(70, 64) gives 64 and alignUp(70, 64)
// gives 128.
int32_t alignDown(int32_t value, int32_t size) {
    return value & ~(size - 1);
}
int32_t alignUp(int32_t value, int32_t size) {
    return (value + size - 1) & ~(size - 1);
}

}  // namespace

namespace detail {

DumpState& Dumps() {
    static DumpState state;
    return state;
}

}  // namespace detail

void DumpTexture(const GSTextureCache::HashCacheKey& key, GIFRegTEX0 TEX0, GIFRegTEXA TEXA,
                 GSTextureCache::SourceRegion region, const GSLocalMemory& memory, uint32_t level) {
    const TextureName name = TextureNameForKey(key, level);
    {
        detail::DumpState& dumps = detail::Dumps();
        const std::lock_guard lock(dumps.dumpLock);
        if (dumps.dumpedNames.contains(name) || detail::Names().replacementIndex.contains(name)) return;
        dumps.dumpedNames.insert(name);  // never tried again, whatever happens next
    }
    // Any entry at the name counts, a link included: nothing is written through one.
    const std::string path = BuildReplacementFileName(name, level);
    if (path.empty() || NoReplaceFile::NameTaken(path.c_str())) return;

    // These sizes serve the log line alone. TW and TH are stored as powers of two, so format bits
    // 0x2213 give 1 << 8 for both, or 256x256, unless the name carries a region size.
    const uint32_t nameWidth = name.regionWidth ? name.regionWidth : 1u << ((name.formatBits >> 6) & 0xF);
    const uint32_t nameHeight = name.regionHeight ? name.regionHeight : 1u << ((name.formatBits >> 10) & 0xF);
    const std::string_view title = PathUtil::GetFileTitle(path);
    ConsoleDevf("Dumping %ux%u texture '%.*s'.", nameWidth, nameHeight, static_cast<int>(title.size()), title.data());

    const int32_t width = region.HasX() ? region.Right() - region.Left() : 1 << TEX0.tw();
    const int32_t height = region.HasY() ? region.Bottom() - region.Top() : 1 << TEX0.th();
    // An empty or inverted region ends here, with its name already claimed, so it is not looked at
    // again until the names are forgotten.
    if (width <= 0 || height <= 0) return;
    const GSRect rect = region.RectFor(width, height);
    const GSPixelFormatInfo& format = GSPixelFormatTable[TEX0.psm()];
    const GSSize block = format.blockSize;
    // readTexture is given whole blocks, so the rectangle grows outwards to block edges; the extra
    // border is skipped later through offset and pitch.
    const GSRect aligned{alignDown(rect.left, block.width), alignDown(rect.top, block.height),
                         alignUp(rect.right, block.width), alignUp(rect.bottom, block.height)};
    const uint32_t pitch = static_cast<uint32_t>(aligned.right - aligned.left) * 4;
    const uint64_t bytes = uint64_t{pitch} * static_cast<uint32_t>(aligned.bottom - aligned.top);
    // aligned_alloc wants a size that is a multiple of the alignment, so 1000 bytes become 1024.
    // Memory from it must go back through std::free, hence the deleter.
    std::shared_ptr<uint8_t> pixels(
        static_cast<uint8_t*>(std::aligned_alloc(
            kDumpBufferAlignment, (bytes + kDumpBufferAlignment - 1) & ~uint64_t{kDumpBufferAlignment - 1})),
        std::free);
    if (!pixels) return;
    format.readTexture(memory, GSMakeBufferLayout(TEX0.tbp0(), TEX0.tbw(), TEX0.psm()), aligned, pixels.get(),
                       static_cast<int>(pitch), TEXA.raw);

    // With 64x32 blocks, a picture at left 70, top 5 and right 100 has an aligned left of 64 and
    // top of 0, a pitch of 64 * 4 = 256, and an offset of 5 * 256 + 6 * 4 = 1304.
    DumpRequest request{
        path,
        static_cast<uint32_t>(width),
        static_cast<uint32_t>(height),
        pitch,
        static_cast<uint32_t>(rect.top - aligned.top) * pitch + static_cast<uint32_t>(rect.left - aligned.left) * 4,
        std::move(pixels),
        ActiveGSOptions.PngCompressionLevel};
    PostWorkerJob([request = std::move(request)]() { writeDump(request); }, false);
}

void ForgetDumpedNames() {
    detail::DumpState& dumps = detail::Dumps();
    const std::lock_guard lock(dumps.dumpLock);
    dumps.dumpedNames.clear();
}

void OpenForGame() {
    ++detail::Names().openCount;
    // The serial must be set before the rescan, because the replacement folder's path is built
    // from it.
    detail::Names().currentSerial = GsHost::GetDiscSerial();
    if (ActiveGSOptions.DumpReplaceableTextures || ActiveGSOptions.LoadTextureReplacements) LaunchLoaderThread();
    RescanReplacementFolder();
}

void ApplyOptionChanges(const GSRenderOptions& previous) {
    const GSRenderOptions& now = ActiveGSOptions;
    const bool dumping = now.DumpReplaceableTextures, loading = now.LoadTextureReplacements;
    const bool dumpingStopped = previous.DumpReplaceableTextures && !dumping;
    const bool loadingStopped = previous.LoadTextureReplacements && !loading;

    if (workerRunning() && !dumping && !loading) JoinLoaderThread();
    if (!workerRunning() && (dumping || loading)) LaunchLoaderThread();
    // Cancelling comes before the rescan and preload below, so work they queue for an option just
    // switched on is not thrown away with the old work.
    if (dumpingStopped || loadingStopped) CancelQueuedWork();
    if (loading && !previous.LoadTextureReplacements)
        RescanReplacementFolder();
    else if (loadingStopped)
        DropReplacementData();
    if (dumpingStopped) ForgetDumpedNames();
    if (loading && now.PrecacheTextureReplacements && !previous.PrecacheTextureReplacements) PreloadAllReplacements();
}

void CloseAll() {
    // The thread is joined before the serial and tables are cleared. With the serial empty,
    // BuildReplacementFileName returns an empty path and DumpTexture writes nothing.
    JoinLoaderThread();
    detail::Names().currentSerial.clear();
    DropReplacementData();
    ForgetDumpedNames();
}

}  // namespace GSTextureReplacements
