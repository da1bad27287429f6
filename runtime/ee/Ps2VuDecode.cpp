// Decoding of VU instruction pairs: what each half computes and what it declares to the timing machinery
// (reads, destination, latency, kind), and the predecode cache over a runtime's micro memory.

#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/ee/PS2Memory.h"
#include "runtime/ee/Ps2VuUnit.h"

namespace {

// Turns 64-bit VU instruction pairs into records that say what to run and which registers and
// lanes each half reads, writes and keeps busy. decodePair() splits a pair, passes each half to
// analyzeUpper() or analyzeLower(), then merges the two usages into handlers, ready slots and busy
// groups. prepareDecodedPairs() fills a cache of such records and has to run before the cache is
// relied on for a call, while decodeOnTheSpot() decodes one pair into a scratch record instead.
// Lane masks put x in the highest of four bits and w in the lowest.
constexpr uint8_t kLaneX = 8, kLaneY = 4, kLaneZ = 2, kLaneW = 1, kLanesXyz = 14, kLanesAll = 15;

// Copying the bytes avoids any alignment demand on the pointer; the word comes out in the host's
// byte order.
uint32_t loadWord(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// Turns a lane number into its mask bit: 0 gives 8 (x), 1 gives 4 (y), 2 gives 2 (z) and 3 gives 1
// (w).
constexpr uint8_t laneBit(uint32_t lane) {
    return static_cast<uint8_t>(kLaneX >> (lane & 3));
}

// Instruction fields.
constexpr uint8_t destField(uint32_t w) {
    // The four bits already have x on top, in the same order as the lane masks, so the field
    // serves as a mask unchanged.
    return static_cast<uint8_t>((w >> 21) & 15);
}
constexpr uint8_t ftField(uint32_t w) {
    return static_cast<uint8_t>((w >> 16) & 31);
}
constexpr uint8_t fsField(uint32_t w) {
    return static_cast<uint8_t>((w >> 11) & 31);
}
constexpr uint8_t fdField(uint32_t w) {
    return static_cast<uint8_t>((w >> 6) & 31);
}
// Integer registers number 16, so these fields keep four bits where the float fields at the same
// place keep five.
constexpr uint8_t itField(uint32_t w) {
    return static_cast<uint8_t>((w >> 16) & 15);
}
constexpr uint8_t isField(uint32_t w) {
    return static_cast<uint8_t>((w >> 11) & 15);
}
constexpr uint8_t idField(uint32_t w) {
    return static_cast<uint8_t>((w >> 6) & 15);
}
// The two lane selectors share bits 21-24 with the destination field, so an instruction uses that
// field either as a mask or as two lane numbers. A selector of 2 gives mask 2, lane z.
constexpr uint8_t fsfLane(uint32_t w) {
    return laneBit((w >> 21) & 3);
}
constexpr uint8_t ftfLane(uint32_t w) {
    return laneBit((w >> 23) & 3);
}

// Records one source register with the lanes it needs. An empty mask adds nothing, and there is
// room for two entries; a third would be dropped silently.
void readVf(VuOperandUsage& u, uint8_t reg, uint8_t mask) {
    if (mask == 0 || u.vfReadCount >= 2) return;
    u.vfReadRegister[u.vfReadCount] = reg;
    u.vfReadMask[u.vfReadCount] = mask;
    ++u.vfReadCount;
}
// VF0 never changes, so a write to it is no destination.
void writeVf(VuOperandUsage& u, uint8_t reg, uint8_t mask) {
    if (reg == 0 || mask == 0) return;
    u.destRegister = reg;
    u.destMask = mask;
}
void readVi(VuOperandUsage& u, uint8_t reg) {
    u.viReadMask |= static_cast<uint16_t>(1u << reg);
}
// Writes to VI0 are not recorded as a dependency, but the latency is stored even then.
void writeVi(VuOperandUsage& u, uint8_t reg, uint8_t latency) {
    if (reg != 0) u.viWriteMask |= static_cast<uint16_t>(1u << reg);
    u.viLatency = latency;
}
// Sets the float and the integer latency together, so it must come before writeVi(), which then
// replaces only the integer one. Called afterwards, it would overwrite that value.
void timing(VuOperandUsage& u, VuKind kind, uint8_t latency) {
    u.kind = kind;
    u.latency = latency;
    u.viLatency = latency;
}

// A row of the upper table that is indexed by opcode, giving the operation, where its second
// operand comes from, and the value passed on as fastFlags.
struct UpperEntry {
    VuArith arith;
    VuSource source;
    bool fast;  // ADD, SUB and MUL forms
};

}  // namespace

// Classifies an upper word and returns what it reads and writes, while op receives the operation
// itself. Opcodes below 0x3C are looked up directly; the remaining four lead to a second table
// with a wider index.
VuOperandUsage Ps2VuUnit::analyzeUpper(uint32_t w, VuUpperOp& op) const {
    VuOperandUsage u;
    op = VuUpperOp{};
    const uint32_t low11 = w & 0x7FF;
    // Both are no-operations, equal to indexes 0x2F and 0x30 of the second table. Returning before
    // timing() leaves the usage at its defaults, and bits 11 and up do not matter for the test.
    if (low11 == 0x2FF || low11 == 0x33C) return u;

    const uint8_t dest = destField(w), ft = ftField(w), fs = fsField(w), fd = fdField(w);
    const uint8_t bcLane = laneBit(w & 3);
    const uint32_t opcode = w & 63;
    timing(u, VuKind::Float, 4);

    const auto arithmetic = [&](VuArith arith, VuSource source, bool fast, bool toAcc) {
        op.arith = arith;
        op.source = source;
        op.toAcc = toAcc;
        op.flags = arith != VuArith::Max && arith != VuArith::Mini;
        op.fastFlags = fast;
        op.productFlags = arith == VuArith::Madd || arith == VuArith::Msub || arith == VuArith::Opmsub;
        readVf(u, fs, dest);
        // A broadcast needs a single lane of ft whatever lanes are written, so the dependency must
        // not be widened to dest.
        if (source == VuSource::Broadcast) readVf(u, ft, bcLane);
        if (source == VuSource::Vector) {
            // Outer products combine different lanes of their operands, so ft is needed in x, y
            // and z rather than in the lanes of dest.
            const bool outer = arith == VuArith::Opmsub || arith == VuArith::Opmula;
            readVf(u, ft, outer ? kLanesXyz : dest);
        }
        // The operations with productFlags set are also the ones that take ACC as an input, lane
        // for lane with dest.
        if (op.productFlags) u.accReadMask = dest;
        if (toAcc)
            u.accWriteMask = dest;
        else
            writeVf(u, fd, dest);
    };
    // Throws away anything recorded so far, including the timing set above, so a reserved encoding
    // carries no dependencies, just the flag.
    const auto reserved = [&] {
        u = VuOperandUsage{};
        u.reserved = true;
    };

    if (opcode < 0x3C) {
        // The first table writes fd.
        if (opcode < 0x1C) {
            static constexpr VuArith kGroups[] = {VuArith::Add,  VuArith::Sub, VuArith::Madd,
                                                  VuArith::Msub, VuArith::Max, VuArith::Mini, VuArith::Mul};
            // Each operation takes four opcodes, one per broadcast lane. Opcode 0x0A gives 0x0A >>
            // 2 = 2, Madd, and its low bits 2 select lane z.
            const VuArith arith = kGroups[opcode >> 2];
            const bool fast = arith == VuArith::Add || arith == VuArith::Sub || arith == VuArith::Mul;
            arithmetic(arith, VuSource::Broadcast, fast, false);
            return u;
        }
        static constexpr UpperEntry kFirst[] = {
            {VuArith::Mul, VuSource::Q, true},     // 0x1C MULq
            {VuArith::Max, VuSource::I, false},   // 0x1D MAXi
            {VuArith::Mul, VuSource::I, true},     // 0x1E MULi
            {VuArith::Mini, VuSource::I, false},  // 0x1F MINIi
            {VuArith::Add, VuSource::Q, true},     // 0x20 ADDq
            {VuArith::Madd, VuSource::Q, false},    // 0x21 MADDq
            {VuArith::Add, VuSource::I, true},     // 0x22 ADDi
            {VuArith::Madd, VuSource::I, false},    // 0x23 MADDi
            {VuArith::Sub, VuSource::Q, true},     // 0x24 SUBq
            {VuArith::Msub, VuSource::Q, false},    // 0x25 MSUBq
            {VuArith::Sub, VuSource::I, true},     // 0x26 SUBi
            {VuArith::Msub, VuSource::I, false},    // 0x27 MSUBi
            {VuArith::Add, VuSource::Vector, true},     // 0x28 ADD
            {VuArith::Madd, VuSource::Vector, false},    // 0x29 MADD
            {VuArith::Mul, VuSource::Vector, true},     // 0x2A MUL
            {VuArith::Max, VuSource::Vector, false},   // 0x2B MAX
            {VuArith::Sub, VuSource::Vector, true},     // 0x2C SUB
            {VuArith::Msub, VuSource::Vector, false},    // 0x2D MSUB
            {VuArith::Opmsub, VuSource::Vector, false},  // 0x2E OPMSUB
            {VuArith::Mini, VuSource::Vector, false},  // 0x2F MINI
        };
        // The table has 20 rows for 0x1C to 0x2F, so this test has to come before the lookup to
        // keep the index in range.
        if (opcode >= 0x30) {
            reserved();
            return u;
        }
        const UpperEntry& e = kFirst[opcode - 0x1C];
        arithmetic(e.arith, e.source, e.fast, false);
        return u;
    }

    // The second table: index = bits 6-10 x 4 + bits 0-1; the A forms write ACC.
    const uint32_t index = ((w >> 6) & 31) * 4 + (w & 3);
    // Same grouping by four as in the first table: index 9 gives group 2, Madd, with lane y. The
    // two Nop entries only fill the places of indexes 0x10 to 0x17, which are conversions and do
    // not enter this branch.
    if (index < 0x10 || (index >= 0x18 && index < 0x1C)) {
        static constexpr VuArith kGroups[] = {VuArith::Add, VuArith::Sub, VuArith::Madd, VuArith::Msub,
                                              VuArith::Nop, VuArith::Nop, VuArith::Mul};
        const VuArith arith = kGroups[index >> 2];
        const bool fast = arith == VuArith::Add || arith == VuArith::Sub || arith == VuArith::Mul;
        arithmetic(arith, VuSource::Broadcast, fast, true);
        return u;
    }
    if (index < 0x18) {  // ITOF0-15, FTOI0-15: ft = conversion of fs
        op.arith = index < 0x14 ? VuArith::Itof : VuArith::Ftoi;
        // Holds the variant number 0 to 3, not the number of fraction bits: ITOF12 is index 0x12
        // and stores 2.
        op.scale = static_cast<uint8_t>(index & 3);
        readVf(u, fs, dest);
        writeVf(u, ft, dest);
        return u;
    }
    switch (index) {
        case 0x1C:
            arithmetic(VuArith::Mul, VuSource::Q, true, true);
            return u;
        case 0x1D:  // ABS
            op.arith = VuArith::Abs;
            readVf(u, fs, dest);
            writeVf(u, ft, dest);
            return u;
        case 0x1E:
            arithmetic(VuArith::Mul, VuSource::I, true, true);
            return u;
        case 0x1F:  // CLIP fs.xyz, ft.w
            op.arith = VuArith::Clip;
            // With one register on both sides, the xyz and w reads merge into one entry covering
            // all four lanes. CLIP declares no destination register in either case.
            if (ft == fs) {
                readVf(u, fs, kLanesAll);
            } else {
                readVf(u, fs, kLanesXyz);
                readVf(u, ft, kLaneW);
            }
            return u;
        case 0x20: arithmetic(VuArith::Add, VuSource::Q, true, true); return u;
        case 0x21: arithmetic(VuArith::Madd, VuSource::Q, false, true); return u;
        case 0x22: arithmetic(VuArith::Add, VuSource::I, true, true); return u;
        case 0x23: arithmetic(VuArith::Madd, VuSource::I, false, true); return u;
        case 0x24: arithmetic(VuArith::Sub, VuSource::Q, true, true); return u;
        case 0x25: arithmetic(VuArith::Msub, VuSource::Q, false, true); return u;
        case 0x26: arithmetic(VuArith::Sub, VuSource::I, true, true); return u;
        case 0x27: arithmetic(VuArith::Msub, VuSource::I, false, true); return u;
        case 0x28: arithmetic(VuArith::Add, VuSource::Vector, true, true); return u;
        case 0x29: arithmetic(VuArith::Madd, VuSource::Vector, false, true); return u;
        case 0x2A: arithmetic(VuArith::Mul, VuSource::Vector, true, true); return u;
        case 0x2C: arithmetic(VuArith::Sub, VuSource::Vector, true, true); return u;
        case 0x2D: arithmetic(VuArith::Msub, VuSource::Vector, false, true); return u;
        // OPMULA writes ACC without reading it, unlike OPMSUB in the first table, so accReadMask
        // stays empty here.
        case 0x2E: arithmetic(VuArith::Opmula, VuSource::Vector, false, true); return u;
        case 0x2F:  // NOP
        case 0x30:
            return VuOperandUsage{};
        default:
            reserved();
            return u;
    }
}

// Classifies a lower word through up to three tables: bits 25-31 first, then bits 0-5 when those
// hold 0x40, then a combined index when bits 0-5 are 0x3C to 0x3F. Some third-table entries exist
// only on unit 1 and count as reserved on unit 0.
VuOperandUsage Ps2VuUnit::analyzeLower(uint32_t w, VuLowerOp& op) const {
    VuOperandUsage u;
    op = VuLowerOp::Nop;
    // Zero would otherwise decode as an LQ with no lanes, which still reads a VI register. The
    // other word is a MOVE with an empty destination mask.
    if (w == 0 || w == 0x8000'033C) return u;

    const uint8_t dest = destField(w), ft = ftField(w), fs = fsField(w);
    const uint8_t it = itField(w), is = isField(w), id = idField(w);
    const bool vu1 = m_unitIndex == 1;
    const auto reserved = [&] {
        op = VuLowerOp::Reserved;
        u = VuOperandUsage{};
        u.reserved = true;
    };
    const auto integer = [&](VuLowerOp o) {
        op = o;
        timing(u, VuKind::Integer, 1);
    };
    const auto branch = [&](VuLowerOp o) {
        op = o;
        timing(u, VuKind::Branch, 1);
    };

    const uint32_t opcode = w >> 25;
    switch (opcode) {
        case 0x00:  // LQ
            op = VuLowerOp::Lq;
            timing(u, VuKind::LoadStore, 4);
            readVi(u, is);
            writeVf(u, ft, dest);
            return u;
        // Stores swap the roles found in LQ: fs is the data and the address base is in it, not is.
        case 0x01:  // SQ
            op = VuLowerOp::Sq;
            timing(u, VuKind::LoadStore, 1);
            readVf(u, fs, dest);
            readVi(u, it);
            return u;
        // The loaded integer takes four cycles and is not marked as forwarding, unlike the results
        // of integer arithmetic.
        case 0x04:  // ILW
            op = VuLowerOp::Ilw;
            timing(u, VuKind::LoadStore, 4);
            readVi(u, is);
            writeVi(u, it, 4);
            return u;
        case 0x05:  // ISW
            op = VuLowerOp::Isw;
            timing(u, VuKind::LoadStore, 1);
            readVi(u, is);
            readVi(u, it);
            return u;
        case 0x08:
        case 0x09:  // IADDIU, ISUBIU
            integer(opcode == 0x08 ? VuLowerOp::Iaddiu : VuLowerOp::Isubiu);
            readVi(u, is);
            writeVi(u, it, 1);
            u.forwarding = true;
            return u;
        // The answer register is fixed, so VI1 is declared even though the word has no field
        // naming it.
        case 0x10:
        case 0x12:
        case 0x13:  // FCEQ, FCAND, FCOR answer in VI1
            integer(opcode == 0x10 ? VuLowerOp::Fceq : opcode == 0x12 ? VuLowerOp::Fcand : VuLowerOp::Fcor);
            writeVi(u, 1, 1);
            return u;
        case 0x11:
        case 0x15:  // FCSET, FSSET queue a flag update
            op = opcode == 0x11 ? VuLowerOp::Fcset : VuLowerOp::Fsset;
            timing(u, VuKind::Float, 4);
            return u;
        case 0x14:
        case 0x16:
        case 0x17:
        case 0x1C:  // FSEQ, FSAND, FSOR, FCGET
            integer(opcode == 0x14   ? VuLowerOp::Fseq
                    : opcode == 0x16 ? VuLowerOp::Fsand
                    : opcode == 0x17 ? VuLowerOp::Fsor
                                     : VuLowerOp::Fcget);
            writeVi(u, it, 1);
            return u;
        case 0x18:
        case 0x1A:
        case 0x1B:  // FMEQ, FMAND, FMOR
            integer(opcode == 0x18 ? VuLowerOp::Fmeq : opcode == 0x1A ? VuLowerOp::Fmand : VuLowerOp::Fmor);
            readVi(u, is);
            writeVi(u, it, 1);
            return u;
        case 0x20:
            branch(VuLowerOp::B);
            return u;
        // The link register counts as a write, so a later reader of it is tracked like a reader of
        // any integer result.
        case 0x21:
            branch(VuLowerOp::Bal);
            writeVi(u, it, 1);
            return u;
        case 0x24:
            branch(VuLowerOp::Jr);
            readVi(u, is);
            return u;
        case 0x25:
            branch(VuLowerOp::Jalr);
            readVi(u, is);
            writeVi(u, it, 1);
            return u;
        case 0x28:
        case 0x29:
            branch(opcode == 0x28 ? VuLowerOp::Ibeq : VuLowerOp::Ibne);
            readVi(u, is);
            readVi(u, it);
            return u;
        case 0x2C:
        case 0x2D:
        case 0x2E:
        case 0x2F: {
            static constexpr VuLowerOp kSign[] = {VuLowerOp::Ibltz, VuLowerOp::Ibgtz, VuLowerOp::Iblez,
                                                  VuLowerOp::Ibgez};
            // The table follows opcode order: 0x2E - 0x2C = 2 selects Iblez.
            branch(kSign[opcode - 0x2C]);
            readVi(u, is);
            return u;
        }
        case 0x40:
            break;
        default:
            reserved();
            return u;
    }

    // The second table, by bits 0-5.
    const uint32_t second = w & 63;
    switch (second) {
        case 0x30:
        case 0x31:
        case 0x34:
        case 0x35:  // IADD, ISUB, IAND, IOR: VI[id] = VI[is] op VI[it]
            integer(second == 0x30   ? VuLowerOp::Iadd
                    : second == 0x31 ? VuLowerOp::Isub
                    : second == 0x34 ? VuLowerOp::Iand
                                     : VuLowerOp::Ior);
            readVi(u, is);
            readVi(u, it);
            writeVi(u, id, 1);
            u.forwarding = true;
            return u;
        // The immediate occupies the bits where the three-register forms keep id, so the result
        // goes to it instead.
        case 0x32:  // IADDI
            integer(VuLowerOp::Iaddi);
            readVi(u, is);
            writeVi(u, it, 1);
            u.forwarding = true;
            return u;
        case 0x3C:
        case 0x3D:
        case 0x3E:
        case 0x3F:
            break;
        default:
            reserved();
            return u;
    }

    // The third table: index = bits 6-10 x 4 + bits 0-1.
    const uint32_t index = ((w >> 6) & 31) * 4 + (w & 3);
    // Shared by the EFU operations, which belong to unit 1 alone. Only the fs read is declared:
    // the result goes to P, not to a VF register, so there is no destination.
    const auto efu = [&](VuLowerOp o, uint8_t latency, uint8_t lanes) {
        if (!vu1) return reserved();
        op = o;
        timing(u, VuKind::Efu, latency);
        readVf(u, fs, lanes);
    };
    switch (index) {
        case 0x30:  // MOVE
        case 0x31:  // MR32
            op = index == 0x30 ? VuLowerOp::Move : VuLowerOp::Mr32;
            timing(u, VuKind::Float, 4);
            // MR32 moves each value to a neighbouring lane, so the lanes it reads differ from
            // those it writes; declaring all four covers any destination mask.
            readVf(u, fs, index == 0x30 ? dest : kLanesAll);
            writeVf(u, ft, dest);
            return u;
        case 0x34:  // LQI
        case 0x36:  // LQD
            op = index == 0x34 ? VuLowerOp::Lqi : VuLowerOp::Lqd;
            // Two results with separate latencies: the loaded vector after 4 cycles and the
            // updated address register after 1. This relies on writeVi() running after timing().
            timing(u, VuKind::LoadStore, 4);
            readVi(u, is);
            writeVf(u, ft, dest);
            writeVi(u, is, 1);
            u.forwarding = true;
            return u;
        case 0x35:  // SQI
        case 0x37:  // SQD
            op = index == 0x35 ? VuLowerOp::Sqi : VuLowerOp::Sqd;
            timing(u, VuKind::LoadStore, 1);
            readVf(u, fs, dest);
            // The address register is both read and updated, so it appears in both masks.
            readVi(u, it);
            writeVi(u, it, 1);
            u.forwarding = true;
            return u;
        case 0x38:  // DIV
        case 0x3A:  // RSQRT
            op = index == 0x38 ? VuLowerOp::Div : VuLowerOp::Rsqrt;
            timing(u, VuKind::Fdiv, index == 0x38 ? 7 : 13);
            // A division reads one lane of each operand, chosen by the two selectors. Its result
            // goes to Q, so no VF destination is declared.
            readVf(u, fs, fsfLane(w));
            readVf(u, ft, ftfLane(w));
            return u;
        case 0x39:  // SQRT
            op = VuLowerOp::Sqrt;
            timing(u, VuKind::Fdiv, 7);
            readVf(u, ft, ftfLane(w));
            return u;
        case 0x3B:  // WAITQ
            op = VuLowerOp::Waitq;
            timing(u, VuKind::Fdiv, 1);
            // Nothing is read or written; the flag alone carries the dependency on the divider,
            // through decodePair() into the pair.
            u.waitQ = true;
            return u;
        case 0x3C:  // MTIR
            integer(VuLowerOp::Mtir);
            readVf(u, fs, fsfLane(w));
            writeVi(u, it, 1);
            u.forwarding = true;
            return u;
        case 0x3D:  // MFIR
            op = VuLowerOp::Mfir;
            timing(u, VuKind::Float, 4);
            readVi(u, is);
            writeVf(u, ft, dest);
            return u;
        case 0x3E:  // ILWR
            op = VuLowerOp::Ilwr;
            timing(u, VuKind::LoadStore, 4);
            readVi(u, is);
            writeVi(u, it, 4);
            return u;
        case 0x3F:  // ISWR
            op = VuLowerOp::Iswr;
            timing(u, VuKind::LoadStore, 1);
            readVi(u, is);
            readVi(u, it);
            return u;
        case 0x40:  // RNEXT
        case 0x41:  // RGET
            op = index == 0x40 ? VuLowerOp::Rnext : VuLowerOp::Rget;
            timing(u, VuKind::Float, 4);
            writeVf(u, ft, dest);
            return u;
        case 0x42:  // RINIT
        case 0x43:  // RXOR
            // Both change only the R register, which is not part of the usage record, so just the
            // fs lane is declared.
            integer(index == 0x42 ? VuLowerOp::Rinit : VuLowerOp::Rxor);
            readVf(u, fs, fsfLane(w));
            return u;
        case 0x64:  // MFP
            if (!vu1) {
                reserved();
                return u;
            }
            op = VuLowerOp::Mfp;
            timing(u, VuKind::Float, 4);
            writeVf(u, ft, dest);
            return u;
        case 0x68:  // XTOP
        case 0x69:  // XITOP
            integer(index == 0x68 ? VuLowerOp::Xtop : VuLowerOp::Xitop);
            writeVi(u, it, 1);
            return u;
        case 0x6C:  // XGKICK
            if (!vu1) {
                reserved();
                return u;
            }
            op = VuLowerOp::Xgkick;
            // Has a kind of its own, which decodePair() uses to mark the pair as waiting on a
            // unit.
            timing(u, VuKind::Xgkick, 2);
            readVi(u, is);
            return u;
        // The vector forms have fixed lane sets, while the scalar forms further down take the one
        // lane named by the fs selector.
        case 0x70: efu(VuLowerOp::Esadd, 11, kLanesXyz); return u;
        case 0x71: efu(VuLowerOp::Ersadd, 18, kLanesXyz); return u;
        case 0x72: efu(VuLowerOp::Eleng, 18, kLanesXyz); return u;
        case 0x73: efu(VuLowerOp::Erleng, 24, kLanesXyz); return u;
        case 0x74: efu(VuLowerOp::Eatanxy, 54, kLaneX | kLaneY); return u;
        case 0x75: efu(VuLowerOp::Eatanxz, 54, kLaneX | kLaneZ); return u;
        case 0x76: efu(VuLowerOp::Esum, 12, kLanesAll); return u;
        // The scalar forms as the hardware numbers them: row 0x1E ESQRT, ERSQRT, ERCPR, WAITP; row 0x1F ESIN,
        // EATAN, EEXP.
        case 0x78: efu(VuLowerOp::Esqrt, 12, fsfLane(w)); return u;
        case 0x79: efu(VuLowerOp::Ersqrt, 18, fsfLane(w)); return u;
        case 0x7A: efu(VuLowerOp::Ercpr, 12, fsfLane(w)); return u;
        case 0x7B:  // WAITP
            if (!vu1) {
                reserved();
                return u;
            }
            op = VuLowerOp::Waitp;
            timing(u, VuKind::Efu, 1);
            u.waitP = true;
            return u;
        case 0x7C: efu(VuLowerOp::Esin, 29, fsfLane(w)); return u;
        case 0x7D: efu(VuLowerOp::Eatan, 54, fsfLane(w)); return u;
        case 0x7E: efu(VuLowerOp::Eexp, 44, fsfLane(w)); return u;
        default:
            reserved();
            return u;
    }
}

// Builds the whole record from the 8 bytes at byte offset pc, with the lower word first, so pc + 8
// must lie within the micro memory. It changes no member, which lets the cache and the scratch
// path share it.
VuDecodedPair Ps2VuUnit::decodePair(const uint8_t* micro, uint32_t pc) const {
    VuDecodedPair pair;
    pair.lower = loadWord(micro + pc);
    pair.upper = loadWord(micro + pc + 4);
    const uint32_t up = pair.upper;
    pair.iBit = (up >> 31) & 1;
    pair.eBit = (up >> 30) & 1;
    pair.mBit = (up >> 29) & 1;
    pair.dBit = (up >> 28) & 1;
    pair.tBit = (up >> 27) & 1;
    pair.upperUsage = analyzeUpper(up, pair.upperOp);
    if (!pair.iBit) pair.lowerUsage = analyzeLower(pair.lower, pair.lowerOp);

    const VuOperandUsage& u = pair.upperUsage;
    const VuOperandUsage& l = pair.lowerUsage;
    // 1 names the upper half and 2 the lower; the upper one is reported when both are reserved.
    pair.reserved = u.reserved ? 1 : l.reserved ? 2 : 0;
    pair.endBits = pair.eBit || pair.dBit || pair.tBit;
    // The handler is chosen while decoding, so a cached pair keeps the one that matched m_hostFma
    // at that time.
    pair.upperFn = upperHandler(pair.upperOp, m_hostFma);
    pair.lowerFn = pair.iBit ? nullptr : lowerHandlerOf(pair.lowerOp);
    pair.lowerKind = l.kind;
    pair.upperRegister = u.destRegister;
    pair.upperMask = u.destMask;
    pair.accMask = u.accWriteMask;
    // Both halves writing one register: the upper result stands.
    const bool sameDestination = u.destMask != 0 && l.destMask != 0 && l.destRegister == u.destRegister;
    if (!sameDestination) {
        pair.lowerRegister = l.destRegister;
        pair.lowerMask = l.destMask;
    }
    const uint32_t viWrites = l.viWriteMask & 0xFFFE;
    if (viWrites != 0) {
        // The analysis records at most one VI write per instruction, so the lowest set bit is the
        // register: mask 0x0020 gives VI5.
        pair.viRegister = static_cast<uint8_t>(std::countr_zero(viWrites));
        pair.viLatency = l.viLatency;
        pair.forwarding = l.forwarding;
    }
    pair.waitQ = l.waitQ;
    pair.waitP = l.waitP;

    const auto slot = [&](uint8_t index) {
        // Entries past the end of the array are dropped. The sizeof bound equals the entry count
        // only while each slot is one byte wide.
        if (pair.readySlotCount < sizeof pair.readySlots) pair.readySlots[pair.readySlotCount++] = index;
    };
    for (const VuOperandUsage* half : {&u, &l}) {
        for (uint8_t r = 0; r < half->vfReadCount; ++r)
            for (unsigned lane = 0; lane < 4; ++lane)
                if (half->vfReadMask[r] & laneBit(lane)) slot(vuReadySlotOfVf(half->vfReadRegister[r], lane));
        // Starts at 1 because VI0 is constant and never has to be waited for.
        for (unsigned vi = 1; vi < 16; ++vi)
            if (half->viReadMask & (1u << vi)) slot(static_cast<uint8_t>(kVuReadyVi + vi));
    }
    for (unsigned lane = 0; lane < 4; ++lane)
        if (u.accReadMask & laneBit(lane)) slot(static_cast<uint8_t>(kVuReadyAcc + lane));
    // Upper destination lanes, the lower ones unless both halves write one register (the upper timing stands),
    // the VI register written, and the ACC lanes (ready on the next cycle).
    const auto busy = [&](uint8_t group, uint8_t lanes, uint8_t latency) {
        // No bound is checked here. An upper half writes either a VF register or ACC, and a lower
        // half adds at most one VF and one VI register, so a pair makes at most three entries.
        pair.busyGroups[pair.busyGroupCount] = group;
        pair.busyGroupLanes[pair.busyGroupCount] = lanes;
        pair.busyGroupLatency[pair.busyGroupCount++] = latency;
    };
    if (u.destMask != 0) busy(u.destRegister, u.destMask, u.latency);
    if (!sameDestination && l.destMask != 0) busy(l.destRegister, l.destMask, l.latency);
    // Group numbers form one range: 0-31 are VF registers, 32-47 are VI registers and 48 is ACC.
    // VI registers have no lanes and use mask 8 alone.
    if (u.accWriteMask != 0) busy(48, u.accWriteMask, 1);
    for (unsigned vi = 1; vi < 16; ++vi)
        if (l.viWriteMask & (1u << vi)) busy(static_cast<uint8_t>(32 + vi), 8, l.viLatency);
    // Each register read once.
    for (uint8_t n = 0; n < pair.readySlotCount; ++n) {
        // Several lanes of one register collapse into one group, so reading VF5.x and VF5.y leaves
        // a single entry.
        const uint8_t group = vuReadyGroupOfSlot(pair.readySlots[n]);
        if (std::find(pair.readGroups, pair.readGroups + pair.readGroupCount, group) ==
                pair.readGroups + pair.readGroupCount &&
            pair.readGroupCount < sizeof pair.readGroups)
            pair.readGroups[pair.readGroupCount++] = group;
    }
    pair.waitsOnUnit = l.kind == VuKind::Fdiv || l.kind == VuKind::Efu || l.kind == VuKind::Xgkick || l.waitQ || l.waitP;
    return pair;
}

// The predecode cache serves a call whose micro memory is the runtime's own for this unit. Micro memory does not
// change while a call runs (its writers run on the calling thread, or wait at a VIF1 barrier), so the change
// counter is compared once per call; pairs are decoded again only where their words changed.
void Ps2VuUnit::prepareDecodedPairs() {
    PS2Memory* memory = m_call.memory;
    // A call that runs from any other buffer turns the cache off and returns without touching the
    // key or the stored pairs, which remain usable for a later call on the runtime's own memory.
    m_cacheActive = memory != nullptr && m_call.micro != nullptr &&
                    m_call.micro == (m_unitIndex == 0 ? memory->vu0Micro : memory->vu1Micro);
    if (!m_cacheActive) return;
    // The count is read before the words, and acquire ordering keeps the reads below from moving
    // ahead of it. A change counted later then differs from the stored key and triggers another
    // comparison.
    const uint64_t changes =
        (m_unitIndex == 0 ? memory->vu0MicroChangeCount : memory->vu1MicroChangeCount).load(std::memory_order_acquire);
    CacheKey& key = m_cacheKey;
    if (key.valid && key.micro == m_call.micro && key.memory == memory && key.size == m_call.microSize &&
        key.changeCount == changes)
        return;
    // Stored words may be compared only if they came from this same buffer and size. On first use
    // or after a switch, every pair is decoded again.
    const bool sameMemory = key.valid && key.micro == m_call.micro && key.memory == memory && key.size == m_call.microSize;
    // An incomplete pair at the end is left out, and the cache size limits the rest: 4096 bytes
    // would hold 512 pairs.
    const uint32_t pairs = std::min(m_call.microSize / 8, kPairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint8_t* at = m_call.micro + i * 8;
        // The two raw words determine the analysis, so equal words allow the stored pair to be
        // kept, and a small upload costs few decodes.
        if (sameMemory && loadWord(at) == m_decoded[i].lower && loadWord(at + 4) == m_decoded[i].upper) continue;
        m_decoded[i] = decodePair(m_call.micro, i * 8);
    }
    // Stored after the loop, so the key describes pairs that have all been brought up to date.
    key = {m_call.micro, memory, m_call.microSize, changes, true};
}

// The returned reference points at a single scratch record, so the next call overwrites it; copy
// the pair to keep it longer.
const VuDecodedPair& Ps2VuUnit::decodeOnTheSpot(uint32_t pc) {
    m_scratchPair = decodePair(m_call.micro, pc);
    return m_scratchPair;
}
