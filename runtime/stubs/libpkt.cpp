// libpkt: the GIF and VIF1 packet builders. Each call edits a packet-state record and the packet it describes,
// both in guest memory: it appends DMA tags, GIF tags, A+D pairs, VIF codes and raw words at the current position,
// keeps the quadword count of the open DMA tag, GIF tag or DIRECT code current and pads to the alignment the
// hardware needs. Nothing is sent here.
//
// Every read of the record goes through readGuestWord and every write through writeGuestBytes (PS2Memory's byte
// path for memory the guest-pointer rule does not reach); a step whose read fails ends the call.

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/stubs/GifPackets.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

// GuestGifPacket and GuestVif1Packet fields.
constexpr uint32_t kCurrent = 0, kBase = 4, kOpenDmaTag = 8, kOpenDirect = 12;
constexpr uint32_t kGifOpenGifTag = 12, kVif1OpenGifTag = 20;

// DMA tag ids in bits 28-30.
constexpr uint32_t kTagCnt = 0x1000'0000, kTagRef = 0x3000'0000, kTagCall = 0x5000'0000, kTagEnd = 0x7000'0000;
constexpr uint32_t kTagAddressMask = 0x9FFF'FFFF;  // data addresses lose bits 29 and 30
constexpr uint32_t kVifDirect = 0x5000'0000, kVifDirectInterrupt = 0xD000'0000;
constexpr uint32_t kMaxImageChunk = 0x7FFF;

enum class Refresh : bool { No = false, Yes = true };

// One packet-state record at guest address `m_record`.
class Packet {
public:
    Packet(uint8_t* rdram, PS2Runtime* runtime, uint32_t record)
        : m_rdram(rdram), m_memory(runtimeMemory(runtime)), m_record(record) {}

    bool read(uint32_t address, uint32_t& out) const { return readGuestWord(m_rdram, m_memory, address, out); }
    bool field(uint32_t offset, uint32_t& out) const { return read(m_record + offset, out); }
    void write(uint32_t address, const void* data, size_t size) const {
        writeGuestBytes(m_rdram, m_memory, address, data, size);
    }
    void write32(uint32_t address, uint32_t value) const { write(address, &value, 4); }
    void write64(uint32_t address, uint64_t value) const { write(address, &value, 8); }
    void words(uint32_t address, std::initializer_list<uint32_t> values) const {
        std::array<uint32_t, 4> buffer{};
        std::copy(values.begin(), values.end(), buffer.begin());
        write(address, buffer.data(), 4 * values.size());
    }
    void setField(uint32_t offset, uint32_t value) const { write32(m_record + offset, value); }

    // Zero words from `from` up to `to`.
    void zeroFill(uint32_t from, uint32_t to) const {
        static constexpr std::array<uint8_t, 256> kZeros{};
        while (from < to) {
            const uint32_t n = std::min<uint32_t>(to - from, kZeros.size());
            write(from, kZeros.data(), n);
            from += n;
        }
    }

