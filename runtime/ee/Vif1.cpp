// VIF1: the full command interpreter in front of VU1 and the GIF. A command whose data has not all arrived is
// carried to the next data; DIRECT packets go to the GIF as PATH2, with the IMAGE data a packet still owes taken
// from what follows; MSCAL and MSCNT start VU1 programs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "common/Unaligned.h"
#include "runtime/ee/GifPacketQueue.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/ee/VifCodes.h"
#include "runtime/ee/VifUnpack.h"

namespace {

constexpr unsigned kDamagedBatchReportBudget = 12;  // per thread
constexpr uint32_t kGifTagEop = 1u << 15;
constexpr uint64_t kGifTagImage = uint64_t{2} << 58;
constexpr uint32_t kMaxImageLoop = 0x7FFF;  // NLOOP is 15 bits

bool isDirectCode(uint32_t word) {
    const uint32_t cmd = vif::codeCmd(word);
    return vif::codeNum(word) == 0 && (cmd == vif::kDirect || cmd == vif::kDirectHl);
}

// The bytes of GIF data behind a GIFtag: PACKED 16 per register, REGLIST 8 per register in whole quadwords,
// IMAGE 16 per loop.
uint64_t gifTagDataBytes(uint64_t tag, bool& image) {
    const uint64_t nloop = tag & 0x7FFF;
    const uint64_t flg = (tag >> 58) & 3;
    const uint64_t nreg = ((tag >> 60) & 0xF) == 0 ? 16 : (tag >> 60) & 0xF;
    image = flg >= 2;
    if (flg == 0) return 16 * nloop * nreg;
    if (flg == 1) return (8 * nloop * nreg + 15) / 16 * 16;
    return 16 * nloop;
}

}  // namespace

void PS2Memory::processVif1Data(const uint8_t* data, uint32_t size) {
    if (vif1Partial.empty()) {
        runVif1(data, size);
        return;
    }
    // The carried-over command first, then the new data. The two vectors trade their memory so that neither
    // allocates once both have grown to the largest command seen.
    std::vector<uint8_t> joined = std::move(m_vif1Work);
    joined.clear();
    joined.swap(vif1Partial);
    joined.insert(joined.end(), data, data + size);
    runVif1(joined.data(), static_cast<uint32_t>(joined.size()));
    joined.clear();
    m_vif1Work = std::move(joined);
}

