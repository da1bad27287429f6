// The interpreter units InterpVU0 and InterpVU1, their decode tables, and the register-usage analysis table
// both VUs share.

#include "common/Console.h"
#include "vu/InterpVu.h"
#include "vu/VuUnits.h"

// Decodes VU instruction words through two parallel sets of tables: one holds handlers that
// execute an instruction, the other handlers that fill a VuRegUsage record with its pipe,
// registers and latency. Slots that lead to a deeper level hold small dispatchers, which index
// again with other bits of the same word. Analysis handlers get the word as an argument, while op
// handlers take none and read it from their VU's state, so `code` must be set before the call.
// Tables are built on first use and are constant afterwards. The unit methods work on that same
// state and leave execution to interpVuRunCycles and interpVuStepOne.
VuUnitState* const interpVu1StatePtr = &mqvuVu1State();
// The address is taken once at start-up and the settings are read through it, so a later change to
// the settings object is seen here without another call.
const MqvuUnitSettings* const interpVuSettingsPtr = &mqvuUnitSettings();

// Stands in every slot that has no instruction, so a table entry can be called without a null
// test.
void interpVuEmptyOp() {}
// Leaves the record exactly as the caller passed it. The other handlers also set only the fields
// they need, so the caller has to hand in a zeroed record for the rest to read as unused.
void interpVuEmptyAnalysis(uint32_t, VuRegUsage&) {}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Register usage. A dash in the record is 0; integer registers count modulo 16.

constexpr uint8_t laneMask(uint32_t field) {
    // Turns a two-bit lane number into the dest-mask bit of that lane, x being 8 and w 1. Field 2
    // gives 8 >> 2 = 2, which is z.
    return static_cast<uint8_t>(8u >> field);
}
constexpr uint32_t viBit(uint32_t reg) {
    // The mask makes register 17 count as register 1, giving bit value 2. VI0 is not filtered out:
    // it sets bit 0 like any other register. The kVuUsage constants for the clip, status, Q and P
    // results go into the same viRead and viWrite words.
    return 1u << (reg & 15);
}

// Assigns rather than merges, so a record holds one VF write and a second call would replace the
// first.
void writes(VuRegUsage& u, uint32_t reg, uint32_t mask) {
    u.vfWrite = static_cast<uint8_t>(reg);
    u.vfWriteMask = static_cast<uint8_t>(mask);
}
// The two read slots carry separate masks because fs and ft often need different lanes, as in the
// broadcast forms.
void reads0(VuRegUsage& u, uint32_t reg, uint32_t mask) {
    u.vfRead0 = static_cast<uint8_t>(reg);
    u.vfRead0Mask = static_cast<uint8_t>(mask);
}
void reads1(VuRegUsage& u, uint32_t reg, uint32_t mask) {
    u.vfRead1 = static_cast<uint8_t>(reg);
    u.vfRead1Mask = static_cast<uint8_t>(mask);
}

// Upper instructions, all FMAC-pipe. The accumulator forms write ACC only (register 0).
enum class UpperShape { Broadcast, Scalar, Vector, Outer };

template <UpperShape Shape, bool ToAcc>
void upperFmacUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    // The outer-product forms work on x, y and z whatever the dest field says, so their mask is
    // fixed.
    const uint32_t mask = Shape == UpperShape::Outer ? kVuXyz : in.dest();
    u.pipe = VuPipe::Fmac;
    writes(u, ToAcc ? 0 : in.fd(), mask);
    reads0(u, in.fs(), mask);
    if constexpr (Shape == UpperShape::Broadcast) reads1(u, in.ft(), laneMask(in.bc()));
    if constexpr (Shape == UpperShape::Vector || Shape == UpperShape::Outer) reads1(u, in.ft(), mask);
}

// ITOF, FTOI and ABS: ft from fs.
void convertUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    writes(u, in.ft(), in.dest());
    reads0(u, in.fs(), in.dest());
}

// CLIP compares x, y and z of fs with w of ft. It shifts its new result bits in beside the older
// ones, so the clip flag is an input as well as an output and appears in both masks.
void clipUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    reads0(u, in.fs(), kVuXyz);
    reads1(u, in.ft(), kVuW);
    u.viWrite = kVuUsageClip;
    u.viRead = kVuUsageClip;
}

