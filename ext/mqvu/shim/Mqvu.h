#pragma once

// The mqvu layer: the door through which the runtime runs VU1 micro programs on the VU units. It owns the
// register blocks of both vector units, VU1's micro and data memories, the VIF register blocks the units read,
// a private EE register block, the one block of executable memory both recompilers place their code in, and
// the kick buffer of the XGKICK path. It is a set of free functions over one static instance of that state and
// a few thread-locals; it takes no locks, and one thread at a time drives it.
//
// The units are handed to it (mqvuInstallUnits): the layer reaches them only through the BaseVUmicroCPU
// operations and the recompiler hooks of that record. Every entry but mqvuInit does nothing while the layer
// is not initialised (as each says); the layer's own diagnostic lines go to standard error with "[mqvu]".

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// ---------------------------------------------------------------------------------------------------------
// Units

// The interface of the four execution units (the VU0 and VU1 interpreters and recompilers), in slot order.
class BaseVUmicroCPU {
public:
    BaseVUmicroCPU(int32_t unitIndex, bool isInterpreter) : m_unitIndex(unitIndex), m_isInterpreter(isInterpreter) {}
    virtual ~BaseVUmicroCPU() = default;
    BaseVUmicroCPU(const BaseVUmicroCPU&) = delete;
    BaseVUmicroCPU& operator=(const BaseVUmicroCPU&) = delete;

    virtual const char* ShortTag() const = 0;     // "intVU0", "mVU1", ...
    virtual const char* DisplayName() const = 0;  // "VU0 Interpreter", "microVU1 Recompiler", ...
    virtual size_t CodeCacheBytes() const = 0;
    virtual void Release() = 0;  // frees compiled programs and allocations
    virtual void ResetUnit() = 0;
    virtual void SetEntryPc(uint32_t bytePc) = 0;
    // Runs from TPC while the VU's busy bit in VPU_STAT is set, for at most about `cycles` cycles.
    virtual void RunCycles(uint32_t cycles) = 0;
    virtual void StepOne() = 0;
    // Makes the next run look up or compile the program for the current micro-memory contents anew.
    virtual void InvalidateRange(uint32_t addr, uint32_t size) = 0;
    virtual void ContinueKick() = 0;  // resumes a pending XGKICK of a busy VU1

    // An entry of the EE recompiler's block path; it is not provided and ends the process.
    static void ExecuteBlockJIT();

protected:
    int32_t m_unitIndex;   // 0 or 1
    bool m_isInterpreter;  // the layer reads neither field
};

// The recompiler services the layer calls, besides the unit operations.
struct MqvuRecompilerHooks {
    void (*recVuInitUnit0)() = nullptr;  // set up VU0's recompiler state over code memory from 0x7000000
    void (*recVuInitUnit1)() = nullptr;  // the same for VU1, from 0xB000000
    void (*recVuSetCacheEnd)(uint32_t vu, uint8_t* end) = nullptr;
    void (*recVuCacheUsage)(uint32_t vu, uint64_t& usedBytes, uint32_t& programs) = nullptr;
    // Called after every change of VU1 micro memory: compiled programs no longer match the old contents.
    void (*recVuClearRange)(uint32_t offset, uint32_t length) = nullptr;
    void (*recVuClearStateMemo)() = nullptr;  // empties VU1's program-state memo
};

struct MqvuUnit {
    BaseVUmicroCPU* unit = nullptr;
    bool available = false;  // false for a unit that exists only as a seam: a configuration selecting it is refused
};

struct MqvuUnits {
    MqvuUnit interpVu0, interpVu1, recMicroVu0, recMicroVu1;
    MqvuRecompilerHooks hooks;
};

// Hands the units and hooks to the layer; they must outlive its use. Takes effect at the next mqvuInit.
void mqvuInstallUnits(const MqvuUnits& units);

// ---------------------------------------------------------------------------------------------------------
// Configuration

// Receives one complete GS packet (GIFtags up to one with EOP; a multiple of 16 bytes) and the VU1 data-memory
// quadword (0..1023) it starts at. Called on the thread running VU1 with that thread's host MXCSR loaded; the
// data is valid only during the call.
using MqvuGsPacketSink = void (*)(void* user, const uint8_t* data, uint32_t size, uint32_t startQword);

