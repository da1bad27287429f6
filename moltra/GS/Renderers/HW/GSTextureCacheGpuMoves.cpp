// Local-to-local moves between cached targets done on the GPU: page moves between width-1 buffers, the 16-bit
// half swap inside a 32-bit target, the continuation of a move split into pages, and the general copy between
// a source and a destination target (made when the size memory knows the destination). A false result leaves
// the move to local memory.

#include <algorithm>
#include <vector>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

constexpr uint32_t kBlocksPerPage = 32;
constexpr uint32_t kSizeMemoryAge = 10;  // vsyncs a remembered size vouches for a destination
// Limits how far the late height growth in GpuMove may go; a move ending below this row is refused
// there.
constexpr int32_t kTallestMoveDestination = 1280;
constexpr uint32_t kHalfSwapDistance = 8;

int32_t targetType(uint32_t psm) {
    return GSFormatOf(psm).isDepth ? GSTextureCache::kDepthTarget : GSTextureCache::kColorTarget;
}

// Base in bits 0 to 13, width in 14 to 19 and format in 20 to 25, the same positions as in TEX0.
// It has to agree with the keys stored in targetHeights, or a remembered size is not found.
uint32_t layoutKey(uint32_t bp, uint32_t bw, uint32_t psm) {
    return (bp & 0x3FFF) | (bw & 0x3F) << 14 | (psm & 0x3F) << 20;
}

GIFRegTEX0 layoutTex0(uint32_t bp, uint32_t bw, uint32_t psm) {
    return {uint64_t{bp & 0x3FFF} | uint64_t{bw & 0x3F} << 14 | uint64_t{psm & 0x3F} << 20};
}

// Sizes go up to the next multiple of 64, the pixel unit of buffer widths: 1 gives 64, 64 stays 64
// and 65 gives 128.
int32_t roundUp64(int32_t v) {
    return (v + 63) & ~63;
}

}  // namespace

