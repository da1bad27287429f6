#pragma once

// The VU micro-program recompiler's own interface, shared by its source files and reached by its tests:
// the per-VU objects, the program table and its search, the state memo, the dispatchers and run control, the
// generated pipeline-state routines, the register allocator, the clamped SSE operation tables, the upper-op
// support routines, the FMAC compile forms and the block compiler's entry.
//
// Compiled code keeps fixed host registers: xmm15 holds Q and P (lanes: Q, other Q instance, P, other P
// instance); xmm0, xmm1, eax and ecx are scratch; r12d-r15d hold the four status-flag instances; rax carries
// computed jump targets; rcx and rdx carry the two call arguments; rbx holds the emitter's base address.
// Everything runs on the one thread that runs VU1 through the layer; nothing here locks.

#include <cstdint>

#include "common/emitter/Emitter.h"
#include "vu/VuRecRecords.h"
#include "vu/VuRecRegAlloc.h"

// ---------------------------------------------------------------------------------------------------------
// Per-VU objects and log lines

VuProgramCache& recVuProgramCache(uint32_t vu);
// The VU's register block: VU0's through the calling thread's pointer, VU1's.
VuUnitState& recVuRegisters(uint32_t vu);
// VPU_STAT, in VU0's register block.
uint32_t& recVuVpuStat();

