#pragma once
// Ps2VuUnit: the runtime's own interpreter of VU micro programs, one per vector unit (0 or 1). It serves the
// VU0 micro calls of guest code (VCALLMS, VCALLMSR) and the VU1 programs VIF1 starts (MSCAL) or continues
// (MSCNT), with XGKICK into the GIF path.
//
// The interpreter is cycle-timed. Each 64-bit instruction pair issues on the first cycle at which everything
// it reads is ready; its results become visible only after their latency, through queues of pending writes
// whose write sequence numbers let an older write that completes late be dropped; MAC, status and clip flags
// change four cycles after the pair starts; the FDIV unit (Q) and the EFU (P, VU1 only) have latencies of their own;
// stores reach data memory one cycle after it starts; and XGKICK streams a GS packet out of VU1 data memory at one
// quadword every two cycles while the program goes on.
//
// All arithmetic of a call runs with the host rounding mode set to toward zero; the caller's mode is back on
// every way out. A unit is used by one thread at a time and takes no locks.
//
// Operands are clamped the VU way: a value whose exponent is 255 (infinity, NaN) counts as FLT_MAX with its
// sign, one whose exponent is 0 (zero, denormal) as zero with its sign.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

class GsFrontEnd;
class PS2Memory;

// One VU vector: x at the lowest address.
union Ps2VuVector {
    float f[4];
    uint32_t u[4];
    int32_t s[4];
};

// The register block. Its byte layout is also the capture file format (little-endian, 664 bytes), so it is
// fixed below.
struct Ps2VuRegisters {
    Ps2VuVector vf[32];
    int32_t vi[16];
    Ps2VuVector acc;
    float q, p, i;
    uint32_t r;
    uint32_t tpc;  // byte address of the next pair
    uint32_t mac, clip, status;
    uint64_t cycle;  // a copy of the unit's cycle counter
    uint8_t endPending;             // the previous pair had the E bit
    uint8_t stopAfterDelayPending;  // a D or T stop on a branch, taken after its delay slot
    uint8_t dBitStopEnable, tBitStopEnable;
    uint8_t stoppedByD, stoppedByT;
    uint8_t unused0[2];
    uint32_t top, itop;
    uint8_t branchPending;
    uint8_t unused1[3];
    uint32_t branchTarget, delayCount;
    uint32_t unused2;
};
static_assert(std::is_standard_layout_v<Ps2VuRegisters> && std::is_trivially_copyable_v<Ps2VuRegisters>);
static_assert(sizeof(Ps2VuRegisters) == 664);
static_assert(offsetof(Ps2VuRegisters, vi) == 0x200 && offsetof(Ps2VuRegisters, acc) == 0x240);
static_assert(offsetof(Ps2VuRegisters, q) == 0x250 && offsetof(Ps2VuRegisters, p) == 0x254 &&
              offsetof(Ps2VuRegisters, i) == 0x258 && offsetof(Ps2VuRegisters, r) == 0x25C);
static_assert(offsetof(Ps2VuRegisters, tpc) == 0x260 && offsetof(Ps2VuRegisters, mac) == 0x264 &&
              offsetof(Ps2VuRegisters, clip) == 0x268 && offsetof(Ps2VuRegisters, status) == 0x26C);
static_assert(offsetof(Ps2VuRegisters, cycle) == 0x270 && offsetof(Ps2VuRegisters, endPending) == 0x278 &&
              offsetof(Ps2VuRegisters, stoppedByT) == 0x27D);
static_assert(offsetof(Ps2VuRegisters, top) == 0x280 && offsetof(Ps2VuRegisters, itop) == 0x284 &&
              offsetof(Ps2VuRegisters, branchPending) == 0x288);
static_assert(offsetof(Ps2VuRegisters, branchTarget) == 0x28C && offsetof(Ps2VuRegisters, delayCount) == 0x290);

// What one instruction half declares to the timing machinery. Lane masks use bit 3 = x, 2 = y, 1 = z, 0 = w
// (the order of an instruction's dest field).
enum class VuKind : uint8_t { None, Float, LoadStore, Fdiv, Efu, Integer, Branch, Xgkick };

