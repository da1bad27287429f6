#pragma once

// The hardware renderer's texture cache: GPU copies of what the guest keeps in GS local memory. Targets are
// render and depth targets drawn on the GPU; sources are textures for sampling, made from local memory, from
// a target or borrowed from the hash cache; hash-cache entries are textures keyed by their contents. Beside
// them the cache keeps shared palettes, per-page lists of sources, the sizes used per frame buffer, a memo of
// rectangle translations between buffer layouts and four byte counters of GPU memory.
//
// Units: local memory is 512 pages of 8 KiB, 32 blocks of 256 bytes each; a buffer is (base block, width in
// 64-pixel units, PSM); a block range that runs past block 0x3FFF is written with its unwrapped end (plus
// 0x4000). Rectangles are in unscaled GS pixels unless stated. A texture counts as width x height bytes in
// the 8-bit single-channel format (7) and four times that in any other.
//
// Ownership: the cache owns its targets, sources, hash-cache entries and their textures, the draw's scratch
// texture and source, and the read-back textures. A surface with sharedTexture set, or a source that borrows
// a hash-cache texture, never returns that texture to the pool; palettes die with their last holder.
// Everything runs on the GS thread; nothing is locked. The options it reads are the GSRenderOptions fields
// listed beside that record.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "moltra/GS/GSAlignedClass.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/GSTextureRead.h"
#include "moltra/GS/Renderers/Common/FastList.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/HW/GSDirtyRegion.h"

class GSState;

class GSTextureCache {
public:
    static constexpr uint32_t kPageCount = 512;
    static constexpr uint32_t kBlockCount = 0x4000;
    static constexpr size_t kUnswizzleBufferBytes = 0x900000;  // 9 MiB
    static constexpr size_t kPalettesReserved = 4096;          // per palette map
    static constexpr size_t kLayoutMemoCapacity = 65535;

    struct HashCacheEntry;

    struct Surface {
        // The end block, plus 0x4000 when it lies below the start (the range wraps past the end of memory).
        uint32_t UnwrappedEndBlock() const { return endBlock < TEX0.tbp0() ? endBlock + kBlockCount : endBlock; }
        // The surface's block range [TBP0, unwrapped end] meets the rectangle's blocks in the given layout.
        bool IntersectsRange(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect) const;

        GSTexture* texture = nullptr;  // null only transiently
        GIFRegTEX0 TEX0{0};            // TBP0, TBW, PSM, TW, TH as created or last re-described
        GIFRegTEXA TEXA{0};            // alpha expansion of 16- and 24-bit sources; zero for targets
        GSSize unscaledSize{0, 0};     // GS pixels
        float scale = 0.0f;            // the texture is ceil(size x scale)
        uint32_t age = 0;              // vsyncs since last use
        uint32_t endBlock = 0;         // last block of the range; may exceed 0x3FFF
        uint8_t is32BitFormat = 0;     // last written in a format that does not move 16 bits a pixel
        uint8_t depthAliased = 0;      // the target of the other list at the same base holds this one's data
        uint8_t sharedTexture = 0;     // the texture belongs to another object
    };

    static constexpr int32_t kColorTarget = 0;
    static constexpr int32_t kDepthTarget = 1;

    class TargetList;

    struct alignas(32) Target : Surface {
        // Not copied: a copy would claim the original's element of its list.
        Target() = default;
        Target(const Target&) = delete;
        Target& operator=(const Target&) = delete;

        // Records a local-memory write as a dirty region, merged with regions of the same PSM, width and
        // channels it touches or contains; the drawn rectangle is dropped once all of it is dirty.
        void AddDirtyRegion(const GSRect& rect, uint32_t psm, uint32_t width, uint32_t channels, bool allowLinear);
        // IntersectsRange from the first block of validRect in the target's own layout.
        bool ValidAreaIntersectsRange(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect) const;

