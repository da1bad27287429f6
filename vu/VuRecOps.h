#pragma once

// The instruction translators of the VU micro-program recompiler, one per VU instruction, named mVU_ and the
// instruction's mnemonic, and the shared pieces of their families. Each takes the VU's VuProgramCache with the
// word in `code` and the compile position on it, and the pass: 0 analysis (registers, stalls, latencies and
// flag use into the pair's VuInstructionInfo and the pair's VuPairLatency), 1 code, 3 the flag pass of the
// look-ahead (flag writers set bit 3 of exactFlags, flag readers bits 0-2). Other passes do nothing, except in
// the branches, whose bookkeeping acts on every pass. One set serves both VUs; a translator that differs between
// them tests the VU's index.
//
// The COP2 macro-mode translators of VU0 are declared at the end.

#include <cstdint>

#include "vu/VuRec.h"

// ---------------------------------------------------------------------------------------------------------
// Upper instructions: the FMAC family

void mVU_ADD(VuProgramCache& vu, int pass);
void mVU_ADDi(VuProgramCache& vu, int pass);
void mVU_ADDq(VuProgramCache& vu, int pass);
void mVU_ADDx(VuProgramCache& vu, int pass);
void mVU_ADDy(VuProgramCache& vu, int pass);
void mVU_ADDz(VuProgramCache& vu, int pass);
void mVU_ADDw(VuProgramCache& vu, int pass);
void mVU_ADDA(VuProgramCache& vu, int pass);
void mVU_ADDAi(VuProgramCache& vu, int pass);
void mVU_ADDAq(VuProgramCache& vu, int pass);
void mVU_ADDAx(VuProgramCache& vu, int pass);
void mVU_ADDAy(VuProgramCache& vu, int pass);
void mVU_ADDAz(VuProgramCache& vu, int pass);
void mVU_ADDAw(VuProgramCache& vu, int pass);
void mVU_SUB(VuProgramCache& vu, int pass);
void mVU_SUBi(VuProgramCache& vu, int pass);
void mVU_SUBq(VuProgramCache& vu, int pass);
void mVU_SUBx(VuProgramCache& vu, int pass);
void mVU_SUBy(VuProgramCache& vu, int pass);
void mVU_SUBz(VuProgramCache& vu, int pass);
void mVU_SUBw(VuProgramCache& vu, int pass);
void mVU_SUBA(VuProgramCache& vu, int pass);
void mVU_SUBAi(VuProgramCache& vu, int pass);
void mVU_SUBAq(VuProgramCache& vu, int pass);
void mVU_SUBAx(VuProgramCache& vu, int pass);
void mVU_SUBAy(VuProgramCache& vu, int pass);
void mVU_SUBAz(VuProgramCache& vu, int pass);
void mVU_SUBAw(VuProgramCache& vu, int pass);
void mVU_MUL(VuProgramCache& vu, int pass);
void mVU_MULi(VuProgramCache& vu, int pass);
void mVU_MULq(VuProgramCache& vu, int pass);
void mVU_MULx(VuProgramCache& vu, int pass);
void mVU_MULy(VuProgramCache& vu, int pass);
void mVU_MULz(VuProgramCache& vu, int pass);
void mVU_MULw(VuProgramCache& vu, int pass);
void mVU_MULA(VuProgramCache& vu, int pass);
void mVU_MULAi(VuProgramCache& vu, int pass);
void mVU_MULAq(VuProgramCache& vu, int pass);
void mVU_MULAx(VuProgramCache& vu, int pass);
void mVU_MULAy(VuProgramCache& vu, int pass);
void mVU_MULAz(VuProgramCache& vu, int pass);
void mVU_MULAw(VuProgramCache& vu, int pass);
void mVU_MADD(VuProgramCache& vu, int pass);
void mVU_MADDi(VuProgramCache& vu, int pass);
void mVU_MADDq(VuProgramCache& vu, int pass);
void mVU_MADDx(VuProgramCache& vu, int pass);
void mVU_MADDy(VuProgramCache& vu, int pass);
void mVU_MADDz(VuProgramCache& vu, int pass);
void mVU_MADDw(VuProgramCache& vu, int pass);
void mVU_MADDA(VuProgramCache& vu, int pass);
void mVU_MADDAi(VuProgramCache& vu, int pass);
void mVU_MADDAq(VuProgramCache& vu, int pass);
void mVU_MADDAx(VuProgramCache& vu, int pass);
void mVU_MADDAy(VuProgramCache& vu, int pass);
void mVU_MADDAz(VuProgramCache& vu, int pass);
void mVU_MADDAw(VuProgramCache& vu, int pass);
void mVU_MSUB(VuProgramCache& vu, int pass);
void mVU_MSUBi(VuProgramCache& vu, int pass);
void mVU_MSUBq(VuProgramCache& vu, int pass);
void mVU_MSUBx(VuProgramCache& vu, int pass);
void mVU_MSUBy(VuProgramCache& vu, int pass);
void mVU_MSUBz(VuProgramCache& vu, int pass);
void mVU_MSUBw(VuProgramCache& vu, int pass);
void mVU_MSUBA(VuProgramCache& vu, int pass);
void mVU_MSUBAi(VuProgramCache& vu, int pass);
void mVU_MSUBAq(VuProgramCache& vu, int pass);
void mVU_MSUBAx(VuProgramCache& vu, int pass);
void mVU_MSUBAy(VuProgramCache& vu, int pass);
void mVU_MSUBAz(VuProgramCache& vu, int pass);
void mVU_MSUBAw(VuProgramCache& vu, int pass);
void mVU_MAX(VuProgramCache& vu, int pass);
void mVU_MAXi(VuProgramCache& vu, int pass);
void mVU_MAXx(VuProgramCache& vu, int pass);
void mVU_MAXy(VuProgramCache& vu, int pass);
void mVU_MAXz(VuProgramCache& vu, int pass);
void mVU_MAXw(VuProgramCache& vu, int pass);
void mVU_MINI(VuProgramCache& vu, int pass);
void mVU_MINIi(VuProgramCache& vu, int pass);
void mVU_MINIx(VuProgramCache& vu, int pass);
void mVU_MINIy(VuProgramCache& vu, int pass);
void mVU_MINIz(VuProgramCache& vu, int pass);
void mVU_MINIw(VuProgramCache& vu, int pass);