struct VuOperandUsage {
    uint8_t vfReadRegister[2] = {};
    uint8_t vfReadMask[2] = {};
    uint8_t vfReadCount = 0;
    uint8_t destRegister = 0;
    uint8_t destMask = 0;  // 0: no VF destination
    uint16_t viReadMask = 0;
    uint16_t viWriteMask = 0;  // bit n = VI n; VI0 never
    uint8_t accReadMask = 0;
    uint8_t accWriteMask = 0;
    uint8_t latency = 0;
    uint8_t viLatency = 0;  // of the VI write
    VuKind kind = VuKind::None;
    bool waitQ = false;
    bool waitP = false;
    bool forwarding = false;  // the next pair's branch sees the old value of the VI register written here
    bool reserved = false;
};

// The upper operations, by what they compute.
enum class VuArith : uint8_t { Nop, Add, Sub, Mul, Madd, Msub, Max, Mini, Opmsub, Opmula, Itof, Ftoi, Abs, Clip };
enum class VuSource : uint8_t { Vector, Broadcast, Q, I };
struct VuUpperOp {
    VuArith arith = VuArith::Nop;
    VuSource source = VuSource::Vector;
    uint8_t scale = 0;         // ITOF and FTOI: 0, 4, 12 or 15 fraction bits, as 0..3
    bool toAcc = false;        // the A forms
    bool flags = false;        // MAC and status updates
    bool fastFlags = false;    // ADD, SUB and MUL forms: normal results need no recompute
    bool productFlags = false; // the multiply-add and multiply-subtract forms
};

enum class VuLowerOp : uint8_t {
    Nop, Reserved, Lq, Sq, Ilw, Isw, Iaddiu, Isubiu, Fceq, Fcset, Fcand, Fcor, Fseq, Fsset, Fsand, Fsor, Fmeq,
    Fmand, Fmor, Fcget, B, Bal, Jr, Jalr, Ibeq, Ibne, Ibltz, Ibgtz, Iblez, Ibgez, Iadd, Isub, Iaddi, Iand, Ior,
    Move, Mr32, Lqi, Sqi, Lqd, Sqd, Div, Sqrt, Rsqrt, Waitq, Mtir, Mfir, Ilwr, Iswr, Rnext, Rget, Rinit, Rxor,
    Mfp, Xtop, Xitop, Xgkick, Esadd, Ersadd, Eleng, Erleng, Eatanxy, Eatanxz, Esum, Ersqrt, Esqrt, Esin, Ercpr,
    Waitp, Eatan, Eexp
};
inline constexpr size_t kVuLowerOps = static_cast<size_t>(VuLowerOp::Eexp) + 1;

class Ps2VuUnit;
struct VuDecodedPair;

// Runs the lower half of a pair: its VF result goes to `vector`, its VI result to `integer`, both holding the
// destination's value when the pair starts.
using VuLowerFn = void (*)(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& vector, int32_t& integer);

// Computes the upper result of a pair into its argument (the lanes of the destination, ACC or VF) and queues the
// pair's flag updates; it reads the registers as they stand when the pair starts.
using VuUpperFn = void (*)(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& result);

