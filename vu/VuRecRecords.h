#pragma once

// The records of the VU micro-program recompiler: the pipeline state blocks are keyed by, the per-pair
// analysis records, the compiled programs with their block sets, and VuProgramCache, the per-VU recompiler
// object that compiled code addresses by absolute address.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <type_traits>
#include <vector>

#include "ext/mqvu/shim/Mqvu.h"

class VuRegAllocator;
struct VuCompiledBlock;
struct VuRecOpTables;

// ---------------------------------------------------------------------------------------------------------
// Pipeline state and per-pair analysis

// The pipeline state at a block's entry or end (and at the compile position). The first eight bytes are the
// key of the simple block lookup.
struct alignas(16) VuPipelineState {
    uint8_t exactFlags;   // bits 0-2: status, MAC and clip instances must match exactly; bit 3: flag-writer mark
    uint8_t flagCounts;   // bits 2-3 next status instance, 4-5 next MAC instance, 6-7 next clip instance
    uint8_t qWait;        // cycles until the pending Q result is written
    uint8_t pWait;        // the same for P (VU1)
    uint8_t kickWait;     // cycles until a pending delayed XGKICK is performed
    uint8_t delaySlotVi;  // VI written in a branch delay slot, 0 for none
    uint8_t pairMode;     // 0 normal; 1 one pair (E bit in a delay slot); 2 one pair (branch in a delay slot)
    uint8_t rWait;        // cycles until R is written
    uint32_t kickTime;    // cycles since the last data-memory write, for timed XGKICK
    uint8_t spare;
    uint8_t vi15Known;
    uint16_t vi15Value;
    uint8_t viWait[16];   // per VI: cycles until its pending write lands
    uint16_t vfWait[32];  // per VF one 4-bit counter per component: x, y in byte 0 (low, high), z, w in byte 1

    uint64_t key() const {
        uint64_t word;
        std::memcpy(&word, this, sizeof word);
        return word;
    }
};
static_assert(std::is_standard_layout_v<VuPipelineState> && std::is_trivially_copyable_v<VuPipelineState>);
static_assert(sizeof(VuPipelineState) == 96 && alignof(VuPipelineState) == 16);
static_assert(offsetof(VuPipelineState, rWait) == 7 && offsetof(VuPipelineState, kickTime) == 8 &&
              offsetof(VuPipelineState, vi15Value) == 14 && offsetof(VuPipelineState, viWait) == 16 &&
              offsetof(VuPipelineState, vfWait) == 32);

// Bits of the lookup key that the flag-skip setting ignores: the MAC bit of exactFlags and the MAC count of
// flagCounts.
inline constexpr uint64_t kVuSkippedFlagKeyBits = 0x3002;

// Latencies a pair's ops produce, merged into the pipeline state at the end of the pair.
struct VuPairLatency {
    uint16_t upperVf;  // nibbles as in VuPipelineState::vfWait
    uint16_t lowerVf;
    uint8_t upperVfReg;
    uint8_t lowerVfReg;
    uint8_t vi;
    uint8_t viReg;
    uint8_t q, p, r, kick;
};

struct VuFlagUse {
    bool updates;           // the op updates this flag
    bool updatesNonSticky;  // status only: also the non-sticky bits
    uint8_t writeInst;      // instance written
    uint8_t newestInst;     // instance holding the newest value before this pair
    uint8_t readInst;       // instance a lower op reads
    // Status only, under skipUnusedFlags. An update left out still ORs its sticky bits into the newest instance,
    // unless a status reader within three cycles would see them there early: then it keeps an instance.
    bool stickyIntoNewest;
    bool keepsInstance;
};

// A VF an op reads (x..w: 1 per component read) or writes (x..w: the latency of each written component).
struct VuVfUse {
    uint8_t reg;
    uint8_t x, y, z, w;
};
struct VuViUse {
    uint8_t reg;
    bool used;
};
struct VuKnownValue {
    bool known;
    uint32_t value;
};