// ---------------------------------------------------------------------------------------------------------
// Upper instructions: ABS, the outer products, CLIP and the conversions (NOP is noOperation)

void mVU_ABS(VuProgramCache& vu, int pass);
void mVU_OPMULA(VuProgramCache& vu, int pass);
void mVU_OPMSUB(VuProgramCache& vu, int pass);
void mVU_CLIP(VuProgramCache& vu, int pass);
void mVU_FTOI0(VuProgramCache& vu, int pass);
void mVU_FTOI4(VuProgramCache& vu, int pass);
void mVU_FTOI12(VuProgramCache& vu, int pass);
void mVU_FTOI15(VuProgramCache& vu, int pass);
void mVU_ITOF0(VuProgramCache& vu, int pass);
void mVU_ITOF4(VuProgramCache& vu, int pass);
void mVU_ITOF12(VuProgramCache& vu, int pass);
void mVU_ITOF15(VuProgramCache& vu, int pass);

// ---------------------------------------------------------------------------------------------------------
// Lower instructions: division and the elementary functions. Q results go into lane qWrite of xmm15, P results
// into lane 2 + pWrite; the division flags into divBits. On VU0 the EFU instructions and WAITP are no-ops.

void mVU_DIV(VuProgramCache& vu, int pass);
void mVU_SQRT(VuProgramCache& vu, int pass);
void mVU_RSQRT(VuProgramCache& vu, int pass);
void mVU_WAITQ(VuProgramCache& vu, int pass);
void mVU_ESADD(VuProgramCache& vu, int pass);
void mVU_ERSADD(VuProgramCache& vu, int pass);
void mVU_ELENG(VuProgramCache& vu, int pass);
void mVU_ERLENG(VuProgramCache& vu, int pass);
void mVU_EATANxy(VuProgramCache& vu, int pass);
void mVU_EATANxz(VuProgramCache& vu, int pass);
void mVU_ESUM(VuProgramCache& vu, int pass);
void mVU_ERCPR(VuProgramCache& vu, int pass);
void mVU_ESQRT(VuProgramCache& vu, int pass);
void mVU_ERSQRT(VuProgramCache& vu, int pass);
void mVU_ESIN(VuProgramCache& vu, int pass);
void mVU_EATAN(VuProgramCache& vu, int pass);
void mVU_EEXP(VuProgramCache& vu, int pass);
void mVU_WAITP(VuProgramCache& vu, int pass);

