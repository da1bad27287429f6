#pragma once
// The register file of one emulated EE (R5900) thread. The guest module reads and writes this record at fixed
// offsets, so its layout is an external contract: every field sits at the byte offset asserted below, and the
// areas named reserved* belong to the guest module (the host zeroes them on reset and copies them with the
// record, nothing more).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// One 128-bit general register, little-endian: lane 0 is the low word.
union alignas(16) R5900Gpr {
    uint8_t u8[16];
    uint16_t u16[8];
    uint32_t u32[4];
    int32_t s32[4];
    uint64_t u64[2];
    int64_t s64[2];
};
static_assert(sizeof(R5900Gpr) == 16);

struct R5900Context {
    // MIPS exception codes (Cause.ExcCode) the host raises.
    static constexpr uint32_t kExcTlbRefillLoad = 2;
    static constexpr uint32_t kExcAddressErrorLoad = 4;
    static constexpr uint32_t kExcAddressErrorStore = 5;
    static constexpr uint32_t kExcBreakpoint = 9;
    static constexpr uint32_t kExcReservedInstruction = 10;
    static constexpr uint32_t kExcTrap = 13;

    static constexpr uint32_t kStatusExl = 0x2;          // Status bit 1
    static constexpr uint32_t kStatusBev = 0x40'0000;    // Status bit 22: bootstrap exception vectors
    static constexpr uint32_t kCauseBd = 0x8000'0000;    // Cause bit 31: exception in a branch delay slot
    static constexpr uint32_t kCauseExcCodeMask = 0x7C;  // Cause bits 2-6
    static constexpr uint32_t kVectorBootstrap = 0xBFC0'0200;
    static constexpr uint32_t kVectorRefill = 0x8000'0000;
    static constexpr uint32_t kVectorGeneral = 0x8000'0080;  // every non-refill exception, not the usual 0x180

    static constexpr uint32_t kResetRandom = 47;  // last of the 48 TLB entries
    static constexpr uint32_t kResetStatus = 0x1'0001;
    static constexpr uint32_t kResetPrId = 0x2E20;
    static constexpr float kResetQ = 1.0f;

    R5900Gpr gpr[32];            // 0x000
    uint32_t pc;                 // 0x200: guest address where execution continues
    uint8_t reserved204[60];     // 0x204
    float vf[32][4];             // 0x240: VU0 vector registers, x at the lowest address
    uint16_t vi[16];             // 0x440: VU0 integer registers
    float q;                     // 0x460
    float p;                     // 0x464: EFU result
    float i;                     // 0x468
    uint8_t reserved46C[4];      // 0x46C
    uint32_t r[4];               // 0x470: the host reads lane 0 and writes all four
    float acc[4];                // 0x480
    uint16_t statusFlag;         // 0x490
    uint8_t reserved492[2];      // 0x492
    uint32_t macFlag;            // 0x494
    uint32_t clipFlag;           // 0x498
    uint32_t clipFlagCopy;       // 0x49C: follows clipFlag after every VU0 micro call
    uint8_t reserved4A0[16];     // 0x4A0
    uint32_t vpuStat;            // 0x4B0
    uint32_t vpuStatCleared;     // 0x4B4: cleared by the host together with vpuStat, otherwise guest-owned
    uint8_t reserved4B8[8];      // 0x4B8
    uint32_t tpc;                // 0x4C0: VU0 micro pc at the end of the last micro call
    uint8_t reserved4C4[4];      // 0x4C4
    uint32_t fbrst;              // 0x4C8: bit 2 VU0 D-bit break enable, bit 3 VU0 T-bit break enable
    uint8_t reserved4CC[12];     // 0x4CC
    uint32_t vu0Itop;            // 0x4D8
    uint8_t reserved4DC[12];     // 0x4DC
    uint32_t vu0Pc;              // 0x4E8
    uint8_t reserved4EC[16];     // 0x4EC
    uint32_t cop0Index;          // 0x4FC: COP0 $0, bit 31 is the probe-failure bit
    uint32_t cop0Random;         // 0x500: COP0 $1
    uint32_t cop0EntryLo0;       // 0x504: COP0 $2
    uint32_t cop0EntryLo1;       // 0x508: COP0 $3, not used by the TLB instructions
    uint32_t cop0Context;        // 0x50C: COP0 $4
    uint32_t cop0PageMask;       // 0x510: COP0 $5
    uint32_t cop0Wired;          // 0x514: COP0 $6
    uint32_t cop0BadVAddr;       // 0x518: COP0 $8 ($7 has no slot)
    uint32_t cop0Count;          // 0x51C: COP0 $9
    uint32_t cop0EntryHi;        // 0x520: COP0 $10
    uint32_t cop0Compare;        // 0x524: COP0 $11
    uint32_t cop0Status;         // 0x528: COP0 $12
    uint32_t cop0Cause;          // 0x52C: COP0 $13
    uint32_t cop0Epc;            // 0x530: COP0 $14
    uint32_t cop0PrId;           // 0x534: COP0 $15
    uint8_t reserved538[28];     // 0x538
    uint32_t clearedWord554[2];  // 0x554: a 64-bit word (4-aligned) that host-service slot 5 zeroes
    uint8_t inDelaySlot;         // 0x55C: non-zero while a branch delay slot executes
    uint8_t reserved55D[3];      // 0x55D
    uint32_t branchPc;           // 0x560: the branch whose delay slot executes
    uint8_t reserved564[128];    // 0x564
    float fpr[32];               // 0x5E4: COP1 registers
    uint8_t reserved664[12];     // 0x664

