#pragma once

// Translators the block compiler tests put into the decode tables: each does the few things of an instruction
// that the compiler core relies on (its analysis marks, the branch routines it calls, a little code), nothing
// more. The real translators fill the tables elsewhere.

#include <cstdint>
#include <memory>

#include "tests/vu/VuRecTestSupport.h"
#include "vu/VuRec.h"

namespace vurec_fake {

inline int fieldIs(uint32_t code) {
    return static_cast<int>((code >> 11) & 15);
}
inline int fieldIt(uint32_t code) {
    return static_cast<int>((code >> 16) & 15);
}

// A branch in the delay slot of the branch before it (within the block): both know, and the block after
// this one compiles one pair.
inline void markDelaySlotBranch(VuProgramCache& vu) {
    VuBlockCompileState& c = vu.compile;
    if (c.pairCount == 0) return;
    VuInstructionInfo& previous = recVuPairAt(vu, c.pcWord - 2);
    if (previous.branchKind == 0) return;
    previous.branchHasDelayBranch = true;
    recVuCurrentPair(vu).branchInDelaySlot = true;
    c.state.pairMode = 2;
}

// B (kind 1) and BAL (kind 2, linking VI it; the link itself is not written). Around a branch in a delay
// slot the target goes into the delay words.
template <uint32_t Kind>
void branch(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) markDelaySlotBranch(vu);
    if (recVuBranchShortcut(vu, pass, static_cast<int>(Kind), Kind == kVuBranchBal ? fieldIt(vu.code) : 0) ||
        pass != kVuPassCode)
        return;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    const int32_t target = static_cast<int32_t>(recVuBranchTarget(vu, vu.compile.pcWord));
    if (pair.branchHasDelayBranch) emitMov(recVuAt(&vu.delayReturn, 4), target);
    if (pair.branchInDelaySlot)
        emitMov(recVuAt(vu.compile.block->pState.pairMode == 2 ? &vu.delayTarget2 : &vu.delayTarget, 4), target);
}

// IBEQ (kind 3, cc equal) and IBNE (kind 8, cc not equal) on VI is and it.
template <uint32_t Kind, int Cc>
void compareBranch(VuProgramCache& vu, int pass) {
    const int is = fieldIs(vu.code);
    const int it = fieldIt(vu.code);
    if (pass == kVuPassAnalysis) {
        markDelaySlotBranch(vu);
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        pair.viReads[0] = {static_cast<uint8_t>(is), true};
        pair.viReads[1] = {static_cast<uint8_t>(it), true};
        recVuFindRecentViWriter(vu, is, pair.readIsBackup);
        recVuFindRecentViWriter(vu, it, pair.readItBackup);
    }
    if (recVuBranchShortcut(vu, pass, static_cast<int>(Kind), 0) || pass != kVuPassCode) return;
    vu.allocator->readViInto(eax, is, false);
    vu.allocator->readViInto(ecx, it, false);
    emitAlu(AluOp::Xor, eax, ecx);
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    if (pair.branchHasDelayBranch || pair.branchInDelaySlot)
        recVuDelaySlotBranchWords(vu, Cc);
    else
        emitMov(recVuAt(&vu.branchWord, 4), eax);
}

// JR on VI is.
inline void jr(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) {
        markDelaySlotBranch(vu);
        recVuCurrentPair(vu).branchKind = kVuBranchJr;
        recVuCurrentPair(vu).viReads[0] = {static_cast<uint8_t>(fieldIs(vu.code)), true};
    }
    if (pass == kVuPassCode) recVuJumpTargetCode(vu);
    vu.compile.pendingBranch = kVuBranchJr;
}