        void ClampDrawnRect(const GSRect& rect);
        // Nothing while validRect is unset; else validRect and drawnRect are clamped into rect.
        void ClampValidRect(const GSRect& rect);
        // An unset validRect becomes rect; a set one takes the union when merge is set.
        void SetOrMergeValidRect(const GSRect& rect, bool merge);
        // A drawnRect that is not proper becomes rect clamped into validRect; a proper one takes the union
        // when merge is set.
        void ExtendDrawnRect(const GSRect& rect, bool merge);
        // Sets (never clears) the channel flags for a draw in psm with the frame mask fbmsk (1 = not written).
        void NoteWrittenChannels(uint32_t psm, uint32_t fbmsk);
        // Brings a colour target's texture into the RTA-corrected form or back (convert shaders 9 and 10 over
        // validRect). When no texture can be obtained the texture stays as it is; the flag changes either way.
        void ConvertWithRtaCorrection();
        void ConvertWithRtaDecorrection();
        // endBlock from validRect in the target's layout, published to the list.
        void RecomputeEndBlock();
        // Copies TEX0's base and endBlock to the list that holds the target; code that sets either directly
        // calls it.
        void PublishRange();

        // The single dirty region holds the channels and covers validRect (or, while depthAliased, drawnRect).
        // Asked for alpha alone on a C_32 target, a covering region answers false and the alpha halves lose
        // their validity instead.
        bool DirtyCoversTarget(uint32_t channels);
        // Whether the target holds valid data for a read in psm. A colour-valid 32- or 24-bit target read for
        // alpha in a 32-bit format takes its alpha from local memory: its PSM becomes the 32-bit one and
        // validRect an alpha-only dirty region.
        bool HasValidDataForPsm(uint32_t psm, bool needColour, bool needAlpha);
        // The rectangle's first and last pixels lie in blocks of the target's range.
        bool ContainsRect(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect) const;
        // Draws since the target was last drawn into (GSState::drawCounter minus lastDrawNumber): of two
        // targets the one with fewer is the newer.
        uint64_t DrawsAgo() const;
        // 7 with validRGB, plus 8 with either alpha half.
        uint32_t ValidChannels() const;
        bool HasValidAlpha() const { return validAlphaLow || validAlphaHigh; }

        int32_t type = kColorTarget;
        int32_t alphaMax = 0;  // highest alpha written
        int32_t alphaMin = 0;  // lowest alpha written
        uint8_t alphaVaries = 0;
        uint8_t validAlphaLow = 0;   // bits 24-27 hold drawn data
        uint8_t validAlphaHigh = 0;  // bits 28-31
        uint8_t validRGB = 0;        // bits 0-23
        uint8_t rtaCorrected = 0;    // alpha is stored in the RTA-corrected form
        uint8_t downscaleAllowed = 0;
        uint64_t lastDrawNumber = 0;  // GSState::drawCounter at the last draw into the target
        uint8_t createdForDisplay = 0;
        uint8_t used = 0;
        float halfPixelOffset = 0.0f;
        DirtyRegionList dirtyRegions;  // local-memory writes not yet uploaded
        GSRect validRect;
        GSRect drawnRect;  // inside validRect
        int32_t readbackDrawCounter = 0;
        TargetList* listedIn = nullptr;  // the list that holds the target; null while unlisted
        uint16_t listIndex = 0;          // its element there

    private:
        void ConvertRta(bool correct);
    };

    // A target list with, beside it, a copy of each listed target's block range by element index: the start
    // and the unwrapped end as 16-bit values, the end saturated at kRangeLimit, a free element empty. A write
    // to local memory scans the copies sixteen at a time, where a walk of the list would wait on each link,
    // and skips the scan when it lies outside the lowest start and the highest end of them all. Targets keep
    // their copies current through Target::PublishRange.
    class TargetList : private FastList<Target*> {
    public:
        using FastList::capacity;
        using FastList::empty;
        using FastList::First;
        using FastList::IsLinked;
        using FastList::kEnd;
        using FastList::Last;
        using FastList::MoveToFront;
        using FastList::Next;
        using FastList::Prev;
        using FastList::size;
        using FastList::Value;

        static constexpr uint32_t kRangeLimit = 0x7FFF;

