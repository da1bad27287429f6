// The lower instructions other than the division and EFU ones: integer arithmetic on VI0-VI15, moves, loads
// and stores of data memory, the random-number register, the flag instructions, branches and jumps, and the
// VIF transfers XTOP and XITOP.
//
// Integer registers are 16 bits in the low half of their slot; writes change only that half, and VI0 stays 0.

#include <cstring>

#include "vu/InterpVu.h"

namespace {

// Zero-extends the low half of the slot, so callers get 0-65535 and must cast to int16_t when the
// sign matters, as opMFIR and the signed branches do.
inline uint16_t vi(const VuUnitState& s, uint32_t reg) {
    return static_cast<uint16_t>(s.vi[reg].u[0]);
}
// Cuts the value to 16 bits, which gives all the integer arithmetic its wrap: 0xFFFF + 1 arrives
// as 0x10000 and is stored as 0. There is no check for VI0 here; each caller must rule it out
// first.
inline void setVi(VuUnitState& s, uint32_t reg, uint32_t value) {
    s.vi[reg].u[0] = (s.vi[reg].u[0] & 0xFFFF'0000u) | (value & 0xFFFFu);
}

// The record of the integer register written last, through which the conditional branches of the next pairs
// still read its old value.
inline void recordViWrite(VuUnitState& s, uint32_t reg) {
    // A second write to the same register while the countdown runs only restarts it and keeps the
    // older value. If VI3 goes from 5 to 6 and then to 7 within the window, viOldValue stays 5.
    if (s.viBackupCycles != 0 && s.viRegNumber == reg) {
        s.viBackupCycles = 2;
        return;
    }
    s.viRegNumber = reg;
    s.viBackupCycles = 2;
    // This reads the register as it stands, so the call must come before the setVi it records.
    // Called afterwards, it would save the new value and branchOperand would lose the old one.
    s.viOldValue = vi(s, reg);
}

// ---------------------------------------------------------------------------------------------------------
// Data memory. A qword index maps to a 16-byte-aligned place; on VU0 an address with bit 14 set reaches VU1's
// registers (VF00-VF31, then the 32 VI slots) instead of VU0's data memory.

constexpr uint32_t kVu0WindowBit = 0x4000;
// The window is 1 KiB: 32 VF registers of 16 bytes fill 0x000-0x1FF and the 32 VI slots fill
// 0x200-0x3FF. The cast in qword therefore relies on VU1's state beginning with those two arrays
// in that order.
constexpr uint32_t kVu0WindowMask = 0x3FF;

template <unsigned Vu>
inline uint32_t* qword(VuUnitState& s, uint32_t index) {
    // The byte address wraps at 64 KiB, so index 0x1000 is the same place as index 0. On VU0,
    // index 0x400 gives address 0x4000, VU1's VF00, and index 0x420 gives 0x4200, VU1's VI0 slot.
    const uint32_t address = (index * 16) & 0xFFFF;
    if constexpr (Vu == 1) {
        // The memory size minus one serves as a wrap mask, which needs the size to be a power of
        // two. VU0's mask below has the same need.
        return reinterpret_cast<uint32_t*>(s.dataMem + (address & (kMqvuVu1MemorySize - 1)));
    } else {
        if (address & kVu0WindowBit)
            return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(interpVu1StatePtr) +
                                               (address & kVu0WindowMask));
        return reinterpret_cast<uint32_t*>(s.dataMem + (address & (kMqvuVu0MemorySize - 1)));
    }
}

// A negative offset works through unsigned wraparound: base 2 with imm11 of -3 sums to 0xFFFFFFFF,
// is cut to index 0xFFFF, and qword turns that into address 0xFFF0.
template <unsigned Vu>
inline uint32_t* offsetQword(VuUnitState& s, uint32_t base, int32_t imm11) {
    return qword<Vu>(s, (static_cast<uint32_t>(imm11) + vi(s, base)) & 0xFFFF);
}

// Copies raw words, so no bit pattern is altered on the way. Lanes outside the dest mask keep
// their register contents. VF00 is not checked here; the callers skip the load when ft is 0.
inline void loadLanes(VuUnitState& s, const VuInstr& in, const uint32_t* mem) {
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) s.vf[in.ft()].u[lane] = mem[lane];
}
// Lanes outside the dest mask leave memory as it was. VF00 needs no check, since it is only read
// here.
inline void storeLanes(const VuUnitState& s, const VuInstr& in, uint32_t* mem) {
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) mem[lane] = s.vf[in.fs()].u[lane];
}

