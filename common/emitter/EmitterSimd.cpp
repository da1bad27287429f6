// The SIMD forms: one encoder turns a descriptor and three operands into a VEX form or, without AVX, into
// a two-operand SSE form with a register copy in front when the destination is not the first source.

#include <utility>

#include "common/AssertionFailure.h"
#include "common/emitter/Emitter.h"

namespace {

// Emits SIMD instructions from packed descriptors held in the catalogue. The public functions look
// up a descriptor, arrange the operands and pass them to one of two EmitSIMDImpl overloads, for a
// register or a memory second source. Each overload asks emitterAvxEnabled() and writes either one
// VEX instruction or an SSE one, preceded by a copy or load when dst does not yet hold an operand.
// Functions that take an immediate append it afterwards, as it is the last byte of the
// instruction. The table here gives the prefix byte for each prefix index, with 0 for none.
constexpr uint8_t kMandatoryPrefix[] = {0, 0x66, 0xF3, 0xF2};

// The mandatory prefix has to come before REX, and REX directly before the 0F escape, so the
// callers write prefix, REX, map and opcode, then ModRM.
void writeSsePrefix(uint32_t info) {
    if (const uint8_t prefix = kMandatoryPrefix[simdPrefix(info)]) emitU8(prefix);
}

void writeSseMapAndOpcode(uint32_t info) {
    emitU8(0x0F);
    if (simdMap(info) == static_cast<int>(SimdMap::Map0F38))
        emitU8(0x38);
    else if (simdMap(info) == static_cast<int>(SimdMap::Map0F3A))
        emitU8(0x3A);
    emitU8(simdOpcode(info));
}

void writeSseRR(uint32_t info, EmitterReg reg, EmitterReg rm) {
    writeSsePrefix(info);
    emitSimdRexRR(info, reg, rm);
    writeSseMapAndOpcode(info);
    emitModRmRR(reg, rm);
}

// dst <- src with the whole-register move of the element type.
void writeSseCopy(SimdElement element, EmitterReg dst, EmitterReg src) {
    static constexpr uint32_t kCopy[] = {
        simdDescriptor(SimdPrefix::None, SimdMap::Map0F, 0x28),  // MOVAPS
        simdDescriptor(SimdPrefix::P66, SimdMap::Map0F, 0x6F),   // MOVDQA
        simdDescriptor(SimdPrefix::P66, SimdMap::Map0F, 0x28),   // MOVAPD
    };
    // The rows must stay in the order of the SimdElement values, since the element is the index.
    // All three moves copy the full 16 bytes unchanged.
    writeSseRR(kCopy[static_cast<int>(element) % 3], dst, src);
}

// An empty register counts as no difference, so an instruction without a first source gets no
// copy. Only the ids are compared, not the sizes.
bool differs(EmitterReg a, EmitterReg b) {
    return !a.isEmpty() && a.id != b.id;
}

// Zero serves both for register 0 and for no register: VEX stores this field inverted, so zero
// turns into the 1111 pattern that an unused field must have.
int vvvvOf(uint32_t info, EmitterReg src1) {
    return (info & kSimdNoFirstSource) || src1.isEmpty() ? 0 : (src1.id & 15);
}

const SimdMoveEntry& sseMoveInstance(const SimdMoveEntry& given) {
    // Without AVX the MOVAPS/MOVUPS encodings are the shortest for every element type.
    return simdMoveEntry(given.alignedLoad == given.unalignedLoad ? SimdMoveOp::Movaps : SimdMoveOp::Movups);
}

// Alignment can be known while emitting only for an absolute address. With a 16-byte register,
// displacement 0x1010 counts as aligned and 0x1018 does not; an address built from registers is
// treated as unaligned.
bool isAlignedOperand(const EmitterMemRef& mem, EmitterReg reg) {
    return mem.isAbsolute() && mem.displacement % reg.size == 0;
}

}  // namespace

