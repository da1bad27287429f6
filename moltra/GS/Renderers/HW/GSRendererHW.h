#pragma once

// The GPU renderer. It owns the process's texture cache (ActiveTextureCache) for its life and fills the draw
// record the device executes: a flushed batch goes through the draw's phases (DrawState below) to one
// GSDevice::ExecuteHWDraw or none, and the display, palette and feedback lookups use the cache. What a draw
// asks before it is configured is here too:
// the classification predicates, the texture-shuffle classification and collapse, the geometry hand-over
// and rewrites, the clear detectors and the local-memory clear writer, and the renderer's own full-screen
// draws.
//
// Registers: cachedTEX0, cachedTEXA, cachedCLAMP, cachedTEST, cachedFRAME and cachedZBUF are working copies
// of the drawing context's registers (TEXA of the environment), taken at the start of every draw; the draw
// logic reads and edits them, never the GS core's registers. Rectangles are unscaled GS pixels unless a
// member says otherwise. The draw rectangle is GSState::renderRect. GS thread only; nothing is locked.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"
#include "moltra/GS/Renderers/HW/GSPooledTexture.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"
#include "moltra/GS/Renderers/SW/GSTextureCacheSW.h"

namespace isa_native {
class GSSingleRasterizer;
class GSDitherCache;
}

// The 16-bit texture-shuffle classification of a draw (kind 0: none).
struct ShufflePattern {
    uint32_t kind = 0;  // 1-9 the analysers' classes; 10 a 16-to-16-bit shuffle no analyser classified
    // Which 8-bit channels the shuffle writes and from which half (bits 0-8): bits {1, 4} and {0, 6} are
    // guarded by the low byte of the 16-bit frame mask, {3, 5} and {2, 7, 8} by its high byte.
    uint32_t channelMask = 0;
    bool keepTextureCoords = false;  // the collapse never halves the texture rectangle
    friend bool operator==(const ShufflePattern&, const ShufflePattern&) = default;
};

// A GS alpha test (0-7) and 8-bit reference as the shader's comparison (0 none, 1 LEQUAL, 2 GEQUAL,
// 3 EQUAL, 4 NOTEQUAL) and float reference; invert first takes the opposite test. NEVER and ALWAYS leave the
// reference as it was.
void GSAlphaTestToShader(uint32_t atst, uint32_t aref, bool invert, uint32_t& shaderAtst, float& shaderAref);

class GSRendererHW : public GSRenderer {
public:
    using SwPrimitiveFn = bool (*)(GSRendererHW& renderer, bool invalidateTextureCache, bool recordTransfer);
    using SkipDrawFn = bool (*)(GSRendererHW& renderer, int32_t& skip);
    using OutputImageFn = bool (*)(GSRendererHW& renderer, GSTexture* renderTarget, GSTexture* depth,
                                   GSTextureCache::Source* source);
    using MoveFn = bool (*)(GSRendererHW& renderer);

    static constexpr uint32_t kDrawListEntries = 2048;

    // Makes the texture cache (destroying one left by another renderer), opens the texture replacements for
    // the running game and clears the draw record.
    GSRendererHW();
    // Destroys the texture cache and the software path's objects.
    ~GSRendererHW() override;

    // The coverage replacement of antialiased primitives needs the device's coverage-alpha feature.
    bool IsCoverageAlphaSupported() override;
    void DrawPrimitives() override;
    GSTexture* FetchDisplayTexture(int circuit, float& scale, int32_t& yOffset) override;
    GSTexture* FindPaletteSourceTexture(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset, float& scale,
                                        const GSSize& region) override;
    // Purges the texture cache (sources, targets and hash cache), then the base teardown.
    void Teardown() override;
    // True unless the upscale multiplier is exactly 1.0 (a NaN counts as upscaling).
    bool UpscalingActive() override;

    // The texture-coordinate offsets from HwDrawOffsetA and HwDrawOffsetB: a negative option counts as 0,
    // the offset is option / -1000, and they are in force when either option is positive.
    void ApplyOptionOffsets();

