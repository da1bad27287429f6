// Image transfers: the transfer registers, the start of a transfer, host image data whole or in pieces,
// the upload records, and the flushes and CLUT marks a transfer's destination causes.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

// Carries GS image transfers from register writes to local memory. Writing TRXDIR copies the
// transfer registers into the transfer state and resets its progress; host data then arrives
// through WriteImageTransfer, which writes a complete image directly and stages a partial one in
// the transfer's buffer. FinishPendingUpload writes the staged bytes between written and received,
// and the register handlers call it before a new value takes effect. CheckTransferOverlap flushes
// buffered draws that use memory the transfer touches, so that they run before that memory
// changes.
uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bounding box of both, which may include area in neither: columns 0 to 8 and 16 to 24 give 0
// to 24.
GSRect unite(const GSRect& a, const GSRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

GSRect rectOf(const int32_t (&r)[4]) {
    return {r[0], r[1], r[2], r[3]};
}

int32_t transferBits(uint32_t psmCode) {
    return GSPixelFormatTable[psmCode & 63].transferBitsPerPixel;
}

// The texel a texture coordinate reaches: S/Q (at most 1) scaled to the texture size, rounded to nearest
// with halves away from zero.
int32_t texelOfQuotient(float st, float q, int32_t size) {
    constexpr float kLimit = 1 << 30;
    // std::min returns its first argument when the comparison fails, so a NaN quotient passes
    // through to the check below.
    const float t = std::min(st / q, 1.0f) * static_cast<float>(size);
    if (std::isnan(t)) return 0;
    // The clamp comes first because lround has no defined result for values out of range,
    // infinities included.
    return static_cast<int32_t>(std::lround(std::clamp(t, -kLimit, kLimit)));
}

// The texels a wrap mode lets a texture axis reach; far edge exclusive.
void wrapRange(uint32_t wrap, uint32_t log2Size, uint32_t minReg, uint32_t maxReg, int32_t& lo, int32_t& hi) {
    switch (wrap) {
        case 2:  // region clamp: [MIN, MAX]
            lo = static_cast<int32_t>(minReg);
            hi = static_cast<int32_t>(maxReg) + 1;
            break;
        case 3:  // region repeat: (u & MIN) | MAX reaches [MAX, MIN | MAX]
            lo = static_cast<int32_t>(maxReg);
            hi = static_cast<int32_t>(minReg | maxReg) + 1;
            break;
        default:
            lo = 0;
            hi = 1 << log2Size;
            break;
    }
}

}  // namespace

// Finds the block holding a pixel: the base plus 32 blocks for each page before it, plus the
// block's place within its page from the layout's table.
uint32_t GSPixelBlockAddress(const GSSwizzleLayout& l, int32_t x, int32_t y, uint32_t bp, uint32_t bw) {
    // bw counts 64 pixel units and is shifted down to pages. With page shifts 6 and 5, pixel (70,
    // 40) and bw 10 give 32 * 10 = 320 blocks for the page row and 32 for the page column.
    const uint32_t pageRow = (static_cast<uint32_t>(y >> (l.pageShiftY - 5)) & ~31u) * (bw >> (l.pageShiftX - 6));
    const uint32_t pageColumn = static_cast<uint32_t>(x >> (l.pageShiftX - 5)) & ~31u;
    const uint32_t block = l.blockTable[((y >> l.blockShiftY) & 7) * 8 + ((x >> l.blockShiftX) & 7)];
    // The mask comes last, so an address past the end of local memory wraps to its start.
    return ((bp + pageRow + pageColumn + block) ^ l.blockXor) & kGSBlockMask;
}

// Splits a pixel row's address into a base for the row and a pointer into the column table that
// already stands at x. The low bits of y select which table row applies.
void PixelRowAddress(GSRowAddress& out, const GSBufferLayout& layout, int32_t x, int32_t y) {
    const GSSwizzleLayout& s = layout.swizzle;
    out.columnOffsets = &s.columnOffsets[y & s.columnSelectMask][GSColumnIndex(x)];
    out.rowBase = s.rowBase(layout.bp, layout.pagesPerRow, y);
    out.pixelXor = s.pixelXor;
}

