// The recompiler's decode tables, the dispatchers of their deeper levels and the translator of unassigned
// slots.

#include "common/Console.h"
#include "vu/VuRec.h"
#include "vu/VuRecOps.h"

namespace {

// The upper no-op word of the lower slot, met in the upper slot: exempt from the illegal-opcode mark.
constexpr uint32_t kLowerNopWord = 0x8000033C;

// Gives every slot a callable translator, so the dispatchers can call through the table without
// testing for null.
template <size_t N>
constexpr void fillUnknown(VuOpTranslator (&table)[N]) {
    for (VuOpTranslator& entry : table) entry = mVU_Unknown;
}

// Four slots of one family in x, y, z, w order.
constexpr void put4(VuOpTranslator* slots, VuOpTranslator x, VuOpTranslator y, VuOpTranslator z, VuOpTranslator w) {
    slots[0] = x;
    slots[1] = y;
    slots[2] = z;
    slots[3] = w;
}

// The first level is indexed by the low six bits of the upper word. Slots 0x30-0x3B get no entry
// here and stay mVU_Unknown; 0x3C-0x3F lead on to the second level.
constexpr void fillUpper(VuRecOpTables& t) {
    VuOpTranslator* const u = t.mVU_UpperTable;
    put4(u + 0x00, mVU_ADDx, mVU_ADDy, mVU_ADDz, mVU_ADDw);
    put4(u + 0x04, mVU_SUBx, mVU_SUBy, mVU_SUBz, mVU_SUBw);
    put4(u + 0x08, mVU_MADDx, mVU_MADDy, mVU_MADDz, mVU_MADDw);
    put4(u + 0x0C, mVU_MSUBx, mVU_MSUBy, mVU_MSUBz, mVU_MSUBw);
    put4(u + 0x10, mVU_MAXx, mVU_MAXy, mVU_MAXz, mVU_MAXw);
    put4(u + 0x14, mVU_MINIx, mVU_MINIy, mVU_MINIz, mVU_MINIw);
    put4(u + 0x18, mVU_MULx, mVU_MULy, mVU_MULz, mVU_MULw);
    put4(u + 0x1C, mVU_MULq, mVU_MAXi, mVU_MULi, mVU_MINIi);
    put4(u + 0x20, mVU_ADDq, mVU_MADDq, mVU_ADDi, mVU_MADDi);
    put4(u + 0x24, mVU_SUBq, mVU_MSUBq, mVU_SUBi, mVU_MSUBi);
    put4(u + 0x28, mVU_ADD, mVU_MADD, mVU_MUL, mVU_MAX);
    put4(u + 0x2C, mVU_SUB, mVU_MSUB, mVU_OPMSUB, mVU_MINI);
    u[0x3C] = mVU_Upper3C;
    u[0x3D] = mVU_Upper3D;
    u[0x3E] = mVU_Upper3E;
    u[0x3F] = mVU_Upper3F;

    // The second level: one column per table, rows 0x00-0x0B.
    VuOpTranslator* const c[4] = {t.mVU_UpperTable3C, t.mVU_UpperTable3D, t.mVU_UpperTable3E, t.mVU_UpperTable3F};
    // The row comes from bits 6-10 and the column from the low two bits. A word ending in 0x1FD
    // has low bits 0x3D and row 7, so it reaches mVU_ABS; one ending in 0x2FF reaches noOperation
    // in row 11.
    const VuOpTranslator rows[12][4] = {
        {mVU_ADDAx, mVU_ADDAy, mVU_ADDAz, mVU_ADDAw},     {mVU_SUBAx, mVU_SUBAy, mVU_SUBAz, mVU_SUBAw},
        {mVU_MADDAx, mVU_MADDAy, mVU_MADDAz, mVU_MADDAw}, {mVU_MSUBAx, mVU_MSUBAy, mVU_MSUBAz, mVU_MSUBAw},
        {mVU_ITOF0, mVU_ITOF4, mVU_ITOF12, mVU_ITOF15},   {mVU_FTOI0, mVU_FTOI4, mVU_FTOI12, mVU_FTOI15},
        {mVU_MULAx, mVU_MULAy, mVU_MULAz, mVU_MULAw},     {mVU_MULAq, mVU_ABS, mVU_MULAi, mVU_CLIP},
        {mVU_ADDAq, mVU_MADDAq, mVU_ADDAi, mVU_MADDAi},   {mVU_SUBAq, mVU_MSUBAq, mVU_SUBAi, mVU_MSUBAi},
        {mVU_ADDA, mVU_MADDA, mVU_MULA, mVU_Unknown},     {mVU_SUBA, mVU_MSUBA, mVU_OPMULA, noOperation},
    };
    for (int row = 0; row < 12; ++row)
        for (int table = 0; table < 4; ++table) c[table][row] = rows[row][table];
}

// The first level is indexed by the top seven bits of the lower word. Slot 0x40 goes on to a table
// indexed by the low six bits, whose last four slots lead to the third level.
constexpr void fillLower(VuRecOpTables& t) {
    VuOpTranslator* const l = t.mVU_LowerTable;
    l[0x00] = mVU_LQ;
    l[0x01] = mVU_SQ;
    l[0x04] = mVU_ILW;
    l[0x05] = mVU_ISW;
    l[0x08] = mVU_IADDIU;
    l[0x09] = mVU_ISUBIU;
    put4(l + 0x10, mVU_FCEQ, mVU_FCSET, mVU_FCAND, mVU_FCOR);
    put4(l + 0x14, mVU_FSEQ, mVU_FSSET, mVU_FSAND, mVU_FSOR);
    put4(l + 0x18, mVU_FMEQ, mVU_Unknown, mVU_FMAND, mVU_FMOR);
    l[0x1C] = mVU_FCGET;
    l[0x20] = mVU_B;
    l[0x21] = mVU_BAL;
    l[0x24] = mVU_JR;
    l[0x25] = mVU_JALR;
    l[0x28] = mVU_IBEQ;
    l[0x29] = mVU_IBNE;
    put4(l + 0x2C, mVU_IBLTZ, mVU_IBGTZ, mVU_IBLEZ, mVU_IBGEZ);
    l[0x40] = mVU_Lower40;

    VuOpTranslator* const s = t.mVU_LowerTable40;
    s[0x30] = mVU_IADD;
    s[0x31] = mVU_ISUB;
    s[0x32] = mVU_IADDI;
    s[0x34] = mVU_IAND;
    s[0x35] = mVU_IOR;
    s[0x3C] = mVU_Lower40_3C;
    s[0x3D] = mVU_Lower40_3D;
    s[0x3E] = mVU_Lower40_3E;
    s[0x3F] = mVU_Lower40_3F;

    // The third level: one column per table, rows 0x0C-0x1F.
    VuOpTranslator* const c[4] = {t.mVU_LowerTable40_3C, t.mVU_LowerTable40_3D, t.mVU_LowerTable40_3E,
                                  t.mVU_LowerTable40_3F};
    constexpr VuOpTranslator U = mVU_Unknown;
    // Row 0 of this array is table row 0x0C, so its 20 rows end at 0x1F, the highest value of the
    // five-bit row field. Rows below 0x0C keep mVU_Unknown.
    const VuOpTranslator rows[20][4] = {
        {mVU_MOVE, mVU_MR32, U, U},            // 0x0C
        {mVU_LQI, mVU_SQI, mVU_LQD, mVU_SQD},  // 0x0D
        {mVU_DIV, mVU_SQRT, mVU_RSQRT, mVU_WAITQ},
        {mVU_MTIR, mVU_MFIR, mVU_ILWR, mVU_ISWR},
        {mVU_RNEXT, mVU_RGET, mVU_RINIT, mVU_RXOR},  // 0x10
        {U, U, U, U},
        {U, U, U, U},
        {U, U, U, U},
        {U, U, U, U},
        {U, U, U, U},
        {U, U, U, U},
        {U, U, U, U},
        {U, U, U, U},
        {mVU_MFP, U, U, U},  // 0x19
        {mVU_XTOP, mVU_XITOP, U, U},
        {mVU_XGKICK, U, U, U},
        {mVU_ESADD, mVU_ERSADD, mVU_ELENG, mVU_ERLENG},  // 0x1C
        {mVU_EATANxy, mVU_EATANxz, mVU_ESUM, U},
        {mVU_ESQRT, mVU_ERSQRT, mVU_ERCPR, mVU_WAITP},
        {mVU_ESIN, mVU_EATAN, mVU_EEXP, U},
    };
    for (int row = 0; row < 20; ++row)
        for (int table = 0; table < 4; ++table) c[table][0x0C + row] = rows[row][table];
}

// Value-initialisation leaves null pointers, so each table is first filled with mVU_Unknown. The
// assignments must come after that, or the fill would wipe them out.
constexpr VuRecOpTables makeTables() {
    VuRecOpTables t{};
    fillUnknown(t.mVU_UpperTable);
    fillUnknown(t.mVU_UpperTable3C);
    fillUnknown(t.mVU_UpperTable3D);
    fillUnknown(t.mVU_UpperTable3E);
    fillUnknown(t.mVU_UpperTable3F);
    fillUnknown(t.mVU_LowerTable);
    fillUnknown(t.mVU_LowerTable40);
    fillUnknown(t.mVU_LowerTable40_3C);
    fillUnknown(t.mVU_LowerTable40_3D);
    fillUnknown(t.mVU_LowerTable40_3E);
    fillUnknown(t.mVU_LowerTable40_3F);
    fillUpper(t);
    fillLower(t);
    return t;
}

// Built at compile time, so the tables are ready before any dynamic initialisation runs and cannot
// change afterwards.
constexpr VuRecOpTables kTables = makeTables();

// Yields 0-31, so each table indexed with it needs 32 entries.
uint32_t secondLevelRow(uint32_t code) {
    return (code >> 6) & 31;
}

}  // namespace