    // Renderer operations, display fetch and vsync (GSRendererHWOperations.cpp). A soft reset reads every
    // target back first; writes and reads of local memory invalidate or write back what the cache holds over
    // them; a move runs on the GPU when the cache can, else in local memory. The vsync picks up loaded
    // replacements, trims the upload log, ages the cache and keeps the hash cache within 1 GiB.
    void ResetState(bool hardReset) override;
    void ApplyOptions(const GSRenderOptions& previous) override;
    void DropCachedTextures(bool sources, bool targets, bool hashCache) override;
    void FlushTargetsToLocalMemory() override;
    void OnLocalMemoryWritten(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect) override;
    void OnLocalMemoryRead(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect, bool clutLoad) override;
    void CopyLocalMemoryRect() override;
    GSTexture* FetchFeedbackTexture(float& scale) override;
    void OnVSync(uint32_t field, bool registersWritten, bool idle) override;
    float UpscaleFactor() override;
    float TextureScaleFactor() override;
    // Empties the upload log after more than 4 draws without a transfer, else drops the records before the
    // newest one made more than 50 draws ago.
    void TrimUploadLog();

    // Draw hooks and skipping (GSRendererHWHooks.cpp). SelectDrawHacks installs the hooks the options name
    // (none with UserHacks_DisableRenderFixes or an index outside its table); EvaluateSkipDraw, at the start
    // of every draw, runs the skip-draw hook and the options' skip range: true drops the draw.
    void SelectDrawHacks() override;
    bool EvaluateSkipDraw();
    // The two targets of a move between cached buffers: the source resolved (none: false), the destination
    // resolved at its size and scale or, unless noCreate, made. With upload the destination's dirty regions
    // are uploaded; without, the other kind of target at its base goes and its dirty regions are dropped.
    bool ResolveMovePair(GIFRegTEX0 source, GIFRegTEX0 destination, bool noCreate, bool upload,
                         GSTextureCache::Target*& src, GSTextureCache::Target*& dst);

    // The start of a draw's analysis: the working register copies, then the draw rectangle (the trace's
    // position bounds plus 0.4, rounded half to even, a zero-wide or zero-high side widened by one; kept in
    // renderRectInitial, then clamped to the scissor into renderRect). False when that rectangle is empty.
    bool BeginDrawAnalysis();
    // The cached FRAME (ZBUF) takes the buffer and the context's frame (depth) addressing follows it.
    void RetargetFrame(uint32_t bp, uint32_t bw, uint32_t psm);
    void RetargetDepth(uint32_t bp, uint32_t psm);

    // Draw classification predicates (GSRendererHWPredicates.cpp). They read the working copies, the GS
    // environments and the vertex trace and change nothing, except DrawLooksLikeShuffle. "The pending
    // context" is the live registers of the context the queued PRIM selects, or of the draw's context when no
    // PRIM write is queued.

