// Known encodings, one table row per form.

#include <gtest/gtest.h>

#include "common/emitter/Emitter.h"
#include "tests/common/emitter/EmitterTestSupport.h"

using namespace emitter_test;

namespace {

// Runs each row's lambda through emitted and compares the bytes, written as spaced upper-case hex,
// with the expected text. One AVX mode covers the whole table, and the default is off, so tables
// of VEX forms must pass true.
void expectEncodings(const std::vector<EncodingCase>& cases, bool avx = false) {
    const ScopedAvx mode(avx);
    for (const EncodingCase& c : cases) {
        // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hex(emitted(c.emit)), c.expected);
    }
}

// The size is the operand width in bytes. Zero is enough where a register operand fixes the width,
// but forms with an immediate and no register need it: for TEST, size 1 selects opcode F6 and size
// 4 selects F7.
EmitterMemRef at(EmitterAddress address, int32_t size = 0) {
    return EmitterMemRef(address, size);
}

// Table rows emit from the start of the scratch buffer, so an offset here is also the distance
// from the first emitted byte. Expected displacements rest on that: a 7-byte RIP-relative LEA to
// offset 0x1000 holds 0x1000 - 7.
uint64_t scratchAddress(uint64_t offset = 0) {
    return reinterpret_cast<uint64_t>(scratch().data()) + offset;
}

// An address 16 GiB past the scratch buffer: out of RIP reach, nothing needs to be mapped there.
uint64_t farFromCode(uint64_t offset = 0) {
    // A signed 32-bit displacement spans 2 GiB each way, so 16 GiB leaves a wide margin.
    return scratchAddress(uint64_t{16} << 30) + offset;
}

}  // namespace