// ---------------------------------------------------------------------------------------------------------
// Lower instructions: the flag instructions

void mVU_FCEQ(VuProgramCache& vu, int pass);
void mVU_FCSET(VuProgramCache& vu, int pass);
void mVU_FCAND(VuProgramCache& vu, int pass);
void mVU_FCOR(VuProgramCache& vu, int pass);
void mVU_FSEQ(VuProgramCache& vu, int pass);
void mVU_FSSET(VuProgramCache& vu, int pass);
void mVU_FSAND(VuProgramCache& vu, int pass);
void mVU_FSOR(VuProgramCache& vu, int pass);
void mVU_FMEQ(VuProgramCache& vu, int pass);
void mVU_FMAND(VuProgramCache& vu, int pass);
void mVU_FMOR(VuProgramCache& vu, int pass);
void mVU_FCGET(VuProgramCache& vu, int pass);

// ---------------------------------------------------------------------------------------------------------
// Lower instructions: integer arithmetic, moves, loads and stores, the random-number register and the transfers

void mVU_IADD(VuProgramCache& vu, int pass);
void mVU_ISUB(VuProgramCache& vu, int pass);
void mVU_IAND(VuProgramCache& vu, int pass);
void mVU_IOR(VuProgramCache& vu, int pass);
void mVU_IADDI(VuProgramCache& vu, int pass);
void mVU_IADDIU(VuProgramCache& vu, int pass);
void mVU_ISUBIU(VuProgramCache& vu, int pass);
void mVU_MOVE(VuProgramCache& vu, int pass);
void mVU_MR32(VuProgramCache& vu, int pass);
void mVU_MTIR(VuProgramCache& vu, int pass);
void mVU_MFIR(VuProgramCache& vu, int pass);
void mVU_MFP(VuProgramCache& vu, int pass);
void mVU_LQ(VuProgramCache& vu, int pass);
void mVU_LQD(VuProgramCache& vu, int pass);
void mVU_LQI(VuProgramCache& vu, int pass);
void mVU_SQ(VuProgramCache& vu, int pass);
void mVU_SQD(VuProgramCache& vu, int pass);
void mVU_SQI(VuProgramCache& vu, int pass);
void mVU_ILW(VuProgramCache& vu, int pass);
void mVU_ILWR(VuProgramCache& vu, int pass);
void mVU_ISW(VuProgramCache& vu, int pass);
void mVU_ISWR(VuProgramCache& vu, int pass);
void mVU_RINIT(VuProgramCache& vu, int pass);
void mVU_RGET(VuProgramCache& vu, int pass);
void mVU_RNEXT(VuProgramCache& vu, int pass);
void mVU_RXOR(VuProgramCache& vu, int pass);
void mVU_XTOP(VuProgramCache& vu, int pass);
void mVU_XITOP(VuProgramCache& vu, int pass);
void mVU_XGKICK(VuProgramCache& vu, int pass);

// ---------------------------------------------------------------------------------------------------------
// Lower instructions: branches and jumps. They emit no jump: they report the block's end to the block compiler
// and leave in branchWord, delayReturn, delayTarget and delayTarget2 what the end needs.

