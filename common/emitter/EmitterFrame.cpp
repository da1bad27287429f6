// The scoped stack frame of generated dispatchers.

#include "common/emitter/Emitter.h"
#include "common/emitter/EmitterInternal.h"

using namespace emitter_detail;

namespace {

constexpr int kReturnAddressBytes = 8;
constexpr int kXmmSaveBytes = 160;  // xmm6-xmm15
constexpr int kShadowBytes = 32;    // the callee's home area for rcx, rdx, r8, r9
constexpr EmitterReg kSavedXmm[] = {xmm6, xmm7, xmm8, xmm9, xmm10, xmm11, xmm12, xmm13, xmm14, xmm15};

// Slots count from RSP without the shadow area, so the saves come before it is reserved and the
// loads after it is released.
EmitterMemRef xmmSlot(int slot) {
    return EmitterMemRef(EmitterAddress(rsp, 16 * slot), 16);
}

}  // namespace

// Emits the prologue on construction; the destructor emits the matching epilogue at the end of the
// scope. extraOffset is the number of bytes on the stack beyond the return address.
EmitterStackFrame::EmitterStackFrame(bool baseFrame, bool saveBasePointer, int extraOffset)
    : m_baseFrame(baseFrame), m_saveBasePointer(saveBasePointer) {
    int offset = extraOffset + kReturnAddressBytes;
    if (m_baseFrame) {
        emitPush(rbp);
        emitMov(rbp, rsp);
        offset += 8;
    } else if (m_saveBasePointer) {
        emitPush(rbp);
        offset += 8;
    }
    for (EmitterReg reg : {rbx, r12, r13, r14, r15, rdi, rsi}) emitPush(reg);
    offset += 7 * 8;

    // MOVAPS faults on an unaligned slot. With a base frame and no extra offset, 8 + 8 + 56 = 72
    // bytes, so 8 more are needed; without saving RBP the sum is 64 and none are.
    m_alignment = (16 - offset % 16) % 16;
    emitAlu(AluOp::Add, rsp, -m_alignment);  // written even when the amount is 0
    emitAlu(AluOp::Sub, rsp, kXmmSaveBytes);
    for (int i = 0; i < 10; ++i) emitSimdStore(SimdMoveOp::Movaps, xmmSlot(i), kSavedXmm[i]);
    emitAlu(AluOp::Sub, rsp, kShadowBytes);

    const uint64_t base = emitBaseAddress();
    if (base != 0) {
        if (fitsInt32(distance(base, writeAddress() + 7))) {
            // RBX does not hold the base yet, so its own load must not be encoded relative to it.
            emitSetBaseAddress(0);
            emitLea(rbx, EmitterMemRef::absolute(base), false);
            emitSetBaseAddress(base);
        } else {
            emitMovImm64(rbx, base);
        }
    }
}

EmitterStackFrame::~EmitterStackFrame() {
    // Undoes the prologue in exact reverse order.
    emitAlu(AluOp::Add, rsp, kShadowBytes);
    for (int i = 0; i < 10; ++i) emitSimdLoad(SimdMoveOp::Movaps, kSavedXmm[i], xmmSlot(i));
    emitAlu(AluOp::Add, rsp, kXmmSaveBytes);
    emitAlu(AluOp::Add, rsp, m_alignment);
    for (EmitterReg reg : {rsi, rdi, r15, r14, r13, r12, rbx}) emitPop(reg);
    if (m_baseFrame)
        emitU8(0xC9);  // LEAVE
    else if (m_saveBasePointer)
        emitPop(rbp);
}