        // Elements whose copied range starts at or below top and ends at or above bp (at most kRangeLimit):
        // how many, and the highest index among them.
        struct RangeHits {
            uint32_t count = 0;
            uint16_t last = 0;
        };

        TargetList();
        // The list's insert, erase and reset, with the target's membership and its copy kept.
        uint16_t InsertFrontGrowing(Target* target);
        void Erase(uint16_t index);
        void Reset();

        void PublishRange(const Target& target);
        RangeHits FindRangesMeeting(uint32_t bp, uint32_t top) const;
        // Every listed target knows its element and its copy equals its range, every free element is empty,
        // and the bounds are those of the copies; read by tests.
        bool CopiesCurrent() const;

    private:
        // The copies cover the capacity, rounded up to sixteen; new entries are empty.
        void FitRanges();
        // The copy of element index becomes (start, end), the bounds following it.
        void SetRange(uint16_t index, int16_t start, int16_t end);

        std::vector<int16_t> m_rangeStarts;  // by element index; a multiple of 16 long
        std::vector<int16_t> m_rangeEnds;
        size_t m_scanEnd = 0;  // past the highest element ever used, rounded up to 16; the rest are empty
        int16_t m_lowestStart;  // over the copies; an empty copy's values while the list is empty
        int16_t m_highestEnd;
    };

    // The sub-rectangle of a texture a source uses: left, right, top and bottom as signed 16-bit values in
    // bits 0-15, 16-31, 32-47 and 48-63. An axis whose pair is zero is the whole texture.
    struct SourceRegion {
        bool HasX() const { return (bits & 0xFFFFFFFF) != 0; }
        bool HasY() const { return (bits >> 32) != 0; }
        int32_t Left() const { return static_cast<int16_t>(bits); }
        int32_t Right() const { return static_cast<int16_t>(bits >> 16); }
        int32_t Top() const { return static_cast<int16_t>(bits >> 32); }
        int32_t Bottom() const { return static_cast<int16_t>(bits >> 48); }
        void SetX(int32_t left, int32_t right);
        void SetY(int32_t top, int32_t bottom);

        GSRect RectFor(int32_t width, int32_t height) const;
        GSSize SizeFor(int32_t width, int32_t height) const;
        // The region in mip level n: left >> n, width max(1, width >> n), per axis with a pair.
        SourceRegion ForMipLevel(int32_t level) const;

        uint64_t bits = 0;
    };
    static_assert(sizeof(SourceRegion) == 8);

    class Palette;

    class Source : public GSAlignedClass<32>, public Surface {
    public:
        // Every field zero except TEX0, TEXA, endBlock (0x3FFF) and alphaMax (255).
        Source(GIFRegTEX0 tex0, GIFRegTEXA texa);
        virtual ~Source();
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;

        // The palette has this many entries and the same bytes.
        bool ClutMatches(const uint32_t* clut, uint16_t entryCount) const;

        struct LodRange {
            int32_t first = 0, last = 0;
        };

        std::unique_ptr<GSRect[]> pendingUploadRects;  // queued rectangles of local memory
        uint32_t pendingUploadCount = 0;
        HashCacheEntry* hashCacheEntry = nullptr;  // set while the texture is borrowed from the hash cache
        std::shared_ptr<Palette> palette;
        std::unique_ptr<uint32_t[]> validBlocks;  // 512 words, one bit per block; absent until needed
        GSTexture* paletteTexture = nullptr;      // not owned
        GSRect validRectFromTarget;
        LodRange lod;
        SourceRegion region;
        uint8_t completeLayers = 0;  // bit n: mip level n fully uploaded
        uint8_t fromTarget = 0;
        uint8_t targetDirect = 0;  // samples the target's own texture
        uint8_t repeating = 0;     // the texture's area maps onto pages more than once
        uint8_t alphaRangeValid = 0;
        uint8_t alphaMin = 0;
        uint8_t alphaMax = 255;
        const GSPageTileLists* pageBlockLists = nullptr;  // repeating sources: the valid bits a page write clears
        Target* fromTargetPtr = nullptr;                  // not owned
        uint64_t fromTargetTEX0 = 0;
        uint64_t layerTEX0[7] = {};
        uint64_t layerHash[7] = {};
        uint16_t pageListIndex[kPageCount] = {};  // element index in each page's list
        GSPageWalker pages;                       // the pages the source reads
    };

