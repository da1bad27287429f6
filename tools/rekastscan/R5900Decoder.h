#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The R5900 (PS2 EE) instruction decoder: instruction identity, the descriptor properties the
// analyzer asks for, and the disassembly text. Covers the base MIPS III set of the R5900, its
// pipeline-1 and MMI0-MMI3 forms, LQ/SQ, COP0, COP1 (single precision) and COP2 macro mode.
namespace rekast::r5900 {

// The encodings the decoder's tables are indexed by, for code that tests instruction words by
// number: primary opcodes (bits 31-26), SPECIAL function codes (bits 5-0), REGIMM codes (bits
// 20-16) and the registers the calling convention fixes.
namespace encoding {
constexpr uint32_t kOpSpecial = 0, kOpRegimm = 1, kOpJ = 2, kOpJal = 3, kOpBeq = 4, kOpBne = 5, kOpBlez = 6,
                   kOpBgtz = 7, kOpAddi = 8, kOpAddiu = 9, kOpSlti = 10, kOpSltiu = 11, kOpAndi = 12, kOpOri = 13,
                   kOpXori = 14, kOpLui = 15, kOpBeql = 20, kOpBnel = 21, kOpBlezl = 22, kOpBgtzl = 23, kOpDaddi = 24,
                   kOpDaddiu = 25, kOpLdl = 26, kOpLdr = 27, kOpMmi = 28, kOpLq = 30, kOpSq = 31, kOpLb = 32,
                   kOpLh = 33, kOpLwl = 34, kOpLw = 35, kOpLbu = 36, kOpLhu = 37, kOpLwr = 38, kOpLwu = 39, kOpSw = 43,
                   kOpLl = 48, kOpLld = 52, kOpLd = 55, kOpSd = 63;
constexpr uint32_t kFunctSll = 0x00, kFunctJr = 0x08, kFunctJalr = 0x09, kFunctAddu = 0x21, kFunctOr = 0x25,
                   kFunctDaddu = 0x2D;
constexpr uint32_t kRegimmBltz = 0, kRegimmBgez = 1, kRegimmBltzl = 2, kRegimmBgezl = 3, kRegimmBltzal = 16,
                   kRegimmBgezal = 17, kRegimmBltzall = 18, kRegimmBgezall = 19;
constexpr uint32_t kRegisterZero = 0, kRegisterA0 = 4, kRegisterA3 = 7, kRegisterSp = 29, kRegisterRa = 31;
}  // namespace encoding

// Operand layout of an instruction, used for its text only.
enum class Operands : uint8_t {
    None,
    RdRsRt,
    RdRtRs,
    RdRtSa,
    RdRt,
    RdRs,
    RsRt,
    Rd,
    Rs,
    RtRsImm,   // signed immediate
    RtRsUImm,  // unsigned immediate
    RtImm,     // LUI
    RsImm,     // trap-immediate forms, MTSAB/MTSAH
    RtMem,     // rt, offset(base)
    FtMem,     // $fN, offset(base)
    VfMem,     // $vfN, offset(base)
    CacheMem,  // op, offset(base)
    RsRtBranch,
    RsBranch,
    Branch,
    Jump,
    Code,  // SYSCALL, BREAK
    RtCop0,
    RtFs,
    FdFsFt,
    FdFs,
    FsFt,
    RtVf,  // QMFC2/QMTC2
    RtVi,  // CFC2/CTC2
    VuFdFsFt,
    VuFdFsFtBc,
    VuFdFsQ,
    VuFdFsI,
    VuAccFsFt,
    VuAccFsFtBc,
    VuAccFsQ,
    VuAccFsI,
    VuFtFs,
    VuIdIsIt,
    VuItIsImm5,
    VuImm15,
    VuClip,
    VuDiv,
    VuSqrt,
    VuMtir,
    VuMfir,
    VuIlwr,
    VuLqi,
    VuSqi,
    VuLqd,
    VuSqd,
    VuRnext,
    VuRinit,
};

// Descriptor properties.
enum Property : uint32_t {
    kIsBranch = 1u << 0,
    kIsJump = 1u << 1,
    kDoesLoad = 1u << 2,
    kDoesStore = 1u << 3,
    kDoesLink = 1u << 4,
    kIsTrap = 1u << 5,
    kModifiesRs = 1u << 6,
    kModifiesRt = 1u << 7,
    kModifiesRd = 1u << 8,
    kModifiesFs = 1u << 9,
    kModifiesFt = 1u << 10,
    kModifiesFd = 1u << 11,
    kModifiesHi = 1u << 12,
    kModifiesLo = 1u << 13,
    kIsLikely = 1u << 14,
    kHasDest = 1u << 15,  // VU0 macro instruction with an x/y/z/w destination mask
};

struct Descriptor {
    std::string_view mnemonic;  // empty for an unknown encoding
    Operands operands = Operands::None;
    uint32_t properties = 0;
};

class Instruction {
public:
    Instruction(uint32_t word, uint32_t address);

    bool isValid() const { return !m_descriptor->mnemonic.empty(); }
    const Descriptor& descriptor() const { return *m_descriptor; }
    bool has(uint32_t property) const { return (m_descriptor->properties & property) != 0; }

    bool isBranch() const { return has(kIsBranch); }
    bool isJump() const { return has(kIsJump); }
    bool doesLoad() const { return has(kDoesLoad); }
    bool doesStore() const { return has(kDoesStore); }
    bool doesLink() const { return has(kDoesLink); }
    bool isTrap() const { return has(kIsTrap); }
    bool isFunctionCall() const { return doesLink(); }
    bool isReturn() const;

    uint32_t word() const { return m_word; }
    uint32_t address() const { return m_address; }

    // The instruction text: mnemonic, a blank, then the operands ("addiu $sp, $sp, -0x20").
    std::string disassemble() const;
    // The mnemonic as disassemble() spells it ("nop", "vaddx.xyz", "pmfhl.lw").
    std::string mnemonic() const;

private:
    uint32_t m_word;
    uint32_t m_address;
    const Descriptor* m_descriptor;
};

}  // namespace rekast::r5900