// One predecoded pair: what it computes, and what it reads and writes, in the form the execution loop uses.
struct VuDecodedPair {
    uint32_t lower = 0;
    uint32_t upper = 0;
    VuUpperFn upperFn = nullptr;  // null: the upper half computes nothing
    VuLowerFn lowerFn = nullptr;  // null: the lower half does nothing
    VuLowerOp lowerOp = VuLowerOp::Nop;
    VuKind lowerKind = VuKind::None;
    uint8_t reserved = 0;  // 1: the upper half is reserved, 2: the lower half
    bool iBit = false, eBit = false, mBit = false, dBit = false, tBit = false;
    bool endBits = false;  // E, D or T
    // The writes the pair queues: the upper VF destination (mask 0: none) or the ACC lanes; the lower VF
    // destination (mask 0: none, also when both halves write one register: the upper result stands); the VI
    // register the lower half writes (0: none) and whether a branch in the next pair sees its old value.
    // VF results land four cycles after the pair starts, ACC results one; a VI result after viLatency (1 or 4).
    uint8_t upperRegister = 0, upperMask = 0, accMask = 0;
    uint8_t lowerRegister = 0, lowerMask = 0;
    uint8_t viRegister = 0, viLatency = 0;
    bool forwarding = false;
    // Where the reads of both halves sit in the unit's table of ready cycles (VF lanes, VI registers but VI0,
    // ACC lanes), and whether the lower half also waits on a unit (FDIV, EFU, a running XGKICK).
    bool waitsOnUnit = false;
    bool waitQ = false, waitP = false;
    uint8_t readySlotCount = 0;
    // The registers (groups of slots) read and written, for a first check on whole registers of the cycle the
    // pair can start in.
    uint8_t readGroupCount = 0;
    uint8_t busyGroupCount = 0;
    uint8_t readGroups[6] = {};
    // The registers the pair's results make busy, their lanes (bit 3 = x; 8 for a VI register), and after how
    // many cycles they are ready again.
    uint8_t busyGroups[4] = {};
    uint8_t busyGroupLanes[4] = {};
    uint8_t busyGroupLatency[4] = {};
    uint8_t readySlots[24] = {};
    VuUpperOp upperOp;
    VuOperandUsage upperUsage;
    VuOperandUsage lowerUsage;
};

// The slots of the ready-cycle table.
inline constexpr uint8_t kVuReadyVi = 128, kVuReadyAcc = 144, kVuReadySlots = 148;
constexpr uint8_t vuReadySlotOfVf(unsigned reg, unsigned lane) {
    return static_cast<uint8_t>(reg * 4 + lane);
}
// The registers of the ready-cycle table: VF0-31, VI0-15 (32-47), ACC (48).
inline constexpr uint8_t kVuReadyGroups = 49;
constexpr uint8_t vuReadyGroupOfSlot(unsigned slot) {
    return static_cast<uint8_t>(slot < kVuReadyVi ? slot / 4 : slot < kVuReadyAcc ? slot - kVuReadyVi + 32 : 48);
}

// What one call works against. `memory` is the runtime the unit works for (null: none, as in a bare test):
// it holds the micro memories and their change counters, the GIF packet queue and the GIF sink.
struct Ps2VuCall {
    uint8_t* micro = nullptr;
    uint32_t microSize = 0;  // bytes
    uint8_t* data = nullptr;
    uint32_t dataSize = 0;  // bytes
    GsFrontEnd* frontEnd = nullptr;  // the XGKICK target without a runtime
    PS2Memory* memory = nullptr;
};

// The diagnostics of the VU units switched on by "ZOR7_TRACE_VU", with capture files written to the folder
// "ZOR7_CAPTURE_DIR" names: the switches and the process-wide line budgets, which any thread running a unit
// may draw on. Every unit uses the process's (process()) unless given one of its own.
class Ps2VuTrace {
public:
    Ps2VuTrace(bool enabled, std::string captureDirectory);
    Ps2VuTrace(const Ps2VuTrace&) = delete;
    Ps2VuTrace& operator=(const Ps2VuTrace&) = delete;

    // Read from the environment once, on first use.
    static Ps2VuTrace& process();

    bool enabled() const { return m_enabled; }
    const std::string& captureDirectory() const { return m_captureDirectory; }  // empty: no captures
    uint64_t id() const { return m_id; }  // tells apart the per-thread capture state of two traces

    // Whether one more line may be printed: the reserved-pair trace (once per pair address, 30 lines), the
    // store trace (20 lines); the XGKICK overflow trace (20 lines) answers the line's number from 1, or 0.
    bool takeReservedPairLine(uint32_t pc);
    bool takeStoreLine();
    uint32_t takeXgkickLine();

private:
    bool m_enabled;
    std::string m_captureDirectory;
    uint64_t m_id;
    std::atomic<uint32_t> m_reservedPairLines{0};
    std::atomic<uint32_t> m_storeLines{0};
    std::atomic<uint32_t> m_xgkickLines{0};
    std::array<std::atomic<uint64_t>, 2048 / 64> m_pairSeen{};  // one bit per pair address of 16 KiB
};