void PS2Memory::runVif1(const uint8_t* data, uint32_t size) {
    using namespace vif;
    const auto carry = [&](uint64_t from) { vif1Partial.assign(data + from, data + size); };
    uint64_t c = 0;
    while (c + 4 <= size) {
        if (pendingImageQwords != 0) {
            // Owed IMAGE data, unless a DIRECT code comes first (after at most three zero words).
            bool direct = false;
            for (uint64_t i = c; i < c + 16 && i + 4 <= size; i += 4) {
                const uint32_t word = loadWord(data + i);
                if (word == 0) continue;
                direct = isDirectCode(word);
                break;
            }
            if (!direct) {
                const uint32_t taken =
                    submitVif1Direct(data + c, static_cast<uint32_t>((size - c) / 16), pendingImageHl != 0);
                if (taken == 0) return carry(c);
                c += uint64_t{16} * taken;
                continue;
            }
        }

        const uint32_t code = loadWord(data + c);
        const uint64_t body = c + 4;
        const uint32_t immediate = code & 0xFFFF;
        vif1.code = code;
        vif1.num = codeNum(code);
        if (code & kCodeInterrupt) vif1.stat |= kStatInt;
        switch (codeCmd(code)) {
            case kNop:
            case kFlushE:
            case kFlush:
            case kFlushA:
                break;
            case kStCycl:
                vif1.cycle = immediate;
                break;
            case kOffset:
                vif1.ofst = immediate & 0x3FF;
                vif1.tops = vif1.base & 0x3FF;
                vif1.stat &= ~kStatDbf;
                break;
            case kBase:
                vif1.base = immediate & 0x3FF;
                break;
            case kItop:
                vif1.itops = immediate & 0x3FF;
                break;
            case kStMod:
                vif1.mode = immediate & 3;
                break;
            case kMskPath3: {
                const bool mask = (code & 0x8000) != 0;
                if (path3Masked.exchange(mask) && !mask) flushParkedPath3(true);
                break;
            }
            case kMark:
                vif1.mark = immediate;
                vif1.stat |= kStatMrk;
                break;
            case kMsCal:
            case kMsCalF: {
                vif1DoubleBufferStep();
                const uint32_t start = immediate * 8;
                if (!ps2Vif1Mscal(start, vif1.top, vif1.itop) && vu1MscalHook) vu1MscalHook(start, vif1.top, vif1.itop);
                break;
            }
            case kMsCnt:
                vif1DoubleBufferStep();
                if (!ps2Vif1Mscnt(vif1.top, vif1.itop) && vu1MscntHook) vu1MscntHook(vif1.top, vif1.itop);
                break;
            case kStMask:
                if (body + 4 > size) return carry(c);
                vif1.mask = loadWord(data + body);
                c = body + 4;
                continue;
            case kStRow:
            case kStCol:
                if (body + 16 > size) return carry(c);
                std::memcpy(codeCmd(code) == kStRow ? vif1.row : vif1.col, data + body, 16);
                c = body + 16;
                continue;
            case kMpg: {
                const uint32_t bytes = 8 * mpgDoublewords(code);
                if (body + bytes > size) return carry(c);
                if (vu1Micro != nullptr && immediate < kVu1MemorySize / 8) {
                    uint8_t* target = vu1Micro + 8 * immediate;
                    const uint32_t length = std::min(bytes, kVu1MemorySize - 8 * immediate);
                    if (std::memcmp(target, data + body, length) != 0) {
                        std::memcpy(target, data + body, length);
                        ++vu1MicroChangeCount;
                    }
                }
                c = body + bytes;
                continue;
            }
            case kDirect:
            case kDirectHl: {
                const uint32_t qwords = immediate == 0 ? 0x1'0000 : immediate;
                if (body + uint64_t{16} * qwords > size) return carry(c);
                vif1Direct(data + body, qwords, codeCmd(code) == kDirectHl);
                c = body + uint64_t{16} * qwords;
                continue;
            }
            default:
                if (isUnpack(code)) {
                    const uint32_t bytes = vif_unpack::dataBytes(code, vif1.cycle);
                    if (body + bytes > size) return carry(c);
                    if (vu1Data != nullptr) unpackVif1(code, data + body);
                    c = body + bytes;
                    continue;
                }
                c = zor7Play ? resynchroniseVif1(data, size, static_cast<uint32_t>(c), code) : body;
                continue;
        }
        c = body;
    }
}

// TOP and ITOP take the values the guest prepared; TOPS moves to the other half of the double buffer.
void PS2Memory::vif1DoubleBufferStep() {
    vif1.top = vif1.tops & 0x3FF;
    vif1.itop = vif1.itops & 0x3FF;
    vif1.tops = (vif1.base + ((vif1.stat & vif::kStatDbf) ? 0 : vif1.ofst)) & 0x3FF;
    vif1.stat ^= vif::kStatDbf;
}

void PS2Memory::vif1Direct(const uint8_t* packet, uint32_t qwords, bool directHl) {
    const uint32_t owed = submitVif1Direct(packet, qwords, directHl);
    if (owed >= qwords) return;
    const uint8_t* rest = packet + uint64_t{16} * owed;
    const uint64_t bytes = uint64_t{16} * (qwords - owed);
    vif1Barrier(Vif1BarrierKind::GifSubmit);
    sendGifPacket(2, rest, static_cast<uint32_t>(bytes), directHl);
    if (gifPacketQueue) gifPacketQueue->flush();

    // An IMAGE transfer that runs past the packet takes its remaining quadwords from the data that follows.
    for (uint64_t at = 0; at + 16 <= bytes;) {
        bool image = false;
        const uint64_t dataBytes = gifTagDataBytes(Unaligned::Load64(rest + at), image);
        at += 16;
        if (at + dataBytes > bytes) {
            if (image && (at + dataBytes - bytes) / 16 != 0) {
                pendingImageQwords = static_cast<uint32_t>((at + dataBytes - bytes) / 16);
                pendingImageHl = directHl;
            }
            break;
        }
        at += dataBytes;
    }
}