// A RIP displacement counts from the end of the instruction. From the ModRM byte that is 1 + 4
// bytes, hence 0x1000 - 5, and one immediate byte after it makes 0x1000 - 6; this is why
// emitModRmSib is told how many bytes follow. The low absolute address needs SIB 25, no base and
// no index, because the plain disp32 form means RIP-relative in 64-bit code.
TEST(EmitterEncoding, AddressingForms) {
    // RSP and R12 share the ModRM code that announces a SIB byte, so as a base they take SIB 24.
    // RBP and R13 share the code that means a bare disp32 when no displacement is given, so they
    // carry a zero disp8. An index without a base takes a 4-byte displacement even when it is 0. A
    // scale of 3 does not exist and becomes base plus index times 2. Repeated registers fold in a
    // similar way: RCX + 8 + RCX turns into RCX*2 + 8.
    expectEncodings({
        {"[RSP]", [] { emitMov(eax, at(rsp)); }, "8B 04 24"},
        {"[RSP+8]",
         [] {
             emitMov(eax, at({rsp, 8}));
         },
         "8B 44 24 08"},
        {"[RBP] takes a zero byte", [] { emitMov(eax, at(rbp)); }, "8B 45 00"},
        {"[R13] takes a zero byte", [] { emitMov(eax, at(r13)); }, "41 8B 45 00"},
        {"[R12] takes SIB 24", [] { emitMov(eax, at(r12)); }, "41 8B 04 24"},
        {"[RAX*4] without base", [] { emitMov(eax, EmitterMemRef(EmitterReg::empty(), rax, 4, 0)); },
         "8B 04 85 00 00 00 00"},
        {"[R9*2] gets REX.X and scale 1", [] { emitMov(eax, EmitterMemRef(EmitterReg::empty(), r9, 2, 0)); },
         "42 8B 04 4D 00 00 00 00"},
        {"[RCX*3+16] is [RCX+RCX*2+16]", [] { emitMov(eax, EmitterMemRef(EmitterReg::empty(), rcx, 3, 16)); },
         "8B 44 49 10"},
        {"[RBP+RCX*2] takes a zero byte", [] { emitMov(eax, EmitterMemRef(rbp, rcx, 2, 0)); }, "8B 44 4D 00"},
        {"[RAX+RSP] is [RSP+RAX]",
         [] {
             // Index code 100 without REX.X means no index, so RSP can only be a base. The two
             // registers trade places, which the scale of 1 allows.
             emitMov(eax, at({rax, rsp}));
         },
         "8B 04 04"},
        {"[R13+R12*8+0x1000]", [] { emitMov(eax, EmitterMemRef(r13, r12, 8, 0x1000)); }, "43 8B 84 E5 00 10 00 00"},
        {"[RBX+127] is disp8",
         [] {
             // 127 is the largest displacement a signed byte holds; ModRM 43 is RBX plus disp8.
             emitMov(rax, at({rbx, 127}));
         },
         "48 8B 43 7F"},
        {"[RBX+128] is disp32",
         [] {
             // One byte of 80 would read back as -128, so ModRM becomes 83 and the displacement
             // grows to 4 bytes.
             emitMov(rax, at({rbx, 128}));
         },
         "48 8B 83 80 00 00 00"},
        {"[RBX-128] is disp8",
         [] {
             // The lower limit still fits, as byte 80.
             emitMov(rax, at({rbx, -128}));
         },
         "48 8B 43 80"},
        {"register + register + the same register", [] { emitMov(eax, at(EmitterAddress(rcx, 8) + rcx)); },
         "8B 04 4D 08 00 00 00"},
        {"base + index + the base", [] { emitMov(eax, at(EmitterAddress(rcx, rdx) + rcx)); }, "8B 04 4A"},
        {"an address 100 above the base, regField 3",
         [] {
             const ScopedBaseAddress base(0x1234'5678);
             // The base address is taken to be in RBX. 100 fits a disp8, so 5B is mod 01, register
             // field 3, base RBX, and 64 is 100 in hex. The address would also fit an absolute
             // disp32, but the shorter base form wins.
             emitModRmSib(3, EmitterMemRef::absolute(0x1234'5678 + 100), 0);
         },
         "5B 64"},
        {"RBX + disp32 when RIP does not reach",
         [] {
             const ScopedBaseAddress base(farFromCode());
             // Neither address is near the code, but they lie 0x1000 apart, so the displacement is
             // counted from RBX and needs 4 bytes.
             emitModRmSib(0, EmitterMemRef::absolute(farFromCode(0x1000)), 0);
         },
         "83 00 10 00 00"},
        {"RIP-relative from the ModRM byte",
         [] { emitModRmSib(1, EmitterMemRef::absolute(scratchAddress(0x1000)), 0); }, "0D " + hexOf(0x1000 - 5, 4)},
        {"RIP-relative counts the immediate that follows",
         [] { emitModRmSib(1, EmitterMemRef::absolute(scratchAddress(0x1000)), 1); }, "0D " + hexOf(0x1000 - 6, 4)},
        {"a low absolute address out of RIP reach", [] { emitModRmSib(2, EmitterMemRef::absolute(0x1000), 0); },
         "14 25 00 10 00 00"},
    });
}

TEST(EmitterEncoding, CoreInstructions) {
    // Byte registers use FE or F6, wider ones FF or F7. SIL needs an otherwise empty REX prefix,
    // 40, because register code 6 without it means DH. TEST has no sign-extended byte immediate,
    // so its immediate has the operand's width, capped at 4 bytes for 64-bit operands. AL and RAX
    // get the shorter opcodes A8 and A9, which have no ModRM byte.
    expectEncodings({
        {"PUSH r12", [] { emitPush(r12); }, "41 54"},
        {"POP rbx", [] { emitPop(rbx); }, "5B"},
        {"RET", [] { emitRet(); }, "C3"},
        {"INC eax", [] { emitIncDec(false, eax); }, "FF C0"},
        {"DEC r8b", [] { emitIncDec(true, r8b); }, "41 FE C8"},
        {"DEC ax", [] { emitIncDec(true, ax); }, "66 FF C8"},
        {"INC sil", [] { emitIncDec(false, sil); }, "40 FE C6"},
        {"DEC rcx", [] { emitIncDec(true, rcx); }, "48 FF C9"},
        {"TEST al, 1", [] { emitTestRegImm(al, 1); }, "A8 01"},
        {"TEST sil, 1", [] { emitTestRegImm(sil, 1); }, "40 F6 C6 01"},
        {"TEST ecx, 0x100", [] { emitTestRegImm(ecx, 0x100); }, "F7 C1 00 01 00 00"},
        {"TEST rax, -1", [] { emitTestRegImm(rax, -1); }, "48 A9 FF FF FF FF"},
        {"TEST r9w, 2",
         [] {
             // The braces give width 2 and number 9, that is r9w. With prefix 66 the immediate is
             // 2 bytes long.
             emitTestRegImm(EmitterReg{2, 9}, 2);
         },
         "66 41 F7 C1 02 00"},
        {"TEST byte [rax], 1", [] { emitTestMemImm(at(rax, 1), 1); }, "F6 00 01"},
        {"TEST dword [rsp+8], 0x80",
         [] {
             // The size 4 selects F7 and makes 0x80 a 4-byte immediate.
             emitTestMemImm(at({rsp, 8}, 4), 0x80);
         },
         "F7 44 24 08 80 00 00 00"},
    });
}

TEST(EmitterEncoding, LeaSimplifications) {
    // The third argument of emitLea asks for the flags to be kept. ADD and SHL change them, so
    // with true only MOV or LEA may come out. Without it, a simple sum becomes MOV and ADD, and a
    // lone scaled register that is also the destination becomes a shift. A base with a scaled
    // index and a displacement stays LEA.
    expectEncodings({
        {"LEA eax, [rcx] keeping flags is MOV", [] { emitLea(eax, at(rcx), true); }, "89 C8"},
        {"LEA eax, [rcx+4] keeping flags is LEA",
         [] {
             emitLea(eax, at({rcx, 4}), true);
         },
         "8D 41 04"},
        {"LEA eax, [rcx+4] is MOV and ADD",
         [] {
             // MOV eax, ecx is 89 C8 and ADD eax, 4 is 83 C0 04: 5 bytes where LEA takes 3, so the
             // choice does not follow code size.
             emitLea(eax, at({rcx, 4}), false);
         },
         "89 C8 83 C0 04"},
        {"LEA rax, [0x1234] is MOV", [] { emitLea(rax, EmitterMemRef::absolute(0x1234)); }, "B8 34 12 00 00"},
        {"LEA rax, [rax*4] is SHL", [] { emitLea(rax, EmitterMemRef(EmitterReg::empty(), rax, 4, 0)); }, "48 C1 E0 02"},
        {"LEA rdx, [rsp+16] is MOV and ADD",
         [] {
             // The flags argument is left out, and the ADD shows that the default lets them
             // change.
             emitLea(rdx, at({rsp, 16}));
         },
         "48 89 E2 48 83 C2 10"},
        {"LEA rdx, [rsp] keeping flags is MOV", [] { emitLea(rdx, at(rsp), true); }, "48 89 E2"},
        {"LEA rdx, [rsp+16] keeping flags is LEA",
         [] {
             emitLea(rdx, at({rsp, 16}), true);
         },
         "48 8D 54 24 10"},
        {"LEA rax, [rcx+rdx] is MOV and ADD",
         [] {
             // The destination is neither source, so it can take a copy of RCX before RDX is
             // added.
             emitLea(rax, at({rcx, rdx}));
         },
         "48 89 C8 48 01 D0"},
        {"LEA rdx, [rcx+rdx] keeps the index",
         [] {
             // RDX is destination and index at once. Copying RCX into it first would lose the
             // index, so RCX is added directly and no MOV is needed.
             emitLea(rdx, at({rcx, rdx}));
         },
         "48 01 CA"},
        {"LEA al, [rsi] takes SIL", [] { emitLea(al, at(rsi)); }, "40 88 F0"},
        {"LEA rcx, [rax+rbx*2+8]", [] { emitLea(rcx, EmitterMemRef(rax, rbx, 2, 8)); }, "48 8D 4C 58 08"},
        {"LEA ax takes the operand-size prefix", [] { emitLea(ax, EmitterMemRef(rcx, rdx, 2, 4)); }, "66 8D 44 51 04"},
    });
}

TEST(EmitterEncoding, FarAddresses) {
    // An address in RIP reach is loaded by a 7-byte LEA, one near the base by an LEA from RBX, and
    // the rest by a 10-byte MOV with the full address. emitFarAddressOperand takes a register it
    // may overwrite, the address and an offset to add. For a 32-bit address it needs no load at
    // all: 0x1234 + 4 becomes the displacement 0x1238 on RDX.
    expectEncodings({
        {"load of an address RIP reaches", [] { emitLoadFarAddress(rax, scratchAddress(0x1000)); },
         "48 8D 05 " + hexOf(0x1000 - 7, 4)},
        {"load of an address nothing reaches", [] { emitLoadFarAddress(rcx, farFromCode(0x10)); },
         "48 B9 " + hexOf(farFromCode(0x10), 8)},
        {"load of an address near the base",
         [] {
             const ScopedBaseAddress base(farFromCode());
             // 48 8D 4B 40 is LEA rcx, [rbx+0x40], right only while RBX holds the base.
             emitLoadFarAddress(rcx, farFromCode(0x40));
         },
         "48 8D 4B 40"},
        {"RBX is not computed from itself",
         [] {
             const ScopedBaseAddress base(farFromCode());
             // The distance from the base is the same as in the row above, yet the full MOV is
             // expected: with RBX as the destination, its old content cannot be counted on to be
             // the base.
             emitLoadFarAddress(rbx, farFromCode(0x40));
         },
         "48 BB " + hexOf(farFromCode(0x40), 8)},
        {"an operand of an address out of reach loads it",
         [] { emitMov(eax, at(emitFarAddressOperand(rcx, farFromCode(8), EmitterAddress(rdx, 4)))); },
         "48 B9 " + hexOf(farFromCode(8), 8) + " 8B 44 11 04"},
        {"an operand near the base adds RBX",
         [] {
             const ScopedBaseAddress base(farFromCode());
             // The distance from the base and the caller's offset join in one displacement, 0x200
             // + 4 = 0x204, with RBX as base and RDX as index. RCX is not written on this path.
             emitMov(eax, at(emitFarAddressOperand(rcx, farFromCode(0x200), EmitterAddress(rdx, 4))));
         },
         "8B 84 13 04 02 00 00"},
        {"an operand of a 32-bit address is a displacement",
         [] { emitMov(eax, at(emitFarAddressOperand(rcx, 0x1234, EmitterAddress(rdx, 4)))); }, "8B 82 38 12 00 00"},
    });
}

TEST(EmitterEncoding, VexPrefixForms) {
    // The 2-byte prefix C5 has room for R, the extra source, L and the implied legacy prefix.
    // REX.X, REX.B and W exist only in the 3-byte form C4. So xmm9 in the ModRM register field,
    // which needs R, stays short, while xmm9 in the rm field, which needs B, costs a byte.
    // Register numbers are stored inverted: in E9 the bits 1101 stand for xmm2.
    expectEncodings(
        {
            {"2-byte VEX for xmm1, xmm2, xmm3", [] { emitSimd(SimdOp::Psubd, xmm1, xmm2, xmm3); }, "C5 E9 FA CB"},
            {"xmm9 as the second source forces 3 bytes", [] { emitSimd(SimdOp::Psubd, xmm1, xmm2, xmm9); },
             "C4 C1 69 FA C9"},
            {"xmm9 as the destination keeps 2 bytes", [] { emitSimd(SimdOp::Psubd, xmm9, xmm2, xmm3); }, "C5 69 FA CB"},
            {"W from a 64-bit general register", [] { emitMovd(xmm1, rax); }, "C4 E1 F9 6E C8"},
            {"L for ymm", [] { emitSimdMove(SimdMoveOp::Movaps, ymm1, ymm2); }, "C5 FC 28 CA"},
            {"a memory operand with REX.X and B",
             [] { emitSimd(SimdOp::Addps, xmm1, xmm2, EmitterMemRef(r8, r9, 2, 0)); }, "C4 81 68 58 0C 48"},
        },
        true);
}

// Loads named Movdqu or Movdqa come out as MOVUPS or MOVAPS, which save the prefix byte. For an
// absolute address the alignment is known, so a Movdqu load from 0x1000 becomes the aligned 0F 28
// and one from 0x1008 stays 0F 10. Stores through a base register are shortened too, but the
// Movdqa store to an absolute address and the register copy keep their 66 prefix.
TEST(EmitterEncoding, SimdFormsWithoutAvx) {
    // SSE instructions overwrite their first source, so a three-operand request copies that source
    // into the destination and then operates. The copy matches the kind of data: MOVDQA for
    // integers, MOVAPS for floats, MOVAPD for doubles. Where the destination is already the second
    // source, a commutative operation such as PXOR exchanges the sources and needs no copy. With a
    // memory operand, PAND loads memory first and PSUBD must copy first, because its order
    // matters.
    expectEncodings({
        {"PXOR xmm1, xmm2, xmm1 exchanges the sources", [] { emitSimd(SimdOp::Pxor, xmm1, xmm2, xmm1); },
         "66 0F EF CA"},
        {"MOVAPS xmm3, xmm3 is nothing", [] { emitSimdMove(SimdMoveOp::Movaps, xmm3, xmm3); }, ""},
        {"MOVDQU load, aligned absolute",
         [] { emitSimdLoad(SimdMoveOp::Movdqu, xmm0, EmitterMemRef::absolute(0x1000)); }, "0F 28 04 25 00 10 00 00"},
        {"MOVDQU load, unaligned absolute",
         [] { emitSimdLoad(SimdMoveOp::Movdqu, xmm0, EmitterMemRef::absolute(0x1008)); }, "0F 10 04 25 08 10 00 00"},
        {"MOVDQU load through a base register", [] { emitSimdLoad(SimdMoveOp::Movdqu, xmm1, at(rax)); }, "0F 10 08"},
        {"MOVDQA load, aligned absolute",
         [] { emitSimdLoad(SimdMoveOp::Movdqa, xmm0, EmitterMemRef::absolute(0x1000)); }, "0F 28 04 25 00 10 00 00"},
        {"MOVDQA load through a base register", [] { emitSimdLoad(SimdMoveOp::Movdqa, xmm1, at(rax)); }, "0F 28 08"},
        {"MOVDQA store, aligned absolute",
         [] { emitSimdStore(SimdMoveOp::Movdqa, EmitterMemRef::absolute(0x1000), xmm1); },
         "66 0F 7F 0C 25 00 10 00 00"},
        {"MOVDQA store through a base register", [] { emitSimdStore(SimdMoveOp::Movdqa, at(rax), xmm1); }, "0F 29 08"},
        {"MOVDQU store through a base register", [] { emitSimdStore(SimdMoveOp::Movdqu, at(rax), xmm1); }, "0F 11 08"},
        {"MOVDQA register form", [] { emitSimdMove(SimdMoveOp::Movdqa, xmm1, xmm9); }, "66 41 0F 6F C9"},
        {"PSUBD copies with MOVDQA", [] { emitSimd(SimdOp::Psubd, xmm1, xmm2, xmm3); }, "66 0F 6F CA 66 0F FA CB"},
        {"ADDPS copies with MOVAPS", [] { emitSimd(SimdOp::Addps, xmm1, xmm2, xmm3); }, "0F 28 CA 0F 58 CB"},
        {"MINPD copies with MOVAPD", [] { emitSimd(SimdOp::Minpd, xmm1, xmm2, xmm3); }, "66 0F 28 CA 66 0F 5D CB"},
        {"commutative with memory loads it first", [] { emitSimd(SimdOp::Pand, xmm1, xmm2, at(rax)); },
         "0F 28 08 66 0F DB CA"},
        {"non-commutative with memory copies first", [] { emitSimd(SimdOp::Psubd, xmm1, xmm2, at(rax)); },
         "66 0F 6F CA 66 0F FA 08"},
        {"0F 38 map with REX", [] { emitSimd(SimdOp::Pminsd, xmm9, xmm10); }, "66 45 0F 38 39 CA"},
        {"MOVD xmm1, eax", [] { emitMovd(xmm1, eax); }, "66 0F 6E C8"},
        {"MOVQ xmm1, rax", [] { emitMovd(xmm1, rax); }, "66 48 0F 6E C8"},
        {"MOVD eax, xmm1", [] { emitMovd(eax, xmm1); }, "66 0F 7E C8"},
        {"MOVD r8d, xmm1", [] { emitMovd(r8d, xmm1); }, "66 41 0F 7E C8"},
        {"MOVD xmm2, [rcx]", [] { emitMovd(xmm2, at(rcx, 4)); }, "66 0F 6E 11"},
        {"MOVMSKPS eax, xmm9", [] { emitMovmskps(eax, xmm9); }, "41 0F 50 C1"},
        {"PSRLD by immediate copies first", [] { emitSimdShiftImm(SimdOp::Psrld, xmm1, xmm2, 3); },
         "66 0F 6F CA 66 0F 72 D1 03"},
        {"PSLLQ xmm9 by 1", [] { emitSimdShiftImm(SimdOp::Psllq, xmm9, xmm9, 1); }, "66 41 0F 73 F1 01"},
        {"PSHUFD", [] { emitSimdImm(SimdOp::Pshufd, xmm1, xmm2, 0x1B); }, "66 0F 70 CA 1B"},
        {"CMPPS LT", [] { emitCmpps(xmm1, xmm1, xmm2, SimdCmp::Lt); }, "0F C2 CA 01"},
        {"MOVSS register form", [] { emitMovss(xmm1, xmm1, xmm2); }, "F3 0F 10 CA"},
        {"MOVSS of one source is MOVAPS", [] { emitMovss(xmm1, xmm2, xmm2); }, "0F 28 CA"},
        {"MOVSS load", [] { emitMovssLoad(xmm1, at(rax)); }, "F3 0F 10 08"},
        {"MOVSS store", [] { emitMovssStore(at(rax), xmm1); }, "F3 0F 11 08"},
        {"MOVHPS store is opcode + 1", [] { emitSimdPairStore(SimdOp::Movhps, at(rax), xmm1); }, "0F 17 08"},
        {"BLENDVPS takes its mask in xmm0", [] { emitSimdBlendv(SimdOp::Blendvps, xmm1, xmm1, xmm2, xmm0); },
         "66 0F 38 14 CA"},
        {"EXTRACTPS to memory", [] { emitExtractps(at(rax, 4), xmm1, 2); }, "66 0F 3A 17 08 02"},
        {"LDMXCSR", [] { emitLdmxcsr(at(rax, 4)); }, "0F AE 10"},
        {"VZEROUPPER", [] { emitVzeroupper(); }, "C5 F8 77"},
    });
}

// A commutative operation can avoid the 3-byte prefix by exchanging its sources. VPADDD puts xmm9
// in vvvv, where C5 B1 holds it inverted as 0110, and xmm2 in rm. VPSUBD cannot do that and stays
// at C4. VMOVAPS and VMOVSS use their store opcodes, 29 and 11, to move the high source from rm to
// the register field.
TEST(EmitterEncoding, SimdFormsWithAvx) {
    // In the immediate shift, vvvv names the destination: F1 stands for xmm1 and ModRM D2 holds
    // the source xmm2. The blend's fourth register sits in the upper half of the last byte, so
    // xmm4 gives 40.
    expectEncodings(
        {
            {"VMOVAPS xmm2, xmm9 is the store form", [] { emitSimdMove(SimdMoveOp::Movaps, xmm2, xmm9); },
             "C5 78 29 CA"},
            {"VMOVDQU load keeps its own encoding", [] { emitSimdLoad(SimdMoveOp::Movdqu, xmm1, at(rax)); },
             "C5 FA 6F 08"},
            {"VPADDD moves a high second source into vvvv", [] { emitSimd(SimdOp::Paddd, xmm1, xmm2, xmm9); },
             "C5 B1 FE CA"},
            {"VPSUBD keeps a high second source in rm", [] { emitSimd(SimdOp::Psubd, xmm1, xmm2, xmm9); },
             "C4 C1 69 FA C9"},
            {"VPSRLD by immediate", [] { emitSimdShiftImm(SimdOp::Psrld, xmm1, xmm2, 3); }, "C5 F1 72 D2 03"},
            {"VPSHUFD", [] { emitSimdImm(SimdOp::Pshufd, xmm1, xmm2, 0x1B); }, "C5 F9 70 CA 1B"},
            {"VMOVSS with a high second source", [] { emitMovss(xmm1, xmm2, xmm9); }, "C5 6A 11 C9"},
            {"VBLENDVPS with a fourth register", [] { emitSimdBlendv(SimdOp::Blendvps, xmm1, xmm2, xmm3, xmm4); },
             "C4 E3 69 4A CB 40"},
            {"LDMXCSR stays legacy", [] { emitLdmxcsr(at(rax, 4)); }, "0F AE 10"},
        },
        true);
}

TEST(EmitterEncoding, JumpsAndCalls) {
    EXPECT_EQ(oppositeCondition(kCondEqual), kCondNotEqual);
    // An unconditional jump has no opposite and maps to itself.
    EXPECT_EQ(oppositeCondition(kCondAlways), kCondAlways);
    EXPECT_EQ(oppositeCondition(kCondLessEqual), kCondGreater);

    // Jumps to known addresses, written 0x400 bytes into the scratch buffer.
    uint8_t* const code = scratch().data() + 0x400;
    // The displacement counts from the end of the 2-byte jump: -100 - 2 = -102, which is 9A.
    EXPECT_EQ(hex(emitted([code] { emitJumpTo(kCondAlways, code - 100); }, code)), "EB 9A");
    // -202 is below the byte limit of -128, so the 5-byte form is used and holds -200 - 5 = -205.
    EXPECT_EQ(hex(emitted([code] { emitJumpTo(kCondAlways, code - 200); }, code)), "E9 33 FF FF FF");
    // The long conditional form has a 2-byte opcode, 6 bytes in all, so the same target is now
    // -206 away.
    EXPECT_EQ(hex(emitted([code] { emitJumpTo(kCondEqual, code - 200); }, code)), "0F 84 32 FF FF FF");
    // Forward jumps follow the same rule: 10 - 2 = 8.
    EXPECT_EQ(hex(emitted([code] { emitJumpTo(kCondLess, code + 10); }, code)), "7C 08");
    // A relative call has no byte form, so even this near target gets 4 bytes: -16 - 5 = -21.
    EXPECT_EQ(hex(emitted([code] { emitJumpOrCallAddr(JumpOrCall::Call, code - 0x10); }, code)), "E8 EB FF FF FF");

    // moveCallArgs places its arguments in RCX and RDX, the first two of the Win64 convention. If
    // the second argument sits in RCX, RDX must be filled before RCX is overwritten; if the two
    // are crossed, PUSH rdx, MOV rdx, rcx and POP rcx exchange them. Call displacements count the
    // argument moves too: a 3-byte MOV and the 5-byte CALL leave 0x100 - 8 = 0xF8. emitJneRel32
    // and emitJeRel32 take the displacement itself, not a target.
    expectEncodings({
        {"a short pending jump",
         [] {
             // The first argument is the displacement's width in bytes, fixed before the distance
             // is known.
             const EmitterPendingJump jump = emitPendingJump(1, kCondEqual);
             for (int i = 0; i < 3; ++i) emitU8(0x90);
             // Landing fills in the distance from the end of the jump to the current write
             // position, here the three bytes of 90.
             landPendingJump(jump);
         },
         "74 03 90 90 90"},
        {"a long pending jump",
         [] {
             const EmitterPendingJump jump = emitPendingJump(4, kCondAlways);
             for (int i = 0; i < 3; ++i) emitU8(0x90);
             // The distance is 3 as before; only its width differs.
             landPendingJump(jump);
         },
         "E9 03 00 00 00 90 90 90"},
        {"a long conditional pending jump",
         [] {
             const EmitterPendingJump jump = emitPendingJump(4, kCondGreater);
             emitU8(0x90);
             // Neither the 2-byte opcode nor the displacement counts, so one byte is skipped.
             landPendingJump(jump);
         },
         "0F 8F 01 00 00 00 90"},
        {"JNE rel32", [] { emitJneRel32(0x10); }, "0F 85 10 00 00 00"},
        {"JE rel32", [] { emitJeRel32(-6); }, "0F 84 FA FF FF FF"},
        {"CALL r11", [] { emitJumpOrCallReg(JumpOrCall::Call, r11); }, "41 FF D3"},
        {"JMP rax", [] { emitJumpOrCallReg(JumpOrCall::Jump, rax); }, "FF E0"},
        {"CALL [rax+8]",
         [] {
             // A near call through memory is 64-bit by default, so no REX.W appears despite the
             // size of 8.
             emitJumpOrCallMem(JumpOrCall::Call, at({rax, 8}, 8));
         },
         "FF 50 08"},
        {"JMP [r12]", [] { emitJumpOrCallMem(JumpOrCall::Jump, at(r12)); }, "41 FF 24 24"},
        {"moveCallArgs(rdx, rcx) exchanges through the stack", [] { moveCallArgs(rdx, rcx); }, "52 48 89 CA 59"},
        {"moveCallArgs(rax, rcx) fills rdx first", [] { moveCallArgs(rax, rcx); }, "48 89 CA 48 89 C1"},
        {"moveCallArgs(rcx, rdx) moves nothing", [] { moveCallArgs(rcx, rdx); }, ""},
        {"moveCallArgs with 32-bit views", [] { moveCallArgs(eax, ebx); }, "89 C1 89 DA"},
        {"moveCallArgs of an empty first argument", [] { moveCallArgs(EmitterReg::empty(), rax); }, ""},
        {"a near call with one argument", [] { emitCallWithArgs(scratch().data() + 0x100, rax); },
         "48 89 C1 E8 F8 00 00 00"},
        {"a call with an immediate argument", [] { emitCallWithImmArg(scratch().data() + 0x100, 7, rax); },
         "48 89 C2 B9 07 00 00 00 E8 F3 00 00 00"},
        {"a call with a memory argument", [] { emitCallWithMemArg(scratch().data() + 0x100, at(rax, 4)); },
         "8B 08 E8 F9 00 00 00"},
        {"a far call goes through rax", [] { emitCallWithArgs(reinterpret_cast<const void*>(farFromCode())); },
         "48 B8 " + hexOf(farFromCode(), 8) + " FF D0"},
    });
}

// A 64-bit MOV takes the shortest encoding that gives the value. Up to 0xFFFFFFFF the 32-bit MOV
// does, since it clears the upper half; a negative 32-bit value uses the sign-extending C7; a
// wider one such as 0x1'2345'6789 needs all 8 bytes. Zero becomes XOR, which changes the flags, so
// a caller that needs them passes true and gets the plain MOV.
TEST(EmitterEncoding, IntegerForms) {
    // A shift by 0 and a move of a register to itself write nothing, so emitMov(ecx, ecx) cannot
    // be used to clear the upper half of RCX. ADD rsp, 0 is still written. Immediates that fit a
    // signed byte use 83; larger ones use 81, or a shorter accumulator opcode such as 25 for AND
    // eax. In emitOpcode0F the low byte of a two-byte opcode picks the map: 0x1738 gives 0F 38 17.
    expectEncodings({
        {"SHL eax, 0 is nothing", [] { emitShift(ShiftOp::Shl, eax, 0); }, ""},
        {"SHL eax, 1", [] { emitShift(ShiftOp::Shl, eax, 1); }, "D1 E0"},
        {"SHL eax, 5", [] { emitShift(ShiftOp::Shl, eax, 5); }, "C1 E0 05"},
        {"SAR r9w, 3",
         [] {
             // Register 9 needs REX.B, 41, and the 16-bit width needs prefix 66, which must come
             // before it.
             emitShift(ShiftOp::Sar, EmitterReg{2, 9}, 3);
         },
         "66 41 C1 F9 03"},
        {"ROR bl, 1", [] { emitShift(ShiftOp::Ror, bl, 1); }, "D0 CB"},
        {"AND ecx, 0xFFFF0000", [] { emitAlu(AluOp::And, ecx, int32_t(0xFFFF0000)); }, "81 E1 00 00 FF FF"},
        {"AND eax, 0xFFFF0000 is short", [] { emitAlu(AluOp::And, eax, int32_t(0xFFFF0000)); }, "25 00 00 FF FF"},
        {"ADD rsp, -8", [] { emitAlu(AluOp::Add, rsp, -8); }, "48 83 C4 F8"},
        {"ADD rsp, 0 is still written", [] { emitAlu(AluOp::Add, rsp, 0); }, "48 83 C4 00"},
        {"ADD al, 5", [] { emitAlu(AluOp::Add, al, 5); }, "04 05"},
        {"OR dil, 1", [] { emitAlu(AluOp::Or, dil, 1); }, "40 80 CF 01"},
        {"CMP r10, 0x1000", [] { emitAlu(AluOp::Cmp, r10, 0x1000); }, "49 81 FA 00 10 00 00"},
        {"SUB ax, 0x200", [] { emitAlu(AluOp::Sub, ax, 0x200); }, "66 2D 00 02"},
        {"XOR cx, 3", [] { emitAlu(AluOp::Xor, cx, 3); }, "66 83 F1 03"},
        {"ADD eax, ecx", [] { emitAlu(AluOp::Add, eax, ecx); }, "01 C8"},
        {"SUB r8, rdx", [] { emitAlu(AluOp::Sub, r8, rdx); }, "49 29 D0"},
        {"XOR sil, al", [] { emitAlu(AluOp::Xor, sil, al); }, "40 30 C6"},
        {"ADC eax, [rcx]", [] { emitAlu(AluOp::Adc, eax, at(rcx)); }, "13 01"},
        {"CMP r9, [rsp+8]",
         [] {
             // The memory operand has no size here; R9 sets the 64-bit width, and REX 4C carries
             // both W and the high bit of the register.
             emitAlu(AluOp::Cmp, r9, at({rsp, 8}));
         },
         "4C 3B 4C 24 08"},
        {"SBB [rcx], eax", [] { emitAlu(AluOp::Sbb, at(rcx), eax); }, "19 01"},
        {"ADD dword [rax], 1", [] { emitAlu(AluOp::Add, at(rax, 4), 1); }, "83 00 01"},
        {"ADD byte [rax], 1", [] { emitAlu(AluOp::Add, at(rax, 1), 1); }, "80 00 01"},
        {"AND word [rax], 0x1234", [] { emitAlu(AluOp::And, at(rax, 2), 0x1234); }, "66 81 20 34 12"},
        {"CMP qword [rbx+8], 0x1000",
         [] {
             // With no register to set the width, the size 8 brings REX.W. 0x1000 does not fit a
             // byte, so the immediate takes 4 bytes, which the processor sign-extends.
             emitAlu(AluOp::Cmp, at({rbx, 8}, 8), 0x1000);
         },
         "48 81 7B 08 00 10 00 00"},
        {"NOT eax", [] { emitF7(F7Op::Not, eax); }, "F7 D0"},
        {"NEG r11", [] { emitF7(F7Op::Neg, r11); }, "49 F7 DB"},
        {"MUL cl", [] { emitF7(F7Op::Mul, cl); }, "F6 E1"},
        {"IDIV ecx", [] { emitF7(F7Op::Idiv, ecx); }, "F7 F9"},
        {"MOV rax, 0x40000000 zero-extends", [] { emitMovImm64(rax, 0x4000'0000); }, "B8 00 00 00 40"},
        {"MOV rax, 0x80000000 zero-extends", [] { emitMovImm64(rax, 0x8000'0000); }, "B8 00 00 00 80"},
        {"MOV rax, -1 sign-extends", [] { emitMovImm64(rax, ~uint64_t{0}); }, "48 C7 C0 FF FF FF FF"},
        {"MOV r9, -2 through the 32-bit variant", [] { emitMovImm(r9, -2); }, "49 C7 C1 FE FF FF FF"},
        {"MOV rax, a wide value", [] { emitMovImm64(rax, 0x1'2345'6789); }, "48 B8 89 67 45 23 01 00 00 00"},
        {"MOV eax, 0 is XOR", [] { emitMovImm(eax, 0); }, "31 C0"},
        {"MOV rdx, 0 is XOR edx", [] { emitMovImm64(rdx, 0); }, "31 D2"},
        {"MOV eax, 0 keeping flags", [] { emitMovImm(eax, 0, true); }, "B8 00 00 00 00"},
        {"MOV eax, -1", [] { emitMovImm(eax, -1); }, "B8 FF FF FF FF"},
        {"MOV al, 5", [] { emitMovImm(al, 5); }, "B0 05"},
        {"MOV r12w, 7",
         [] {
             // The register is part of the opcode: B8 plus the low three bits of 12, which are 4,
             // gives BC, and REX.B supplies the fourth bit.
             emitMovImm(EmitterReg{2, 12}, 7);
         },
         "66 41 BC 07 00"},
        {"MOV ecx, ecx is nothing", [] { emitMov(ecx, ecx); }, ""},
        {"MOV eax, ecx", [] { emitMov(eax, ecx); }, "89 C8"},
        {"MOV r8, rax", [] { emitMov(r8, rax); }, "49 89 C0"},
        {"MOV al, sil needs REX", [] { emitMov(al, sil); }, "40 88 F0"},
        {"MOV rax, [rbp]", [] { emitMov(rax, at(rbp)); }, "48 8B 45 00"},
        {"MOV [rsp], cl", [] { emitMov(at(rsp), cl); }, "88 0C 24"},
        {"MOV dword [rax], 5", [] { emitMov(at(rax, 4), 5); }, "C7 00 05 00 00 00"},
        {"MOV word [rax], 5", [] { emitMov(at(rax, 2), 5); }, "66 C7 00 05 00"},
        {"MOV byte [rax], 5", [] { emitMov(at(rax, 1), 5); }, "C6 00 05"},
        {"MOV qword [rax], -1", [] { emitMov(at(rax, 8), -1); }, "48 C7 00 FF FF FF FF"},
        {"MOVZX eax, cx", [] { emitMovExtendWord(WordExtend::Zero, eax, cx); }, "0F B7 C1"},
        {"MOVSX r9d, word [rax]", [] { emitMovExtendWord(WordExtend::Sign, r9d, at(rax, 2)); }, "44 0F BF 08"},
        {"MOVSXD rax, ecx", [] { emitMovsxd(rax, ecx); }, "48 63 C1"},
        {"MOVSXD r10, [r11]", [] { emitMovsxd(r10, at(r11, 4)); }, "4D 63 13"},
        {"0F 38 opcode with a prefix", [] { emitOpcode0F(0x66, 0x1738); }, "66 0F 38 17"},
        {"0F 3A opcode", [] { emitOpcode0F(0, 0x213A); }, "0F 3A 21"},
        {"0F opcode", [] { emitOpcode0F(0, 0xAE); }, "0F AE"},
    });
}