void mVU_B(VuProgramCache& vu, int pass);
void mVU_BAL(VuProgramCache& vu, int pass);
void mVU_JR(VuProgramCache& vu, int pass);
void mVU_JALR(VuProgramCache& vu, int pass);
void mVU_IBEQ(VuProgramCache& vu, int pass);
void mVU_IBNE(VuProgramCache& vu, int pass);
void mVU_IBLTZ(VuProgramCache& vu, int pass);
void mVU_IBGTZ(VuProgramCache& vu, int pass);
void mVU_IBLEZ(VuProgramCache& vu, int pass);
void mVU_IBGEZ(VuProgramCache& vu, int pass);

// The branch kinds' names in messages ("None", "B", "BAL", ... "JALR", then "N/A"), by kind & 15.
const char* recVuBranchName(uint32_t kind);

// ---------------------------------------------------------------------------------------------------------
// Every slot the instruction set leaves unassigned: pass 0 marks the pair illegal, pass 1 reports the word. The
// word 0x8000033C (the lower no-op as an upper word) is neither marked nor reported.

void mVU_Unknown(VuProgramCache& vu, int pass);

// ---------------------------------------------------------------------------------------------------------
// Analysis rules shared by the lower translators

// VI read of `reg` into viReads[slot] (stall to its pending count); VI write of `reg` with `latency`. Nothing
// for VI0.
void recVuNoteViRead(VuProgramCache& vu, int slot, int reg);
void recVuNoteViWrite(VuProgramCache& vu, int reg, uint8_t latency);
// The lower op's VF write of the dest fields with latency 4; nothing for VF0.
void recVuNoteLowerVfWrite(VuProgramCache& vu, int reg, int xyzw);
// The dest mask of one field selector (0 x ... 3 w).
inline int recVuFieldMask(int field) {
    return 8 >> (field & 3);
}

// ---------------------------------------------------------------------------------------------------------
// COP2 macro mode: VU0 instructions the EE issues as coprocessor instructions, translated by the VU0
// translators above around a macro set-up and finish. Nothing routes EE code here: the EE program is translated
// ahead of time, and the EE-recompiler services the special instructions need end the process (Mqvu.h).

// Mode bits of a macro translator.
inline constexpr uint32_t kVuMacroReadsQ = 0x01;   // Q is loaded into xmm15 first
inline constexpr uint32_t kVuMacroWritesQ = 0x02;  // xmm15's Q goes back to VU0's Q afterwards
inline constexpr uint32_t kVuMacroLower = 0x04;    // analysed first; no code when the analysis finds no effect
inline constexpr uint32_t kVuMacroClip = 0x08;     // the clip flag is read and written
inline constexpr uint32_t kVuMacroFlags = 0x10;    // the status and MAC flags are updated

// Set-up and finish around one macro instruction: the word is the EE block's current instruction
// (mqvuEeState().code).
void recVuMacroSetup(VuProgramCache& vu0, uint32_t mode, const char* mnemonic);
void recVuMacroFinish(VuProgramCache& vu0, uint32_t mode);

using VuCop2Translator = void (*)();
// One entry of the COP2 table: an instruction translated in the common pattern (its mode and VU0 translator),
// or a translator of its own (the transfers, branches, calls, the dispatchers and the bad-opcode entry).
struct VuCop2Entry {
    const char* mnemonic;  // null for the bad-opcode entry and the dispatchers
    uint32_t mode;
    VuOpTranslator vuOp;
    VuCop2Translator special;
};
// The 256 entries: 0-31 by rs, 32-63 BC2 by rt, 64-127 the first special table by funct, 128-255 the second
// special table by ((word >> 6) & 31) * 4 + (word & 3).
struct VuCop2Table {
    VuCop2Entry entries[256];
};
const VuCop2Table& recVuCop2Table();
// The entry an EE COP2 word reaches through the dispatchers.
const VuCop2Entry& recVuCop2Entry(uint32_t word);
// Translates mqvuEeState().code through the table.
void recVuCop2Translate();
// The bad-opcode entry: logs "Cop2 bad opcode: %x" and emits nothing.
void recCop2Unknown();