template <unsigned Vu>
void opLQ() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    loadLanes(s, in, offsetQword<Vu>(s, in.is(), in.imm11()));
}

template <unsigned Vu>
void opSQ() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    // Stores swap the roles of the fields: the base register is it and the data comes from fs,
    // whereas loads take the base from is and write ft.
    storeLanes(s, in, offsetQword<Vu>(s, in.it(), in.imm11()));
}

template <unsigned Vu>
void opLQI() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    // The record is taken before the increment, so a branch soon after still sees the address this
    // load used.
    recordViWrite(s, in.is());
    // Post-increment: with VI2 = 7, qword 7 is loaded and VI2 ends as 8. An ft of 0 drops only the
    // load; the increment below still happens.
    if (in.ft() != 0) loadLanes(s, in, qword<Vu>(s, vi(s, in.is())));
    if (in.is() != 0) setVi(s, in.is(), vi(s, in.is()) + 1u);
}

template <unsigned Vu>
void opLQD() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    recordViWrite(s, in.is());
    // Pre-decrement: the register changes first and the load uses the new value, so VI2 = 7 loads
    // qword 6, and 0 wraps to 0xFFFF. With VI0 as base nothing is decremented and qword 0 is used.
    if (in.is() != 0) setVi(s, in.is(), vi(s, in.is()) - 1u);
    if (in.ft() != 0) loadLanes(s, in, qword<Vu>(s, vi(s, in.is())));
}

template <unsigned Vu>
void opSQI() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    recordViWrite(s, in.it());
    // The store uses the address from before the increment, the mirror of opLQI, so the two lines
    // must keep this order.
    storeLanes(s, in, qword<Vu>(s, vi(s, in.it())));
    if (in.it() != 0) setVi(s, in.it(), vi(s, in.it()) + 1u);
}

template <unsigned Vu>
void opSQD() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    recordViWrite(s, in.it());
    // The decrement comes before the store, so a register holding the index just past a block
    // stores into the block's last qword.
    if (in.it() != 0) setVi(s, in.it(), vi(s, in.it()) - 1u);
    storeLanes(s, in, qword<Vu>(s, vi(s, in.it())));
}

// ILW/ILWR: the low half of each dest lane's word, in lane order, so w wins. ISW/ISWR: VI[it] zero-extended
// into each dest lane.
inline void loadInteger(VuUnitState& s, const VuInstr& in, const uint32_t* mem) {
    // Integer loads make no recordViWrite entry. Their delay is handled by the integer ring in
    // InterpVuPipelines.cpp, where a branch reading the register stalls until the load completes.
    if (in.it() == 0) return;
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) setVi(s, in.it(), mem[lane]);
}
inline void storeInteger(const VuUnitState& s, const VuInstr& in, uint32_t* mem) {
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) mem[lane] = vi(s, in.it());
}

template <unsigned Vu>
void opILW() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    loadInteger(s, in, offsetQword<Vu>(s, in.is(), in.imm11()));
}
template <unsigned Vu>
void opISW() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    storeInteger(s, in, offsetQword<Vu>(s, in.is(), in.imm11()));
}
template <unsigned Vu>
void opILWR() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    loadInteger(s, in, qword<Vu>(s, vi(s, in.is())));
}
template <unsigned Vu>
void opISWR() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    storeInteger(s, in, qword<Vu>(s, vi(s, in.is())));
}

// ---------------------------------------------------------------------------------------------------------
// Integer arithmetic, 16 bits wrapping; a destination of VI0 does nothing and records nothing.

enum class IntOp { Add, Sub, And, Or };

template <unsigned Vu, IntOp Op>
void integerOp() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.id() == 0) return;
    // Both sources are read before the destination is written, so id may equal is or it. They are
    // zero-extended, and a difference below zero wraps: 0 - 1 is stored as 0xFFFF.
    const uint32_t a = vi(s, in.is()), b = vi(s, in.it());
    uint32_t r = 0;
    if constexpr (Op == IntOp::Add) r = a + b;
    if constexpr (Op == IntOp::Sub) r = a - b;
    if constexpr (Op == IntOp::And) r = a & b;
    if constexpr (Op == IntOp::Or) r = a | b;
    recordViWrite(s, in.id());
    setVi(s, in.id(), r);
}