// Lower instructions, one shape per row of the register-usage table.
void lqUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    writes(u, in.ft(), in.dest());
    u.viRead = viBit(in.is());
}
void lqUpdateUsage(uint32_t code, VuRegUsage& u) {  // LQI, LQD
    // The plain load fills the record first; only the write-back of the address register is added,
    // so `is` ends up both read and written.
    lqUsage(code, u);
    u.viWrite = viBit(VuInstr{code}.is());
}
void sqUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    reads0(u, in.fs(), in.dest());
    // In a store the fs field names the data, so the address register comes from `it`, not from
    // `is` as in the loads.
    u.viRead = viBit(in.it());
}
void sqUpdateUsage(uint32_t code, VuRegUsage& u) {  // SQI, SQD
    sqUsage(code, u);
    u.viWrite = viBit(VuInstr{code}.it());
}
void moveUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = in.ft() != 0 ? VuPipe::Fmac : VuPipe::None;  // MOVE into VF0 (the lower NOP) occupies nothing
    writes(u, in.ft(), in.dest());
    reads0(u, in.fs(), in.dest());
}
void mr32Usage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    writes(u, in.ft(), in.dest());
    // Rotates the mask by one lane, and the final & 15 drops what was shifted out at the top. Dest
    // xy is 12: 12 >> 1 = 6, 12 << 3 = 96, and (6 | 96) & 15 = 6, so y and z are read. Dest w is 1
    // and gives 8, lane x.
    reads0(u, in.fs(), ((in.dest() >> 1) | (in.dest() << 3)) & 15);  // x reads y, ..., w reads x
}
void mfirUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    writes(u, in.ft(), in.dest());
    u.viRead = viBit(in.is());
}
void mtirUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    // Only the lane chosen by fsf is read: fsf 1 gives mask 4, lane y. The result is a VI
    // register, yet the instruction is booked on the FMAC pipe.
    reads0(u, in.fs(), laneMask(in.fsf()));
    u.viWrite = viBit(in.it());
}
// Only the VF destination is entered; the P or R source of these instructions is not part of the
// record.
void writesFtUsage(uint32_t code, VuRegUsage& u) {  // MFP, RNEXT, RGET
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    writes(u, in.ft(), in.dest());
}
void readsFsfUsage(uint32_t code, VuRegUsage& u) {  // RINIT, RXOR
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    reads0(u, in.fs(), laneMask(in.fsf()));
}

// The flag instructions: which VI bits they write and read, fixed or from the it/is fields.
enum class FlagShape { ClipToVi1, ClipSet, ClipGet, StatusTest, StatusSet, MacTest };

// Shape is a template argument, so each instance keeps one case of the switch. ClipToVi1 has a
// fixed destination, VI1, and ignores the `it` field. MacTest records its `is` operand and enters
// nothing for the MAC flags themselves.
template <FlagShape Shape>
void flagUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fmac;
    switch (Shape) {
        case FlagShape::ClipToVi1:
            u.viWrite = viBit(1), u.viRead = kVuUsageClip;
            break;
        case FlagShape::ClipSet:
            u.viWrite = kVuUsageClip;
            break;
        case FlagShape::ClipGet:
            u.viWrite = viBit(in.it()), u.viRead = kVuUsageClip;
            break;
        case FlagShape::StatusTest:
            u.viWrite = viBit(in.it()), u.viRead = kVuUsageStatus;
            break;
        case FlagShape::StatusSet:
            u.viWrite = kVuUsageStatus;
            break;
        case FlagShape::MacTest:
            u.viWrite = viBit(in.it()), u.viRead = viBit(in.is());
            break;
    }
}

// DIV and RSQRT read fs.fsf and ft.ftf, SQRT ft.ftf only; WAITQ has the pipe alone.
template <uint32_t Latency, bool ReadsFs>
void fdivUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Fdiv;
    // Left out for SQRT, whose first read slot stays zero. The ft operand keeps the second slot in
    // all three instructions.
    if constexpr (ReadsFs) reads0(u, in.fs(), laneMask(in.fsf()));
    reads1(u, in.ft(), laneMask(in.ftf()));
    u.viWrite = kVuUsageQ;
    u.latency = Latency;
}
// Names the pipe and nothing else. Its latency stays 0, which tells it apart from the divisions on
// the same pipe, recorded with 7 or 13.
void waitqUsage(uint32_t, VuRegUsage& u) {
    u.pipe = VuPipe::Fdiv;
}

