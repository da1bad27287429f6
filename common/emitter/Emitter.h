#pragma once

// The x86-64 emitter of the VU recompiler: operands, the thread-local write pointer and base address,
// the prefix and ModRM encoders, and the integer, SIMD, jump and call forms built on them.
//
// Every form writes machine code straight at the calling thread's write pointer and advances it. Nothing
// checks for room: the code memory's layout leaves enough space past each code cache. Generated code
// follows the Win64 calling convention (rcx/rdx arguments, 32 bytes of shadow space, rbx, rbp, rdi, rsi,
// r12-r15 and xmm6-xmm15 preserved), so every C++ function it calls is declared __attribute__((ms_abi)).

#include <cstdint>
#include <span>

// ---------------------------------------------------------------------------------------------------------
// Operands

// A register operand: size in bytes (1, 2, 4, 8; 16 for xmm, 32 for ymm) and the architectural number.
// Id -1 is the empty register (size 8), -2 a value never set (size 0). One-byte ids 4-7 are AH, CH, DH,
// BH; 20-23 are SPL, BPL, SIL, DIL, which exist only with a REX prefix.
struct EmitterReg {
    int32_t size = 0;
    int32_t id = -2;

    static constexpr EmitterReg empty() { return EmitterReg{8, -1}; }

    constexpr bool isEmpty() const { return id < 0; }
    constexpr bool is64() const { return size == 8 && id >= 0; }
    constexpr bool isSimd() const { return size >= 16; }
    constexpr bool isHigh() const { return id >= 8 && id <= 15; }  // needs a REX or VEX extension bit
    // The REX/VEX extension bit and the 3-bit field value; an empty register contributes nothing.
    constexpr int extBit() const { return id < 0 ? 0 : ((id & 15) >> 3); }
    constexpr int low3() const { return id < 0 ? 0 : (id & 7); }
    // The same register at another size. A 1-byte view of registers 4-7 is SPL..DIL, not AH..BH.
    constexpr EmitterReg withSize(int32_t newSize) const {
        const int32_t number = id & 15;
        return EmitterReg{newSize, newSize == 1 && number >= 4 && number <= 7 ? number + 16 : number};
    }
    friend constexpr bool operator==(EmitterReg, EmitterReg) = default;
};

inline constexpr EmitterReg xmm0{16, 0}, xmm1{16, 1}, xmm2{16, 2}, xmm3{16, 3}, xmm4{16, 4}, xmm5{16, 5}, xmm6{16, 6},
    xmm7{16, 7}, xmm8{16, 8}, xmm9{16, 9}, xmm10{16, 10}, xmm11{16, 11}, xmm12{16, 12}, xmm13{16, 13}, xmm14{16, 14},
    xmm15{16, 15};
inline constexpr EmitterReg ymm0{32, 0}, ymm1{32, 1}, ymm2{32, 2}, ymm3{32, 3}, ymm4{32, 4}, ymm5{32, 5}, ymm6{32, 6},
    ymm7{32, 7}, ymm8{32, 8}, ymm9{32, 9}, ymm10{32, 10}, ymm11{32, 11}, ymm12{32, 12}, ymm13{32, 13}, ymm14{32, 14},
    ymm15{32, 15};
inline constexpr EmitterReg rax{8, 0}, rcx{8, 1}, rdx{8, 2}, rbx{8, 3}, rsp{8, 4}, rbp{8, 5}, rsi{8, 6}, rdi{8, 7},
    r8{8, 8}, r9{8, 9}, r10{8, 10}, r11{8, 11}, r12{8, 12}, r13{8, 13}, r14{8, 14}, r15{8, 15};
inline constexpr EmitterReg eax{4, 0}, ecx{4, 1}, edx{4, 2}, ebx{4, 3}, esp{4, 4}, ebp{4, 5}, esi{4, 6}, edi{4, 7},
    r8d{4, 8}, r9d{4, 9}, r10d{4, 10}, r11d{4, 11}, r12d{4, 12}, r13d{4, 13}, r14d{4, 14}, r15d{4, 15};
