/*
 * Decodes and runs R3000 instruction words on an IopCpuState, reaching memory through an IopBus.
 * One entry point runs a single word fetched by the caller; the other fetches from RAM itself and
 * returns early in cases it leaves to the caller. Both go through one decoder, whose cases read
 * their operands first and then finish in a small shared helper that settles the previous load and
 * moves pc. The load delay and the branch delay are kept in the state as one pending load and one
 * pending branch, so they carry over between calls. An instruction that faults goes through the
 * exception entry instead, which sets pc to a vector.
 */
#include "runtime/iop/R3000Interpreter.h"

namespace orun::iop::detail {

namespace {

// The exception code sits in bits 2 to 6, hence the shift by 2 wherever a code is stored.
constexpr uint32_t kCauseCodeMask = 0x1Fu << 2;
constexpr uint32_t kCauseBranchDelay = 1u << 31;
constexpr uint32_t kStatusModeStack = 0x3F;  // three pairs of interrupt-enable and kernel/user bits
constexpr uint32_t kStatusBev = 1u << 22;

// Unaligned word merges, by the address's low two bits.
constexpr unsigned kLwlShift[4] = {24, 16, 8, 0};
// Register bits that survive the merge. At low bits 1 the memory word 0x44332211 is shifted left
// by 16 to 0x22110000, and the register keeps its lower 16 bits.
constexpr uint32_t kLwlKeep[4] = {0x00FF'FFFF, 0x0000'FFFF, 0x0000'00FF, 0x0000'0000};
constexpr unsigned kLwrShift[4] = {0, 8, 16, 24};
// The mirror case: at low bits 1 the memory word 0x44332211 is shifted right by 8 to 0x00443322,
// and the register keeps its top byte.
constexpr uint32_t kLwrKeep[4] = {0x0000'0000, 0xFF00'0000, 0xFFFF'0000, 0xFFFF'FF00};

// Values of the top six bits of an instruction word. A value not listed here ends in the
// reserved-instruction exception.
enum Opcode : uint32_t {
    kSpecial = 0,
    kRegimm = 1,
    kJ = 2,
    kJal = 3,
    kBeq = 4,
    kBne = 5,
    kBlez = 6,
    kBgtz = 7,
    kAddi = 8,
    kAddiu = 9,
    kSlti = 10,
    kSltiu = 11,
    kAndi = 12,
    kOri = 13,
    kXori = 14,
    kLui = 15,
    kCop0 = 16,
    kLb = 32,
    kLh = 33,
    kLwl = 34,
    kLw = 35,
    kLbu = 36,
    kLhu = 37,
    kLwr = 38,
    kSb = 40,
    kSh = 41,
    kSwl = 42,
    kSw = 43,
    kSwr = 46,
};

// Values of the low six bits, looked at only when the opcode is kSpecial.
enum Funct : uint32_t {
    kSll = 0,
    kSrl = 2,
    kSra = 3,
    kSllv = 4,
    kSrlv = 6,
    kSrav = 7,
    kJr = 8,
    kJalr = 9,
    kSyscall = 12,
    kBreak = 13,
    kMfhi = 16,
    kMthi = 17,
    kMflo = 18,
    kMtlo = 19,
    kMult = 24,
    kMultu = 25,
    kDiv = 26,
    kDivu = 27,
    kAdd = 32,
    kAddu = 33,
    kSub = 34,
    kSubu = 35,
    kAnd = 36,
    kOr = 37,
    kXor = 38,
    kNor = 39,
    kSlt = 42,
    kSltu = 43,
};

enum RegimmRt : uint32_t { kBltz = 0, kBgez = 1, kBltzal = 16, kBgezal = 17 };
enum Cop0Rs : uint32_t { kMfc0 = 0, kMtc0 = 4, kCop0Function = 16 };
constexpr uint32_t kRfe = 16;

}  // namespace

// Records the cause and the return address, pushes the status mode bits and points pc at a vector.
// The caller passes the delay-slot flag by value, so clearing branchPending below cannot disturb
// it. BadVAddr keeps its old content unless badAddress is given.
void enterException(IopCpuState& state, uint32_t code, uint32_t instructionAddress, bool inDelaySlot,
                    std::optional<uint32_t> badAddress) {
    uint32_t& cause = state.cop0[kCop0Cause];
    cause = (cause & ~(kCauseCodeMask | kCauseBranchDelay)) | ((code << 2) & kCauseCodeMask) |
            (inDelaySlot ? kCauseBranchDelay : 0);
    // In a delay slot the return address is the branch, so that returning runs the branch again: a
    // fault at 0x1004 behind a branch at 0x1000 gives 0x1000.
    state.cop0[kCop0Epc] = inDelaySlot ? instructionAddress - 4 : instructionAddress;
    if (badAddress) state.cop0[kCop0BadVAddr] = *badAddress;
    uint32_t& status = state.cop0[kCop0Status];
    // Pushes the three-pair stack: the two lower pairs move up, the oldest is lost, and the
    // current pair becomes 00. Low bits 000011 become 001100; rfe in execute does the reverse.
    status = (status & ~kStatusModeStack) | ((status & 0xF) << 2);
    state.pc = (status & kStatusBev) ? kBootExceptionVector : kExceptionVector;
    state.loadPending = false;
    // If this stayed set, the first instruction at the vector would count as a delay slot and jump
    // to the abandoned branch target.
    state.branchPending = false;
    // Stays set until execute clears it at the start of the next instruction.
    state.exceptionTaken = true;
}

namespace {

// The register fields are masked to five bits, so they always give an index from 0 to 31.
uint32_t fieldRs(uint32_t w) {
    return (w >> 21) & 31;
}
uint32_t fieldRt(uint32_t w) {
    return (w >> 16) & 31;
}
uint32_t fieldRd(uint32_t w) {
    return (w >> 11) & 31;
}
uint32_t fieldSa(uint32_t w) {
    return (w >> 6) & 31;
}
uint32_t zeroImmediate(uint32_t w) {
    return w & 0xFFFF;
}
uint32_t signImmediate(uint32_t w) {
    // Going through int16_t copies bit 15 upward: 0xFFFC becomes 0xFFFFFFFC, which adds as -4.
    return static_cast<uint32_t>(static_cast<int16_t>(w & 0xFFFF));
}
int32_t asSigned(uint32_t value) {
    return static_cast<int32_t>(value);
}

// The pieces every instruction ends with. The state's branch fields still describe the instruction
// before this one until control moves on, so they tell whether this one sits in a delay slot.

[[gnu::cold, gnu::noinline]] bool raise(IopCpuState& s, uint32_t code) {
    // pc must still be the address of the faulting instruction, so a case raises instead of
    // calling moveOn, not after it.
    enterException(s, code, s.pc, s.branchPending);
    return !s.halted;
}

[[gnu::cold, gnu::noinline]] bool raiseAddressError(IopCpuState& s, uint32_t code, uint32_t badAddress) {
    enterException(s, code, s.pc, s.branchPending, badAddress);
    return !s.halted;
}

// The previous instruction's load lands now, unless this instruction wrote that register itself
// (written is 0 when it wrote none; a landing in r0 is undone below).
[[gnu::always_inline]] inline void landLoad(IopCpuState& s, uint32_t written) {
    if (s.loadPending) {
        const uint32_t reg = s.pendingLoadRegister;
        // With a load of a register followed by an add that writes the same register, the add's
        // result stays and the loaded value is dropped.
        if (reg != written) s.gpr[reg] = s.pendingLoadValue;
        s.loadPending = false;
    }
    // Every helper that finishes an instruction passes here, so a case may write r0 without a
    // check of its own.
    s.gpr[0] = 0;
}

// A branch in a delay slot changes nothing but its link register.
[[gnu::always_inline]] inline bool moveOn(IopCpuState& s, bool taken, uint32_t target) {
    // A taken branch at 0x100 to 0x200 first moves pc to 0x104 with the target pending; the
    // instruction at 0x104 then finds it pending and sets pc to 0x200.
    if (s.branchPending) {
        s.pc = s.branchTarget;
        s.branchPending = false;
    } else {
        s.pc += 4;
        if (taken) {
            s.branchTarget = target;
            s.branchPending = true;
        }
    }
    return !s.halted;
}

// An instruction that wrote reg directly (or, with reg 0, nothing).
[[gnu::always_inline]] inline bool direct(IopCpuState& s, uint32_t reg, uint32_t value) {
    // The caller computed value before the pending load lands, so an instruction right behind a
    // load still reads the register's old content.
    s.gpr[reg] = value;
    landLoad(s, reg);
    return moveOn(s, false, 0);
}

[[gnu::always_inline]] inline bool noWrite(IopCpuState& s) {
    // Stores and the hi/lo writers must have read their registers before this call, since the
    // landing load can change them.
    landLoad(s, 0);
    return moveOn(s, false, 0);
}

// A load: value reaches reg one instruction later.
[[gnu::always_inline]] inline bool delayed(IopCpuState& s, uint32_t reg, uint32_t value) {
    // There is room for one pending load only, so the earlier one has to land before its fields
    // are overwritten.
    landLoad(s, 0);
    s.loadPending = true;
    s.pendingLoadRegister = reg;
    s.pendingLoadValue = value;
    return moveOn(s, false, 0);
}

[[gnu::always_inline]] inline bool branch(IopCpuState& s, bool taken, uint32_t target) {
    landLoad(s, 0);
    return moveOn(s, taken, target);
}

// A branch or jump that links: the link is a direct write whether or not it is taken.
[[gnu::always_inline]] inline bool branchAndLink(IopCpuState& s, bool taken, uint32_t target, uint32_t link) {
    // The return address skips the delay slot: a jal at 0x1000 links 0x1008. Condition and target
    // arrive as values, so a jump through the link register itself still uses its old content.
    s.gpr[link] = s.pc + 8;
    landLoad(s, link);
    return moveOn(s, taken, target);
}

uint32_t branchTargetOf(const IopCpuState& s, uint32_t w) {
    // The offset counts words from the delay slot: at 0x1000 an immediate of 0xFFFF gives 0x1004 -
    // 4, a branch to itself.
    return s.pc + 4 + (signImmediate(w) << 2);
}

uint32_t jumpTargetOf(const IopCpuState& s, uint32_t w) {
    // The top four bits come from the delay slot's address, so a jump at 0x0FFFFFFC lands in the
    // region starting at 0x10000000.
    return ((s.pc + 4) & 0xF000'0000) | ((w & 0x03FF'FFFF) << 2);
}

bool special(IopCpuState& s, uint32_t w) {
    uint32_t* const r = s.gpr;
    const uint32_t rs = fieldRs(w);
    const uint32_t rt = fieldRt(w);
    const uint32_t rd = fieldRd(w);
    switch (w & 63) {
        case kSll:
            return direct(s, rd, r[rt] << fieldSa(w));
        case kSrl:
            return direct(s, rd, r[rt] >> fieldSa(w));
        case kSra:
            // The shift is done on the signed value so that the sign bit fills in: 0x80000000
            // shifted by 4 gives 0xF8000000.
            return direct(s, rd, static_cast<uint32_t>(asSigned(r[rt]) >> fieldSa(w)));
        case kSllv:
            // Only the low five bits count, so 33 shifts by 1; a C++ shift by 32 or more would be
            // undefined.
            return direct(s, rd, r[rt] << (r[rs] & 31));
        case kSrlv:
            return direct(s, rd, r[rt] >> (r[rs] & 31));
        case kSrav:
            return direct(s, rd, static_cast<uint32_t>(asSigned(r[rt]) >> (r[rs] & 31)));
        case kJr:
            return branch(s, true, r[rs]);
        case kJalr:
            return branchAndLink(s, true, r[rs], rd != 0 ? rd : 31);
        case kSyscall:
            return raise(s, kExcSyscall);
        case kBreak:
            return raise(s, kExcBreakpoint);
        case kMfhi:
            return direct(s, rd, s.hi);
        case kMthi:
            s.hi = r[rs];
            return noWrite(s);
        case kMflo:
            return direct(s, rd, s.lo);
        case kMtlo:
            s.lo = r[rs];
            return noWrite(s);
        case kMult: {
            // One operand is widened first so that the product has 64 bits: -2 times 3 leaves
            // 0xFFFFFFFA in lo and 0xFFFFFFFF in hi.
            const int64_t product = int64_t{asSigned(r[rs])} * asSigned(r[rt]);
            s.lo = static_cast<uint32_t>(product);
            s.hi = static_cast<uint32_t>(static_cast<uint64_t>(product) >> 32);
            return noWrite(s);
        }
        case kMultu: {
            const uint64_t product = uint64_t{r[rs]} * r[rt];
            s.lo = static_cast<uint32_t>(product);
            s.hi = static_cast<uint32_t>(product >> 32);
            return noWrite(s);
        }
        case kDiv:
            // Division by zero raises no exception but gives fixed results: -5 / 0 leaves 1 in lo,
            // 5 / 0 leaves 0xFFFFFFFF, and hi takes the dividend. The test also keeps the host
            // from dividing by zero.
            if (r[rt] == 0) {
                s.lo = asSigned(r[rs]) < 0 ? 1 : 0xFFFF'FFFF;
                s.hi = r[rs];
            } else if (r[rs] == 0x8000'0000 && r[rt] == 0xFFFF'FFFF) {
                // The quotient 2^31 does not fit in int32_t, so the C++ division would be
                // undefined; the result is written out instead.
                s.lo = 0x8000'0000;
                s.hi = 0;
            } else {
                // The quotient rounds toward zero and the remainder takes the dividend's sign: -7
                // / 2 gives -3 and -1.
                s.lo = static_cast<uint32_t>(asSigned(r[rs]) / asSigned(r[rt]));
                s.hi = static_cast<uint32_t>(asSigned(r[rs]) % asSigned(r[rt]));
            }
            return noWrite(s);
        case kDivu:
            if (r[rt] == 0) {
                s.lo = 0xFFFF'FFFF;
                s.hi = r[rs];
            } else {
                s.lo = r[rs] / r[rt];
                s.hi = r[rs] % r[rt];
            }
            return noWrite(s);
        case kAdd: {
            int32_t sum;
            // On overflow, such as 0x7FFFFFFF + 1, rd is left unwritten; the unsigned form below
            // wraps to 0x80000000 instead.
            if (__builtin_add_overflow(asSigned(r[rs]), asSigned(r[rt]), &sum)) return raise(s, kExcOverflow);
            return direct(s, rd, static_cast<uint32_t>(sum));
        }
        case kAddu:
            return direct(s, rd, r[rs] + r[rt]);
        case kSub: {
            int32_t difference;
            if (__builtin_sub_overflow(asSigned(r[rs]), asSigned(r[rt]), &difference)) return raise(s, kExcOverflow);
            return direct(s, rd, static_cast<uint32_t>(difference));
        }
        case kSubu:
            return direct(s, rd, r[rs] - r[rt]);
        case kAnd:
            return direct(s, rd, r[rs] & r[rt]);
        case kOr:
            return direct(s, rd, r[rs] | r[rt]);
        case kXor:
            return direct(s, rd, r[rs] ^ r[rt]);
        case kNor:
            return direct(s, rd, ~(r[rs] | r[rt]));
        case kSlt:
            return direct(s, rd, asSigned(r[rs]) < asSigned(r[rt]) ? 1 : 0);
        case kSltu:
            return direct(s, rd, r[rs] < r[rt] ? 1 : 0);
        default:
            return raise(s, kExcReservedInstruction);
    }
}

// One instruction; inlined into both entry points below.
[[gnu::always_inline]] inline bool execute(IopBus& bus, IopCpuState& s, uint32_t w) {
    // Both flags are cleared first, so after the call they cannot be leftovers of an earlier
    // instruction.
    s.stopSlice = false;
    s.exceptionTaken = false;
    uint32_t* const r = s.gpr;
    const auto rs = [w] { return fieldRs(w); };
    const auto rt = [w] { return fieldRt(w); };
    // Evaluated when called, which has to be before the finishing helper, because a landing load
    // may change the base register.
    const auto address = [&] { return r[fieldRs(w)] + signImmediate(w); };  // of loads and stores

    switch (w >> 26) {
        case kSpecial:
            return special(s, w);
        case kRegimm: {
            const bool negative = asSigned(r[rs()]) < 0;
            switch (rt()) {
                case kBltz:
                    return branch(s, negative, branchTargetOf(s, w));
                case kBgez:
                    return branch(s, !negative, branchTargetOf(s, w));
                case kBltzal:
                    return branchAndLink(s, negative, branchTargetOf(s, w), 31);
                case kBgezal:
                    return branchAndLink(s, !negative, branchTargetOf(s, w), 31);
                default:
                    return raise(s, kExcReservedInstruction);
            }
        }
        case kJ:
            return branch(s, true, jumpTargetOf(s, w));
        case kJal:
            return branchAndLink(s, true, jumpTargetOf(s, w), 31);
        case kBeq:
            return branch(s, r[rs()] == r[rt()], branchTargetOf(s, w));
        case kBne:
            return branch(s, r[rs()] != r[rt()], branchTargetOf(s, w));
        case kBlez:
            return branch(s, asSigned(r[rs()]) <= 0, branchTargetOf(s, w));
        case kBgtz:
            return branch(s, asSigned(r[rs()]) > 0, branchTargetOf(s, w));
        case kAddi: {
            int32_t sum;
            if (__builtin_add_overflow(asSigned(r[rs()]), asSigned(signImmediate(w)), &sum))
                return raise(s, kExcOverflow);
            return direct(s, rt(), static_cast<uint32_t>(sum));
        }
        case kAddiu:
            return direct(s, rt(), r[rs()] + signImmediate(w));
        case kSlti:
            return direct(s, rt(), asSigned(r[rs()]) < asSigned(signImmediate(w)) ? 1 : 0);
        case kSltiu:
            // The immediate is sign-extended and then compared as unsigned: 0xFFFF stands for
            // 0xFFFFFFFF, so every other register value is below it.
            return direct(s, rt(), r[rs()] < signImmediate(w) ? 1 : 0);
        case kAndi:
            return direct(s, rt(), r[rs()] & zeroImmediate(w));
        case kOri:
            return direct(s, rt(), r[rs()] | zeroImmediate(w));
        case kXori:
            return direct(s, rt(), r[rs()] ^ zeroImmediate(w));
        case kLui:
            return direct(s, rt(), zeroImmediate(w) << 16);
        case kCop0: {
            const uint32_t rd = fieldRd(w);
            switch (rs()) {
                case kMfc0:
                    // A coprocessor read has the same one-instruction delay as a memory load.
                    return delayed(s, rt(), s.cop0[rd]);
                case kMtc0:
                    s.cop0[rd] = r[rt()];
                    return noWrite(s);
                case kCop0Function:
                    // Leaves the inner switch, so any other coprocessor function reaches the
                    // reserved-instruction raise below.
                    if ((w & 63) != kRfe) break;
                    // Pops the mode stack: bits 2 to 5 move down to bits 0 to 3, while bits 4 and
                    // 5 keep their value. 001100 becomes 000011.
                    s.cop0[kCop0Status] = (s.cop0[kCop0Status] & ~0xFu) | ((s.cop0[kCop0Status] >> 2) & 0xF);
                    return noWrite(s);
                default:
                    break;
            }
            return raise(s, kExcReservedInstruction);
        }
        case kLb:
            return delayed(s, rt(), static_cast<uint32_t>(static_cast<int8_t>(bus.read8(address()))));
        case kLbu:
            return delayed(s, rt(), bus.read8(address()));
        case kLh: {
            const uint32_t a = address();
            // The alignment test comes before the bus access, so a faulting load neither touches
            // the bus nor schedules a register write.
            if (a & 1) return raiseAddressError(s, kExcAddressErrorLoad, a);
            return delayed(s, rt(), static_cast<uint32_t>(static_cast<int16_t>(bus.read16(a))));
        }
        case kLhu: {
            const uint32_t a = address();
            if (a & 1) return raiseAddressError(s, kExcAddressErrorLoad, a);
            return delayed(s, rt(), bus.read16(a));
        }
        case kLw: {
            const uint32_t a = address();
            if (a & 3) return raiseAddressError(s, kExcAddressErrorLoad, a);
            return delayed(s, rt(), bus.read32(a));
        }
        case kLwl:
        case kLwr: {
            // Both merge with a load still in flight to the same register.
            const uint32_t a = address();
            // The address is rounded down to its word, so these two loads accept any alignment and
            // raise no address error.
            const uint32_t word = bus.read32(a & ~3u);
            const uint32_t low = a & 3;
            const uint32_t reg = rt();
            // Lets a pair load one unaligned word: for address 0x1001, lwl at 0x1004 supplies the
            // top byte and lwr at 0x1001 the lower three. The second runs while the first is still
            // pending, and merging with r[reg] would lose the first one's bytes.
            const uint32_t old = s.loadPending && s.pendingLoadRegister == reg ? s.pendingLoadValue : r[reg];
            if ((w >> 26) == kLwl) return delayed(s, reg, (word << kLwlShift[low]) | (old & kLwlKeep[low]));
            return delayed(s, reg, (word >> kLwrShift[low]) | (old & kLwrKeep[low]));
        }
        case kSb:
            bus.write8(address(), static_cast<uint8_t>(r[rt()]));
            return noWrite(s);
        case kSh: {
            const uint32_t a = address();
            if (a & 1) return raiseAddressError(s, kExcAddressErrorStore, a);
            // A register loaded by the instruction just before is stored with its old value, since
            // that load lands only in noWrite.
            bus.write16(a, static_cast<uint16_t>(r[rt()]));
            return noWrite(s);
        }
        case kSw: {
            const uint32_t a = address();
            if (a & 3) return raiseAddressError(s, kExcAddressErrorStore, a);
            bus.write32(a, r[rt()]);
            return noWrite(s);
        }
        case kSwl: {
            const uint32_t a = address();
            const uint32_t m = bus.read32(a & ~3u);
            const uint32_t v = r[rt()];
            static constexpr uint32_t kKeep[4] = {0xFFFF'FF00, 0xFFFF'0000, 0xFF00'0000, 0};
            static constexpr unsigned kShift[4] = {24, 16, 8, 0};
            // Reads the word, replaces its low bytes and writes it back whole. With low bits 1 and
            // v 0xAABBCCDD, the lower half becomes 0xAABB and the upper half of m stays.
            bus.write32(a & ~3u, (m & kKeep[a & 3]) | (v >> kShift[a & 3]));
            return noWrite(s);
        }
        case kSwr: {
            const uint32_t a = address();
            const uint32_t m = bus.read32(a & ~3u);
            const uint32_t v = r[rt()];
            static constexpr uint32_t kKeep[4] = {0, 0xFF, 0xFFFF, 0xFF'FFFF};
            static constexpr unsigned kShift[4] = {0, 8, 16, 24};
            // The counterpart fills the upper bytes: with low bits 1 and v 0xAABBCCDD, the word
            // becomes 0xBBCCDD followed by the lowest byte of m.
            bus.write32(a & ~3u, (v << kShift[a & 3]) | (m & kKeep[a & 3]));
            return noWrite(s);
        }
        default:
            return raise(s, kExcReservedInstruction);
    }
}

}  // namespace

// Runs w as the instruction at s.pc, without fetching it or testing for a pending interrupt; both
// are up to the caller. Returns false once the state is halted.
bool executeInstruction(IopBus& bus, IopCpuState& s, uint32_t w) {
    return execute(bus, s, w);
}

// Runs up to limit instructions and returns how many were executed, which can be 0. The caller
// must deal with whatever stopped the run, because calling again with pc on a return instruction
// gives 0 each time.
uint64_t executeRun(IopBus& bus, IopCpuState& s, uint64_t limit, bool& running) {
    constexpr uint32_t kJrRa = 0x03E0'0008;
    uint64_t executed = 0;
    // Stays true when the loop ends before executing anything, so a result of 0 does not mean
    // halted.
    running = true;
    while (executed < limit) {
        // Tested before every fetch, since any branch or exception may have moved pc out of RAM.
        // pc is left on the instruction that was not run.
        if ((s.pc & IopBus::kPhysicalMask) >= IopBus::kRamSize || interruptPending(bus, s)) break;
        const uint32_t word = bus.read32(s.pc);
        // Only this exact encoding, jr through r31, stops the run, uncounted and with pc still on
        // it; a jr through another register executes here.
        if (word == kJrRa) break;
        running = execute(bus, s, word);
        ++executed;
        // Tested after counting, so the instruction that halted the state or left an interrupt
        // request on the bus is part of the result.
        if (!running || !bus.interruptRequests.empty()) break;
    }
    return executed;
}

}  // namespace orun::iop::detail