class Ps2VuUnit {
public:
    static constexpr uint32_t kPairs = 2048;  // pairs of a 16 KiB micro memory
    static constexpr uint32_t kKickBufferSize = 0x1'0000;

    enum class Half : uint8_t { Upper, Lower };

    // Cleared, then VF0.w, Q and R = 1.0, and an empty pipeline.
    explicit Ps2VuUnit(uint8_t unitIndex);
    ~Ps2VuUnit();
    Ps2VuUnit(const Ps2VuUnit&) = delete;
    Ps2VuUnit& operator=(const Ps2VuUnit&) = delete;

    uint8_t unitIndex() const { return m_unitIndex; }

    // Clears the register block, sets VF0.w, Q and R to 1.0, the cycle counter to 0 and empties the pipeline.
    void reset();
    // Empties every queue, ends an active XGKICK, clears the timing tables, the fault and the forwarding state;
    // the clip shadow follows the committed clip flag. Registers and the cycle counter stay.
    void resetPipeline();
    // Starts the program at `start` (a byte address) with TOP and ITOP and runs it as execute does. The caller
    // sets the D-bit and T-bit stop enables in the register block first.
    void startMicroProgram(const Ps2VuCall& call, uint32_t start, uint32_t top, uint32_t itop, uint32_t budget);
    // Runs from TPC for at most `budget` cycles, or until the program stops (E bit, D or T bit with its stop
    // enable, a reserved instruction) and its pending results have drained. A program cut by the budget goes
    // on at the next call; a faulted unit does nothing until the next start or reset.
    void execute(const Ps2VuCall& call, uint32_t budget);

    Ps2VuRegisters& registers() { return m_regs; }
    const Ps2VuRegisters& registers() const { return m_regs; }
    uint64_t cycle() const { return m_cycle; }
    bool faulted() const { return m_fault != 0; }
    bool xgkickActive() const { return m_kick.active; }
    uint32_t xgkickBufferedBytes() const { return m_kick.buffered; }
    // Whether any result is still on its way (FDIV, EFU, the queues, an XGKICK).
    bool pipelineBusy() const;
    void setTrace(Ps2VuTrace& trace) { m_trace = &trace; }
    // Whether the fused multiply-add forms use the host's FMA instructions (on by default where the host has
    // them); off, they are computed lane by lane.
    void setHostFma(bool on) {
        m_hostFma = on && __builtin_cpu_supports("fma");
        m_cacheKey.valid = false;  // the decoded pairs name the handlers of one way
    }

    // The reserved-instruction report: "[VU<n> reserved upper|lower] cycle=<c> pc=0x<tpc> instruction=0x<code>"
    // on standard error and in the runtime log history; it stops the unit (fault).
    void reportReserved(Half half, uint32_t code);
    // A pipeline overflow, reported with the negative fault number as its code: upper for the flag queue (-1),
    // CLIP (-3) and the accumulator writes (-11), lower for the others.
    void reportOverflow(int32_t faultNumber);

    // The VU way of reading a float: exponent 255 gives FLT_MAX with its sign, exponent 0 zero with its sign.
    static uint32_t clampBits(uint32_t bits);
    static float clampVuFloat(uint32_t bits);

    // Decoding, exposed for the unit's tests.
    VuDecodedPair decodePair(const uint8_t* micro, uint32_t pc) const;

private:
    static constexpr uint32_t kEfuSlots = 2;

