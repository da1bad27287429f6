/*
 * Sizes VU1's graphics packets and splits the transferred bytes into whole packets for the sink.
 * With nothing buffered, a transfer is walked where it lies and only an unfinished tail is copied;
 * otherwise bytes are appended to the kick buffer and split there. Both ways share the buffer, its
 * parse position and the data-memory quadword it began at, so a packet may arrive over several
 * transfers. Check mode repeats the in-place split with a second walker and counts differences.
 */
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/Console.h"
#include "ext/mqvu/shim/MqvuInternal.h"

namespace {

constexpr uint32_t kQuadword = 16;
constexpr uint32_t kPath1 = 0;                // VU1 data memory
constexpr uint32_t kKickLimitBytes = 0x4000;  // a kick never holds more than VU1 data memory
// Combined with the byte count in the returned size, so a caller has to mask it off to get the
// length.
constexpr uint32_t kEndsPacketMark = 0x8000'0000;
constexpr uint32_t kStartQwordMask = 0x3FF;
constexpr unsigned kMismatchReports = 8;
constexpr uint64_t kCheckSummaryEvery = 500'000;

// The first 64 bits of a GIFtag; the register list in the upper half is not needed to size it.
struct GifTag {
    uint64_t raw;
    uint32_t nloop() const { return static_cast<uint32_t>(raw & 0x7FFF); }
    bool eop() const { return (raw >> 15) & 1; }
    uint32_t flg() const { return static_cast<uint32_t>((raw >> 58) & 3); }  // 0 PACKED, 1 REGLIST, 2/3 IMAGE
    uint32_t nreg() const {
        // The field has four bits and zero stands for 16 registers.
        const uint32_t n = static_cast<uint32_t>(raw >> 60);
        return n == 0 ? 16 : n;
    }
    // The tag and its data.
    uint32_t bytes() const {
        // Counted in quadwords. PACKED with nloop 2 and nreg 3 has 6, so 112 bytes with the tag;
        // REGLIST packs two registers per quadword and rounds up, so 3 registers take 2 and give
        // 48 bytes.
        uint32_t data = 0;
        switch (flg()) {
            case 0:
                data = nloop() * nreg();
                break;
            case 1:
                data = (nloop() * nreg() + 1) / 2;
                break;
            default:
                data = nloop();
                break;
        }
        return (data + 1) * kQuadword;
    }
};

GifTag readTag(const uint8_t* at) {
    GifTag tag;
    // Copying avoids any alignment demand on the source, but eight readable bytes are needed.
    std::memcpy(&tag.raw, at, sizeof(tag.raw));
    return tag;
}

bool insideVu1Data(const uint8_t* p) {
    const uint8_t* const base = mqvuVu1DataMem();
    return p >= base && p < base + kMqvuVu1MemorySize;
}

uint32_t vu1DataQword(const uint8_t* p) {
    return static_cast<uint32_t>((p - mqvuVu1DataMem()) / kQuadword);
}

// Hands one packet to the sink under the thread's host MXCSR; the caller's MXCSR is back afterwards.
void deliver(const uint8_t* data, uint64_t size, uint32_t startQword) {
    const MqvuKickState& kick = mqvuLayer().kick;
    // Without a sink the packet is dropped, yet the callers still step past it as if delivered.
    if (!kick.sink) return;
    const MqvuMxcsrScope hostMxcsr(mqvuThreadLocals().hostMxcsr);
    kick.sink(kick.user, data, static_cast<uint32_t>(size), startQword);
}

struct PacketSpan {
    uint32_t start;
    uint32_t length;
    bool operator==(const PacketSpan&) const = default;
};

// The reference split of check mode, counted in quadwords: every complete packet and where the tail begins.
uint32_t referenceSplit(const uint8_t* data, uint32_t size, std::vector<PacketSpan>& packets) {
    const uint32_t quadwords = size / kQuadword;
    uint32_t packetStartQw = 0;
    for (uint32_t qw = 0; qw < quadwords;) {
        const GifTag tag = readTag(data + static_cast<size_t>(qw) * kQuadword);
        const uint32_t tagQwords = tag.bytes() / kQuadword;
        // A tag whose data is not all there ends the walk, and the tail then starts at the last
        // packet boundary, not at this tag.
        if (tagQwords > quadwords - qw) break;
        qw += tagQwords;
        if (tag.eop()) {
            packets.push_back({packetStartQw * kQuadword, (qw - packetStartQw) * kQuadword});
            packetStartQw = qw;
        }
    }
    return packetStartQw * kQuadword;
}

void checkSplit(const uint8_t* data, uint32_t size, const std::vector<PacketSpan>& inPlace, uint32_t inPlaceTail) {
    MqvuKickState& kick = mqvuLayer().kick;
    std::vector<PacketSpan> reference;
    const uint32_t referenceTail = referenceSplit(data, size, reference);
    const uint64_t transfer = ++kick.checkTransfers;
    if (reference != inPlace || referenceTail != inPlaceTail) {
        // The counter goes up for each mismatch, but just the first eight are printed.
        if (kick.checkMismatches++ < kMismatchReports)
            std::fprintf(stderr,
                         "[mqvu] XGKICK check MISMATCH at transfer %llu: size=%u in-place packets=%zu reference=%zu "
                         "tail %u/%u\n",
                         static_cast<unsigned long long>(transfer), size, inPlace.size(), reference.size(), inPlaceTail,
                         referenceTail);
    }
    if (transfer % kCheckSummaryEvery == 0)
        std::fprintf(stderr, "[mqvu] XGKICK check: %llu transfers, %llu mismatches\n",
                     static_cast<unsigned long long>(transfer), static_cast<unsigned long long>(kick.checkMismatches));
}

// Complete packets straight from where they lie; only an incomplete tail is copied into the kick buffer.
void transferInPlace(const uint8_t* data, uint32_t size) {
    MqvuKickState& kick = mqvuLayer().kick;
    // Data from outside VU1 memory has no quadword of its own, so the buffer's recorded start is
    // used.
    const uint32_t q = insideVu1Data(data) ? vu1DataQword(data) : kick.bufferStartQword;
    std::vector<PacketSpan> packets;
    // pos is the next tag, walked the end of the last whole tag and packetStart the start of the
    // open packet.
    uint32_t pos = 0, walked = 0, packetStart = 0;
    while (pos + kQuadword <= size) {
        const GifTag tag = readTag(data + pos);
        // Computed in 64 bits so that a large tag size cannot wrap and pass the bounds check.
        const uint64_t next = static_cast<uint64_t>(pos) + tag.bytes();
        if (next > size) break;
        walked = static_cast<uint32_t>(next);
        if (tag.eop()) {
            // The start quadword wraps with data memory: 1022 plus a packet offset of 48 bytes
            // gives 1025, masked to 1.
            deliver(data + packetStart, walked - packetStart, (q + packetStart / kQuadword) & kStartQwordMask);
            if (kick.check) packets.push_back({packetStart, walked - packetStart});
            packetStart = walked;
        }
        pos = walked;
    }
    if (kick.check) checkSplit(data, size, packets, packetStart);
    if (packetStart < size) mqvuKickAppendTail(data + packetStart, size - packetStart);
    // Whole tags in the tail need no second walk. If a packet ends at 48 and a further whole tag
    // at 64 of 80 bytes, 32 bytes are kept and parsing resumes at 16.
    kick.parsePos = walked - packetStart;
}

}  // namespace

