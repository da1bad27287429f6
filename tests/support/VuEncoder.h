#pragma once

// An encoder of VU micro instructions for tests and benchmarks: one function per instruction, named by its
// mnemonic, returning the 32-bit word. Operands come in assembler order (destination first): add(kXyzw, 1, 2, 3)
// is ADD.xyzw VF1, VF2, VF3; lq(kXyzw, 4, 2, 5) is LQ.xyzw VF4, 5(VI2). Register numbers are VF or VI numbers.
// A program is a list of Pairs (upper and lower word) written to micro memory with writeProgram().

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace vuasm {

// dest masks
inline constexpr uint32_t kX = 8, kY = 4, kZ = 2, kW = 1, kXy = kX | kY, kXz = kX | kZ, kXw = kX | kW, kXyz = 14,
                          kXyzw = 15;
// One component: a broadcast lane, or the fsf/ftf selector of the division, EFU and transfer forms.
enum Field : uint32_t { kFieldX = 0, kFieldY = 1, kFieldZ = 2, kFieldW = 3 };

// Control bits of the upper word. With kIBit the lower word is the I register's new value (floatBits).
inline constexpr uint32_t kIBit = 1u << 31, kEBit = 1u << 30, kMBit = 1u << 29, kDBit = 1u << 28, kTBit = 1u << 27;

inline constexpr uint32_t kNopLower = 0x8000'033C;  // MOVE with no dest, VF0 to VF0
inline constexpr uint32_t kNopUpper = 0x0000'02FF;

struct Pair {
    uint32_t upper = kNopUpper;
    uint32_t lower = kNopLower;
};

constexpr uint32_t floatBits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// Each pair is 8 bytes: the lower word first, then the upper word.
inline void writeProgram(uint8_t* microMem, std::span<const Pair> program, uint32_t firstPair = 0) {
    for (size_t i = 0; i < program.size(); ++i) {
        uint8_t* at = microMem + (firstPair + i) * 8;
        std::memcpy(at, &program[i].lower, 4);
        std::memcpy(at + 4, &program[i].upper, 4);
    }
}

namespace detail {
constexpr uint32_t fields(uint32_t dest, uint32_t ft, uint32_t fs, uint32_t fd) {
    return ((dest & 15) << 21) | ((ft & 31) << 16) | ((fs & 31) << 11) | ((fd & 31) << 6);
}
constexpr uint32_t upper(uint32_t opcode, uint32_t dest, uint32_t ft, uint32_t fs, uint32_t fd) {
    return fields(dest, ft, fs, fd) | (opcode & 63);
}
// Upper opcodes 0x3C-0x3F: `row` in bits 10-6; the broadcast forms take the lane as the table (0x3C + bc).
constexpr uint32_t upperSecond(uint32_t table, uint32_t row, uint32_t dest, uint32_t ft, uint32_t fs) {
    return fields(dest, ft, fs, row) | (0x3C + (table & 3));
}
constexpr uint32_t lower(uint32_t opcode, uint32_t low25) {
    return (opcode << 25) | (low25 & 0x1FF'FFFF);
}
// Lower opcode 0x40 with a second-level opcode in bits 5-0.
constexpr uint32_t lowerSecond(uint32_t op, uint32_t dest, uint32_t ft, uint32_t fs, uint32_t fd) {
    return lower(0x40, fields(dest, ft, fs, fd) | (op & 63));
}
// Lower third level: second-level opcode 0x3C + table, `row` in bits 10-6.
constexpr uint32_t lowerThird(uint32_t table, uint32_t row, uint32_t dest, uint32_t ft, uint32_t fs) {
    return lowerSecond(0x3C + (table & 3), dest, ft, fs, row);
}
constexpr uint32_t imm11(int32_t value) {
    return static_cast<uint32_t>(value) & 0x7FF;
}
// imm15 bits 14-11 sit in the dest field (bits 24-21).
constexpr uint32_t imm15(uint32_t value) {
    return ((value & 0x7800) << 10) | (value & 0x7FF);
}
// imm12 bit 11 sits in bit 21.
constexpr uint32_t imm12(uint32_t value) {
    return ((value & 0x800) << 10) | (value & 0x7FF);
}
// fsf in bits 22-21, ftf in bits 24-23.
constexpr uint32_t selectors(uint32_t fsf, uint32_t ftf) {
    return (((ftf & 3) << 2) | (fsf & 3)) << 21;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Upper instructions

// fd = fs op ft
constexpr uint32_t add(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x28, dest, ft, fs, fd);
}
constexpr uint32_t madd(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x29, dest, ft, fs, fd);
}
constexpr uint32_t mul(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x2A, dest, ft, fs, fd);
}
constexpr uint32_t max(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x2B, dest, ft, fs, fd);
}
constexpr uint32_t sub(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x2C, dest, ft, fs, fd);
}
constexpr uint32_t msub(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x2D, dest, ft, fs, fd);
}
constexpr uint32_t mini(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x2F, dest, ft, fs, fd);
}
// OPMSUB.xyz fd, fs, ft
constexpr uint32_t opmsub(uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x2E, kXyz, ft, fs, fd);
}

