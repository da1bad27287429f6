/*
 * Decodes one 32-bit R5900 instruction word and prints it as assembly text. Tables built at
 * compile time map the bit fields of a word to a Descriptor holding a mnemonic, an operand layout
 * and flags. The Instruction constructor calls lookUp once and keeps a pointer to the row;
 * mnemonic() and disassemble() then combine that row with the raw word. Layouts are shared by many
 * instructions, so a new instruction usually needs one table row, and a new case in disassemble()
 * only if its operands are printed in a new way. Slots that no row fills keep the default
 * Descriptor, equal to kInvalid.
 */
#include "tools/rekastscan/R5900Decoder.h"

#include <array>

#include <fmt/format.h>

namespace rekast::r5900 {
namespace {

using O = Operands;
using namespace encoding;
using Table64 = std::array<Descriptor, 64>;
using Table32 = std::array<Descriptor, 32>;

// For loads whose target is the general register in rt. Loads into FPU or VU registers spell out
// their own flags.
constexpr uint32_t kLoadRt = kDoesLoad | kModifiesRt;
constexpr uint32_t kHiLo = kModifiesHi | kModifiesLo;
// A likely branch cancels its delay slot when it is not taken, so code that follows control flow
// has to tell it from a plain branch.
constexpr uint32_t kLikelyBranch = kIsBranch | kIsLikely;

// Takes width bits starting at bit lo. The width must stay below 32, as a shift by 32 is
// undefined. For 0x8FBF0010, field(word, 26, 6) is 35 (lw), field(word, 21, 5) is 29 and
// field(word, 16, 5) is 31, which prints as "lw $ra, 0x10($sp)".
constexpr uint32_t field(uint32_t word, unsigned lo, unsigned width) {
    return (word >> lo) & ((1u << width) - 1);
}

// Indexed by the top six bits. Opcodes 0, 1, 16, 17, 18 and 28 have no row because lookUp sends
// them to tables of their own.
constexpr Table64 makePrimary() {
    Table64 t{};
    t[kOpJ] = {"j", O::Jump, kIsJump};
    t[kOpJal] = {"jal", O::Jump, kIsJump | kDoesLink};
    t[kOpBeq] = {"beq", O::RsRtBranch, kIsBranch};
    t[kOpBne] = {"bne", O::RsRtBranch, kIsBranch};
    t[kOpBlez] = {"blez", O::RsBranch, kIsBranch};
    t[kOpBgtz] = {"bgtz", O::RsBranch, kIsBranch};
    t[kOpAddi] = {"addi", O::RtRsImm, kModifiesRt};
    t[kOpAddiu] = {"addiu", O::RtRsImm, kModifiesRt};
    t[kOpSlti] = {"slti", O::RtRsImm, kModifiesRt};
    // The comparison is unsigned, but the immediate is still sign-extended, so it uses the signed
    // layout like slti.
    t[kOpSltiu] = {"sltiu", O::RtRsImm, kModifiesRt};
    // The logical operations zero-extend their immediate. The signed layout would print 0xffff as
    // -0x1.
    t[kOpAndi] = {"andi", O::RtRsUImm, kModifiesRt};
    t[kOpOri] = {"ori", O::RtRsUImm, kModifiesRt};
    t[kOpXori] = {"xori", O::RtRsUImm, kModifiesRt};
    // Has no source register, and the immediate is printed as encoded, not shifted: 0x3C041234
    // gives "lui $a0, 0x1234".
    t[kOpLui] = {"lui", O::RtImm, kModifiesRt};
    t[kOpBeql] = {"beql", O::RsRtBranch, kLikelyBranch};
    t[kOpBnel] = {"bnel", O::RsRtBranch, kLikelyBranch};
    t[kOpBlezl] = {"blezl", O::RsBranch, kLikelyBranch};
    t[kOpBgtzl] = {"bgtzl", O::RsBranch, kLikelyBranch};
    t[kOpDaddi] = {"daddi", O::RtRsImm, kModifiesRt};
    t[kOpDaddiu] = {"daddiu", O::RtRsImm, kModifiesRt};
    // The unaligned loads (ldl, ldr, lwl, lwr) replace part of rt and keep the rest, so rt is an
    // input too. The flags record just the write.
    t[kOpLdl] = {"ldl", O::RtMem, kLoadRt};
    t[kOpLdr] = {"ldr", O::RtMem, kLoadRt};
    t[kOpLq] = {"lq", O::RtMem, kLoadRt};
    t[kOpSq] = {"sq", O::RtMem, kDoesStore};
    t[kOpLb] = {"lb", O::RtMem, kLoadRt};
    t[kOpLh] = {"lh", O::RtMem, kLoadRt};
    t[kOpLwl] = {"lwl", O::RtMem, kLoadRt};
    t[kOpLw] = {"lw", O::RtMem, kLoadRt};
    t[kOpLbu] = {"lbu", O::RtMem, kLoadRt};
    t[kOpLhu] = {"lhu", O::RtMem, kLoadRt};
    t[kOpLwr] = {"lwr", O::RtMem, kLoadRt};
    t[kOpLwu] = {"lwu", O::RtMem, kLoadRt};
    t[40] = {"sb", O::RtMem, kDoesStore};
    t[41] = {"sh", O::RtMem, kDoesStore};
    t[42] = {"swl", O::RtMem, kDoesStore};
    t[kOpSw] = {"sw", O::RtMem, kDoesStore};
    t[44] = {"sdl", O::RtMem, kDoesStore};
    t[45] = {"sdr", O::RtMem, kDoesStore};
    t[46] = {"swr", O::RtMem, kDoesStore};
    // The rt field holds an operation number here and not a register, hence no kModifiesRt and a
    // layout that prints it as a number.
    t[47] = {"cache", O::CacheMem, 0};
    // The same rt bits name an FPU register in this row, so the write is flagged as ft and a
    // reader of kModifiesRt is not misled.
    t[49] = {"lwc1", O::FtMem, kDoesLoad | kModifiesFt};
    t[51] = {"pref", O::CacheMem, 0};
    t[54] = {"lqc2", O::VfMem, kDoesLoad};
    t[kOpLd] = {"ld", O::RtMem, kLoadRt};
    t[57] = {"swc1", O::FtMem, kDoesStore};
    t[62] = {"sqc2", O::VfMem, kDoesStore};
    t[kOpSd] = {"sd", O::RtMem, kDoesStore};
    return t;
}

// Opcode 0, indexed by the low six bits. The all-zero word lands on sll in slot 0; mnemonic()
// gives it its usual name, nop.
constexpr Table64 makeSpecial() {
    Table64 t{};
    t[0] = {"sll", O::RdRtSa, kModifiesRd};
    t[2] = {"srl", O::RdRtSa, kModifiesRd};
    t[3] = {"sra", O::RdRtSa, kModifiesRd};
    // Variable shifts name the shifted value (rt) before the amount (rs), the reverse of the order
    // used by the arithmetic rows.
    t[4] = {"sllv", O::RdRtRs, kModifiesRd};
    t[6] = {"srlv", O::RdRtRs, kModifiesRd};
    t[7] = {"srav", O::RdRtRs, kModifiesRd};
    t[8] = {"jr", O::Rs, kIsJump};
    // The return address goes to the register named in rd, so the link is also flagged as a write
    // of rd. jal has no such field and carries kDoesLink alone.
    t[9] = {"jalr", O::RdRs, kIsJump | kDoesLink | kModifiesRd};
    // movz and movn write rd only when their condition on rt holds, so here kModifiesRd means that
    // rd may change.
    t[10] = {"movz", O::RdRsRt, kModifiesRd};
    t[11] = {"movn", O::RdRsRt, kModifiesRd};
    t[12] = {"syscall", O::Code, 0};
    t[13] = {"break", O::Code, 0};
    t[15] = {"sync", O::None, 0};
    t[16] = {"mfhi", O::Rd, kModifiesRd};
    t[17] = {"mthi", O::Rs, kModifiesHi};
    t[18] = {"mflo", O::Rd, kModifiesRd};
    t[19] = {"mtlo", O::Rs, kModifiesLo};
    t[20] = {"dsllv", O::RdRtRs, kModifiesRd};
    t[22] = {"dsrlv", O::RdRtRs, kModifiesRd};
    t[23] = {"dsrav", O::RdRtRs, kModifiesRd};
    // On the R5900 the multiply also copies the low result to rd, so rd is written along with HI
    // and LO. An rd of 0 discards that copy.
    t[24] = {"mult", O::RdRsRt, kModifiesRd | kHiLo};
    t[25] = {"multu", O::RdRsRt, kModifiesRd | kHiLo};
    // Quotient and remainder go to LO and HI, and there is no rd to print or flag.
    t[26] = {"div", O::RsRt, kHiLo};
    t[27] = {"divu", O::RsRt, kHiLo};
    t[32] = {"add", O::RdRsRt, kModifiesRd};
    t[33] = {"addu", O::RdRsRt, kModifiesRd};
    t[34] = {"sub", O::RdRsRt, kModifiesRd};
    t[35] = {"subu", O::RdRsRt, kModifiesRd};
    t[36] = {"and", O::RdRsRt, kModifiesRd};
    t[37] = {"or", O::RdRsRt, kModifiesRd};
    t[38] = {"xor", O::RdRsRt, kModifiesRd};
    t[39] = {"nor", O::RdRsRt, kModifiesRd};
    t[40] = {"mfsa", O::Rd, kModifiesRd};
    // Writes the shift-amount register SA, for which this row sets no flag.
    t[41] = {"mtsa", O::Rs, 0};
    t[42] = {"slt", O::RdRsRt, kModifiesRd};
    t[43] = {"sltu", O::RdRsRt, kModifiesRd};
    t[44] = {"dadd", O::RdRsRt, kModifiesRd};
    t[45] = {"daddu", O::RdRsRt, kModifiesRd};
    t[46] = {"dsub", O::RdRsRt, kModifiesRd};
    t[47] = {"dsubu", O::RdRsRt, kModifiesRd};
    t[48] = {"tge", O::RsRt, kIsTrap};
    t[49] = {"tgeu", O::RsRt, kIsTrap};
    t[50] = {"tlt", O::RsRt, kIsTrap};
    t[51] = {"tltu", O::RsRt, kIsTrap};
    t[52] = {"teq", O::RsRt, kIsTrap};
    t[54] = {"tne", O::RsRt, kIsTrap};
    t[56] = {"dsll", O::RdRtSa, kModifiesRd};
    t[58] = {"dsrl", O::RdRtSa, kModifiesRd};
    t[59] = {"dsra", O::RdRtSa, kModifiesRd};
    // The "32" forms shift by the field plus 32, but the bare field is printed: an amount of 4 in
    // dsll32 means a shift by 36.
    t[60] = {"dsll32", O::RdRtSa, kModifiesRd};
    t[62] = {"dsrl32", O::RdRtSa, kModifiesRd};
    t[63] = {"dsra32", O::RdRtSa, kModifiesRd};
    return t;
}

// Opcode 1, indexed by the rt field, which here selects the operation and so cannot name a
// register.
constexpr Table32 makeRegimm() {
    Table32 t{};
    t[0] = {"bltz", O::RsBranch, kIsBranch};
    t[1] = {"bgez", O::RsBranch, kIsBranch};
    t[2] = {"bltzl", O::RsBranch, kLikelyBranch};
    t[3] = {"bgezl", O::RsBranch, kLikelyBranch};
    t[8] = {"tgei", O::RsImm, kIsTrap};
    t[9] = {"tgeiu", O::RsImm, kIsTrap};
    t[10] = {"tlti", O::RsImm, kIsTrap};
    t[11] = {"tltiu", O::RsImm, kIsTrap};
    t[12] = {"teqi", O::RsImm, kIsTrap};
    t[14] = {"tnei", O::RsImm, kIsTrap};
    // The link forms write $ra whether or not the branch is taken. No register field names $ra, so
    // kDoesLink is the sole sign of that write.
    t[16] = {"bltzal", O::RsBranch, kIsBranch | kDoesLink};
    t[17] = {"bgezal", O::RsBranch, kIsBranch | kDoesLink};
    t[18] = {"bltzall", O::RsBranch, kLikelyBranch | kDoesLink};
    t[19] = {"bgezall", O::RsBranch, kLikelyBranch | kDoesLink};
    t[24] = {"mtsab", O::RsImm, 0};
    t[25] = {"mtsah", O::RsImm, 0};
    return t;
}

// Opcode 28, indexed by the low six bits. Functions 8, 9, 40, 41, 48 and 49 are left empty because
// lookUp decodes them further by the sa field.
constexpr Table64 makeMmi() {
    Table64 t{};
    t[0] = {"madd", O::RdRsRt, kModifiesRd | kHiLo};
    t[1] = {"maddu", O::RdRsRt, kModifiesRd | kHiLo};
    t[4] = {"plzcw", O::RdRs, kModifiesRd};
    // The "1" forms work on the second HI/LO pair but carry the same flags as the first, so the
    // flags alone do not tell the two pairs apart.
    t[16] = {"mfhi1", O::Rd, kModifiesRd};
    t[17] = {"mthi1", O::Rs, kModifiesHi};
    t[18] = {"mflo1", O::Rd, kModifiesRd};
    t[19] = {"mtlo1", O::Rs, kModifiesLo};
    t[24] = {"mult1", O::RdRsRt, kModifiesRd | kHiLo};
    t[25] = {"multu1", O::RdRsRt, kModifiesRd | kHiLo};
    t[26] = {"div1", O::RsRt, kHiLo};
    t[27] = {"divu1", O::RsRt, kHiLo};
    t[32] = {"madd1", O::RdRsRt, kModifiesRd | kHiLo};
    t[33] = {"maddu1", O::RdRsRt, kModifiesRd | kHiLo};
    t[52] = {"psllh", O::RdRtSa, kModifiesRd};
    t[54] = {"psrlh", O::RdRtSa, kModifiesRd};
    t[55] = {"psrah", O::RdRtSa, kModifiesRd};
    t[60] = {"psllw", O::RdRtSa, kModifiesRd};
    t[62] = {"psrlw", O::RdRtSa, kModifiesRd};
    t[63] = {"psraw", O::RdRtSa, kModifiesRd};
    return t;
}

constexpr Table32 makeMmi0() {
    Table32 t{};
    // The position in the list is the sa value, so the empty strings must stay: dropping one would
    // shift the names after it to wrong encodings.
    constexpr std::string_view names[32] = {
        "paddw",  "psubw", "pcgtw",  "pmaxw",  "paddh",  "psubh",  "pcgth",  "pmaxh",  "paddb", "psubb",  "pcgtb",
        "",       "",      "",       "",       "",       "paddsw", "psubsw", "pextlw", "ppacw", "paddsh", "psubsh",
        "pextlh", "ppach", "paddsb", "psubsb", "pextlb", "ppacb",  "",       "",       "pext5", "ppac5"};
    // Slots 30 and 31 (pext5, ppac5) read rt alone; the other names take two sources.
    for (int i = 0; i < 32; ++i)
        if (!names[i].empty()) t[i] = {names[i], (i == 30 || i == 31) ? O::RdRt : O::RdRsRt, kModifiesRd};
    return t;
}

constexpr Table32 makeMmi1() {
    Table32 t{};
    // The parallel absolute values take their single source from rt, so rs is not printed.
    t[1] = {"pabsw", O::RdRt, kModifiesRd};
    t[2] = {"pceqw", O::RdRsRt, kModifiesRd};
    t[3] = {"pminw", O::RdRsRt, kModifiesRd};
    t[4] = {"padsbh", O::RdRsRt, kModifiesRd};
    t[5] = {"pabsh", O::RdRt, kModifiesRd};
    t[6] = {"pceqh", O::RdRsRt, kModifiesRd};
    t[7] = {"pminh", O::RdRsRt, kModifiesRd};
    t[10] = {"pceqb", O::RdRsRt, kModifiesRd};
    t[16] = {"padduw", O::RdRsRt, kModifiesRd};
    t[17] = {"psubuw", O::RdRsRt, kModifiesRd};
    t[18] = {"pextuw", O::RdRsRt, kModifiesRd};
    t[20] = {"padduh", O::RdRsRt, kModifiesRd};
    t[21] = {"psubuh", O::RdRsRt, kModifiesRd};
    t[22] = {"pextuh", O::RdRsRt, kModifiesRd};
    t[24] = {"paddub", O::RdRsRt, kModifiesRd};
    t[25] = {"psubub", O::RdRsRt, kModifiesRd};
    t[26] = {"pextub", O::RdRsRt, kModifiesRd};
    // The funnel shift also reads its amount from SA, which is not encoded in the word and
    // therefore not printed.
    t[27] = {"qfsrv", O::RdRsRt, kModifiesRd};
    return t;
}

constexpr Table32 makeMmi2() {
    Table32 t{};
    t[0] = {"pmaddw", O::RdRsRt, kModifiesRd | kHiLo};
    // As with the scalar variable shifts, rt holds the values and rs the amounts, so rt is printed
    // first.
    t[2] = {"psllvw", O::RdRtRs, kModifiesRd};
    t[3] = {"psrlvw", O::RdRtRs, kModifiesRd};
    t[4] = {"pmsubw", O::RdRsRt, kModifiesRd | kHiLo};
    t[8] = {"pmfhi", O::Rd, kModifiesRd};
    t[9] = {"pmflo", O::Rd, kModifiesRd};
    t[10] = {"pinth", O::RdRsRt, kModifiesRd};
    t[12] = {"pmultw", O::RdRsRt, kModifiesRd | kHiLo};
    // The parallel divides leave their results in HI and LO alone, unlike the parallel multiplies
    // around them, which write rd too.
    t[13] = {"pdivw", O::RsRt, kHiLo};
    t[14] = {"pcpyld", O::RdRsRt, kModifiesRd};
    t[16] = {"pmaddh", O::RdRsRt, kModifiesRd | kHiLo};
    t[17] = {"phmadh", O::RdRsRt, kModifiesRd | kHiLo};
    t[18] = {"pand", O::RdRsRt, kModifiesRd};
    t[19] = {"pxor", O::RdRsRt, kModifiesRd};
    t[20] = {"pmsubh", O::RdRsRt, kModifiesRd | kHiLo};
    t[21] = {"phmsbh", O::RdRsRt, kModifiesRd | kHiLo};
    t[26] = {"pexeh", O::RdRt, kModifiesRd};
    t[27] = {"prevh", O::RdRt, kModifiesRd};
    t[28] = {"pmulth", O::RdRsRt, kModifiesRd | kHiLo};
    t[29] = {"pdivbw", O::RsRt, kHiLo};
    t[30] = {"pexew", O::RdRt, kModifiesRd};
    t[31] = {"prot3w", O::RdRt, kModifiesRd};
    return t;
}

constexpr Table32 makeMmi3() {
    Table32 t{};
    t[0] = {"pmadduw", O::RdRsRt, kModifiesRd | kHiLo};
    t[3] = {"psravw", O::RdRtRs, kModifiesRd};
    // The moves to HI and LO flag one half each, whereas the multiplies flag both through kHiLo.
    t[8] = {"pmthi", O::Rs, kModifiesHi};
    t[9] = {"pmtlo", O::Rs, kModifiesLo};
    t[10] = {"pinteh", O::RdRsRt, kModifiesRd};
    t[12] = {"pmultuw", O::RdRsRt, kModifiesRd | kHiLo};
    t[13] = {"pdivuw", O::RsRt, kHiLo};
    t[14] = {"pcpyud", O::RdRsRt, kModifiesRd};
    t[18] = {"por", O::RdRsRt, kModifiesRd};
    t[19] = {"pnor", O::RdRsRt, kModifiesRd};
    t[26] = {"pexch", O::RdRt, kModifiesRd};
    t[27] = {"pcpyh", O::RdRt, kModifiesRd};
    t[30] = {"pexcw", O::RdRt, kModifiesRd};
    return t;
}

// Ordered by the sa field, 0 to 4, which selects the format. lookUp takes its bound from the size
// of this array, so a row added at the end becomes reachable without another change.
constexpr std::array<Descriptor, 5> kPmfhl = {{{"pmfhl.lw", O::Rd, kModifiesRd},
                                               {"pmfhl.uw", O::Rd, kModifiesRd},
                                               {"pmfhl.slw", O::Rd, kModifiesRd},
                                               {"pmfhl.lh", O::Rd, kModifiesRd},
                                               {"pmfhl.sh", O::Rd, kModifiesRd}}};
constexpr Descriptor kPmthl = {"pmthl.lw", O::Rs, kHiLo};
constexpr Descriptor kSyncP = {"sync.p", O::None, 0};
// A named object because lookUp returns a reference: an undefined encoding needs a Descriptor with
// static storage as much as a valid one does.
constexpr Descriptor kInvalid = {};

// Used when the rs field is 16, and indexed by the low six bits. These instructions have no
// operands to print.
constexpr Table64 makeCop0Co() {
    Table64 t{};
    t[1] = {"tlbr", O::None, 0};
    t[2] = {"tlbwi", O::None, 0};
    t[6] = {"tlbwr", O::None, 0};
    t[8] = {"tlbp", O::None, 0};
    t[24] = {"eret", O::None, 0};
    t[56] = {"ei", O::None, 0};
    t[57] = {"di", O::None, 0};
    return t;
}

constexpr Descriptor kMfc0 = {"mfc0", O::RtCop0, kModifiesRt};
// Moves in the other direction from mfc0: rt is read, so no write of a general register is
// flagged.
constexpr Descriptor kMtc0 = {"mtc0", O::RtCop0, 0};
// The index is the rt field: bit 0 chooses true over false and bit 1 the likely form, so 3 is
// bc0tl. The tables for COP1 and COP2 below keep the same order.
constexpr std::array<Descriptor, 4> kBc0 = {{{"bc0f", O::Branch, kIsBranch},
                                             {"bc0t", O::Branch, kIsBranch},
                                             {"bc0fl", O::Branch, kLikelyBranch},
                                             {"bc0tl", O::Branch, kLikelyBranch}}};
constexpr std::array<Descriptor, 4> kBc1 = {{{"bc1f", O::Branch, kIsBranch},
                                             {"bc1t", O::Branch, kIsBranch},
                                             {"bc1fl", O::Branch, kLikelyBranch},
                                             {"bc1tl", O::Branch, kLikelyBranch}}};
constexpr std::array<Descriptor, 4> kBc2 = {{{"bc2f", O::Branch, kIsBranch},
                                             {"bc2t", O::Branch, kIsBranch},
                                             {"bc2fl", O::Branch, kLikelyBranch},
                                             {"bc2tl", O::Branch, kLikelyBranch}}};

constexpr Table32 makeCop1Rs() {
    Table32 t{};
    t[0] = {"mfc1", O::RtFs, kModifiesRt};
    t[2] = {"cfc1", O::RtFs, kModifiesRt};
    // Printed as rt, fs like mfc1, though the data flows the other way; the flag, not the operand
    // order, tells which register is written.
    t[4] = {"mtc1", O::RtFs, kModifiesFs};
    // The target is an FPU control register, so the row does not claim a write of the data
    // register fs.
    t[6] = {"ctc1", O::RtFs, 0};
    return t;
}

constexpr Table64 makeCop1S() {
    Table64 t{};
    t[0] = {"add.s", O::FdFsFt, kModifiesFd};
    t[1] = {"sub.s", O::FdFsFt, kModifiesFd};
    t[2] = {"mul.s", O::FdFsFt, kModifiesFd};
    t[3] = {"div.s", O::FdFsFt, kModifiesFd};
    t[4] = {"sqrt.s", O::FdFs, kModifiesFd};  // the R5900 takes its operand from ft
    t[5] = {"abs.s", O::FdFs, kModifiesFd};
    t[6] = {"mov.s", O::FdFs, kModifiesFd};
    t[7] = {"neg.s", O::FdFs, kModifiesFd};
    t[22] = {"rsqrt.s", O::FdFsFt, kModifiesFd};
    // The forms ending in "a" put their result in the accumulator. There is no fd to print, and no
    // flag is set for the write.
    t[24] = {"adda.s", O::FsFt, 0};
    t[25] = {"suba.s", O::FsFt, 0};
    t[26] = {"mula.s", O::FsFt, 0};
    t[28] = {"madd.s", O::FdFsFt, kModifiesFd};
    t[29] = {"msub.s", O::FdFsFt, kModifiesFd};
    t[30] = {"madda.s", O::FsFt, 0};
    t[31] = {"msuba.s", O::FsFt, 0};
    t[36] = {"cvt.w.s", O::FdFs, kModifiesFd};
    t[40] = {"max.s", O::FdFsFt, kModifiesFd};
    t[41] = {"min.s", O::FdFsFt, kModifiesFd};
    // The compares set the FPU condition bit that bc1f and bc1t test; they write no register that
    // a flag here could name.
    t[48] = {"c.f.s", O::FsFt, 0};
    t[50] = {"c.eq.s", O::FsFt, 0};
    t[52] = {"c.lt.s", O::FsFt, 0};
    t[54] = {"c.le.s", O::FsFt, 0};
    return t;
}

// Stands alone because it is the single operation decoded for the word format (rs field 20), which
// lets lookUp do without a whole table.
constexpr Descriptor kCvtSW = {"cvt.s.w", O::FdFs, kModifiesFd};

// COP2 moves; index 0 is the plain form, 1 the interlocked ".i" form.
constexpr std::array<Descriptor, 2> kQmfc2 = {{{"qmfc2", O::RtVf, kModifiesRt}, {"qmfc2.i", O::RtVf, kModifiesRt}}};
constexpr std::array<Descriptor, 2> kCfc2 = {{{"cfc2", O::RtVi, kModifiesRt}, {"cfc2.i", O::RtVi, kModifiesRt}}};
// Here rt is the source and the VU register the target, so unlike qmfc2 there is no kModifiesRt.
constexpr std::array<Descriptor, 2> kQmtc2 = {{{"qmtc2", O::RtVf, 0}, {"qmtc2.i", O::RtVf, 0}}};
constexpr std::array<Descriptor, 2> kCtc2 = {{{"ctc2", O::RtVi, 0}, {"ctc2.i", O::RtVi, 0}}};

// VU0 macro instructions with function codes 0-59.
constexpr Table64 makeVu() {
    Table64 t{};
    constexpr std::string_view bcNames[6] = {"vadd", "vsub", "vmadd", "vmsub", "vmax", "vmini"};
    // Fills slots 0 to 23, four per operation. Group 2 with bc 1 gives slot 9, vmadd; mnemonic()
    // adds the component letter, making it vmaddy.
    for (int g = 0; g < 6; ++g)
        for (int bc = 0; bc < 4; ++bc) t[g * 4 + bc] = {bcNames[g], O::VuFdFsFtBc, kHasDest};
    // The broadcast multiplies sit apart in slots 24 to 27, right after the six groups above.
    for (int bc = 0; bc < 4; ++bc) t[24 + bc] = {"vmul", O::VuFdFsFtBc, kHasDest};
    t[28] = {"vmulq", O::VuFdFsQ, kHasDest};
    t[29] = {"vmaxi", O::VuFdFsI, kHasDest};
    t[30] = {"vmuli", O::VuFdFsI, kHasDest};
    t[31] = {"vminii", O::VuFdFsI, kHasDest};
    t[32] = {"vaddq", O::VuFdFsQ, kHasDest};
    t[33] = {"vmaddq", O::VuFdFsQ, kHasDest};
    t[34] = {"vaddi", O::VuFdFsI, kHasDest};
    t[35] = {"vmaddi", O::VuFdFsI, kHasDest};
    t[36] = {"vsubq", O::VuFdFsQ, kHasDest};
    t[37] = {"vmsubq", O::VuFdFsQ, kHasDest};
    t[38] = {"vsubi", O::VuFdFsI, kHasDest};
    t[39] = {"vmsubi", O::VuFdFsI, kHasDest};
    // The same name as the broadcast rows at the start of the table. The layout keeps them apart,
    // as mnemonic() adds a component letter for the broadcast layouts alone.
    t[40] = {"vadd", O::VuFdFsFt, kHasDest};
    t[41] = {"vmadd", O::VuFdFsFt, kHasDest};
    t[42] = {"vmul", O::VuFdFsFt, kHasDest};
    t[43] = {"vmax", O::VuFdFsFt, kHasDest};
    t[44] = {"vsub", O::VuFdFsFt, kHasDest};
    t[45] = {"vmsub", O::VuFdFsFt, kHasDest};
    t[46] = {"vopmsub", O::VuFdFsFt, kHasDest};
    t[47] = {"vmini", O::VuFdFsFt, kHasDest};
    // The integer operations work on whole registers, not on x, y, z and w, so they have no
    // kHasDest and get no component suffix.
    t[48] = {"viadd", O::VuIdIsIt, 0};
    t[49] = {"visub", O::VuIdIsIt, 0};
    t[50] = {"viaddi", O::VuItIsImm5, 0};
    t[52] = {"viand", O::VuIdIsIt, 0};
    t[53] = {"vior", O::VuIdIsIt, 0};
    t[56] = {"vcallms", O::VuImm15, 0};
    t[57] = {"vcallmsr", O::None, 0};
    return t;
}

// VU0 macro instructions with function codes 60-63, by (sa << 2) | (function & 3).
constexpr std::array<Descriptor, 128> makeVuExtended() {
    std::array<Descriptor, 128> t{};
    constexpr std::string_view bcNames[4] = {"vadda", "vsuba", "vmadda", "vmsuba"};
    // Slots 0 to 15, laid out like the groups in makeVu but with the accumulator as the target.
    for (int g = 0; g < 4; ++g)
        for (int bc = 0; bc < 4; ++bc) t[g * 4 + bc] = {bcNames[g], O::VuAccFsFtBc, kHasDest};
    constexpr std::string_view convert[8] = {"vitof0", "vitof4", "vitof12", "vitof15",
                                             "vftoi0", "vftoi4", "vftoi12", "vftoi15"};
    // The eight conversions follow one another from 0x10, in the order of the list: index 5 is
    // slot 0x15, vftoi4.
    for (int i = 0; i < 8; ++i) t[0x10 + i] = {convert[i], O::VuFtFs, kHasDest};
    for (int bc = 0; bc < 4; ++bc) t[0x18 + bc] = {"vmula", O::VuAccFsFtBc, kHasDest};
    t[0x1C] = {"vmulaq", O::VuAccFsQ, kHasDest};
    t[0x1D] = {"vabs", O::VuFtFs, kHasDest};
    t[0x1E] = {"vmulai", O::VuAccFsI, kHasDest};
    // The w belongs to the mnemonic and is not a broadcast letter, so the row uses the VuClip
    // layout, which prints a fixed w after the last register.
    t[0x1F] = {"vclipw", O::VuClip, kHasDest};
    t[0x20] = {"vaddaq", O::VuAccFsQ, kHasDest};
    t[0x21] = {"vmaddaq", O::VuAccFsQ, kHasDest};
    t[0x22] = {"vaddai", O::VuAccFsI, kHasDest};
    t[0x23] = {"vmaddai", O::VuAccFsI, kHasDest};
    t[0x24] = {"vsubaq", O::VuAccFsQ, kHasDest};
    t[0x25] = {"vmsubaq", O::VuAccFsQ, kHasDest};
    t[0x26] = {"vsubai", O::VuAccFsI, kHasDest};
    t[0x27] = {"vmsubai", O::VuAccFsI, kHasDest};
    t[0x28] = {"vadda", O::VuAccFsFt, kHasDest};
    t[0x29] = {"vmadda", O::VuAccFsFt, kHasDest};
    t[0x2A] = {"vmula", O::VuAccFsFt, kHasDest};
    t[0x2C] = {"vsuba", O::VuAccFsFt, kHasDest};
    t[0x2D] = {"vmsuba", O::VuAccFsFt, kHasDest};
    t[0x2E] = {"vopmula", O::VuAccFsFt, kHasDest};
    t[0x2F] = {"vnop", O::None, 0};
    t[0x30] = {"vmove", O::VuFtFs, kHasDest};
    t[0x31] = {"vmr32", O::VuFtFs, kHasDest};
    t[0x34] = {"vlqi", O::VuLqi, kHasDest};
    // A store takes its data from fs and its base from ft, while the load in the row above has
    // them the other way round; hence separate layouts.
    t[0x35] = {"vsqi", O::VuSqi, kHasDest};
    t[0x36] = {"vlqd", O::VuLqd, kHasDest};
    t[0x37] = {"vsqd", O::VuSqd, kHasDest};
    // The result goes to the scalar Q. The bits that hold the component mask elsewhere select one
    // component of each source here, so kHasDest must stay off.
    t[0x38] = {"vdiv", O::VuDiv, 0};
    t[0x39] = {"vsqrt", O::VuSqrt, 0};
    t[0x3A] = {"vrsqrt", O::VuDiv, 0};
    t[0x3B] = {"vwaitq", O::None, 0};
    t[0x3C] = {"vmtir", O::VuMtir, 0};
    t[0x3D] = {"vmfir", O::VuMfir, kHasDest};
    t[0x3E] = {"vilwr", O::VuIlwr, kHasDest};
    // Load and store share one layout because both name the integer data register first and the
    // base register second.
    t[0x3F] = {"viswr", O::VuIlwr, kHasDest};
    t[0x40] = {"vrnext", O::VuRnext, kHasDest};
    t[0x41] = {"vrget", O::VuRnext, kHasDest};
    t[0x42] = {"vrinit", O::VuRinit, 0};
    t[0x43] = {"vrxor", O::VuRinit, 0};
    return t;
}

// As constexpr objects the tables are computed by the compiler, where an index outside an array is
// an error. They also live as long as the program, which the descriptor pointer in Instruction
// depends on.
constexpr Table64 kPrimary = makePrimary();
constexpr Table64 kSpecial = makeSpecial();
constexpr Table32 kRegimm = makeRegimm();
constexpr Table64 kMmi = makeMmi();
constexpr Table32 kMmi0 = makeMmi0();
constexpr Table32 kMmi1 = makeMmi1();
constexpr Table32 kMmi2 = makeMmi2();
constexpr Table32 kMmi3 = makeMmi3();
constexpr Table64 kCop0Co = makeCop0Co();
constexpr Table32 kCop1Rs = makeCop1Rs();
constexpr Table64 kCop1S = makeCop1S();
constexpr Table64 kVu = makeVu();
constexpr std::array<Descriptor, 128> kVuExtended = makeVuExtended();

// Picks the row for a word and returns a reference to static data, also for an undefined encoding.
// Each index is a masked field as wide as its table, or is checked against the size first.
const Descriptor& lookUp(uint32_t word) {
    const uint32_t op = field(word, 26, 6);
    const uint32_t rs = field(word, 21, 5);
    const uint32_t rt = field(word, 16, 5);
    const uint32_t sa = field(word, 6, 5);
    const uint32_t funct = field(word, 0, 6);
    switch (op) {
        case 0:
            // sync and sync.p share function 15, and the top bit of the sa field tells them apart:
            // 0x10 means sync.p.
            if (funct == 15 && (sa & 0x10) != 0) return kSyncP;
            return kSpecial[funct];
        case 1:
            return kRegimm[rt];
        case 16:  // COP0
            if (rs == 0) return kMfc0;
            if (rs == 4) return kMtc0;
            if (rs == 8) return rt < 4 ? kBc0[rt] : kInvalid;
            if (rs == 16) return kCop0Co[funct];
            return kInvalid;
        case 17:  // COP1
            if (rs == 8) return rt < 4 ? kBc1[rt] : kInvalid;
            if (rs == 16) return kCop1S[funct];
            if (rs == 20) return funct == 32 ? kCvtSW : kInvalid;
            // The rs values with a meaning of their own have been handled above; what is left is a
            // register move or an empty slot.
            return kCop1Rs[rs];
        case 18:  // COP2
            switch (rs) {
                case 1:
                    // Bit 0 is the interlock bit, so it directly picks the plain or the ".i" row.
                    return kQmfc2[word & 1];
                case 2:
                    return kCfc2[word & 1];
                case 5:
                    return kQmtc2[word & 1];
                case 6:
                    return kCtc2[word & 1];
                case 8:
                    return rt < 4 ? kBc2[rt] : kInvalid;
                default:
                    // From 16 up, the top bit of rs marks a macro instruction and its low four
                    // bits are the component mask. They therefore have no say in which row is
                    // chosen.
                    if (rs < 16) return kInvalid;
                    if (funct < 60) return kVu[funct];
                    // Functions 60 to 63 borrow the sa field to make a seven-bit index. Function
                    // 61 with sa 7 gives (7 << 2) | 1 = 0x1D, vabs; the largest index is 127, the
                    // last slot.
                    return kVuExtended[(sa << 2) | (funct & 3)];
            }
        case 28:  // MMI
            // The four sub-tables are not numbered in the order of their codes: 8, 40, 9 and 41
            // lead to tables 0, 1, 2 and 3.
            switch (funct) {
                case 8:
                    return kMmi0[sa];
                case 40:
                    return kMmi1[sa];
                case 9:
                    return kMmi2[sa];
                case 41:
                    return kMmi3[sa];
                case 48:
                    return sa < kPmfhl.size() ? kPmfhl[sa] : kInvalid;
                case 49:
                    return sa == 0 ? kPmthl : kInvalid;
                default:
                    return kMmi[funct];
            }
        default:
            return kPrimary[op];
    }
}

constexpr std::string_view kGprNames[32] = {
    "$zero", "$at", "$v0", "$v1", "$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2", "$t3", "$t4", "$t5", "$t6", "$t7",
    "$s0",   "$s1", "$s2", "$s3", "$s4", "$s5", "$s6", "$s7", "$t8", "$t9", "$k0", "$k1", "$gp", "$sp", "$fp", "$ra"};
// Indexed by a two-bit component number, 0 for x up to 3 for w. The broadcast, source-component
// and mask code all rely on this order.
constexpr std::string_view kComponents = "xyzw";

std::string signedHex(int32_t value) {
    // Widened before the negation because the smallest int32_t has no positive counterpart in 32
    // bits. A value of -8 prints as "-0x8".
    if (value < 0) return fmt::format("-0x{:x}", -static_cast<int64_t>(value));
    return fmt::format("0x{:x}", value);
}

// Bits 24 down to 21 stand for x, y, z and w, so a mask of 1110 gives ".xyz". With no bit set the
// lone dot is dropped and the suffix is empty.
std::string destSuffix(uint32_t word) {
    std::string suffix = ".";
    for (int i = 0; i < 4; ++i)
        if ((word >> (24 - i)) & 1) suffix += kComponents[i];
    return suffix.size() > 1 ? suffix : std::string();
}

}  // namespace

// The descriptor is found from the parameter and not from m_word, so it does not matter in which
// order the members are initialized. The pointer is never null.
Instruction::Instruction(uint32_t word, uint32_t address)
    : m_word(word), m_address(address), m_descriptor(&lookUp(word)) {}

// True for jr with register 31, such as 0x03E00008. A jr through another register may be a jump
// table or a tail call and does not count, nor does jalr.
bool Instruction::isReturn() const {
    return field(m_word, 26, 6) == 0 && field(m_word, 0, 6) == 8 && field(m_word, 21, 5) == 31;
}

std::string Instruction::mnemonic() const {
    if (!isValid()) return {};
    // The word decodes as sll $zero, $zero, 0. This test must come before the table name is used,
    // or padding would be listed as shifts.
    if (m_word == 0) return "nop";
    std::string name(m_descriptor->mnemonic);
    // The broadcast letter has to go on before the component suffix, as in "vaddx.xyz".
    if (m_descriptor->operands == Operands::VuFdFsFtBc || m_descriptor->operands == Operands::VuAccFsFtBc)
        name += kComponents[m_word & 3];
    if (has(kHasDest)) name += destSuffix(m_word);
    return name;
}

std::string Instruction::disassemble() const {
    // A word without a valid row is printed as data, so a listing still shows its exact value.
    if (!isValid()) return fmt::format(".word 0x{:08x}", m_word);
    const uint32_t rs = field(m_word, 21, 5);
    const uint32_t rt = field(m_word, 16, 5);
    const uint32_t rd = field(m_word, 11, 5);
    const uint32_t sa = field(m_word, 6, 5);
    // The cast through int16_t sign-extends the low half: 0xFFFF becomes -1.
    const int32_t simm = static_cast<int16_t>(m_word & 0xFFFF);
    const uint32_t uimm = m_word & 0xFFFF;
    const auto gpr = [](uint32_t r) { return kGprNames[r]; };
    // Branches count in words from the delay slot. At 0x1000 an offset of -3 gives 0x1004 - 12 =
    // 0xff8. The sum is unsigned, so a negative offset works by well-defined wraparound.
    const uint32_t branchTarget = m_address + 4 + static_cast<uint32_t>(simm) * 4;
    // A jump replaces the low 28 bits and keeps the top four of the delay slot's address. The word
    // 0x0C040000 at 0x00200000 gives 0x40000 << 2 = 0x100000.
    const uint32_t jumpTarget = ((m_address + 4) & 0xF0000000u) | ((m_word & 0x03FFFFFFu) << 2);
    // VU0 macro operands: ft = rt field, fs = rd field, fd = sa field.
    const uint32_t ft = rt, fs = rd, fd = sa;
    const char bc = kComponents[m_word & 3];
    // These selectors overlap the component mask in bits 21 to 24, so they mean something only for
    // the layouts that print them, whose rows lack kHasDest.
    const char fsf = kComponents[field(m_word, 21, 2)];
    const char ftf = kComponents[field(m_word, 23, 2)];

    const std::string name = mnemonic();
    std::string args;
    switch (m_descriptor->operands) {
        case O::None:
            break;
        case O::RdRsRt:
            args = fmt::format("{}, {}, {}", gpr(rd), gpr(rs), gpr(rt));
            break;
        case O::RdRtRs:
            args = fmt::format("{}, {}, {}", gpr(rd), gpr(rt), gpr(rs));
            break;
        case O::RdRtSa:
            args = fmt::format("{}, {}, {}", gpr(rd), gpr(rt), sa);
            break;
        case O::RdRt:
            args = fmt::format("{}, {}", gpr(rd), gpr(rt));
            break;
        case O::RdRs:
            args = fmt::format("{}, {}", gpr(rd), gpr(rs));
            break;
        case O::RsRt:
            args = fmt::format("{}, {}", gpr(rs), gpr(rt));
            break;
        case O::Rd:
            args = std::string(gpr(rd));
            break;
        case O::Rs:
            args = std::string(gpr(rs));
            break;
        case O::RtRsImm:
            args = fmt::format("{}, {}, {}", gpr(rt), gpr(rs), signedHex(simm));
            break;
        case O::RtRsUImm:
            args = fmt::format("{}, {}, 0x{:x}", gpr(rt), gpr(rs), uimm);
            break;
        case O::RtImm:
            args = fmt::format("{}, 0x{:x}", gpr(rt), uimm);
            break;
        case O::RsImm:
            args = fmt::format("{}, {}", gpr(rs), signedHex(simm));
            break;
        case O::RtMem:
            args = fmt::format("{}, {}({})", gpr(rt), signedHex(simm), gpr(rs));
            break;
        case O::FtMem:
            args = fmt::format("$f{}, {}({})", rt, signedHex(simm), gpr(rs));
            break;
        case O::VfMem:
            args = fmt::format("$vf{}, {}({})", rt, signedHex(simm), gpr(rs));
            break;
        case O::CacheMem:
            args = fmt::format("0x{:x}, {}({})", rt, signedHex(simm), gpr(rs));
            break;
        case O::RsRtBranch:
            args = fmt::format("{}, {}, 0x{:x}", gpr(rs), gpr(rt), branchTarget);
            break;
        case O::RsBranch:
            args = fmt::format("{}, 0x{:x}", gpr(rs), branchTarget);
            break;
        case O::Branch:
            args = fmt::format("0x{:x}", branchTarget);
            break;
        case O::Jump:
            args = fmt::format("0x{:x}", jumpTarget);
            break;
        case O::Code:
            // A code of zero is left out, so a plain syscall prints without operands.
            if (const uint32_t code = field(m_word, 6, 20); code != 0) args = fmt::format("0x{:x}", code);
            break;
        case O::RtCop0:
            // System registers are printed by number, "$12" for instance, and not by a name from
            // kGprNames, which would denote a general register.
            args = fmt::format("{}, ${}", gpr(rt), rd);
            break;
        case O::RtFs:
            args = fmt::format("{}, $f{}", gpr(rt), rd);
            break;
        case O::FdFsFt:
            // FPU instructions keep fd in the sa field, fs in rd and ft in rt.
            args = fmt::format("$f{}, $f{}, $f{}", sa, rd, rt);
            break;
        case O::FdFs:
            // sqrt.s alone reads its operand from rt. No other row with this layout has function
            // code 4, so the test picks out exactly that instruction.
            args = fmt::format("$f{}, $f{}", sa, field(m_word, 26, 6) == 17 && field(m_word, 0, 6) == 4 ? rt : rd);
            break;
        case O::FsFt:
            args = fmt::format("$f{}, $f{}", rd, rt);
            break;
        case O::RtVf:
            args = fmt::format("{}, $vf{}", gpr(rt), rd);
            break;
        case O::RtVi:
            args = fmt::format("{}, $vi{}", gpr(rt), rd);
            break;
        case O::VuFdFsFt:
            args = fmt::format("$vf{}, $vf{}, $vf{}", fd, fs, ft);
            break;
        case O::VuFdFsFtBc:
            // The component letter shows up twice, in the mnemonic and after the last register:
            // "vaddx.xyz $vf1, $vf2, $vf3x".
            args = fmt::format("$vf{}, $vf{}, $vf{}{}", fd, fs, ft, bc);
            break;
        case O::VuFdFsQ:
            args = fmt::format("$vf{}, $vf{}, $Q", fd, fs);
            break;
        case O::VuFdFsI:
            args = fmt::format("$vf{}, $vf{}, $I", fd, fs);
            break;
        case O::VuAccFsFt:
            args = fmt::format("$ACC, $vf{}, $vf{}", fs, ft);
            break;
        case O::VuAccFsFtBc:
            args = fmt::format("$ACC, $vf{}, $vf{}{}", fs, ft, bc);
            break;
        case O::VuAccFsQ:
            args = fmt::format("$ACC, $vf{}, $Q", fs);
            break;
        case O::VuAccFsI:
            args = fmt::format("$ACC, $vf{}, $I", fs);
            break;
        case O::VuFtFs:
            args = fmt::format("$vf{}, $vf{}", ft, fs);
            break;
        case O::VuIdIsIt:
            args = fmt::format("$vi{}, $vi{}, $vi{}", fd, fs, ft);
            break;
        case O::VuItIsImm5: {
            // Moves bit 4 of the field to the sign bit and shifts back, copying the sign down: 15
            // stays 15, 16 becomes -16 and 31 becomes -1. The left shift is done unsigned so that
            // it cannot overflow.
            const int32_t imm5 = static_cast<int32_t>(sa << 27) >> 27;
            args = fmt::format("$vi{}, $vi{}, {}", ft, fs, imm5);
            break;
        }
        case O::VuImm15:
            // The field counts VU instructions of eight bytes each, and the shift turns it into a
            // byte address: 2 prints as 0x10.
            args = fmt::format("0x{:x}", field(m_word, 6, 15) << 3);
            break;
        case O::VuClip:
            args = fmt::format("$vf{}, $vf{}w", fs, ft);
            break;
        case O::VuDiv:
            // Each source has its own component letter, since the divide works on two scalars that
            // may come from different components.
            args = fmt::format("$Q, $vf{}{}, $vf{}{}", fs, fsf, ft, ftf);
            break;
        case O::VuSqrt:
            args = fmt::format("$Q, $vf{}{}", ft, ftf);
            break;
        case O::VuMtir:
            args = fmt::format("$vi{}, $vf{}{}", ft, fs, fsf);
            break;
        case O::VuMfir:
            args = fmt::format("$vf{}, $vi{}", ft, fs);
            break;
        case O::VuIlwr:
            args = fmt::format("$vi{}, ($vi{})", ft, fs);
            break;
        case O::VuLqi:
            // The base register is printed with its update: "++" after it for a step once the
            // access is done, "--" before it in the other pair for a step ahead of the access.
            args = fmt::format("$vf{}, ($vi{}++)", ft, fs);
            break;
        case O::VuSqi:
            args = fmt::format("$vf{}, ($vi{}++)", fs, ft);
            break;
        case O::VuLqd:
            args = fmt::format("$vf{}, (--$vi{})", ft, fs);
            break;
        case O::VuSqd:
            args = fmt::format("$vf{}, (--$vi{})", fs, ft);
            break;
        case O::VuRnext:
            args = fmt::format("$vf{}, $R", ft);
            break;
        case O::VuRinit:
            args = fmt::format("$R, $vf{}{}", fs, fsf);
            break;
    }
    // Stops nop from being printed with the operands of the shift it is encoded as, and avoids a
    // trailing space where there are no operands.
    if (m_word == 0 || args.empty()) return name;
    return name + ' ' + args;
}

}  // namespace rekast::r5900