template <unsigned Vu>
void opIADDI() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    // A negative immediate is added modulo 2^32 and setVi keeps the low half, so 3 with an
    // immediate of -4 leaves 0xFFFF. The sum is formed before the record and the write, so it may
    // equal is.
    const uint32_t r = vi(s, in.is()) + static_cast<uint32_t>(in.imm5());
    recordViWrite(s, in.it());
    setVi(s, in.it(), r);
}

template <unsigned Vu, bool Subtract>
void immediate15Op() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    // The direction comes from the template argument, not from the immediate's sign. A subtraction
    // below zero wraps in 16 bits: 2 - 5 is stored as 0xFFFD.
    const uint32_t r = Subtract ? vi(s, in.is()) - in.imm15() : vi(s, in.is()) + in.imm15();
    recordViWrite(s, in.it());
    setVi(s, in.it(), r);
}

// ---------------------------------------------------------------------------------------------------------
// Moves

template <unsigned Vu>
void opMOVE() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) s.vf[in.ft()].u[lane] = s.vf[in.fs()].u[lane];
}

template <unsigned Vu>
void opMR32() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    // The copy is needed when fs and ft are the same register. Lanes 1, 2, 3, 4 must become 2, 3,
    // 4, 1; reading in place, w would take the x already overwritten and end as 2.
    const VuQuad src = s.vf[in.fs()];
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) s.vf[in.ft()].u[lane] = src.u[(lane + 1) & 3];
}

template <unsigned Vu>
void opMFIR() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    // The sign is extended to 32 bits, and the lane receives an integer, not a float: 0xFFFE is
    // written as -2, the word 0xFFFFFFFE. ITOF can convert it afterwards.
    const int32_t value = static_cast<int16_t>(vi(s, in.is()));
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) s.vf[in.ft()].s[lane] = value;
}

template <unsigned Vu>
void opMTIR() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    recordViWrite(s, in.it());
    // Takes the low 16 bits of the raw word in the lane fsf selects, with no conversion from
    // float: 1.0, the word 0x3F800000, gives 0.
    setVi(s, in.it(), s.vf[in.fs()].u[in.fsf()]);
}

template <unsigned Vu>
void opMFP() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    // Reads the visible P slot, which publishEfu fills when the result retires, not the working
    // value s.p. A result still pending is therefore not seen here.
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) s.vf[in.ft()].u[lane] = s.vi[kViP].u[0];
}

// ---------------------------------------------------------------------------------------------------------
// The random-number register R: 0x3F800000 with a 23-bit mantissa that is the generator's state.

constexpr uint32_t kROne = 0x3F80'0000;
// With sign and exponent fixed by kROne and only these 23 bits varying, R read as a float lies in
// the range from 1.0 up to but not including 2.0.
constexpr uint32_t kRMantissa = 0x007F'FFFF;

template <unsigned Vu>
void opRINIT() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    s.vi[kViR].u[0] = kROne | (s.vf[in.fs()].u[in.fsf()] & kRMantissa);
}

template <unsigned Vu>
void opRXOR() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    // The mask is applied after the XOR, because the old R brings its own exponent bits into it.
    // ORing kROne then restores the fixed part.
    s.vi[kViR].u[0] = kROne | ((s.vf[in.fs()].u[in.fsf()] ^ s.vi[kViR].u[0]) & kRMantissa);
}

template <unsigned Vu>
void opRGET() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) s.vf[in.ft()].u[lane] = s.vi[kViR].u[0];
}

// A 23-bit shift register moving towards bit 22; the new bit 0 is the old bit 22 XOR bit 4.
template <unsigned Vu>
void opRNEXT() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    // Returning here also skips the step, so RNEXT with ft of 0 leaves R where it was.
    if (in.ft() == 0) return;
    const uint32_t r = s.vi[kViR].u[0];
    const uint32_t feedback = ((r >> 22) ^ (r >> 4)) & 1;
    // Bit 22 is masked off before the shift so that it cannot spill into the exponent. A mantissa
    // of 0x400000 gives feedback 1 and becomes 0x000001; 0x400010 has both taps set, gives
    // feedback 0 and becomes 0x000020. A zero mantissa stays zero.
    s.vi[kViR].u[0] = kROne | ((r & 0x003F'FFFF) << 1) | feedback;
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) s.vf[in.ft()].u[lane] = s.vi[kViR].u[0];
}

// ---------------------------------------------------------------------------------------------------------
// Flag instructions. The tests read the visible registers VI16 (status), VI17 (MAC) and VI18 (clip); FSSET
// and FCSET write the working words, which the pipeline makes visible.

