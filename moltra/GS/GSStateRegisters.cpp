// The GS register handlers outside the handler family: the vertex attributes, PRIM and PRMODE, the other
// general registers, TEX0 commitment with the CLUT load, and the context operations.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/Unaligned.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

// IEEE 754 single-precision bit patterns. Q is tested and replaced as an integer, before it
// becomes a float.
constexpr uint32_t kFloatOne = 0x3F800000;
constexpr uint32_t kSmallestNormal = 0x00800000;
constexpr uint32_t kLargestFinite = 0x7F7FFFFF;
constexpr uint32_t kPositiveInfinity = 0x7F800000;

// With the sign dropped, patterns above infinity are the NaNs of either sign; the infinities
// themselves give false and pass through.
constexpr bool isNaN(uint32_t bits) {
    return (bits & 0x7FFFFFFF) > kPositiveInfinity;
}

constexpr uint64_t kPrimLowWord = 0xFFFFFFFF;
constexpr uint64_t kPrimType = 0x7;
constexpr uint64_t kPrimFields = 0x7FF;  // type to FIX

// The general registers' bits that matter to a buffered draw.
constexpr uint64_t kScanmskBits = 0x3;
// Bits 0-7, 15 and 32-39. A write that differs only elsewhere does not count as a change.
constexpr uint64_t kTexaBits = 0xFF000080FF;
constexpr uint64_t kFogcolBits = 0xFFFFFF;
constexpr uint64_t kDimxBits = 0x7777777777777777;
constexpr uint64_t kSwitchBit = 0x1;

// TEX0 bits that matter to a buffered draw: TBP0 to TFX, with CPSM and CSA for palette formats.
constexpr uint64_t kTex0PaletteBits = 0x1F78001FFFFFFFFF;
// Bits 0-36. The palette mask adds bits 51-54 and 56-60, so a change of CBP, CSM or CLD alone does
// not make TEX0 dirty.
constexpr uint64_t kTex0DirectBits = 0x1FFFFFFFFF;
// CPSM keeps only its bits 1 and 3.
constexpr uint64_t kCpsmDroppedBits = uint64_t{1} << 51 | uint64_t{1} << 53;

constexpr uint32_t kScanmskOddLinesFrames = 2;

// Judges by the low three bits of the code: 0x13 gives 3 and 0x24 gives 4, both palette formats,
// while 0x0A gives 2 and 0x31 gives 1.
bool palettised(uint32_t psm) {
    return (psm & 7) >= 3;
}
bool hasPalette(uint32_t psm) {
    return GSPixelFormatTable[psm & 63].paletteSize != 0;
}
// TEX0 is taken from the context PRIM selects; an untextured draw samples no palette whatever its
// TEX0 says.
bool samplesPalette(const GSDrawEnvironment& e) {
    return e.PRIM.tme() && hasPalette(e.ctx[e.PRIM.ctxt()].TEX0.psm());
}

// Vertices per primitive minus one.
uint32_t primitiveSpan(uint32_t primType) {
    switch (GSPrimClassOf(primType)) {
        case 1:
        case 3:
            return 1;
        case 2:
            return 2;
        default:
            return 0;
    }
}

// Truncation of a texel coordinate to a whole number that any int can hold.
int32_t wholeTexel(float f) {
    // 2^30 is exact as a float and fits an int, so the cast stays defined. NaN is sorted out first
    // because clamp would hand it through.
    constexpr float kLimit = 1 << 30;
    if (std::isnan(f)) return 0;
    return static_cast<int32_t>(std::clamp(f, -kLimit, kLimit));
}

// Highest texel index an axis can reach under its wrap mode, from the lowest and highest
// coordinates used. In repeat mode a negative coordinate wraps to the far edge, so the full size
// is needed.
int32_t fittedExtent(uint32_t wrap, int32_t lo, int32_t hi, int32_t maxTexel, int32_t minReg, int32_t maxReg) {
    switch (wrap) {
        case 0:  // repeat
            return lo < 0 ? maxTexel : std::min(hi, maxTexel);
        case 1:  // clamp
            return std::min(hi, maxTexel);
        case 2:  // region clamp
            // The texture's own size plays no part here, so the result may exceed maxTexel;
            // Tex0WithFittedSize then enlarges the texture.
            return std::min(std::max(hi, minReg), maxReg);
        default: {  // region repeat
            // minReg acts as an AND mask and maxReg as OR bits. With maxTexel 255, minReg 63 and
            // maxReg 128, a hi of 20 gives 20 | 128 = 148, and a negative lo gives 63 | 128 = 191.
            const int32_t t = maxTexel & minReg;
            return (lo < 0 ? t : std::min(t, hi)) | maxReg;
        }
    }
}

}  // namespace