    // A palette shared by the palette map and the sources that use it; its release (the last holder going)
    // takes its texture's bytes from sourceMemoryUsage and returns the texture to the pool.
    class Palette {
    public:
        Palette(GSTextureCache& cache, const uint32_t* entries, uint16_t entryCount, bool makeTexture);
        ~Palette();
        Palette(const Palette&) = delete;
        Palette& operator=(const Palette&) = delete;

        // An entryCount x 1 RGBA8 texture of the entries, once.
        void CreateTexture();

        uint32_t* clut = nullptr;  // entryCount entries, 64-byte aligned
        GSTexture* texture = nullptr;
        uint16_t entryCount = 0;  // 16 or 256
        uint8_t alphaMin = 0;
        uint8_t alphaMax = 0;

    private:
        GSTextureCache& m_cache;
    };

    struct PaletteKey {
        const uint32_t* clut;
        uint16_t entryCount;
    };
    // XXH3-64, seed 0, of the entry bytes.
    struct PaletteKeyHash {
        size_t operator()(const PaletteKey& key) const;
    };
    struct PaletteKeyEqual {
        bool operator()(const PaletteKey& a, const PaletteKey& b) const;
    };

    struct HashCacheKey {
        // A copy with CLUTHash 0.
        static HashCacheKey WithoutClutHash(const HashCacheKey& key);
        friend bool operator==(const HashCacheKey&, const HashCacheKey&) = default;

        uint64_t TEX0Hash = 0;  // of the contents
        uint64_t CLUTHash = 0;  // of the palette entries; 0 for direct formats
        uint64_t TEX0 = 0;      // PSM, TW and TH only
        uint64_t TEXA = 0;      // TA0, AEM and TA1 for direct 16- and 24-bit formats; 0 otherwise
        uint32_t regionWidth = 0;
        uint32_t regionHeight = 0;
    };
    static_assert(sizeof(HashCacheKey) == 40);

    struct HashCacheKeyHash {
        size_t operator()(const HashCacheKey& key) const;
    };

    struct HashCacheEntry {
        GSTexture* texture = nullptr;  // owned
        uint32_t refcount = 0;         // live sources borrowing the texture
        uint16_t age = 0;              // vsyncs since the refcount last dropped to zero
        uint8_t alphaMin = 0;
        uint8_t alphaMax = 0;
        uint8_t alphaRangeValid = 0;
        uint8_t isReplacement = 0;  // counted in hashCacheReplacementMemoryUsage
    };

    using HashCache = std::unordered_map<HashCacheKey, HashCacheEntry, HashCacheKeyHash>;

    struct TargetHeightElem {
        uint32_t key;  // base (14 bits) | width << 14 (6 bits) | PSM << 20 (6 bits)
        int32_t width;
        int32_t height;
        uint32_t age;
    };
    static_assert(sizeof(TargetHeightElem) == 16);

    // The sources of the cache, with per page the sources that read it, newest first.
    struct SourceMap {
        explicit SourceMap(GSTextureCache& cache) : m_cache(cache) {}
        // Links a new source into the list of every page of its walk.
        void Add(Source* source);
        // Unlinks the source from its pages, lets go of a borrowed hash-cache texture and destroys it.
        void RemoveSource(Source* source);
        // A write of rect in (bp, bw, psm) over the page: its sources go or lose the page's blocks. found is
        // set when a local-memory source there starts at bp.
        void InvalidatePage(uint32_t page, uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect, bool& found);

        std::unordered_set<Source*> sources;  // owned
        FastList<Source*> pageSources[kPageCount];

    private:
        GSTextureCache& m_cache;
    };