constexpr uint32_t kStatusBits = 0xFFF;
constexpr uint32_t kStickyBits = 0xFC0;
constexpr uint32_t kClipBits = 0xFF'FFFF;

enum class FlagTest { And, Or, Eq };

// The flag tests write their answer without recordViWrite, so they open no window in which a
// branch reads the old value.
template <unsigned Vu, FlagTest Test>
void statusTestOp() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    const uint32_t status = s.vi[kViStatus].u[0];
    if constexpr (Test == FlagTest::And) setVi(s, in.it(), in.imm12() & status & kStatusBits);
    if constexpr (Test == FlagTest::Or) setVi(s, in.it(), (in.imm12() | status) & kStatusBits);
    if constexpr (Test == FlagTest::Eq) setVi(s, in.it(), (status & kStatusBits) == in.imm12() ? 1 : 0);
}

template <unsigned Vu>
void opFSSET() {
    VuUnitState& s = interpVuState<Vu>();
    // Bits 6-11 are replaced and the low six are kept. fillFmacEntry copies this word into the
    // pair's entry, and publishFmacFlags takes the sticky bits from it when the entry carries
    // kVuUsageStatus; otherwise it takes only the low four bits and builds on the visible sticky
    // ones.
    s.statusFlag = (s.statusFlag & 0x3F) | (VuInstr{s.code}.imm12() & kStickyBits);
}

template <unsigned Vu, FlagTest Test>
void macTestOp() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    const uint32_t mac = s.vi[kViMac].u[0] & 0xFFFF;
    const uint32_t a = vi(s, in.is());
    if constexpr (Test == FlagTest::And) setVi(s, in.it(), a & mac);
    if constexpr (Test == FlagTest::Or) setVi(s, in.it(), a | mac);
    // Equality compares all 16 MAC bits at once, while And and Or hand back the combined word for
    // the program to test.
    if constexpr (Test == FlagTest::Eq) setVi(s, in.it(), mac == a ? 1 : 0);
}

// FCAND, FCOR and FCEQ answer in VI1 whatever the fields say.
template <unsigned Vu, FlagTest Test>
void clipTestOp() {
    VuUnitState& s = interpVuState<Vu>();
    const uint32_t imm = VuInstr{s.code}.imm24();
    const uint32_t clip = s.vi[kViClip].u[0];
    bool result = false;
    // And asks whether any selected bit is set. Or asks whether immediate and flags together cover
    // all 24 bits, so an immediate of 0xFFFFFE yields 1 only if clip bit 0 is set.
    if constexpr (Test == FlagTest::And) result = ((imm & clip) & kClipBits) != 0;
    if constexpr (Test == FlagTest::Or) result = ((imm | clip) & kClipBits) == kClipBits;
    if constexpr (Test == FlagTest::Eq) result = (clip & kClipBits) == imm;
    setVi(s, 1, result ? 1 : 0);
}

template <unsigned Vu>
void opFCSET() {
    VuUnitState& s = interpVuState<Vu>();
    // Replaces the whole working history, so the next CLIP shifts its six bits onto this value.
    // The visible VI18 changes only once an FMAC entry carrying kVuUsageClip retires.
    s.clipFlag = VuInstr{s.code}.imm24();
}

template <unsigned Vu>
void opFCGET() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    // opCLIP pushes six bits each time, so these twelve bits are the two latest visible
    // judgements, the newest in the low six.
    setVi(s, in.it(), s.vi[kViClip].u[0] & 0xFFF);
}

// ---------------------------------------------------------------------------------------------------------
// Branches. TPC already names the pair after the branch (its delay slot). A branch standing in the delay slot
// of a taken branch becomes the second, delayed branch; the cycle performs both jumps.

inline void takeBranch(VuUnitState& s, uint32_t target) {
    // A branch value of 1 means this pair is itself the delay slot of a taken branch. branchPc
    // must then survive, since that first jump is still due, so the new target goes to
    // delayBranchPc.
    if (s.branch == 1) {
        s.delayBranchPc = target;
        s.takeDelayBranch = true;
    } else {
        s.branch = 2;
        s.branchPc = target;
    }
}