struct MqvuConfig {
    bool vu1Recompiler = true;                // VU1's unit: recMicroVU1, else InterpVU1
    int32_t vu1ClampMode = 0;                 // float clamping level 0..3 (stored limited to that range)
    bool iBitFromMemory = false;              // take I-bit immediates from micro memory at run time
    bool skipUnusedFlags = false;             // leave out flag updates no later instruction reads
    bool xgkickTiming = false;                // spread XGKICK transfers over the program's cycles
    MqvuGsPacketSink gsPacketSink = nullptr;  // null drops packets
    void* gsPacketUser = nullptr;
    bool vu0Recompiler = true;
    int32_t vu0ClampMode = -1;       // negative: VU1's level; above 3: 3
    uint32_t vu1CacheMegabytes = 0;  // 0: 64; else limited to 4..256; read by the first initialisation only
};

struct MqvuClampSwitches {
    bool overflowClamp = false;  // level >= 1
    bool extraClamp = false;     // level >= 2
    bool signClamp = false;      // level >= 3
};

// The units' MXCSR words; all equal, so the recompiled dispatchers never switch MXCSR themselves.
struct MqvuMxcsrWords {
    uint32_t dispatcherMxcsr = 0;  // restored by the dispatchers on exit
    uint32_t spare = 0;
    uint32_t vu0Mxcsr = 0;
    uint32_t vu1Mxcsr = 0;
};

// Round toward zero, flush to zero, denormals are zero, all exceptions masked.
inline constexpr uint32_t kMqvuVuMxcsr = 0xFFC0;

struct MqvuUnitSettings {
    MqvuConfig applied;          // the last configuration, clamp levels as stored
    MqvuClampSwitches clamp[2];  // per VU
    MqvuMxcsrWords mxcsr;
    bool kickCycleAtEnd = false;  // read by the VU1 interpreter at a program's end
    // The VU0 interpreter's cycle-rate adjustment of a run's cycles (signed rate) and the VU-sync switch that
    // limits it to negative rates; nothing sets them, so no run is adjusted.
    int8_t cycleRate = 0;
    uint8_t vuSync = 0;
    BaseVUmicroCPU* currentVu0Unit = nullptr;
    BaseVUmicroCPU* currentVu1Unit = nullptr;
};

// Initialises the layer (code memory, units, configuration) or, when it is initialised, re-applies the
// configuration and resets both program caches if a code-relevant setting changed. False, with the reason in
// `error` when given, when a selected unit is not available or the code memory cannot be had; nothing is set
// up then.
bool mqvuInit(const MqvuConfig& config, std::string* error = nullptr);
void mqvuApplyConfig(const MqvuConfig& config);
void mqvuSetPacketSink(MqvuGsPacketSink sink, void* user);
void mqvuResetVuState();
// Empties the state memo, releases both recompilers, frees the code memory; the layer is then uninitialised
// for every thread. Nothing when not initialised.
void mqvuShutdown();
bool mqvuIsInitialised();
const MqvuUnitSettings& mqvuUnitSettings();

// The XGKICK delivery modes, read once at start-up from MQVU_XGKICK_INPLACE (on unless it begins with '0')
// and MQVU_XGKICK_CHECK (off unless set, non-empty and not beginning with '0') and handed over here.
void mqvuSetXgkickModes(bool inPlace, bool check);

// The switches of the recompiler's VU1 program state memo, read once at start-up from MQVU_STATE_MEMO (on
// unless it begins with '0'), MQVU_STATE_MEMO_VERIFY (off unless set, non-empty and not beginning with '0')
// and MQ_VU_HASH_SCALAR (the scalar content hash when it begins with '1') and handed over here before any VU1
// program runs. The recompiler reads them once, on its first use of the memo.
struct MqvuStateMemoOptions {
    bool enabled = true;
    bool verify = false;
    bool hashScalar = false;
};
void mqvuSetStateMemoOptions(const MqvuStateMemoOptions& options);
const MqvuStateMemoOptions& mqvuStateMemoOptions();