// The EFU: the vector forms read fs with the dest mask, the scalar ones fs.fsf.
template <uint32_t Latency, bool Vector>
void efuUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Efu;
    reads0(u, in.fs(), Vector ? in.dest() : laneMask(in.fsf()));
    u.viWrite = kVuUsageP;
    u.latency = Latency;
}
void waitpUsage(uint32_t, VuRegUsage& u) {
    u.pipe = VuPipe::Efu;
}

// Integer-pipe instructions: VI written, VI read, latency (integer loads only).
enum class IntShape { Load, Store, Immediate, ThreeReg, Top };

// Only Load sets a latency; the other shapes leave it at 0. Store writes no VI register and reads
// two, the value in `it` and the address in `is`.
template <IntShape Shape>
void integerUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Ialu;
    switch (Shape) {
        case IntShape::Load:
            u.viWrite = viBit(in.it()), u.viRead = viBit(in.is()), u.latency = 4;
            break;
        case IntShape::Store:
            u.viRead = viBit(in.it()) | viBit(in.is());
            break;
        case IntShape::Immediate:
            u.viWrite = viBit(in.it()), u.viRead = viBit(in.is());
            break;
        case IntShape::ThreeReg:
            u.viWrite = viBit(in.id()), u.viRead = viBit(in.it()) | viBit(in.is());
            break;
        case IntShape::Top:
            u.viWrite = viBit(in.it());
            break;
    }
}

// Branches: whether they link into it and which of it and is they read.
template <bool Links, bool ReadsIt, bool ReadsIs>
void branchUsage(uint32_t code, VuRegUsage& u) {
    const VuInstr in{code};
    u.pipe = VuPipe::Branch;
    if (Links) u.viWrite = viBit(in.it());
    // The reads are merged with |= because IBEQ and IBNE use both registers: `it` 2 and `is` 3
    // give 4 | 8 = 12. This relies on viRead being zero on entry.
    if (ReadsIt) u.viRead |= viBit(in.it());
    if (ReadsIs) u.viRead |= viBit(in.is());
}

void xgkickUsage(uint32_t code, VuRegUsage& u) {
    u.pipe = VuPipe::Xgkick;
    u.viRead = viBit(VuInstr{code}.is());
}

// ---------------------------------------------------------------------------------------------------------
// Deeper table levels, as entries of the level above.

template <unsigned Table>
void upperSecondUsage(uint32_t code, VuRegUsage& u) {
    // Bits 6-10 pick the column, and Table is the low two bits of the first-level index. A word
    // ending in 0x1FE has 0x3E in bits 0-5 and 7 above them, so it goes through upper[0x3E] to
    // upperSecond[2][7], MULAi. The table is fetched at the time of the call, not while it is
    // being built; calling this during the build would re-enter the initialisation of the static
    // table.
    interpVuAnalysisTables().upperSecond[Table][(code >> 6) & 31](code, u);
}
// Second lower level, indexed by bits 0-5. Its slots 0x3C to 0x3F lead on to lowerThirdUsage,
// which uses bits 6-10.
void lowerSecondUsage(uint32_t code, VuRegUsage& u) {
    interpVuAnalysisTables().lowerSecond[code & 63](code, u);
}
template <unsigned Table>
void lowerThirdUsage(uint32_t code, VuRegUsage& u) {
    interpVuAnalysisTables().lowerThird[Table][(code >> 6) & 31](code, u);
}

// The counterpart of upperSecondUsage for execution. It must find the upper word in this VU's
// `code`, as the lower dispatchers must find the lower word there.
template <unsigned Vu, unsigned Table>
void upperSecondOp() {
    interpVuOpTables<Vu>().upperSecond[Table][(interpVuState<Vu>().code >> 6) & 31]();
}
template <unsigned Vu>
void lowerSecondOp() {
    interpVuOpTables<Vu>().lowerSecond[interpVuState<Vu>().code & 63]();
}
template <unsigned Vu, unsigned Table>
void lowerThirdOp() {
    interpVuOpTables<Vu>().lowerThird[Table][(interpVuState<Vu>().code >> 6) & 31]();
}

// Has to run before any slot is assigned, since it overwrites everything. Afterwards each slot
// holds a callable handler, which the dispatchers depend on because they call without a test.
template <typename Entry>
void fillEmpty(VuDecodeTables<Entry>& t, Entry empty) {
    for (Entry& e : t.upper) e = empty;
    for (auto& row : t.upperSecond)
        for (Entry& e : row) e = empty;
    for (Entry& e : t.lower) e = empty;
    for (Entry& e : t.lowerSecond) e = empty;
    for (auto& row : t.lowerThird)
        for (Entry& e : row) e = empty;
}