inline constexpr EmitterReg ax{2, 0}, cx{2, 1}, dx{2, 2}, bx{2, 3}, sp{2, 4}, bp{2, 5}, si{2, 6}, di{2, 7};
inline constexpr EmitterReg al{1, 0}, cl{1, 1}, dl{1, 2}, bl{1, 3}, ah{1, 4}, ch{1, 5}, dh{1, 6}, bh{1, 7}, spl{1, 20},
    bpl{1, 21}, sil{1, 22}, dil{1, 23}, r8b{1, 8}, r9b{1, 9}, r10b{1, 10}, r11b{1, 11}, r12b{1, 12}, r13b{1, 13},
    r14b{1, 14}, r15b{1, 15};

// An address expression before normalisation: base + index * factor + displacement. Factor is a
// multiplier 0..9 (0 and 1 both mean the index once; 3, 5 and 9 need an empty base).
struct EmitterAddress {
    EmitterReg base = EmitterReg::empty();
    EmitterReg index = EmitterReg::empty();
    int32_t factor = 0;
    int64_t displacement = 0;

    constexpr EmitterAddress() = default;
    constexpr EmitterAddress(EmitterReg base_, EmitterReg index_, int32_t factor_, int64_t displacement_)
        : base(base_), index(index_), factor(factor_), displacement(displacement_) {}
    // register + displacement: the register sits in the index slot with factor 0.
    constexpr EmitterAddress(EmitterReg reg, int64_t displacement_ = 0) : index(reg), displacement(displacement_) {}
    // An absolute address.
    constexpr explicit EmitterAddress(int64_t displacement_) : displacement(displacement_) {}
    // register + register.
    constexpr EmitterAddress(EmitterReg first, EmitterReg second) : base(first), index(second), factor(1) {}
};

// Adds a register: it becomes the index again (factor + 1), moves a base equal to it into the index slot
// with factor 2, or takes the free slot. An address holds at most two registers.
EmitterAddress operator+(EmitterAddress address, EmitterReg reg);
inline EmitterAddress operator+(EmitterAddress address, int64_t displacement) {
    address.displacement += displacement;
    return address;
}

// A normalised memory operand. After normalisation a single register sits in the index slot with scale 0
// and an empty base; [RSP + d] keeps RSP as both base and index (the encoder writes it as no index); an
// absolute address has neither.
struct EmitterMemRef {
    int32_t operandSize = 0;  // 0 when the form's register operand gives the size
    EmitterReg base = EmitterReg::empty();
    EmitterReg index = EmitterReg::empty();
    int32_t scale = 0;  // a shift, 0..3
    int64_t displacement = 0;

    constexpr EmitterMemRef() = default;
    explicit EmitterMemRef(const EmitterAddress& address, int32_t operandSize = 0);
    EmitterMemRef(EmitterReg base, EmitterReg index, int32_t factor, int64_t displacement, int32_t operandSize = 0);
    static EmitterMemRef absolute(uint64_t address, int32_t operandSize = 0);