// ---------------------------------------------------------------------------------------------------------
// VU state

union alignas(16) VuQuad {
    float f[4];  // x, y, z, w
    uint32_t u[4];
    int32_t s[4];
};

// The interpreter's pipelines.
struct FmacPipeEntry {
    uint32_t upperReg, lowerReg, flagRegs, upperMask, lowerMask;
    uint64_t startCycle;
    uint32_t latency;
    uint32_t macFlag, statusFlag, clipFlag;
};
struct FdivPending {
    uint32_t enable;
    VuQuad value;  // the Q result
    uint64_t startCycle;
    uint32_t latency;
    uint32_t statusFlag;
};
struct EfuPending {
    uint32_t enable;
    VuQuad value;  // the P result
    uint64_t startCycle;
    uint32_t latency;
};
struct IaluPipeEntry {
    uint32_t regMask;
    uint64_t startCycle;
    uint32_t latency;
};

// VI register numbers of the special registers.
inline constexpr int kViStatus = 16, kViMac = 17, kViClip = 18, kViR = 20, kViI = 21, kViQ = 22, kViP = 23, kViTpc = 26,
                     kViCmsar0 = 27, kViFbrst = 28, kViVpuStat = 29, kViCmsar1 = 31;

// VPU_STAT (in VU0's block) bits of VU1.
inline constexpr uint32_t kVpuStatVu1Busy = 0x100;
inline constexpr uint32_t kVpuStatVu1Bits = 0xFF00;

// The register block of one VU. Generated code and VU0's register window address it by offset, so its layout
// is pinned below.
struct alignas(16) VuUnitState {
    VuQuad vf[32];  // VF00 holds 0, 0, 0, 1.0 after a reset
    VuQuad vi[32];  // low 32 bits used; FBRST and VPU_STAT of the machine live in VU0's block only
    VuQuad acc;
    VuQuad q, p;  // Q and P results not yet visible
    uint32_t unitIndex;
    uint64_t cycle;
    uint32_t flags;  // bit 1: M-bit stop request (VU0); bit 2: interrupt pending
    uint32_t code;
    uint32_t startPc;
    uint32_t branch, branchPc, delayBranchPc;
    bool takeDelayBranch;
    uint32_t ebit;
    uint32_t macFlag, statusFlag, clipFlag;  // flag results not yet visible
    int64_t nextBlockCycles;
    uint8_t* dataMem;
    uint8_t* microMem;
    uint32_t xgkickAddr, xgkickDiff, xgkickSizeRemaining;
    uint64_t xgkickLastCycle;
    uint32_t xgkickCycleCount;
    uint32_t xgkickEnable;  // nonzero while a kick is in progress
    uint32_t xgkickEndPacket;
    uint8_t viBackupCycles;
    uint32_t viOldValue, viRegNumber;
    FmacPipeEntry fmac[4];
    uint32_t fmacReadPos, fmacWritePos, fmacCount;
    FdivPending fdiv;
    EfuPending efu;
    IaluPipeEntry ialu[4];
    uint32_t ialuReadPos, ialuWritePos, ialuCount;
    // The four flag instances compiled code rotates through, saved between runs.
    alignas(16) uint32_t savedStatusInstances[4];
    alignas(16) uint32_t savedMacInstances[4];
    alignas(16) uint32_t savedClipInstances[4];
};

static_assert(std::is_standard_layout_v<VuQuad> && sizeof(VuQuad) == 16);
static_assert(std::is_standard_layout_v<VuUnitState> && std::is_trivially_copyable_v<VuUnitState>);
static_assert(offsetof(VuUnitState, vf) == 0x000 && offsetof(VuUnitState, vi) == 0x200);
static_assert(offsetof(VuUnitState, acc) == 0x400 && offsetof(VuUnitState, q) == 0x410 &&
              offsetof(VuUnitState, p) == 0x420);
