#pragma once

// The VU micro-program recompiler's own interface, shared by its source files and reached by its tests:
// the per-VU objects, the program table and its search, the state memo, the dispatchers and run control, the
// generated pipeline-state routines, the register allocator, the clamped SSE operation tables, the upper-op
// support routines, the FMAC compile forms, the opcode tables, and the block compiler with its analysis,
// timing, branch ends, exits and XGKICK sequences.
//
// Compiled code keeps fixed host registers: xmm15 holds Q and P (lanes: Q, other Q instance, P, other P
// instance); xmm0, xmm1, eax and ecx are scratch; r12d-r15d hold the four status-flag instances; rax carries
// computed jump targets; rcx and rdx carry the two call arguments; rbx holds the emitter's base address.
// Everything runs on the one thread that runs VU1 through the layer; nothing here locks.

#include <cstdint>
#include <vector>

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
// Opcode tables

// The passes a translator is called in.
inline constexpr int kVuPassAnalysis = 0;
inline constexpr int kVuPassCode = 1;
inline constexpr int kVuPassLog = 2;
inline constexpr int kVuPassFlags = 3;

// A translator: called with the word in `code` and the compile position on it.
using VuOpTranslator = void (*)(VuProgramCache& vu, int pass);

// The decode tables, one set for both VUs. Upper: by bits 0-5, then (0x3C-0x3F) by bits 6-10. Lower: by
// bits 25-31, then (0x40) by bits 0-5, then (0x40 0x3C-0x3F) by bits 6-10. The first-level slots of the
// deeper levels hold the dispatchers below.
struct VuRecOpTables {
    VuOpTranslator mVU_UpperTable[64];
    VuOpTranslator mVU_UpperTable3C[32];
    VuOpTranslator mVU_UpperTable3D[32];
    VuOpTranslator mVU_UpperTable3E[32];
    VuOpTranslator mVU_UpperTable3F[32];
    VuOpTranslator mVU_LowerTable[128];
    VuOpTranslator mVU_LowerTable40[64];
    VuOpTranslator mVU_LowerTable40_3C[32];
    VuOpTranslator mVU_LowerTable40_3D[32];
    VuOpTranslator mVU_LowerTable40_3E[32];
    VuOpTranslator mVU_LowerTable40_3F[32];
};

// The recompiler's tables: every instruction slot holds its translator (VuRecOps.h), NOP the empty
// noOperation and every unassigned slot mVU_Unknown. A VU's object reaches them through its opTables pointer.
const VuRecOpTables& vuRecOpTables();
void noOperation(VuProgramCache& vu, int pass);

// The dispatchers of the deeper levels; they read `code` again and call the entry of their table.
void mVU_Upper3C(VuProgramCache& vu, int pass);
void mVU_Upper3D(VuProgramCache& vu, int pass);
void mVU_Upper3E(VuProgramCache& vu, int pass);
void mVU_Upper3F(VuProgramCache& vu, int pass);
void mVU_Lower40(VuProgramCache& vu, int pass);
void mVU_Lower40_3C(VuProgramCache& vu, int pass);
void mVU_Lower40_3D(VuProgramCache& vu, int pass);
void mVU_Lower40_3E(VuProgramCache& vu, int pass);
void mVU_Lower40_3F(VuProgramCache& vu, int pass);

// The translator of the upper (lower) word in `code`, through the VU's tables.
void recVuRunUpperOp(VuProgramCache& vu, int pass);
void recVuRunLowerOp(VuProgramCache& vu, int pass);

// ---------------------------------------------------------------------------------------------------------
// Block compiler

// Upper-word control bits.
inline constexpr uint32_t kVuIBit = 0x8000'0000;
inline constexpr uint32_t kVuEBit = 0x4000'0000;
inline constexpr uint32_t kVuMBit = 0x2000'0000;
inline constexpr uint32_t kVuDBit = 0x1000'0000;
inline constexpr uint32_t kVuTBit = 0x0800'0000;

// Branch kinds a lower op's analysis reports.
inline constexpr uint32_t kVuBranchB = 1, kVuBranchBal = 2, kVuBranchIbeq = 3, kVuBranchIbne = 8, kVuBranchJr = 9,
                          kVuBranchJalr = 10;

