// XGKICK on VU1: the instruction starts sending a GS packet from data memory, and the bytes then go out at one
// quadword per two VU1 cycles while the program runs on, until the packet's EOP tag has been sent. The layer
// sizes the tags and hands complete packets to its sink.

#include <algorithm>

#include "vu/InterpVu.h"

namespace {

constexpr uint32_t kQuadword = 16;
constexpr uint32_t kCyclesPerQuadword = 2;
constexpr uint32_t kPath1 = 0;
constexpr uint32_t kKickKind = 0x100;
constexpr uint32_t kNoLimit = 0xFFFF'FFFF;
constexpr uint32_t kEndsPacket = 0x8000'0000;
constexpr uint32_t kSizeBits = 0xFFFF;
constexpr uint32_t kStartQwordMask = 0x3FF;

}  // namespace

void interpVu1XgkickStart() {
    VuUnitState& s = interpVuState<1>();
    // A kick still in progress completes now; VU1 running, its remaining quadwords cost their cycles.
    if (s.xgkickEnable) interpVu1XgkickStep(0, true);
    const uint32_t address = (s.vi[VuInstr{s.code}.is()].u[0] & kStartQwordMask) * kQuadword;
    s.xgkickEnable = 1;
    s.xgkickEndPacket = 0;
    s.xgkickAddr = address;
    s.xgkickDiff = kMqvuVu1MemorySize - address;
    s.xgkickSizeRemaining = 0;
    s.xgkickLastCycle = s.cycle;
    s.xgkickCycleCount = 1;
    interpVpuStat() |= kVpuStatXgkick;
}

void interpVu1XgkickStep(int32_t cycles, bool flush) {
    VuUnitState& s = interpVuState<1>();
    if (!s.xgkickEnable) return;
    s.xgkickCycleCount += static_cast<uint32_t>(cycles);
    s.xgkickLastCycle += static_cast<uint64_t>(static_cast<int64_t>(cycles));
    while (s.xgkickEnable) {
        if (!flush && s.xgkickCycleCount < kCyclesPerQuadword) return;
        if (s.xgkickSizeRemaining == 0) {
            const uint32_t sized = mqvuGifPacketSize(nullptr, kPath1, s.dataMem, s.xgkickAddr, kNoLimit, flush);
            s.xgkickEndPacket = (sized & kEndsPacket) != 0;
            s.xgkickDiff = kMqvuVu1MemorySize - s.xgkickAddr;
            s.xgkickSizeRemaining = sized & kSizeBits;
            // The packet would not fit VU1 data memory: the kick is abandoned (VPU_STAT keeps bit 12 until the
            // next start of VU1).
            if (s.xgkickSizeRemaining == 0) {
                s.xgkickEnable = 0;
                break;
            }
        }
        uint32_t n = s.xgkickSizeRemaining / kQuadword;
        if (!flush) n = std::min(n, s.xgkickCycleCount / kCyclesPerQuadword);
        n = std::min(n, s.xgkickDiff / kQuadword);  // a packet past the end of memory goes in two pieces
        mqvuXgkickTransfer(nullptr, kKickKind, s.dataMem + s.xgkickAddr, n * kQuadword, true);
        if ((interpVpuStat() & kVpuStatVu1Busy) && flush) s.cycle += kCyclesPerQuadword * n;
        s.xgkickSizeRemaining -= n * kQuadword;
        s.xgkickAddr = (s.xgkickAddr + n * kQuadword) & (kMqvuVu1MemorySize - 1);
        s.xgkickCycleCount -= kCyclesPerQuadword * n;
        s.xgkickDiff = kMqvuVu1MemorySize - s.xgkickAddr;
        if (s.xgkickSizeRemaining == 0 && s.xgkickEndPacket) {
            s.xgkickEnable = 0;
            interpVpuStat() &= ~kVpuStatXgkick;
            mqvuVif1Registers().stat.value &= ~kVifStatVgw;
        }
    }
    if (flush) interpVuRetirePipes(s);
}

void interpVuAddXgkickOp(VuOpTables& vu1Tables) {
    vu1Tables.lowerThird[0][0x1B] = &interpVu1XgkickStart;
}