// The analysis of one instruction pair of the block being compiled, indexed by pair index.
struct VuInstructionInfo {
    uint8_t stall;
    bool illegal;
    bool endsBlock;
    bool inDelaySlot;
    bool lowerFirst;
    bool saveLowerVf;
    bool kickDue;
    uint32_t kickDuePc;
    bool divFlagDue;
    int32_t qRead, qWrite, pRead, pWrite;
    VuFlagUse statusUse, macUse, clipUse;
    bool eBit, iBit, mBit, tBit, dBit;
    VuVfUse upperVfWrite;
    VuVfUse upperVfReads[2];
    VuVfUse lowerVfWrite;
    VuVfUse lowerVfReads[2];
    VuViUse viWrite;
    VuViUse viReads[2];
    VuKnownValue jumpConst;  // source VI of a JR or JALR
    uint32_t branchKind;     // 0 none, 1 B, 2 BAL, 3 IBEQ ... 8 IBNE, 9 JR, 10 JALR
    uint32_t kickTimeHere;
    bool branchHasDelayBranch;
    bool branchInDelaySlot;
    bool lowerSkipped;
    bool isFsset;
    bool dropLowerVf;
    bool saveVi;
    bool readIsBackup, readItBackup;
    bool readsFlags;
    bool writesMemory;
    bool isKick;
    bool kickEndsBlock;     // an XGKICK that may wait for the kick before it: its pair ends the block
    uint32_t cycleInBlock;  // the cycle the pair issues at, counted from the block's start
};

// The write cycles of the four status, MAC and clip instances (-1: never written) and the cycle position
// reached, for one block compile; handed to every exit of the block.
struct VuFlagTimes {
    int32_t status[4];
    int32_t mac[4];
    int32_t clip[4];
    int32_t cycles;
};

// A byte range [start, end) of micro memory a program's code depends on; end -1 marks a range still open.
struct VuCodeRange {
    int32_t start;
    int32_t end;
};

// ---------------------------------------------------------------------------------------------------------
// Programs and blocks

inline constexpr uint32_t kVuMaxPcSlots = 2048;  // 8-byte pairs of VU1's micro memory
inline constexpr uint32_t kVuSnapshotBytes = kMqvuVu1MemorySize;

struct VuCompiledProgram;

struct VuTargetCacheEntry {
    VuCompiledProgram* program;
    const uint8_t* entry;
};

struct alignas(32) VuCompiledBlock {
    VuPipelineState pState;           // the state on entry
    VuPipelineState exitState;        // the state at the block's end, for a register jump
    const uint8_t* entry;             // the block's code
    VuTargetCacheEntry* targetCache;  // kVuMaxPcSlots entries, made on the first register jump; owned
    VuCompiledBlock* next;
};

struct VuBlockLookup {
    VuCompiledBlock* block;
    uint64_t key;  // bytes 0-7 of the block's entry state
};

// The blocks of one program at one PC slot.
struct VuBlockSet {
    VuCompiledBlock* simpleHead = nullptr;
    VuCompiledBlock* simpleTail = nullptr;
    VuCompiledBlock* exactHead = nullptr;
    VuCompiledBlock* exactTail = nullptr;
    std::vector<VuBlockLookup> lookup;  // every block in order of addition, both kinds
    uint32_t simpleCount = 0;
    uint32_t exactCount = 0;
};

struct alignas(64) VuCompiledProgram {
    uint8_t snapshot[kVuSnapshotBytes];    // micro memory as read by the compiler, range by range
    VuBlockSet* blockSets[kVuMaxPcSlots];  // per PC slot; owned
    std::deque<VuCodeRange>* codeRanges;   // newest first; owned
    uint32_t startSlot;
    int32_t number;
};

using VuSlotPrograms = std::deque<VuCompiledProgram*>;  // front: the most recently matched

struct VuStartSlotEntry {
    VuBlockSet* blocks;          // of the current PC slot in `program`
    VuCompiledProgram* program;  // last found for this start slot; null when it must be searched
};

// ---------------------------------------------------------------------------------------------------------
// The per-VU recompiler object

// The generated run entry: (start byte address, cycle budget); returns when the program stops.
using VuRunEntry = void(__attribute__((ms_abi)) *)(uint32_t startPc, uint32_t cycles);
// The generated pipeline-state compare: 0 when the two 96-byte states are equal.
using VuStateCompare = uint32_t(__attribute__((ms_abi)) *)(const VuPipelineState* a, const VuPipelineState* b);

// The state of the block being compiled.
struct VuBlockCompileState {
    uint32_t pcWord;        // word index, wrapped with programMask
    uint32_t startWord;     // the block's first word
    VuPipelineState state;  // at the compile position; the entry state of the block record being built
    VuPairLatency latency;
    uint32_t pendingBranch;  // branch kind a lower op's analysis reports
    uint32_t blockCycles;
    uint32_t pairCount;
    bool skipUnusedFlags;  // the configuration's copy for this compile
    VuKnownValue viConst[16];
    VuCompiledBlock* block;
    VuInstructionInfo pairs[kVuMaxPcSlots];
};

