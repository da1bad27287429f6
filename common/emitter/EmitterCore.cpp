// Operands, the write pointer and base address, the prefix and ModRM encoders and the core instructions.

#include <atomic>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/AssertionFailure.h"
#include "common/emitter/Emitter.h"
#include "common/emitter/EmitterInternal.h"

using namespace emitter_detail;

namespace {

// Per thread: two threads may emit into different buffers at the same time.
thread_local uint8_t* t_writePtr = nullptr;
// Zero means that no base is in use. Any other value is a promise that RBX holds this address when
// the generated code runs, because emitAbsoluteAddress then encodes nearby targets relative to
// RBX.
thread_local uint64_t t_baseAddress = 0;

// One switch for all threads, unlike the two thread-local values above. Relaxed order is enough
// because the flag stands alone and publishes no other data.
std::atomic<bool> g_avxEnabled{false};

constexpr bool isRsp(EmitterReg reg) {
    return reg.id == 4;
}
constexpr bool needsByteRex(EmitterReg reg) {
    return reg.size == 1 && reg.id >= 16;
}

// The arguments r, x and b must be 0 or 1, since they are shifted in unmasked. W, R, X and B weigh
// 8, 4, 2 and 1, so w with r = 1 gives 0x4C. A bare 0x40 changes nothing except the meaning of
// byte registers and is left out unless forced.
void writeRex(bool w, int r, int x, int b, bool forceRex) {
    const uint8_t rex = static_cast<uint8_t>(0x40 | (w ? 8 : 0) | r << 2 | x << 1 | b);
    if (rex != 0x40 || forceRex) emitU8(rex);
}

// X and B of a memory operand: the single register of an unindexed shape is encoded as the base.
void memoryXB(const EmitterMemRef& mem, int& x, int& b) {
    if (mem.index.isEmpty() || mem.isSingleRegister()) {
        x = 0;
        b = mem.index.extBit();
    } else {
        x = mem.index.extBit();
        b = mem.base.extBit();
    }
}

// For the legacy SSE encodings. Register size alone does not set W; the info flags say which
// operand's size counts.
bool simdW(uint32_t info, bool first64, bool second64) {
    return ((info & kSimdWFromReg) && first64) || ((info & kSimdWFromRm) && second64);
}

// kSimdWAlways is looked at only when neither operand flag is set, so an opcode whose W follows a
// register size ignores it.
bool vexW(uint32_t info, bool first64, bool second64) {
    bool w = false;
    if (info & kSimdWFromReg) w = first64;
    if (info & kSimdWFromRm) w = w || second64;
    if (!(info & (kSimdWFromReg | kSimdWFromRm))) w = (info & kSimdWAlways) != 0;
    return w;
}

// VEX stores R, X, B and vvvv inverted. The fields are assembled plainly and flipped by the final
// XOR: 0xF8 covers R and vvvv, 0xE0 covers R, X and B, and 0x78 covers vvvv alone. An unused vvvv
// is passed as 0 and comes out as the required 1111; with all fields 0 the short form is C5 F8.
void writeVex(uint32_t info, bool w, int r, int x, int b, int vvvv, bool l) {
    const int map = simdMap(info);
    const int pp = simdPrefix(info);
    const int tail = (vvvv & 15) << 3 | (l ? 4 : 0) | pp;
    // The two-byte form has no room for W, X, B or the map and implies map 1, so any other need
    // forces the three-byte form.
    if (!w && map == 1 && x == 0 && b == 0) {
        emitU8(0xC5);
        emitU8(static_cast<uint8_t>((r << 7 | tail) ^ 0xF8));
    } else {
        emitU8(0xC4);
        emitU8(static_cast<uint8_t>((r << 7 | x << 6 | b << 5 | map) ^ 0xE0));
        emitU8(static_cast<uint8_t>(((w ? 0x80 : 0) | tail) ^ 0x78));
    }
    // The opcode is part of this writer, so callers continue directly with ModRM.
    emitU8(simdOpcode(info));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Operands

EmitterAddress operator+(EmitterAddress address, EmitterReg reg) {
    // Registers are matched by id. A factor of 0 counts as taken once, so adding rcx to an index
    // rcx with factor 0 gives factor 2, and adding it again gives 3.
    if (!address.index.isEmpty() && reg.id == address.index.id) {
        address.factor = (address.factor == 0 ? 1 : address.factor) + 1;
    } else if (!address.base.isEmpty() && reg.id == address.base.id) {
        // base + index + base = index + base * 2, when the index is taken once.
        const bool hadIndex = !address.index.isEmpty();
        address.base = hadIndex && address.factor <= 1 ? address.index : EmitterReg::empty();
        // With no index before, rax + rax ends as index rax times 2 with an empty base, which
        // leaves the base free for another register.
        address.index = reg;
        address.factor = 2;
    } else if (address.base.isEmpty()) {
        address.base = reg;
    } else {
        address.index = reg;
    }
    return address;
}

// Brings an address into the few shapes that the encoders tell apart: no register, one register
// held in index, a scaled index without base, and base plus index. The scale field is the power of
// two, 0 to 3, and not the factor.
EmitterMemRef::EmitterMemRef(const EmitterAddress& address, int32_t size)
    : operandSize(size), base(address.base), index(address.index), displacement(address.displacement) {
    if (isRsp(index)) {
        // RSP cannot be an index: [reg + rsp] is [rsp + reg]; a lone RSP is written as base with no index.
        if (!base.isEmpty() && !isRsp(base) && address.factor <= 1) {
            index = base;
            base = rsp;
        } else {
            base = rsp;
        }
        scale = 0;
        return;
    }
    if (index.isEmpty()) {
        index = base;
        scale = 0;
        // A lone RSP stays in both fields, because index field 4 in the SIB byte means no index.
        // Other lone registers live in index only. With no register at all both fields stay empty,
        // and the operand is encoded as an absolute address.
        if (!isRsp(base)) base = EmitterReg::empty();
        return;
    }
    // 3, 5 and 9 are the index times 2, 4 and 8 plus the index as base. 6, 7 and above 9 have no encoding;
    // operands are assumed valid.
    struct FactorForm {
        int scale;
        bool indexAsBase;
    };
    static constexpr FactorForm kForms[] = {{0, false}, {0, false}, {1, false}, {1, true},  {2, false},
                                            {2, true},  {0, false}, {0, false}, {3, false}, {3, true}};
    const FactorForm form = address.factor >= 0 && address.factor <= 9 ? kForms[address.factor] : FactorForm{0, false};
    // Factor 5 yields scale 2 with the index as base, so rcx * 5 is encoded as rcx + rcx * 4.
    scale = form.scale;
    if (form.indexAsBase) base = index;
}

EmitterMemRef::EmitterMemRef(EmitterReg base_, EmitterReg index_, int32_t factor, int64_t displacement_, int32_t size)
    : EmitterMemRef(EmitterAddress(base_, index_, factor, displacement_), size) {}

// Keeps the whole 64-bit address in the displacement. How it is encoded is settled only when the
// instruction is written, since that depends on the write position and the base address.
EmitterMemRef EmitterMemRef::absolute(uint64_t address, int32_t size) {
    EmitterMemRef mem;
    mem.operandSize = size;
    mem.displacement = static_cast<int64_t>(address);
    return mem;
}

// ---------------------------------------------------------------------------------------------------------
// Write pointer, base address, switches and byte writers

uint8_t* emitWritePtr() {
    return t_writePtr;
}
// The byte writers do not check for room, so the buffer must hold everything emitted until the
// pointer is set again.
void emitSetWritePtr(uint8_t* pointer) {
    t_writePtr = pointer;
}
void emitAdvance(int64_t bytes) {
    t_writePtr += bytes;
}
uint64_t emitBaseAddress() {
    return t_baseAddress;
}
// This changes only how later addresses are encoded and emits nothing. The code must load RBX
// itself, as EmitterStackFrame does.
void emitSetBaseAddress(uint64_t address) {
    t_baseAddress = address;
}

bool emitterAvxEnabled() {
    return g_avxEnabled.load(std::memory_order_relaxed);
}
void setEmitterAvxEnabled(bool enabled) {
    g_avxEnabled.store(enabled, std::memory_order_relaxed);
}

namespace {
// The write pointer has no alignment, hence the memcpy. The result is the address of the value's
// first byte, which a caller can use to patch it later.
template <typename T>
uint8_t* emitValue(T value) {
    uint8_t* at = t_writePtr;
    std::memcpy(at, &value, sizeof value);  // x86-64 is little-endian
    t_writePtr += sizeof value;
    return at;
}
}  // namespace

uint8_t* emitU8(uint8_t value) {
    return emitValue(value);
}
uint8_t* emitU16(uint16_t value) {
    return emitValue(value);
}
uint8_t* emitU32(uint32_t value) {
    return emitValue(value);
}
uint8_t* emitU64(uint64_t value) {
    return emitValue(value);
}

// ---------------------------------------------------------------------------------------------------------
// Prefixes

// A byte register SPL..DIL in either position needs the REX byte; without it the same field names AH..BH.
void emitRexRR(EmitterReg reg, EmitterReg rm) {
    // The first argument belongs in the ModRM reg field and the second in rm, in the same order as
    // for emitModRmRR; swapping only one of the two calls would extend the wrong register. One
    // 64-bit operand is enough to set W, which suits mixed sizes such as MOVSXD.
    writeRex(reg.is64() || rm.is64(), reg.extBit(), 0, rm.extBit(), needsByteRex(reg) || needsByteRex(rm));
}

// An 8-byte memory operand sets W even when the register is narrower, so the operand size has to
// agree with the instruction.
void emitRexRM(EmitterReg reg, const EmitterMemRef& mem) {
    int x = 0, b = 0;
    memoryXB(mem, x, b);
    writeRex(reg.is64() || mem.operandSize == 8, reg.extBit(), x, b, needsByteRex(reg));
}

// The ModRM reg field holds an opcode digit here, so R stays 0 and the operand size alone decides
// W.
void emitRexM(const EmitterMemRef& mem) {
    int x = 0, b = 0;
    memoryXB(mem, x, b);
    writeRex(mem.operandSize == 8, 0, x, b, false);
}

void emitRexR(EmitterReg rm) {
    writeRex(rm.is64(), 0, 0, rm.extBit(), needsByteRex(rm));
}

// A mandatory 66, F2 or F3 prefix has to be written before this call, because REX counts only
// directly before the opcode bytes.
void emitSimdRexRR(uint32_t info, EmitterReg reg, EmitterReg rm) {
    writeRex(simdW(info, reg.is64(), rm.is64()), reg.extBit(), 0, rm.extBit(), false);
}

void emitSimdRexRM(uint32_t info, EmitterReg reg, const EmitterMemRef& mem) {
    int x = 0, b = 0;
    memoryXB(mem, x, b);
    writeRex(simdW(info, reg.is64(), mem.operandSize == 8), reg.extBit(), x, b, false);
}

void emitSimdRexR(uint32_t info, EmitterReg rm) {
    writeRex((info & kSimdWFromRm) && rm.is64(), 0, 0, rm.extBit(), false);
}

// Writes the instruction up to ModRM; an immediate is left to the caller. One 32-byte operand is
// enough to select the 256-bit form, so it also serves instructions that pair a YMM with an XMM
// register.
void emitVexRR(uint32_t info, EmitterReg reg, int vvvv, EmitterReg rm) {
    writeVex(info, vexW(info, reg.is64(), rm.is64()), reg.extBit(), 0, rm.extBit(), vvvv,
             reg.size == 32 || rm.size == 32);
    emitModRmRR(reg, rm);
}

// The vector length comes from the register alone. extraBytes is the size of any immediate that
// follows, which a RIP-relative address has to count.
void emitVexRM(uint32_t info, EmitterReg reg, int vvvv, const EmitterMemRef& mem, int extraBytes) {
    int x = 0, b = 0;
    memoryXB(mem, x, b);
    writeVex(info, vexW(info, reg.is64(), mem.operandSize == 8), reg.extBit(), x, b, vvvv, reg.size == 32);
    emitModRmSib(reg.low3(), mem, extraBytes);
}

// The reg field carries the opcode digit, so there is no first register: R is 0, and an opcode
// that takes W from that register gets 0.
void emitVexDigitR(uint32_t info, int digit, int vvvv, EmitterReg rm) {
    bool w;
    if (info & kSimdWFromRm)
        w = rm.is64();
    else if (info & kSimdWFromReg)
        w = false;
    else
        w = (info & kSimdWAlways) != 0;
    writeVex(info, w, 0, 0, rm.extBit(), vvvv, rm.size == 32);
    emitModRmDigitR(digit, rm);
}

// ---------------------------------------------------------------------------------------------------------
// ModRM, SIB and displacement

void emitModRmRR(EmitterReg reg, EmitterReg rm) {
    // Mod 3 selects a register operand. Fields 1 and 3 give 0xCB; the fourth bit of each register
    // travels in REX or VEX.
    emitU8(static_cast<uint8_t>(0xC0 | reg.low3() << 3 | rm.low3()));
}

void emitModRmDigitR(int digit, EmitterReg rm) {
    emitU8(static_cast<uint8_t>(0xC0 | (digit & 7) << 3 | rm.low3()));
}

// The prefix must already be written from the same operand, since only the low three bits of each
// register are encoded here. extraBytes matters only to the absolute form.
void emitModRmSib(int regField, const EmitterMemRef& mem, int extraBytes) {
    regField &= 7;
    const int64_t disp = mem.displacement;
    // 127 takes one byte and 128 takes four. Beside a register the displacement must fit a signed
    // 32-bit value, as only its low four bytes are written.
    int width = disp == 0 ? 0 : fitsInt8(disp) ? 1 : 4;
    // Both lambdas capture width by reference because the RBP and R13 cases below raise it after
    // this point.
    const auto mod = [&width] { return width == 0 ? 0 : width == 1 ? 1 : 2; };
    const auto writeDisp = [&width, disp] {
        if (width == 1)
            emitU8(static_cast<uint8_t>(disp));
        else if (width == 4)
            emitU32(static_cast<uint32_t>(disp));
    };

    if (mem.index.isEmpty()) {
        emitAbsoluteAddress(regField, static_cast<uint64_t>(disp), extraBytes);
        return;
    }
    if (mem.isSingleRegister()) {
        const int r = mem.index.low3();
        // RSP and R12 share low bits 4, which in rm announce a SIB byte. The SIB value 0x24 says
        // base 4 and no index.
        if (r == 4) {
            emitU8(static_cast<uint8_t>(mod() << 6 | regField << 3 | 4));
            emitU8(0x24);
        } else {
            if (r == 5 && width == 0) width = 1;  // [rbp] and [r13] exist only with a displacement
            emitU8(static_cast<uint8_t>(mod() << 6 | regField << 3 | r));
        }
        writeDisp();
        return;
    }
    // With mod 0, SIB base 5 means no base and a 32-bit displacement, so four bytes follow even
    // for zero. For rcx * 4 the SIB byte is 0x8D.
    if (mem.base.isEmpty()) {
        emitU8(static_cast<uint8_t>(regField << 3 | 4));
        emitU8(static_cast<uint8_t>(mem.scale << 6 | mem.index.low3() << 3 | 5));
        emitU32(static_cast<uint32_t>(disp));
        return;
    }
    // The same rule would make a base of RBP or R13 vanish under mod 0, so a zero displacement
    // byte is added.
    if (mem.base.low3() == 5 && width == 0) width = 1;
    emitU8(static_cast<uint8_t>(mod() << 6 | regField << 3 | 4));
    emitU8(static_cast<uint8_t>(mem.scale << 6 | mem.index.low3() << 3 | mem.base.low3()));
    writeDisp();
}

void emitModRmSibReg(EmitterReg reg, const EmitterMemRef& mem, int extraBytes) {
    emitModRmSib(reg.low3(), mem, extraBytes);
}

// Tries the forms from short to long: RBX with one byte, RIP with four, RBX with four, and last a
// plain 32-bit address, which costs an extra SIB byte.
void emitAbsoluteAddress(int regField, uint64_t address, int extraBytes) {
    regField &= 7;
    const uint64_t base = t_baseAddress;
    const int64_t fromBase = distance(address, base);
    if (base != 0 && fitsInt8(fromBase)) {
        emitU8(static_cast<uint8_t>(0x40 | regField << 3 | 3));
        emitU8(static_cast<uint8_t>(fromBase));
        return;
    }
    // RIP counts from the end of the instruction: one ModRM byte, four displacement bytes and the
    // immediate. With a 4-byte immediate the distance starts 9 bytes past the write pointer. Such
    // code reaches its target only from the place it was written for.
    const int64_t fromRip = distance(address, writeAddress() + 5 + extraBytes);
    if (fitsInt32(fromRip)) {
        emitU8(static_cast<uint8_t>(regField << 3 | 5));
        emitU32(static_cast<uint32_t>(fromRip));
        return;
    }
    if (base != 0 && fitsInt32(fromBase)) {
        emitU8(static_cast<uint8_t>(0x80 | regField << 3 | 3));
        emitU32(static_cast<uint32_t>(fromBase));
        return;
    }
    // A disp32 is sign-extended by the processor: only addresses in the low or the top 2 GiB are exact.
    if (!fitsInt32(static_cast<int64_t>(address))) {
        const std::string message = fmt::format(
            "address {:#x} is out of reach of the code and the base address; use emitLoadFarAddress or "
            "emitFarAddressOperand",
            address);
        ReportAssertionFailure("common/emitter/EmitterCore", __LINE__, "emitAbsoluteAddress", message.c_str());
    }
    emitU8(static_cast<uint8_t>(regField << 3 | 4));
    // In 64-bit mode mod 0 with rm 5 is RIP-relative, so a plain address needs this SIB byte,
    // which names neither base nor index.
    emitU8(0x25);
    emitU32(static_cast<uint32_t>(address));
}

// ---------------------------------------------------------------------------------------------------------
// Core instructions

void emitPush(EmitterReg reg) {
    // PUSH is 64 bits wide without REX.W, so only R8 to R15 need a prefix, for the B bit; R12
    // becomes 41 54.
    if (reg.extBit()) emitU8(0x41);
    emitU8(static_cast<uint8_t>(0x50 | reg.low3()));
}

void emitPop(EmitterReg reg) {
    if (reg.extBit()) emitU8(0x41);
    emitU8(static_cast<uint8_t>(0x58 | reg.low3()));
}

void emitRet() {
    emitU8(0xC3);
}

// INC and DEC leave the carry flag as it was, unlike ADD or SUB with 1.
void emitIncDec(bool isDec, EmitterReg reg) {
    if (reg.size == 2) emitU8(0x66);
    emitRexR(reg);
    emitU8(reg.size == 1 ? 0xFE : 0xFF);
    emitModRmDigitR(isDec ? 1 : 0, reg);
}

void emitTestRegImm(EmitterReg reg, int32_t imm) {
    if (reg.size == 2) emitU8(0x66);
    emitRexR(reg);
    // The accumulator has an opcode of its own without ModRM, one byte shorter. TEST has no
    // sign-extended byte immediate, so wider sizes carry a full immediate, four bytes even for 64
    // bits.
    if (reg.id == 0) {
        emitU8(reg.size == 1 ? 0xA8 : 0xA9);
    } else {
        emitU8(reg.size == 1 ? 0xF6 : 0xF7);
        emitModRmDigitR(0, reg);
    }
    emitImmediate(reg.size == 1 ? 1 : reg.size == 2 ? 2 : 4, imm);
}

void emitTestMemImm(const EmitterMemRef& mem, int32_t imm) {
    // The size has to be known before the address is written, because a RIP-relative displacement
    // counts the immediate behind it.
    const int immBytes = mem.operandSize == 1 ? 1 : mem.operandSize == 2 ? 2 : 4;
    if (mem.operandSize == 2) emitU8(0x66);
    emitRexM(mem);
    emitU8(mem.operandSize == 1 ? 0xF6 : 0xF7);
    emitModRmSib(0, mem, immBytes);
    emitImmediate(immBytes, imm);
}

// Replaces LEA with moves, adds and shifts where the operand allows. ADD and SHL change the flags,
// so preserveFlags shuts out those branches and also keeps emitMovImm64 from using XOR.
void emitLea(EmitterReg reg, const EmitterMemRef& mem, bool preserveFlags) {
    const int64_t disp = mem.displacement;
    const bool flagsFree = !preserveFlags;
    if (mem.isAbsolute() && (fitsInt32(disp) || fitsUint32(static_cast<uint64_t>(disp)))) {
        emitMovImm64(reg, static_cast<uint64_t>(disp), preserveFlags);
        return;
    }
    if (mem.isSingleRegister() && disp == 0) {
        emitMov(reg, mem.index.withSize(reg.size));
        return;
    }
    if (mem.isSingleRegister() && fitsInt32(disp) && flagsFree) {
        emitMov(reg, mem.index.withSize(reg.size));
        emitAlu(AluOp::Add, reg, static_cast<int32_t>(disp));
        return;
    }
    // LEA without a base would carry four zero displacement bytes. The scale is already the shift
    // count: rcx * 8 becomes a move and a shift by 3.
    if (!mem.index.isEmpty() && mem.base.isEmpty() && disp == 0 && flagsFree) {
        emitMov(reg, mem.index.withSize(reg.size));
        emitShift(ShiftOp::Shl, reg, static_cast<uint8_t>(mem.scale));
        return;
    }
    // RSP in both fields stands for RSP once, so it must not reach the branch below that adds base
    // and index.
    if (isRsp(mem.base) && isRsp(mem.index) && fitsInt32(disp) && (disp == 0 || flagsFree)) {
        emitMov(reg, rsp.withSize(reg.size));
        if (disp != 0) emitAlu(AluOp::Add, reg, static_cast<int32_t>(disp));
        return;
    }
    if (!mem.base.isEmpty() && !mem.index.isEmpty() && mem.scale == 0 && disp == 0 && flagsFree) {
        // The sum is symmetric; moving the base first would destroy a destination that is the index.
        if (reg.id == mem.index.id) {
            emitAlu(AluOp::Add, reg, mem.base.withSize(reg.size));
        } else {
            // If the destination is already the base, emitMov writes nothing and only the ADD
            // remains.
            emitMov(reg, mem.base.withSize(reg.size));
            emitAlu(AluOp::Add, reg, mem.index.withSize(reg.size));
        }
        return;
    }
    if (reg.size == 2) emitU8(0x66);
    // Size 0 keeps an 8-byte operand size from setting W, so the destination alone decides the
    // width.
    const EmitterMemRef unsized = mem.sized(0);
    emitRexRM(reg, unsized);
    emitU8(0x8D);
    emitModRmSib(reg.low3(), unsized, 0);
}

void emitLoadFarAddress(EmitterReg reg, uint64_t address) {
    const uint64_t base = t_baseAddress;
    // The 7 bytes are REX, opcode, ModRM and the 32-bit displacement of a 64-bit LEA.
    const bool ripReaches = fitsInt32(distance(address, writeAddress() + 7));
    const bool baseReaches = base != 0 && fitsInt32(distance(address, base));
    const bool isRbx = reg.id == rbx.id;
    if (!ripReaches && (base == 0 || isRbx || !baseReaches)) {
        emitMovImm64(reg, address);
        return;
    }
    // RBX must not be used to compute itself.
    if (isRbx) t_baseAddress = 0;
    emitLea(reg, EmitterMemRef::absolute(address), false);
    t_baseAddress = base;
}

// Emits code only when neither a displacement nor RBX reaches the address, and then overwrites
// scratch, so expr must not use scratch. It must also leave one register place free for RBX or
// scratch.
EmitterAddress emitFarAddressOperand(EmitterReg scratch, uint64_t address, EmitterAddress expr) {
    if (fitsInt32(static_cast<int64_t>(address))) return expr + static_cast<int64_t>(address);
    const uint64_t base = t_baseAddress;
    if (base != 0 && fitsInt32(distance(address, base))) return (expr + rbx) + distance(address, base);
    emitLoadFarAddress(scratch, address);
    return expr + scratch;
}