// fd = fs op ft.bc
constexpr uint32_t addBc(Field bc, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x00 + bc, dest, ft, fs, fd);
}
constexpr uint32_t subBc(Field bc, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x04 + bc, dest, ft, fs, fd);
}
constexpr uint32_t maddBc(Field bc, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x08 + bc, dest, ft, fs, fd);
}
constexpr uint32_t msubBc(Field bc, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x0C + bc, dest, ft, fs, fd);
}
constexpr uint32_t maxBc(Field bc, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x10 + bc, dest, ft, fs, fd);
}
constexpr uint32_t miniBc(Field bc, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x14 + bc, dest, ft, fs, fd);
}
constexpr uint32_t mulBc(Field bc, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return detail::upper(0x18 + bc, dest, ft, fs, fd);
}

// fd = fs op I / Q
constexpr uint32_t mulq(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x1C, dest, 0, fs, fd);
}
constexpr uint32_t maxi(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x1D, dest, 0, fs, fd);
}
constexpr uint32_t muli(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x1E, dest, 0, fs, fd);
}
constexpr uint32_t minii(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x1F, dest, 0, fs, fd);
}
constexpr uint32_t addq(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x20, dest, 0, fs, fd);
}
constexpr uint32_t maddq(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x21, dest, 0, fs, fd);
}
constexpr uint32_t addi(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x22, dest, 0, fs, fd);
}
constexpr uint32_t maddi(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x23, dest, 0, fs, fd);
}
constexpr uint32_t subq(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x24, dest, 0, fs, fd);
}
constexpr uint32_t msubq(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x25, dest, 0, fs, fd);
}
constexpr uint32_t subi(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x26, dest, 0, fs, fd);
}
constexpr uint32_t msubi(uint32_t dest, uint32_t fd, uint32_t fs) {
    return detail::upper(0x27, dest, 0, fs, fd);
}

