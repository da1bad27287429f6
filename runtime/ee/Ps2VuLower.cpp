// The lower half of a VU pair: loads and stores on data memory, integer arithmetic, flag tests and settings,
// branches, moves between the register files, R and XGKICK start. FDIV and the EFU are in Ps2VuFdivEfu.cpp.

#include <array>
#include <cstring>
#include <utility>

#include "runtime/ee/Ps2VuInternal.h"
#include "runtime/ee/Ps2VuUnit.h"

using namespace ps2vu;

namespace {

// Decodes and executes one lower instruction. lowerHandlerOf maps an operation to a function
// pointer, and that handler runs executeLower with the operation fixed as a template argument.
// Results leave by different routes: register values go into the vector and integer references the
// caller passes, stores into the early results, and flag settings into the late results, where a
// bit in parts marks them as present. Branches, R and the XGKICK state are written straight into
// the unit. LowerFields only slices the instruction word, and its fields overlap, so the operation
// decides which of them mean anything.
struct LowerFields {
    uint32_t w;
    uint8_t dest() const { return (w >> 21) & 15; }
    uint8_t ft() const { return (w >> 16) & 31; }
    uint8_t fs() const { return (w >> 11) & 31; }
    uint8_t it() const { return (w >> 16) & 15; }
    uint8_t is() const { return (w >> 11) & 15; }
    uint8_t id() const { return (w >> 6) & 15; }
    unsigned fsf() const { return (w >> 21) & 3; }
    // Shifting the field to the top and back arithmetically extends its sign: 0x7FF becomes -1.
    int32_t imm11() const { return static_cast<int32_t>(w << 21) >> 21; }
    int32_t imm5() const { return static_cast<int32_t>(w << 21) >> 27; }
    // Unsigned, up to 0x7FFF: bits 21-24 of the word become bits 11-14, above the low 11 bits.
    uint32_t imm15() const { return ((w >> 10) & 0x7800) | (w & 0x7FF); }
    uint32_t imm12() const { return ((w >> 10) & 0x800) | (w & 0x7FF); }
    uint32_t imm24() const { return w & 0xFF'FFFF; }
};

// ILW and ILWR read the halfword of the first dest lane (x, y, z, w; w when none).
uint32_t firstLaneOffset(uint8_t dest) {
    // A dest of 0b0110 names y and z, so y wins and the offset is 4.
    for (unsigned lane = 0; lane < 4; ++lane)
        if (hasLane(dest, lane)) return 4 * lane;
    return 12;
}

}  // namespace

template <VuLowerOp Op>
void Ps2VuUnit::lowerHandler(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& vector, int32_t& integer) {
    unit.executeLower<Op>(pair, vector, integer);
}

// The handler of each operation is this function with its operation fixed.
template <VuLowerOp Op>
[[gnu::always_inline]] inline void Ps2VuUnit::executeLower(const VuDecodedPair& pair, Ps2VuVector& vector,
                                                           int32_t& integer) {
    Ps2VuRegisters& r = m_regs;
    const LowerFields f{pair.lower};
    [[maybe_unused]] const uint8_t dest = f.dest(), ft = f.ft(), is = f.is(), it = f.it();

    // Data memory: quadword index to a wrapped byte address; an access that does not fit is skipped.
    [[maybe_unused]] const auto address = [&](int64_t qword) {
        // The mask wraps correctly only if dataSize is a power of two. Negative indices wrap to
        // the top: quadword -1 in 0x4000 bytes gives 0x3FF0.
        return static_cast<uint32_t>(static_cast<uint64_t>(qword) * 16) & (m_call.dataSize - 1);
    };
    // The sum is taken in 64 bits so that an address near the top of the 32-bit range cannot wrap
    // past the test. A dataSize of 0 fails here as well.
    [[maybe_unused]] const auto fits = [&](uint32_t at) { return m_call.data != nullptr && uint64_t{at} + 16 <= m_call.dataSize; };
    [[maybe_unused]] const auto load = [&](uint32_t at) {
        // A skipped load leaves vector as the caller passed it; VF0 is never a destination.
        if (!fits(at) || ft == 0) return;
        std::memcpy(vector.u, m_call.data + at, 16);  // the lanes outside dest are not written back
    };
    [[maybe_unused]] const auto loadHalf = [&](uint32_t at) {
        if (!fits(at) || it == 0) return;
        uint16_t half;
        std::memcpy(&half, m_call.data + at + firstLaneOffset(dest), 2);
        integer = static_cast<int16_t>(half);
    };
    [[maybe_unused]] const auto storeHalf = [&](uint32_t at) {
        // The halfword is zero-extended and copied to all four lanes, and the dest mask picks
        // those that are stored: a register holding -1 stores 0x0000FFFF.
        const uint32_t value = static_cast<uint32_t>(r.vi[it]) & 0xFFFF;
        queueStore(at, Ps2VuVector{.u = {value, value, value, value}}, dest);
    };
    // The VI register a write names is the one the pair declares; VI0 is never written.
    [[maybe_unused]] const auto setVi = [&](uint8_t reg, int32_t value) {
        if (reg != 0) integer = value;
    };
    [[maybe_unused]] const auto setVf = [&](const Ps2VuVector& value) {
        if (ft != 0) vector = value;
    };
    // VI[reg] after a decrement (LQD, SQD): VI0 stays.
    [[maybe_unused]] const auto decremented = [&](uint8_t reg) { return reg != 0 ? signExtend16(r.vi[reg] - 1) : r.vi[0]; };
    [[maybe_unused]] const auto splat = [](uint32_t bits) { return Ps2VuVector{.u = {bits, bits, bits, bits}}; };
    // The offset counts pairs of 8 bytes from the pair after the branch: at tpc 0x100 an offset of
    // 2 gives 0x118, and -1 branches to itself.
    [[maybe_unused]] const auto relative = [&] { return (r.tpc + 8 + static_cast<uint32_t>(f.imm11()) * 8) & m_pcMask; };
    // The link value is a pair index, not a byte address, and skips the pair following the branch:
    // tpc 0x100 gives 0x22. JR and JALR multiply by 8 to get back to bytes.
    [[maybe_unused]] const auto link = [&] { return static_cast<int32_t>((r.tpc + 16) / 8); };

    switch (Op) {
        case VuLowerOp::Nop:
        case VuLowerOp::Reserved:
        case VuLowerOp::Waitq:
        case VuLowerOp::Waitp:
            return;

        case VuLowerOp::Lq: load(address(int64_t{r.vi[is]} + f.imm11())); return;
        // The base register of SQ, SQI and SQD is it, because the fs field names the data; the
        // integer stores take their base from is and their data from it.
        case VuLowerOp::Sq: queueStore(address(int64_t{r.vi[it]} + f.imm11()), r.vf[f.fs()], dest); return;
        case VuLowerOp::Ilw: loadHalf(address(int64_t{r.vi[is]} + f.imm11())); return;
        case VuLowerOp::Isw: storeHalf(address(int64_t{r.vi[is]} + f.imm11())); return;
        case VuLowerOp::Ilwr: loadHalf(address(r.vi[is])); return;
        case VuLowerOp::Iswr: storeHalf(address(r.vi[is])); return;
        case VuLowerOp::Lqi:
            // Post-increment: the load uses the old pointer, so with 5 in the register it reads
            // quadword 5 and leaves 6.
            load(address(r.vi[is]));
            setVi(is, signExtend16(r.vi[is] + 1));
            return;
        case VuLowerOp::Lqd: {
            // Pre-decrement: the new pointer is both written back and used as the address, so 5
            // reads quadword 4.
            const int32_t pointer = decremented(is);
            setVi(is, pointer);
            load(address(pointer));
            return;
        }
        case VuLowerOp::Sqi:
            queueStore(address(r.vi[it]), r.vf[f.fs()], dest);
            setVi(it, signExtend16(r.vi[it] + 1));
            return;
        case VuLowerOp::Sqd: {
            const int32_t pointer = decremented(it);
            setVi(it, pointer);
            queueStore(address(pointer), r.vf[f.fs()], dest);
            return;
        }

        // The sum wraps to 16 bits and is kept sign-extended, so 0x7FFF plus 1 becomes -32768.
        case VuLowerOp::Iaddiu: setVi(it, signExtend16(r.vi[is] + static_cast<int32_t>(f.imm15()))); return;
        case VuLowerOp::Isubiu: setVi(it, signExtend16(r.vi[is] - static_cast<int32_t>(f.imm15()))); return;
        case VuLowerOp::Iadd: setVi(f.id(), signExtend16(r.vi[is] + r.vi[it])); return;
        case VuLowerOp::Isub: setVi(f.id(), signExtend16(r.vi[is] - r.vi[it])); return;
        case VuLowerOp::Iaddi: setVi(it, signExtend16(r.vi[is] + f.imm5())); return;
        case VuLowerOp::Iand: setVi(f.id(), r.vi[is] & r.vi[it]); return;
        case VuLowerOp::Ior: setVi(f.id(), r.vi[is] | r.vi[it]); return;
        // Takes the low 16 bits of the lane's raw pattern without converting from float; 1.0f
        // gives 0.
        case VuLowerOp::Mtir: setVi(it, signExtend16(r.vf[f.fs()].s[f.fsf()])); return;
        case VuLowerOp::Xtop: setVi(it, static_cast<int32_t>(r.top & 0x3FF)); return;
        case VuLowerOp::Xitop: setVi(it, static_cast<int32_t>(r.itop & 0x3FF)); return;

        // The clip tests write their 0 or 1 to VI1, whatever the instruction's register fields
        // say. They read r.clip as it stands, not an update still queued in the late results.
        case VuLowerOp::Fceq: setVi(1, ((r.clip ^ f.imm24()) & 0xFF'FFFF) == 0); return;
        case VuLowerOp::Fcand: setVi(1, (r.clip & f.imm24()) != 0); return;
        case VuLowerOp::Fcor: setVi(1, ((r.clip | f.imm24()) & 0xFF'FFFF) == 0xFF'FFFF); return;
        case VuLowerOp::Fcget: setVi(it, static_cast<int32_t>(r.clip & 0xFFF)); return;
        case VuLowerOp::Fseq: setVi(it, (r.status & 0xFFF) == f.imm12()); return;
        case VuLowerOp::Fsand: setVi(it, static_cast<int32_t>(f.imm12() & r.status)); return;
        case VuLowerOp::Fsor: setVi(it, static_cast<int32_t>((r.status | f.imm12()) & 0xFFF)); return;
        // Both sides are cut to 16 bits because the VI register is held sign-extended: -1 must
        // match a MAC value of 0xFFFF.
        case VuLowerOp::Fmeq: setVi(it, (static_cast<uint32_t>(r.vi[is]) & 0xFFFF) == (r.mac & 0xFFFF)); return;
        case VuLowerOp::Fmand: setVi(it, static_cast<int32_t>(static_cast<uint32_t>(r.vi[is]) & 0xFFFF & r.mac)); return;
        case VuLowerOp::Fmor:
            setVi(it, static_cast<int32_t>((static_cast<uint32_t>(r.vi[is]) & 0xFFFF) | r.mac));
            return;
        // A flag setting overrides what the upper half of its pair queued.
        case VuLowerOp::Fcset: {
            LateResults& results = lateResults();
            // The shadow takes the new value at once, while the clip change itself waits in the
            // late results.
            m_clipShadow = f.imm24();
            // The upper half must have queued its flags before this runs, otherwise there is
            // nothing yet to cancel.
            results.upperFlags.updateClip = false;
            results.lowerFlags = FlagUpdate{};
            results.lowerFlags.clip = f.imm24();
            results.lowerFlags.updateClip = true;
            results.parts |= kPartLowerFlags;
            return;
        }
        case VuLowerOp::Fsset: {
            LateResults& results = lateResults();
            // Only the upper half's status update is cancelled; its clip update stays in force.
            results.upperFlags.updateStatus = false;
            // Starting from an empty update keeps fields of an earlier flag setting from being
            // applied again.
            results.lowerFlags = FlagUpdate{};
            results.lowerFlags.statusValue = static_cast<uint16_t>(f.imm12());
            results.lowerFlags.setStatusSticky = true;
            results.parts |= kPartLowerFlags;
            return;
        }

        case VuLowerOp::B: takeBranch(relative()); return;
        case VuLowerOp::Bal:
            takeBranch(relative());
            setVi(it, link());
            return;
        case VuLowerOp::Jr: takeBranch((static_cast<uint32_t>(r.vi[is]) & 0xFFFF) * 8 & m_pcMask); return;
        case VuLowerOp::Jalr:
            // The target is taken before the link value is set, so the same register can serve as
            // both.
            takeBranch((static_cast<uint32_t>(r.vi[is]) & 0xFFFF) * 8 & m_pcMask);
            setVi(it, link());
            return;
        case VuLowerOp::Ibeq:
            // Only the low 16 bits are compared, and both registers go through forwardedVi, so the
            // test may see an older value than r.vi holds.
            if (((forwardedVi(is) ^ forwardedVi(it)) & 0xFFFF) == 0) takeBranch(relative());
            return;
        case VuLowerOp::Ibne:
            if (((forwardedVi(is) ^ forwardedVi(it)) & 0xFFFF) != 0) takeBranch(relative());
            return;
        case VuLowerOp::Ibltz:
            if (signExtend16(forwardedVi(is)) < 0) takeBranch(relative());
            return;
        case VuLowerOp::Ibgtz:
            if (signExtend16(forwardedVi(is)) > 0) takeBranch(relative());
            return;
        case VuLowerOp::Iblez:
            if (signExtend16(forwardedVi(is)) <= 0) takeBranch(relative());
            return;
        case VuLowerOp::Ibgez:
            if (signExtend16(forwardedVi(is)) >= 0) takeBranch(relative());
            return;

        case VuLowerOp::Move: setVf(r.vf[f.fs()]); return;
        // Rotates the lanes down by one: (1, 2, 3, 4) becomes (2, 3, 4, 1).
        case VuLowerOp::Mr32: {
            const Ps2VuVector& s = r.vf[f.fs()];
            setVf(Ps2VuVector{.u = {s.u[1], s.u[2], s.u[3], s.u[0]}});
            return;
        }
        // The sign-extended integer is copied as raw bits, with no conversion to float.
        case VuLowerOp::Mfir: setVf(splat(static_cast<uint32_t>(signExtend16(r.vi[is])))); return;
        case VuLowerOp::Rnext:
            // A 23-bit shift register fed by the XOR of bits 4 and 22, under the fixed exponent of
            // 1.0f, so R read as a float stays in [1, 2). From 0x3F800010 the shift gives 0x20 and
            // the feedback bit 1, hence 0x3F800021. R advances even when ft is 0 and nothing is
            // written.
            r.r = ((r.r << 1) & 0x7F'FFFF) | (((r.r >> 4) ^ (r.r >> 22)) & 1) | kOneBits;
            setVf(splat(r.r));
            return;
        case VuLowerOp::Rget: setVf(splat(r.r)); return;
        case VuLowerOp::Rinit: r.r = (r.vf[f.fs()].u[f.fsf()] & 0x7F'FFFF) | kOneBits; return;
        case VuLowerOp::Rxor: r.r = ((r.vf[f.fs()].u[f.fsf()] ^ r.r) & 0x7F'FFFF) | kOneBits; return;
        // Reads P as the registers hold it now; an EFU result still waiting in its slot is not
        // seen.
        case VuLowerOp::Mfp: setVf(splat(floatBits(r.p))); return;

        case VuLowerOp::Xgkick: startXgkick(pair.lower); return;

        case VuLowerOp::Div:
        case VuLowerOp::Sqrt:
        case VuLowerOp::Rsqrt:
            executeFdiv(Op, pair.lower);
            return;
        // Any operation without a case above lands here, so a new one that is not an EFU operation
        // needs its own case.
        default:  // the EFU operations
            executeEfu(Op, pair.lower);
            return;
    }
}

VuLowerFn Ps2VuUnit::lowerHandlerOf(VuLowerOp op) {
    // One handler per enum value, in enum order, so the value itself is the index. The operations
    // must therefore stay numbered from 0 and below kVuLowerOps.
    static constexpr auto kHandlers = []<size_t... Ops>(std::index_sequence<Ops...>) {
        return std::array<VuLowerFn, kVuLowerOps>{&lowerHandler<static_cast<VuLowerOp>(Ops)>...};
    }(std::make_index_sequence<kVuLowerOps>{});
    // These two have no handler, and the caller has to test for null before calling. WAITQ and
    // WAITP do get one, though it does nothing.
    return op == VuLowerOp::Nop || op == VuLowerOp::Reserved ? nullptr : kHandlers[static_cast<size_t>(op)];
}

// Memory is not touched yet. The early results hold a single store, so a second call before it is
// applied would replace the first.
inline void Ps2VuUnit::queueStore(uint32_t address, const Ps2VuVector& data, uint8_t mask) {
    EarlyResults& results = earlyResults();
    results.store = {address, mask, data};
    results.parts |= kPartStore;
}

// A conditional branch sees the value a VI register had before the previous pair wrote it with a forwarding
// operation; VI0 reads 0.
inline int32_t Ps2VuUnit::forwardedVi(uint32_t reg) const {
    if (reg == 0) return 0;
    if (m_forwardValid && reg == m_forwardRegister) return m_forwardValue;
    return m_regs.vi[reg];
}

// tpc stays as it is: the target waits in branchTarget with delayCount at 1, which fits the link
// value stepping over the pair after the branch.
inline void Ps2VuUnit::takeBranch(uint32_t target) {
    m_regs.branchTarget = target;
    m_regs.branchPending = 1;
    m_regs.delayCount = 1;
}

// Records where the transfer starts and resets its progress, but moves no data itself. Nothing
// happens on unit 0 or with less than one quadword of memory. A kick already described by m_kick
// is overwritten, so it has to be finished beforehand.
void Ps2VuUnit::startXgkick(uint32_t word) {
    if (m_unitIndex != 1 || m_call.data == nullptr || m_call.dataSize < 16) return;
    const uint32_t is = (word >> 11) & 15;
    // The register counts quadwords and the byte address wraps at the memory size: 0x401 in 0x4000
    // bytes starts at 0x10.
    m_kick.start = ((static_cast<uint32_t>(m_regs.vi[is]) & 0xFFFF) * 16) % m_call.dataSize;
    m_kick.issueCycle = m_cycle;
    m_kick.issuePc = m_regs.tpc;
    m_kick.buffered = m_kick.packetEnd = m_kick.total = 0;
    m_kick.eopSeen = false;
    m_kick.active = true;
    m_kick.halfCycles = 1;
}