    // pkSetCurrent: the new current position, and the open DMA tag's QWC refreshed to the whole quadwords after
    // it (its other 16 bits kept).
    void setCurrent(uint32_t position) const {
        setField(kCurrent, position);
        uint32_t tag = 0, current = 0, word = 0;
        if (!field(kOpenDmaTag, tag) || tag == 0 || !field(kCurrent, current) || tag >= current) return;
        const uint32_t span = current - tag;
        const uint32_t qwc = span < 16 ? 0 : span / 16 - 1;
        if (!read(tag, word)) return;
        write32(tag, (word & 0xFFFF'0000) | (qwc & 0xFFFF));
    }
    void advance(uint32_t position, Refresh refresh) const {
        if (refresh == Refresh::Yes)
            setCurrent(position);
        else
            setField(kCurrent, position);
    }

    // pkCloseDmaTag: pads to a quadword, refreshes and closes the open DMA tag; the aligned position, 0 when the
    // record cannot be read.
    uint32_t closeDmaTag() const {
        uint32_t current = 0;
        if (!field(kCurrent, current)) return 0;
        const uint32_t aligned = (current + 15) & ~15u;
        zeroFill(current, aligned);
        setCurrent(aligned);
        setField(kOpenDmaTag, 0);
        return aligned;
    }

    // pkReset: back to the base with nothing open; the base, 0 when the record cannot be read.
    uint32_t reset() const {
        uint32_t base = 0;
        if (!field(kBase, base)) return 0;
        setField(kCurrent, base);
        setField(kOpenDmaTag, 0);
        setField(kOpenDirect, 0);
        return base;
    }

    // pkAlign: zero words up to the position `pos` words into the block of 2^(bit+2) bytes the current position
    // lies in, or into the next block when the current position is already past it.
    void align(uint32_t bit, uint32_t pos) const {
        uint32_t current = 0;
        if (!field(kCurrent, current)) return;
        const uint32_t mask = bit + 2 >= 32 ? 0xFFFF'FFFF : (1u << (bit + 2)) - 1;
        const uint32_t target = (current & ~mask) + 4 * pos;
        uint32_t reached = current;
        if (target > current)
            reached = target;
        else if (target < current)
            reached = target + mask + 1;
        zeroFill(current, reached);
        setCurrent(reached);
    }

    // pkOpenGifTag: the tag at the current position, recorded in `fieldOffset`.
    void openGifTag(const uint8_t* tag, uint32_t fieldOffset, Refresh refresh) const {
        uint32_t current = 0;
        if (!field(kCurrent, current)) return;
        write(current, tag, 16);
        advance(current + 16, refresh);
        setField(fieldOffset, current);
    }

    // pkCloseGifTag: adds to NLOOP the loops written after the open tag (64-bit words for REGLIST, quadwords
    // otherwise; divided by the register count unless IMAGE), then pads to a quadword.
    void closeGifTag(uint32_t fieldOffset, Refresh refresh) const {
        uint32_t tag = 0, current = 0, low = 0, high = 0;
        if (!field(fieldOffset, tag) || tag == 0 || !field(kCurrent, current)) return;
        if (!read(tag, low) || !read(tag + 4, high)) return;
        const int64_t written = (int64_t{current} - tag) / 8 - 2;
        uint64_t loops = written > 0 ? static_cast<uint64_t>(written) : 0;
        const uint32_t flg = (high >> 26) & 3;
        if (flg != gif::kFlgReglist) loops /= 2;
        if ((high & (1u << 27)) == 0) {  // PACKED or REGLIST
            const uint32_t nreg = high >> 28 == 0 ? 16 : high >> 28;
            loops = (loops + nreg - 1) / nreg;
        }
        setField(fieldOffset, 0);
        words(tag, {low + static_cast<uint32_t>(loops), high});
        const uint32_t aligned = (current + 15) & ~15u;
        zeroFill(current, aligned);
        advance(aligned, refresh);
    }

    uint32_t record() const { return m_record; }
    std::optional<uint32_t> current() const {
        uint32_t position = 0;
        return field(kCurrent, position) ? std::optional(position) : std::nullopt;
    }

private:
    uint8_t* m_rdram;
    PS2Memory* m_memory;
    uint32_t m_record;
};

Packet packetOf(uint8_t* rdram, const R5900Context& ctx, PS2Runtime* runtime) {
    return Packet(rdram, runtime, argU32(ctx, 0));
}

// The 128-bit tag argument of the OpenGifTag calls, whole from a1.
const uint8_t* tagArgument(const R5900Context& ctx) {
    return ctx.gpr[kGprA0 + 1].u8;
}

uint64_t arg64(const R5900Context& ctx, int n) {
    return ctx.gpr[kGprA0 + n].u64[0];
}

// Closes the DMA tag in front and opens a GIF-packet DMA tag of four words at the aligned position.
void gifDmaTag(const Packet& p, std::initializer_list<uint32_t> tag, bool open) {
    if (!p.current()) return;
    const uint32_t at = p.closeDmaTag();
    if (open) p.setField(kOpenDmaTag, at);
    p.words(at, tag);
    p.setCurrent(at + 16);
}

// The same for the 8-byte DMA tags of VIF1 packets, which leave the rest of their quadword to VIF codes.
void vif1DmaTag(const Packet& p, uint32_t word0, uint32_t word1, bool clearDirectFirst) {
    if (!p.current()) return;
    const uint32_t at = p.closeDmaTag();
    p.setField(kOpenDmaTag, at);
    p.words(at, {word0, word1});
    if (clearDirectFirst) {
        p.setField(kOpenDirect, 0);
        p.setCurrent(at + 8);
    } else {
        p.setCurrent(at + 8);
        p.setField(kOpenDirect, 0);
    }
}

}  // namespace

// ---- GIF packets ----

void sceGifPkInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    const uint32_t base = argU32(*ctx, 1);
    p.words(p.record(), {base, base, 0, 0});
}

void sceGifPkReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setReturn(*ctx, static_cast<int32_t>(packetOf(rdram, *ctx, runtime).reset()));
}

void sceGifPkCnt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    gifDmaTag(packetOf(rdram, *ctx, runtime), {argU32(*ctx, 3) | kTagCnt, 0, argU32(*ctx, 1), argU32(*ctx, 2)}, true);
}

void sceGifPkEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // opt1 stands in the ADDR word here, one place before where sceGifPkCnt puts it.
    gifDmaTag(packetOf(rdram, *ctx, runtime), {argU32(*ctx, 3) | kTagEnd, argU32(*ctx, 1), argU32(*ctx, 2), 0}, true);
}

void sceGifPkRef(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // Not recorded as open: its QWC stays the size the caller gave.
    gifDmaTag(packetOf(rdram, *ctx, runtime),
              {argU32(*ctx, 5) | argU32(*ctx, 2) | kTagRef, argU32(*ctx, 1) & kTagAddressMask, argU32(*ctx, 3),
               argU32(*ctx, 4)},
              false);
}

void sceGifPkOpenGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    packetOf(rdram, *ctx, runtime).openGifTag(tagArgument(*ctx), kGifOpenGifTag, Refresh::No);
}

void sceGifPkCloseGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    packetOf(rdram, *ctx, runtime).closeGifTag(kGifOpenGifTag, Refresh::No);
}

void sceGifPkAddGsAD(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    const std::optional<uint32_t> at = p.current();
    if (!at) return;
    const uint32_t current = *at;
    const uint64_t pair[2] = {arg64(*ctx, 2), argU32(*ctx, 1)};
    p.write(current, pair, sizeof pair);
    p.setField(kCurrent, current + 16);
}

void sceGifPkAddGsData(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    const std::optional<uint32_t> at = p.current();
    if (!at) return;
    const uint32_t current = *at;
    p.write64(current, arg64(*ctx, 1));
    p.setField(kCurrent, current + 8);
}

void sceGifPkReserve(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    const std::optional<uint32_t> at = p.current();
    if (!at) return setReturn(*ctx, 0);
    const uint32_t current = *at;
    p.setField(kCurrent, current + 4 * argU32(*ctx, 1));
    setReturn(*ctx, static_cast<int32_t>(current));
}

void sceGifPkTerminate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    setReturn(*ctx, static_cast<int32_t>(packetOf(rdram, *ctx, runtime).closeDmaTag()));
}

void sceGifPkRefLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    if (!p.current()) return;
    const uint64_t bp = argU32(*ctx, 1) & 0xFFFF, psm = argU32(*ctx, 2) & 0xFF, bw = argU32(*ctx, 3) & 0xFF;
    uint32_t image = argU32(*ctx, 4), remaining = argU32(*ctx, 5);
    const uint64_t x = argU32(*ctx, 6) & 0xFFFF, y = argU32(*ctx, 7) & 0xFFFF;
    const uint64_t w = readGuestStackArgument(rdram, *ctx, 0), h = readGuestStackArgument(rdram, *ctx, 8);

    // A cnt tag carrying the transfer registers by A+D.
    const uint32_t at = p.closeDmaTag();
    p.setField(kOpenDmaTag, at);
    p.words(at, {kTagCnt, 0, 0, 0});
    p.setCurrent(at + 16);
    p.write64(at + 16, gif::adTagWord(0, false));
    p.write64(at + 24, gif::kAdDescriptor);
    p.setCurrent(at + 32);
    p.setField(kGifOpenGifTag, at + 16);
    const uint64_t pairs[8] = {bp << 32 | bw << 48 | psm << 56,
                               gif::kBitbltbuf,
                               x << 32 | y << 48,
                               gif::kTrxpos,
                               w | h << 32,
                               gif::kTrxreg,
                               0,
                               gif::kTrxdir};
    p.write(at + 32, pairs, sizeof pairs);
    p.setCurrent(at + 96);
    p.closeGifTag(kGifOpenGifTag, Refresh::Yes);

    // Then per chunk of at most 0x7FFF quadwords a cnt tag with its IMAGE tag and a ref tag to the pixels.
    while (remaining != 0) {
        const uint32_t chunk = std::min(remaining, kMaxImageChunk);
        const uint32_t cnt = p.closeDmaTag();
        p.setField(kOpenDmaTag, cnt);
        p.words(cnt, {kTagCnt, 0, 0, 0});
        p.setCurrent(cnt + 16);
        p.setCurrent(cnt + 32);
        p.write64(cnt + 16, gif::tagWord(chunk, chunk == remaining, gif::kFlgImage, 0));
        p.write64(cnt + 24, 0);
        const uint32_t ref = p.closeDmaTag();
        p.words(ref, {chunk | kTagRef, image & kTagAddressMask, 0, 0});
        p.setCurrent(ref + 16);
        image += 16 * chunk;
        remaining -= chunk;
    }
}

