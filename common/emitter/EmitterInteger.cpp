// The general-purpose instruction forms: the ALU group, shifts, the F6/F7 group, MOV in all forms, the
// zero- and sign-extending moves and the 0F opcode writer.

#include "common/emitter/Emitter.h"
#include "common/emitter/EmitterInternal.h"

using namespace emitter_detail;

namespace {

// The operand-size prefix and the opcode's w bit, shared by every form.
void emitSizePrefix(int size) {
    if (size == 2) emitU8(0x66);
}
constexpr uint8_t wBit(int size) {
    return size == 1 ? 0 : 1;
}
constexpr int immediateBytes(int size) {
    return size == 1 ? 1 : size == 2 ? 2 : 4;
}
// The operation's number is both the opcode digit of the immediate forms and, times 8, the opcode
// of the register forms: 5 gives 0x28.
constexpr uint8_t aluBase(AluOp op) {
    return static_cast<uint8_t>(static_cast<int>(op) * 8);
}

}  // namespace

void emitAlu(AluOp op, EmitterReg dst, EmitterReg src) {
    emitSizePrefix(dst.size);
    // This form stores into rm, so the source comes first in both the REX and the ModRM call.
    emitRexRR(src, dst);
    emitU8(aluBase(op) + wBit(dst.size));
    emitModRmRR(src, dst);
}

void emitAlu(AluOp op, EmitterReg dst, const EmitterMemRef& src) {
    emitSizePrefix(dst.size);
    emitRexRM(dst, src);
    // Adding 2 turns the direction round: the reg field becomes the destination and memory the
    // source.
    emitU8(aluBase(op) + 2 + wBit(dst.size));
    emitModRmSib(dst.low3(), src, 0);
}

void emitAlu(AluOp op, const EmitterMemRef& dst, EmitterReg src) {
    emitSizePrefix(src.size);
    emitRexRM(src, dst);
    emitU8(aluBase(op) + wBit(src.size));
    emitModRmSib(src.low3(), dst, 0);
}

void emitAlu(AluOp op, EmitterReg dst, int32_t imm) {
    emitSizePrefix(dst.size);
    emitRexR(dst);
    const int digit = static_cast<int>(op);
    // Opcode 83 sign-extends a single byte, so for wider registers 127 costs one immediate byte,
    // while 128 needs the full size. Byte registers have a one-byte immediate anyway.
    if (dst.size == 1 || !fitsInt8(imm)) {
        if (dst.id == 0) {
            emitU8(aluBase(op) + 4 + wBit(dst.size));  // the short accumulator form
        } else {
            emitU8(0x80 + wBit(dst.size));
            emitModRmDigitR(digit, dst);
        }
        emitImmediate(immediateBytes(dst.size), imm);
    } else {
        emitU8(0x83);
        emitModRmDigitR(digit, dst);
        emitU8(static_cast<uint8_t>(imm));
    }
}

void emitAlu(AluOp op, const EmitterMemRef& dst, int32_t imm) {
    const int size = dst.operandSize;
    const int digit = static_cast<int>(op);
    emitSizePrefix(size);
    emitRexM(dst);
    if (size == 1) {
        emitU8(0x80);
        // The last argument is the immediate's length, which must match the bytes written next or
        // a RIP-relative operand would miss its target.
        emitModRmSib(digit, dst, 1);
        emitU8(static_cast<uint8_t>(imm));
    } else if (fitsInt8(imm)) {
        emitU8(0x83);
        emitModRmSib(digit, dst, 1);
        emitU8(static_cast<uint8_t>(imm));
    } else {
        emitU8(0x81);
        emitModRmSib(digit, dst, immediateBytes(size));
        emitImmediate(immediateBytes(size), imm);
    }
}

void emitShift(ShiftOp op, EmitterReg reg, uint8_t count) {
    // A zero count emits nothing and so leaves the flags alone too. emitLea relies on this for
    // scale 0.
    if (count == 0) return;
    emitSizePrefix(reg.size);
    emitRexR(reg);
    // A shift by 1 has its own opcode without an immediate byte.
    emitU8(static_cast<uint8_t>((count == 1 ? 0xD0 : 0xC0) + wBit(reg.size)));
    emitModRmDigitR(static_cast<int>(op), reg);
    if (count != 1) emitU8(count);
}

void emitF7(F7Op op, EmitterReg reg) {
    emitSizePrefix(reg.size);
    emitRexR(reg);
    emitU8(0xF6 + wBit(reg.size));
    emitModRmDigitR(static_cast<int>(op), reg);
}

void emitMov(EmitterReg dst, EmitterReg src) {
    // Nothing is written for a move onto itself, so a 32-bit one cannot be used to clear bits
    // 32-63.
    if (dst == src) return;
    emitSizePrefix(dst.size);
    emitRexRR(src, dst);
    emitU8(0x88 + wBit(dst.size));
    emitModRmRR(src, dst);
}