static_assert(offsetof(VuUnitState, unitIndex) == 0x430 && offsetof(VuUnitState, cycle) == 0x438 &&
              offsetof(VuUnitState, flags) == 0x440 && offsetof(VuUnitState, code) == 0x444 &&
              offsetof(VuUnitState, startPc) == 0x448);
static_assert(offsetof(VuUnitState, branch) == 0x44C && offsetof(VuUnitState, branchPc) == 0x450 &&
              offsetof(VuUnitState, delayBranchPc) == 0x454 && offsetof(VuUnitState, takeDelayBranch) == 0x458 &&
              offsetof(VuUnitState, ebit) == 0x45C);
static_assert(offsetof(VuUnitState, macFlag) == 0x460 && offsetof(VuUnitState, statusFlag) == 0x464 &&
              offsetof(VuUnitState, clipFlag) == 0x468 && offsetof(VuUnitState, nextBlockCycles) == 0x470);
static_assert(offsetof(VuUnitState, dataMem) == 0x478 && offsetof(VuUnitState, microMem) == 0x480);
static_assert(offsetof(VuUnitState, xgkickAddr) == 0x488 && offsetof(VuUnitState, xgkickDiff) == 0x48C &&
              offsetof(VuUnitState, xgkickSizeRemaining) == 0x490 && offsetof(VuUnitState, xgkickLastCycle) == 0x498 &&
              offsetof(VuUnitState, xgkickCycleCount) == 0x4A0 && offsetof(VuUnitState, xgkickEnable) == 0x4A4 &&
              offsetof(VuUnitState, xgkickEndPacket) == 0x4A8);
static_assert(offsetof(VuUnitState, viBackupCycles) == 0x4AC && offsetof(VuUnitState, viOldValue) == 0x4B0 &&
              offsetof(VuUnitState, viRegNumber) == 0x4B4);
static_assert(sizeof(FmacPipeEntry) == 48 && offsetof(VuUnitState, fmac) == 0x4B8 &&
              offsetof(VuUnitState, fmacReadPos) == 0x578 && offsetof(VuUnitState, fmacWritePos) == 0x57C &&
              offsetof(VuUnitState, fmacCount) == 0x580);
static_assert(sizeof(FdivPending) == 48 && offsetof(VuUnitState, fdiv) == 0x590 && sizeof(EfuPending) == 48 &&
              offsetof(VuUnitState, efu) == 0x5C0);
static_assert(sizeof(IaluPipeEntry) == 24 && offsetof(VuUnitState, ialu) == 0x5F0 &&
              offsetof(VuUnitState, ialuReadPos) == 0x650 && offsetof(VuUnitState, ialuWritePos) == 0x654 &&
              offsetof(VuUnitState, ialuCount) == 0x658);
static_assert(offsetof(VuUnitState, savedStatusInstances) == 0x660 &&
              offsetof(VuUnitState, savedMacInstances) == 0x670 && offsetof(VuUnitState, savedClipInstances) == 0x680 &&
              sizeof(VuUnitState) == 0x690);

// A VIF register block: one register per 16-byte slot, in the hardware's order.
struct MqvuVifRegisters {
    struct Slot {
        uint32_t value;
        uint32_t unused[3];
    };
    Slot stat, fbrst, err, mark, cycle, mode, num, mask, code, itops, base, ofst, tops, itop, top, reserved;
    Slot r[4], c[4];
};
static_assert(offsetof(MqvuVifRegisters, itop) == 0xD0 && offsetof(MqvuVifRegisters, top) == 0xE0 &&
              offsetof(MqvuVifRegisters, r) == 0x100 && sizeof(MqvuVifRegisters) == 0x180);
using MqvuVif1Registers = MqvuVifRegisters;

// The layer's private EE register block, read by the units and the macro-mode translators. The emitter's base
// address is this block + 0x90.
struct alignas(16) MqvuEeRegisters {
    VuQuad gpr[32];  // EE general registers as the macro-mode transfers see them
    uint32_t code;   // the EE instruction word being translated (macro mode)
    uint64_t cycle;  // EE cycle counter
};
static_assert(offsetof(MqvuEeRegisters, code) == 0x200 && offsetof(MqvuEeRegisters, cycle) == 0x208);
inline constexpr uint64_t kMqvuEmitterBaseOffset = 0x90;

