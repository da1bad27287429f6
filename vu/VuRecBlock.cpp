// The block compiler's entry. Micro instructions are not translated: a block registers itself and ends the
// program at its start.

#include "vu/VuRec.h"

namespace {

EmitterMemRef at(const void* address, int32_t size) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

}  // namespace

VuBlockTestSwitches& recVuBlockTestSwitches() {
    static VuBlockTestSwitches switches;
    return switches;
}

const uint8_t* recVuCompileBlock(VuProgramCache& vu, uint32_t startPc, const VuPipelineState& entry) {
    VuBlockCompileState& compile = vu.compile;
    compile.skipUnusedFlags = mqvuUnitSettings().applied.skipUnusedFlags;

    const uint8_t* const code = emitWritePtr();
    VuCompiledBlock candidate{};
    candidate.pState = entry;
    candidate.entry = code;
    compile.block = recVuFindOrAddBlock(&recVuBlockSetAt(*vu.currentProgram, startPc), &vu, &candidate);

    const VuBlockTestSwitches& test = recVuBlockTestSwitches();
    emitMov(at(&recVuRegisters(vu.index).vi[kViTpc], 4), static_cast<int32_t>(startPc));
    if (test.cycles != 0) emitAlu(AluOp::Sub, at(&vu.cyclesLeft, 4), test.cycles);
    emitAlu(AluOp::And, at(&recVuVpuStat(), 4), static_cast<int32_t>(~kVuUnitConstants[vu.index].busyBit));
    emitJumpTo(kCondAlways, vu.exitFunc);
    emitAdvance(static_cast<int64_t>(test.paddingBytes));
    return code;
}
