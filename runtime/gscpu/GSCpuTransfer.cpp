// Image transfers: host-to-local pixel data from IMAGE-mode GIF bytes (a pixel may be split across two calls),
// the local-to-host read-back buffer, and local-to-local copies in the order TRXPOS's DIR gives.

#include <algorithm>
#include <mutex>

#include "runtime/gscpu/GSRasterBackend.h"

namespace {

// Runs one image transfer at a time between host bytes and GS memory. BeginTransferNow latches the
// registers and resets the shared state; it finishes a copy (direction 2) or a read-back
// (direction 1) on the spot, but only arms an upload (direction 0). WriteTransferNow then takes
// the upload's bytes over as many calls as they need, storing through WriteTransferPixel and
// stepping with AdvanceTransfer until direction becomes 3, meaning idle. Both entry points hold
// m_stateMutex, flush the batch and wait for work in flight before touching pixels; the other
// members here take no lock themselves.
bool isFourBit(uint32_t psm) {
    return psm == kPsmT4 || psm == kPsmT4HL || psm == kPsmT4HH;
}

bool isEightBit(uint32_t psm) {
    return psm == kPsmT8 || psm == kPsmT8H;
}

// Bytes of one host-side pixel of the formats that take whole bytes per pixel; 0 for the others.
uint32_t wholeBytesPerPixel(uint32_t psm) {
    switch (psm) {
        case kPsmCt32:
        case kPsmZ32:
            return 4;
        case kPsmCt24:
        case kPsmZ24:
            return 3;
        case kPsmCt16:
        case kPsmCt16S:
        case kPsmZ16:
        case kPsmZ16S:
            return 2;
        default:
            return 0;
    }
}

// Bits of one pixel in the read-back stream: every format not named counts 32.
uint32_t readBackBits(uint32_t psm) {
    // The narrow formats must be tested first: wholeBytesPerPixel gives 0 for them, which would
    // end up as 32 bits.
    if (isFourBit(psm)) return 4;
    if (isEightBit(psm)) return 8;
    const uint32_t bytes = wholeBytesPerPixel(psm);
    return bytes != 0 ? bytes * 8 : 32;
}

// Expects n of at most 4, since a larger shift would exceed 32 bits. Bytes 11 22 33 (hex) give
// 0x332211.
uint32_t littleEndian(const uint8_t* p, uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

void GSCpuBackend::BeginTransferNow(const GsTransferRegisters& regs) {
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Transfer);
    WaitInFlight();
    m_transfer = regs;
    GsTransferState& st = m_transferState;
    st.x = regs.dsax;
    st.y = regs.dsay;
    st.totalPixels = uint32_t{regs.rrw} * regs.rrh;
    st.pixelsDone = 0;
    st.direction = regs.xdir & 3;
    st.unreadBytes = 0;
    // A partial pixel kept from an unfinished upload would otherwise become the first bytes of
    // this one.
    m_leftoverCount = 0;
    m_readBack.clear();
    m_readOffset = 0;

    if (st.direction == 2) {
        if (m_memory != nullptr) {
            const uint32_t sbw = regs.sbw != 0 ? regs.sbw : 1, dbw = regs.dbw != 0 ? regs.dbw : 1;
            const PixelReadFn read = m_readTable[regs.spsm & 0x3F];
            // A zero width or height makes totalPixels 0, so the loop body and its division by rrw
            // are not reached.
            for (uint32_t i = 0; i < st.totalPixels; ++i) {
                uint32_t x = i % regs.rrw, y = i / regs.rrw;
                // The same flipped x and y serve source and destination, so the image is not
                // mirrored; only the visiting order changes. That matters when the areas overlap,
                // as each pixel is stored before the next is read: moving a row of 4 one pixel
                // right needs x = 3, 2, 1, 0, or pixel 0 would be smeared along the row.
                if ((regs.dir & 2) != 0) x = regs.rrw - 1 - x;
                if ((regs.dir & 1) != 0) y = regs.rrh - 1 - y;
                const uint32_t value = read(m_memory, regs.sbp, sbw, regs.ssax + x, regs.ssay + y);
                StorePixel(regs.dpsm, regs.dbp, dbw, regs.dsax + x, regs.dsay + y, value);
            }
        }
        st.pixelsDone = st.totalPixels;
        st.direction = 3;
    } else if (st.direction == 1) {
        ReadBack();
    }
}

// Fills m_readBack with the whole rectangle, row by row. With no memory the buffer stays empty and
// unreadBytes stays 0.
void GSCpuBackend::ReadBack() {
    GsTransferState& st = m_transferState;
    const GsTransferRegisters& r = m_transfer;
    if (m_memory == nullptr) return;
    const uint32_t bits = readBackBits(r.spsm);
    const uint64_t pixels = uint64_t{r.rrw} * r.rrh;
    m_readBack.reserve(static_cast<size_t>((bits * pixels + 7) / 8));
    const uint32_t sbw = r.sbw != 0 ? r.sbw : 1;
    const PixelReadFn read = m_readTable[r.spsm & 0x3F];
    const auto valueAt = [&](uint64_t n) {
        return read(m_memory, r.sbp, sbw, r.ssax + static_cast<uint32_t>(n % r.rrw),
                    r.ssay + static_cast<uint32_t>(n / r.rrw));
    };
    for (uint64_t n = 0; n < pixels; ++n) {
        const uint32_t v = valueAt(n);
        if (bits == 4) {
            // Two pixels share a byte, the earlier one in the low nibble. Three pixels make two
            // bytes, the last with a zero high nibble; the extra ++n below skips the pixel already
            // packed.
            const uint32_t next = n + 1 < pixels ? valueAt(n + 1) : 0;
            m_readBack.push_back(static_cast<uint8_t>((v & 0xF) | (next & 0xF) << 4));
            ++n;
            continue;
        }
        for (uint32_t b = 0; b < bits / 8; ++b) m_readBack.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    st.pixelsDone = st.totalPixels;
    st.unreadBytes = m_readBack.size();
}

void GSCpuBackend::WriteTransferPixel(uint32_t value) {
    const GsTransferState& st = m_transferState;
    StorePixel(m_transfer.dpsm, m_transfer.dbp, m_transfer.dbw != 0 ? m_transfer.dbw : 1, static_cast<uint32_t>(st.x),
               static_cast<uint32_t>(st.y), value);
}

// Derives the position from the pixel count: with rrw 4 and 6 pixels done, the next one is at dsax
// + 2, dsay + 1. The sum is 64-bit so it cannot wrap before being clamped.
void GSCpuBackend::AdvanceTransfer(uint32_t pixels) {
    GsTransferState& st = m_transferState;
    st.pixelsDone = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{st.pixelsDone} + pixels, st.totalPixels));
    // Returning here also keeps an empty transfer from dividing by a zero rrw.
    if (st.pixelsDone >= st.totalPixels) {
        st.direction = 3;
        st.totalPixels = 0;
        return;
    }
    st.x = m_transfer.dsax + static_cast<int32_t>(st.pixelsDone % m_transfer.rrw);
    st.y = m_transfer.dsay + static_cast<int32_t>(st.pixelsDone / m_transfer.rrw);
}