// ACC = fs op ft / ft.bc / I / Q
constexpr uint32_t adda(uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(0, 0x0A, dest, ft, fs);
}
constexpr uint32_t madda(uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(1, 0x0A, dest, ft, fs);
}
constexpr uint32_t mula(uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(2, 0x0A, dest, ft, fs);
}
constexpr uint32_t suba(uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(0, 0x0B, dest, ft, fs);
}
constexpr uint32_t msuba(uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(1, 0x0B, dest, ft, fs);
}
constexpr uint32_t opmula(uint32_t fs, uint32_t ft) {
    return detail::upperSecond(2, 0x0B, kXyz, ft, fs);
}
constexpr uint32_t addaBc(Field bc, uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(bc, 0x00, dest, ft, fs);
}
constexpr uint32_t subaBc(Field bc, uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(bc, 0x01, dest, ft, fs);
}
constexpr uint32_t maddaBc(Field bc, uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(bc, 0x02, dest, ft, fs);
}
constexpr uint32_t msubaBc(Field bc, uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(bc, 0x03, dest, ft, fs);
}
constexpr uint32_t mulaBc(Field bc, uint32_t dest, uint32_t fs, uint32_t ft) {
    return detail::upperSecond(bc, 0x06, dest, ft, fs);
}
constexpr uint32_t mulaq(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(0, 0x07, dest, 0, fs);
}
constexpr uint32_t mulai(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(2, 0x07, dest, 0, fs);
}
constexpr uint32_t addaq(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(0, 0x08, dest, 0, fs);
}
constexpr uint32_t maddaq(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(1, 0x08, dest, 0, fs);
}
constexpr uint32_t addai(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(2, 0x08, dest, 0, fs);
}
constexpr uint32_t maddai(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(3, 0x08, dest, 0, fs);
}
constexpr uint32_t subaq(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(0, 0x09, dest, 0, fs);
}
constexpr uint32_t msubaq(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(1, 0x09, dest, 0, fs);
}
constexpr uint32_t subai(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(2, 0x09, dest, 0, fs);
}
constexpr uint32_t msubai(uint32_t dest, uint32_t fs) {
    return detail::upperSecond(3, 0x09, dest, 0, fs);
}

// ft = conversion of fs; scale is the fixed-point shift 0, 4, 12 or 15.
constexpr uint32_t scaleTable(uint32_t scale) {
    return scale == 0 ? 0 : scale == 4 ? 1 : scale == 12 ? 2 : 3;
}
constexpr uint32_t itof(uint32_t scale, uint32_t dest, uint32_t ft, uint32_t fs) {
    return detail::upperSecond(scaleTable(scale), 0x04, dest, ft, fs);
}
constexpr uint32_t ftoi(uint32_t scale, uint32_t dest, uint32_t ft, uint32_t fs) {
    return detail::upperSecond(scaleTable(scale), 0x05, dest, ft, fs);
}
constexpr uint32_t abs(uint32_t dest, uint32_t ft, uint32_t fs) {
    return detail::upperSecond(1, 0x07, dest, ft, fs);
}
// CLIP.xyz fs, ft.w
constexpr uint32_t clip(uint32_t fs, uint32_t ft) {
    return detail::upperSecond(3, 0x07, kXyz, ft, fs);
}
constexpr uint32_t nop() {
    return kNopUpper;
}

// ---------------------------------------------------------------------------------------------------------
// Lower instructions

// Loads and stores: LQ.dest ft, imm(VIis); SQ.dest fs, imm(VIit); LQI.dest ft, (VIis++); SQD.dest fs, (--VIit).
constexpr uint32_t lq(uint32_t dest, uint32_t ft, uint32_t is, int32_t imm) {
    return detail::lower(0x00, detail::fields(dest, ft, is, 0) | detail::imm11(imm));
}
constexpr uint32_t sq(uint32_t dest, uint32_t fs, uint32_t it, int32_t imm) {
    return detail::lower(0x01, detail::fields(dest, it, fs, 0) | detail::imm11(imm));
}
constexpr uint32_t lqi(uint32_t dest, uint32_t ft, uint32_t is) {
    return detail::lowerThird(0, 0x0D, dest, ft, is);
}
constexpr uint32_t sqi(uint32_t dest, uint32_t fs, uint32_t it) {
    return detail::lowerThird(1, 0x0D, dest, it, fs);
}
constexpr uint32_t lqd(uint32_t dest, uint32_t ft, uint32_t is) {
    return detail::lowerThird(2, 0x0D, dest, ft, is);
}
constexpr uint32_t sqd(uint32_t dest, uint32_t fs, uint32_t it) {
    return detail::lowerThird(3, 0x0D, dest, it, fs);
}
// ILW.dest it, imm(VIis); ISW.dest it, imm(VIis); ILWR.dest it, (VIis); ISWR.dest it, (VIis).
constexpr uint32_t ilw(uint32_t dest, uint32_t it, uint32_t is, int32_t imm) {
    return detail::lower(0x04, detail::fields(dest, it, is, 0) | detail::imm11(imm));
}
constexpr uint32_t isw(uint32_t dest, uint32_t it, uint32_t is, int32_t imm) {
    return detail::lower(0x05, detail::fields(dest, it, is, 0) | detail::imm11(imm));
}
constexpr uint32_t ilwr(uint32_t dest, uint32_t it, uint32_t is) {
    return detail::lowerThird(2, 0x0F, dest, it, is);
}
constexpr uint32_t iswr(uint32_t dest, uint32_t it, uint32_t is) {
    return detail::lowerThird(3, 0x0F, dest, it, is);
}