// Tries the half swap and the page move first, then the general copy. That path settles both
// targets, restates the coordinates relative to them, uploads pending memory writes, copies, and
// finally updates the destination's state and the caches. Coordinates are unscaled until the copy
// itself.
bool GSTextureCache::GpuMove(uint32_t SBP, uint32_t SBW, uint32_t SPSM, int32_t sx, int32_t sy, uint32_t DBP,
                             uint32_t DBW, uint32_t DPSM, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    const GSPixelFormatInfo& sf = GSFormatOf(SPSM);
    const GSPixelFormatInfo& df = GSFormatOf(DPSM);
    if (SPSM == DPSM) {
        if (SBP == DBP && !sf.isDepth && HalfSwapMove(SBP, SBW, SPSM, sx, sy, dx, dy, w, h)) return true;
        if (SBW == 1 && DBW == 1 && PageMove(SBP, DBP, 1, SPSM, sx, sy, dx, dy, w, h)) return true;
    }
    // The copy is pixel for pixel, so both formats must have the same pixel size. Palette formats
    // are refused too, except P_8H to P_8H, which is carried out as a copy of the alpha channel.
    if (sf.bitsPerPixel != df.bitsPerPixel) return false;
    if ((sf.paletteSize || df.paletteSize) && !(SPSM == psm::P_8H && DPSM == psm::P_8H)) return false;

    // The bases may be rewritten below, while the prediction of the next piece needs them as they
    // were passed in.
    const uint32_t callSbp = SBP, callDbp = DBP;
    bool changesDestination = false;
    // When this move starts where the previous one predicted, it is restated relative to the
    // buffer the earlier piece belonged to. Both ends shift by the same amount: if the source
    // lands at column 64 instead of 0, dx also grows by 64. The destination must be adjusted
    // before sx and sy are overwritten, as the shift is taken from them.
    if (pendingMove.sourceBase == SBP && pendingMove.destinationBase == DBP) {
        const uint32_t base = pendingMove.sourceContinuation;
        const GSRect t = TranslateRect(base, base + 1, SBW, SPSM, {0, 0, static_cast<int32_t>(SBW) * 64, dy + h}, SBP,
                                       SPSM, SBW, {sx, sy, sx + w, sy + h}, false);
        dx += t.left - sx;
        sx = t.left;
        dy += t.top - sy;
        sy = t.top;
        SBP = base;
        DBP = pendingMove.destinationContinuation;
        changesDestination = true;
    }
    // A prediction serves one general move. Clearing it here means that a refusal further down
    // leaves no stale prediction behind.
    pendingMove = {};

    const int32_t sourceType = targetType(SPSM), destinationType = targetType(DPSM);
    Target* src = FindTargetByBase(SBP, SBW, sourceType, 0);
    Target* dst = FindTargetByBase(DBP, DBW, destinationType, 0);
    // The P_8H data sits in the alpha of 32-bit pixels, so a 32-bit destination must already
    // exist; one is not created for it.
    if (SPSM == psm::P_8H && (!dst || GSFormatOf(dst->TEX0.psm()).bitsPerPixel != 32)) return false;
    // A destination row beyond the end of the target at the shared base points to another buffer
    // further on. The base advances by whole pages: with dy 512, a page height of 32 and DBW 8 it
    // grows by 16 * 8 * 32 = 4096 blocks, and the search is repeated from there.
    if (dst && DBP == SBP && dst->unscaledSize.height < dy) {
        DBP += static_cast<uint32_t>(dy / GSFormatOf(dst->TEX0.psm()).pageSize.height) * DBW * kBlocksPerPage;
        dy = 0;
        dst = FindTargetByBase(DBP, DBW, destinationType, 0);
    }
    if (!src) return false;

    if (!dst) {
        // Creating a destination needs a remembered size when the move lands away from the origin
        // at a place or width unlike the source's, or when the buffer is too narrow. A move 640
        // wide needs a DBW of 10, so with DBW 8 the layout must be known.
        if (((dx != 0 || dy != 0) && (dx != sx || dy != sy || DBW != src->TEX0.tbw())) ||
            static_cast<int32_t>(DBW) < GSCeilDiv(w, 64)) {
            const uint32_t key = layoutKey(DBP, DBW, DPSM);
            bool known = false;
            for (uint16_t i = targetHeights.First(); i != FastList<TargetHeightElem>::kEnd;
                 i = targetHeights.Next(i)) {
                if (targetHeights.Value(i).key == key && targetHeights.Value(i).age <= kSizeMemoryAge) {
                    targetHeights.MoveToFront(i);
                    known = true;
                    break;
                }
            }
            if (!known) return false;
        }
        const GIFRegTEX0 tex0 = layoutTex0(DBP, DBW, DPSM);
        // A move to the origin takes its size from the size memory; elsewhere the source's valid
        // extent is used, on the assumption that both buffers are laid out alike.
        const GSSize size = dx == 0 && dy == 0 ? KnownTargetSize(DBP, DBW, DPSM, roundUp64(w), h, true)
                                               : GSSize{src->validRect.right, src->validRect.bottom};
        TargetRequest request;
        request.TEX0 = tex0;
        request.size = size;
        request.scale = src->scale;
        request.type = src->type;
        request.used = true;
        request.preload = ActiveGSOptions.TextureCacheOptionA;
        request.preserveRGB = request.preserveAlpha = true;
        dst = ResolveDrawTarget(request);
        if (dst) {
            changesDestination = true;
            // A target that is a depth alias, or narrower than the move, takes on the layout of
            // the move. For w 600 that is 640 / 64 = 10 pages, so a width of 8 is replaced. The
            // range is published again because it depends on TEX0.
            if (dst->depthAliased || static_cast<int32_t>(dst->TEX0.tbw()) < roundUp64(w) / df.pageSize.width) {
                dst->TEX0 = tex0;
                dst->PublishRange();
            }
        } else {
            dst = AllocateTarget(tex0, size.width, size.height, src->scale, destinationType, true);
            if (!dst) return false;
        }
        dst->SetOrMergeValidRect({dx, dy, dx + w, dy + h}, true);
        dst->halfPixelOffset = src->halfPixelOffset;
    }
    // The sizes below are scaled once and used for both ends, which holds only while the two
    // scales are equal.
    if (src->scale != dst->scale) return false;

    // The base may lie inside the target rather than at its start. Translating a one-pixel rect at
    // the origin gives the offset to add, so the coordinates count from the target's own corner
    // from here on.
    if (SBP != src->TEX0.tbp0()) {
        const GSRect at = TranslateRectIntoTarget(*src, SBP, SPSM, SBW, {0, 0, 1, 1}, false);
        sx += at.left;
        sy += at.top;
    }
    if (DBP != dst->TEX0.tbp0()) {
        const GSRect at = TranslateRectIntoTarget(*dst, DBP, DPSM, DBW, {0, 0, 1, 1}, false);
        dx += at.left;
        dy += at.top;
        changesDestination = true;
    }

    const float scale = src->scale;
    // The cast drops the fraction: 33 at scale 1.5 gives 49.
    const auto scaled = [scale](int32_t v) { return static_cast<int32_t>(v * scale); };
    const int32_t ssx = scaled(sx), ssy = scaled(sy), sdx = scaled(dx), sdy = scaled(dy), sw = scaled(w),
                  sh = scaled(h);
    // The source is not enlarged for a move; an area reaching past its texture is left to local
    // memory.
    if (ssx + sw > src->texture->width || ssy + sh > src->texture->height) return false;

    if (changesDestination) {
        KnownTargetSize(DBP, DBW, DPSM, roundUp64(dx + w), dy + h, true);
        // The destination grows but does not shrink. With dx 512 and w 100 the right edge 612 is
        // rounded up to 640.
        const int32_t needW = std::max(dst->unscaledSize.width, roundUp64(dx + w));
        const int32_t needH = std::max(dst->unscaledSize.height, dy + h);
        if (needW > dst->unscaledSize.width || needH > dst->unscaledSize.height)
            ResizeTexture(*dst, needW, needH, true, false, {}, false);
    }

    // Pending memory writes must land before the copy. In the source they belong to the pixels
    // about to be read; in the destination a later upload would overwrite the moved pixels with
    // older data.
    UploadDirtyRegionsIn(*src, {sx, sy, sx + w, sy + h});
    UploadDirtyRegions(*dst, false);
    // A target of the other type at the same base would go on holding the contents from before
    // this move.
    DropTargetAtBase(destinationType == kColorTarget ? kDepthTarget : kColorTarget, dst->TEX0.tbp0(), DPSM, 0, false);

    if (sdx + sw <= dst->texture->width && sdy + sh > dst->texture->height) {
        if (dy + h > kTallestMoveDestination) return false;
        const int32_t blockHeight = df.blockSize.height;
        // When only the height falls short, the texture grows to a whole number of blocks: an end
        // row of 450 with blocks 8 high becomes 456.
        const int32_t height = GSCeilDiv(dy + h, blockHeight) * blockHeight;
        KnownTargetSize(DBP, DBW, DPSM, 0, height, true);
        if (!ResizeTexture(*dst, dst->unscaledSize.width, height, false, false, {}, false)) return false;
    }
    if (sdx + sw > dst->texture->width || sdy + sh > dst->texture->height) return false;

    const GSRect destinationRect{dx, dy, dx + w, dy + h};
    // When the move replaces the whole valid area of a colour target, its pixels can stay in the
    // form the source holds, and the flag is copied after the move. Otherwise both are converted
    // back first, or the old and new pixels would sit in one texture in different forms.
    const bool keepForms = dst->type == kColorTarget && GSRectCovers(destinationRect, dst->validRect);
    if (!keepForms) {
        src->ConvertWithRtaDecorrection();
        dst->ConvertWithRtaDecorrection();
    }

    GSDevice& device = *ActiveGSDevice;
    const GSRect sourceScaled{ssx, ssy, ssx + sw, ssy + sh};
    const GSRectF sourceNormalised{static_cast<float>(ssx) / src->texture->width,
                                   static_cast<float>(ssy) / src->texture->height,
                                   static_cast<float>(ssx + sw) / src->texture->width,
                                   static_cast<float>(ssy + sh) / src->texture->height};
    const GSRectF destinationF{static_cast<float>(sdx), static_cast<float>(sdy), static_cast<float>(sdx + sw),
                               static_cast<float>(sdy + sh)};
    const bool alphaOnly = SPSM == psm::P_8H;
    // Both rects are now relative to their targets. They overlap when their intersection is a
    // proper rect.
    const bool overlapping = GSRectIsProper(GSRectClampedInto({sx, sy, sx + w, sy + h}, destinationRect));
    const uint8_t kind = GSCurrentRendererKind();
    // A copy within the same base goes through a temporary texture when the areas overlap, since
    // writing could destroy pixels not yet read. Renderer kinds 3 and 15 take that route even
    // without overlap.
    const bool viaTemporary = SBP == DBP && (overlapping || kind == 3 || kind == 15);
    // Depth textures and float render targets are drawn with a converting shader instead of being
    // copied as a rect.
    const bool plainCopyable = !src->texture->IsDepthStencil() &&
                               !(src->texture->IsRenderTarget() && src->texture->format == gs_texture_format::kFloat32);
    if (!viaTemporary) {
        if (alphaOnly) {
            // Only the alpha channel is written, which leaves the destination's colour as it was.
            device.StretchCopyMasked(src->texture, sourceNormalised, dst->texture, destinationF, false, false, false,
                                     true, 32, 32);
        } else if (src->type == dst->type && plainCopyable) {
            device.CopyTextureRect(src->texture, dst->texture, sourceScaled, static_cast<uint32_t>(sdx),
                                   static_cast<uint32_t>(sdy));
        } else if (src->type == dst->type) {
            device.StretchCopyConverting(src->texture, sourceNormalised, dst->texture, destinationF, false, 32, 32);
        } else {
            // Source and destination differ in type here, colour against depth, so the transfer
            // size of the destination format selects the conversion.
            const uint32_t bits = df.transferBitsPerPixel;
            device.StretchCopyConverting(src->texture, sourceNormalised, dst->texture, destinationF, false,
                                         bits == 16 ? 16 : 32, bits);
        }
    } else {
        // The temporary is made like the source texture, so the pixels keep their source position
        // in it and the second step can read them with the same coordinates.
        GSTexture* temporary = device.ObtainTextureLike(*src->texture, false, true);
        if (!temporary) {
            ConsoleErrorf("(HW Move) Failed to allocate temporary %dx%d texture on HW move", w, h);
            return false;
        }
        const GSRectF sameArea{static_cast<float>(ssx), static_cast<float>(ssy), static_cast<float>(ssx + sw),
                               static_cast<float>(ssy + sh)};
        const GSRectF temporaryNormalised{static_cast<float>(ssx) / temporary->width,
                                          static_cast<float>(ssy) / temporary->height,
                                          static_cast<float>(ssx + sw) / temporary->width,
                                          static_cast<float>(ssy + sh) / temporary->height};
        const bool converting = temporary->IsDepthStencil() ||
                                (temporary->IsRenderTarget() && temporary->format == gs_texture_format::kFloat32);
        if (converting) {
            device.StretchCopyConverting(src->texture, sourceNormalised, temporary, sameArea, false, 32, 32);
            device.StretchCopyConverting(temporary, temporaryNormalised, dst->texture, destinationF, false, 32, 32);
        } else if (alphaOnly) {
            device.StretchCopyMasked(src->texture, sourceNormalised, temporary, sameArea, false, false, false, true, 32,
                                     32);
            device.StretchCopyMasked(temporary, temporaryNormalised, dst->texture, destinationF, false, false, false,
                                     true, 32, 32);
        } else {
            device.CopyTextureRect(src->texture, temporary, sourceScaled, static_cast<uint32_t>(ssx),
                                   static_cast<uint32_t>(ssy));
            device.CopyTextureRect(temporary, dst->texture, sourceScaled, static_cast<uint32_t>(sdx),
                                   static_cast<uint32_t>(sdy));
        }
        device.ReturnTextureToPool(temporary);
    }

    // In the channel mask the low three bits stand for colour and bit 3 for alpha. Validity is
    // merged with OR, so a source lacking valid colour does not clear what the destination already
    // had.
    const uint32_t channels = GSPsmChannelMask(DPSM);
    if (channels & 0x7) dst->validRGB |= src->validRGB;
    if (channels & 0x8) {
        if (DPSM == psm::P_4HH) {
            dst->validAlphaHigh |= src->validAlphaHigh;
        } else if (DPSM == psm::P_4HL) {
            dst->validAlphaLow |= src->validAlphaLow;
        } else {
            dst->validAlphaHigh |= src->validAlphaHigh;
            dst->validAlphaLow |= src->validAlphaLow;
        }
        dst->alphaMax = src->alphaMax;
        dst->alphaMin = src->alphaMin;
        dst->alphaVaries |= src->alphaVaries;
    }

    // The next piece of a move split into pages.
    const GSSize sourcePage = GSFormatOf(src->TEX0.psm()).pageSize;
    const GSRect moved{sx, sy, sx + w, sy + h};
    // All bits set means no prediction was made; the test below relies on that value.
    uint32_t predicted = 0xFFFFFFFF, predictedDestination = 0xFFFFFFFF;
    if (GSLocalMemory::PageAlignedEdges(src->TEX0.psm(), moved) != 0) {
        // A move of exactly one page is expected to continue on the next page at both ends, 32
        // blocks further on: source 0x1000 predicts 0x1020. The bases passed by the caller are
        // used for this.
        if (w == sourcePage.width && h == sourcePage.height) {
            predicted = callSbp + kBlocksPerPage;
            predictedDestination = callDbp + kBlocksPerPage;
        } else if (w == sourcePage.width) {
            // A strip one page wide is expected to continue with the strip to its right. Moving
            // columns 128 to 192 predicts the block at column 192 in the top row.
            predicted = GSLocalMemory::RectStartBlock(src->TEX0.tbp0(), src->TEX0.tbw(), src->TEX0.psm(),
                                                      {sx + w, 0, sx + 2 * w, h});
            predictedDestination = GSLocalMemory::RectStartBlock(dst->TEX0.tbp0(), dst->TEX0.tbw(), dst->TEX0.psm(),
                                                                 {dx + w, 0, dx + 2 * w, h});
        } else if (h == sourcePage.height) {
            // A band one page high is expected to continue with the band below, so the start block
            // is taken at the left edge, h rows down.
            predicted = GSLocalMemory::RectStartBlock(src->TEX0.tbp0(), src->TEX0.tbw(), src->TEX0.psm(),
                                                      {0, sy + h, w, sy + 2 * h});
            predictedDestination = GSLocalMemory::RectStartBlock(dst->TEX0.tbp0(), dst->TEX0.tbw(), dst->TEX0.psm(),
                                                                 {0, dy + h, w, dy + 2 * h});
        }
    }
    // The prediction is kept only if the next source block still lies inside this source target.
    if (predicted != 0xFFFFFFFF && predicted >= src->TEX0.tbp0() && predicted < src->UnwrappedEndBlock())
        pendingMove = {predicted, src->TEX0.tbp0(), predictedDestination, dst->TEX0.tbp0()};

    dst->SetOrMergeValidRect(destinationRect, true);
    dst->ExtendDrawnRect(destinationRect, true);
    if (keepForms) dst->rtaCorrected = src->rtaCorrected;

    // Cached data overlapping the written area is out of date now. This comes after the valid rect
    // is set, so the targets are absorbed against the destination's final extent.
    InvalidateCachedRange(DBP, DBW, DPSM, destinationRect, false);
    AbsorbOverlappingTargets(*dst, nullptr);
    return true;
}