struct alignas(64) VuProgramCache {
    // The four flag instances compiled code rotates through.
    alignas(16) uint32_t statusInstances[4];
    alignas(16) uint32_t macInstances[4];
    alignas(16) uint32_t clipInstances[4];
    alignas(16) uint8_t clampTemp[16];
    VuQuad xmmSave[16];

    uint32_t index;  // 0 VU0, 1 VU1
    uint32_t macroMode;
    uint32_t dataMemBytes;
    uint32_t microMemBytes;
    uint32_t programWords;  // micro memory in 32-bit words
    uint32_t programMask;

    // The program table.
    VuBlockCompileState compile;
    VuSlotPrograms* lists[kVuMaxPcSlots];  // per start slot; owned
    VuStartSlotEntry slotTable[kVuMaxPcSlots];
    VuCompiledProgram* currentProgram;
    int32_t programCount;
    int32_t invalidated;
    uint8_t* writePtr;
    uint8_t* codeStart;
    uint8_t* codeLimit;
    VuPipelineState lastState;

    VuRegAllocator* allocator;  // owned
    uint8_t* cacheBase;

    // Generated by the full reset.
    VuRunEntry startFunc;
    uint8_t* exitFunc;
    uint8_t* startFuncXg;
    uint8_t* exitFuncXg;
    VuStateCompare compareState;
    uint8_t* copyState;
    uint8_t* kickResume;

    uint32_t code;        // the instruction word being compiled
    uint32_t divBits;     // division flags the status flag receives
    uint32_t oldViValue;  // old value of a VI written in a branch delay slot
    uint32_t kickAddress;
    uint32_t branchWord;
    uint32_t delayReturn;
    uint32_t delayTarget;
    uint32_t delayTarget2;
    uint32_t qInstance;
    uint32_t pInstance;
    uint32_t runBudget;
    int32_t cyclesLeft;

    const VuRecOpTables* opTables;  // the translators the block compiler calls
    uint8_t* codeRegionEnd;         // the end of the VU's part of the layer's code memory
    uint64_t programSearches;       // program searches by the run entry and by register jumps, since set-up