// Vertex attributes.

void GSState::WritePackedRGBA(GSState* s, const uint8_t* p) {
    GSVertexGuest& v = s->currentVertex;
    v.RGBAQ.R = p[0];
    v.RGBAQ.G = p[4];
    v.RGBAQ.B = p[8];
    v.RGBAQ.A = p[12];
    // The packed form carries no Q: it comes from the latest WritePackedSTQ, which therefore has
    // to precede the colour it belongs to.
    v.RGBAQ.Q = s->internalQ;
}

// S and T go straight to the vertex, but Q waits in internalQ until WritePackedRGBA takes it over.
void GSState::WritePackedSTQ(GSState* s, const uint8_t* p) {
    std::memcpy(&s->currentVertex.ST, p, 8);
    uint32_t q = Unaligned::Load32(p + 8);
    if (q == 0) q = kSmallestNormal;  // +0.0 only: -0.0 passes
    if (isNaN(q)) q = kLargestFinite;
    s->internalQ = std::bit_cast<float>(q);
}

// Here Q is part of the register and goes directly into the vertex, leaving internalQ alone. A
// zero Q becomes 1.0, not the smallest normal number as in the packed form.
void GSState::WriteRegRGBAQ(GSState* s, const uint8_t* p) {
    GSVertexGuest& v = s->currentVertex;
    v.RGBAQ.R = p[0];
    v.RGBAQ.G = p[1];
    v.RGBAQ.B = p[2];
    v.RGBAQ.A = p[3];
    uint32_t q = Unaligned::Load32(p + 4);
    if (q == 0) q = kFloatOne;
    if (isNaN(q)) q = kLargestFinite;
    v.RGBAQ.Q = std::bit_cast<float>(q);
}

void GSState::WriteRegST(GSState* s, const uint8_t* p) {
    std::memcpy(&s->currentVertex.ST, p, 8);
}

void GSState::WritePackedUV(GSState* s, const uint8_t* p) {
    s->currentVertex.UV.U = static_cast<uint16_t>(Unaligned::Load32(p) & 0x3FFF);
    s->currentVertex.UV.V = static_cast<uint16_t>(Unaligned::Load32(p + 4) & 0x3FFF);
}

// packedUvFlag tells which form supplied the latest UV: 1 after this handler, 0 after
// WriteRegUVHack.
void GSState::WritePackedUVHack(GSState* s, const uint8_t* p) {
    WritePackedUV(s, p);
    s->packedUvFlag = 1;
}

void GSState::WriteRegUV(GSState* s, const uint8_t* p) {
    const uint32_t uv = Unaligned::Load32(p) & 0x3FFF3FFF;
    s->currentVertex.UV.U = static_cast<uint16_t>(uv);
    s->currentVertex.UV.V = static_cast<uint16_t>(uv >> 16);
}

void GSState::WriteRegUVHack(GSState* s, const uint8_t* p) {
    WriteRegUV(s, p);
    s->packedUvFlag = 0;
}

void GSState::WritePackedFOG(GSState* s, const uint8_t* p) {
    s->currentVertex.FOG = static_cast<uint32_t>(Unaligned::Load64(p + 8) >> 36) & 0xFF;  // bits 100-107
}

void GSState::WriteRegFOG(GSState* s, const uint8_t* p) {
    s->currentVertex.FOG = p[7];  // bits 56-63
}

// The target handler receives the same pointer and reads its value from the first eight bytes;
// byte 8 is the register address. The table entry is called untested, so each of the 128 slots
// must hold a handler.
void GSState::WritePackedAD(GSState* s, const uint8_t* p) {
    // Addresses 0x80-0xFF alias 0x00-0x7F.
    s->registerHandlers[p[8] & 0x7F](s, p);
}

// PRIM and PRMODE.

