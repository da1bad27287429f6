// The renderer's side of the GS core's events: local-memory writes, reads and moves, resets, option changes,
// display fetches and the vsync, each handed to the texture cache.

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Common/GSTexture.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"

namespace {

// Keeps the GPU's render targets and cached textures in step with the GS's local memory. Writes
// invalidate the cached copies they touch, reads bring target pixels back first, and moves are
// tried on the GPU before the base class copies them in local memory. The uploads log links these
// events: GPU moves add to it, reads consult it to avoid a needless read-back, and the vsync trims
// it. Display and feedback fetches ask the cache for a target and hand out its texture, or null.
// ActiveTextureCache is dereferenced directly, so it must exist before these events arrive.
constexpr int32_t kAddressSpace = 2048;               // local memory wraps at 2048 pixels both ways
constexpr uint64_t kHashCacheBudget = 0x40000000;     // bytes of hash-cache textures before it is turned off
constexpr uint64_t kDrawsBeforeUploadLogEmpties = 4;  // draws without a transfer
constexpr uint64_t kUploadLogDrawWindow = 50;         // records older than this many draws go
constexpr uint32_t kBlockCount = 0x4000;

GSRect unite(const GSRect& a, const GSRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

GIFRegTEX0 displayTex0(uint32_t bp, uint32_t bw, uint32_t psm) {
    // Each value is cut to its field's width so that an oversized one cannot spill into its
    // neighbour: base in bits 0-13, width in 14-19, format in 20-25.
    return {uint64_t{bp & 0x3FFF} | uint64_t{bw & 0x3F} << 14 | uint64_t{psm & 0x3F} << 20};
}

// The target a display or feedback read shows, brought up to date with local memory, and its scale.
GSTextureCache::Target* resolveShownTarget(GIFRegTEX0 tex0, GSSize size, float scaleFactor, bool feedback,
                                           float& scale) {
    GSTextureCache::Target* t = ActiveTextureCache->ResolveDisplayTarget(tex0, size, scaleFactor, feedback);
    if (!t) return nullptr;
    ActiveTextureCache->UploadDirtyRegions(*t, false);
    // The scale is written only on success; when no target is found the caller's value stays as it
    // was.
    scale = t->scale;
    return t;
}

void dumpDisplayTexture(GSTexture* texture, int circuit, uint32_t tbp0, uint32_t psm) {
    const GSRenderOptions& o = ActiveGSOptions;
    const auto draw = static_cast<long long>(GSState::drawCounter);
    const auto frame = static_cast<long long>(GSGlobalPerfCounters.frameNumber);
    if (!o.DumpDisplayFrames || !o.InDumpRange(draw, frame)) return;
    texture->WriteImageFile(
        GSFormatDumpPath("%05lld_f%05lld_fr%d_%05x_%s.bmp", draw, frame, circuit, tbp0, GSPsmName(psm)));
}

}  // namespace

void GSRendererHW::ResetState(bool hardReset) {
    // A soft reset keeps the pixels that exist only in targets by reading them back, which has to
    // come before DropAll discards those targets. A hard reset lets them go.
    if (!hardReset) ActiveTextureCache->ReadBackAllTargets();
    ActiveTextureCache->DropAll(true, true, true);
    GSRenderer::ResetState(hardReset);
}

void GSRendererHW::ApplyOptions(const GSRenderOptions& previous) {
    GSState::ApplyOptions(previous);
    mipmapEnabled = ActiveGSOptions.HardwareMipmapping;
    ApplyOptionOffsets();
}

void GSRendererHW::DropCachedTextures(bool sources, bool targets, bool hashCache) {
    ActiveTextureCache->DropAll(sources, targets, hashCache);
}

void GSRendererHW::FlushTargetsToLocalMemory() {
    ActiveTextureCache->ReadBackAllTargets();
}

void GSRendererHW::OnLocalMemoryWritten(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect) {
    const uint32_t bp = bitbltbuf.dbp(), bw = bitbltbuf.dbw(), psm = bitbltbuf.dpsm();
    const GSRect clamped{std::min(rect.left, kAddressSpace), std::min(rect.top, kAddressSpace),
                         std::min(rect.right, kAddressSpace), std::min(rect.bottom, kAddressSpace)};
    // A rectangle from x 2000 to 2100 is invalidated as 2000 to 2048 here and as 0 to 52 by the
    // next call.
    ActiveTextureCache->InvalidateCachedRange(bp, bw, psm, clamped, true);
    // A write running past the edge of the address space lands at its start.
    if (rect.right > kAddressSpace)
        ActiveTextureCache->InvalidateCachedRange(bp, bw, psm,
                                                  {0, clamped.top, rect.right - kAddressSpace, clamped.bottom}, true);
    if (rect.bottom > kAddressSpace)
        ActiveTextureCache->InvalidateCachedRange(bp, bw, psm,
                                                  {clamped.left, 0, clamped.right, rect.bottom - kAddressSpace}, true);
}

void GSRendererHW::OnLocalMemoryRead(const GIFRegBITBLTBUF& bitbltbuf, const GSRect& rect, bool clutLoad) {
    if (clutLoad) return;
    // What this draw count wrote straight into local memory, exactly this rectangle, is already there: the
    // newest record at the base, unless it is a move made on the GPU (flagged), which left its pixels in
    // the target alone, as did a GPU move after the write.
    for (auto u = uploads.rbegin(); u != uploads.rend(); ++u) {
        // Records at other bases are passed over. The first one found at this base settles the
        // matter, because an older record cannot vouch for memory that a newer one may have
        // changed.
        if (u->bitbltbuf.dbp() != bitbltbuf.sbp()) continue;
        if (u->drawNumber == drawCounter && !u->flag && u->bitbltbuf.dpsm() == bitbltbuf.spsm() && u->rect == rect) {
            // Local memory holds the newer pixels here. Writing a target back would put older ones
            // over them, so the cached range is invalidated instead.
            ActiveTextureCache->InvalidateCachedRange(bitbltbuf.sbp(), bitbltbuf.sbw(), bitbltbuf.spsm(), rect, true);
            return;
        }
        break;
    }
    const bool localMove = bitbltbuf.sbp() == bitbltbuf.dbp() && env.TRXDIR.xdir() == kGSXdirLocalToLocal;
    ActiveTextureCache->WriteBackBeforeRead(bitbltbuf, rect, localMove);
}

void GSRendererHW::CopyLocalMemoryRect() {
    // A hook that returns true has done the whole move: nothing is copied, logged or marked
    // finished here.
    if (moveHook && moveHook(*this)) return;
    if (env.TRXDIR.xdir() == kGSXdirNone) return;

    const GIFRegBITBLTBUF blit = env.BITBLTBUF;
    const GIFRegTRXPOS pos = env.TRXPOS;
    const auto dx = static_cast<int32_t>(pos.dsax()), dy = static_cast<int32_t>(pos.dsay());
    const auto w = static_cast<int32_t>(env.TRXREG.rrw()), h = static_cast<int32_t>(env.TRXREG.rrh());
    if (!ActiveTextureCache->GpuMove(blit.sbp(), blit.sbw(), blit.spsm(), static_cast<int32_t>(pos.ssax()),
                                     static_cast<int32_t>(pos.ssay()), blit.dbp(), blit.dbw(), blit.dpsm(), dx, dy, w,
                                     h)) {
        GSState::CopyLocalMemoryRect();
        return;
    }

    const GSRect written{dx, dy, dx + w, dy + h};
    // Back-to-back GPU moves to one base grow a single record. Strips covering rows 0-64 and
    // 64-128 end up as one rectangle of rows 0-128, stamped with the latest draw. The record keeps
    // the first move's BITBLTBUF.
    if (!uploads.empty() && uploads.back().kind == 1 && uploads.back().bitbltbuf.dbp() == blit.dbp()) {
        GSUploadRecord& last = uploads.back();
        last.rect = unite(last.rect, written);
        last.drawNumber = drawCounter;
    } else {
        uploads.push_back({blit, drawCounter, written, 1, 1});
    }
    // Marks the transfer as finished, so another call without a new TRXDIR stops at the direction
    // check above.
    env.TRXDIR.raw |= kGSXdirNone;
}

GSTexture* GSRendererHW::FetchDisplayTexture(int circuit, float& scale, int32_t& yOffset) {
    // A negative circuit reads the registers of slot 1, while the rectangle, size and offset calls
    // still receive the negative value.
    const int slot = circuit < 0 ? 1 : circuit;
    const GSRect read = displayCircuits.CircuitFramebufferRect(circuit);
    const GSSize size = displayCircuits.FramebufferSize(circuit);
    const GSDisplayCircuit& c = displayCircuits.circuits[slot];
    // Rejecting a zero fbw here also protects the division by bw further down.
    if (read.right <= read.left || read.bottom <= read.top || c.fbw == 0 || size.width < 0 || size.height < 0)
        return nullptr;

    displayCircuits.StripFramebufferOffset(circuit);
    // FBP counts pages and texture bases count blocks, 32 to a page. The reference c reads the
    // circuit after StripFramebufferOffset has run.
    const auto base = static_cast<uint32_t>(c.fbp) * 32, bw = static_cast<uint32_t>(c.fbw);
    const auto psm = static_cast<uint32_t>(c.psm);
    GSTextureCache::Target* t =
        resolveShownTarget(displayTex0(base, bw, psm), size, TextureScaleFactor(), false, scale);
    if (!t) return nullptr;
    const uint32_t targetBase = t->TEX0.tbp0();
    // The display may start inside a larger target. With 32-bit pages 32 lines high, a base 2560
    // blocks in and a width of 10, 80 pages make 8 page rows, so yOffset is 256. A base below the
    // target's has wrapped past block 0x4000. With equal bases yOffset is not written, so the
    // caller must initialise it.
    if (base != targetBase) {
        const uint32_t blocks = base > targetBase ? base - targetBase : base + kBlockCount - targetBase;
        yOffset = static_cast<int32_t>(blocks / 32 / bw) * GSPixelFormatTable[psm & 63].pageSize.height;
    }
    dumpDisplayTexture(t->texture, circuit, base, psm);
    return t->texture;
}

GSTexture* GSRendererHW::FetchFeedbackTexture(float& scale) {
    if (!privRegs) return nullptr;
    const GSRegEXTBUF extbuf{privRegs->EXTBUF};
    const uint32_t exbp = static_cast<uint32_t>(privRegs->EXTBUF) & 0x3FFF;
    const uint32_t exbw = static_cast<uint32_t>(privRegs->EXTBUF >> 14) & 0x3F;
    const GSDisplayCircuit& c = displayCircuits.circuits[extbuf.fbin() & 1];
    const GSSize size = displayCircuits.FramebufferSize(static_cast<int>(extbuf.fbin() & 1));
    // EXTBUF supplies the base and width, but the pixel format comes from the circuit its fbin
    // field selects.
    const auto psm = static_cast<uint32_t>(c.psm);
    GSTextureCache::Target* t =
        resolveShownTarget(displayTex0(exbp, exbw, psm), size, TextureScaleFactor(), true, scale);
    if (!t) return nullptr;
    // Circuit 3 only labels the dump's file name, keeping feedback images apart from those of the
    // display circuits.
    dumpDisplayTexture(t->texture, 3, exbp, psm);
    return t->texture;
}

GSTexture* GSRendererHW::FindPaletteSourceTexture(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset,
                                                  float& scale, const GSSize& region) {
    return ActiveTextureCache->FindPaletteTarget(cbp, cpsm, cbw, offset, scale, region);
}

void GSRendererHW::TrimUploadLog() {
    if (drawCounter - lastTransferDrawNumber > kDrawsBeforeUploadLogEmpties) {
        uploads.clear();
        return;
    }
    // Records are appended in draw order, so searching from the newest end finds where the expired
    // ones begin.
    for (auto it = uploads.rbegin(); it != uploads.rend(); ++it) {
        if (drawCounter - it->drawNumber > kUploadLogDrawWindow) {
            uploads.erase(uploads.begin(), std::prev(it.base()));
            return;
        }
    }
}

void GSRendererHW::OnVSync(uint32_t field, bool registersWritten, bool idle) {
    if (ActiveGSOptions.LoadTextureReplacements) GSTextureReplacements::AdoptLoadedReplacements();
    GSTextureCache& cache = *ActiveTextureCache;
    // Idle vsyncs neither trim the log nor age the cache, so entries do not expire while nothing
    // is drawn.
    if (!idle) {
        TrimUploadLog();
        cache.AgeEntries();
    }
    if (cache.hashCacheMemoryUsage > kHashCacheBudget) {
        constexpr double kBytesPerMB = 1024.0 * 1024.0;
        GsHost::AddOsdMessage("HashCacheOverflow",
                              fmt::format("Hash cache has used {:.2f} MB of VRAM, disabling.",
                                          static_cast<double>(cache.hashCacheMemoryUsage) / kBytesPerMB),
                              15.0f);
        // Targets are kept, since they may hold pixels that local memory lacks. The pool is
        // emptied after the drop, so that any textures the drop returned to it are released as
        // well.
        cache.DropAll(true, false, true);
        ActiveGSDevice->EmptyTexturePool();
        // Partial preloading: the hash cache stays off until the options are rebuilt.
        ActiveGSOptions.TexturePreloading = 1;
    }
    // A pending skip must not carry over into the next frame's draws.
    skipCount = 0;
    GSRenderer::OnVSync(field, registersWritten, idle);
}

float GSRendererHW::UpscaleFactor() {
    return ActiveGSOptions.UpscaleMultiplier;
}

float GSRendererHW::TextureScaleFactor() {
    return UpscaleFactor();
}