namespace x86Emitter {

void EmitSIMDImpl(uint32_t info, EmitterReg dst, EmitterReg src1, EmitterReg src2, int extraBytes) {
    (void)extraBytes;  // a register form has no RIP-relative displacement to correct
    if (emitterAvxEnabled()) {
        // A high second source of a commutative 0F form goes into vvvv, which keeps the 2-byte VEX form.
        if ((info & kSimdCommutative) && simdMap(info) == static_cast<int>(SimdMap::Map0F) && src2.isHigh() &&
            !src1.isEmpty() && !src1.isHigh())
            std::swap(src1, src2);
        emitVexRR(info, dst, vvvvOf(info, src1), src2);
        return;
    }
    // Copying src1 into dst would overwrite src2 before it is read. For pand with dst xmm1, src1
    // xmm2 and src2 xmm1, the swap makes src1 equal to dst, so no copy is needed and pand xmm1,
    // xmm2 remains. A subtraction cannot be turned round like this, so it is reported.
    if (differs(src1, dst) && src2.id == dst.id) {
        if (!(info & kSimdCommutative))
            ReportAssertionFailure("common/emitter/simd", 120, "x86Emitter::EmitSIMDImpl",
                                   "SSE4 auto mov would destroy the second source!");
        std::swap(src1, src2);
    }
    if (differs(src1, dst)) writeSseCopy(simdElement(info), dst, src1);
    writeSseRR(info, dst, src2);
}

void EmitSIMDImpl(uint32_t info, EmitterReg dst, EmitterReg src1, const EmitterMemRef& src2, int extraBytes) {
    if (emitterAvxEnabled()) {
        // extraBytes counts the immediate bytes that follow, because a RIP-relative displacement
        // is measured from the end of the whole instruction.
        emitVexRM(info, dst, vvvvOf(info, src1), src2, extraBytes);
        return;
    }
    // Loading memory into dst first takes the place of a register copy, and the sources may trade
    // places because the operation is marked commutative.
    if ((info & kSimdCommutative) && differs(src1, dst)) {
        // Load the memory operand into dst (always the aligned MOVAPS), then combine with src1.
        emitSimdRexRM(0, dst, src2);
        // MOVAPS has no mandatory prefix and no immediate, hence the descriptor 0 above and the 0
        // extra bytes below, even when the operation itself is followed by an immediate.
        emitU8(0x0F);
        emitU8(0x28);
        emitModRmSib(dst.low3(), src2, 0);
        writeSseRR(info, dst, src1);
        return;
    }
    if (differs(src1, dst)) writeSseCopy(simdElement(info), dst, src1);
    writeSsePrefix(info);
    emitSimdRexRM(info, dst, src2);
    writeSseMapAndOpcode(info);
    emitModRmSib(dst.low3(), src2, extraBytes);
}

}  // namespace x86Emitter

using x86Emitter::EmitSIMDImpl;

void emitSimd(SimdOp op, EmitterReg dst, EmitterReg src1, EmitterReg src2) {
    EmitSIMDImpl(simdEntry(op).descriptor, dst, src1, src2, 0);
}

void emitSimd(SimdOp op, EmitterReg dst, EmitterReg src) {
    // Passing dst as the first source gives dst = dst op src without a copy; descriptors with no
    // first source ignore it.
    emitSimd(op, dst, dst, src);
}

void emitSimd(SimdOp op, EmitterReg dst, EmitterReg src1, const EmitterMemRef& src2) {
    EmitSIMDImpl(simdEntry(op).descriptor, dst, src1, src2, 0);
}

void emitSimd(SimdOp op, EmitterReg dst, const EmitterMemRef& src) {
    emitSimd(op, dst, dst, src);
}

void emitSimdImm(SimdOp op, EmitterReg dst, EmitterReg src1, EmitterReg src2, uint8_t imm) {
    EmitSIMDImpl(simdEntry(op).descriptor, dst, src1, src2, 1);
    emitU8(imm);
}

void emitSimdImm(SimdOp op, EmitterReg dst, EmitterReg src, uint8_t imm) {
    emitSimdImm(op, dst, dst, src, imm);
}

void emitSimdImm(SimdOp op, EmitterReg dst, EmitterReg src1, const EmitterMemRef& src2, uint8_t imm) {
    // The 1 announces the immediate written on the next line; both must change together.
    EmitSIMDImpl(simdEntry(op).descriptor, dst, src1, src2, 1);
    emitU8(imm);
}

void emitSimdImm(SimdOp op, EmitterReg dst, const EmitterMemRef& src, uint8_t imm) {
    emitSimdImm(op, dst, dst, src, imm);
}

