// COP2 macro mode: the dispatch table of EE COP2 instructions, the macro set-up and finish around a VU0
// translator, and the special translators. The transfers, branches and calls need the EE recompiler's
// register allocation, flushes and branch set-up; those services end the process (Mqvu.h), so the special
// translators stop at the first one they need.

#include "common/Console.h"
#include "vu/VuRecOps.h"

namespace {

constexpr uint32_t kInterlockBit = 1;
constexpr int kStatusInstance = 0;
constexpr int kRegMac = 17, kRegTpc = 26, kRegVpuStat = 29;  // CTC2 writes to these are ignored

uint32_t eeWord() {
    return mqvuEeState().code;
}
uint32_t rsOf(uint32_t word) {
    return (word >> 21) & 31;
}
uint32_t rtOf(uint32_t word) {
    return (word >> 16) & 31;
}
uint32_t rdOf(uint32_t word) {
    return (word >> 11) & 31;
}
uint32_t secondSpecialIndex(uint32_t word) {
    return ((word >> 6) & 31) * 4 + (word & 3);
}

EmitterMemRef at(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

void runEntry(const VuCop2Entry& entry);

// The dispatchers. The first special dispatcher would first emit the VU0 wait an EE instruction's analysis
// asks for; no EE analysis exists here, so none is asked for.
void bc2Dispatch() {
    runEntry(recVuCop2Table().entries[32 + rtOf(eeWord())]);
}
void firstSpecialDispatch() {
    runEntry(recVuCop2Table().entries[64 + (eeWord() & 63)]);
}
void secondSpecialDispatch() {
    runEntry(recVuCop2Table().entries[128 + secondSpecialIndex(eeWord())]);
}

// Without the interlock bit a transfer first waits for VU0's micro program to finish.
void interlockWait() {
    if (!(eeWord() & kInterlockBit)) _vu0FinishMicro();
}

void cfc2() {
    if (rtOf(eeWord()) == 0) return;
    interlockWait();
    _allocX86reg();  // the EE register rt, in a host register of the EE recompiler
}
void ctc2() {
    const uint32_t rd = rdOf(eeWord());
    if (rd == 0 || rd == kRegMac || rd == kRegTpc || rd == kRegVpuStat) return;
    interlockWait();
    _eeMoveGPRtoR();  // the EE register rt into a host register
}
void qmfc2() {
    interlockWait();
    _allocGPRtoXMMreg();  // the EE register rt, written as a whole
}
void qmtc2() {
    interlockWait();
    _allocIfUsedGPRtoXMM();  // the EE register rt, read
}
// BC2F and BC2T try to move the instruction of the delay slot before the test; the likely forms do not.
void bc2Branch() {
    TrySwapDelaySlot();
}
void bc2LikelyBranch() {
    R5900::Dynarec::recDoBranchImm();
}
void vcallms() {
    iFlushCall();  // the EE state is flushed before the cycle count and the call of VCALLMS
}
void vcallmsr() {
    iFlushCall();  // as VCALLMS, calling VCALLMSR
}

constexpr uint32_t kFlags = kVuMacroFlags;
constexpr uint32_t kFlagsQ = kVuMacroFlags | kVuMacroReadsQ;
constexpr uint32_t kDivision = kVuMacroReadsQ | kVuMacroWritesQ;
constexpr uint32_t kLower = kVuMacroLower;

VuCop2Entry op(const char* mnemonic, uint32_t mode, VuOpTranslator translator) {
    return {mnemonic, mode, translator, nullptr};
}
VuCop2Entry special(const char* mnemonic, VuCop2Translator translator) {
    return {mnemonic, 0, nullptr, translator};
}
VuCop2Entry dispatcher(VuCop2Translator translator) {
    return {nullptr, 0, nullptr, translator};
}

VuCop2Table makeTable() {
    VuCop2Table t{};
    const VuCop2Entry bad{nullptr, 0, nullptr, recCop2Unknown};
    for (VuCop2Entry& e : t.entries) e = bad;

    VuCop2Entry* const rs = t.entries;
    rs[1] = special("QMFC2", qmfc2);
    rs[2] = special("CFC2", cfc2);
    rs[5] = special("QMTC2", qmtc2);
    rs[6] = special("CTC2", ctc2);
    rs[8] = dispatcher(bc2Dispatch);
    for (int i = 16; i < 32; ++i) rs[i] = dispatcher(firstSpecialDispatch);

    VuCop2Entry* const bc2 = t.entries + 32;
    bc2[0] = special("BC2F", bc2Branch);
    bc2[1] = special("BC2T", bc2Branch);
    bc2[2] = special("BC2FL", bc2LikelyBranch);
    bc2[3] = special("BC2TL", bc2LikelyBranch);

    VuCop2Entry* const s1 = t.entries + 64;
    const VuOpTranslator broadcast[7][4] = {
        {mVU_ADDx, mVU_ADDy, mVU_ADDz, mVU_ADDw},     {mVU_SUBx, mVU_SUBy, mVU_SUBz, mVU_SUBw},
        {mVU_MADDx, mVU_MADDy, mVU_MADDz, mVU_MADDw}, {mVU_MSUBx, mVU_MSUBy, mVU_MSUBz, mVU_MSUBw},
        {mVU_MAXx, mVU_MAXy, mVU_MAXz, mVU_MAXw},     {mVU_MINIx, mVU_MINIy, mVU_MINIz, mVU_MINIw},
        {mVU_MULx, mVU_MULy, mVU_MULz, mVU_MULw},
    };
    const char* const broadcastNames[7][4] = {
        {"ADDx", "ADDy", "ADDz", "ADDw"},     {"SUBx", "SUBy", "SUBz", "SUBw"}, {"MADDx", "MADDy", "MADDz", "MADDw"},
        {"MSUBx", "MSUBy", "MSUBz", "MSUBw"}, {"MAXx", "MAXy", "MAXz", "MAXw"}, {"MINIx", "MINIy", "MINIz", "MINIw"},
        {"MULx", "MULy", "MULz", "MULw"},
    };
    for (int family = 0; family < 7; ++family) {
        const bool minMax = family == 4 || family == 5;
        for (int lane = 0; lane < 4; ++lane)
            s1[family * 4 + lane] = op(broadcastNames[family][lane], minMax ? 0 : kFlags, broadcast[family][lane]);
    }
    s1[28] = op("MULq", kFlagsQ, mVU_MULq);
    s1[29] = op("MAXi", 0, mVU_MAXi);
    s1[30] = op("MULi", kFlags, mVU_MULi);
    s1[31] = op("MINIi", 0, mVU_MINIi);
    s1[32] = op("ADDq", kFlagsQ, mVU_ADDq);
    s1[33] = op("MADDq", kFlagsQ, mVU_MADDq);
    s1[34] = op("ADDi", kFlags, mVU_ADDi);
    s1[35] = op("MADDi", kFlags, mVU_MADDi);
    s1[36] = op("SUBq", kFlagsQ, mVU_SUBq);
    s1[37] = op("MSUBq", kFlagsQ, mVU_MSUBq);
    s1[38] = op("SUBi", kFlags, mVU_SUBi);
    s1[39] = op("MSUBi", kFlags, mVU_MSUBi);
    s1[40] = op("ADD", kFlags, mVU_ADD);
    s1[41] = op("MADD", kFlags, mVU_MADD);
    s1[42] = op("MUL", kFlags, mVU_MUL);
    s1[43] = op("MAX", 0, mVU_MAX);
    s1[44] = op("SUB", kFlags, mVU_SUB);
    s1[45] = op("MSUB", kFlags, mVU_MSUB);
    s1[46] = op("OPMSUB", kFlags, mVU_OPMSUB);
    s1[47] = op("MINI", 0, mVU_MINI);
    s1[48] = op("IADD", kLower, mVU_IADD);
    s1[49] = op("ISUB", kLower, mVU_ISUB);
    s1[50] = op("IADDI", kLower, mVU_IADDI);
    s1[52] = op("IAND", kLower, mVU_IAND);
    s1[53] = op("IOR", kLower, mVU_IOR);
    s1[56] = special("VCALLMS", vcallms);
    s1[57] = special("VCALLMSR", vcallmsr);
    for (int i = 60; i < 64; ++i) s1[i] = dispatcher(secondSpecialDispatch);

    VuCop2Entry* const s2 = t.entries + 128;
    const VuOpTranslator accBroadcast[7][4] = {
        {mVU_ADDAx, mVU_ADDAy, mVU_ADDAz, mVU_ADDAw},     {mVU_SUBAx, mVU_SUBAy, mVU_SUBAz, mVU_SUBAw},
        {mVU_MADDAx, mVU_MADDAy, mVU_MADDAz, mVU_MADDAw}, {mVU_MSUBAx, mVU_MSUBAy, mVU_MSUBAz, mVU_MSUBAw},
        {mVU_ITOF0, mVU_ITOF4, mVU_ITOF12, mVU_ITOF15},   {mVU_FTOI0, mVU_FTOI4, mVU_FTOI12, mVU_FTOI15},
        {mVU_MULAx, mVU_MULAy, mVU_MULAz, mVU_MULAw},
    };
    const char* const accBroadcastNames[7][4] = {
        {"ADDAx", "ADDAy", "ADDAz", "ADDAw"},     {"SUBAx", "SUBAy", "SUBAz", "SUBAw"},
        {"MADDAx", "MADDAy", "MADDAz", "MADDAw"}, {"MSUBAx", "MSUBAy", "MSUBAz", "MSUBAw"},
        {"ITOF0", "ITOF4", "ITOF12", "ITOF15"},   {"FTOI0", "FTOI4", "FTOI12", "FTOI15"},
        {"MULAx", "MULAy", "MULAz", "MULAw"},
    };
    for (int family = 0; family < 7; ++family) {
        const bool conversion = family == 4 || family == 5;
        for (int lane = 0; lane < 4; ++lane)
            s2[family * 4 + lane] =
                op(accBroadcastNames[family][lane], conversion ? 0 : kFlags, accBroadcast[family][lane]);
    }
    s2[28] = op("MULAq", kFlagsQ, mVU_MULAq);
    s2[29] = op("ABS", 0, mVU_ABS);
    s2[30] = op("MULAi", kFlags, mVU_MULAi);
    s2[31] = op("CLIP", kVuMacroClip, mVU_CLIP);
    s2[32] = op("ADDAq", kFlagsQ, mVU_ADDAq);
    s2[33] = op("MADDAq", kFlagsQ, mVU_MADDAq);
    s2[34] = op("ADDAi", kFlags, mVU_ADDAi);
    s2[35] = op("MADDAi", kFlags, mVU_MADDAi);
    s2[36] = op("SUBAq", kFlagsQ, mVU_SUBAq);
    s2[37] = op("MSUBAq", kFlagsQ, mVU_MSUBAq);
    s2[38] = op("SUBAi", kFlags, mVU_SUBAi);
    s2[39] = op("MSUBAi", kFlags, mVU_MSUBAi);
    s2[40] = op("ADDA", kFlags, mVU_ADDA);
    s2[41] = op("MADDA", kFlags, mVU_MADDA);
    s2[42] = op("MULA", kFlags, mVU_MULA);
    s2[44] = op("SUBA", kFlags, mVU_SUBA);
    s2[45] = op("MSUBA", kFlags, mVU_MSUBA);
    s2[46] = op("OPMULA", kFlags, mVU_OPMULA);
    s2[47] = op("NOP", 0, noOperation);
    s2[48] = op("MOVE", 0, mVU_MOVE);
    s2[49] = op("MR32", 0, mVU_MR32);
    s2[52] = op("LQI", kLower, mVU_LQI);
    s2[53] = op("SQI", 0, mVU_SQI);
    s2[54] = op("LQD", kLower, mVU_LQD);
    s2[55] = op("SQD", 0, mVU_SQD);
    s2[56] = op("DIV", kDivision, mVU_DIV);
    s2[57] = op("SQRT", kDivision, mVU_SQRT);
    s2[58] = op("RSQRT", kDivision, mVU_RSQRT);
    s2[59] = op("WAITQ", 0, noOperation);
    s2[60] = op("MTIR", kLower, mVU_MTIR);
    s2[61] = op("MFIR", kLower, mVU_MFIR);
    s2[62] = op("ILWR", kLower, mVU_ILWR);
    s2[63] = op("ISWR", 0, mVU_ISWR);
    s2[64] = op("RNEXT", kLower, mVU_RNEXT);
    s2[65] = op("RGET", kLower, mVU_RGET);
    s2[66] = op("RINIT", 0, mVU_RINIT);
    s2[67] = op("RXOR", 0, mVU_RXOR);
    return t;
}

// The common pattern: set-up, the VU0 translator (a lower one analysed first and skipped when it has no
// effect), finish.
void runEntry(const VuCop2Entry& entry) {
    if (entry.special) {
        entry.special();
        return;
    }
    VuProgramCache& vu0 = recVuProgramCache(0);
    recVuMacroSetup(vu0, entry.mode, entry.mnemonic);
    bool emit = true;
    if (entry.mode & kVuMacroLower) {
        entry.vuOp(vu0, kVuPassAnalysis);
        emit = !recVuCurrentPair(vu0).lowerSkipped;
    }
    if (emit) entry.vuOp(vu0, kVuPassCode);
    recVuMacroFinish(vu0, entry.mode);
}

}  // namespace

const VuCop2Table& recVuCop2Table() {
    static const VuCop2Table table = makeTable();
    return table;
}

const VuCop2Entry& recVuCop2Entry(uint32_t word) {
    const VuCop2Table& t = recVuCop2Table();
    const uint32_t rs = rsOf(word);
    if (rs == 8) return t.entries[32 + rtOf(word)];
    if (rs < 16) return t.entries[rs];
    const uint32_t funct = word & 63;
    if (funct < 60) return t.entries[64 + funct];
    return t.entries[128 + secondSpecialIndex(word)];
}

void recVuCop2Translate() {
    runEntry(recVuCop2Table().entries[rsOf(eeWord())]);
}

void recCop2Unknown() {
    ConsoleErrorf("Cop2 bad opcode: %x", eeWord());
}

void recVuMacroSetup(VuProgramCache& vu0, uint32_t mode, const char*) {
    vu0.allocator->resetAllocator(true);
    vu0.macroMode = 1;
    vu0.code = eeWord();
    VuBlockCompileState& c = vu0.compile;
    c.pcWord = 1;  // the upper word of pair 0
    c.latency = VuPairLatency{};
    VuInstructionInfo& pair = recVuCurrentPair(vu0);
    pair = VuInstructionInfo{};
    const VuUnitState& regs = recVuRegisters(0);

    // The macro instruction reads and writes VU0's flags themselves.
    pair.clipUse.writeInst = pair.clipUse.newestInst = pair.clipUse.readInst = 4;
    pair.macUse.writeInst = pair.macUse.newestInst = 4;
    pair.statusUse.writeInst = pair.statusUse.newestInst = kStatusInstance;
    if (mode & kVuMacroReadsQ) emitMovssLoad(xmm15, at(&regs.vi[kViQ], 4));
    if (mode & (kVuMacroFlags | kVuMacroWritesQ))
        emitMov(recVuStatusReg(kStatusInstance), at(&regs.savedStatusInstances[kStatusInstance], 4));
    if (mode & kVuMacroFlags) {
        // Without an EE analysis of later flag reads every flag counts unless unused flags are skipped.
        const bool flags = !mqvuUnitSettings().applied.skipUnusedFlags;
        pair.statusUse.updates = pair.statusUse.updatesNonSticky = flags;
        pair.macUse.updates = flags;
    }
}

void recVuMacroFinish(VuProgramCache& vu0, uint32_t mode) {
    VuUnitState& regs = recVuRegisters(0);
    if (mode & kVuMacroWritesQ) emitMovssStore(at(&regs.vi[kViQ], 4), xmm15);
    vu0.allocator->flushRegisters(true);
    if (mode & (kVuMacroFlags | kVuMacroWritesQ)) {
        for (uint32_t& instance : regs.savedStatusInstances) emitMov(at(&instance, 4), recVuStatusReg(kStatusInstance));
        recVuStoreStatusWord(vu0, kStatusInstance);
    }
    vu0.macroMode = 0;
    vu0.allocator->resetAllocator(false);
}