// Integer arithmetic: IADD id, is, it; IADDI it, is, imm5; IADDIU it, is, imm15.
constexpr uint32_t iadd(uint32_t id, uint32_t is, uint32_t it) {
    return detail::lowerSecond(0x30, 0, it, is, id);
}
constexpr uint32_t isub(uint32_t id, uint32_t is, uint32_t it) {
    return detail::lowerSecond(0x31, 0, it, is, id);
}
constexpr uint32_t iaddi(uint32_t it, uint32_t is, int32_t imm5) {
    return detail::lowerSecond(0x32, 0, it, is, static_cast<uint32_t>(imm5) & 31);
}
constexpr uint32_t iand(uint32_t id, uint32_t is, uint32_t it) {
    return detail::lowerSecond(0x34, 0, it, is, id);
}
constexpr uint32_t ior(uint32_t id, uint32_t is, uint32_t it) {
    return detail::lowerSecond(0x35, 0, it, is, id);
}
constexpr uint32_t iaddiu(uint32_t it, uint32_t is, uint32_t imm) {
    return detail::lower(0x08, detail::fields(0, it, is, 0) | detail::imm15(imm));
}
constexpr uint32_t isubiu(uint32_t it, uint32_t is, uint32_t imm) {
    return detail::lower(0x09, detail::fields(0, it, is, 0) | detail::imm15(imm));
}

// Moves: MOVE.dest ft, fs; MR32.dest ft, fs; MFIR.dest ft, is; MTIR it, fs.fsf; MFP.dest ft, P.
constexpr uint32_t move(uint32_t dest, uint32_t ft, uint32_t fs) {
    return detail::lowerThird(0, 0x0C, dest, ft, fs);
}
constexpr uint32_t mr32(uint32_t dest, uint32_t ft, uint32_t fs) {
    return detail::lowerThird(1, 0x0C, dest, ft, fs);
}
constexpr uint32_t mtir(uint32_t it, uint32_t fs, Field fsf) {
    return detail::lowerThird(0, 0x0F, 0, it, fs) | detail::selectors(fsf, 0);
}
constexpr uint32_t mfir(uint32_t dest, uint32_t ft, uint32_t is) {
    return detail::lowerThird(1, 0x0F, dest, ft, is);
}
constexpr uint32_t mfp(uint32_t dest, uint32_t ft) {
    return detail::lowerThird(0, 0x19, dest, ft, 0);
}

// The random-number register: RNEXT.dest ft, R; RGET.dest ft, R; RINIT R, fs.fsf; RXOR R, fs.fsf.
constexpr uint32_t rnext(uint32_t dest, uint32_t ft) {
    return detail::lowerThird(0, 0x10, dest, ft, 0);
}
constexpr uint32_t rget(uint32_t dest, uint32_t ft) {
    return detail::lowerThird(1, 0x10, dest, ft, 0);
}
constexpr uint32_t rinit(uint32_t fs, Field fsf) {
    return detail::lowerThird(2, 0x10, 0, 0, fs) | detail::selectors(fsf, 0);
}
constexpr uint32_t rxor(uint32_t fs, Field fsf) {
    return detail::lowerThird(3, 0x10, 0, 0, fs) | detail::selectors(fsf, 0);
}

