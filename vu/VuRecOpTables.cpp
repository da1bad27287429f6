// The recompiler's decode tables and the dispatchers of their deeper levels.

#include "vu/VuRec.h"

namespace {

template <size_t N>
constexpr void fillEmpty(VuOpTranslator (&table)[N]) {
    for (VuOpTranslator& entry : table) entry = noOperation;
}

constexpr VuRecOpTables makeTables() {
    VuRecOpTables t{};
    fillEmpty(t.mVU_UpperTable);
    fillEmpty(t.mVU_UpperTable3C);
    fillEmpty(t.mVU_UpperTable3D);
    fillEmpty(t.mVU_UpperTable3E);
    fillEmpty(t.mVU_UpperTable3F);
    fillEmpty(t.mVU_LowerTable);
    fillEmpty(t.mVU_LowerTable40);
    fillEmpty(t.mVU_LowerTable40_3C);
    fillEmpty(t.mVU_LowerTable40_3D);
    fillEmpty(t.mVU_LowerTable40_3E);
    fillEmpty(t.mVU_LowerTable40_3F);
    t.mVU_UpperTable[0x3C] = mVU_Upper3C;
    t.mVU_UpperTable[0x3D] = mVU_Upper3D;
    t.mVU_UpperTable[0x3E] = mVU_Upper3E;
    t.mVU_UpperTable[0x3F] = mVU_Upper3F;
    t.mVU_LowerTable[0x40] = mVU_Lower40;
    t.mVU_LowerTable40[0x3C] = mVU_Lower40_3C;
    t.mVU_LowerTable40[0x3D] = mVU_Lower40_3D;
    t.mVU_LowerTable40[0x3E] = mVU_Lower40_3E;
    t.mVU_LowerTable40[0x3F] = mVU_Lower40_3F;
    return t;
}

constexpr VuRecOpTables kTables = makeTables();

uint32_t secondLevelRow(uint32_t code) {
    return (code >> 6) & 31;
}

}  // namespace

const VuRecOpTables& vuRecOpTables() {
    return kTables;
}

void noOperation(VuProgramCache&, int) {}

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

void recVuRunUpperOp(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_UpperTable[vu.code & 63](vu, pass);
}

void recVuRunLowerOp(VuProgramCache& vu, int pass) {
    vu.opTables->mVU_LowerTable[vu.code >> 25](vu, pass);
}