uint32_t PS2Memory::submitVif1Direct(const uint8_t* data, uint32_t qwords, bool directHl) {
    const uint32_t taken = std::min({qwords, pendingImageQwords, kMaxImageLoop});
    if (taken == 0) return 0;
    pendingImageQwords -= taken;
    const uint64_t tag = taken | (pendingImageQwords == 0 ? kGifTagEop : 0) | kGifTagImage;
    m_imagePacket.resize(16 * (size_t{taken} + 1));
    std::memcpy(m_imagePacket.data(), &tag, 8);
    std::memset(m_imagePacket.data() + 8, 0, 8);
    std::memcpy(m_imagePacket.data() + 16, data, 16 * size_t{taken});
    vif1Barrier(Vif1BarrierKind::GifSubmit);
    sendGifPacket(2, m_imagePacket.data(), static_cast<uint32_t>(m_imagePacket.size()), directHl);
    if (gifPacketQueue) gifPacketQueue->flush();
    if (pendingImageQwords == 0) pendingImageHl = 0;
    return taken;
}

// An undefined code in play mode means the batch was damaged in memory. The game's batches begin with
//   STCYCL 4/4, up to seven NOPs, MSCAL 4, UNPACK S-32 (n, ...), STCYCL 5/1, STMASK 0x40404040, masked UNPACK
//   V3-32 NUM n
// so the stream is searched for that pattern; processing resumes at its first UNPACK, with the MSCAL's
// double-buffer step taken but its program not run. Returns the offset to continue at.
uint32_t PS2Memory::resynchroniseVif1(const uint8_t* data, uint32_t size, uint32_t offset, uint32_t code) {
    constexpr uint32_t kStCycl44 = 0x0100'0404, kMsCal4 = 0x1400'0004, kUnpackS32 = 0x6004'8000;
    constexpr uint32_t kStCycl51 = 0x0100'0105, kStMask = 0x2000'0000, kMask = 0x4040'4040, kUnpackV332 = 0x7800'8004;
    const auto word = [data](uint64_t at) { return vif::loadWord(data + at); };
    uint64_t resume = size;
    bool found = false;
    for (uint64_t o = uint64_t{offset} + 8; o + 40 <= size && !found; o += 4) {
        if (word(o - 4) != kStCycl44) continue;
        uint64_t i = o;
        while (i < o + 28 && i + 40 <= size && word(i) == 0) i += 4;
        if (i + 40 > size) continue;
        const uint32_t n = word(i + 8);
        if (word(i) == kMsCal4 && word(i + 4) == kUnpackS32 && n >= 1 && n <= 255 && word(i + 24) == kStCycl51 &&
            word(i + 28) == kStMask && word(i + 32) == kMask && word(i + 36) == ((n << 16) | kUnpackV332)) {
            resume = i + 4;
            found = true;
        }
    }
    thread_local unsigned reports = 0;
    if (reports < kDamagedBatchReportBudget) {
        ++reports;
        printErrorLine("[VIF1] dropped damaged batch at {:04x}/{:04x} (code {:08x}, resume {:04x})", offset, size, code,
                       resume);
    }
    if (found) {
        vif1.cycle = 0x404;
        vif1DoubleBufferStep();
    }
    return static_cast<uint32_t>(resume);
}

void PS2Memory::unpackVif1(uint32_t code, const uint8_t* data) {
    const vif_unpack::UnpackCode u{code};
    const uint32_t start = u.flg() ? (u.address() + vif1.tops) & 0x3FF : u.address();
    vif_unpack::unpack(vu1Data, code, start, data, {vif1.cycle, vif1.mode, vif1.mask, vif1.row, vif1.col});
}