uint32_t mqvuGifPacketSize(void*, uint32_t path, const uint8_t* mem, uint32_t offset, uint32_t limit, bool toEop) {
    const MqvuLayer& layer = mqvuLayer();
    // PATH1 addresses wrap within the 16 KiB of data memory; other paths use the offset as it is.
    const uint32_t mask = path == kPath1 ? kKickLimitBytes - 1 : 0xFFFF'FFFF;
    uint64_t sum = 0;
    for (;;) {
        const GifTag tag = readTag(mem + (offset & mask));
        sum += tag.bytes();
        offset += tag.bytes();
        // Buffered bytes count towards the limit because they belong to the same packet. At the
        // limit the buffer is discarded and zero returned, which also ends a walk through tags
        // that never set EOP.
        if (path == kPath1 && sum + layer.kick.buffer.size() >= kKickLimitBytes) {
            ConsoleDevWarningf("Gif Unit - GS packet size exceeded VU memory size!");
            mqvuClearKickBuffer();
            return 0;
        }
        // Tested before EOP, so a result cut to the limit carries no end mark even if the last tag
        // ended the packet.
        if (sum >= limit) return limit;
        // Makes a difference just for the tag-by-tag modes below; without them the walk goes on to
        // EOP either way.
        if (toEop && !tag.eop()) continue;
        // Cycle-timed and interpreter kicks go tag by tag and need to know where the packet ends.
        if (layer.settings.applied.xgkickTiming || !layer.settings.applied.vu1Recompiler)
            return static_cast<uint32_t>(sum) | (tag.eop() ? kEndsPacketMark : 0);
        if (tag.eop()) return static_cast<uint32_t>(sum);
    }
}