// A developer-level log line in a colour (5 for VU0, 6 for VU1 program lines, 2 for analysis notes).
void ConsoleDevColorf(int32_t color, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------------------------------------
// Program table and search

// The dispatcher's search for the program at the stored start PC and the block at `startPc`.
const uint8_t* recVuLocateProgram(VuProgramCache& vu, uint32_t startPc, uint32_t cycles);
// A register jump's search: the target becomes the start PC; the source block's target cache remembers it.
const uint8_t* recVuJumpSearch(VuProgramCache& vu, uint32_t targetPc, VuCompiledBlock* from);
extern "C" __attribute__((ms_abi)) const uint8_t* recVuJumpSearch0(uint32_t targetPc, VuCompiledBlock* from);
extern "C" __attribute__((ms_abi)) const uint8_t* recVuJumpSearch1(uint32_t targetPc, VuCompiledBlock* from);

// The block set of `program` at byte address `pc`, made empty when missing.
VuBlockSet& recVuBlockSetAt(VuCompiledProgram& program, uint32_t pc);
// The block of the set entered with `state`, or null.
VuCompiledBlock* recVuSearchBlockSet(VuProgramCache& vu, VuBlockSet& set, const VuPipelineState& state);
// The block compiler registers a finished block: the matching node already in the set, or a new node that
// takes the candidate's fields.
VuCompiledBlock* recVuFindOrAddBlock(VuBlockSet* blockSet, VuProgramCache* vu, VuCompiledBlock* candidate);
// Every range of the program holds the same bytes in `image` as in its snapshot (no ranges: any image).
bool recVuProgramMatches(const VuCompiledProgram& program, const uint8_t* image);
// Forgets the slot references after a micro-memory change; programs and code stay.
void recVuInvalidate(VuProgramCache& vu);
// At an E-bit end: the next run starts from a clean pipeline, unless the table was invalidated since.
extern "C" __attribute__((ms_abi)) void recVuResetLastState0();
extern "C" __attribute__((ms_abi)) void recVuResetLastState1();
// Frees a program with its block sets, blocks, target caches and ranges.
void recVuFreeProgram(VuProgramCache& vu, VuCompiledProgram* program);

// ---------------------------------------------------------------------------------------------------------
// VU1 program state memo

struct VuMemoKey {
    uint64_t low;
    uint64_t high;
    friend bool operator==(const VuMemoKey&, const VuMemoKey&) = default;
};
enum class VuHashForm : uint8_t { Aes, Scalar };

// The 128-bit content hash of the 16 KiB micro-memory image, in its two forms.
void recVuHashMicro128(VuMemoKey* out, const uint8_t* image);  // needs AES-NI
VuMemoKey recVuHashMicroScalar(const uint8_t* image);
bool recVuCpuHasAes();  // CPUID leaf 1, ECX bit 25
VuHashForm recVuChooseHashForm(bool cpuHasAes, bool forceScalar);
// The form this process uses, chosen on first use from the processor and the layer's memo options.
VuHashForm recVuHashForm();
VuMemoKey recVuHashMicro(const uint8_t* image);

struct VuMemoPair {
    uint16_t slot;
    VuCompiledProgram* program;
};
struct VuMemoEntry {
    std::vector<VuMemoPair> pairs;  // sorted by slot, one per slot
    uint8_t* savedWritePtr = nullptr;
};

// The memo's map from content hash to entry: chained buckets, a power-of-two count from 8 and a load factor
// of at most 1.
class VuMemoMap {
public:
    VuMemoMap();
    ~VuMemoMap();
    VuMemoMap(const VuMemoMap&) = delete;
    VuMemoMap& operator=(const VuMemoMap&) = delete;

    VuMemoEntry* find(const VuMemoKey& key);
    VuMemoEntry& insert(const VuMemoKey& key);  // the key must not be present
    void clear();
    size_t size() const { return m_size; }
    size_t bucketCount() const { return m_buckets.size(); }
    static size_t bucketOf(const VuMemoKey& key, size_t bucketCount);

private:
    struct Node {
        VuMemoKey key;
        VuMemoEntry entry;
        Node* next;
    };
    void rehash(size_t bucketCount);
    std::vector<Node*> m_buckets;
    size_t m_size = 0;
};

struct VuProgramStateMemo {
    static constexpr size_t kMaxEntries = 65'536;
    explicit VuProgramStateMemo(const MqvuStateMemoOptions& options)
        : enabled(options.enabled), verify(options.verify) {
        scratch.reserve(kVuMaxPcSlots);
    }
    bool enabled = true;
    bool verify = false;
    VuMemoMap entries;
    VuMemoEntry* last = nullptr;
    uint8_t* recordedWritePtr = nullptr;
    int32_t recordedProgramCount = 0;
    std::vector<VuMemoPair> scratch;
};
// The one memo, its switches read from the layer's memo options on first use.
VuProgramStateMemo& recVuStateMemo();

// ---------------------------------------------------------------------------------------------------------
// Dispatchers, run control and the generated state routines

void recVuGenDispatcher(VuProgramCache& vu);
extern "C" __attribute__((ms_abi)) const uint8_t* recVuEnterThunk0(uint32_t startPc, uint32_t cycles);
extern "C" __attribute__((ms_abi)) const uint8_t* recVuEnterThunk1(uint32_t startPc, uint32_t cycles);
extern "C" __attribute__((ms_abi)) void recVu0AfterRun();
extern "C" __attribute__((ms_abi)) void recVu1AfterRun();
// The full reset: dispatchers and state routines generated anew at the window start, all programs freed.
void recVuResetCache(VuProgramCache& vu);
void recVuFreePrograms(VuProgramCache& vu);

// The wide forms use 32-byte registers (AVX2 compare, AVX copy); the reset picks them by the start-up level.
void recVuEmitStateComparer(VuProgramCache& vu, bool wide);
void recVuEmitStateCopier(VuProgramCache& vu, bool wide);

// ---------------------------------------------------------------------------------------------------------
// Block compiler

// Compiles the block at byte address `startPc` entered with `entry`, registered in the current program's
// block set of startPc / 8, and returns its first code byte.
//
// Instructions are not translated here: the block ends the program where it starts. It stores the start as
// TPC, clears the VU's busy bit and leaves through the exit tail.
const uint8_t* recVuCompileBlock(VuProgramCache& vu, uint32_t startPc, const VuPipelineState& entry);

// Test switches of the block: cycles it takes off cyclesLeft, and bytes of code space it fills past its end.
struct VuBlockTestSwitches {
    int32_t cycles = 0;
    uint64_t paddingBytes = 0;
};
VuBlockTestSwitches& recVuBlockTestSwitches();

// ---------------------------------------------------------------------------------------------------------
// Upper-op support routines

// Fields of the op word being compiled.
inline int recVuDestMask(uint32_t code) {
    return (code >> 21) & 0xF;  // x 8, y 4, z 2, w 1
}
inline int recVuFd(uint32_t code) {
    return (code >> 6) & 0x1F;
}
inline int recVuFs(uint32_t code) {
    return (code >> 11) & 0x1F;
}
inline int recVuFt(uint32_t code) {
    return (code >> 16) & 0x1F;
}
inline int recVuBroadcast(uint32_t code) {
    return code & 3;
}
inline bool recVuSingleLane(int xyzw) {
    return xyzw == 8 || xyzw == 4 || xyzw == 2 || xyzw == 1;
}
VuInstructionInfo& recVuCurrentPair(VuProgramCache& vu);

// Pass-0 bookkeeping of VF use: reads raise the pair's stall to the components' pending counts, writes enter
// their latency. VF0 is never analysed.
void recVuNoteVfRead(VuProgramCache& vu, VuVfUse& use, int reg, int xyzw);
void recVuNoteVfWrite(VuProgramCache& vu, int reg, int xyzw, int latency);

// FTOI/ITOF bodies; scale null for FTOI0/ITOF0.
void recVuFtoi(VuProgramCache& vu, int pass, const float* scale);
void recVuItof(VuProgramCache& vu, int pass, const float* scale);
// The four scales of FTOI0/4/12/15 and ITOF0/4/12/15 (entry 0 null).
const float* recVuFtoiScale(int which);
const float* recVuItofScale(int which);

void recVuClampOverflow(VuProgramCache& vu, EmitterReg reg, int xyzw, bool extraClamp);
void recVuClampSigned(VuProgramCache& vu, EmitterReg reg, int xyzw, bool extraClamp);
// Whether a register's value may need clamping: xmm15 always; not a copy of VF0, nor the I register while
// I-bit immediates are embedded (they were clamped when compiled).
bool recVuNeedsClamp(VuProgramCache& vu, EmitterReg reg);

void recVuLoadVf(EmitterReg reg, EmitterMemRef mem, int xyzw);
void recVuStoreVf(EmitterReg reg, EmitterMemRef mem, int xyzw, bool laneZero);
void recVuMergeLanes(EmitterReg dst, EmitterReg src, int xyzw, bool laneZero);

void recVuFlagsFromResult(VuProgramCache& vu, EmitterReg result, EmitterReg temp1, EmitterReg temp2, bool laneZero);
void recVuNoteFmacOperands(VuProgramCache& vu, int form, bool toAcc, bool noFlags);
void recVuFtOperand(VuProgramCache& vu, EmitterReg& ft, EmitterReg& ftTemp, int form, int clampType);

// The status-flag instance registers r12d-r15d.
inline EmitterReg recVuStatusReg(int instance) {
    return EmitterReg{4, 12 + (instance & 3)};
}

// ---------------------------------------------------------------------------------------------------------
// Clamped SSE operation tables: two rows (four lanes, lane x), entries 0 ADD, 1 SUB, 2 MUL, 3 MAX, 4 MIN, 5 ADD.

using VuSseOp = void (*)(VuProgramCache& vu, EmitterReg to, EmitterReg from, EmitterReg t1, EmitterReg t2);
struct VuSseOpTables {
    VuSseOp packed[6];
    VuSseOp scalar[6];
};
const VuSseOpTables& vuSseOpTables();

// ---------------------------------------------------------------------------------------------------------
// FMAC compile forms and arithmetic routines

// opCase: 1 register Ft, 2 broadcast component of Ft, 3 I, 4 Q. opType: index into the operation tables.
// clampType: bit 0 Ft, bit 1 Fs, bit 2 ACC.
void recVuFmacBasic(VuProgramCache& vu, int pass, int opCase, int opType, bool isAcc, int clampType);
void recVuFmacAccumulate(VuProgramCache& vu, int pass, int opCase, int opType, int clampType);
void recVuFmacMulAdd(VuProgramCache& vu, int pass, int opCase, int clampType);
void recVuFmacMulSub(VuProgramCache& vu, int pass, int opCase, int clampType);

// Maximum or minimum with the VU's float ordering (sign-magnitude: -0 below +0); t1, t2 may be empty.
void recVuOrderedMaxMin4(VuProgramCache& vu, EmitterReg to, EmitterReg from, EmitterReg t1, EmitterReg t2, bool isMin);
void recVuOrderedMaxMin1(VuProgramCache& vu, EmitterReg to, EmitterReg from, EmitterReg t1, bool isMin);
// a = a / b on lane 0, clamped as the VU's clamp settings ask.
void recVuClampedOp(VuProgramCache& vu, EmitterReg a, EmitterReg b, EmitterReg temp);

// The per-component store of the integer store-with-writeback instruction: the first component loads the
// target's address into rcx, each component stores the value register beside it.
class VuComponentStore {
public:
    VuComponentStore(const EmitterMemRef& target, EmitterReg value) : m_target(target), m_value(value) {}
    void store(int componentOffset);

private:
    EmitterMemRef m_target;
    EmitterReg m_value;
    int m_firstOffset = -1;
};