void emitMov(EmitterReg dst, const EmitterMemRef& src) {
    emitSizePrefix(dst.size);
    emitRexRM(dst, src);
    emitU8(0x8A + wBit(dst.size));
    emitModRmSib(dst.low3(), src, 0);
}

void emitMov(const EmitterMemRef& dst, EmitterReg src) {
    emitSizePrefix(src.size);
    emitRexRM(src, dst);
    emitU8(0x88 + wBit(src.size));
    emitModRmSib(src.low3(), dst, 0);
}

void emitMov(const EmitterMemRef& dst, int32_t imm) {
    const int size = dst.operandSize;
    emitSizePrefix(size);
    emitRexM(dst);
    emitU8(size == 1 ? 0xC6 : 0xC7);
    emitModRmSib(0, dst, immediateBytes(size));
    emitImmediate(immediateBytes(size), imm);
}

namespace {

// MOV register, immediate for a value that fits 32 bits, signed or unsigned.
void emitMovImmNarrow(EmitterReg dst, uint64_t value, bool keepFlags) {
    const EmitterReg narrow = dst.is64() ? dst.withSize(4) : dst;  // writing r32 clears bits 32-63
    // XOR is the shortest zero but changes the flags, so keepFlags falls through to a real MOV.
    if (value == 0 && !keepFlags) {
        emitAlu(AluOp::Xor, narrow, narrow);
        return;
    }
    // The 32-bit form zero-extends, so 0xFFFFFFFF fits it even for a 64-bit destination, while a
    // 64-bit -1 has to take the sign-extending form below.
    if (fitsUint32(value) || !dst.is64()) {
        emitSizePrefix(narrow.size);
        emitRexR(narrow);
        emitU8(static_cast<uint8_t>((narrow.size == 1 ? 0xB0 : 0xB8) + narrow.low3()));
        emitImmediate(immediateBytes(narrow.size), static_cast<int64_t>(value));
        return;
    }
    // A 64-bit destination and a negative 32-bit value: C7 /0 sign-extends its immediate.
    emitRexR(dst);
    emitU8(0xC7);
    emitModRmDigitR(0, dst);
    emitU32(static_cast<uint32_t>(value));
}

}  // namespace

// For -1 a 64-bit register receives all ones through C7, and a 32-bit register receives 0xFFFFFFFF
// through the B8 form.
void emitMovImm(EmitterReg dst, int32_t value, bool keepFlags) {
    // Sign-extended into a 64-bit destination; truncated to a narrower one.
    const uint64_t wide = dst.is64() ? static_cast<uint64_t>(int64_t{value}) : static_cast<uint32_t>(value);
    emitMovImmNarrow(dst, wide, keepFlags);
}

void emitMovImm64(EmitterReg dst, uint64_t value, bool keepFlags) {
    // The ten-byte form is kept for values that neither zero- nor sign-extension of 32 bits can
    // produce.
    if (dst.is64() && !fitsUint32(value) && !fitsInt32(static_cast<int64_t>(value))) {
        emitRexR(dst);
        emitU8(static_cast<uint8_t>(0xB8 + dst.low3()));
        emitU64(value);
        return;
    }
    // A narrower destination takes only the low bits; the mask keeps the value within the 32-bit
    // range that the helper expects.
    emitMovImmNarrow(dst, dst.is64() ? value : value & 0xFFFFFFFFu, keepFlags);
}

void emitMovExtendWord(WordExtend kind, EmitterReg dst, EmitterReg src) {
    emitRexRR(dst, src);
    // The prefix argument is 0 because REX is already out, and a legacy prefix written after it
    // would cancel it.
    emitOpcode0F(0, kind == WordExtend::Sign ? 0xBF : 0xB7);
    emitModRmRR(dst, src);
}

void emitMovExtendWord(WordExtend kind, EmitterReg dst, const EmitterMemRef& src) {
    emitRexRM(dst, src);
    emitOpcode0F(0, kind == WordExtend::Sign ? 0xBF : 0xB7);
    emitModRmSib(dst.low3(), src, 0);
}

// The sign extension to 64 bits comes from W, which emitRexRR sets for a 64-bit destination.
void emitMovsxd(EmitterReg dst, EmitterReg src) {
    emitRexRR(dst, src);
    emitU8(0x63);
    emitModRmRR(dst, src);
}

void emitMovsxd(EmitterReg dst, const EmitterMemRef& src) {
    emitRexRM(dst, src);
    emitU8(0x63);
    emitModRmSib(dst.low3(), src, 0);
}

// The low byte is written first. If it is the escape 38 or 3A, the high byte follows as the actual
// opcode, so 0x1738 becomes 0F 38 17. An instruction that needs both a prefix and REX must write
// the prefix before REX and pass 0 here.
void emitOpcode0F(uint8_t prefix, uint16_t opcode) {
    const uint8_t low = opcode & 0xFF;
    const uint8_t high = opcode >> 8;
    const bool threeByte = low == 0x38 || low == 0x3A;
    if (prefix != 0) emitU8(prefix);
    emitU8(0x0F);
    emitU8(low);
    if (threeByte) emitU8(high);
}