    // One buffer layout with a rectangle in it.
    struct LayoutRect {
        uint32_t psm = 0;
        uint32_t bp = 0;
        uint32_t bw = 0;
        GSRect rect;
        friend bool operator==(const LayoutRect&, const LayoutRect&) = default;
    };
    struct LayoutRectKey {
        LayoutRect first;
        LayoutRect second;
        friend bool operator==(const LayoutRectKey&, const LayoutRectKey&) = default;
    };
    // Rectangle translations are memoised in one map with a key of one kind each.
    enum class LayoutMemoKind : uint32_t {
        MapRect,        // MapRectAcrossLayouts: the whole result
        WritePosition,  // AddDirtyRectForWrite: where the write's base block lies in the target's page
        BlockPosition,  // TranslateRect: where the source base lies in the target buffer
    };
    struct LayoutMemoKey {
        LayoutRectKey layouts;
        LayoutMemoKind kind;
        friend bool operator==(const LayoutMemoKey&, const LayoutMemoKey&) = default;
    };
    struct LayoutMemoKeyHash {
        size_t operator()(const LayoutMemoKey& key) const;
    };
    // A rectangle in the second layout's pixels; the positions hold the pixel offset in left and top.
    struct TranslationResult {
        bool valid = false;
        GSRect rect;
    };

    // What the draw scratch texture holds: the base block, two further words, the rest zero.
    struct DrawScratchDescriptor {
        uint32_t words[8] = {};
    };
    static_assert(sizeof(DrawScratchDescriptor) == 32);

    // One split local-memory move remembered for its continuation; all 0xFFFFFFFF when none.
    struct PendingMove {
        uint32_t sourceBase = 0xFFFFFFFF;
        uint32_t sourceContinuation = 0xFFFFFFFF;
        uint32_t destinationBase = 0xFFFFFFFF;
        uint32_t destinationContinuation = 0xFFFFFFFF;
    };

    // The size a lookup asks a found or converted target to have. Completed from a target (Update): clear
    // when the target is smaller than requested in either direction, the new size the larger of the two per
    // axis, its scaled size and the target's area scaled (ceil) for the copy.
    struct ResizePlan {
        static void Update(ResizePlan& plan, const Target& target);

        GSSize requested{0, 0};
        float scale = 1.0f;
        GSSize newSize{0, 0};
        GSSize newScaledSize{0, 0};
        GSRectF copyRect;
        bool clear = true;
    };

    // What a draw (or a move, or a per-game hook) asks of the target lookup.
    struct TargetRequest {
        GIFRegTEX0 TEX0{0};  // base, width and format of the frame or depth buffer
        GSSize size{0, 0};   // unscaled size the draw needs
        float scale = 1.0f;  // for a new target
        int32_t type = kColorTarget;
        bool used = true;        // move the found target to the front and mark it used
        uint32_t frameMask = 0;  // FBMSK; 0xFFFFFF writes no colour bit
        bool preload = false;
        bool preserveRGB = false;    // the draw keeps the colour bits in memory
        bool preserveAlpha = false;  // and the alpha bits
        GSRect drawRect;
        bool isShuffle = false;
        bool possibleClear = false;
        bool preserveScale = false;
        Source* source = nullptr;      // the draw's texture source
        Target* heldTarget = nullptr;  // never deleted by the conversion search
        int32_t offset = -1;           // -1 when the caller has none
    };

    // Empty containers and counters; allocates the unswizzle buffer. The cache reads the local memory and the
    // draw counter of state, which outlives it.
    explicit GSTextureCache(GSState& state);
    ~GSTextureCache();
    GSTextureCache(const GSTextureCache&) = delete;
    GSTextureCache& operator=(const GSTextureCache&) = delete;

    // The destructor's body: purges everything, frees the unswizzle buffer and the read-back textures.
    void Destroy();

    // Bytes a texture counts: width x height, times 4 unless the format is 7.
    static uint64_t CountedBytes(const GSTexture* texture);

    // Record teardown: a target's texture leaves targetMemoryUsage and returns to the pool (unless shared); a
    // source's texture, unless shared or borrowed, leaves targetMemoryUsage when it was copied from a target,
    // else sourceMemoryUsage, and returns to the pool; its palette is let go.
    void DestroyTarget(Target* target);
    void DestroySource(Source* source);

