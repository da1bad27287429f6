// Image transfers: the transfer registers, the start of a transfer, host image data and local moves.
//
// Local memory is not written here: host image data is dropped, a local-to-local move copies nothing and
// only ends the transfer, buffered draws are not tested against a transfer and the CLUT is not marked by
// one, and no upload records are kept.

#include <cstring>

#include "moltra/GS/GSState.h"

namespace {

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

uint32_t GSPixelBlockAddress(const GSSwizzleLayout& l, int32_t x, int32_t y, uint32_t bp, uint32_t bw) {
    const uint32_t pageRow = (static_cast<uint32_t>(y >> (l.pageShiftY - 5)) & ~31u) * (bw >> (l.pageShiftX - 6));
    const uint32_t pageColumn = static_cast<uint32_t>(x >> (l.pageShiftX - 5)) & ~31u;
    const uint32_t block = l.blockTable[((y >> l.blockShiftY) & 7) * 8 + ((x >> l.blockShiftX) & 7)];
    return ((bp + pageRow + pageColumn + block) ^ l.blockXor) & kGSBlockMask;
}

void GSState::FinishPendingUpload() {}

void GSState::WriteImageTransfer(const uint8_t*, int32_t) {}

void GSState::CheckTransferOverlap(bool) {}

void GSState::CopyLocalMemoryRect() {
    ++transferCounter;
    SetXdirNone();
}

void GSState::WriteRegBITBLTBUF(GSState* s, const uint8_t* p) {
    const uint64_t value = load64(p);
    if (value != s->env.BITBLTBUF.raw) s->FinishPendingUpload();
    s->env.BITBLTBUF.raw = value;
}

void GSState::WriteRegTRXPOS(GSState* s, const uint8_t* p) {
    const uint64_t value = load64(p);
    if (value != s->env.TRXPOS.raw) s->FinishPendingUpload();
    s->env.TRXPOS.raw = value;
}

void GSState::WriteRegTRXREG(GSState* s, const uint8_t* p) {
    const uint64_t value = load64(p);
    if (value != s->env.TRXREG.raw) s->FinishPendingUpload();
    s->env.TRXREG.raw = value;
}

void GSState::WriteRegTRXDIR(GSState* s, const uint8_t* p) {
    s->FinishPendingUpload();
    s->env.TRXDIR.raw = load64(p);
    const GIFRegTRXPOS pos = s->env.TRXPOS;
    const GIFRegTRXREG size = s->env.TRXREG;
    GSTransferState& t = s->transfer;
    switch (s->env.TRXDIR.xdir()) {
        case kGSXdirHostToLocal:
        case kGSXdirLocalToHost: {
            const bool write = s->env.TRXDIR.xdir() == kGSXdirHostToLocal;
            t.x = static_cast<int32_t>(write ? pos.dsax() : pos.ssax());
            t.y = static_cast<int32_t>(write ? pos.dsay() : pos.ssay());
            t.w = static_cast<int32_t>(size.rrw());
            t.h = static_cast<int32_t>(size.rrh());
            t.written = t.received = t.total = 0;
            t.rect = {t.x, t.y, t.x + t.w, t.y + t.h};
            t.bitbltbuf = s->env.BITBLTBUF;
            t.trxpos = pos;
            t.trxreg = size;
            t.isWrite = write ? 1 : 0;
            break;
        }
        case kGSXdirLocalToLocal:
            s->CheckTransferOverlap(true);
            s->CopyLocalMemoryRect();
            break;
        default:
            break;
    }
}

void GSState::WriteRegHWREG(GSState* s, const uint8_t* p) {
    if (s->env.TRXDIR.xdir() == kGSXdirHostToLocal) s->WriteImageTransfer(p, 8);
}