// VU0's block, through the calling thread's vu0StatePtr; VU1's block.
VuUnitState& mqvuVu0State();
VuUnitState& mqvuVu1State();
MqvuVifRegisters& mqvuVif0Registers();
MqvuVifRegisters& mqvuVif1Registers();
MqvuEeRegisters& mqvuEeState();

// Per-thread state of the layer.
struct MqvuThreadLocals {
    uint32_t vuControlWord;      // the runtime's FBRST word
    uint32_t eeInterruptStatus;  // EE interrupt bits raised by the units
    VuUnitState* vu0StatePtr;    // every thread starts on the one static VU0 block
    uint32_t hostMxcsr;          // the thread's MXCSR when its thread-locals were first set up
};
MqvuThreadLocals& mqvuThreadLocals();

// ---------------------------------------------------------------------------------------------------------
// Runs

// Starts a VU1 program at `byteAddr` (0xFFFFFFFF continues at TPC) and runs it for about `cycleBudget` cycles;
// a program still busy from before is first run on for up to 3,000,000 cycles, then force-stopped. Returns all
// cycles run; 0, doing nothing, when the layer is not initialised. Runs under the VU's MXCSR and restores the
// caller's on every way out.
uint32_t mqvuStartVu1(uint32_t byteAddr, uint32_t cycleBudget);
// One RunCycles of the current VU1 unit with the program-cache check; returns the VU1 cycles that passed.
uint64_t mqvuRunVu1(uint32_t cycles);
void mqvuStopVu1();
bool mqvuIsVu1Busy();
uint32_t mqvuVu1StatusBits();  // VPU_STAT & 0xFF00
void mqvuSetVuControl(uint32_t fbrst);
void mqvuSetTops(uint32_t top, uint32_t itop);

// ---------------------------------------------------------------------------------------------------------
// Memories

inline constexpr uint32_t kMqvuVu0MemorySize = 0x1000;
inline constexpr uint32_t kMqvuVu1MemorySize = 0x4000;

// Writes at most 16 KiB at offset & 0x3FFF, wrapping at the end of micro memory; only bytes that differ are
// copied, and a change tells the recompiler.
void mqvuWriteVu1Micro(uint32_t offset, const uint8_t* src, uint32_t length);
void mqvuPatchVu1Micro(uint32_t offset, const uint8_t* src, uint32_t length);
// Tells the recompiler that micro memory changed without writing it; nothing when not initialised.
void mqvuClearVu1Micro(uint32_t addr, uint32_t length);
uint8_t* mqvuVu1MicroMem();
uint8_t* mqvuVu1DataMem();

// ---------------------------------------------------------------------------------------------------------
// Services of the units

void mqvuLoadMxcsr(const uint32_t* word);
void mqvuSaveHostMxcsr(uint32_t mxcsr);
// Loads an MXCSR word for the life of the scope and puts back the one it found, also when an exception leaves:
// around mqvuStartVu1, around every run of a unit (the VU's word) and around every packet hand-off (the host's).
class MqvuMxcsrScope {
public:
    explicit MqvuMxcsrScope(uint32_t load) : m_saved(_mm_getcsr()) { _mm_setcsr(load); }
    ~MqvuMxcsrScope() { _mm_setcsr(m_saved); }
    MqvuMxcsrScope(const MqvuMxcsrScope&) = delete;
    MqvuMxcsrScope& operator=(const MqvuMxcsrScope&) = delete;

private:
    uint32_t m_saved;
};
void mqvuRaiseEeInterrupt(uint32_t bit);  // 6 VU0, 7 VU1
// The program-cache check of mqvuRunVu1, for when an exception leaves RunCycles.
void mqvuReportCacheReset();

// ---------------------------------------------------------------------------------------------------------
// Code memory: one read-write-execute block of VU1 size + 64 MiB within 2 GiB of the program image. VU0's cache
// is [base, base + 61 MiB), VU1's [base + 64 MiB, base + 64 MiB + VU1 size - 3 MiB); code compiled during a run
// may run into the 3 MiB beyond each cache end. The last page of VU0's 64 MiB and the page past the block are
// inaccessible, so code that runs further faults.

