// Jumps and calls: pending forward jumps, jumps to known addresses, indirect forms and host calls with up
// to two arguments in rcx and rdx.

#include "common/emitter/Emitter.h"
#include "common/emitter/EmitterInternal.h"

using namespace emitter_detail;

// Encodes x86-64 jumps and calls at the emitter's write pointer. A forward jump reserves room for
// its displacement and returns a record, through which the distance is filled in once the write
// pointer has reached the target. Jumps to known addresses take the short form when it reaches,
// and host calls place their arguments before choosing a direct or an indirect call. Displacements
// count from the end of the instruction, and a negative condition means an unconditional jump.
int oppositeCondition(int condition) {
    // x86 condition codes form opposite pairs that differ in bit 0, so 4 (equal) becomes 5 (not
    // equal).
    return condition < 0 ? condition : condition ^ 1;
}

EmitterPendingJump emitPendingJump(int size, int condition) {
    uint8_t* const start = emitWritePtr();
    if (size == 1) {
        emitU8(static_cast<uint8_t>(condition < 0 ? 0xEB : 0x70 + condition));
        emitAdvance(1);
        return {start + 2, 1};
    }
    if (condition < 0) {
        emitU8(0xE9);
    } else {
        emitU8(0x0F);
        emitU8(static_cast<uint8_t>(0x80 + condition));
    }
    emitAdvance(4);
    return {emitWritePtr(), 4};
}

// The current write pointer becomes the target, so this must run just before the code to land on
// is emitted. A one-byte jump stores only the low byte, so the distance may be at most 127.
void landPendingJump(const EmitterPendingJump& jump) {
    const int64_t displacement = emitWritePtr() - jump.after;
    if (jump.size == 1) {
        jump.after[-1] = static_cast<uint8_t>(displacement);
    } else {
        const uint32_t value = static_cast<uint32_t>(displacement);
        for (int i = 0; i < 4; ++i) jump.after[i - 4] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void emitJumpTo(int condition, const void* target) {
    // The short form is two bytes long: a target equal to the write address gives -2, hence the
    // bytes EB FE.
    const int64_t short8 = distance(addressOf(target), writeAddress() + 2);
    if (fitsInt8(short8)) {
        emitU8(static_cast<uint8_t>(condition < 0 ? 0xEB : 0x70 + condition));
        emitU8(static_cast<uint8_t>(short8));
        return;
    }
    const int length = condition < 0 ? 5 : 6;
    emitJumpRel32(condition, static_cast<int32_t>(distance(addressOf(target), writeAddress() + length)));
}

uint8_t* emitJumpRel32(int condition, int32_t displacement) {
    if (condition < 0) {
        emitU8(0xE9);
    } else {
        emitU8(0x0F);
        emitU8(static_cast<uint8_t>(0x80 + condition));
    }
    return emitU32(static_cast<uint32_t>(displacement));
}

uint8_t* emitJneRel32(int32_t displacement) {
    return emitJumpRel32(kCondNotEqual, displacement);
}
uint8_t* emitJeRel32(int32_t displacement) {
    return emitJumpRel32(kCondEqual, displacement);
}

void emitJumpOrCallReg(JumpOrCall kind, EmitterReg reg) {
    const EmitterReg wide = reg.withSize(8);
    if (wide.extBit()) emitU8(0x41);  // FF /2 and /4 take a 64-bit operand without REX.W
    emitU8(0xFF);
    emitModRmDigitR(kind == JumpOrCall::Jump ? 4 : 2, wide);
}

void emitJumpOrCallMem(JumpOrCall kind, const EmitterMemRef& mem) {
    const EmitterMemRef unsized = mem.sized(0);
    emitRexM(unsized);
    emitU8(0xFF);
    emitModRmSib(kind == JumpOrCall::Jump ? 4 : 2, unsized, 0);
}

void emitJumpOrCallAddr(JumpOrCall kind, const void* target) {
    if (kind == JumpOrCall::Jump) {
        emitJumpTo(kCondAlways, target);
        return;
    }
    emitU8(0xE8);
    // The opcode byte is already written, so only the four displacement bytes remain before the
    // next instruction.
    emitU32(static_cast<uint32_t>(distance(addressOf(target), writeAddress() + 4)));
}

void moveCallArgs(EmitterReg a1, EmitterReg a2) {
    if (a1.isEmpty()) return;
    const EmitterReg arg1 = rcx.withSize(a1.size);
    // The second argument sits in rcx, so it must be read before the first one is moved there.
    if (!a2.isEmpty() && a2.id == rcx.id) {
        const EmitterReg arg2 = rdx.withSize(a2.size);
        if (a1.id == rdx.id) {
            // The two are exchanged: rdx goes through the stack.
            emitPush(a1.withSize(8));
            emitMov(arg2, a2);
            emitPop(rcx);
        } else {
            emitMov(arg2, a2);
            emitMov(arg1, a1);
        }
        return;
    }
    emitMov(arg1, a1);
    if (!a2.isEmpty()) emitMov(rdx.withSize(a2.size), a2);
}

namespace {

void emitHostCall(const void* function) {
    if (fitsInt32(distance(addressOf(function), writeAddress() + 5))) {
        emitJumpOrCallAddr(JumpOrCall::Call, function);
        return;
    }
    // Outside the range of a 32-bit displacement the address goes through rax, whose old value is
    // lost.
    emitLoadFarAddress(rax, addressOf(function));
    emitJumpOrCallReg(JumpOrCall::Call, rax);
}

}  // namespace

void emitCallWithArgs(const void* function, EmitterReg a1, EmitterReg a2) {
    moveCallArgs(a1, a2);
    emitHostCall(function);
}

void emitCallWithImmArg(const void* function, uint32_t value, EmitterReg a2) {
    // This comes first because a2 may be rcx, which the immediate overwrites.
    if (!a2.isEmpty()) emitMov(rdx.withSize(a2.size), a2);
    emitMovImm64(rcx, value);
    emitHostCall(function);
}

void emitCallWithMemArg(const void* function, const EmitterMemRef& mem) {
    emitMov(ecx, mem);
    emitHostCall(function);
}