    // The flag updates of one half of a pair: MAC and status of a flagged upper operation (with the Z S U O of
    // its products for the sticky bits only), the clip flag of CLIP or FCSET, the sticky status bits of FSSET.
    struct FlagUpdate {
        uint16_t mac = 0;
        uint8_t zsuo = 0;
        uint8_t productSticky = 0;
        uint16_t statusValue = 0;
        uint32_t clip = 0;
        bool updateMac = false, updateStatus = false, setStatusSticky = false, updateClip = false;
    };
    struct FdivSlot {
        uint64_t dueCycle = 0;
        float q = 0;
        bool d = false, i = false;
        bool pending = false;
    };
    struct EfuResult {
        uint64_t dueCycle = 0;
        float p = 0;
        bool inUse = false;
    };
    struct PendingStore {
        uint32_t address = 0;
        uint8_t mask = 0;
        Ps2VuVector data{};
    };
    // A VF write: it lands in the lanes it covers where no newer write to them was queued since.
    struct PendingVectorWrite {
        uint32_t sequence = 0;
        uint8_t reg = 0;
        uint8_t mask = 0;
        Ps2VuVector value{};
    };
    struct PendingIntegerWrite {
        uint32_t sequence = 0;
        uint8_t reg = 0;
        int32_t value = 0;
    };
    // What one pair leaves to land: the results due one cycle after it starts (its store; a VI write of latency 1
    // while the traces are on) and those due four cycles after (its flag updates, its VF writes, a VI write of
    // latency 4). ACC and other VI writes of latency 1 are written when the pair ends: nothing reads them before
    // the next cycle. Results land at the latest when the next pair starts: the early ones of a pair then always
    // have, so only the newest pair's can be waiting; the late ones sit in a ring in start order that holds no
    // more than the last three pairs' and the running one's.
    enum ResultPart : uint8_t {
        kPartStore = 1, kPartIntegerEarly = 2,                                                 // early
        kPartUpperFlags = 1, kPartLowerFlags = 2, kPartUpperVector = 4, kPartLowerVector = 8,  // late
        kPartIntegerLate = 16
    };
    static constexpr uint32_t kEarlyLatency = 1, kLateLatency = 4, kLateSlots = 8;
    struct EarlyResults {
        uint8_t parts = 0;
        PendingStore store;
        PendingIntegerWrite integer;
    };
    struct LateResults {
        uint64_t dueCycle = 0;
        uint8_t parts = 0;
        FlagUpdate upperFlags, lowerFlags;
        PendingVectorWrite upperVector, lowerVector;
        PendingIntegerWrite integer;
    };
    struct Xgkick {
        uint32_t start = 0;       // byte offset in data memory
        uint32_t total = 0;       // bytes up to and including the packet with EOP
        uint32_t buffered = 0;
        uint32_t packetEnd = 0;   // 0: the next quadword is a GIFtag
        uint32_t halfCycles = 0;
        uint64_t issueCycle = 0;
        uint32_t issuePc = 0;
        bool active = false;
        bool eopSeen = false;
    };
    struct CacheKey {
        const uint8_t* micro = nullptr;
        const PS2Memory* memory = nullptr;
        uint32_t size = 0;
        uint64_t changeCount = 0;
        bool valid = false;
    };

    // Decoding (Ps2VuDecode.cpp).
    VuOperandUsage analyzeUpper(uint32_t word, VuUpperOp& op) const;
    VuOperandUsage analyzeLower(uint32_t word, VuLowerOp& op) const;
    void prepareDecodedPairs();
    const VuDecodedPair& decodeOnTheSpot(uint32_t pc);

    // Instruction start and commit (Ps2VuUnit.cpp).
    inline uint64_t issueCycle(const VuDecodedPair& pair) const;
    inline void runPair(const VuDecodedPair& pair);
    inline void markDestinationsBusy(const VuDecodedPair& pair);
    inline void advanceCycle();
    void advanceTo(uint64_t cycle);
    void commitDue() {
        if (m_early.parts != 0) commitEarly();
        if (m_unitDue <= m_cycle) commitUnits();
        if (m_lateHead != m_lateTail && m_late[m_lateHead & (kLateSlots - 1)].dueCycle <= m_cycle) commitLate(m_cycle);
    }
    void commitEarly();
    void commitUnits();
    void commitLate(uint64_t now);
    void commitStore(const PendingStore& store);
    uint64_t nextDueCycle() const;
    void drain();
    // The results of the pair being run.
    EarlyResults& earlyResults() { return m_early; }
    LateResults& lateResults() { return m_late[m_lateTail & (kLateSlots - 1)]; }
    inline void queueVectorWrite(PendingVectorWrite& write, uint8_t reg, uint8_t mask, const Ps2VuVector& value);
    // The earliest due cycle of FDIV and the EFU.
    void noteUnitDue(uint64_t due) {
        if (due < m_unitDue) m_unitDue = due;
    }