void GSState::RecordUpload(GIFRegBITBLTBUF bitbltbuf, const GSRect& rect, uint32_t kind) {
    // Only the newest record is considered, so an upload to another address in between starts a
    // new record. A merge keeps the first upload's BITBLTBUF, takes the current draw number and
    // grows the rectangle.
    if (!uploads.empty() && uploads.back().bitbltbuf.dbp() == bitbltbuf.dbp() && uploads.back().kind == kind) {
        GSUploadRecord& last = uploads.back();
        last = {last.bitbltbuf, drawCounter, unite(last.rect, rect), kind, 0};
        return;
    }
    uploads.push_back({bitbltbuf, drawCounter, rect, kind, 0});
}

// Hands n bytes to the format's writer and carries the position and the staged bytes over to the
// next piece. The format comes from the caller, the registers from the transfer's own copy.
void GSState::WriteImagePiece(uint32_t dpsm, const uint8_t* data, int32_t n) {
    GSTransferState& t = transfer;
    GSTransferPosition pos{t.x, t.y, {}, t.stagedBytes};
    std::memcpy(pos.staged, t.staged, sizeof pos.staged);
    GSPixelFormatTable[dpsm & 63].writeImage(localMemory, pos, data, n, t.bitbltbuf.raw, t.trxpos.raw, t.trxreg.raw);
    t.x = pos.x;
    t.y = pos.y;
    t.stagedBytes = pos.stagedBytes;
    std::memcpy(t.staged, pos.staged, sizeof t.staged);
    ++transferCounter;
    uploadedBytes += n;
}

// Writes what has been received but not yet written. It does nothing without pending bytes or for
// a transfer that is not host to local, so callers need not check first.
void GSState::FinishPendingUpload() {
    GSTransferState& t = transfer;
    const int32_t n = t.received - t.written;
    if (t.isWrite != 1 || n <= 0) return;

    GSRect r = t.rect;
    if (t.received < t.total && GSUsesGpuRenderer()) {
        // A GPU renderer is told of the rows the piece reaches, not of the whole rectangle.
        const GSPixelFormatInfo& f = GSPixelFormatTable[t.bitbltbuf.dpsm()];
        // Counting in 4 bit units keeps formats below a byte exact. For 100 bytes at 24 bits, q is
        // 6 and the pixels are 200 / 6 rounded up, 34.
        const int64_t q = f.transferBitsPerPixel / 4;
        const int64_t pixels = (2 * int64_t{n} + q - 1) / q;
        const int64_t width = int64_t{r.right} - r.left, height = int64_t{r.bottom} - r.top;
        // A rectangle without area fails this test, which keeps the division by width below from
        // dividing by zero.
        if (pixels < width * height) {
            // A row begun counts as a whole one: 34 pixels at width 16 reach 3 rows.
            const int64_t rows = (pixels + width - 1) / width;
            r.bottom = static_cast<int32_t>(std::max<int64_t>(r.top + rows, f.blockSize.height));
            if (!uploads.empty() && uploads.back().bitbltbuf.dbp() == t.bitbltbuf.dbp())
                uploads.back().rect = unite(uploads.back().rect, r);
        }
    }
    // The notice goes out before the bytes land, the same order as for a whole image in
    // WriteImageTransfer.
    OnLocalMemoryWritten(env.BITBLTBUF, r);
    WriteImagePiece(env.BITBLTBUF.dpsm(), t.buffer + t.written, n);
    t.written += n;
    if (t.written >= t.total) SetXdirNone();
}