    // Power-on state: all zero but Q = 1.0, Random = 47, Status = 0x10001, PRId = 0x2E20.
    void reset() {
        std::memset(static_cast<void*>(this), 0, sizeof(*this));
        q = kResetQ;
        cop0Random = kResetRandom;
        cop0Status = kResetStatus;
        cop0PrId = kResetPrId;
    }

    // Guest exception entry. Only changes the context: the guest code returns to the dispatcher or scheduler,
    // which continue at the new pc. EPC is written even when EXL was already set.
    void raiseException(uint32_t code, bool refill) {
        const bool delaySlot = inDelaySlot != 0;
        cop0Epc = delaySlot ? branchPc : pc;
        cop0Cause = (cop0Cause & ~(kCauseBd | kCauseExcCodeMask)) | ((code & 0x1F) << 2) | (delaySlot ? kCauseBd : 0);
        cop0Status |= kStatusExl;
        inDelaySlot = 0;
        if (cop0Status & kStatusBev)
            pc = kVectorBootstrap;
        else
            pc = refill ? kVectorRefill : kVectorGeneral;
    }
};

// The low 32 bits of GPR n; 0 for register 0 and for any n outside 0-31.
inline uint32_t gprLow32(const R5900Gpr* gpr, int n) {
    const auto index = static_cast<unsigned>(n);
    return (index == 0 || index > 31) ? 0 : gpr[index].u32[0];
}

static_assert(std::is_standard_layout_v<R5900Context> && std::is_trivially_copyable_v<R5900Context>);
static_assert(sizeof(R5900Context) == 1648);
static_assert(offsetof(R5900Context, gpr) == 0x000);
static_assert(offsetof(R5900Context, pc) == 0x200);
static_assert(offsetof(R5900Context, vf) == 0x240);
static_assert(offsetof(R5900Context, vi) == 0x440);
static_assert(offsetof(R5900Context, q) == 0x460);
static_assert(offsetof(R5900Context, p) == 0x464);
static_assert(offsetof(R5900Context, i) == 0x468);
static_assert(offsetof(R5900Context, r) == 0x470);
static_assert(offsetof(R5900Context, acc) == 0x480);
static_assert(offsetof(R5900Context, statusFlag) == 0x490);
static_assert(offsetof(R5900Context, macFlag) == 0x494);
static_assert(offsetof(R5900Context, clipFlag) == 0x498);
static_assert(offsetof(R5900Context, clipFlagCopy) == 0x49C);
static_assert(offsetof(R5900Context, vpuStat) == 0x4B0);
static_assert(offsetof(R5900Context, vpuStatCleared) == 0x4B4);
static_assert(offsetof(R5900Context, tpc) == 0x4C0);
static_assert(offsetof(R5900Context, fbrst) == 0x4C8);
static_assert(offsetof(R5900Context, vu0Itop) == 0x4D8);
static_assert(offsetof(R5900Context, vu0Pc) == 0x4E8);
static_assert(offsetof(R5900Context, cop0Index) == 0x4FC);
static_assert(offsetof(R5900Context, cop0Random) == 0x500);
static_assert(offsetof(R5900Context, cop0EntryLo0) == 0x504);
static_assert(offsetof(R5900Context, cop0EntryLo1) == 0x508);
static_assert(offsetof(R5900Context, cop0Context) == 0x50C);
static_assert(offsetof(R5900Context, cop0PageMask) == 0x510);
static_assert(offsetof(R5900Context, cop0Wired) == 0x514);
static_assert(offsetof(R5900Context, cop0BadVAddr) == 0x518);
static_assert(offsetof(R5900Context, cop0Count) == 0x51C);
static_assert(offsetof(R5900Context, cop0EntryHi) == 0x520);
static_assert(offsetof(R5900Context, cop0Compare) == 0x524);
static_assert(offsetof(R5900Context, cop0Status) == 0x528);
static_assert(offsetof(R5900Context, cop0Cause) == 0x52C);
static_assert(offsetof(R5900Context, cop0Epc) == 0x530);
static_assert(offsetof(R5900Context, cop0PrId) == 0x534);
static_assert(offsetof(R5900Context, clearedWord554) == 0x554);
static_assert(offsetof(R5900Context, inDelaySlot) == 0x55C);
static_assert(offsetof(R5900Context, branchPc) == 0x560);
static_assert(offsetof(R5900Context, fpr) == 0x5E4);
static_assert(offsetof(R5900Context, reserved664) == 0x664);