    // The colour a clear writes: the provoking vertex's RGBA (index 1, index 2 for triangles); a blend whose
    // result is zero zeroes the colour bits; 24-bit frames get alpha 0, others alpha bit 7 = FBA; 16-bit
    // frames keep only their bits.
    uint32_t DirectWriteClearColor() const;
    // Vertex 1's Z clamped to the depth format's maximum.
    uint32_t DirectWriteClearDepth() const;
    // (0, 0, widthPages x page width, (pages / max(widthPages, 1)) x page height) of the format.
    static GSRect RectForPages(uint32_t widthPages, uint32_t psm, uint32_t pages);
    // FBMSK packed to A1B5G5R5 and repeated in both halves.
    uint32_t Fbmsk16Pair() const;
    // 0 not a clear, 1 a plain clear, 2 a clear with a masked or blended write.
    int ClassifyClearDraw();
    bool DepthTestAlwaysPasses() const;
    bool DrawReplacesDestinationAlpha() const;
    bool DrawReplacesDestinationColour();
    bool DrawIgnoresDestinationColour();
    bool DrawChangesFrame();
    // The pending draw textures one page further into a frame one page further on, with PendingContextMatches.
    bool NextDrawIsNextPage() const;
    // The pending context's TEX0 but TBP0, TEX1, CLAMP, TEST, FRAME but FBP and ZMSK are the draw's.
    bool PendingContextMatches() const;
    // A PRIM is queued that blends onto this draw's frame without reading it as its texture.
    bool NextDrawContinuesFrame() const;
    // The pending draw's registers continue the running channel shuffle as admission tests a continuation: a
    // textured P_8 sprite with the shuffle's FBMSK, its frame and texture within one step of the last ones.
    bool NextDrawContinuesChannelShuffle() const;
    // Whether a draw at frame block frameBlock reading block tbp, frame width fbw, lies where the running channel
    // shuffle goes on: within one step of its last frame and texture (anywhere after them for the per-game
    // shuffles), before its end block.
    bool ChannelShuffleContinuesAt(uint32_t frameBlock, uint32_t tbp, uint32_t fbw) const;
    bool IsPossibleChannelShuffle() const;
    // The channel-shuffle flag becomes (flag or IsPossibleChannelShuffle) and is returned.
    bool DrawLooksLikeShuffle();
    bool DrawFitsInOnePage() const;
    // Whether the draw writes what a texture at block base bp reads (with depth, the depth buffer is left
    // out).
    bool TextureIsDrawTarget(uint32_t bp, bool depth);
    bool BlendUsesSourceAlpha();
    bool BlendUsesSourceColour();
    bool BlendingVisible() const;
    bool IsSpriteStrip() const;
    // An upload-log record of the previous draw at TEX0's base, in a format sharing its bits, contains rect
    // (mapped into the texture's layout when the formats differ).
    bool PreviousDrawTransferCovers(const GSRect& rect);

    // Texture shuffles (GSRendererHWShuffles.cpp). The analysers classify the current draw; a collapse
    // replaces its vertices and indices by one quad (triangles) or one sprite, in 32-bit coordinates, with
    // shufflePattern.kind already set.
    ShufflePattern ClassifyShuffleTriangles();
    ShufflePattern ClassifyShuffleSprites();
    void CollapseShuffleTrianglesUV(GSTextureCache::Target* renderTarget, GSTextureCache::Source* source);
    void CollapseShuffleTrianglesST(GSTextureCache::Target* renderTarget, GSTextureCache::Source* source);
    void CollapseShuffleSpritesUV(GSTextureCache::Target* renderTarget, GSTextureCache::Source* source);
    void CollapseShuffleSpritesST(GSTextureCache::Target* renderTarget, GSTextureCache::Source* source);

    // Geometry (GSRendererHWGeometry.cpp).

    // Hands the GS vertex and index lists to the draw record: topology, counts, indices per primitive and the
    // vertex-stage expansion. s is the point size scale, w and h the expansion sizes; copy draws from the
    // renderer's own copies of the lists.
    void SetupInputAssembly(float s, float w, float h, bool copy, bool noAA1);
    // In place: line (i0, i1) becomes 4i0, 4i0 + 1, 4i1 + 2, 4i0 + 1, 4i1 + 2, 4i1 + 3; the count triples.
    void ExpandLineIndices();
    // Each sprite becomes the four corners of a quad with its second vertex's colour, Z and fog, and six
    // indices; STQ coordinates are divided by Q when the trace saw a float overflow.
    void ConvertSpritesToTriangles();
    // Flat shading on devices that cannot take the last vertex's colour: de-indexes the draw and gives every
    // vertex of a primitive its last vertex's colour and Q, when some primitive needs it.
    void PropagateFlatColours();
    // Sprites that each span half a page of texels become one sprite over the draw rectangle.
    void MergeHalfPageSprites();
    // Post-processing sprite patterns reading a target (source) merge into full-width or full-height ones.
    void MergePostProcessSprites(const GSTextureCache::Source* source);
    // The draw becomes one sprite: position rect, texture rect (UV texels, or ST over texSize), scissor.
    void ReplaceWithSprite(const GSRect& position, const GSRect& texture, const GSSize& texSize,
                           const GSRect& scissor);
    void ReplaceWithSpriteSameRect(const GSRect& rect, const GSSize& texSize);
    // FBP and ZBP move by whole pages (modulo 512), the vertices and the draw rectangle by (x, y) pixels.
    void OffsetDrawByPages(int32_t framePages, int32_t depthPages, int32_t x, int32_t y);