void GSState::WriteRegPRIM(GSState* s, const uint8_t* p) {
    const uint64_t value = Unaligned::Load64(p);
    GIFRegPRIM& prim = s->env.PRIM;
    if (s->env.PRMODECONT.ac()) {
        // With AC set, PRIM supplies type and attributes alike, so the context may change and is
        // selected again. The upper word keeps its old bits.
        prim.raw = (prim.raw & ~kPrimLowWord) | (value & kPrimLowWord);
        s->SelectCurrentContext();
    } else {
        // The attributes stay those PRMODE supplied.
        prim.raw = (prim.raw & ~kPrimType) | (value & kPrimType);
    }
    // The comparison is with the environment of the buffered draws, not with the register's
    // previous value, so returning to the value those draws use reports no difference.
    s->SetDirty(GSDirtyRegister::PRIM, ((prim.raw ^ s->drawEnv.PRIM.raw) & kPrimFields) != 0);
    s->primQueueState = kGSPrimQueued;
    s->SelectKickHandlers();
    // An unfinished primitive is dropped.
    GSVertexBuffer& vb = *s->currentVertexBuffer;
    // Without indices nothing refers to the stored vertices, so the buffer restarts at 0.
    // Otherwise tail and head fall back to next and the vertices below it stay.
    if (s->currentIndexBuffer->count == 0) vb.next = 0;
    vb.tail = vb.next;
    vb.head = vb.tail;
}

void GSState::WriteRegPRMODE(GSState* s, const uint8_t* p) {
    // While AC is set the attributes belong to PRIM, and a PRMODE write is dropped entirely, not
    // kept for later.
    if (s->env.PRMODECONT.ac()) return;
    GIFRegPRIM& prim = s->env.PRIM;
    prim.raw = (Unaligned::Load64(p) & ~kPrimType) | (prim.raw & kPrimType);
    s->SetDirty(GSDirtyRegister::PRIM, ((prim.raw ^ s->drawEnv.PRIM.raw) & kPrimFields) != 0);
    s->SelectCurrentContext();
}

// Only bit 0 is taken. PRIM is not recomputed here; the new setting shows at the next PRIM or
// PRMODE write.
void GSState::WriteRegPRMODECONT(GSState* s, const uint8_t* p) {
    s->env.PRMODECONT.raw = (s->env.PRMODECONT.raw & ~uint64_t{1}) | (Unaligned::Load64(p) & 1);
}

// Other general registers.

void GSState::WriteRegTEXCLUT(GSState* s, const uint8_t* p) {
    // Marks nothing dirty: the value is used only when CommitTex0 decides on a palette load and
    // performs it.
    s->env.TEXCLUT.raw = Unaligned::Load64(p);
}

void GSState::WriteRegSCANMSK(GSState* s, const uint8_t* p) {
    s->env.SCANMSK.raw = Unaligned::Load64(p);
    if (s->env.SCANMSK.msk() & 2) s->scanmskOddLines = kScanmskOddLinesFrames;
    // The register is stored whole, but only the masked bits decide whether it differs from the
    // buffered draws. The handlers below follow the same pattern.
    s->SetDirty(GSDirtyRegister::SCANMSK, ((s->env.SCANMSK.raw ^ s->drawEnv.SCANMSK.raw) & kScanmskBits) != 0);
}

void GSState::WriteRegTEXA(GSState* s, const uint8_t* p) {
    s->env.TEXA.raw = Unaligned::Load64(p);
    s->SetDirty(GSDirtyRegister::TEXA, ((s->env.TEXA.raw ^ s->drawEnv.TEXA.raw) & kTexaBits) != 0);
}

void GSState::WriteRegFOGCOL(GSState* s, const uint8_t* p) {
    s->env.FOGCOL.raw = Unaligned::Load64(p);
    s->SetDirty(GSDirtyRegister::FOGCOL, ((s->env.FOGCOL.raw ^ s->drawEnv.FOGCOL.raw) & kFogcolBits) != 0);
}

void GSState::WriteRegDIMX(GSState* s, const uint8_t* p) {
    s->env.DIMX.raw = Unaligned::Load64(p);
    s->SetDirty(GSDirtyRegister::DIMX, ((s->env.DIMX.raw ^ s->drawEnv.DIMX.raw) & kDimxBits) != 0);
}