bool mqvuAllocCodeMemory(uint32_t bytes, std::string* error = nullptr);
uint8_t* mqvuCodeMemoryBase();
size_t mqvuCodeMemorySize();
void mqvuFreeCodeMemory();

struct MqvuSysMemory {
    // Maps the host memory-map offsets 0x7000000 (VU0's region) to 0xF000000, both inclusive, onto the code
    // block (0xB000000 is VU1's region); any other offset ends the process.
    static uint8_t* GetCodePtr(uint64_t offset);
};

// ---------------------------------------------------------------------------------------------------------
// XGKICK path

// Sizes a kick by walking its GIFtags from `offset` in `mem` (wrapping at 16 KiB for path 0, VU1 data memory).
// Returns a byte count, with bit 31 set when the cycle-timed or interpreter kick's tag ends the packet; `limit`
// when reached; 0 after a developer warning, with the kick buffer emptied, when the walk and the buffered bytes
// reach 16 KiB. `unit` is not used.
uint32_t mqvuGifPacketSize(void* unit, uint32_t path, const uint8_t* mem, uint32_t offset, uint32_t limit, bool toEop);
// Delivers every complete GS packet of `size` bytes at `data` to the sink, straight from VU1 data memory when
// nothing is buffered, and keeps an incomplete tail in the kick buffer. `unit`, `kind` and `flag` are not used.
uint32_t mqvuXgkickTransfer(void* unit, uint32_t kind, const uint8_t* data, uint32_t size, bool flag);
void mqvuKickAppend(void* unit, const uint8_t* src, uint32_t length, bool flag);
void mqvuKickAppendTail(const uint8_t* src, uint32_t length);
void mqvuFlushGsPackets();
void mqvuClearKickBuffer();

// ---------------------------------------------------------------------------------------------------------
// Thread-exit hook

// What the runtime's VU1 bridge set up on the calling thread.
struct MqvuThreadState {
    // While the runtime's VU1 memories are shared with the layer: the runtime's VU1 data and micro pointers,
    // now pointing at the layer's memories, and the runtime's own 16 KiB buffers to hand them back to.
    uint8_t** vu1DataPointer = nullptr;
    uint8_t** vu1MicroPointer = nullptr;
    uint8_t* savedVu1Data = nullptr;
    uint8_t* savedVu1Micro = nullptr;
    bool layerInitialised = false;  // mqvuInit succeeded on this thread
};
MqvuThreadState& mqvuThreadState();

// Run by a thread that used the layer as it ends: copies the layer's VU1 memories into the runtime's buffers
// and points the runtime back at them (when shared), then shuts the layer down (when initialised here).
void vu1MqvuThreadExit() noexcept;

// ---------------------------------------------------------------------------------------------------------
// EE-recompiler services the macro-mode recompilers name. They are not provided: each ends the process through
// Unreachable, which reports its name as a failed assertion.

[[noreturn]] void Unreachable(const char* name);

void TrySwapDelaySlot();
void VCALLMS();
void VCALLMSR();
void _allocGPRtoXMMreg();
void _allocIfUsedGPRtoX86();
void _allocIfUsedGPRtoXMM();
void _allocIfUsedVItoX86();
void _allocTempXMMreg();
void _allocVFtoXMMreg();
void _allocX86reg();
void _checkXMMreg();
void _deleteEEreg128();
void _eeFlushAllDirty();
void _eeMoveGPRtoM();
void _eeMoveGPRtoR();
void _freeX86reg();
void _freeX86regWithoutWriteback();
void _freeXMMreg();
void _freeXMMregWithoutWriteback();
void _hasX86reg();
void _reallocateXMMreg();
void _vu0FinishMicro();
void _vu0WaitMicro();
void iFlushCall();
void recCall();
namespace R5900::Dynarec {
void recDoBranchImm();
}
void scaleblockcycles_clear();
void vu0ResetRegs();
void vu1ExecMicro();
void vu1Finish();
void vu1ResetRegs();