// Broad ranges are written first and single exceptions after them, so the order of the assignments
// matters.
VuAnalysisTables buildAnalysisTables() {
    VuAnalysisTables t;
    fillEmpty<VuAnalysis>(t, &interpVuEmptyAnalysis);
    t.upper[0x3C] = &upperSecondUsage<0>;
    t.upper[0x3D] = &upperSecondUsage<1>;
    t.upper[0x3E] = &upperSecondUsage<2>;
    t.upper[0x3F] = &upperSecondUsage<3>;
    t.lower[0x40] = &lowerSecondUsage;
    t.lowerSecond[0x3C] = &lowerThirdUsage<0>;
    t.lowerSecond[0x3D] = &lowerThirdUsage<1>;
    t.lowerSecond[0x3E] = &lowerThirdUsage<2>;
    t.lowerSecond[0x3F] = &lowerThirdUsage<3>;

    // Upper first level: the broadcast groups (ADD, SUB, MADD, MSUB, MAX, MINI, MUL), the i/q forms at
    // 0x1C-0x27 (MAXi and MINIi among them), the vector forms at 0x28-0x2F with OPMSUB at 0x2E.
    for (uint32_t op = 0x00; op < 0x1C; ++op) t.upper[op] = &upperFmacUsage<UpperShape::Broadcast, false>;
    for (uint32_t op = 0x1C; op < 0x28; ++op) t.upper[op] = &upperFmacUsage<UpperShape::Scalar, false>;
    for (uint32_t op = 0x28; op < 0x30; ++op) t.upper[op] = &upperFmacUsage<UpperShape::Vector, false>;
    // Must follow the loop above, which has just put the Vector form into this slot.
    t.upper[0x2E] = &upperFmacUsage<UpperShape::Outer, false>;

    // Upper second level, the same row in all four tables unless noted.
    for (auto& row : t.upperSecond) {
        // One handler serves all four tables because the table number and the broadcast field are
        // the same low two bits of the word: table 2 is reached with bc 2, so the handler reads
        // lane z of ft.
        for (uint32_t r : {0x0u, 0x1u, 0x2u, 0x3u, 0x6u}) row[r] = &upperFmacUsage<UpperShape::Broadcast, true>;
        row[0x4] = &convertUsage;  // ITOF
        row[0x5] = &convertUsage;  // FTOI
        row[0x8] = &upperFmacUsage<UpperShape::Scalar, true>;
        row[0x9] = &upperFmacUsage<UpperShape::Scalar, true>;
    }
    // Columns 0x7, 0xA and 0xB are left out of the loop because their meaning changes from table
    // to table.
    t.upperSecond[0][0x7] = &upperFmacUsage<UpperShape::Scalar, true>;  // MULAq
    t.upperSecond[1][0x7] = &convertUsage;                              // ABS
    t.upperSecond[2][0x7] = &upperFmacUsage<UpperShape::Scalar, true>;  // MULAi
    t.upperSecond[3][0x7] = &clipUsage;
    // Table 3 has no instruction in this column and keeps the empty record.
    for (unsigned table = 0; table < 3; ++table) t.upperSecond[table][0xA] = &upperFmacUsage<UpperShape::Vector, true>;
    t.upperSecond[0][0xB] = &upperFmacUsage<UpperShape::Vector, true>;  // SUBA
    t.upperSecond[1][0xB] = &upperFmacUsage<UpperShape::Vector, true>;  // MSUBA
    t.upperSecond[2][0xB] = &upperFmacUsage<UpperShape::Outer, true>;   // OPMULA
    // [3][0xB] NOP keeps the empty record.

    t.lower[0x00] = &lqUsage;
    t.lower[0x01] = &sqUsage;
    t.lower[0x04] = &integerUsage<IntShape::Load>;   // ILW
    t.lower[0x05] = &integerUsage<IntShape::Store>;  // ISW
    t.lower[0x08] = &integerUsage<IntShape::Immediate>;
    t.lower[0x09] = &integerUsage<IntShape::Immediate>;
    t.lower[0x10] = &flagUsage<FlagShape::ClipToVi1>;  // FCEQ
    t.lower[0x11] = &flagUsage<FlagShape::ClipSet>;
    t.lower[0x12] = &flagUsage<FlagShape::ClipToVi1>;  // FCAND
    t.lower[0x13] = &flagUsage<FlagShape::ClipToVi1>;  // FCOR
    t.lower[0x14] = &flagUsage<FlagShape::StatusTest>;
    t.lower[0x15] = &flagUsage<FlagShape::StatusSet>;
    t.lower[0x16] = &flagUsage<FlagShape::StatusTest>;
    t.lower[0x17] = &flagUsage<FlagShape::StatusTest>;
    t.lower[0x18] = &flagUsage<FlagShape::MacTest>;
    t.lower[0x1A] = &flagUsage<FlagShape::MacTest>;
    t.lower[0x1B] = &flagUsage<FlagShape::MacTest>;
    t.lower[0x1C] = &flagUsage<FlagShape::ClipGet>;
    t.lower[0x20] = &branchUsage<false, false, false>;  // B
    t.lower[0x21] = &branchUsage<true, false, false>;   // BAL
    t.lower[0x24] = &branchUsage<false, false, true>;   // JR
    t.lower[0x25] = &branchUsage<true, false, true>;    // JALR
    t.lower[0x28] = &branchUsage<false, true, true>;    // IBEQ
    t.lower[0x29] = &branchUsage<false, true, true>;    // IBNE
    // These four compare `is` with zero, so `it` is not read.
    for (uint32_t op = 0x2C; op <= 0x2F; ++op) t.lower[op] = &branchUsage<false, false, true>;

    for (uint32_t op : {0x30u, 0x31u, 0x34u, 0x35u}) t.lowerSecond[op] = &integerUsage<IntShape::ThreeReg>;
    t.lowerSecond[0x32] = &integerUsage<IntShape::Immediate>;  // IADDI

    // The first index is the low two bits of the word, the second is bits 6-10. The word
    // 0x800003BD has 0x40 in its top seven bits, 0x3D in bits 0-5 and 0x0E in bits 6-10, so it
    // ends at third[1][0x0E], SQRT.
    auto& third = t.lowerThird;
    third[0][0x0C] = &moveUsage;
    third[1][0x0C] = &mr32Usage;
    // LQI and LQD share a handler, as do SQI and SQD: whether the address moves before or after
    // the access makes no difference to which registers are used.
    third[0][0x0D] = &lqUpdateUsage;        // LQI
    third[1][0x0D] = &sqUpdateUsage;        // SQI
    third[2][0x0D] = &lqUpdateUsage;        // LQD
    third[3][0x0D] = &sqUpdateUsage;        // SQD
    third[0][0x0E] = &fdivUsage<7, true>;   // DIV
    third[1][0x0E] = &fdivUsage<7, false>;  // SQRT
    third[2][0x0E] = &fdivUsage<13, true>;  // RSQRT
    third[3][0x0E] = &waitqUsage;
    third[0][0x0F] = &mtirUsage;
    third[1][0x0F] = &mfirUsage;
    third[2][0x0F] = &integerUsage<IntShape::Load>;   // ILWR
    third[3][0x0F] = &integerUsage<IntShape::Store>;  // ISWR
    third[0][0x10] = &writesFtUsage;                  // RNEXT
    third[1][0x10] = &writesFtUsage;                  // RGET
    third[2][0x10] = &readsFsfUsage;                  // RINIT
    third[3][0x10] = &readsFsfUsage;                  // RXOR
    third[0][0x19] = &writesFtUsage;                  // MFP
    third[0][0x1A] = &integerUsage<IntShape::Top>;    // XTOP
    third[1][0x1A] = &integerUsage<IntShape::Top>;    // XITOP
    // The analysis table is common to both VUs, so this record is given for the word whichever VU
    // holds it; interpVu1XgkickStart is entered in VU1's op table alone.
    third[0][0x1B] = &xgkickUsage;
    third[0][0x1C] = &efuUsage<11, true>;   // ESADD
    third[1][0x1C] = &efuUsage<18, true>;   // ERSADD
    third[2][0x1C] = &efuUsage<18, true>;   // ELENG
    third[3][0x1C] = &efuUsage<24, true>;   // ERLENG
    third[0][0x1D] = &efuUsage<54, true>;   // EATANxy
    third[1][0x1D] = &efuUsage<54, true>;   // EATANxz
    third[2][0x1D] = &efuUsage<12, true>;   // ESUM
    // From here on the EFU entries are scalar forms, which read the single lane chosen by fsf and
    // not the dest mask.
    third[0][0x1E] = &efuUsage<12, false>;  // ESQRT
    third[1][0x1E] = &efuUsage<18, false>;  // ERSQRT
    third[2][0x1E] = &efuUsage<12, false>;  // ERCPR
    third[3][0x1E] = &waitpUsage;
    third[0][0x1F] = &efuUsage<29, false>;  // ESIN
    third[1][0x1F] = &efuUsage<54, false>;  // EATAN
    third[2][0x1F] = &efuUsage<44, false>;  // EEXP
    return t;
}