// Compiles the block at byte address `startPc` entered with `entry`: analysis of its pairs, the flag
// instances, the cycle-budget test, then the code of every pair and the block's end. The block is registered
// in the current program's block set of startPc / 8 before its code exists; the result is its first code
// byte. `entry` may be the compile's own current state.
const uint8_t* recVuCompileBlock(VuProgramCache& vu, uint32_t startPc, const VuPipelineState& entry);
// Opens (isStart) or closes, at byte address `pc`, a range of micro memory the current program depends on.
void recVuTrackRange(VuProgramCache& vu, int32_t pc, bool isStart);
// Pass-2 code of the pair at pcWord (its lower word on entry, its upper word on return).
void recVuCompilePair(VuProgramCache& vu);
// Binds the registers the block's first pairs read, keeping 3 xmm and 1 general register free.
void recVuPreloadRegisters(VuProgramCache& vu, uint32_t steps);

// The compile position: pcWord wraps with the VU's programMask and `code` follows it.
uint32_t recVuMicroWord(const VuProgramCache& vu, uint32_t word);
void recVuSetPcWord(VuProgramCache& vu, uint32_t word);
void recVuStepPcWord(VuProgramCache& vu, int32_t words);
inline uint32_t recVuPairAddress(uint32_t word) {
    return word / 2 * 8;
}
// The analysis record of the pair holding `word`.
VuInstructionInfo& recVuPairAt(VuProgramCache& vu, uint32_t word);
// The byte target of the branch whose lower word is at `lowerWord`: the 11-bit immediate counts pairs from
// the delay slot.
uint32_t recVuBranchTarget(const VuProgramCache& vu, uint32_t lowerWord);
// The divide-flag merge of a pair with divFlagDue: the division flags enter the status instance it writes.
void recVuApplyDivideFlag(VuProgramCache& vu);
// The memory operand of an absolute address.
inline EmitterMemRef recVuAt(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

// ---------------------------------------------------------------------------------------------------------
// Micro-program analysis

// Follows the control flow from byte address `startPc` for up to four pairs past the first flag write (both
// ways at conditional branches) and ORs into the current exactFlags the flags the code there reads.
void recVuScanFlagReaders(VuProgramCache& vu, uint32_t startPc, uint32_t count, uint32_t found,
                          std::vector<uint32_t>& visited);
// A conditional branch's VI operand written by a pair just before it: that pair keeps the old value.
void recVuFindRecentViWriter(VuProgramCache& vu, int viRegister, bool& infoFlag);
// The I immediate of a pair with the I bit, stored into VI 21.
void recVuStoreIImmediate(VuProgramCache& vu);
// A pair whose lower op must be compiled before its upper op.
void recVuCompileLowerFirst(VuProgramCache& vu);

// ---------------------------------------------------------------------------------------------------------
// Pipeline timing and flag instances

void recVuAdvanceCycles(VuProgramCache& vu, int n);
void recVuSettlePair(VuProgramCache& vu);
void recVuTidyEndState(VuProgramCache& vu);
// Which instance each pair of the block writes and reads; the times of the instances at the block's end.
void recVuAssignFlagInstances(VuProgramCache& vu, VuFlagTimes& times);
// The block's first code: it leaves at the block's start while no cycle of the budget is left.
void recVuEmitBudgetCheck(VuProgramCache& vu, VuFlagTimes& times);
void recVuBranchFlagLookahead(VuProgramCache& vu);
void recVuScanFlagReadersAt(VuProgramCache& vu, uint32_t pc);
// The instance with the latest write time not above `cycles`, lower index on ties; 0 when none.
int recVuPickFlagInstance(const int32_t times[4], int32_t cycles);
int recVuSortFlagInstances(const int32_t times[4], int32_t cycles, int32_t out[4]);
// Before another block is entered: every block starts with the same instance numbering.
void recVuPrepareBranch(VuProgramCache& vu, VuFlagTimes& times);

// ---------------------------------------------------------------------------------------------------------
// Branches, jumps and block linking

void recVuUncondBranchEnd(VuProgramCache& vu, VuFlagTimes& times);
void recVuRegisterJump(VuProgramCache& vu, VuFlagTimes& times);
void recVuJumpViaSearch(VuProgramCache& vu, VuFlagTimes& times, bool evil);
// A jump to the block at `targetPc` for the current state, compiled right here when there is none.
void recVuLinkBlock(VuProgramCache& vu, uint32_t targetPc);
// For B, BAL and IBEQ-IBNE: a branch to the pair right after its delay slot without a link register (and not
// itself in a delay slot) is compiled as nothing; true then.
bool recVuBranchShortcut(VuProgramCache& vu, int pass, int kind, int link);
// The code part of JR and JALR: the target byte address into the branch word it belongs in.
void recVuJumpTargetCode(VuProgramCache& vu);

// ---------------------------------------------------------------------------------------------------------
// Conditional ends, D/T-bit stops and the timed XGKICK transfer

// The end of a block whose branch is IBEQ-IBNE; cc is the x86 condition under which it is taken when
// branchWord is compared with 0.
void recVuIntBranchEnd(VuProgramCache& vu, VuFlagTimes& times, int cc);
// The target words of a conditional branch with a branch in its delay slot, or in one; eax holds the
// comparison.
void recVuDelaySlotBranchWords(VuProgramCache& vu, int cc);
// The test that opens a stop on a D or T bit: TEST of the bit's enable in FBRST and a forward JZ over the
// stop, then the bit's stop flag in VPU_STAT and the interrupt request in the VU's flags word. The caller emits
// the stop and lands the jump.
enum class VuStopBit : uint8_t { D, T };
EmitterPendingJump recVuEmitStopTest(VuProgramCache& vu, VuStopBit bit);
// The exit of a stop on an enabled D or T bit; the compile goes on afterwards with the state it had.
void recVuEmitDtStop(VuProgramCache& vu, VuFlagTimes& times, int mode);
// Moves XGKICK data of VU1 in step with the cycles the program ran (all of the kick with flush).
extern "C" __attribute__((ms_abi)) void recVuXgkickTimedTransfer(bool flush);

// ---------------------------------------------------------------------------------------------------------
// Program exit and XGKICK sequences

// Modes: 0 budget stop or M-bit exit, 1 end of the program, 2 end whose caller stores TPC and jumps itself,
// 3 M-bit exit on a branch whose caller jumps.
void recVuEmitExit(VuProgramCache& vu, VuFlagTimes& times, int mode);
// The exit sequence shared with the D/T stop, which writes registers back without forgetting them, keeps the
// pair's analysis and restores the compile state afterwards.
void recVuEmitExitForm(VuProgramCache& vu, VuFlagTimes& times, int mode, bool dtStop);
// Sends the GS packet run at quadword `address` of VU1 data memory at once.
extern "C" __attribute__((ms_abi)) void recVuXgkickNow(uint32_t address);
// The delayed XGKICK: a call of `callee` with the kick address, around the caller-saved registers.
void recVuEmitDelayedKick(VuProgramCache& vu, const void* callee = reinterpret_cast<const void*>(&recVuXgkickNow));
// The timed XGKICK step for a pair whose kick time is `kickTime`.
void recVuEmitTimedKickStep(VuProgramCache& vu, uint32_t kickTime, bool flush);
// Before an XGKICK of VU1 starts its kick: the kick before it sends the rest, and the program waits as long as
// that takes (two cycles a quadword, as the interpreter charges); `pairCycle` is the XGKICK's cycle by
// kickClock. The wait goes into VU1's cycle counter, kickClock and kickStall.
extern "C" __attribute__((ms_abi)) void recVuXgkickBeforeKick(uint32_t pairCycle);
// A run that left compiled code for an XGKICK's wait: the state the next block is entered with, Q, P and the
// saved flag instances move on by the cycles waited, but for what the waiting pair wrote itself.
void recVuApplyKickStall(VuProgramCache& vu);

// The frame around a call out of compiled code: the caller-saved registers that hold VU values are kept on
// the stack, rsp stays 16-byte aligned and 32 bytes of shadow space are reserved. The call is emitted between
// construction and destruction.
class VuCallerSavedSpill {
public:
    explicit VuCallerSavedSpill(VuProgramCache& vu);
    ~VuCallerSavedSpill();
    VuCallerSavedSpill(const VuCallerSavedSpill&) = delete;
    VuCallerSavedSpill& operator=(const VuCallerSavedSpill&) = delete;

private:
    int m_pushed[7];
    int m_pushedCount = 0;
    int m_saved[6];
    int m_savedCount = 0;
    int32_t m_frameBytes = 0;
};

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
// Stores the VU's status register (VI16) made from status instance `instance` (clobbers eax and ecx).
void recVuStoreStatusWord(VuProgramCache& vu, int instance);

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