const VuRecOpTables& vuRecOpTables() {
    return kTables;
}

// A valid instruction without effect: unlike mVU_Unknown it neither marks the pair nor logs
// anything.
void noOperation(VuProgramCache&, int) {}

void mVU_Unknown(VuProgramCache& vu, int pass) {
    // As a lower word 0x8000033C decodes through slot 0x40, 0x3C and row 0x0C to mVU_MOVE. As an
    // upper word it reaches row 12 of the 0x3C table, one past the last assigned row, and so lands
    // here.
    if (vu.code == kLowerNopWord) return;
    if (pass == kVuPassAnalysis) {
        recVuCurrentPair(vu).illegal = true;
    } else if (pass == kVuPassCode) {
        // The message is all that this pass produces: no host code is emitted for the word.
        ConsoleErrorf("microVU%d: Unknown Micro VU opcode called (%x) [%04x]\n", vu.index == 0 ? 0 : 1, vu.code,
                      recVuPairAddress(vu.compile.pcWord));
    }
}

// Like the other dispatchers, passes word and pass on unchanged, so analysis, code and flag pass
// all decode to the same translator.
void mVU_Upper3C(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_UpperTable3C[secondLevelRow(vu.code)](vu, pass);
}
void mVU_Upper3D(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_UpperTable3D[secondLevelRow(vu.code)](vu, pass);
}
void mVU_Upper3E(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_UpperTable3E[secondLevelRow(vu.code)](vu, pass);
}
void mVU_Upper3F(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_UpperTable3F[secondLevelRow(vu.code)](vu, pass);
}
// This level takes the low six bits, not the row field; the four dispatchers below it then use
// bits 6-10.
void mVU_Lower40(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_LowerTable40[vu.code & 63](vu, pass);
}
void mVU_Lower40_3C(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_LowerTable40_3C[secondLevelRow(vu.code)](vu, pass);
}
void mVU_Lower40_3D(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_LowerTable40_3D[secondLevelRow(vu.code)](vu, pass);
}
void mVU_Lower40_3E(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_LowerTable40_3E[secondLevelRow(vu.code)](vu, pass);
}
void mVU_Lower40_3F(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_LowerTable40_3F[secondLevelRow(vu.code)](vu, pass);
}

// Decodes whatever is in vu.code, so the caller must place the upper word there first, and the
// lower word before recVuRunLowerOp.
void recVuRunUpperOp(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_UpperTable[vu.code & 63](vu, pass);
}

void recVuRunLowerOp(VuProgramCache& vu, int pass) {
    // The shift leaves 0-127. For example 0x800006FC selects slot 0x40, then 0x3C from its low six
    // bits, then row 0x1B, which is mVU_XGKICK.
    vu.opTables->mVU_LowerTable[vu.code >> 25](vu, pass);
}