template <unsigned Vu>
VuOpTables buildOpTables() {
    VuOpTables t;
    // Comes before the interpVuAdd calls, which fill in the instructions and would otherwise have
    // their entries wiped.
    fillEmpty<VuOp>(t, &interpVuEmptyOp);
    t.upper[0x3C] = &upperSecondOp<Vu, 0>;
    t.upper[0x3D] = &upperSecondOp<Vu, 1>;
    t.upper[0x3E] = &upperSecondOp<Vu, 2>;
    t.upper[0x3F] = &upperSecondOp<Vu, 3>;
    t.lower[0x40] = &lowerSecondOp<Vu>;
    t.lowerSecond[0x3C] = &lowerThirdOp<Vu, 0>;
    t.lowerSecond[0x3D] = &lowerThirdOp<Vu, 1>;
    t.lowerSecond[0x3E] = &lowerThirdOp<Vu, 2>;
    t.lowerSecond[0x3F] = &lowerThirdOp<Vu, 3>;
    interpVuAddFmacOps<Vu>(t);
    interpVuAddOtherUpperOps<Vu>(t);
    interpVuAddFdivEfuOps<Vu>(t);
    interpVuAddLowerOps<Vu>(t);
    if constexpr (Vu == 1) interpVuAddXgkickOp(t);  // XTOP and XGKICK are VU1's alone
    return t;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. The language guarantees that the initialisation runs only once.
const VuAnalysisTables& interpVuAnalysisTables() {
    static const VuAnalysisTables tables = buildAnalysisTables();
    return tables;
}

// Each VU number gets its own function and so its own static table, whose handlers are bound to
// that VU's state.
template <unsigned Vu>
const VuOpTables& interpVuOpTables() {
    static const VuOpTables tables = buildOpTables<Vu>();
    return tables;
}
// The template body is defined only here, so both instances are made explicitly for other source
// files to link against.
template const VuOpTables& interpVuOpTables<0>();
template const VuOpTables& interpVuOpTables<1>();

// ---------------------------------------------------------------------------------------------------------
// The units

namespace {
constexpr const char* kShortTags[2] = {"intVU0", "intVU1"};
constexpr const char* kDisplayNames[2] = {"VU0 Interpreter", "VU1 Interpreter"};
constexpr const char* kResetMessages[2] = {"VU0 Int Reset", "VU1 Int Reset"};
}  // namespace

template <unsigned Vu>
const char* InterpVuUnit<Vu>::ShortTag() const {
    return kShortTags[Vu];
}

template <unsigned Vu>
const char* InterpVuUnit<Vu>::DisplayName() const {
    return kDisplayNames[Vu];
}

// Empties the FMAC and integer rings; the rest of the state is the layer's to reset.
template <unsigned Vu>
void InterpVuUnit<Vu>::ResetUnit() {
    ConsoleDevWarningf("%s", kResetMessages[Vu]);
    VuUnitState& s = interpVuState<Vu>();
    // With the count and both positions at zero the ring is empty; the old entries stay in memory
    // and are overwritten as new ones arrive.
    s.fmacReadPos = s.fmacWritePos = s.fmacCount = 0;
    s.ialuReadPos = s.ialuWritePos = s.ialuCount = 0;
}

// The layer writes TPC itself before it runs the unit.
template <unsigned Vu>
void InterpVuUnit<Vu>::SetEntryPc(uint32_t bytePc) {
    interpVuState<Vu>().startPc = bytePc;
}

template <unsigned Vu>
void InterpVuUnit<Vu>::RunCycles(uint32_t cycles) {
    interpVuRunCycles<Vu>(cycles);
}

template <unsigned Vu>
void InterpVuUnit<Vu>::StepOne() {
    interpVuStepOne<Vu>();
}

// The member functions are defined in this file, so both units are instantiated here for the code
// that uses them elsewhere.
template class InterpVuUnit<0>;
template class InterpVuUnit<1>;
