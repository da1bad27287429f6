/*
 * Checks the instruction decoder against two sources of truth: words encoded by hand with the
 * flags and fields expected of them, and the listing objdump prints for a whole object file. The
 * listing is parsed line by line, the word on a line is decoded again, and the result is compared
 * with the printed mnemonic and with the classes classify derives from it. A separate test feeds
 * decoded instructions to a RegisterTracker, where the order of the updates decides which
 * registers are known.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "tests/tools/rekastscan/Fixtures.h"
#include "tools/rekastscan/ElfReader.h"
#include "tools/rekastscan/Instruction.h"
#include "tools/rekastscan/R5900Decoder.h"

namespace rekast {
namespace {

using rekast::testing::fixture;
using rekast::testing::toolOutput;

struct FlagCase {
    const char* what;
    uint32_t word;
    // The lambdas capture nothing and return bool explicitly, so they all convert to this one
    // pointer type whatever the declared type of the bit-field.
    bool (*flag)(const DecodedInstruction&);  // the flags are bit-fields: read through a function
    bool expected;
};

constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kJalrRaA0 = 0x0080F809;  // jalr $ra, $a0
// beql $a0, $a1 with an offset of three words: opcode 0x14, rs 4, rt 5.
constexpr uint32_t kBeql = 0x50850003;
constexpr uint32_t kLq = 0x78A40010;
constexpr uint32_t kLqc2 = 0xD8810010;
constexpr uint32_t kVsqrt = 0x4AA303BD;  // vsqrt $Q, $vf3y
constexpr uint32_t kEret = 0x42000018;

// Rows that expect false pin the exceptions. 0x24A00001, for example, is an addiu with rt 0, and
// as $zero cannot change it must not count as a register write. eret is a return like jr ra, but
// the word after it is no delay slot.
const FlagCase kFlagCases[] = {
    {"jr ra is a jump", kJrRa, [](const DecodedInstruction& d) -> bool { return d.isJump; }, true},
    {"jr ra is a return", kJrRa, [](const DecodedInstruction& d) -> bool { return d.isReturn; }, true},
    {"jr ra has a delay slot", kJrRa, [](const DecodedInstruction& d) -> bool { return d.hasDelaySlot; }, true},
    {"jr ra has side effects", kJrRa, [](const DecodedInstruction& d) -> bool { return d.hasSideEffects; }, true},
    {"jr ra writes no register", kJrRa, [](const DecodedInstruction& d) -> bool { return d.writesGpr; }, false},
    {"jalr is a jump", kJalrRaA0, [](const DecodedInstruction& d) -> bool { return d.isJump; }, true},
    {"jalr is a call", kJalrRaA0, [](const DecodedInstruction& d) -> bool { return d.isCall; }, true},
    {"jalr ra writes a register", kJalrRaA0, [](const DecodedInstruction& d) -> bool { return d.writesGpr; }, true},
    {"beql is a branch", kBeql, [](const DecodedInstruction& d) -> bool { return d.isBranch; }, true},
    {"beql has a delay slot", kBeql, [](const DecodedInstruction& d) -> bool { return d.hasDelaySlot; }, true},
    {"lq is a load", kLq, [](const DecodedInstruction& d) -> bool { return d.isLoad; }, true},
    {"lq is multimedia", kLq, [](const DecodedInstruction& d) -> bool { return d.isMultimedia; }, true},
    {"lq is not VU", kLq, [](const DecodedInstruction& d) -> bool { return d.isVu; }, false},
    {"lqc2 is VU", kLqc2, [](const DecodedInstruction& d) -> bool { return d.isVu; }, true},
    {"lqc2 writes VF", kLqc2, [](const DecodedInstruction& d) -> bool { return d.writesVf; }, true},
    {"lqc2 is a load", kLqc2, [](const DecodedInstruction& d) -> bool { return d.isLoad; }, true},
    {"lqc2 is multimedia", kLqc2, [](const DecodedInstruction& d) -> bool { return d.isMultimedia; }, true},
    {"vsqrt writes Q", kVsqrt, [](const DecodedInstruction& d) -> bool { return d.writesQ; }, true},
    {"eret is a return", kEret, [](const DecodedInstruction& d) -> bool { return d.isReturn; }, true},
    {"eret has no delay slot", kEret, [](const DecodedInstruction& d) -> bool { return d.hasDelaySlot; }, false},
    {"sqc2 writes memory", 0xF8810010, [](const DecodedInstruction& d) -> bool { return d.writesMemory; }, true},
    {"slti writes a register", 0x28A40001, [](const DecodedInstruction& d) -> bool { return d.writesGpr; }, true},
    {"addiu into $zero writes none", 0x24A00001, [](const DecodedInstruction& d) -> bool { return d.writesGpr; },
     false},
    {"syscall has side effects", 0x0000000C, [](const DecodedInstruction& d) -> bool { return d.hasSideEffects; },
     true},
    {"mult1 has side effects", 0x70A62018, [](const DecodedInstruction& d) -> bool { return d.hasSideEffects; }, true},
    {"pmthi writes no register", 0x70800229, [](const DecodedInstruction& d) -> bool { return d.writesGpr; }, false},
    {"vnop has no side effects", 0x4A0002FF, [](const DecodedInstruction& d) -> bool { return d.hasSideEffects; },
     false},
    {"viswr is a store", 0x4B0113FF, [](const DecodedInstruction& d) -> bool { return d.isStore; }, true},
    {"vilwr is a load", 0x4B0113FE, [](const DecodedInstruction& d) -> bool { return d.isLoad; }, true},
    {"vmtir moves VF to VI", 0x4A0113FC, [](const DecodedInstruction& d) -> bool { return d.movesVfToVi; }, true},
    {"viadd writes VI", 0x4A031070, [](const DecodedInstruction& d) -> bool { return d.writesVi; }, true},
    {"viadd writes no VF", 0x4A031070, [](const DecodedInstruction& d) -> bool { return d.writesVf; }, false},
    {"bc2t is a branch", 0x4901FFEB, [](const DecodedInstruction& d) -> bool { return d.isBranch; }, true},
    {"mtc1 writes an FPR", 0x44840800, [](const DecodedInstruction& d) -> bool { return d.writesFpr; }, true},
};

TEST(DecodeInstruction, SetsThePropertyFlags) {
    for (const FlagCase& c : kFlagCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.flag(decodeInstruction(c.word, 0x100000)), c.expected);
    }
}

TEST(DecodeInstruction, FillsFieldsAndSubFields) {
    // The word splits into opcode 0x23 (35), rs 5, rt 4 and the low half 0xFFFC, which is kept
    // both as it stands and sign-extended to -4.
    const DecodedInstruction lw = decodeInstruction(0x8CA4FFFC, 0x100010);  // lw $a0, -4($a1)
    EXPECT_EQ(lw.opcode, 35u);
    EXPECT_EQ(lw.rs, 5u);
    EXPECT_EQ(lw.rt, 4u);
    EXPECT_EQ(lw.immediate, 0xFFFCu);
    EXPECT_EQ(lw.simmediate, -4);
    EXPECT_EQ(lw.address, 0x100010u);
    EXPECT_EQ(lw.disassembly(), "lw $a0, -0x4($a1)");

    const DecodedInstruction vsqrt = decodeInstruction(kVsqrt, 0);
    EXPECT_EQ(vsqrt.vuFtf, 1);                                         // y
    // The selectors are two bits wide, x being 0 and w being 3. ftf sits in bits 24-23 and fsf in
    // bits 22-21, so an upper half of 0x4A82 gives 01 (y) and 00 (x).
    const DecodedInstruction vdiv = decodeInstruction(0x4A820BBC, 0);  // vdiv $Q, $vf1x, $vf2y
    EXPECT_EQ(vdiv.vuFsf, 0);
    EXPECT_EQ(vdiv.vuFtf, 1);
    // The mask is bits 24-21 with x highest and w lowest, so xyz without w is binary 1110.
    EXPECT_EQ(decodeInstruction(0x4BC31068, 0).vuDestMask, 0xE);     // vadd.xyz
    // The variant comes from the sa field, bits 10-6. Zero already stands for lw, so an sa without
    // a variant needs a marker of its own, 0xFF.
    EXPECT_EQ(decodeInstruction(0x70002030, 0).pmfhlVariant, 0);     // pmfhl.lw
    EXPECT_EQ(decodeInstruction(0x70002130, 0).pmfhlVariant, 4);     // pmfhl.sh
    EXPECT_EQ(decodeInstruction(0x700021B0, 0).pmfhlVariant, 0xFF);  // sa 6
    // The low six bits, 9, select the group reported as type 2; bits 10-6 then pick the
    // instruction within it, here 01110, which is 14.
    const DecodedInstruction pcpyld = decodeInstruction(0x70A62389, 0);
    EXPECT_EQ(pcpyld.mmiType, 2);
    EXPECT_EQ(pcpyld.mmiFunction, 14);
}

TEST(DecodeInstruction, ReportsAnUnknownMmiFunction) {
    ::testing::internal::CaptureStderr();
    // Only this call runs under the capture, so the comparison below sees the decoder's message
    // and nothing else.
    const DecodedInstruction in = decodeInstruction(0x70000005, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unknown MMI function: 5\n");
    // The class follows from the opcode 0x1C, so an unknown function number does not take it away.
    EXPECT_TRUE(in.isMmi);
    EXPECT_TRUE(in.isMultimedia);
}

TEST(RegisterTracker, ResolvesLuiAddiuBaseAndForgetsLoadedRegisters) {
    RegisterTracker tracker;
    const DecodedInstruction lui = decodeInstruction(0x3C021000, 0);    // lui $v0, 0x1000
    const DecodedInstruction addiu = decodeInstruction(0x24420010, 4);  // addiu $v0, $v0, 0x10
    const DecodedInstruction lw = decodeInstruction(0x8C440004, 8);     // lw $a0, 4($v0)
    // lui sets $v0 to 0x10000000 and addiu builds on that value, so the order matters. The sum
    // 0x10000010 plus the load's own offset 4 gives 0x10000014.
    tracker.update(lui);
    tracker.update(addiu);
    EXPECT_TRUE(tracker.isKnown(2));
    EXPECT_EQ(tracker.effectiveAddress(lw), std::make_pair(true, 0x10000014u));
    // The loaded value comes from memory and cannot be known, so the target $a0 is unknown
    // afterwards while the base $v0 keeps its value.
    tracker.update(lw);
    EXPECT_FALSE(tracker.isKnown(4));
    EXPECT_TRUE(tracker.isKnown(2));

    tracker.update(decodeInstruction(0x28430001, 12));  // slti $v1, $v0, 1: resets everything
    EXPECT_FALSE(tracker.isKnown(2));
    // $zero is constant, so it stays known through a reset.
    EXPECT_TRUE(tracker.isKnown(0));
    EXPECT_EQ(tracker.effectiveAddress(lw).first, false);
}

// The classes an instruction belongs to, judged from the mnemonic the reference disassembler prints.
struct ReferenceClasses {
    // The classes overlap: jal is a jump and a call, bltzal a branch and a call. Returns are
    // absent because jr is one only with the right operand, which the mnemonic does not show.
    bool branch, jump, load, store, call;
};

ReferenceClasses classify(const std::string& m) {
    static const std::set<std::string> loads = {"lb",  "lbu", "lh",  "lhu", "lw", "lwu",  "lwl",
                                                "lwr", "ld",  "ldl", "ldr", "lq", "lwc1", "lqc2"};
    static const std::set<std::string> stores = {"sb",  "sh",  "sw", "swl",  "swr", "sd",
                                                 "sdl", "sdr", "sq", "swc1", "sqc2"};
    static const std::set<std::string> calls = {"jal", "jalr", "bltzal", "bgezal", "bltzall", "bgezall"};
    // vilwr and viswr are printed with a field suffix, as in vilwr.x, so these two are compared
    // without it. A mnemonic without a dot stays whole.
    const std::string base = m.substr(0, m.find('.'));
    ReferenceClasses c{};
    // Branches are told by their first letter, from beq to bc2t; break shares it but raises an
    // exception instead.
    c.branch = m[0] == 'b' && m != "break";
    c.jump = m == "j" || m == "jal" || m == "jr" || m == "jalr";
    c.load = loads.count(m) != 0 || base == "vilwr";
    c.store = stores.count(m) != 0 || base == "viswr";
    c.call = calls.count(m) != 0;
    return c;
}

TEST(DecodeInstruction, AgreesWithTheReferenceDisassemblerOnEveryInstructionOfTheClassFixture) {
    // no-aliases makes objdump print the real mnemonics instead of shorthands such as move, so the
    // names can be compared.
    const std::string listing =
        toolOutput({MIPS_OBJDUMP, "-d", "-m", "mips:5900", "-M", "no-aliases", fixture("allclasses.o")});
    const std::regex line(R"(^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+))");
    std::istringstream in(listing);
    std::string text;
    int checked = 0;
    while (std::getline(in, text)) {
        std::smatch m;
        // Headings, labels and blank lines have no offset followed by an eight-digit word and are
        // passed over.
        if (!std::regex_search(text, m, line)) continue;
        const uint32_t address = std::stoul(m[1], nullptr, 16);
        const uint32_t word = std::stoul(m[2], nullptr, 16);
        std::string reference = m[3];
        if (reference == "trunc.w.s") reference = "cvt.w.s";  // the EE manual's name of the truncating conversion
        SCOPED_TRACE(text);
        const DecodedInstruction d = decodeInstruction(word, address);
        const r5900::Instruction identity(word, address);
        ASSERT_TRUE(identity.isValid());
        // The all-zero word encodes a shift of $zero by nothing, and the decoder is expected to
        // call it nop whatever the listing says.
        EXPECT_EQ(identity.mnemonic(), word == 0 ? "nop" : reference);
        const ReferenceClasses c = classify(reference);
        EXPECT_EQ(d.isBranch, c.branch);
        EXPECT_EQ(d.isJump, c.jump);
        EXPECT_EQ(d.isLoad, c.load);
        EXPECT_EQ(d.isStore, c.store);
        EXPECT_EQ(d.isCall, c.call);
        // A tab precedes the operands in the listing, so this finds "jr ra" but not a jump through
        // another register such as v0.
        EXPECT_EQ(d.isReturn, reference == "eret" || (reference == "jr" && text.find("\tra") != std::string::npos));
        ++checked;
    }
    // An empty listing or a changed line format would skip the checks in the loop; this floor
    // turns that into a failure.
    EXPECT_GT(checked, 350);
}

}  // namespace
}  // namespace rekast