// Takes one run of host data for the transfer last started. Data is ignored when no direction is
// set, and bytes beyond the image are dropped.
void GSState::WriteImageTransfer(const uint8_t* data, int32_t size) {
    if (env.TRXDIR.xdir() == kGSXdirNone) return;
    GSTransferState& t = transfer;
    // A reset sets XDIR to 0 but keeps the transfer last started; a local-to-host one stands in its source
    // rectangle and takes no data, which ends it.
    if (t.isWrite != 1) {
        SetXdirNone();
        return;
    }
    // This runs for later pieces too, since draws buffered between two pieces may use the
    // destination.
    CheckTransferOverlap(false);
    // TRXDIR leaves total at 0, so the size is worked out when the first data arrives. Bits round
    // up to bytes, a 3 by 3 image at 4 bits taking 36 bits or 5 bytes, and the result is capped at
    // the staging buffer.
    if (t.total == 0) {
        const int64_t bytes = (int64_t{transferBits(t.bitbltbuf.dpsm())} * t.h * t.w + 7) / 8;
        t.total = static_cast<int32_t>(std::min<int64_t>(bytes, kGSTransferBufferBytes));
    }
    // With total 100 and 96 received, a run of 16 bytes yields 4. An empty rectangle has total 0,
    // so its first data ends the transfer.
    const int32_t len = std::min(size, t.total - t.received);
    if (len <= 0) {
        SetXdirNone();
        return;
    }
    // The upload is recorded once, on its first piece, with the full rectangle.
    if (t.received == 0) {
        lastTransferDrawNumber = drawCounter;
        RecordUpload(t.bitbltbuf, t.rect, 0);
        if (len >= t.total) {
            // The whole image is here: it goes to local memory straight from the GIF data.
            OnLocalMemoryWritten(t.bitbltbuf, t.rect);
            WriteImagePiece(t.bitbltbuf.dpsm(), data, t.total);
            // Equal counts leave FinishPendingUpload nothing to write a second time.
            t.received = t.written = t.total;
            SetXdirNone();
            return;
        }
    }
    // received + len is at most total, which is capped at the buffer size, so the copy fits.
    std::memcpy(t.buffer + t.received, data, static_cast<size_t>(len));
    t.received += len;
    // An incomplete image stays staged until its last piece arrives or a transfer register write
    // flushes it.
    if (t.received >= t.total) FinishPendingUpload();
}