void GSState::WriteRegDTHE(GSState* s, const uint8_t* p) {
    s->env.DTHE.raw = Unaligned::Load64(p);
    s->SetDirty(GSDirtyRegister::DTHE, ((s->env.DTHE.raw ^ s->drawEnv.DTHE.raw) & kSwitchBit) != 0);
}

void GSState::WriteRegCOLCLAMP(GSState* s, const uint8_t* p) {
    s->env.COLCLAMP.raw = Unaligned::Load64(p);
    s->SetDirty(GSDirtyRegister::COLCLAMP, ((s->env.COLCLAMP.raw ^ s->drawEnv.COLCLAMP.raw) & kSwitchBit) != 0);
}

void GSState::WriteRegPABE(GSState* s, const uint8_t* p) {
    s->env.PABE.raw = Unaligned::Load64(p);
    s->SetDirty(GSDirtyRegister::PABE, ((s->env.PABE.raw ^ s->drawEnv.PABE.raw) & kSwitchBit) != 0);
}

void GSState::WriteRegTEXFLUSH(GSState* s, const uint8_t*) {
    // Once TEX0 is already dirty the flush request is not recorded. CommitTex0 also clears a
    // recorded one when TBP0 moves.
    if (!(s->dirtyRegisters & GSDirtyBit(GSDirtyRegister::TEX0))) s->textureFlushPending = 1;
}

// TEX0 commitment.

void GSState::MarkClutDirtyByBufferedDraws() {
    GSClut& clut = localMemory.clut;
    if (clut.DirtyState() & 2) return;
    const uint32_t drawType = drawEnv.PRIM.prim();
    const uint32_t span = primitiveSpan(drawType);
    for (int i = 0; i < drawBufferCount; ++i) {
        // The current buffer's environment lives in drawEnv; the other buffers have theirs in
        // their snapshots.
        const GSDrawEnvironment& e = i == currentDrawBuffer ? drawEnv : drawBufferSnapshots[i].env;
        const GSContextRegisters& x = e.ctx[e.PRIM.ctxt()];
        // A buffer without indices still counts when it is one vertex short of a primitive, such
        // as two vertices of a triangle.
        if (indexBuffers[i].count == 0 && vertexBuffers[i].tail != span) continue;
        // CommitTex0 flushes for palette-sampling draws anyway when a load is needed, so they need
        // no mark.
        if (samplesPalette(e)) continue;
        if (x.TEST.ate() && x.TEST.atst() == 0 && x.TEST.afail() == 2) continue;  // writes depth only
        const GSPixelFormatInfo& frame = GSPixelFormatTable[x.FRAME.psm()];
        // A draw whose FBMSK covers all stored bits of the frame format changes no colour.
        if ((frame.storedBitsMask & ~x.FRAME.fbmsk()) == 0) continue;
        if (frame.bitsPerPixel != GSPixelFormatTable[clut.CurrentCpsm()].bitsPerPixel) continue;
        // FBP counts pages of 32 blocks: FBP 3 starts at block 96.
        const uint32_t bp = x.FRAME.fbp() * 32;
        const uint32_t start = GSPixelBlockAddress(frame.swizzle, drawRect[0], drawRect[1], bp, x.FRAME.fbw());
        // The right and bottom of drawRect are exclusive, hence the minus one. At most one index
        // of a point draw means a single block.
        const uint32_t end =
            GSPrimClassOf(drawType) == 0 && indexBuffers[i].count <= 1
                ? start
                : GSPixelBlockAddress(frame.swizzle, drawRect[2] - 1, drawRect[3] - 1, bp, x.FRAME.fbw());
        if (clut.MarkDirtyIfOverlaps(start, end, true)) return;
    }
}