// IADDIU it, VI0, imm: VI it = the 15-bit immediate, through the allocator.
inline void setVi(VuProgramCache& vu, int pass) {
    const int it = fieldIt(vu.code);
    const int32_t imm = static_cast<int32_t>(((vu.code >> 10) & 0x7800) | (vu.code & 0x7FF));
    if (pass == kVuPassAnalysis) recVuCurrentPair(vu).viWrite = {static_cast<uint8_t>(it), true};
    if (pass != kVuPassCode) return;
    const EmitterReg reg = vu.allocator->bindViReg(-1, it);
    emitMovImm(reg, imm);
    vu.allocator->clearNeeded(reg);
}

// XGKICK VI is: the kick follows one cycle later.
inline void xgkick(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) {
        recVuCurrentPair(vu).isKick = true;
        recVuCurrentPair(vu).viReads[0] = {static_cast<uint8_t>(fieldIs(vu.code)), true};
        vu.compile.latency.kick = 1;
    }
    if (pass != kVuPassCode) return;
    vu.allocator->readViInto(eax, fieldIs(vu.code), false);
    emitMov(recVuAt(&vu.kickAddress, 4), eax);
}

// A division whose Q result comes `Latency` cycles later and whose flags are `DivBits`.
template <uint8_t Latency, uint32_t DivBits>
void division(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) vu.compile.latency.q = Latency;
    if (pass == kVuPassCode) emitMov(recVuAt(&vu.divBits, 4), static_cast<int32_t>(DivBits));
}

// An upper op that waits `Cycles` cycles before it issues.
template <uint8_t Cycles>
void stall(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) recVuCurrentPair(vu).stall = Cycles;
}

// An upper word that is no instruction.
inline void illegal(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) recVuCurrentPair(vu).illegal = true;
}

// ADD.dest fd, fs, ft through the FMAC compile form.
inline void add(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, 1, 0, false, 0);
}

// MOVE.xyzw ft, fs: all four components.
inline void move(VuProgramCache& vu, int pass) {
    const int fs = static_cast<int>((vu.code >> 11) & 31);
    const int ft = static_cast<int>((vu.code >> 16) & 31);
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        pair.lowerVfReads[0] = {static_cast<uint8_t>(fs), 1, 1, 1, 1};
        pair.lowerVfWrite = {static_cast<uint8_t>(ft), 1, 1, 1, 1};
        vu.compile.latency.lowerVfReg = static_cast<uint8_t>(ft);
        vu.compile.latency.lowerVf = 0x1111;
    }
    if (pass != kVuPassCode) return;
    vu.allocator->clearNeeded(vu.allocator->bindVfReg(fs, ft, 0xF, true));
}

// A lower op that reads the flags of `Bits` (1 status, 2 MAC, 4 clip).
template <uint8_t Bits>
void flagReader(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) recVuCurrentPair(vu).readsFlags = true;
    if (pass == kVuPassFlags) vu.compile.state.exactFlags |= Bits;
}

// An upper op that writes flags (the flag pass's mark).
inline void flagWriter(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) recVuCurrentPair(vu).statusUse.updates = true;
    if (pass == kVuPassFlags) vu.compile.state.exactFlags |= 8;
}

}  // namespace vurec_fake

namespace vurec_test {

// The recompiler fixture with test translators installed for VU1.
class VuRecFakeTest : public VuRecTest {
protected:
    void SetUp() override {
        VuRecTest::SetUp();
        m_tables = std::make_unique<TranslatorTables>(vu1());
    }
    void TearDown() override {
        m_tables.reset();
        VuRecTest::TearDown();
    }
    TranslatorTables& tables() { return *m_tables; }
    // A pair's analysis record as the last compile left it.
    const VuInstructionInfo& analysed(uint32_t pair) { return vu1().compile.pairs[pair]; }
    // The configuration of the fixture with changes, applied (a code-relevant change resets the caches).
    void reconfigure(const std::function<void(MqvuConfig&)>& change) {
        MqvuConfig config = recompilerConfig();
        change(config);
        init(config);
    }

private:
    std::unique_ptr<TranslatorTables> m_tables;
};

}  // namespace vurec_test