// Compares the transfer in the env registers, not the copy in the transfer state, with the
// texture, mip levels, frame and depth of each buffered draw. With localMove the source counts for
// frame and depth as well, because the copy must see what those draws write.
void GSState::CheckTransferOverlap(bool localMove) {
    const GIFRegBITBLTBUF blit = env.BITBLTBUF;
    const int32_t w = static_cast<int32_t>(env.TRXREG.rrw()), h = static_cast<int32_t>(env.TRXREG.rrh());
    const int32_t dx = static_cast<int32_t>(env.TRXPOS.dsax()), dy = static_cast<int32_t>(env.TRXPOS.dsay());
    const int32_t sx = static_cast<int32_t>(env.TRXPOS.ssax()), sy = static_cast<int32_t>(env.TRXPOS.ssay());
    const GSRect dst{dx, dy, dx + w, dy + h};
    const GSRect src{sx, sy, sx + w, sy + h};
    auto overlapsDestination = [&](uint32_t bp, uint32_t bw, uint32_t psmCode, const GSRect& rect) {
        return GSLocalMemory::BlockRangesOverlap(blit.dbp(), blit.dbw(), blit.dpsm(), dst, bp, bw, psmCode, rect);
    };
    auto overlapsSource = [&](uint32_t bp, uint32_t bw, uint32_t psmCode, const GSRect& rect) {
        return GSLocalMemory::BlockRangesOverlap(blit.sbp(), blit.sbw(), blit.spsm(), src, bp, bw, psmCode, rect);
    };

    for (int32_t i = 0; i < drawBufferCount; ++i) {
        if (indexBuffers[i].count == 0) continue;
        // The current buffer's state is in the live members; the others use the snapshot taken for
        // them.
        const bool current = i == currentDrawBuffer;
        const GSDrawBufferSnapshot& snap = drawBufferSnapshots[i];
        const GSDrawEnvironment& e = current ? drawEnv : snap.env;
        const int32_t recorded = current ? drawContextIndex : snap.contextIndex;
        // A recorded context index wins over PRIM; a negative one means that none was recorded.
        const GSContextRegisters& c = e.ctx[recorded >= 0 ? recorded & 1 : e.PRIM.ctxt()];
        const GSRect area = rectOf(current ? drawRect : snap.drawRect);
        const GIFRegTEST test = c.TEST;
        const GIFRegFRAME frame = c.FRAME;

        if (e.PRIM.tme()) {
            const GIFRegTEX0 tex0 = c.TEX0;
            const GIFRegCLAMP clamp = c.CLAMP;
            GSRect texels;
            wrapRange(clamp.wms(), tex0.tw(), clamp.minu(), clamp.maxu(), texels.left, texels.right);
            wrapRange(clamp.wmt(), tex0.th(), clamp.minv(), clamp.maxv(), texels.top, texels.bottom);
            if (frame.fbw() == 1 && texels.right - texels.left > static_cast<int32_t>(tex0.tbw()) * 64) {
                // A texture wider than its buffer: only the texels the buffered vertices reach count.
                const GSVertexGuest* v = vertexBuffers[i].vertices;
                const uint16_t* idx = indexBuffers[i].indices;
                const bool fst = traceEnv->PRIM.fst();
                // The buffer holds at least one index, as empty ones were skipped, so lo ends up
                // no greater than hi and the clamps below are valid.
                int32_t lo[2] = {INT32_MAX, INT32_MAX}, hi[2] = {INT32_MIN, INT32_MIN};
                for (uint32_t k = 0; k < indexBuffers[i].count; ++k) {
                    const GSVertexGuest& vx = v[idx[k]];
                    // UV has 4 fractional bits, so a U of 168 is texel 10.
                    const int32_t uv[2] = {fst ? vx.UV.U >> 4 : texelOfQuotient(vx.ST.S, vx.RGBAQ.Q, 1 << tex0.tw()),
                                           fst ? vx.UV.V >> 4 : texelOfQuotient(vx.ST.T, vx.RGBAQ.Q, 1 << tex0.th())};
                    for (int a = 0; a < 2; ++a) {
                        lo[a] = std::min(lo[a], uv[a]);
                        hi[a] = std::max(hi[a], uv[a]);
                    }
                }
                texels = {std::clamp(texels.left, lo[0], hi[0]), std::clamp(texels.top, lo[1], hi[1]),
                          std::clamp(texels.right, lo[0], hi[0]), std::clamp(texels.bottom, lo[1], hi[1])};
            }
            // The draw must sample its texture before the upload replaces it.
            if (overlapsDestination(tex0.tbp0(), tex0.tbw(), tex0.psm(), texels)) {
                FlushDraws(GSFlushReason::UploadOverwritesTexture);
                continue;
            }
            const GIFRegTEX1 tex1 = c.TEX1;
            // MMIN 2 to 5 are the filters that read mip levels; with others the level addresses do
            // not matter.
            if (tex1.mxl() >= 1 && tex1.mxl() <= 6 && tex1.mmin() >= 2 && tex1.mmin() <= 5) {
                bool hit = false;
                for (uint32_t k = tex1.mxl(); k >= 1 && !hit; --k) {
                    const GIFRegMIPTBP& mip = k <= 3 ? c.MIPTBP1 : c.MIPTBP2;
                    // Levels 1 to 3 are slots 0 to 2 of MIPTBP1, and 4 to 6 the same slots of
                    // MIPTBP2.
                    const uint32_t level = k <= 3 ? k - 1 : k - 4;
                    const GSRect r{texels.left >> k, texels.top >> k, texels.right >> k, texels.bottom >> k};
                    hit = overlapsDestination(mip.tbp(level), mip.tbw(level), tex0.psm(), r);
                }
                if (hit) {
                    FlushDraws(GSFlushReason::UploadOverwritesTexture);
                    continue;
                }
            }
        }

        // The frame and depth buffers a move reads from or an upload writes over.
        auto touches = [&](uint32_t bp, uint32_t psmCode) {
            // An equal base address counts as touching even when the rectangles do not meet. The
            // depth buffer is measured with the frame's width too, since the two share it.
            if (blit.dbp() == bp || overlapsDestination(bp, frame.fbw(), psmCode, area)) return true;
            return localMove && (blit.sbp() == bp || overlapsSource(bp, frame.fbw(), psmCode, area));
        };
        // ATST 0 fails every pixel, so AFAIL alone decides what is written.
        const bool alphaNever = test.ate() && test.atst() == 0;
        // AFAIL 1 and 3 still write the frame, hence the test of bit 0. A frame whose stored bits
        // are all masked is not written, but the destination alpha test reads it, so DATE counts
        // as use.
        const bool frameWritten = (!(alphaNever && (test.afail() & 1) == 0) &&
                                   (GSPixelFormatTable[frame.psm()].storedBitsMask & ~frame.fbmsk()) != 0) ||
                                  test.date();
        // FBP counts units of 32 blocks, while the transfer addresses count single blocks.
        if (frameWritten && touches(frame.fbp() * 32, frame.psm())) {
            FlushDraws(localMove ? GSFlushReason::LocalMoveOverwritesTexture : GSFlushReason::UploadOverwritesFrame);
            continue;
        }
        const GIFRegZBUF zbuf = c.ZBUF;
        // AFAIL 2 writes depth alone. A depth test with ZTST 2 or 3 reads the buffer even when
        // ZMSK stops writes.
        const bool depthWritten =
            ((!alphaNever || test.afail() == 2) && zbuf.zmsk() == 0) || (test.zte() && test.ztst() >= 2);
        if (depthWritten && touches(zbuf.zbp() * 32, zbuf.psm())) {
            FlushDraws(localMove ? GSFlushReason::LocalMoveOverwritesTexture : GSFlushReason::UploadOverwritesDepth);
            continue;
        }
    }

    const uint32_t start = GSLocalMemory::RectStartBlock(blit.dbp(), blit.dbw(), blit.dpsm(), dst);
    // The end moves up to the next multiple of 32 blocks: 40 becomes 64, and 64 becomes 96.
    const uint32_t end = (GSLocalMemory::RectEndBlock(blit.dbp(), blit.dbw(), blit.dpsm(), dst) + 32) & ~31u;
    localMemory.clut.MarkDirtyIfOverlaps(start, end, false);
}

