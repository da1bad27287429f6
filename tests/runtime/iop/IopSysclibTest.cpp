/*
 * Checks the guest printf engine on its own, then the string, memory, number and console functions
 * that guests reach through sysclib and stdio imports. The format helper feeds the engine from a
 * vector, while the sprintf tests take the same path as a guest, with values from registers, the
 * stack or an argument list in memory. String results are read back from IOP memory, and console
 * output is read from the host's log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iop/printf_cases.h"
#include "runtime/iop/IopPrintf.h"
#include "tests/runtime/iop/IopLibraryTestSupport.h"

namespace {

using namespace orun::iop::detail;
using iop_test::IopLibraryTest;
using testing::ElementsAre;

struct IopSysclibTest : IopLibraryTest {
    static constexpr uint32_t kOut = 0xC000;

    // The engine fetches its arguments one at a time through the callback. Once the vector is used
    // up it gets 0, so a format with too many conversions stays within bounds.
    std::string format(std::string_view fmt, std::vector<uint32_t> args) {
        size_t next = 0;
        return formatIopPrintf(iop.bus, fmt, [&] { return next < args.size() ? args[next++] : 0u; });
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& [level, line] : host.logLines) out.push_back(line);
        return out;
    }
};

// ---- The printf engine ----

TEST_F(IopSysclibTest, IntegerConversionsMatchPythonsPercentOperator) {
    // The trace names the format and value, since the failure line is the same for the whole
    // table.
    for (const iop_fixture::PrintfCase& c : iop_fixture::kPrintfCases) {
        SCOPED_TRACE(std::string(c.format) + " of " + std::to_string(c.value));
        EXPECT_EQ(format(c.format, {c.value}), c.expected);
    }
}

TEST_F(IopSysclibTest, ThePrintfEngineFormatsOneConversionAtATime) {
    const uint32_t name = text("abc");
    // Each argument is one 32-bit word, and length modifiers are read but change nothing: %hhx of
    // 0xFFFFFFFF prints ffffffff, not ff. A conversion that is copied through takes no argument,
    // so in "%5.2f|%d" the 7 goes to %d. A star takes its width or precision from the arguments
    // before the value itself.
    const struct {
        const char* format;
        std::vector<uint32_t> args;
        std::string expected;
    } cases[] = {
        {"%5.2f|%d", {7}, "%5.2f|7"},  // no floating point: the conversion stays as written
        {"%lld %hhx %zu", {1, 0xFFFF'FFFF, 3}, "1 ffffffff 3"},
        {"%s", {0}, "(null)"},
        {"[%5s|%-5s|%.2s]", {name, name, name}, "[  abc|abc  |ab]"},
        {"%*d|%-*d", {6, 42, 4, 1}, "    42|1   "},
        {"%.*d", {5, 42}, "00042"},
        {"%.*d", {static_cast<uint32_t>(-1), 42}, "42"},  // a negative precision counts as none
        {"%p %c %%", {0xBEEF, 'Q'}, "beef Q %"},
        {"100%", {}, "100%"},
        {"%-08", {}, "%-08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(format(c.format, c.args), c.expected);
    }
}

TEST_F(IopSysclibTest, FieldsAreCappedBeforeAnythingIsSized) {
    // The field is capped at 4096 and the digit stands at its right end. Keeping the first 127
    // characters therefore leaves just spaces, and the 5 is lost.
    EXPECT_EQ(format("%999999999d|", {5}), std::string(127, ' ') + "|")
        << "a 4096-wide field, of which an integer keeps its first 127 characters";
    EXPECT_EQ(format("%999999999s", {text("x")}), std::string(4095, ' ') + "x");
    // A width taken from an argument has the same cap as one written in the format. Without it,
    // this call would ask for a field of 2 GiB.
    EXPECT_EQ(format("%*s", {0x7FFF'FFFF, text("y")}).size(), 4096u);
    EXPECT_EQ(format("%.999999999s", {text("short")}), "short");
}

// ---- sysclib ----

TEST_F(IopSysclibTest, SprintfWritesTheTextWithItsArgumentsFromRegistersAndStack) {
    // The destination and format fill a0 and a1, so the first two values are in a2 and a3 and the
    // rest begin at sp + 16. The values print as 0x11 = 17, hex 22, 0x33 = 51 and 0x44 = 68.
    words(kStack + 16, {0x33, 0x44});
    IopCpuState s = caller(kOut, text("%d-%x-%u-%d!"), 0x11, 0x22);
    EXPECT_EQ(call("sysclib", 19, s), 12);
    EXPECT_EQ(iop.bus.readGuestString(kOut, 64), "17-22-51-68!");
    EXPECT_EQ(iop.bus.read8(kOut + 12), 0);

    // Index 42 takes the address of an argument list, here the number 3 followed by a string
    // pointer. The listed string has its own address because the format is written to kStrings
    // afterwards.
    words(kRecord, {3, text("list", kStrings + 0x100)});
    EXPECT_EQ(call("sysclib", 42, kOut, text("%d %s"), kRecord), 6);
    EXPECT_EQ(iop.bus.readGuestString(kOut, 64), "3 list");
}

TEST_F(IopSysclibTest, StringAndMemoryFunctions) {
    const uint32_t hello = text("hello", kStrings);
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 21, hello, 'l')), hello + 2);
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 21, hello, 0)), hello + 5) << "the terminating byte";
    EXPECT_EQ(call("sysclib", 25, hello, 'z'), 0);
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 26, hello, 'l')), hello + 3);
    EXPECT_EQ(call("sysclib", 27, hello), 5);
    const uint32_t help = text("help", kStrings + 0x40);
    // The comparison answers the difference of the first bytes that differ: 'l' - 'p' = 108 - 112
    // = -4. With a limit of 3 it sees "hel" twice and answers 0.
    EXPECT_EQ(call("sysclib", 22, hello, help), 'l' - 'p');
    EXPECT_EQ(call("sysclib", 29, hello, help, 3), 0);
    EXPECT_EQ(call("sysclib", 29, hello, help, 0), 0);
    EXPECT_EQ(call("sysclib", 11, hello, help, 4), 'l' - 'p');
    EXPECT_EQ(call("sysclib", 24, hello, text("lo", kStrings + 0x80)), 2) << "strcspn";
    EXPECT_EQ(call("sysclib", 33, hello, text("eh", kStrings + 0x80)), 2) << "strspn";
    // The result is the first byte of "hello" that occurs in the set, so the order of "ol" does
    // not matter.
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 31, hello, text("ol", kStrings + 0x80))), hello + 2);
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 34, hello, text("llo", kStrings + 0x80))), hello + 2);
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 34, hello, text("", kStrings + 0x80))), hello);
    EXPECT_EQ(call("sysclib", 34, hello, text("lol", kStrings + 0x80)), 0);
    // The 'o' is at offset 4, so a search of 5 bytes finds it and a search of 4 does not.
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 10, hello, 'o', 5)), hello + 4);
    EXPECT_EQ(call("sysclib", 10, hello, 'o', 4), 0);

    // The three calls build on one another in kOut: copy "hello", append " you", then append at
    // most two of the three exclamation marks.
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 23, kOut, hello)), kOut);
    call("sysclib", 20, kOut, text(" you", kStrings + 0x80));
    call("sysclib", 28, kOut, text("!!!", kStrings + 0xC0), 2);
    EXPECT_EQ(iop.bus.readGuestString(kOut, 64), "hello you!!");
    iop.bus.zeroBlock(kOut, 16);
    // This byte lies just past the seven that the copy may write, so it shows whether the copy
    // keeps to its count.
    iop.bus.write8(kOut + 7, 0x7F);
    call("sysclib", 30, kOut, help, 7);
    EXPECT_EQ(iop.bus.readGuestString(kOut, 16), "help");
    EXPECT_EQ(iop.bus.read8(kOut + 6), 0) << "strncpy pads with zeros";
    EXPECT_EQ(iop.bus.read8(kOut + 7), 0x7F);

    // Three 'z' bytes are set at kOut and copied to kOut + 8. Index 17 later clears the first two
    // at kOut, which leaves the third.
    call("sysclib", 14, kOut, 'z', 3);
    call("sysclib", 12, kOut + 8, kOut, 3);
    call("sysclib", 16, kOut + 8, kOut + 12, 2);
    EXPECT_EQ(iop.bus.readGuestString(kOut + 8, 8), "zzz\0zz");
    call("sysclib", 17, kOut, 2);
    EXPECT_EQ(iop.bus.read8(kOut + 1), 0);
    EXPECT_EQ(iop.bus.read8(kOut + 2), 'z');
    // Indices 41 and 40 count in words, not bytes: a count of 2 covers eight bytes, so the second
    // copied word is at kOut + 20.
    call("sysclib", 41, kOut, 0xABCD'0123, 2);
    call("sysclib", 40, kOut + 16, kOut, 2);
    EXPECT_EQ(word(kOut + 20), 0xABCD'0123u);

    const uint32_t scratchpad = IopBus::kScratchpadBase;
    iop.bus.write8(scratchpad, 0x11);
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 13, scratchpad, hello, 3)), scratchpad);
    EXPECT_EQ(iop.bus.read8(scratchpad), 0x11) << "memmove stores only into IOP RAM";
    // Source and destination overlap by seven bytes. kOut holds 23 01 CD AB twice, so the moved
    // bytes start 23 01 and end with AB at kOut + 8. A plain forward copy would repeat 23
    // throughout.
    EXPECT_EQ(static_cast<uint32_t>(call("sysclib", 13, kOut + 1, kOut, 8)), kOut + 1);
    EXPECT_EQ(iop.bus.read8(kOut + 1), 0x23);
    EXPECT_EQ(iop.bus.read8(kOut + 2), 0x01) << "an overlapping move reads its source first";
    EXPECT_EQ(iop.bus.read8(kOut + 8), 0xAB);
}

TEST_F(IopSysclibTest, NumbersAndCharacters) {
    const uint32_t number = text("0x1F rest");
    // Parsing takes the four characters "0x1F" and stores the address of the first one it did not
    // use.
    EXPECT_EQ(call("sysclib", 36, number, kRecord, 16), 31);
    EXPECT_EQ(word(kRecord), number + 4);
    EXPECT_EQ(call("sysclib", 38, text("4294967295"), kRecord, 10), -1) << "cut to 32 bits";
    // Leading spaces are skipped, and an end pointer of 0 is accepted.
    EXPECT_EQ(call("sysclib", 36, text("  -12"), 0, 10), -12);

    // The answers are bit sets: letters that are also hex digits add 0x40, so 'B' is 0x41 but 'Q'
    // is 0x01. Just the low byte of the argument counts, which makes 0x141 the same as 'A'.
    const struct {
        uint32_t c;
        int32_t cls;
    } classes[] = {{'7', 0x04},  {'B', 0x41}, {'Q', 0x01},  {'e', 0x42}, {'q', 0x02}, {' ', 0x88},
                   {'\t', 0x28}, {1, 0x20},   {0x7F, 0x20}, {'!', 0x10}, {0x80, 0},   {0x141, 0x41}};
    for (const auto& c : classes) EXPECT_EQ(call("sysclib", 8, c.c), c.cls) << c.c;
    EXPECT_EQ(call("sysclib", 6, 'a'), 'A');
    EXPECT_EQ(call("sysclib", 7, 0x15A), 'z');
    // The second argument comes back as the result, except that 0 becomes 1, the same rule C has
    // for longjmp.
    EXPECT_EQ(call("sysclib", 5, 0, 0), 1);
    EXPECT_EQ(call("sysclib", 5, 0, 9), 9);

    IopCpuState untaken = caller();
    untaken.gpr[kGprV0] = 0x44;
    EXPECT_EQ(iop.dispatchImport({"sysclib", 39, 0x101}, untaken), kImportNotHandled);
    EXPECT_EQ(untaken.gpr[kGprV0], 0x44u);
}

// ---- stdio ----

TEST_F(IopSysclibTest, ConsoleOutputGoesToTheLogWithItsPrefix) {
    // The counts cover the text without the log prefix: "(null)" is 6. Index 7 answers one more
    // than the length, so an empty string gives 1.
    EXPECT_EQ(call("stdio", 4, text("%s"), 0), 6);
    EXPECT_EQ(call("stdio", 7, text("")), 1);
    EXPECT_EQ(call("stdio", 6, 0x141), 0x41);
    EXPECT_EQ(call("stdio", 9, 1, text("n=%d"), 12), 4);
    words(kRecord, {5});
    EXPECT_EQ(call("stdio", 14, 1, text("v=%d"), kRecord), 3);
    // This text is not a format, so its %d is logged as it stands.
    EXPECT_EQ(call("stdio", 12, text("raw %d")), 6);
    EXPECT_EQ(call("stdio", 5), -1);
    EXPECT_THAT(lines(), ElementsAre("[IOP printf] (null)", "[IOP puts] ", "[IOP putchar] A", "[IOP fdprintf] n=12",
                                     "[IOP vfdprintf] v=5", "[IOP fdputs] raw %d"));
    for (const auto& [level, line] : host.logLines) EXPECT_EQ(level, 1);
}

}  // namespace