// Copies whole pages between two cached targets of the same format. Both rects must be page
// aligned and both ranges must lie wholly inside a target; otherwise nothing is changed and the
// move goes on to the general path.
bool GSTextureCache::PageMove(uint32_t SBP, uint32_t DBP, uint32_t BW, uint32_t PSM, int32_t sx, int32_t sy, int32_t dx,
                              int32_t dy, int32_t w, int32_t h) {
    if (!GSLocalMemory::RectPageAligned(PSM, {sx, sy, sx + w, sy + h}) ||
        !GSLocalMemory::RectPageAligned(PSM, {dx, dy, dx + w, dy + h}))
        return false;
    const GSSize page = GSFormatOf(PSM).pageSize;
    // Pages are counted through the buffer row by row. For 32-bit data with BW 1, sy 32 and h 64,
    // the first page is 1 and the count 2, so the last source block is (1 + 2) * 32 + SBP - 1 =
    // SBP + 95.
    const uint32_t pageCount = BW * static_cast<uint32_t>(h / page.height);
    const uint32_t srcPage = static_cast<uint32_t>(sx / page.width) + BW * static_cast<uint32_t>(sy / page.height);
    const uint32_t dstPage = static_cast<uint32_t>(dx / page.width) + BW * static_cast<uint32_t>(dy / page.height);
    const uint32_t lastSource = (srcPage + pageCount) * kBlocksPerPage + SBP - 1;
    const uint32_t lastDestination = (dstPage + pageCount) * kBlocksPerPage + DBP - 1;

    Target* source = nullptr;
    Target* destination = nullptr;
    for (TargetList& list : targetLists) {
        // The walk covers both target lists until each end is found. One target may serve as
        // source and destination, and the two may also come from different lists.
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd && !(source && destination); i = list.Next(i)) {
            Target* t = list.Value(i);
            if (t->TEX0.psm() != PSM) continue;
            if (t->TEX0.tbp0() <= SBP && t->UnwrappedEndBlock() >= lastSource) source = t;
            if (t->TEX0.tbp0() <= DBP && t->UnwrappedEndBlock() >= lastDestination) destination = t;
        }
        if (source && destination) break;
    }
    if (!source || !destination) return false;
    // Pages can be numbered from a target's base only if the move's base is a whole number of
    // pages away from it.
    if ((SBP - source->TEX0.tbp0()) % kBlocksPerPage != 0 || (DBP - destination->TEX0.tbp0()) % kBlocksPerPage != 0)
        return false;

    const GSRect translated = TranslateRectIntoTarget(*source, SBP, PSM, BW, {sx, sy, sx + w, sy + h}, true);
    source->age = 0;
    // The source is uploaded only if a dirty region touches the area read. One call handles the
    // target, so the first hit ends the loop.
    for (const DirtyRegion& d : source->dirtyRegions) {
        if (GSRectsMeet(d.RectInPsm(source->TEX0.raw, false), translated)) {
            UploadDirtyRegions(*source, false);
            break;
        }
    }
    UploadDirtyRegions(*destination, false);
    // The page numbers are made relative to each target's own base: a base 64 blocks into the
    // target adds 2 pages.
    CopyPagesIntoTarget(*source, source->TEX0.tbw(), srcPage + (SBP - source->TEX0.tbp0()) / kBlocksPerPage,
                        *destination, destination->TEX0.tbw(),
                        dstPage + (DBP - destination->TEX0.tbp0()) / kBlocksPerPage, pageCount, 0);
    return true;
}