void GSCpuBackend::WriteTransferNow(const uint8_t* data, uint32_t size) {
    std::lock_guard lock(m_stateMutex);
    FlushBatch(FlushReason::Transfer);
    WaitInFlight();
    GsTransferState& st = m_transferState;
    if (data == nullptr || size == 0 || m_memory == nullptr || st.direction != 0 || m_transfer.rrw == 0 ||
        m_transfer.rrh == 0 || st.totalPixels == 0)
        return;
    const uint32_t psm = m_transfer.dpsm;
    // Checked again for each pixel because AdvanceTransfer ends the transfer; bytes beyond the
    // last pixel are ignored.
    const auto active = [&] { return st.direction == 0; };

    if (isEightBit(psm)) {
        for (uint32_t i = 0; i < size && active(); ++i) {
            WriteTransferPixel(data[i]);
            AdvanceTransfer(1);
        }
        return;
    }
    if (isFourBit(psm)) {
        for (uint32_t i = 0; i < size && active(); ++i) {
            // Must be read before AdvanceTransfer, which zeroes totalPixels at the end. With an
            // odd pixel count the last byte's high nibble is padding and is not stored.
            const uint32_t remaining = st.totalPixels - st.pixelsDone;
            WriteTransferPixel(data[i] & 0xF);
            if (remaining >= 2) {
                AdvanceTransfer(1);
                WriteTransferPixel(data[i] >> 4);
                AdvanceTransfer(1);
            } else {
                AdvanceTransfer(1);
            }
        }
        return;
    }
    const uint32_t bytes = wholeBytesPerPixel(psm);
    if (bytes == 0) return;  // not a format the host can send: the data is dropped, the transfer stays active

    uint32_t i = 0;
    // Completes the pixel the previous call left split. With 3-byte pixels, a 4-byte call stores
    // one pixel and keeps 1 byte, so the next call takes 2 bytes first; if it brings only 1, that
    // is added and the wait goes on.
    if (m_leftoverCount != 0) {
        const uint32_t take = std::min(bytes - m_leftoverCount, size);
        std::copy(data, data + take, m_leftover + m_leftoverCount);
        m_leftoverCount += take;
        i = take;
        if (m_leftoverCount < bytes) return;
        m_leftoverCount = 0;
        WriteTransferPixel(littleEndian(m_leftover, bytes));
        AdvanceTransfer(1);
    }
    while (active() && i < size) {
        // A tail shorter than a pixel is kept only while pixels are still due, so surplus data
        // leaves nothing behind.
        if (size - i < bytes) {
            m_leftoverCount = size - i;
            std::copy(data + i, data + size, m_leftover);
            return;
        }
        WriteTransferPixel(littleEndian(data + i, bytes));
        i += bytes;
        AdvanceTransfer(1);
    }
}