    // Upper half (Ps2VuUpper.cpp): the handler of each operation, chosen once per decoded pair.
    struct UpperOps;
    static VuUpperFn upperHandler(const VuUpperOp& op, bool hostFma);
    inline void queueFlagUpdate(uint16_t mac, uint8_t zsuo, uint8_t productSticky);

    // Lower half (Ps2VuLower.cpp) with FDIV and the EFU (Ps2VuFdivEfu.cpp): one handler per operation, chosen once
    // per decoded pair.
    template <VuLowerOp Op>
    static void lowerHandler(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& vector, int32_t& integer);
    static VuLowerFn lowerHandlerOf(VuLowerOp op);
    template <VuLowerOp Op>
    inline void executeLower(const VuDecodedPair& pair, Ps2VuVector& vector, int32_t& integer);
    inline void queueStore(uint32_t address, const Ps2VuVector& data, uint8_t mask);
    inline int32_t forwardedVi(uint32_t reg) const;
    inline void takeBranch(uint32_t target);
    void queueDivide(float q, bool d, bool i, uint32_t latency);
    void executeFdiv(VuLowerOp op, uint32_t word);
    void executeEfu(VuLowerOp op, uint32_t word);
    void queueEfuResult(float p, uint32_t latency);
    void startXgkick(uint32_t word);

    // XGKICK, reports and traces (Ps2VuXgkick.cpp).
    void xgkickStep();
    void handOffKick();
    void abortKick(const uint8_t* tag, uint64_t size);
    void traceReservedPair();
    void traceStore(const PendingStore& store, uint32_t previousX);
    void takeCaptureSnapshot();
    void writeCaptureSet(uint32_t number);

    uint8_t m_unitIndex;
    uint32_t m_pcMask;
    Ps2VuRegisters m_regs{};

    std::unique_ptr<VuDecodedPair[]> m_decoded;  // kPairs entries
    CacheKey m_cacheKey;
    VuDecodedPair m_scratchPair;  // a pair decoded on the spot

    EarlyResults m_early;
    std::array<LateResults, kLateSlots> m_late{};
    uint32_t m_lateHead = 0, m_lateTail = 0;  // the oldest late results still to land, one past the newest
    bool m_commitEachCycle = false;
    FdivSlot m_fdiv;
    std::array<EfuResult, kEfuSlots> m_efu{};
    uint8_t m_efuPending = 0;  // EFU slots in use
    uint64_t m_unitDue = UINT64_MAX;

    std::unique_ptr<uint8_t[]> m_kickBuffer;  // kKickBufferSize bytes
    Xgkick m_kick;

    uint64_t m_ready[kVuReadySlots] = {};  // the cycle each VF lane, VI register and ACC lane is ready
    uint64_t m_groupReady[kVuReadyGroups] = {};  // the latest of its slots, for each register
    // The write sequence number of the newest queued write of each VF lane and VI register. They are
    // only compared for equality with a queued write's own, which is never more than a few writes old.
    alignas(16) uint32_t m_vfSequence[32][4] = {};
    uint32_t m_viSequence[16] = {};

    uint64_t m_cycle = 0;
    uint32_t m_writeSequence = 0;
    uint64_t m_efuAcceptCycle = 0;
    bool m_cacheActive = false;  // this call's micro memory is the runtime's, decoded in m_decoded
    uint32_t m_clipShadow = 0;

    int32_t m_forwardValue = 0;
    uint8_t m_forwardRegister = 0;
    uint8_t m_forwardValid = 0;

    Ps2VuCall m_call;
    uint8_t m_fault = 0;
    uint8_t m_stopAfterDelayD = 0, m_stopAfterDelayT = 0;

    uint32_t m_hostMxcsr = 0;  // the caller's MXCSR word during execute
    bool m_hostFma;            // the host has fused multiply-add instructions

    Ps2VuTrace* m_trace;
};