uint32_t mqvuXgkickTransfer(void*, uint32_t, const uint8_t* data, uint32_t size, bool) {
    MqvuKickState& kick = mqvuLayer().kick;
    // Buffered bytes must go out ahead of new ones, so the in-place path is open only while the
    // buffer is empty.
    if (kick.inPlace && kick.buffer.empty() && size >= kQuadword) {
        transferInPlace(data, size);
        return size;
    }
    mqvuKickAppendTail(data, size);
    mqvuFlushGsPackets();
    return size;
}

void mqvuKickAppend(void*, const uint8_t* src, uint32_t length, bool) {
    mqvuKickAppendTail(src, length);
}

// The source must not lie in the kick buffer itself, since the insertion may reallocate it.
void mqvuKickAppendTail(const uint8_t* src, uint32_t length) {
    if (length == 0) return;
    MqvuKickState& kick = mqvuLayer().kick;
    // Recorded for the first bytes only; later appends extend the same packet and leave its start
    // alone.
    if (kick.buffer.empty() && insideVu1Data(src)) kick.bufferStartQword = vu1DataQword(src);
    kick.buffer.insert(kick.buffer.end(), src, src + length);
}

void mqvuFlushGsPackets() {
    MqvuKickState& kick = mqvuLayer().kick;
    const uint64_t held = kick.buffer.size();
    // Tags before parsePos are known to be whole and not to end a packet, so the walk skips them
    // while packetStart stays at the front.
    uint64_t pos = kick.parsePos, packetStart = 0;
    while (pos + kQuadword <= held) {
        const uint64_t next = pos + readTag(kick.buffer.data() + pos).bytes();
        if (next > held) break;
        const bool endsPacket = readTag(kick.buffer.data() + pos).eop();
        pos = next;
        if (endsPacket) {
            // The sink gets a pointer into the buffer, so it must not append to or clear the
            // buffer during the call.
            deliver(kick.buffer.data() + packetStart, next - packetStart,
                    static_cast<uint32_t>((kick.bufferStartQword + packetStart / kQuadword) & kStartQwordMask));
            packetStart = next;
        }
    }
    // Delivered bytes are erased in one go after the loop, which keeps the offsets used inside it
    // valid.
    if (packetStart > 0) {
        kick.buffer.erase(kick.buffer.begin(), kick.buffer.begin() + static_cast<std::ptrdiff_t>(packetStart));
        kick.bufferStartQword =
            static_cast<uint32_t>((kick.bufferStartQword + packetStart / kQuadword) & kStartQwordMask);
    }
    // Rebased to the shortened buffer: pos 96 with packetStart 64 leaves 32.
    kick.parsePos = pos - packetStart;
}

// The start quadword can stay stale, because the next append from VU1 memory to the empty buffer
// sets it.
void mqvuClearKickBuffer() {
    MqvuKickState& kick = mqvuLayer().kick;
    kick.buffer.clear();
    kick.parsePos = 0;
}

void mqvuSetPacketSink(MqvuGsPacketSink sink, void* user) {
    MqvuKickState& kick = mqvuLayer().kick;
    kick.sink = sink;
    kick.user = user;
}
