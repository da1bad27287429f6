// The scratchpad DMA channels: from scratchpad (channel 8) and to scratchpad (channel 9). Both run to completion
// when started. The from-scratchpad channel is also the writer of VIF1's MFIFO ring and a stall source; the
// to-scratchpad channel can walk a source chain. Every guest range is checked whole, in 64 bits, before a byte
// moves.
#include <algorithm>
#include <cstring>
#include <exception>

#include "common/Unaligned.h"
#include "runtime/ee/DmaController.h"

namespace {

// Keeps a quadword-aligned offset inside the 16 KB scratchpad.
constexpr uint32_t kSadrBits = 0x3FF0;
constexpr uint32_t kMadrBits = 0x7FFF'FFF0;
// Ends a chain whose tags link back to themselves; the registers are then written back and the
// channel finishes as usual.
constexpr unsigned kMaxToScratchpadTags = 65536;
constexpr uint32_t kSprAddressBit = 0x8000'0000;
constexpr uint32_t kMfifoEndMarker[4] = {0x7000'0000, 0, 0, 0};  // an end tag with no data and no VIF codes

}  // namespace

// Succeeds only if the whole range lies in one memory, without wrapping: 32 bytes starting 16
// before the end of RDRAM give nothing.
std::optional<PS2Memory::GuestRange> PS2Memory::resolveGuestRange(uint32_t address, uint64_t length) {
    // Turns the SPR form into a window address, so 0x80000010 becomes 0x70000010. With an offset
    // of 0x4000 or more the address is passed on unchanged.
    if ((address & kSprAddressBit) && (address & ~kSprAddressBit) < kScratchpadSize)
        address = kScratchpadBase + (address & (kScratchpadSize - 1));
    const auto span = dma::resolveDmaAddress(*this, address);
    if (!span || uint64_t{span->offset} + length > span->size) return std::nullopt;
    return GuestRange{span->memory + span->offset, span->offset, span->inScratchpad};
}

// Appends to `out`, so callers reusing a buffer clear it first. On failure `out` is left as it
// was.
bool PS2Memory::copyGuestRange(uint32_t address, uint64_t length, std::vector<uint8_t>& out) {
    const auto range = resolveGuestRange(address, length);
    if (!range) return false;
    out.insert(out.end(), range->bytes, range->bytes + length);
    return true;
}

uint8_t* PS2Memory::guestQwordPointer(uint32_t address) {
    const auto range = resolveGuestRange(address, 16);
    return range ? range->bytes : nullptr;
}

// Returns false before any byte is moved or channel register written, and true once the transfer
// has run and the channel is finished. Only the to-scratchpad channel accepts chain mode.
bool PS2Memory::startScratchpadDma(uint32_t chcrAddress, uint32_t value) {
    using namespace dma;
    const bool fromScratchpad = chcrAddress == kFromSprChcr;
    const uint32_t mode = Chcr{value}.mod();
    if (mode == kChainMode && !fromScratchpad) {
        runToScratchpadChain(value);
        return true;
    }
    if (mode != 0 || rdram == nullptr || scratchpad == nullptr) return false;

    const uint32_t bytes = 16 * (storedWord(registerFile, chcrAddress + kQwc) & 0xFFFF);
    const uint32_t m = storedWord(registerFile, chcrAddress + kMadr) & kMadrBits;
    const uint32_t sadr = storedWord(registerFile, chcrAddress + kSadr);
    MfifoRing ring;
    bool inRing = false;
    // Ring handling applies only if the destination itself lies in the ring; other from-scratchpad
    // transfers are linear even in MFIFO mode.
    if (const auto r = fromScratchpad ? mfifoRing() : std::nullopt; r && r->contains(m)) {
        ring = *r;
        inRing = true;
    }

    // MADR names RDRAM. A scratchpad window there would translate to a scratchpad offset, not an RDRAM address.
    if (inScratchpadWindow(m)) return false;
    uint32_t p = 0;
    try {
        p = translateAddress(m);
    } catch (const std::exception&) {
        return false;
    }
    // Must come before the next check, whose subtraction would wrap for a larger address.
    if (p > kRdramSize) return false;
    // A ring transfer is exempt because the loop below folds it back at the ring's end.
    if (!inRing && bytes > kRdramSize - p) return false;

    uint32_t s = sadr & kSadrBits;
    for (uint32_t done = 0; done < bytes;) {
        // A piece stops at the end of the scratchpad, and in a ring also at the ring's end.
        // Copying 0x40 bytes from scratchpad offset 0x3FF0 takes a piece of 0x10 and then, outside
        // a ring, one of 0x30 from offset 0.
        uint32_t piece = std::min(bytes - done, kScratchpadSize - s);
        uint32_t at = p + done;
        if (inRing) {
            at = ring.wrap(at);
            piece = std::min(piece, ring.base + ring.size - at);
        }
        if (fromScratchpad) {
            std::memcpy(rdram + at, scratchpad + s, piece);
            markCodeModified(at, piece);
        } else {
            std::memcpy(scratchpad + s, rdram + at, piece);
        }
        done += piece;
        s = (s + piece) & (kScratchpadSize - 1);
    }

    // MADR advances in the address form the game wrote, not the translated one, and stays inside
    // the ring when there is one.
    const uint32_t madr = inRing ? ring.wrap(m + bytes) : (m + bytes) & kMadrBits;
    registerFile[chcrAddress + kMadr] = madr;
    registerFile[chcrAddress + kQwc] = 0;
    registerFile[chcrAddress + kSadr] = (sadr + bytes) & kSadrBits;
    finishDmaChannel(chcrAddress, fromScratchpad ? kFromSpr : kToSpr);
    if (!fromScratchpad) return true;

    // Uses the translated address, since dmaStallCheck compares the stall address with translated
    // ones. The data is already in RDRAM, so a drain channel restarted here can read it.
    advanceStallAddress(2, p + bytes);
    if (!inRing) return true;
    // The ring has new data: VIF1 drains it at once, unless a damaged frame is being skipped.
    const uint32_t vif1Chcr = storedWord(registerFile, kVif1Chcr);
    // The CHCR was read after the stall update, which may already have restarted VIF1. Writing the
    // same word back makes VIF1 resume from TADR.
    if (!mfifoDamaged && Chcr{vif1Chcr}.str()) writeIORegister(kVif1Chcr, vif1Chcr);
    // A separate test rather than an else, so a flag set while VIF1 drains above is handled too.
    // TADR follows the writer, which skips the new data.
    if (mfifoDamaged) {
        registerFile[kVif1Chcr + kTadr] = madr;
        // Only a transfer of exactly one quadword counts as the marker; the same bytes at the end
        // of a longer transfer do not end the skipping.
        if (bytes == 16 && std::memcmp(rdram + ring.wrap(p), kMfifoEndMarker, 16) == 0) {
            mfifoDamaged = 0;
            stalledChannel = 0;
            finishDmaChannel(kVif1Chcr, kVif1);
        }
    }
    return true;
}

// Walks the chain on local copies of the registers and writes them back once at the end, whichever
// way the loop is left.
void PS2Memory::runToScratchpadChain(uint32_t value) {
    using namespace dma;
    const Chcr chcr{value};
    uint32_t asp = std::min(chcr.asp(), 2u);  // the tag stack holds two addresses
    uint32_t asr[2] = {storedWord(registerFile, kToSprChcr + kAsr0), storedWord(registerFile, kToSprChcr + kAsr1)};
    uint32_t madr = storedWord(registerFile, kToSprChcr + kMadr);
    uint32_t s = storedWord(registerFile, kToSprChcr + kSadr) & kSadrBits;
    uint32_t t = storedWord(registerFile, kToSprChcr + kTadr);
    uint32_t next = t;
    std::vector<uint8_t> bytes;
    for (unsigned n = 0; n < kMaxToScratchpadTags; ++n) {
        bytes.clear();
        if (!copyGuestRange(t, 16, bytes)) {
            next = t;
            break;
        }
        // The tag and its address are taken out now because `bytes` is reused for the data.
        const DmaTag tag{Unaligned::Load64(bytes.data())};
        uint32_t address;
        std::memcpy(&address, bytes.data() + 4, sizeof address);  // the SPR form is resolved by copyGuestRange
        const uint32_t qwc = tag.qwc();
        // For a tag at 0x2000 with a count of 3 this is 0x2040.
        const uint32_t afterData = t + 16 + 16 * qwc;
        uint32_t data = t + 16;
        bool last = false;
        switch (tag.id()) {
            case TagId::Refe:
                data = address;
                next = t + 16;
                last = true;
                break;
            case TagId::Cnt:
                next = afterData;
                break;
            case TagId::Next:
                next = address;
                break;
            case TagId::Ref:
            case TagId::Refs:
                data = address;
                next = t + 16;
                break;
            case TagId::Call:
                next = address;
                // Only the return address is stored here; the call's own data is still copied
                // below before the walk jumps.
                if (asp < 2) asr[asp++] = afterData;
                break;
            case TagId::Ret:
                if (asp > 0) {
                    next = asr[--asp];
                } else {
                    // A return with an empty stack ends the chain after its data and leaves TADR
                    // on this tag.
                    next = t;
                    last = true;
                }
                break;
            case TagId::End:
                next = t;
                last = true;
                break;
        }
        if (qwc != 0) {
            bytes.clear();
            // The data is gathered whole before the scratchpad is written, so a source that
            // overlaps the destination is read with its old contents.
            if (!copyGuestRange(data, uint64_t{16} * qwc, bytes)) {
                next = t;  // the tag whose data is unreachable stays the next one
                break;
            }
            for (uint32_t q = 0; q < qwc; ++q) {
                std::memcpy(scratchpad + s, bytes.data() + 16 * q, 16);
                // The offset is a multiple of 16, so a quadword never straddles the end: after
                // 0x3FF0 comes 0.
                s = (s + 16) & (kScratchpadSize - 1);
            }
        }
        madr = data + 16 * qwc;
        // An interrupting tag stops the walk with `next` already on its successor, so a later
        // start continues there.
        if (last || (tag.irq() && chcr.tie())) break;
        t = next;
    }
    registerFile[kToSprChcr + kMadr] = madr;
    registerFile[kToSprChcr + kQwc] = 0;
    registerFile[kToSprChcr + kTadr] = next;
    registerFile[kToSprChcr + kAsr0] = asr[0];
    registerFile[kToSprChcr + kAsr1] = asr[1];
    registerFile[kToSprChcr + kSadr] = s;
    // Only the stack depth is updated in the written value; unlike in feedIpuInput, the tag's
    // upper half is not copied in.
    registerFile[kToSprChcr] = asp << 4 | (value & ~0x30u);
    finishDmaChannel(kToSprChcr, kToSpr);
}