    // Removes every source made from the target.
    void RemoveSourcesOfTarget(const Target* target);
    void DropPendingSource();

    GSTexture* DrawScratchTexture() const { return drawScratchTexture; }
    void ReleaseDrawScratchTexture();
    DrawScratchDescriptor DrawScratchInfo() const { return drawScratchInfo; }
    void SetDrawScratchTexture(GSTexture* texture) { drawScratchTexture = texture; }
    // The three words first; the last 16 bytes zero; the fourth word keeps its value.
    void SetDrawScratchInfo(uint32_t basePointer, uint32_t second, uint32_t third);
    void SetDrawScratchInfoFrom(const DrawScratchDescriptor& descriptor) { drawScratchInfo = descriptor; }

    // Purge and removal.
    void DropAll(bool sources, bool targets, bool hashCache);
    HashCache::iterator EraseHashCacheEntry(HashCache::iterator position);
    void ReplaceSourceTexture(Source* source, GSTexture* texture, float scale, const GSSize& unscaledSize,
                              HashCacheEntry* entry, bool shared);
    // Installs a replacement texture under the key: a new entry held once, so it never ages, or in place of an
    // entry's texture, every source showing the old texture re-pointed and the old one returned to the pool.
    void ReplaceHashCacheTexture(const HashCacheKey& key, GSTexture* texture, std::pair<uint8_t, uint8_t> alpha);

    // Block ranges and page translation.
    static bool CheckOverlap(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1);
    static bool BlockRangeOverlapsRect(uint32_t start, uint32_t end, uint32_t bp, uint32_t bw, uint32_t psm,
                                       const GSRect& rect);
    // The source rectangle in the target's pixels; all zero when it cannot be placed.
    GSRect TranslateRect(uint32_t targetBp, uint32_t targetEndBlock, uint32_t targetBw, uint32_t targetPsm,
                         const GSRect& targetValid, uint32_t sourceBp, uint32_t sourcePsm, uint32_t sourceBw,
                         const GSRect& sourceRect, bool isInvalidation);
    GSRect TranslateRectIntoTarget(const Target& target, uint32_t sourceBp, uint32_t sourcePsm, uint32_t sourceBw,
                                   const GSRect& sourceRect, bool isInvalidation);

    // Translation between buffer layouts.
    TranslationResult MapRectAcrossLayouts(const LayoutRectKey& key);
    // Invalid also when a dirty region of the target meets the translated area.
    TranslationResult FindTargetOverlappingDirty(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect,
                                                 const Target* target);
    static bool CanTranslateLayouts(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect, uint32_t targetBp,
                                    uint32_t targetPsm, uint32_t targetBw);
    // Marks the target dirty where a local-memory write of rect in layout (bp, bw, psm) lands in it.
    void AddDirtyRectForWrite(uint32_t bp, uint32_t psm, uint32_t bw, Target& target, const GSRect& rect);

    // Brings every dirty region of the target into its texture in one batch and empties the list (kept when
    // no temporary texture can be had). keepPlainForm forbids switching to the RTA-corrected form.
    void UploadDirtyRegions(Target& target, bool keepPlainForm);
    // UploadDirtyRegions when a dirty region meets rect; the age is reset either way.
    void UploadDirtyRegionsIn(Target& target, const GSRect& rect);