    bool isAbsolute() const { return index.isEmpty(); }
    bool isSingleRegister() const { return !index.isEmpty() && scale == 0 && base.isEmpty(); }
    EmitterMemRef sized(int32_t size) const {
        EmitterMemRef copy = *this;
        copy.operandSize = size;
        return copy;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Thread-local write pointer and base address

uint8_t* emitWritePtr();
void emitSetWritePtr(uint8_t* pointer);
void emitAdvance(int64_t bytes);
// While a base address is set (0 = none), generated code keeps it in RBX and absolute addresses near it
// are reached through RBX.
uint64_t emitBaseAddress();
void emitSetBaseAddress(uint64_t address);

// Whether the SIMD forms write VEX (AVX) encodings; process-wide, set once before code is compiled.
bool emitterAvxEnabled();
void setEmitterAvxEnabled(bool enabled);

// Byte writers: store little-endian at the write pointer, advance it, return where they wrote.
uint8_t* emitU8(uint8_t value);
uint8_t* emitU16(uint16_t value);
uint8_t* emitU32(uint32_t value);
uint8_t* emitU64(uint64_t value);

// ---------------------------------------------------------------------------------------------------------
// Prefix and ModRM encoders

// Legacy REX: W for a 64-bit register (or a memory operand of size 8), R/X/B extension bits; written when
// needed, and as a plain 0x40 for the byte registers SPL..DIL.
void emitRexRR(EmitterReg reg, EmitterReg rm);
void emitRexRM(EmitterReg reg, const EmitterMemRef& mem);
void emitRexM(const EmitterMemRef& mem);
void emitRexR(EmitterReg rm);
// REX of SSE forms: W from the SIMD descriptor's bits 22 and 23.
void emitSimdRexRR(uint32_t info, EmitterReg reg, EmitterReg rm);
void emitSimdRexRM(uint32_t info, EmitterReg reg, const EmitterMemRef& mem);
void emitSimdRexR(uint32_t info, EmitterReg rm);
// VEX prefix, opcode byte and ModRM (with SIB and displacement for memory). vvvv is a register number
// (0 for "none": it is written inverted).
void emitVexRR(uint32_t info, EmitterReg reg, int vvvv, EmitterReg rm);
void emitVexRM(uint32_t info, EmitterReg reg, int vvvv, const EmitterMemRef& mem, int extraBytes);
void emitVexDigitR(uint32_t info, int digit, int vvvv, EmitterReg rm);

void emitModRmRR(EmitterReg reg, EmitterReg rm);
void emitModRmDigitR(int digit, EmitterReg rm);
// ModRM, SIB and displacement; extraBytes counts the immediate bytes that follow (for RIP-relative forms).
void emitModRmSib(int regField, const EmitterMemRef& mem, int extraBytes);
void emitModRmSibReg(EmitterReg reg, const EmitterMemRef& mem, int extraBytes);
// An absolute address: [RBX + disp8], RIP-relative, [RBX + disp32] or a sign-extended disp32, in that order
// of preference. An address none of them reaches ends the process; callers that may address far memory
// use emitLoadFarAddress or emitFarAddressOperand.
void emitAbsoluteAddress(int regField, uint64_t address, int extraBytes);

// ---------------------------------------------------------------------------------------------------------
// Core instructions

void emitPush(EmitterReg reg);
void emitPop(EmitterReg reg);
void emitRet();
void emitIncDec(bool isDec, EmitterReg reg);
void emitTestRegImm(EmitterReg reg, int32_t imm);
void emitTestMemImm(const EmitterMemRef& mem, int32_t imm);
// LEA, replaced by MOV, ADD or SHL where the operand allows; preserveFlags keeps the flags intact.
void emitLea(EmitterReg reg, const EmitterMemRef& mem, bool preserveFlags = false);
// Loads a 64-bit address into reg: through RIP or RBX when in reach, else as a 64-bit immediate.
void emitLoadFarAddress(EmitterReg reg, uint64_t address);
// Returns expr with the 64-bit address added, loading the address into scratch when neither a 32-bit
// displacement nor RBX reaches it.
EmitterAddress emitFarAddressOperand(EmitterReg scratch, uint64_t address, EmitterAddress expr);

// The prologue and epilogue of a dispatcher. Construction saves rbp (pushed, and also made the frame
// pointer with baseFrame), rbx, r12-r15, rdi, rsi and xmm6-xmm15, aligns rsp to 16 bytes, reserves the
// 32-byte shadow area and loads RBX with the base address when one is set. Destruction writes the
// matching epilogue; the caller then writes RET. extraOffset counts bytes the code pushed before.
class EmitterStackFrame {
public:
    EmitterStackFrame(bool baseFrame, bool saveBasePointer, int extraOffset = 0);
    ~EmitterStackFrame();
    EmitterStackFrame(const EmitterStackFrame&) = delete;
    EmitterStackFrame& operator=(const EmitterStackFrame&) = delete;

private:
    bool m_baseFrame;
    bool m_saveBasePointer;
    int m_alignment = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Integer forms

enum class AluOp : uint8_t { Add = 0, Or = 1, Adc = 2, Sbb = 3, And = 4, Sub = 5, Xor = 6, Cmp = 7 };
enum class ShiftOp : uint8_t { Rol = 0, Ror = 1, Rcl = 2, Rcr = 3, Shl = 4, Shr = 5, Sar = 7 };
enum class F7Op : uint8_t { Not = 2, Neg = 3, Mul = 4, Imul = 5, Div = 6, Idiv = 7 };
enum class WordExtend : uint8_t { Zero = 0, Sign = 1 };

void emitAlu(AluOp op, EmitterReg dst, EmitterReg src);
void emitAlu(AluOp op, EmitterReg dst, const EmitterMemRef& src);
void emitAlu(AluOp op, const EmitterMemRef& dst, EmitterReg src);
void emitAlu(AluOp op, EmitterReg dst, int32_t imm);
void emitAlu(AluOp op, const EmitterMemRef& dst, int32_t imm);  // the size comes from dst.operandSize
void emitShift(ShiftOp op, EmitterReg reg, uint8_t count);      // count 0 writes nothing
void emitF7(F7Op op, EmitterReg reg);
void emitMov(EmitterReg dst, EmitterReg src);  // nothing when both are the same register of the same size
void emitMov(EmitterReg dst, const EmitterMemRef& src);
void emitMov(const EmitterMemRef& dst, EmitterReg src);
void emitMov(const EmitterMemRef& dst, int32_t imm);
// MOV register, immediate. The 32-bit variant sign-extends the value into a 64-bit destination; the 64-bit
// variant takes any value. Both write XOR for 0 unless keepFlags is set.
void emitMovImm(EmitterReg dst, int32_t value, bool keepFlags = false);
void emitMovImm64(EmitterReg dst, uint64_t value, bool keepFlags = false);
void emitMovExtendWord(WordExtend kind, EmitterReg dst, EmitterReg src);
void emitMovExtendWord(WordExtend kind, EmitterReg dst, const EmitterMemRef& src);
void emitMovsxd(EmitterReg dst, EmitterReg src);
void emitMovsxd(EmitterReg dst, const EmitterMemRef& src);
// A two- or three-byte 0F opcode: a low byte of 0x38 or 0x3A marks 0F 38 xx / 0F 3A xx with xx the high
// byte. A non-zero prefix byte is written first.
void emitOpcode0F(uint8_t prefix, uint16_t opcode);

// ---------------------------------------------------------------------------------------------------------
// Jumps and calls

// x86 condition nibbles; -1 is an unconditional jump.
// clang-format off
enum : int {
    kCondOverflow = 0, kCondNoOverflow = 1, kCondBelow = 2, kCondAboveEqual = 3, kCondEqual = 4,
    kCondNotEqual = 5, kCondBelowEqual = 6, kCondAbove = 7, kCondSign = 8, kCondNotSign = 9,
    kCondParity = 10, kCondNoParity = 11, kCondLess = 12, kCondGreaterEqual = 13, kCondLessEqual = 14,
    kCondGreater = 15, kCondAlways = -1
};
// clang-format on

struct EmitterPendingJump {
    uint8_t* after = nullptr;  // the address just past the displacement field
    int size = 0;              // 1 or 4
};

int oppositeCondition(int condition);
// Writes the jump's opcode and leaves its displacement to landPendingJump. An 8-bit jump spans only a few
// instructions.
EmitterPendingJump emitPendingJump(int size, int condition);
void landPendingJump(const EmitterPendingJump& jump);
void emitJumpTo(int condition, const void* target);
uint8_t* emitJumpRel32(int condition, int32_t displacement);  // returns the address of the field
uint8_t* emitJneRel32(int32_t displacement);
uint8_t* emitJeRel32(int32_t displacement);

enum class JumpOrCall : uint8_t { Call = 0, Jump = 1 };
void emitJumpOrCallReg(JumpOrCall kind, EmitterReg reg);
void emitJumpOrCallMem(JumpOrCall kind, const EmitterMemRef& mem);
void emitJumpOrCallAddr(JumpOrCall kind, const void* target);
// Puts a1 into rcx and a2 into rdx (at their own sizes); nothing when a1 is empty.
void moveCallArgs(EmitterReg a1, EmitterReg a2);
// Calls of ms_abi host functions: near when in reach, else through rax. The caller keeps rsp aligned and
// the 32-byte shadow area reserved.
void emitCallWithArgs(const void* function, EmitterReg a1 = EmitterReg::empty(), EmitterReg a2 = EmitterReg::empty());
void emitCallWithImmArg(const void* function, uint32_t value, EmitterReg a2 = EmitterReg::empty());
void emitCallWithMemArg(const void* function, const EmitterMemRef& mem);

// ---------------------------------------------------------------------------------------------------------
// SIMD forms

// The SIMD descriptor: bits 0-7 opcode, 8-9 mandatory prefix (the VEX pp), 10-14 opcode map (the VEX
// mmmmm), 15-16 element type of the automatic copy, 17-19 ModRM reg of group forms, then the flags below.
enum class SimdPrefix : uint8_t { None = 0, P66 = 1, PF3 = 2, PF2 = 3 };
enum class SimdMap : uint8_t { Map0F = 1, Map0F38 = 2, Map0F3A = 3 };
enum class SimdElement : uint8_t { Single = 0, Integer = 1, Double = 2 };
inline constexpr uint32_t kSimdCommutative = 1u << 20;    // the two sources may be exchanged
inline constexpr uint32_t kSimdNoFirstSource = 1u << 21;  // VEX vvvv is 1111b
inline constexpr uint32_t kSimdWFromReg = 1u << 22;       // W = 1 when the ModRM.reg operand is 64-bit
inline constexpr uint32_t kSimdWFromRm = 1u << 23;        // W = 1 when the ModRM.rm operand is 64-bit
inline constexpr uint32_t kSimdWAlways = 1u << 24;        // VEX W = 1 when neither bit above is set

constexpr uint32_t simdDescriptor(SimdPrefix prefix, SimdMap map, uint8_t opcode,
                                  SimdElement element = SimdElement::Single, uint32_t flags = 0, int digit = 0) {
    return uint32_t{opcode} | uint32_t(prefix) << 8 | uint32_t(map) << 10 | uint32_t(element) << 15 |
           uint32_t(digit & 7) << 17 | flags;
}
constexpr uint8_t simdOpcode(uint32_t info) {
    return info & 0xFF;
}
constexpr int simdPrefix(uint32_t info) {
    return (info >> 8) & 3;
}
constexpr int simdMap(uint32_t info) {
    return (info >> 10) & 0x1F;
}
constexpr SimdElement simdElement(uint32_t info) {
    return SimdElement((info >> 15) & 3);
}
constexpr int simdDigit(uint32_t info) {
    return (info >> 17) & 7;
}

// The instructions of the catalogue. The operand shape says which form takes each one.
// clang-format off
enum class SimdOp : uint16_t {
    // packed integer
    Pand, Por, Pxor, Pandn, Pcmpeqb, Pcmpeqw, Pcmpeqd, Pcmpgtb, Pcmpgtw, Pcmpgtd,
    Pminub, Pminsw, Pminsb, Pminsd, Pminuw, Pminud, Pmaxub, Pmaxsw, Pmaxsb, Pmaxsd, Pmaxuw, Pmaxud,
    Paddb, Paddw, Paddd, Paddq, Paddsb, Paddsw, Paddusb, Paddusw,
    Psubb, Psubw, Psubd, Psubq, Psubsb, Psubsw, Psubusb, Psubusw,
    Pmullw, Pmulhw, Pmulhuw, Pmuludq, Pmulhrsw, Pmulld, Pmuldq, Pmaddwd, Pmaddubsw,
    Psignb, Psignw, Psignd, Pshufb,
    Punpcklbw, Punpcklwd, Punpckldq, Punpcklqdq, Punpckhbw, Punpckhwd, Punpckhdq, Punpckhqdq,
    Packsswb, Packssdw, Packuswb, Packusdw,
    Psllw, Pslld, Psllq, Psrlw, Psrld, Psrlq, Psraw, Psrad,
    Pabsb, Pabsw, Pabsd, Pmovsxbw, Pmovzxbw, Ptest, Pshufd, Pshuflw, Pshufhw, Pblendw,
    Pblendvb, Pmovmskb,
    // floating point
    Andps, Andpd, Andnps, Andnpd, Orps, Orpd, Xorps, Xorpd,
    Addps, Addpd, Addss, Addsd, Subps, Subpd, Subss, Subsd, Mulps, Mulpd, Mulss, Mulsd,
    Divps, Divpd, Divss, Divsd, Minps, Minpd, Minss, Minsd, Maxps, Maxpd, Maxss, Maxsd,
    Rcpps, Rcpss, Rsqrtps, Rsqrtss, Sqrtps, Sqrtpd, Sqrtss, Sqrtsd,
    Haddps, Haddpd, Dpps, Dppd, Roundps, Roundpd, Roundss, Roundsd,
    Unpcklps, Unpcklpd, Unpckhps, Unpckhpd, Blendps, Blendpd, Blendvps, Blendvpd,
    Movsldup, Movshdup, Movhps, Movlps, Comiss, Comisd, Ucomiss, Ucomisd,
    Cvtdq2ps, Cvttps2dq, Shufps, Insertps, Extractps, Cmpps, Cmpss, Movmskps, Movd, Movss,
    Count
};
// clang-format on

enum class SimdShape : uint8_t {
    ThreeOperand,      // dst, src1, src2 (register or memory)
    ThreeOperandImm8,  // dst, src1, src2, imm8
    TwoOperand,        // dst, src (no first source)
    TwoOperandImm8,    // dst, src, imm8 (no first source)
    Shift,             // register form dst, src1, src2 and group form dst, src, imm8
    Blendv,            // dst, src1, src2, mask (SSE: the mask must be xmm0)
    LoadStorePair,     // dst, src1, memory; store: memory, register
    Special,           // fixed-descriptor forms below
};

struct SimdCatalogueEntry {
    SimdOp op;
    const char* mnemonic;  // the SSE mnemonic, lower case
    SimdShape shape;
    uint32_t descriptor;  // the register/memory form
    uint32_t second;      // shifts: the group form; blends: the VEX form; MOVD: to a general register;
                          // MOVSS: the store; 0 otherwise
};

std::span<const SimdCatalogueEntry> simdCatalogue();
const SimdCatalogueEntry& simdEntry(SimdOp op);

// The move instances: {aligned load, aligned store, unaligned load, unaligned store}.
enum class SimdMoveOp : uint8_t { Movaps, Movups, Movapd, Movupd, Movdqa, Movdqu, Count };
struct SimdMoveEntry {
    SimdMoveOp op;
    const char* mnemonic;
    uint32_t alignedLoad, alignedStore, unalignedLoad, unalignedStore;
};
const SimdMoveEntry& simdMoveEntry(SimdMoveOp op);

// CMPPS/CMPSS predicates.
enum class SimdCmp : uint8_t { Eq = 0, Lt = 1, Le = 2, Unord = 3, Neq = 4, Nlt = 5, Nle = 6, Ord = 7 };

namespace x86Emitter {
// The general SIMD encoder. With AVX: a VEX form with vvvv = src1 (1111b for no first source). Without:
// a copy dst <- src1 when they differ, then the two-operand SSE form dst, src2. A non-commutative SSE form
// whose destination is its second source but not its first is a caller error that ends the process.
void EmitSIMDImpl(uint32_t info, EmitterReg dst, EmitterReg src1, EmitterReg src2, int extraBytes);
void EmitSIMDImpl(uint32_t info, EmitterReg dst, EmitterReg src1, const EmitterMemRef& src2, int extraBytes);
}  // namespace x86Emitter

void emitSimd(SimdOp op, EmitterReg dst, EmitterReg src1, EmitterReg src2);
void emitSimd(SimdOp op, EmitterReg dst, EmitterReg src);  // src1 = dst
void emitSimd(SimdOp op, EmitterReg dst, EmitterReg src1, const EmitterMemRef& src2);
void emitSimd(SimdOp op, EmitterReg dst, const EmitterMemRef& src);
void emitSimdImm(SimdOp op, EmitterReg dst, EmitterReg src1, EmitterReg src2, uint8_t imm);
void emitSimdImm(SimdOp op, EmitterReg dst, EmitterReg src, uint8_t imm);  // src1 = dst
void emitSimdImm(SimdOp op, EmitterReg dst, EmitterReg src1, const EmitterMemRef& src2, uint8_t imm);
void emitSimdImm(SimdOp op, EmitterReg dst, const EmitterMemRef& src, uint8_t imm);
void emitSimdShiftImm(SimdOp op, EmitterReg dst, EmitterReg src, uint8_t imm);
void emitSimdBlendv(SimdOp op, EmitterReg dst, EmitterReg src1, EmitterReg src2, EmitterReg mask);
void emitSimdPairStore(SimdOp op, const EmitterMemRef& mem, EmitterReg reg);  // MOVHPS/MOVLPS store

void emitSimdLoad(SimdMoveOp op, EmitterReg reg, const EmitterMemRef& mem);
void emitSimdStore(SimdMoveOp op, const EmitterMemRef& mem, EmitterReg reg);
void emitSimdMove(SimdMoveOp op, EmitterReg dst, EmitterReg src);

void emitCmpps(EmitterReg dst, EmitterReg src1, EmitterReg src2, SimdCmp predicate);
void emitCmpps(EmitterReg dst, EmitterReg src1, const EmitterMemRef& src2, SimdCmp predicate);
void emitCmpss(EmitterReg dst, EmitterReg src1, EmitterReg src2, SimdCmp predicate);
void emitShufps(EmitterReg dst, EmitterReg src1, EmitterReg src2, uint8_t imm);
void emitInsertps(EmitterReg dst, EmitterReg src1, EmitterReg src2, uint8_t imm);
void emitExtractps(const EmitterMemRef& dst, EmitterReg src, uint8_t imm);
void emitCvtdq2ps(EmitterReg dst, EmitterReg src);
void emitCvttps2dq(EmitterReg dst, EmitterReg src);
// MOVD between an xmm register and a general register or 32-bit memory; a 64-bit general register makes it
// MOVQ.
void emitMovd(EmitterReg dst, EmitterReg src);
void emitMovd(EmitterReg dst, const EmitterMemRef& src);
void emitMovmskps(EmitterReg dst, EmitterReg src);
void emitPmovmskb(EmitterReg dst, EmitterReg src);
void emitMovssLoad(EmitterReg dst, const EmitterMemRef& src);
void emitMovssStore(const EmitterMemRef& dst, EmitterReg src);
void emitMovss(EmitterReg dst, EmitterReg src1, EmitterReg src2);  // dst = {src2.x, src1.yzw}
void emitLdmxcsr(const EmitterMemRef& mem);                        // legacy encoding in both modes
void emitVzeroupper();