// Commits a TEX0 write to context C. The order matters: buffered draws that depend on the old
// palette are flushed before ctx.TEX0 changes and before the CLUT is overwritten, and the dirty
// test comes last, on the stored value.
template <int C>
void GSState::CommitTex0(const uint64_t& value) {
    GSClut& clut = localMemory.clut;
    GSContextRegisters& ctx = env.ctx[C];
    const GIFRegTEX0 tex0{value};

    // A palette that buffered draws write over must be loaded after they are drawn.
    if (palettised(tex0.psm()) && clut.LoadAllowed(value, false)) {
        clut.SettleDrawDirty();
        clut.RememberTex0(value);
        MarkClutDirtyByBufferedDraws();
    }

    // Decided once, so that the flush before the store and the load after it agree.
    const bool needLoad = clut.NeedsLoad(value, env.TEXCLUT.raw);
    if (needLoad) {
        for (int i = 0; i < drawBufferCount; ++i) {
            const GSDrawEnvironment& e = i == currentDrawBuffer ? drawEnv : drawBufferSnapshots[i].env;
            // A buffer forces the flush if it samples the palette about to be replaced, or if bit
            // 1 of the CLUT state says that buffered draws write over the new one.
            if (!samplesPalette(e) && !(clut.DirtyState() & 2)) continue;
            GSDrawBufferSnapshot& snap = drawBufferSnapshots[currentDrawBuffer];
            snap.dirtyRegisters = dirtyRegisters;
            std::memcpy(snap.drawRect, drawRect, sizeof drawRect);
            FinishPendingUpload();
            FlushDrawBuffers(false, true, GSFlushReason::ClutChange);
            CompactDrawBuffers();
        }
        FinishPendingUpload();
        // Has to be tested before clut.Load, while the CLUT still describes the previous palette.
        if (tex0.cbp() != clut.CurrentCbp()) clutBaseChanged = 1;
    }

    // Bits 51 and 53 are CPSM's bits 0 and 2, so a CPSM of 3 is stored as 2. The load and the
    // dirty test below use this cleaned value.
    ctx.TEX0.raw = value & ~kCpsmDroppedBits;
    const GIFRegTEX0 stored = ctx.TEX0;

    if (needLoad) {
        const GSPixelFormatInfo& clutFormat = GSPixelFormatTable[stored.cpsm()];
        if (stored.csm() == 0) {
            // CSM1: the palette fills whole blocks from CBP on.
            uint32_t blocks = clutFormat.transferBitsPerPixel == 16 ? 2 : 4;
            // 256 entries of 32 bits fill four blocks of 64 pixels, and 16-bit entries two blocks
            // of 128. Four-bit textures announce half as many, two or one.
            if (GSPixelFormatTable[stored.psm()].transferBitsPerPixel == 4) blocks /= 2;
            const GSRect block{0, 0, clutFormat.blockSize.width, clutFormat.blockSize.height};
            // Each block is announced as a buffer of its own with the rectangle at its origin; the
            // mask wraps the block number at the end of memory.
            uint32_t sbp = stored.cbp();
            for (uint32_t i = 0; i < blocks; ++i, sbp = (sbp + 1) & kGSBlockMask)
                OnLocalMemoryRead(GIFRegBITBLTBUF::source(sbp, 1, stored.cpsm()), block, true);
        } else {
            // CSM2: the entries lie on row COV from column COU x 16 of a buffer CBW wide.
            const GIFRegTEXCLUT texclut = env.TEXCLUT;
            // With COU 2, COV 5 and 256 entries the rectangle spans columns 32 to 288 (exclusive)
            // of row 5.
            const int32_t x = static_cast<int32_t>(texclut.cou() * 16);
            const int32_t y = static_cast<int32_t>(texclut.cov());
            const int32_t entries = GSPixelFormatTable[stored.psm()].paletteSize;
            OnLocalMemoryRead(GIFRegBITBLTBUF::source(stored.cbp(), texclut.cbw(), stored.cpsm()),
                              GSRect{x, y, x + entries, y + 1}, true);
        }
        clut.Load(ctx.TEX0.raw, env.TEXCLUT.raw);
    }

    // A write to the context the buffered draws do not use leaves their state unaffected, so
    // nothing is marked.
    if (drawEnv.PRIM.ctxt() == C) {
        const GIFRegTEX0 drawn = drawEnv.ctx[C].TEX0;
        if (stored.tbp0() != drawn.tbp0()) textureFlushPending = 0;
        const uint64_t mask = palettised(stored.psm()) ? kTex0PaletteBits : kTex0DirectBits;
        SetDirty(GSDirtyRegister::TEX0, ((stored.raw ^ drawn.raw) & mask) != 0);
    }
}

template void GSState::CommitTex0<0>(const uint64_t&);
template void GSState::CommitTex0<1>(const uint64_t&);

