/*
 * Starts, runs and stops VU1 programs and passes memory and control writes on to the recompiler. A
 * start saves the host MXCSR, switches to VU1's, lets a busy program finish or stops it, then sets
 * the entry point and runs for the given budget. Each run is bracketed by two readings of
 * code-cache usage, which reveal a cache reset. The busy flag lives in a VU0 register, so it is
 * read and written through the calling thread's VU0 state.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/Console.h"
#include "ext/mqvu/shim/MqvuInternal.h"

namespace {

// A program still busy at the next start gets this many more cycles before it is stopped.
constexpr uint32_t kForceStopCycles = 3'000'000;
// Passed as the start address, it leaves TPC alone so that the program goes on where it stopped.
constexpr uint32_t kContinueAtTpc = 0xFFFF'FFFF;
constexpr uint32_t kTpcMask = 0x7FF;         // VU1 TPC counts 8-byte instruction pairs over 16 KiB
constexpr uint32_t kFbrstDtEnables = 0xC0C;  // D-bit and T-bit enables of both VUs
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

uint32_t& vpuStat() {
    return mqvuVu0State().vi[kViVpuStat].u[0];
}

// Without the usage hook both results are zero before and after a run, so no reset is reported.
void readVu1CacheUsage(uint64_t& usedBytes, uint32_t& programs) {
    usedBytes = 0;
    programs = 0;
    if (const auto usage = mqvuLayer().units.hooks.recVuCacheUsage) usage(1, usedBytes, programs);
}

void beginRunCheck() {
    MqvuLayer& layer = mqvuLayer();
    readVu1CacheUsage(layer.usedBytesBeforeRun, layer.programsBeforeRun);
}

}  // namespace

// A fall of VU1's code-cache usage during the run means the recompiler reset its whole program cache (its code
// write pointer left the cache window); the next start compiles anew.
void mqvuReportCacheReset() {
    MqvuLayer& layer = mqvuLayer();
    uint64_t usedBytes = 0;
    uint32_t programs = 0;
    readVu1CacheUsage(usedBytes, programs);
    // A drop in either figure is enough to count as a reset; equal or higher figures mean nothing
    // was thrown away.
    if (usedBytes >= layer.usedBytesBeforeRun && programs >= layer.programsBeforeRun) return;
    if (layer.units.hooks.recVuClearStateMemo) layer.units.hooks.recVuClearStateMemo();
    const uint32_t vu = 1;  // runs are VU1's only
    const uint64_t resets = ++layer.cacheResets[vu];
    const double cacheMegabytes = layer.vu1CacheBytes / kBytesPerMegabyte;
    std::fprintf(stderr,
                 "[mqvu] microVU%d program cache full (%.0f MB, %.1f MB used, %u programs): reset %llu, recompiling\n",
                 static_cast<int>(vu), cacheMegabytes, layer.usedBytesBeforeRun / kBytesPerMegabyte,
                 layer.programsBeforeRun, static_cast<unsigned long long>(resets));
}

// Needs a selected VU1 unit, which it calls without a check. Returns the cycles that VU1's counter
// advanced, which may differ from the budget.
uint64_t mqvuRunVu1(uint32_t cycles) {
    MqvuLayer& layer = mqvuLayer();
    mqvuVu0State().vi[kViFbrst].u[0] = mqvuThreadLocals().vuControlWord & kFbrstDtEnables;
    const uint64_t startCycle = layer.vu1.cycle;
    layer.ee.cycle = startCycle;
    beginRunCheck();
    try {
        layer.settings.currentVu1Unit->RunCycles(cycles);
    } catch (...) {
        // Usage is checked on the way out of an exception too, so state memos do not outlive a
        // reset that happened before it.
        mqvuReportCacheReset();
        throw;
    }
    mqvuReportCacheReset();
    return layer.vu1.cycle - startCycle;
}

uint32_t mqvuStartVu1(uint32_t byteAddr, uint32_t cycleBudget) {
    MqvuLayer& layer = mqvuLayer();
    if (!layer.initialised) return 0;
    // Must precede the scope below, which loads VU1's MXCSR; packets are later delivered under the
    // value saved here.
    mqvuSaveHostMxcsr(_mm_getcsr());
    const MqvuMxcsrScope vuMxcsr(layer.settings.mxcsr.vu1Mxcsr);

    uint64_t cycles = 0;
    if (vpuStat() & kVpuStatVu1Busy) {
        cycles += mqvuRunVu1(kForceStopCycles);
        if (vpuStat() & kVpuStatVu1Busy) {
            ConsoleWarningf("mqvu: force-stopping VU1, it ran for too long");
            mqvuStopVu1();
        }
    }
    vpuStat() = (vpuStat() & ~kVpuStatVu1Bits) | kVpuStatVu1Busy;
    VuUnitState& vu1 = layer.vu1;
    // Byte address 0x4008 becomes pair 0x801, masked to 1, so the entry PC passed on is 8.
    if (byteAddr != kContinueAtTpc) vu1.vi[kViTpc].u[0] = (byteAddr >> 3) & kTpcMask;
    layer.settings.currentVu1Unit->SetEntryPc(vu1.vi[kViTpc].u[0] << 3);
    cycles += mqvuRunVu1(cycleBudget);
    return static_cast<uint32_t>(cycles);
}

// Clears the pending kick and its buffered bytes along with the busy bit, so no partial packet
// leaks into the next program.
void mqvuStopVu1() {
    MqvuLayer& layer = mqvuLayer();
    if (!layer.initialised) return;
    layer.vu1.xgkickEnable = 0;
    mqvuClearKickBuffer();
    vpuStat() &= ~kVpuStatVu1Busy;
}

bool mqvuIsVu1Busy() {
    return (vpuStat() & kVpuStatVu1Busy) != 0;
}

uint32_t mqvuVu1StatusBits() {
    return vpuStat() & kVpuStatVu1Bits;
}

// Just stored for the calling thread; it reaches VU0's register at the next run, cut down to the
// enable bits.
void mqvuSetVuControl(uint32_t fbrst) {
    mqvuThreadLocals().vuControlWord = fbrst;
}

void mqvuSetTops(uint32_t top, uint32_t itop) {
    constexpr uint32_t kTopMask = 0x3FF;
    MqvuVifRegisters& vif1 = mqvuLayer().vif1;
    vif1.top.value = top & kTopMask;
    vif1.itop.value = itop & kTopMask;
}

void mqvuWriteVu1Micro(uint32_t offset, const uint8_t* src, uint32_t length) {
    offset &= kMqvuVu1MemorySize - 1;
    const uint32_t total = std::min(length, kMqvuVu1MemorySize);
    // A write past the end wraps to the start: 16 bytes at 0x3FF8 put 8 there and 8 at offset 0.
    // Length beyond the memory size is dropped.
    const uint32_t first = std::min(total, kMqvuVu1MemorySize - offset);
    mqvuPatchVu1Micro(offset, src, first);
    mqvuPatchVu1Micro(0, src + first, total - first);
}

// The range must lie inside micro memory, as no wrapping is done here. Identical bytes return
// early, which keeps the compiled programs for them valid.
void mqvuPatchVu1Micro(uint32_t offset, const uint8_t* src, uint32_t length) {
    if (length == 0) return;
    uint8_t* const target = mqvuLayer().vu1Micro + offset;
    if (std::memcmp(target, src, length) == 0) return;
    std::memcpy(target, src, length);
    if (const auto changed = mqvuLayer().units.hooks.recVuClearRange) changed(offset, length);
}

// Writes no memory; it reports the range as changed so the recompiler can act on it.
void mqvuClearVu1Micro(uint32_t addr, uint32_t length) {
    MqvuLayer& layer = mqvuLayer();
    if (!layer.initialised) return;
    if (const auto changed = layer.units.hooks.recVuClearRange) changed(addr & (kMqvuVu1MemorySize - 1), length);
}

void mqvuLoadMxcsr(const uint32_t* word) {
    _mm_setcsr(*word);
}

void mqvuSaveHostMxcsr(uint32_t mxcsr) {
    mqvuThreadLocals().hostMxcsr = mxcsr;
}

void mqvuRaiseEeInterrupt(uint32_t bit) {
    // The bit number is taken modulo 32, which keeps the shift defined: 33 sets bit 1.
    mqvuThreadLocals().eeInterruptStatus |= 1u << (bit % 32);
}