// ---- VIF1 packets ----

void sceVif1PkInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    const uint32_t base = argU32(*ctx, 1);
    p.words(p.record(), {base, base, 0, 0});
    p.setField(kVif1OpenGifTag, 0);
}

void sceVif1PkReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    uint32_t base = 0;
    if (!p.field(kBase, base)) return setReturn(*ctx, 0);
    p.reset();
    p.setField(kVif1OpenGifTag, 0);
    setReturn(*ctx, static_cast<int32_t>(base));
}

void sceVif1PkCnt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    vif1DmaTag(packetOf(rdram, *ctx, runtime), argU32(*ctx, 1) | kTagCnt, 0, true);
}

void sceVif1PkEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    vif1DmaTag(packetOf(rdram, *ctx, runtime), argU32(*ctx, 1) | kTagEnd, 0, true);
}

void sceVif1PkCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    vif1DmaTag(packetOf(rdram, *ctx, runtime), argU32(*ctx, 2) | kTagCall, argU32(*ctx, 1) & kTagAddressMask, false);
}

void sceVif1PkAddGsAD(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    const std::optional<uint32_t> at = p.current();
    if (!at) return;
    const uint32_t current = *at;
    const uint64_t data = arg64(*ctx, 2);
    p.words(current, {static_cast<uint32_t>(data), static_cast<uint32_t>(data >> 32), argU32(*ctx, 1), 0});
    p.setCurrent(current + 16);
}

void sceVif1PkAlign(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    packetOf(rdram, *ctx, runtime).align(argU32(*ctx, 1), argU32(*ctx, 2));
}

void sceVif1PkOpenDirectCode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    // The code goes in the last word of a quadword, so that its data starts on the next one.
    p.align(2, 3);
    const std::optional<uint32_t> at = p.current();
    if (!at) return;
    const uint32_t current = *at;
    p.write32(current, argU32(*ctx, 1) != 0 ? kVifDirectInterrupt : kVifDirect);
    p.setCurrent(current + 4);
    p.setField(kOpenDirect, current);
}

void sceVif1PkCloseDirectCode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    uint32_t code = 0, current = 0, word = 0;
    if (!p.field(kOpenDirect, code) || code == 0 || !p.field(kCurrent, current)) return;
    p.setField(kOpenDirect, 0);
    if (!p.read(code, word)) return;
    p.write32(code, word + (current - code - 4) / 16);
}

void sceVif1PkOpenGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    packetOf(rdram, *ctx, runtime).openGifTag(tagArgument(*ctx), kVif1OpenGifTag, Refresh::Yes);
}

void sceVif1PkCloseGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    packetOf(rdram, *ctx, runtime).closeGifTag(kVif1OpenGifTag, Refresh::Yes);
}

void sceVif1PkReserve(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const Packet p = packetOf(rdram, *ctx, runtime);
    const std::optional<uint32_t> at = p.current();
    if (!at) return setReturn(*ctx, 0);
    const uint32_t current = *at;
    p.setCurrent(current + 4 * argU32(*ctx, 1));
    setReturn(*ctx, static_cast<int32_t>(current));
}

}  // namespace ps2_stubs