void emitSimdShiftImm(SimdOp op, EmitterReg dst, EmitterReg src, uint8_t imm) {
    // The second descriptor is the shift-by-immediate form, whose ModRM reg field holds an opcode
    // digit instead of a register. VEX therefore names dst in vvvv, while SSE shifts dst in place
    // after a copy. Shifting xmm1 left by 3 with psllw gives 66 0F 71 F1 03 in SSE form.
    const uint32_t info = simdEntry(op).second;
    if (emitterAvxEnabled()) {
        emitVexDigitR(info, simdDigit(info), dst.id & 15, src);
    } else {
        if (differs(src, dst)) writeSseCopy(simdElement(info), dst, src);
        writeSsePrefix(info);
        emitSimdRexR(info, dst);
        writeSseMapAndOpcode(info);
        emitModRmDigitR(simdDigit(info), dst);
    }
    emitU8(imm);
}

void emitSimdBlendv(SimdOp op, EmitterReg dst, EmitterReg src1, EmitterReg src2, EmitterReg mask) {
    const SimdCatalogueEntry& entry = simdEntry(op);
    if (emitterAvxEnabled()) {
        EmitSIMDImpl(entry.second, dst, src1, src2, 1);
        // Mask register xmm5 gives the byte 0x50.
        emitU8(static_cast<uint8_t>((mask.id & 15) << 4));  // the fourth register in imm8[7:4]
        return;
    }
    // The SSE4 encoding has no field for the mask and reads xmm0 implicitly, so another register
    // could not be expressed.
    if (mask.id != xmm0.id)
        ReportAssertionFailure("common/emitter/EmitterSimd", __LINE__, "emitSimdBlendv",
                               "an SSE4 variable blend takes its mask in xmm0");
    EmitSIMDImpl(entry.descriptor, dst, src1, src2, 0);
}

void emitSimdPairStore(SimdOp op, const EmitterMemRef& mem, EmitterReg reg) {
    const uint32_t load = simdEntry(op).descriptor;
    // The opcode is the low byte of the descriptor, and the store is one above the load: movhps
    // goes from 0x16 to 0x17. The load merges with a first source, but the store has none, so the
    // flag is added.
    const uint32_t store = (load & ~0xFFu) | ((simdOpcode(load) + 1) & 0xFF) | kSimdNoFirstSource;
    EmitSIMDImpl(store, reg, reg, mem, 0);
}

void emitSimdLoad(SimdMoveOp op, EmitterReg reg, const EmitterMemRef& mem) {
    const SimdMoveEntry& given = simdMoveEntry(op);
    const SimdMoveEntry& chosen = emitterAvxEnabled() ? given : sseMoveInstance(given);
    // The aligned form is used when the address proves it fits; otherwise the requested instance
    // decides, and an aligned-only one still yields its aligned opcode.
    EmitSIMDImpl(isAlignedOperand(mem, reg) ? chosen.alignedLoad : chosen.unalignedLoad, reg, reg, mem, 0);
}

void emitSimdStore(SimdMoveOp op, const EmitterMemRef& mem, EmitterReg reg) {
    const SimdMoveEntry& given = simdMoveEntry(op);
    const SimdMoveEntry& chosen = emitterAvxEnabled() ? given : sseMoveInstance(given);
    EmitSIMDImpl(isAlignedOperand(mem, reg) ? given.alignedStore : chosen.unalignedStore, reg, reg, mem, 0);
}

void emitSimdMove(SimdMoveOp op, EmitterReg dst, EmitterReg src) {
    if (dst == src) return;
    const SimdMoveEntry& given = simdMoveEntry(op);
    // A high source in ModRM.rm would force the 3-byte VEX form; the store form puts it in ModRM.reg.
    if (emitterAvxEnabled() && src.isHigh() && !dst.isHigh())
        EmitSIMDImpl(given.alignedStore, src, src, dst, 0);
    else
        EmitSIMDImpl(given.alignedLoad, dst, dst, src, 0);
}

void emitCmpps(EmitterReg dst, EmitterReg src1, EmitterReg src2, SimdCmp predicate) {
    emitSimdImm(SimdOp::Cmpps, dst, src1, src2, static_cast<uint8_t>(predicate));
}

void emitCmpps(EmitterReg dst, EmitterReg src1, const EmitterMemRef& src2, SimdCmp predicate) {
    emitSimdImm(SimdOp::Cmpps, dst, src1, src2, static_cast<uint8_t>(predicate));
}