void GSState::WriteRegBITBLTBUF(GSState* s, const uint8_t* p) {
    const uint64_t value = load64(p);
    // The flush must come before the store, because FinishPendingUpload reads the address and
    // format from env. Writing the same value again leaves the pending bytes staged.
    if (value != s->env.BITBLTBUF.raw) s->FinishPendingUpload();
    s->env.BITBLTBUF.raw = value;
}

void GSState::WriteRegTRXPOS(GSState* s, const uint8_t* p) {
    const uint64_t value = load64(p);
    // Pending bytes go to memory before the position changes; a repeated value does not split the
    // upload.
    if (value != s->env.TRXPOS.raw) s->FinishPendingUpload();
    s->env.TRXPOS.raw = value;
}

void GSState::WriteRegTRXREG(GSState* s, const uint8_t* p) {
    const uint64_t value = load64(p);
    if (value != s->env.TRXREG.raw) s->FinishPendingUpload();
    s->env.TRXREG.raw = value;
}

void GSState::WriteRegTRXDIR(GSState* s, const uint8_t* p) {
    // This flush does not depend on the value, since writing the same direction again still starts
    // a new transfer and clears the counts. It also precedes the store because completing the old
    // transfer calls SetXdirNone, which would cancel the new direction.
    s->FinishPendingUpload();
    s->env.TRXDIR.raw = load64(p);
    const GIFRegTRXPOS pos = s->env.TRXPOS;
    const GIFRegTRXREG size = s->env.TRXREG;
    GSTransferState& t = s->transfer;
    switch (s->env.TRXDIR.xdir()) {
        case kGSXdirHostToLocal:
        case kGSXdirLocalToHost: {
            // A local-to-host transfer is only recorded: nothing reads local memory back to the host, and
            // the GIF interpreter skips the data phase of such a transfer.
            const bool write = s->env.TRXDIR.xdir() == kGSXdirHostToLocal;
            t.x = static_cast<int32_t>(write ? pos.dsax() : pos.ssax());
            t.y = static_cast<int32_t>(write ? pos.dsay() : pos.ssay());
            t.w = static_cast<int32_t>(size.rrw());
            t.h = static_cast<int32_t>(size.rrh());
            t.written = t.received = t.total = 0;
            t.rect = {t.x, t.y, t.x + t.w, t.y + t.h};
            // The transfer keeps its own copy of the registers, so later writes to them do not
            // move a rectangle already under way.
            t.bitbltbuf = s->env.BITBLTBUF;
            t.trxpos = pos;
            t.trxreg = size;
            t.isWrite = write ? 1 : 0;
            // Bytes left over from an earlier transfer must not become the first pixels of this
            // one.
            t.stagedBytes = 0;
            break;
        }
        case kGSXdirLocalToLocal:
            // Buffered draws that overlap are flushed first, or the copy would read a source they
            // have yet to draw.
            s->CheckTransferOverlap(true);
            s->CopyLocalMemoryRect();
            break;
        default:
            break;
    }
}

void GSState::WriteRegHWREG(GSState* s, const uint8_t* p) {
    // Each write carries 8 bytes of image data and is ignored unless a host-to-local transfer is
    // active.
    if (s->env.TRXDIR.xdir() == kGSXdirHostToLocal) s->WriteImageTransfer(p, 8);
}