    // VU1's XGKICK waits. An XGKICK while the kick before it still sends waits until that one has sent all: the
    // cycle the last kick started at (by kickClock) and, for a kick handed over whole, its quadwords;
    // the cycles the last XGKICK waited; and, set by the exit that leaves compiled code to let the wait pass, what
    // the waiting pair wrote itself (kVuKickStall* bits), which the wait does not bring forward.
    uint32_t kickStartCycle;
    uint32_t kickQwords;
    uint32_t kickClock;  // the cycles compiled code ran, a block's run past its budget and the waits included
    uint32_t kickStall;
    uint32_t kickStallPair;
};
static_assert(std::is_standard_layout_v<VuProgramCache> && std::is_trivially_destructible_v<VuProgramCache>);
static_assert(offsetof(VuProgramCache, statusInstances) < offsetof(VuProgramCache, macInstances) &&
              offsetof(VuProgramCache, macInstances) < offsetof(VuProgramCache, clipInstances) &&
              offsetof(VuProgramCache, clipInstances) < offsetof(VuProgramCache, clampTemp) &&
              offsetof(VuProgramCache, clampTemp) < offsetof(VuProgramCache, xmmSave) &&
              offsetof(VuProgramCache, xmmSave) < offsetof(VuProgramCache, index) &&
              offsetof(VuProgramCache, index) < offsetof(VuProgramCache, macroMode) &&
              offsetof(VuProgramCache, macroMode) < offsetof(VuProgramCache, dataMemBytes) &&
              offsetof(VuProgramCache, dataMemBytes) < offsetof(VuProgramCache, microMemBytes) &&
              offsetof(VuProgramCache, microMemBytes) < offsetof(VuProgramCache, programWords) &&
              offsetof(VuProgramCache, programWords) < offsetof(VuProgramCache, programMask) &&
              offsetof(VuProgramCache, programMask) < offsetof(VuProgramCache, compile) &&
              offsetof(VuProgramCache, compile) < offsetof(VuProgramCache, lists) &&
              offsetof(VuProgramCache, lists) < offsetof(VuProgramCache, slotTable) &&
              offsetof(VuProgramCache, slotTable) < offsetof(VuProgramCache, currentProgram) &&
              offsetof(VuProgramCache, currentProgram) < offsetof(VuProgramCache, programCount) &&
              offsetof(VuProgramCache, programCount) < offsetof(VuProgramCache, invalidated) &&
              offsetof(VuProgramCache, invalidated) < offsetof(VuProgramCache, writePtr) &&
              offsetof(VuProgramCache, writePtr) < offsetof(VuProgramCache, codeStart) &&
              offsetof(VuProgramCache, codeStart) < offsetof(VuProgramCache, codeLimit) &&
              offsetof(VuProgramCache, codeLimit) < offsetof(VuProgramCache, lastState) &&
              offsetof(VuProgramCache, lastState) < offsetof(VuProgramCache, allocator) &&
              offsetof(VuProgramCache, allocator) < offsetof(VuProgramCache, cacheBase) &&
              offsetof(VuProgramCache, cacheBase) < offsetof(VuProgramCache, startFunc) &&
              offsetof(VuProgramCache, startFunc) < offsetof(VuProgramCache, exitFunc) &&
              offsetof(VuProgramCache, exitFunc) < offsetof(VuProgramCache, startFuncXg) &&
              offsetof(VuProgramCache, startFuncXg) < offsetof(VuProgramCache, exitFuncXg) &&
              offsetof(VuProgramCache, exitFuncXg) < offsetof(VuProgramCache, compareState) &&
              offsetof(VuProgramCache, compareState) < offsetof(VuProgramCache, copyState) &&
              offsetof(VuProgramCache, copyState) < offsetof(VuProgramCache, kickResume) &&
              offsetof(VuProgramCache, kickResume) < offsetof(VuProgramCache, code) &&
              offsetof(VuProgramCache, code) < offsetof(VuProgramCache, divBits) &&
              offsetof(VuProgramCache, divBits) < offsetof(VuProgramCache, oldViValue) &&
              offsetof(VuProgramCache, oldViValue) < offsetof(VuProgramCache, kickAddress) &&
              offsetof(VuProgramCache, kickAddress) < offsetof(VuProgramCache, branchWord) &&
              offsetof(VuProgramCache, branchWord) < offsetof(VuProgramCache, delayReturn) &&
              offsetof(VuProgramCache, delayReturn) < offsetof(VuProgramCache, delayTarget) &&
              offsetof(VuProgramCache, delayTarget) < offsetof(VuProgramCache, delayTarget2) &&
              offsetof(VuProgramCache, delayTarget2) < offsetof(VuProgramCache, qInstance) &&
              offsetof(VuProgramCache, qInstance) < offsetof(VuProgramCache, pInstance) &&
              offsetof(VuProgramCache, pInstance) < offsetof(VuProgramCache, runBudget) &&
              offsetof(VuProgramCache, runBudget) < offsetof(VuProgramCache, cyclesLeft) &&
              offsetof(VuProgramCache, cyclesLeft) < offsetof(VuProgramCache, opTables));
static_assert(offsetof(VuProgramCache, lastState) % 16 == 0 && offsetof(VuProgramCache, statusInstances) % 16 == 0);

// The constants of each VU.
struct VuUnitConstants {
    uint32_t memoryBytes;   // data and micro memory each
    uint32_t startSlots;    // start PC / 8
    uint32_t startPcLimit;  // highest start PC without a warning
    uint32_t startPcMask;   // pair-aligned mask of a start PC
    uint64_t windowStart;   // code window, as offsets of the layer's code memory map
    uint64_t windowEnd;
    uint32_t busyBit;         // in VPU_STAT of VU0's register block
    uint32_t eeInterruptBit;  // raised at an interrupt end
    int32_t logColor;
};
inline constexpr VuUnitConstants kVuUnitConstants[2] = {
    {0x1000, 512, 0xFFF, 0xFF8, 0x700'0000, 0xB00'0000, 0x1, 6, 5},
    {0x4000, 2048, 0x3FFF, 0x3FF8, 0xB00'0000, 0xF00'0000, 0x100, 7, 6},
};
inline constexpr uint64_t kVuCodeSlackBytes = 0x30'0000;  // room left past each cache's end

// VuProgramCache::kickStallPair: the waiting pair's upper VF destination (bits 0-4) and its lanes (bits 8-11, x
// in bit 11), and the flags it wrote.
inline constexpr uint32_t kVuKickStallMark = 0x8000'0000;
inline constexpr uint32_t kVuKickStallStatus = 1u << 16, kVuKickStallMac = 1u << 17, kVuKickStallClip = 1u << 18;