template <unsigned Vu>
inline uint32_t relativeTarget(const VuUnitState& s, const VuInstr& in) {
    // Offsets count 8-byte pairs from the pair after the branch. For a branch at 0x100, TPC is
    // 0x108, so an offset of -1 returns to the branch itself and 0 names its delay slot. The mask
    // wraps the target within program memory.
    return (s.vi[kViTpc].u[0] + static_cast<uint32_t>(in.imm11()) * 8) & kInterpVuPcMask<Vu>;
}

// The link names the pair after the delay slot: after the first branch's target when this is a delayed branch.
inline void writeLink(VuUnitState& s, uint32_t reg) {
    if (reg == 0) return;
    // The link is a pair number, which opJR multiplies by 8 again. A branch at 0x100 has TPC 0x108
    // and links 0x22, address 0x110. In the delay slot of a jump to 0x200, the pair at 0x200 acts
    // as this branch's own delay slot, so the link is 0x41, address 0x208.
    const uint32_t from = s.branch == 1 ? s.branchPc : s.vi[kViTpc].u[0];
    setVi(s, reg, (from + 8) / 8);
}

// Within the integer-write record's countdown a branch reads the register's value from before that write.
inline uint16_t branchOperand(const VuUnitState& s, uint32_t reg) {
    // If VI1 is decremented from 3 to 2 and a branch follows at once, the branch compares 3. There
    // is a single record, so only the register written last is affected.
    if (s.viBackupCycles != 0 && s.viRegNumber == reg) return static_cast<uint16_t>(s.viOldValue);
    return vi(s, reg);
}

template <unsigned Vu>
void opB() {
    VuUnitState& s = interpVuState<Vu>();
    takeBranch(s, relativeTarget<Vu>(s, VuInstr{s.code}));
}

template <unsigned Vu>
void opBAL() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const uint32_t target = relativeTarget<Vu>(s, in);
    writeLink(s, in.it());
    takeBranch(s, target);
}

// Register targets are not masked here; the run loop masks TPC before the next fetch.
template <unsigned Vu>
void opJR() {
    VuUnitState& s = interpVuState<Vu>();
    // Register jumps read the current value through vi, not branchOperand, so the integer-write
    // record does not apply to them.
    takeBranch(s, static_cast<uint32_t>(vi(s, VuInstr{s.code}.is())) * 8);
}

template <unsigned Vu>
void opJALR() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    // The target is read before the link is written, because is and it may be the same register;
    // the other order would jump to the link address.
    const uint32_t target = static_cast<uint32_t>(vi(s, in.is())) * 8;
    writeLink(s, in.it());
    takeBranch(s, target);
}

enum class Condition { Eq, Ne, Ltz, Gtz, Lez, Gez };

template <unsigned Vu, Condition Cond>
void conditionalBranchOp() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    bool taken = false;
    if constexpr (Cond == Condition::Eq || Cond == Condition::Ne) {
        const bool equal = branchOperand(s, in.it()) == branchOperand(s, in.is());
        taken = Cond == Condition::Eq ? equal : !equal;
    } else {
        // vi values are unsigned, so without this cast no value could be below zero. With it,
        // 0x8000 is -32768 and counts as negative.
        const int16_t a = static_cast<int16_t>(branchOperand(s, in.is()));
        if constexpr (Cond == Condition::Ltz) taken = a < 0;
        if constexpr (Cond == Condition::Gtz) taken = a > 0;
        if constexpr (Cond == Condition::Lez) taken = a <= 0;
        if constexpr (Cond == Condition::Gez) taken = a >= 0;
    }
    // An untaken branch leaves the branch state alone, so a branch in the following pair is
    // treated as a first one, not as a delayed one.
    if (taken) takeBranch(s, relativeTarget<Vu>(s, in));
}

// ---------------------------------------------------------------------------------------------------------
// Transfers from the VIF: VIF1's TOP (VU1 only) and ITOP; VU0 reads VIF0's ITOP.

void opXTOP() {
    VuUnitState& s = interpVuState<1>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    setVi(s, in.it(), mqvuVif1Registers().top.value);
}

template <unsigned Vu>
void opXITOP() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.it() == 0) return;
    // Each unit reads its own VIF's register, and setVi keeps the low 16 bits of it.
    const MqvuVifRegisters& vif = Vu == 1 ? mqvuVif1Registers() : mqvuVif0Registers();
    setVi(s, in.it(), vif.itop.value);
}

}  // namespace