    // Target creation and the finders. A new target is entered at the front of its list with its texture's
    // bytes counted; CreateTargetForRect also preloads it, sets its channel validity and absorbs the older
    // targets it contains.
    Target* AllocateTarget(GIFRegTEX0 tex0, int32_t width, int32_t height, float scale, int32_t type, bool clear);
    Target* CreateTargetForRect(GIFRegTEX0 tex0, GSSize size, GSSize validHint, float scale, int32_t type, bool used,
                                uint32_t frameMask, bool forDisplay, bool preload, bool preserveTarget,
                                const GSRect& drawRect, Source* source);
    void AbsorbOverlappingTargets(Target& target, Source* source);
    Target* FindOverlappingTarget(uint32_t start, uint32_t end);
    Target* FindOverlappingTargetForRect(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect);
    Target* FindContainingTarget(const Target& target, int32_t type, uint32_t psm);
    Target* FindTargetByBase(uint32_t bp, uint32_t bw, int32_t type, uint32_t minimumEnd);
    Target* FindTargetForBasePointer(uint32_t bp, uint32_t psm);
    bool HasTargetAtBase(uint32_t bp);
    // The remembered size of the buffer (raised to the given one with raise), or the given size remembered.
    GSSize KnownTargetSize(uint32_t bp, uint32_t bw, uint32_t psm, int32_t width, int32_t height, bool raise);
    // Once per vsync: remembered sizes unused for 120 vsyncs are forgotten.
    void AgeTargetHeights();
    // A colour target takes over the depth target at its place: grown to the depth's valid area, its dirty
    // regions over the depth's area keep only alpha, and the depth (or its pending clear) becomes its colour.
    bool ResizeAndClean(Target& colour, Target& depth);
    // Removes the sources made from the target, unlinks it and destroys it.
    void DeleteTarget(Target* target);
    void DeleteTargetAt(int32_t type, uint16_t index);

    // Fills a new target from what local memory, the upload log and older targets hold under it; true when
    // the memory under it was last written by GPU clears.
    bool PreloadTarget(GIFRegTEX0 tex0, GSSize size, GSSize validSize, bool isFrame, bool preload, bool preserveTarget,
                       const GSRect& drawRect, Target* target, Source* source);

    // A new texture of (width, height) x scale for the target, its contents carried over by the old texture's
    // state; false, with the target unchanged, when none can be had.
    bool ResizeTexture(Target& target, int32_t width, int32_t height, bool recycleOld, bool forceCopy,
                       const GSRect& copyRect, bool accountNewOnly);
    // Brings a found target to the request's scale, format and size; null when a texture cannot be had.
    Target* AdaptFoundTarget(ResizePlan& plan, Target* target, const TargetRequest& request, bool isFrame);
    void GrowTargetToRect(Target& target, const GSRect& rect, uint32_t bp, uint32_t psm, uint32_t bw);
    void GrowDisplayTarget(Target& target, GIFRegTEX0 displayTex0, int32_t realWidth, int32_t realHeight);

    // The target a draw renders into, found or converted from one of the other kind and adapted; null tells
    // the caller to create one.
    Target* ResolveDrawTarget(const TargetRequest& request);

    // The colour target that holds a display circuit's frame buffer, found, grown or made.
    Target* ResolveDisplayTarget(GIFRegTEX0 tex0, GSSize size, float scale, bool isFeedback);
    // The texture of a used colour target that holds the palette at cbp, with its offset and scale.
    GSTexture* FindPaletteTarget(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset, float& scale,
                                 GSSize paletteSize);
    std::shared_ptr<Palette> LookupPalette(const uint32_t* clut, uint16_t entryCount, bool makeTexture);

    // Read-back into local memory through the staging textures, in the target's own layout, only the channels
    // it holds valid data for.
    bool EnsureReadbackTexture(int32_t width, int32_t height, uint8_t format, uint32_t slot);
    void ReadTargetToLocalMemory(Target& target, const GSRect& rect);
    void ReadBackAllTargets();
    void ReadSourceToLocalMemory(Source& source, const GSRect& rect);

    // Before the guest reads rect of the layout (SBP, SBW, SPSM of bitbltbuf): every target holding newer data
    // there is written back.
    void WriteBackBeforeRead(GIFRegBITBLTBUF bitbltbuf, const GSRect& rect, bool wholeTarget);
    // After a draw wrote blocks [start, end] in psm and width: the other targets there go stale.
    void InvalidateOverlappedTargets(uint32_t start, uint32_t end, uint32_t psm, uint32_t bw, uint32_t frameMask,
                                     bool colourOnly);
    // A write to local memory by anything but a GPU draw: the sources over it go or lose the written blocks;
    // with invalidateTargets the targets there take it as a dirty region or go.
    void InvalidateCachedRange(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect, bool invalidateTargets);
    void DropTargetAtBase(int32_t type, uint32_t bp, uint32_t psm, uint32_t frameMask, bool onlyDirty);
    void RemoveTargetsCoveredBy(const Target* target);