    // Full-screen draws of the renderer's own (GSRendererHWReplacementDraws.cpp): Prepare fills the draw
    // record for rect (target pixels) of a render target or depth buffer, the caller adjusts it, End resolves
    // a texture that is also a bound target and submits.
    GSHWDrawPacket& PrepareHLEHardwareDraw(GSTexture* renderTarget, GSTexture* depth, float scale, GSTexture* source,
                                           float sourceScale, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    void EndHLEHardwareDraw(bool forceCopy);

    // Writes colour into rect of the buffer the layout describes, under the cached FBMSK (none for depth).
    void ClearLocalMemoryRect(const GSBufferLayout& layout, const GSRect& rect, uint32_t colour);
    // A small 1:1 copy of a whole 32-bit texture into a 32-bit frame (or an untextured fill) the CPU can do.
    bool CanUseSpriteCopy();

    // Clear detection (GSRendererHWClearDetection.cpp). A detector that answers true has rewritten the draw
    // into one plain write to one buffer and set the two output flags.
    bool DetectStripedDoubleClear(bool& noColourOutput, bool& noDepthOutput);
    bool DetectDoubleHalfClear(bool& noColourOutput, bool& noDepthOutput);
    bool DetectSameBaseClear(bool& noColourOutput, bool& noDepthOutput, uint32_t writeMask);
    // The live registers continue this clear of rect right after its last block; pages (when asked) counts
    // the clear's pages, across the end of memory.
    bool ClearContinuesOnNextPage(const GSRect& rect, uint32_t* pages);

    // The CPU primitive renderer (GSRendererHWSoftwarePrimitives.cpp): rasterises the current draw with the
    // software renderer's single-thread rasterizer straight into local memory, then invalidates the texture
    // cache over the drawn box (invalidateTextureCache) and logs the write as an upload (recordTransfer).
    // False when it refuses the draw (a 24-bit frame with the destination-alpha test, nothing written):
    // nothing is changed then.
    static bool SwPrimitiveHook(GSRendererHW& renderer, bool invalidateTextureCache, bool recordTransfer);
    // The dither matrix cache of the CPU primitive renderer, one for the process.
    static isa_native::GSDitherCache& SwPrimitiveDitherCache();
    // Whether a sprite draw may go to the CPU primitive renderer (GSRendererHWSoftwarePrimitives.cpp): the
    // width limit and level options allow it and the GPU holds nothing the draw needs that local memory
    // lacks. When the draw samples a target whose drawn area the draw reads, that area is first read back.
    bool CanUseSoftwarePrimitives(bool noColourOutput, bool noDepthBuffer, bool texturedSprites);

    // Per-draw set-up of the GS pixel pipeline into the draw record: what the device cannot do directly
    // becomes shader work, barriers, extra passes or none. Each step writes drawPacket and the working
    // register copies in place and never fails.

    // The destination-alpha test's choices, shared by the alpha-test, blend and destination-alpha steps.
    struct DateFlags {
        bool date = false;     // the draw uses the destination-alpha test
        bool barrier = false;  // the shader reads the frame alpha through a barrier
        bool primid = false;   // the shader tracks the first primitive that flips the bit
        bool one = false;      // the stencil is written by the draw itself
    };

    // Set-up operations (GSRendererHWSetup.cpp).
    // Integer-UV sprites: U and V of each sprite become whole texels over the pixels it covers.
    void RoundSpriteTexels();
    // The vertex bounds (or rect placed at origin) grown by 1 pixel, 2 with coverage antialiasing, scaled,
    // truncated and clamped to the target size.
    void ComputeDrawArea(GSRect& out, GSSize targetSize, float scale);
    void ComputeDrawAreaFromRect(GSRect& out, GSSize targetSize, const GSRect& rect, GSPoint origin, float scale);
    // The draw samples its own colour target (or the depth target): tex_hazard and the barrier. False when
    // a sampled depth buffer is written or the device has no barrier for it: the caller copies.
    bool SetupFeedbackBarrier(bool textureIsColourTarget, const GSTextureCache::Target* depthTarget,
                              bool forceOneBarrier);
    // The shader may read the frame it writes (ps.tex_is_fb); rect is the sampled area in texels.
    bool CanSampleFrameInShader(const GSTextureCache::Target* rt, const GSTextureCache::Source* source,
                                const GSRect& rect);
    bool MayDiscardPixels() const;
    bool DrawWritesTextureChannels();
    // Rasterizer-ordered views in place of barriers, where the option and the device allow.
    void SelectRasterizerOrderedViews(GSTextureCache::Target* rt, GSTextureCache::Target* ds);
    void ApplyRasterizerOrderedViews(bool colour, bool depth);
    // The packet's textures get the usage the chosen path needs; a texture is replaced by one that has it,
    // filled by the old one's state (copied, cleared or left discarded), and the old one is pooled.
    void ConvertTargetsForFeedback(GSTextureCache::Target* rt, GSTextureCache::Target* ds);
    void ReallocateTargetTexture(GSTextureCache::Target* target, bool storage);
    // The targets' alpha range after the draw; old* is the range the draw starts from (widened when its
    // primitives overlap), new* the render target's after it. flag: the draw does not replace the target.
    void UpdateTargetAlphaRange(GSTextureCache::Target* rt, GSTextureCache::Target* ds, bool flag, int32_t& oldMin,
                                int32_t& oldMax, int32_t& newMin, int32_t& newMax);
    // Keeps or undoes the halved-alpha (RTA) storage of the target; an undo rebinds the packet's textures.
    void SetupRtaCorrection(GSTextureCache::Target* rt, GSTextureCache::Source* source, bool rebind, int32_t newMax,
                            bool& use, bool& corrected);
    // cb_vs.vertex_scale and vertex_offset and the vs bits; s is the target's scale.
    void SetupVertexConstants(const GSTextureCache::Target* rt, float s, GSSize targetSize, GSSize texSize, float& sx,
                              float& sy);
    // End of a draw: the pending temporary source of a skipped draw goes, the context's scissor and (when the
    // working FRAME or ZBUF moved) its buffer layouts are rebuilt from its registers.
    void CleanupDraw(bool skipped);
    // The depth test moves into the shader when the shader reads depth (or when forced).
    void SetupShaderDepthTest(bool force);
    // Non-overlapping primitive groups of the draw, computed once per draw.
    int EnsureDrawList(float scale);
    // The final barrier flags, and the batch lists under a full barrier.
    void SetupBarriers(GSTextureCache::Target* renderTarget);
    // Depth is never written by the draw (the alpha test, the depth test or the masks keep it).
    bool DepthNeverWritten() const;
    // The key reads depth in the shader: a fail mode that keeps depth apart, a depth test the shader does,
    // or the coverage triangle with shader depth.
    static bool KeyReadsDepth(const PixelShaderKey& ps);

    // Alpha test (GSRendererHWAlphaTest.cpp). SetupAlphaTest folds the cached TEST into the masks and picks
    // alpha_test_mode; EmulateAlphaTestSecondPass builds the second pass of modes 3 to 6, after the blend,
    // destination-alpha and dither steps.
    void SetupAlphaTest(DateFlags& dateFlags);
    void EmulateAlphaTestSecondPass();

    // Destination-alpha test (GSRendererHWDestinationAlpha.cpp), in this order around the blend step.
    // alphaMin and alphaMax are the target alpha range in force for the draw.
    bool ResolveDestinationAlphaFromTarget(DateFlags& dateFlags, const GSTextureCache::Target* renderTarget);
    void ChooseDestinationAlphaMethod(DateFlags& dateFlags, const GSTextureCache::Target* renderTarget,
                                      int32_t& alphaMin, int32_t& alphaMax);
    // temporaryDepthStencil is the draw's slot: a texture the pool lends for the stencil method, which the
    // draw returns after submission.
    void SetupDestinationAlpha(DateFlags& dateFlags, bool rtaCorrection, GSTexture*& temporaryDepthStencil);

    // Blend (GSRendererHWBlend.cpp): the GS equation (A - B) x C >> 7 + D as fixed-function blending, shader
    // blending, both, or two hardware passes. newRta: what the target's rtaCorrected becomes for this draw.
    void EmulateBlending(int32_t alphaMin, int32_t alphaMax, DateFlags& dateFlags,
                         GSTextureCache::Target* renderTarget, bool rtaAllowed, bool& newRta);

    // Write masks, depth, coverage and dither (GSRendererHWMasks.cpp).
    void EmulateZbuffer(const GSTextureCache::Target* depthTarget);
    void SetupCoverageAntialias();
    void EmulateChannelMask(GSTextureCache::Target* renderTarget, GSTextureCache::Source* source);
    void SetupDither();

    // Fields, in order.
    SwPrimitiveFn swPrimitiveHook = nullptr;
    SkipDrawFn skipDrawHook = nullptr;
    OutputImageFn outputImageHook = nullptr;
    MoveFn moveHook = nullptr;
    int32_t skipCount = 0;
    int32_t skipOffset = 0;
    bool processTexture = false;            // the draw samples a texture that can change its result
    bool textureFromScaledTarget = false;   // its source is a target of scale above 1.0
    ShufflePattern shufflePattern;
    uint32_t splitShufflePages = 0;      // pages done by a shuffle split over several draws
    uint32_t splitShufflePagesHigh = 0;  // its page rows
    uint32_t splitShuffleStartFBP = 0;
    uint32_t splitShuffleStartTBP = 0;
    uint32_t splitShuffleFBW = 0;
    uint32_t lastChannelShuffleFBMSK = 0;
    uint32_t lastChannelShuffleFBP = 0;       // 0xFFFF: none
    uint32_t lastChannelShuffleTBP = 0;       // 0xFFFF: none
    uint32_t lastChannelShuffleEndBlock = 0;  // 0xFFFF: none
    uint32_t channelShuffleWidth = 0;         // pages; 0: the frame width
    GSRect channelShuffleRect;
    bool fullScreenShuffle = false;
    GSTextureCache::Target* lastRenderTarget = nullptr;  // of the last channel shuffle; not owned
    uint64_t splitClearFRAME = 0;
    uint64_t splitClearZBUF = 0;
    uint32_t splitClearPages = 0;
    uint32_t splitClearColor = 0;
    bool texCoordOffsetEnabled = false;
    float texCoordOffsetX = 0.0f;
    float texCoordOffsetY = 0.0f;
    int32_t lodMin = 0;
    int32_t lodMax = 0;
    GIFRegALPHA blendAlpha{0};
    GSHWDrawPacket drawPacket;
    GIFRegTEX0 cachedTEX0{0};
    GIFRegTEXA cachedTEXA{0};
    GIFRegCLAMP cachedCLAMP{0};
    GIFRegTEST cachedTEST{0};
    GIFRegFRAME cachedFRAME{0};
    GIFRegZBUF cachedZBUF{0};
    std::vector<GSVertexSW> swVertexBuffer;
    std::array<std::unique_ptr<GSTextureCacheSW::Texture>, 8> swTextures;
    std::unique_ptr<isa_native::GSSingleRasterizer> swRasterizer;

    // Options without a configuration key, off unless set here. clearUvBit4: the input assembly clears bit 4
    // of textured UV coordinates (the half-texel bit). splitShuffleNeedsSeveralPages: a split shuffle must
    // not fit in one page.
    bool clearUvBit4 = false;
    bool splitShuffleNeedsSeveralPages = false;

    // The draw (GSRendererHWDraw*.cpp): DrawPrimitives strings its phases together; each reads and edits one
    // DrawState and answers how the draw goes on. Skipped ends with CleanupDraw(true), Cleanup with
    // CleanupDraw(false), End with no clean-up.
    enum class DrawExit : uint8_t { Continue, End, Cleanup, Skipped };
    struct DrawState {
        uint32_t fm = 0;    // frame write mask (FBMSK after the alpha-test folding)
        uint32_t zm = 0;    // 0xFFFFFFFF: no depth written
        uint32_t fmsk = 0;  // the bits the frame format stores
        bool noRt = false, noDs = false, allDepthPass = false, drawSpriteTex = false;
        bool notWritingAll = false, textureInsideFrame = false;
        bool preserveRgb = false, preserveAlpha = false, preserveDepth = false, forcePreload = false;
        int clearKind = 0;
        // Source phase.
        GIFRegTEX0 sourceTEX0{0};
        GIFRegCLAMP sourceCLAMP{0};
        GSTextureBounds sampleBounds{};
        GSTextureCache::Source::LodRange hashLod;
        bool possibleShuffle = false, pageShuffle = false, needRgb = false, needAlpha = false;
        bool sourceOverlapsFrame = false;  // the source's target and the frame's blocks of the draw meet
        GSTextureCache::Source* source = nullptr;
        // Target phase.
        GSTextureCache::Target* rt = nullptr;
        GSTextureCache::Target* ds = nullptr;
        GSSize knownSize{0, 0};
        float targetScale = 1.0f;
        int scalingClass = 0;
        GIFRegTEX0 colourLookupTEX0{0}, depthLookupTEX0{0};
        int32_t fp = 0, zp = 0;  // page offsets of FRAME and ZBUF from their targets' bases
        GSTextureCache::Target* containingColour = nullptr;  // dropped after the draw
        GSTextureCache::Target* containingDepth = nullptr;
        bool targetsCleared = false;  // the targets took the clear as deferred device clears
        // The draw's two pool textures: the hazard copy and the destination-alpha stencil.
        GSPooledTexture hazardCopy, dateTemporary;
    };
    DrawExit AdmitDraw(DrawState& d);
    DrawExit ResolveSource(DrawState& d);
    DrawExit ResolveTargets(DrawState& d);
    DrawExit PrepareTargets(DrawState& d);
    DrawExit ConfigureAndSubmit(DrawState& d);
    void FinishDraw(DrawState& d);
    // The draw's image dumps before (after false) or after it.
    void DumpDrawImages(const DrawState& d, bool after);
    // A render or depth target whose base is not the buffer's own (bp, page size of psm): grown upward for a
    // buffer rows above it, the draw moved into it for one rows or columns after it. False when the buffer
    // starts before the target on its first page row: the caller gives the target up for this draw.
    bool RealignTarget(DrawState& d, GSTextureCache::Target& target, uint32_t bp, uint32_t psm);
    // The colour lookup's TEX0 (into d.colourLookupTEX0) and rectangle: the frame, or for a shuffle the
    // buffer and width of the target it continues or reads.
    GSRect ColourLookup(DrawState& d);
    // The source reads the target's texture directly, with the target's valid area and alpha range.
    void ReadTargetAsSource(GSTextureCache::Source& source, GSTextureCache::Target& rt);
    // A source read from local memory that lies in the colour target just made becomes a view of it.
    void ViewNewTarget(DrawState& d);
    // Both targets known: a depth buffer at another page offset in its target than the frame in its own is
    // drawn through the texture cache's draw scratch texture, lined up with the colour target.
    void LineUpDepthWithColour(DrawState& d);
    // The scratch depth texture's back rectangle (depth-target pixels) into the depth target, the buffers'
    // page offsets zp and fp split by tbw pages a row.
    void CopyScratchDepthBack(GSTextureCache::Target& ds, int32_t tbw, int32_t zp, int32_t fp, const GSRect& back);
    // The deferred draw of a split channel shuffle whose chain broke.
    void DrawDeferredChannelShuffle();
    void ConfigureTexture(DrawState& d, float targetScale);
    // Target preparation: the targets' TBW and PSM brought to the draw's, outside and during channel shuffles.
    bool BlendReadsFrame();
    void AdoptDrawWidths(DrawState& d);
    void AdoptChannelShuffleWidths(DrawState& d);
    // The target that a grown target contains, copied into its grown rows; null when there is none.
    GSTextureCache::Target* CopyContainingTarget(GSTextureCache::Target& target, int32_t type, uint32_t psm,
                                                 int32_t oldTextureHeight);
    void ReinterpretSampledTarget(DrawState& d);
    // False: the channel-shuffle flag was cleared for this draw.
    bool EmulateChannelShuffle(DrawState& d);

    // Split draws, target sizes and direct clears (GSRendererHWSplitDraws.cpp).
    GSSize GetValidSize(const GSTextureCache::Source* source, bool shuffle);
    GSSize GetTargetSize(const GSTextureCache::Source* source, bool raise, bool shuffle);
    bool TrackSplitClear();
    bool GuessSplitClearWidth(GIFRegFRAME& frame, bool noLookup);
    void FinishSplitClear();
    bool ContinueSplitShuffle(GIFRegTEX0 sourceTEX0, const GSRect& sourceRect);
    void FinishSplitShuffle();
    bool TryTargetClear(GSTextureCache::Target* rt, GSTextureCache::Target* ds, bool skipColour, bool skipDepth);
    bool TryLocalMemoryClear(bool noColour, bool preserveColour, bool invalidateColour, uint32_t colourEndBlock,
                             bool noDepth, bool preserveDepth, bool invalidateDepth, uint32_t depthEndBlock);
    int CanUseSwPrimRender();
    void RenderSpriteInLocalMemory();
    bool ExpandTallSource(GSTextureCache::Target* rt, GSTextureCache::Source* source, const GSRect& sampled);
    // The texture offset (x, y) of the half-pixel modes.
    std::array<float, 2> HalfPixelTextureOffset(const GSTextureCache::Source* source);
    int ClassifyScalingDraw(const GSTextureCache::Source* source, bool noGaps);

    // GS-core flags the draw keeps across draws.
    bool temporaryDepth = false;      // the draw's depth buffer is the cache's draw scratch texture
    bool pendingDepthCopy = false;    // the scratch texture's depth still has to go back to its target
    bool pageOffsetUsed = false;      // a target was entered at a page offset
    bool shuffleRestarted = false;    // a split channel shuffle took a new step
    uint64_t skippedShuffleDraws = 0;  // channel-shuffle draws left out of split chains
    // Options without a configuration key, with their defaults: the full-motion-video check of channel
    // shuffles (0 off), the previous-draw transfer test of the software sprite path, the tall-source switch.
    uint8_t fmvChannelShuffleCheck = 1;
    bool swSpriteTransferTest = false;
    bool tallSourceDisabled = false;

private:
    // The registers the queued draw will use (see the predicates above).
    const GSContextRegisters& PendingContext() const;
    template <bool Sprites>
    ShufflePattern ClassifyShuffle();
    template <bool Sprites, bool Fst>
    void CollapseShuffle(GSTextureCache::Target* renderTarget, GSTextureCache::Source* source);

    // The renderer's own copies of the vertex and index lists (SetupInputAssembly with copy).
    std::vector<GSVertexGuest> m_vertexCopy;
    std::vector<uint16_t> m_indexCopy;
    // The full-screen draws' quad, drawn by the device after Prepare returned.
    GSVertexGuest m_hleVertices[4] = {};
    uint16_t m_hleIndices[6] = {0, 1, 2, 2, 1, 3};
};