// Assigns only the entries of the operations defined above and leaves the others in t as they
// were, so tables filled for different instruction groups can be combined.
template <unsigned Vu>
void interpVuAddLowerOps(VuOpTables& t) {
    t.lower[0x00] = &opLQ<Vu>;
    t.lower[0x01] = &opSQ<Vu>;
    t.lower[0x04] = &opILW<Vu>;
    t.lower[0x05] = &opISW<Vu>;
    t.lower[0x08] = &immediate15Op<Vu, false>;  // IADDIU
    t.lower[0x09] = &immediate15Op<Vu, true>;   // ISUBIU
    t.lower[0x10] = &clipTestOp<Vu, FlagTest::Eq>;
    t.lower[0x11] = &opFCSET<Vu>;
    t.lower[0x12] = &clipTestOp<Vu, FlagTest::And>;
    t.lower[0x13] = &clipTestOp<Vu, FlagTest::Or>;
    t.lower[0x14] = &statusTestOp<Vu, FlagTest::Eq>;
    t.lower[0x15] = &opFSSET<Vu>;
    t.lower[0x16] = &statusTestOp<Vu, FlagTest::And>;
    t.lower[0x17] = &statusTestOp<Vu, FlagTest::Or>;
    t.lower[0x18] = &macTestOp<Vu, FlagTest::Eq>;
    t.lower[0x1A] = &macTestOp<Vu, FlagTest::And>;
    t.lower[0x1B] = &macTestOp<Vu, FlagTest::Or>;
    t.lower[0x1C] = &opFCGET<Vu>;
    t.lower[0x20] = &opB<Vu>;
    t.lower[0x21] = &opBAL<Vu>;
    t.lower[0x24] = &opJR<Vu>;
    t.lower[0x25] = &opJALR<Vu>;
    t.lower[0x28] = &conditionalBranchOp<Vu, Condition::Eq>;
    t.lower[0x29] = &conditionalBranchOp<Vu, Condition::Ne>;
    t.lower[0x2C] = &conditionalBranchOp<Vu, Condition::Ltz>;
    t.lower[0x2D] = &conditionalBranchOp<Vu, Condition::Gtz>;
    t.lower[0x2E] = &conditionalBranchOp<Vu, Condition::Lez>;
    t.lower[0x2F] = &conditionalBranchOp<Vu, Condition::Gez>;

    t.lowerSecond[0x30] = &integerOp<Vu, IntOp::Add>;
    t.lowerSecond[0x31] = &integerOp<Vu, IntOp::Sub>;
    t.lowerSecond[0x32] = &opIADDI<Vu>;
    t.lowerSecond[0x34] = &integerOp<Vu, IntOp::And>;
    t.lowerSecond[0x35] = &integerOp<Vu, IntOp::Or>;

    t.lowerThird[0][0x0C] = &opMOVE<Vu>;
    t.lowerThird[1][0x0C] = &opMR32<Vu>;
    // Related operations share a row across the four third-level tables: row 0x0D holds LQI, SQI,
    // LQD and SQD in tables 0 to 3. The first index is therefore as significant as the second when
    // adding an entry.
    t.lowerThird[0][0x0D] = &opLQI<Vu>;
    t.lowerThird[1][0x0D] = &opSQI<Vu>;
    t.lowerThird[2][0x0D] = &opLQD<Vu>;
    t.lowerThird[3][0x0D] = &opSQD<Vu>;
    t.lowerThird[0][0x0F] = &opMTIR<Vu>;
    t.lowerThird[1][0x0F] = &opMFIR<Vu>;
    t.lowerThird[2][0x0F] = &opILWR<Vu>;
    t.lowerThird[3][0x0F] = &opISWR<Vu>;
    t.lowerThird[0][0x10] = &opRNEXT<Vu>;
    t.lowerThird[1][0x10] = &opRGET<Vu>;
    t.lowerThird[2][0x10] = &opRINIT<Vu>;
    t.lowerThird[3][0x10] = &opRXOR<Vu>;
    t.lowerThird[0][0x19] = &opMFP<Vu>;
    t.lowerThird[1][0x1A] = &opXITOP<Vu>;
    // opXTOP works on VU1's state directly and is not a template, so it must not enter VU0's
    // table, where it would change the wrong unit's registers.
    if constexpr (Vu == 1) t.lowerThird[0][0x1A] = &opXTOP;
}

// The template body is in this source file, so both units are instantiated explicitly to give
// callers in other source files something to link to.
template void interpVuAddLowerOps<0>(VuOpTables&);
template void interpVuAddLowerOps<1>(VuOpTables&);