    // Reads rect (block-aligned in layout's format) of local memory as RGBA8 rows of the given pitch into the
    // unswizzle buffer, as many whole block rows from rect.top as the buffer holds, and returns the rows read.
    // Callers with taller rectangles go on from the returned bottom.
    GSRect ReadBandToUnswizzleBuffer(const GSBufferLayout& layout, const GSRect& rect, uint32_t pitch,
                                     const uint64_t& texa);
    uint8_t* UnswizzleBuffer() const { return m_unswizzleBuffer; }

    // The fields, in order.
    std::unordered_map<PaletteKey, std::shared_ptr<Palette>, PaletteKeyHash, PaletteKeyEqual> paletteMap[2];
    SourceMap sourceMap{*this};
    uint64_t sourceMemoryUsage = 0;  // local-memory sources and palette textures
    HashCache hashCache;
    uint64_t hashCacheMemoryUsage = 0;
    uint64_t hashCacheReplacementMemoryUsage = 0;
    TargetList targetLists[2];  // [kColorTarget], [kDepthTarget]; most recently used first; owned
    FastList<TargetHeightElem> targetHeights;
    uint64_t targetMemoryUsage = 0;  // targets and textures copied from targets
    PendingMove pendingMove;
    std::unordered_map<LayoutMemoKey, TranslationResult, LayoutMemoKeyHash> layoutRectMemo;
    Source* temporarySource = nullptr;  // the current draw's view of a target; not in sourceMap; owned
    GSTexture* drawScratchTexture = nullptr;
    DrawScratchDescriptor drawScratchInfo;
    std::unique_ptr<GSDownloadTexture> readbackTextures[3];  // 32-bit colour, 16-bit, 32-bit depth
    // Reused by each hash-cache pruning pass: entries with their ages.
    std::vector<std::pair<HashCache::iterator, uint32_t>> hashCachePruneList;
    // Block scans the translations ran (memo misses that searched); read by tests and benchmarks.
    uint64_t layoutBlockScans = 0;

private:
    float RendererUpscaleFactor() const;
    // The first target of the other list at the base with the same bits per pixel.
    Target* OtherListTargetAt(int32_t type, uint32_t bp, uint32_t psm);
    Target* ConvertTarget(Target& candidate, const TargetRequest& request);
    // A new target's draw stamp: the current draw, or the next one while uploads are pending.
    void StampNewTarget(Target& target);

    // Stores a translation, emptying the memo first when it is full.
    void RememberTranslation(const LayoutMemoKey& key, const TranslationResult& result);
    const TranslationResult* RecalledTranslation(const LayoutMemoKey& key) const;
    // A pixel position kept under key: recalled, or found by scan() (a block scan) and kept when found.
    template <typename Scan>
    std::optional<GSPoint> MemoisedPosition(const LayoutMemoKey& key, Scan&& scan) {
        if (const TranslationResult* recalled = RecalledTranslation(key))
            return GSPoint{recalled->rect.left, recalled->rect.top};
        ++layoutBlockScans;
        const std::optional<GSPoint> found = scan();
        if (found) RememberTranslation(key, {true, {found->x, found->y, 0, 0}});
        return found;
    }

    GSState& m_state;
    uint8_t* m_unswizzleBuffer = nullptr;  // kUnswizzleBufferBytes, 32-byte aligned
};

// HashCacheKey's hash: FNV-1a 64 of each of TEX0Hash, CLUTHash, TEX0, TEXA and regionHeight << 16 |
// regionWidth, combined as seed ^= h + 0x9E3779B9 + (seed << 6) + (seed >> 2) from seed 0.
uint64_t HashOfHashCacheKey(const GSTextureCache::HashCacheKey& key);
// FNV-1a 64 of the eight little-endian bytes of a value.
uint64_t HashCacheFnv1a(uint64_t value);

// The renderer's cache; null when there is none.
extern std::unique_ptr<GSTextureCache> ActiveTextureCache;
