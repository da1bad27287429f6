// The two pipeline-state routines generated after the dispatcher: the compare routine the exact-match block
// search calls (rcx, rdx: the two states; eax = 0 when all 96 bytes are equal) and the copy routine compiled
// code calls to record where a program left off (rax: the source; copied into the VU's lastState).

#include "vu/VuRec.h"

namespace {

// The 32-byte forms need VEX encodings whatever the emitter's switch says.
class ForcedAvx {
public:
    explicit ForcedAvx(bool force) : m_previous(emitterAvxEnabled()) {
        if (force) setEmitterAvxEnabled(true);
    }
    ~ForcedAvx() { setEmitterAvxEnabled(m_previous); }
    ForcedAvx(const ForcedAvx&) = delete;
    ForcedAvx& operator=(const ForcedAvx&) = delete;

private:
    bool m_previous;
};

EmitterMemRef field(EmitterReg base, int32_t offset) {
    return EmitterMemRef(EmitterAddress(base, offset));
}

// States are 16-byte aligned: the 16-byte forms use MOVAPS, the 32-byte forms MOVUPS, as a 32-byte aligned
// move would fault on half of them.
void load(EmitterReg reg, const EmitterMemRef& mem) {
    const SimdMoveEntry& move = simdMoveEntry(reg.size == 32 ? SimdMoveOp::Movups : SimdMoveOp::Movaps);
    x86Emitter::EmitSIMDImpl(reg.size == 32 ? move.unalignedLoad : move.alignedLoad, reg, reg, mem, 0);
}
void store(const EmitterMemRef& mem, EmitterReg reg) {
    const SimdMoveEntry& move = simdMoveEntry(reg.size == 32 ? SimdMoveOp::Movups : SimdMoveOp::Movaps);
    x86Emitter::EmitSIMDImpl(reg.size == 32 ? move.unalignedStore : move.alignedStore, reg, reg, mem, 0);
}

}  // namespace

void recVuEmitStateComparer(VuProgramCache& vu, bool wide) {
    const ForcedAvx avx(wide);
    vu.compareState = reinterpret_cast<VuStateCompare>(emitWritePtr());
    EmitterPendingJump differs;
    if (wide) {
        load(ymm0, field(rcx, 0));
        emitSimd(SimdOp::Pcmpeqd, ymm0, ymm0, field(rdx, 0));
        emitPmovmskb(eax, ymm0);
        emitAlu(AluOp::Xor, eax, -1);
        differs = emitPendingJump(1, kCondNotEqual);
        load(ymm0, field(rcx, 32));
        load(ymm1, field(rcx, 64));
        emitSimd(SimdOp::Pcmpeqd, ymm0, ymm0, field(rdx, 32));
        emitSimd(SimdOp::Pcmpeqd, ymm1, ymm1, field(rdx, 64));
        emitSimd(SimdOp::Pand, ymm0, ymm0, ymm1);
        emitPmovmskb(eax, ymm0);
        emitF7(F7Op::Not, eax);
        landPendingJump(differs);
        emitVzeroupper();
    } else {
        const auto equalPair = [](EmitterReg a, EmitterReg b, int32_t offset) {
            load(a, field(rcx, offset));
            emitSimd(SimdOp::Pcmpeqd, a, a, field(rdx, offset));
            load(b, field(rcx, offset + 16));
            emitSimd(SimdOp::Pcmpeqd, b, b, field(rdx, offset + 16));
            emitSimd(SimdOp::Pand, a, a, b);
        };
        equalPair(xmm0, xmm1, 0);
        emitMovmskps(eax, xmm0);
        emitAlu(AluOp::Xor, eax, 0xF);
        differs = emitPendingJump(1, kCondNotEqual);
        equalPair(xmm0, xmm1, 32);
        equalPair(xmm1, xmm2, 64);
        emitSimd(SimdOp::Pand, xmm0, xmm0, xmm1);
        emitMovmskps(eax, xmm0);
        emitAlu(AluOp::Xor, eax, 0xF);
        landPendingJump(differs);
    }
    emitRet();
}

void recVuEmitStateCopier(VuProgramCache& vu, bool wide) {
    const ForcedAvx avx(wide);
    vu.copyState = emitWritePtr();
    emitLea(rdx, EmitterMemRef::absolute(reinterpret_cast<uint64_t>(&vu.lastState)));
    if (wide) {
        const EmitterReg regs[] = {ymm0, ymm1, ymm2};
        for (int i = 0; i < 3; ++i) load(regs[i], field(rax, 32 * i));
        for (int i = 0; i < 3; ++i) store(field(rdx, 32 * i), regs[i]);
        emitVzeroupper();
    } else {
        const EmitterReg regs[] = {xmm0, xmm1, xmm2, xmm3, xmm4, xmm5};
        for (int i = 0; i < 6; ++i) load(regs[i], field(rax, 16 * i));
        for (int i = 0; i < 6; ++i) store(field(rdx, 16 * i), regs[i]);
    }
    emitRet();
}