void emitCmpss(EmitterReg dst, EmitterReg src1, EmitterReg src2, SimdCmp predicate) {
    emitSimdImm(SimdOp::Cmpss, dst, src1, src2, static_cast<uint8_t>(predicate));
}

void emitShufps(EmitterReg dst, EmitterReg src1, EmitterReg src2, uint8_t imm) {
    emitSimdImm(SimdOp::Shufps, dst, src1, src2, imm);
}

void emitInsertps(EmitterReg dst, EmitterReg src1, EmitterReg src2, uint8_t imm) {
    emitSimdImm(SimdOp::Insertps, dst, src1, src2, imm);
}

void emitExtractps(const EmitterMemRef& dst, EmitterReg src, uint8_t imm) {
    // The xmm source belongs in ModRM.reg and the memory destination in ModRM.rm, so the operands
    // are passed in reverse.
    EmitSIMDImpl(simdEntry(SimdOp::Extractps).descriptor, src, src, dst, 1);
    emitU8(imm);
}

void emitCvtdq2ps(EmitterReg dst, EmitterReg src) {
    emitSimd(SimdOp::Cvtdq2ps, dst, src);
}
void emitCvttps2dq(EmitterReg dst, EmitterReg src) {
    emitSimd(SimdOp::Cvttps2dq, dst, src);
}

void emitMovd(EmitterReg dst, EmitterReg src) {
    const SimdCatalogueEntry& entry = simdEntry(SimdOp::Movd);
    // Both directions keep the xmm register in ModRM.reg and the general register in ModRM.rm, so
    // a move out of xmm passes src in the place of dst.
    if (dst.isSimd())
        EmitSIMDImpl(entry.descriptor, dst, dst, src, 0);
    else
        EmitSIMDImpl(entry.second, src, src, dst, 0);
}

void emitMovd(EmitterReg dst, const EmitterMemRef& src) {
    EmitSIMDImpl(simdEntry(SimdOp::Movd).descriptor, dst, dst, src, 0);
}

void emitMovmskps(EmitterReg dst, EmitterReg src) {
    EmitSIMDImpl(simdEntry(SimdOp::Movmskps).descriptor, dst, dst, src, 0);
}

void emitPmovmskb(EmitterReg dst, EmitterReg src) {
    EmitSIMDImpl(simdEntry(SimdOp::Pmovmskb).descriptor, dst, dst, src, 0);
}

void emitMovssLoad(EmitterReg dst, const EmitterMemRef& src) {
    // A load from memory clears the upper lanes instead of merging them, so there is no first
    // source to encode.
    EmitSIMDImpl(simdEntry(SimdOp::Movss).descriptor | kSimdNoFirstSource, dst, dst, src, 0);
}

void emitMovssStore(const EmitterMemRef& dst, EmitterReg src) {
    EmitSIMDImpl(simdEntry(SimdOp::Movss).second, src, src, dst, 0);
}

void emitMovss(EmitterReg dst, EmitterReg src1, EmitterReg src2) {
    // Merging the low lane of a register into itself changes nothing, so a plain copy is enough,
    // or no code at all when dst is that register too.
    if (src1.id == src2.id) {
        if (dst.id != src1.id) emitSimdMove(SimdMoveOp::Movaps, dst, src1);
        return;
    }
    const SimdCatalogueEntry& entry = simdEntry(SimdOp::Movss);
    // VMOVSS has a store-direction register form (F3 0F 11): src2 in ModRM.reg, dst in ModRM.rm.
    if (emitterAvxEnabled() && src2.isHigh() && !dst.isHigh())
        EmitSIMDImpl(entry.second & ~kSimdNoFirstSource, src2, src1, dst, 0);
    else
        EmitSIMDImpl(entry.descriptor, dst, src1, src2, 0);
}

void emitLdmxcsr(const EmitterMemRef& mem) {
    emitRexM(mem.sized(0));
    emitU8(0x0F);
    emitU8(0xAE);
    emitModRmSib(2, mem, 0);
}

// This is a VEX instruction with no SSE counterpart, so it may be emitted only where AVX is
// available.
void emitVzeroupper() {
    emitU8(0xC5);
    emitU8(0xF8);
    emitU8(0x77);
}