// Context operations.

void GSContextRegisters::RefreshScissor() {
    // Derives the cached vectors from SCISSOR and XYOFFSET, so it must run again after either
    // changes. SCAX 0 to 639 gives 0 to 640 with an exclusive right edge, and -8 to 10232 in
    // sixteenths of a pixel, half a pixel beyond the outer pixel centres.
    const int32_t x0 = static_cast<int32_t>(SCISSOR.scax0()), x1 = static_cast<int32_t>(SCISSOR.scax1());
    const int32_t y0 = static_cast<int32_t>(SCISSOR.scay0()), y1 = static_cast<int32_t>(SCISSOR.scay1());
    const int32_t rect[4] = {x0, y0, x1 + 1, y1 + 1};
    const int32_t fixed[4] = {x0 * 16 - 8, y0 * 16 - 8, x1 * 16 + 8, y1 * 16 + 8};
    std::memcpy(scissorRect, rect, sizeof rect);
    std::memcpy(scissorRectFixed, fixed, sizeof fixed);
    const int32_t ofx = static_cast<int32_t>(XYOFFSET.raw);
    const int32_t ofy = static_cast<int32_t>(XYOFFSET.raw >> 32);
    const int32_t offset[4] = {ofx, ofy, ofx, ofy};
    std::memcpy(offsetVector, offset, sizeof offset);
}

// Returns TEX0 with TW and TH adapted to the texels a draw reaches; rect holds the lowest U and V,
// then the highest. Mipmapped draws keep their size. The member TEX0 is not modified.
uint64_t GSContextRegisters::Tex0WithFittedSize(const float (&rect)[4], bool linear, bool mipmap) const {
    if (mipmap) return TEX0.raw;
    // Bilinear filtering blends neighbouring texels, so the range grows by half a texel on each
    // side.
    const float widen = linear ? 0.5f : 0.0f;
    const int32_t uLo = wholeTexel(std::floor(rect[0] - widen));
    const int32_t vLo = wholeTexel(std::floor(rect[1] - widen));
    const int32_t uHi = wholeTexel(std::ceil(rect[2] + widen));
    const int32_t vHi = wholeTexel(std::ceil(rect[3] + widen));

    int32_t tw = static_cast<int32_t>(TEX0.tw());
    int32_t th = static_cast<int32_t>(TEX0.th());
    const int32_t maxU = tw <= 10 ? (1 << tw) - 1 : 0;
    const int32_t maxV = th <= 10 ? (1 << th) - 1 : 0;
    const uint32_t wms = CLAMP.wms(), wmt = CLAMP.wmt();
    const int32_t u =
        fittedExtent(wms, uLo, uHi, maxU, static_cast<int32_t>(CLAMP.minu()), static_cast<int32_t>(CLAMP.maxu()));
    const int32_t v =
        fittedExtent(wmt, vLo, vHi, maxV, static_cast<int32_t>(CLAMP.minv()), static_cast<int32_t>(CLAMP.maxv()));

    // Shrinks only textures of at least 2^19 texels, such as 1024 x 512. With TW 10 and u 200 the
    // width halves to 512 and then 256, and stops because 128 would not hold 200. No side drops
    // below 8.
    if (tw + th >= 19) {
        while (tw > 3 && (1 << (tw - 1)) >= u) --tw;
        while (th > 3 && (1 << (th - 1)) >= v) --th;
    }
    // The region modes can address texels past the nominal size, so the side doubles up to 1024:
    // TW 6 with u 300 ends at 9, or 512.
    if (wms >= 2)
        while (tw < 10 && (1 << tw) < u) ++tw;
    if (wmt >= 2)
        while (th < 10 && (1 << th) < v) ++th;

    constexpr uint64_t kSizeBits = uint64_t{0xFF} << 26;  // TW and TH
    // Exponents above 10 are written as 0, matching the maximum index of 0 used for them above.
    // The 64-bit casts matter because TH, at bits 30-33, crosses the word boundary.
    const uint64_t fittedTw = tw > 10 ? 0 : static_cast<uint64_t>(tw);
    const uint64_t fittedTh = th > 10 ? 0 : static_cast<uint64_t>(th);
    return (TEX0.raw & ~kSizeBits) | fittedTw << 26 | fittedTh << 30;
}