// Moves 16-bit data by eight columns inside a 32-bit colour target by copying one half of each
// pixel into the other with shuffle draws. The draw rects are all worked out and checked before
// the target is touched, so a refusal leaves it unchanged.
bool GSTextureCache::HalfSwapMove(uint32_t BP, uint32_t BW, uint32_t PSM, int32_t sx, int32_t sy, int32_t dx,
                                  int32_t dy, int32_t w, int32_t h) {
    if (PSM != psm::C_16) return false;
    Target* target = nullptr;
    TargetList& list = targetLists[kColorTarget];
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd; i = list.Next(i)) {
        Target* t = list.Value(i);
        if (t->TEX0.psm() != psm::C_32 || BP < t->TEX0.tbp0() || BP > t->endBlock) continue;
        const TranslationResult r = FindTargetOverlappingDirty(BP, BW, psm::C_16, {sx, sy, sx + w, sy + h}, t);
        if (!r.valid) continue;
        target = t;
        break;
    }
    if (!target) return false;
    if (static_cast<uint32_t>(std::abs(dx - sx)) != kHalfSwapDistance || sy != dy || w <= 0 || h <= 0) return false;

    // In a block of 16-bit data over 32-bit pixels, columns 0-7 of each 16-column group hold the low halves (red
    // and green) of the block's 8 x 8 pixels, row for row, and columns 8-15 their high halves. The move swaps
    // halves of the same pixels only when it stays inside one half and goes to the other half of its group;
    // the pixels are those of the blocks it covers, where the 32-bit layout places them.
    const bool movingLeft = dx < sx;
    // Moving left must start in columns 8 to 15 of a group, moving right in columns 0 to 7. From
    // sx 24 to dx 16 with w 8 passes, as 24 & 15 is 8. With sx 4 and w 6 the sum is 10, so the
    // move would leave its half and is refused.
    if (((sx & 15) >= 8) != movingLeft || (sx & 7) + w > 8) return false;
    // Inverts the 32-bit block layout: indexed by the block number within a page, it gives the
    // pixel position of that block among the 8 x 4 blocks.
    GSRect blockAt[32];
    for (int32_t by = 0; by < 4; ++by)
        for (int32_t bx = 0; bx < 8; ++bx)
            blockAt[GSBlockAddress(psm::C_32, 0, 1, bx * 8, by * 8) & 31] = {bx * 8, by * 8, 0, 0};
    // A width of 0 is raised to 1, since the page number is divided by it below.
    const uint32_t tbp = target->TEX0.tbp0(), tbw = std::max<uint32_t>(1, target->TEX0.tbw());
    std::vector<GSRect> draws;
    // Steps through the block rows the move touches. With sy 12 and h 10, y takes 8 and 16, and
    // the rects cover rows 4 to 8 of the first block and 0 to 6 of the second.
    for (int32_t y = sy & ~7; y < sy + h; y += 8) {
        const uint32_t block = GSUnwrappedBlockAddress(psm::C_16, BP, BW, sx, y);
        // The subtraction below is unsigned, so a block before the target's base would wrap to a
        // huge page number.
        if (block < tbp) return false;
        const uint32_t page = (block - tbp) / kBlocksPerPage;
        const GSRect& in = blockAt[(block - tbp) % kBlocksPerPage];
        // With a target 8 pages wide, page 9 is column 1 of page row 1, which puts its corner at
        // (64, 32). The block's place in the page and the column within the half are added to
        // that.
        const int32_t x0 = static_cast<int32_t>(page % tbw) * 64 + in.left + (sx & 7);
        const int32_t y0 = static_cast<int32_t>(page / tbw) * 32 + in.top;
        const GSRect r{x0, y0 + std::max(sy, y) - y, x0 + w, y0 + std::min(sy + h, y + 8) - y};
        if (r.bottom > target->unscaledSize.height || r.right > target->unscaledSize.width) return false;
        // A rect that continues the previous one to the right with the same rows is joined to it,
        // saving a draw.
        if (!draws.empty() && draws.back().right == r.left && draws.back().top == r.top &&
            draws.back().bottom == r.bottom)
            draws.back().right = r.right;
        else
            draws.push_back(r);
    }

    // The draws need the hardware renderer; with another one the move is left to local memory.
    GSRendererHW* renderer = dynamic_cast<GSRendererHW*>(&m_state);
    if (!renderer) return false;
    // Both steps must come before the draws, which read the target's texture while writing to it:
    // the halves have to be in plain form and up to date.
    target->ConvertWithRtaDecorrection();
    UploadDirtyRegions(*target, false);
    for (const GSRect& draw : draws) {
        GSHWDrawPacket& packet = renderer->PrepareHLEHardwareDraw(target->texture, nullptr, target->scale,
                                                                  target->texture, target->scale, draw.left, draw.top,
                                                                  draw.right, draw.bottom);
        // The low four bits select the channels written: 0x3 is red and green, the low half, and
        // 0xC is blue and alpha, the high half. The upper four bits of the mask are kept.
        packet.colormask = static_cast<uint8_t>((packet.colormask & 0xF0) | (movingLeft ? 0x3 : 0xC));
        packet.ps.set_tcc(1);  // alpha is moved too: into green when moving left
        packet.ps.set_shuffle(1);
        packet.ps.set_shuffle_across(1);
        packet.ps.set_write_rg(movingLeft);
        packet.ps.set_process_rg(movingLeft ? 2 : 0);
        packet.ps.set_process_ba(movingLeft ? 0 : 2);
        renderer->EndHLEHardwareDraw(false);
    }
    // Moving right writes alpha from green, whose values are not tracked, so the range opens to 0
    // to 255. Moving left leaves alpha untouched and its range still holds.
    if (!movingLeft) {
        target->alphaMax = 255;
        target->alphaMin = 0;
        target->alphaVaries = 1;
    }
    return true;
}