// Division unit: DIV Q, fs.fsf, ft.ftf; SQRT Q, ft.ftf; RSQRT Q, fs.fsf, ft.ftf.
constexpr uint32_t div(uint32_t fs, Field fsf, uint32_t ft, Field ftf) {
    return detail::lowerThird(0, 0x0E, 0, ft, fs) | detail::selectors(fsf, ftf);
}
constexpr uint32_t sqrt(uint32_t ft, Field ftf) {
    return detail::lowerThird(1, 0x0E, 0, ft, 0) | detail::selectors(0, ftf);
}
constexpr uint32_t rsqrt(uint32_t fs, Field fsf, uint32_t ft, Field ftf) {
    return detail::lowerThird(2, 0x0E, 0, ft, fs) | detail::selectors(fsf, ftf);
}
constexpr uint32_t waitq() {
    return detail::lowerThird(3, 0x0E, 0, 0, 0);
}

// EFU: the vector forms read fs (dest as the assembler writes it), the scalar forms fs.fsf.
constexpr uint32_t esadd(uint32_t fs) {
    return detail::lowerThird(0, 0x1C, kXyz, 0, fs);
}
constexpr uint32_t ersadd(uint32_t fs) {
    return detail::lowerThird(1, 0x1C, kXyz, 0, fs);
}
constexpr uint32_t eleng(uint32_t fs) {
    return detail::lowerThird(2, 0x1C, kXyz, 0, fs);
}
constexpr uint32_t erleng(uint32_t fs) {
    return detail::lowerThird(3, 0x1C, kXyz, 0, fs);
}
constexpr uint32_t eatanxy(uint32_t fs) {
    return detail::lowerThird(0, 0x1D, kXy, 0, fs);
}
constexpr uint32_t eatanxz(uint32_t fs) {
    return detail::lowerThird(1, 0x1D, kXz, 0, fs);
}
constexpr uint32_t esum(uint32_t fs) {
    return detail::lowerThird(2, 0x1D, kXyzw, 0, fs);
}
constexpr uint32_t esqrt(uint32_t fs, Field fsf) {
    return detail::lowerThird(0, 0x1E, 0, 0, fs) | detail::selectors(fsf, 0);
}
constexpr uint32_t ersqrt(uint32_t fs, Field fsf) {
    return detail::lowerThird(1, 0x1E, 0, 0, fs) | detail::selectors(fsf, 0);
}
constexpr uint32_t ercpr(uint32_t fs, Field fsf) {
    return detail::lowerThird(2, 0x1E, 0, 0, fs) | detail::selectors(fsf, 0);
}
constexpr uint32_t waitp() {
    return detail::lowerThird(3, 0x1E, 0, 0, 0);
}
constexpr uint32_t esin(uint32_t fs, Field fsf) {
    return detail::lowerThird(0, 0x1F, 0, 0, fs) | detail::selectors(fsf, 0);
}
constexpr uint32_t eatan(uint32_t fs, Field fsf) {
    return detail::lowerThird(1, 0x1F, 0, 0, fs) | detail::selectors(fsf, 0);
}
constexpr uint32_t eexp(uint32_t fs, Field fsf) {
    return detail::lowerThird(2, 0x1F, 0, 0, fs) | detail::selectors(fsf, 0);
}

// Flags: the clip tests answer in VI1; FSAND it, imm12; FMAND it, is; FCGET it.
constexpr uint32_t fceq(uint32_t imm24) {
    return detail::lower(0x10, imm24 & 0xFF'FFFF);
}
constexpr uint32_t fcset(uint32_t imm24) {
    return detail::lower(0x11, imm24 & 0xFF'FFFF);
}
constexpr uint32_t fcand(uint32_t imm24) {
    return detail::lower(0x12, imm24 & 0xFF'FFFF);
}
constexpr uint32_t fcor(uint32_t imm24) {
    return detail::lower(0x13, imm24 & 0xFF'FFFF);
}
constexpr uint32_t fseq(uint32_t it, uint32_t imm) {
    return detail::lower(0x14, detail::fields(0, it, 0, 0) | detail::imm12(imm));
}
constexpr uint32_t fsset(uint32_t imm) {
    return detail::lower(0x15, detail::imm12(imm));
}
constexpr uint32_t fsand(uint32_t it, uint32_t imm) {
    return detail::lower(0x16, detail::fields(0, it, 0, 0) | detail::imm12(imm));
}
constexpr uint32_t fsor(uint32_t it, uint32_t imm) {
    return detail::lower(0x17, detail::fields(0, it, 0, 0) | detail::imm12(imm));
}
constexpr uint32_t fmeq(uint32_t it, uint32_t is) {
    return detail::lower(0x18, detail::fields(0, it, is, 0));
}
constexpr uint32_t fmand(uint32_t it, uint32_t is) {
    return detail::lower(0x1A, detail::fields(0, it, is, 0));
}
constexpr uint32_t fmor(uint32_t it, uint32_t is) {
    return detail::lower(0x1B, detail::fields(0, it, is, 0));
}
constexpr uint32_t fcget(uint32_t it) {
    return detail::lower(0x1C, detail::fields(0, it, 0, 0));
}

// Branches, offsets in instruction pairs from the delay slot: B imm; BAL it, imm; JR is; JALR it, is;
// IBEQ it, is, imm; IBLTZ is, imm.
constexpr uint32_t b(int32_t imm) {
    return detail::lower(0x20, detail::imm11(imm));
}
constexpr uint32_t bal(uint32_t it, int32_t imm) {
    return detail::lower(0x21, detail::fields(0, it, 0, 0) | detail::imm11(imm));
}
constexpr uint32_t jr(uint32_t is) {
    return detail::lower(0x24, detail::fields(0, 0, is, 0));
}
constexpr uint32_t jalr(uint32_t it, uint32_t is) {
    return detail::lower(0x25, detail::fields(0, it, is, 0));
}
constexpr uint32_t ibeq(uint32_t it, uint32_t is, int32_t imm) {
    return detail::lower(0x28, detail::fields(0, it, is, 0) | detail::imm11(imm));
}
constexpr uint32_t ibne(uint32_t it, uint32_t is, int32_t imm) {
    return detail::lower(0x29, detail::fields(0, it, is, 0) | detail::imm11(imm));
}
constexpr uint32_t ibltz(uint32_t is, int32_t imm) {
    return detail::lower(0x2C, detail::fields(0, 0, is, 0) | detail::imm11(imm));
}
constexpr uint32_t ibgtz(uint32_t is, int32_t imm) {
    return detail::lower(0x2D, detail::fields(0, 0, is, 0) | detail::imm11(imm));
}
constexpr uint32_t iblez(uint32_t is, int32_t imm) {
    return detail::lower(0x2E, detail::fields(0, 0, is, 0) | detail::imm11(imm));
}
constexpr uint32_t ibgez(uint32_t is, int32_t imm) {
    return detail::lower(0x2F, detail::fields(0, 0, is, 0) | detail::imm11(imm));
}

// VIF transfers and the GS kick: XTOP it; XITOP it; XGKICK is.
constexpr uint32_t xtop(uint32_t it) {
    return detail::lowerThird(0, 0x1A, 0, it, 0);
}
constexpr uint32_t xitop(uint32_t it) {
    return detail::lowerThird(1, 0x1A, 0, it, 0);
}
constexpr uint32_t xgkick(uint32_t is) {
    return detail::lowerThird(0, 0x1B, 0, 0, is);
}
constexpr uint32_t lowerNop() {
    return kNopLower;
}

static_assert(add(kXyzw, 1, 2, 3) == 0x01E3'1068);
static_assert(move(0, 0, 0) == kNopLower);
static_assert(detail::upperSecond(3, 0x0B, 0, 0, 0) == kNopUpper);

}  // namespace vuasm
