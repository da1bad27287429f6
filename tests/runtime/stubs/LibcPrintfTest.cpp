#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "common/LogHistory.h"
#include "runtime/stubs/GuestPrintf.h"
#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;

constexpr uint32_t kFormat = 0x1'0000;
constexpr uint32_t kDest = 0x2'0000;
constexpr uint32_t kVaList = 0x3'0000;
constexpr uint32_t kText = 0x4'0000;

class GuestPrintf : public GuestMachine {
protected:
    // Formats with the register source as printf's: a0 holds the format, the words fill a1 on.
    std::string formatRegisters(const std::string& format, std::initializer_list<uint32_t> words) {
        int n = 5;
        for (uint32_t w : words) {
            if (n < 12)
                ctx.gpr[n].u64[0] = w;
            else
                putWord(ctx.gpr[29].u32[0] + 16 + (n - 12) * 4, w);
            ++n;
        }
        GuestRegisterArgs args{rdram, &ctx, nullptr, ctx.gpr[29].u32[0] + 16, 1};
        return formatGuestPrintf(format, args, {rdram, nullptr});
    }

    std::string host(const char* format, auto... values) {
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, format, values...);
        return buffer;
    }

    std::string sprintfResult() { return string(kDest); }
};

// Integer conversions against the host formatter, over flag sets, widths, precisions and values.
TEST_F(GuestPrintf, IntegerConversionsMatchCFormatting) {
    const char* flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "0-+ #"};
    const char* widths[] = {"", "1", "5", "12"};
    const char* precisions[] = {"", ".", ".0", ".3", ".10"};
    const char conversions[] = {'d', 'i', 'o', 'u', 'x', 'X'};
    const uint32_t values[] = {0, 1, 0xFFFF'FFFF, 42, 0x8000'0000, 0x7FFF'FFFF, 0xABCDEF, 8};
    for (const char* flags : flagSets)
        for (const char* width : widths)
            for (const char* precision : precisions)
                for (char conversion : conversions) {
                    const std::string spec = std::string("[%") + flags + width + precision + conversion + "]";
                    for (uint32_t v : values) {
                        const bool isSigned = conversion == 'd' || conversion == 'i';
                        const std::string expected = isSigned ? host(spec.c_str(), static_cast<int>(v))
                                                              : host(spec.c_str(), static_cast<unsigned>(v));
                        ASSERT_EQ(formatRegisters(spec, {v}), expected) << spec << " of 0x" << std::hex << v;
                    }
                }
}

TEST_F(GuestPrintf, StringAndCharacterConversionsMatchCFormatting) {
    putString(kText, "guest text");
    const char* specs[] = {"%s", "%12s", "%-12s|", "%.3s", "%8.3s", "%-8.3s|", "%.0s", "%05s", "%.20s"};
    for (const char* spec : specs) EXPECT_EQ(formatRegisters(spec, {kText}), host(spec, "guest text")) << spec;
    const char* charSpecs[] = {"%c", "%5c", "%-5c|", "%05c"};
    for (const char* spec : charSpecs) EXPECT_EQ(formatRegisters(spec, {0x141}), host(spec, 'A')) << spec;
    EXPECT_EQ(formatRegisters("%s", {0}), "(null)");
    EXPECT_EQ(formatRegisters("%.3s", {0}), "(nu");
}

TEST_F(GuestPrintf, FloatConversionsUseTheDoubleFromAnAlignedPair) {
    const double values[] = {0.0, -0.0, 1.5, -3.25, 1e300, 6.02214076e23, 1.0 / 3.0};
    const char* specs[] = {"%f", "%.3f", "%+10.2e", "%E", "%g", "%#g", "%-12.4G|", "%a", "%A", "%010.3f", "%Lf"};
    for (double d : values)
        for (const char* spec : specs) {
            const uint64_t bits = std::bit_cast<uint64_t>(d);
            // %d takes a1; the double goes to the pair a2:a3.
            const std::string got =
                formatRegisters(std::string("%d ") + spec, {7, uint32_t(bits), uint32_t(bits >> 32)});
            const std::string plain = std::string(spec) == "%Lf" ? "%f" : spec;
            EXPECT_EQ(got, "7 " + host(plain.c_str(), d)) << spec << " " << d;
        }
}

TEST_F(GuestPrintf, SixtyFourBitConversionsTakeAlignedPairs) {
    // %d then %lld: 1 from index 1 (after the format at 0), the 64-bit value from a2:a3.
    EXPECT_EQ(formatRegisters("%d %lld", {1, 0xFFFF'FFFE, 0xFFFF'FFFF}), "1 -2");
    // %lld alone: index 1 rounds up to 2, a1 is skipped.
    EXPECT_EQ(formatRegisters("%lld", {99, 0x8900'0000, 0x1}), "6593445888");
    EXPECT_EQ(formatRegisters("%llx|%jX|%llu", {0, 0xDEAD'BEEF, 0x1234, 5, 6, 7, 8}),
              "1234deadbeef|600000005|" + std::to_string(0x0000'0008'0000'0007ull));
    EXPECT_EQ(formatRegisters("%lli", {0, 0, 0x8000'0000}), "-9223372036854775808");
    // l, h, hh, z and t are read and ignored: the full 32-bit value prints.
    EXPECT_EQ(formatRegisters("%hd %hhu %ld %zx %td", {0x12345, 0x1FF, 0xFFFF'FFFF, 0xABCDE, 3}),
              "74565 511 -1 abcde 3");
}

TEST_F(GuestPrintf, ArgumentsPastTheRegistersComeFromTheStack) {
    // Index 0 is the format; values 1..7 fill a1-t3 and the eighth value (index 8) is at sp + 16.
    EXPECT_EQ(formatRegisters("%d %d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7, 8, 9}), "1 2 3 4 5 6 7 8 9");
    EXPECT_EQ(word(ctx.gpr[29].u32[0] + 16), 8u);
    // A 64-bit value after index 7 takes the stack pair at indices 8 and 9.
    EXPECT_EQ(formatRegisters("%d%d%d%d%d%d%d%llx", {1, 2, 3, 4, 5, 6, 7, 0xCAFE, 0xF00D}), "1234567f00d0000cafe");
}

TEST_F(GuestPrintf, VaListSlotsAreEightBytesEach) {
    const double d = 2.5;
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    putString(kText, "va");
    putWord(kVaList + 0, static_cast<uint32_t>(-12));
    putWord(kVaList + 4, 0x7777);  // high word of a 32-bit slot is not used
    putWord(kVaList + 8, static_cast<uint32_t>(bits));
    putWord(kVaList + 12, static_cast<uint32_t>(bits >> 32));
    putWord(kVaList + 16, kText);
    putWord(kVaList + 24, 0x1);
    putWord(kVaList + 28, 0x2);
    GuestVaCursor cursor{rdram, nullptr, kVaList};
    EXPECT_EQ(formatGuestPrintfVa("%d %f %s %llx", cursor, {rdram, nullptr}), "-12 2.500000 va 200000001");
    EXPECT_EQ(cursor.next, kVaList + 32);
}

TEST_F(GuestPrintf, LiteralPercentAndUnknownConversionsAreCopied) {
    EXPECT_EQ(formatRegisters("100%% %5% %y %", {1}), "100% %5% %y %");
    EXPECT_EQ(formatRegisters("%-", {0}), "%-");
    EXPECT_EQ(formatRegisters("a%", {0}), "a%");
}

TEST_F(GuestPrintf, WidthAndPrecisionFromArguments) {
    EXPECT_EQ(formatRegisters("%*d|", {static_cast<uint32_t>(-5), 42}), "42   |");
    EXPECT_EQ(formatRegisters("%*d|", {6, 42}), "    42|");
    EXPECT_EQ(formatRegisters("%.*d|", {4, 42}), "0042|");
    putString(kText, "hidden");
    EXPECT_EQ(formatRegisters("[%.*s]", {static_cast<uint32_t>(-1), kText}), "[]");

    PrintfConversion c;
    c.hasWidth = true;
    c.width = -5;
    EXPECT_EQ(formatPrintfConversion(c, 'd', "ll").view(), "%-5lld");
    c.flags = "-0";
    c.hasPrecision = true;
    c.precision = -1;
    EXPECT_EQ(formatPrintfConversion(c, 'f', "L").view(), "%-05.0Lf");

    // Repeated flags stay in the host format as they came; the host formatter gives them no further meaning.
    PrintfConversion repeated;
    repeated.flags = "++-0-";
    EXPECT_EQ(formatPrintfConversion(repeated, 'e', nullptr).view(), "%++-0-e");
    EXPECT_EQ(formatRegisters("[%++--012.3e]", {0, 0, 0x4004'0000}), host("[%++--012.3e]", 2.5));
}

// A guest width or precision cannot size a host field above 4096 characters.
TEST_F(GuestPrintf, WidthsAndPrecisionsAreCapped) {
    EXPECT_EQ(formatRegisters("%100000d", {7}).size(), 4096u);
    EXPECT_EQ(formatRegisters("%*d", {0x7FFF'FFFF, 7}).size(), 4096u);
    EXPECT_EQ(formatRegisters("%*d", {0x8000'0000, 7}).size(), 4096u);  // most negative width
    EXPECT_EQ(formatRegisters("%.99999999999d", {7}), std::string(4095, '0') + "7");
    const std::string f = formatRegisters("%.*f", {0x7FFF'FFFF, 0, 0x3FF0'0000});
    EXPECT_EQ(f.size(), 2u + 4096u);
    EXPECT_EQ(f.substr(0, 4), "1.00");
    EXPECT_EQ(formatRegisters("%99999s", {0}).size(), 4096u);
}

TEST_F(GuestPrintf, PercentNConsumesAndWritesNothing) {
    putWord(0x5000, 0x1111);
    EXPECT_EQ(formatRegisters("ab%n%d", {0x5000, 9}), "ab9");
    EXPECT_EQ(word(0x5000), 0x1111u);
    EXPECT_EQ(formatRegisters("%p", {0x1234}), host("%p", reinterpret_cast<void*>(0x1234)));
}

TEST_F(GuestPrintf, SprintfCutsAt255Characters) {
    putString(kFormat, "%s!");
    putString(kText, std::string(300, 'w'));
    std::memset(at(kDest), 'Z', 300);
    call(sprintf, {kDest, kFormat, kText});
    EXPECT_EQ(v0(), 255u);
    EXPECT_EQ(sprintfResult(), std::string(255, 'w'));

    putString(kFormat, "n=%d s=%s");
    putString(kText, "ok");
    call(sprintf, {kDest, kFormat, 12, kText});
    EXPECT_EQ(sprintfResult(), "n=12 s=ok");
    EXPECT_EQ(v0(), 9u);
}

TEST_F(GuestPrintf, SnprintfReturnsTheFullLength) {
    putString(kFormat, "%s");
    putString(kText, "0123456789ABCDEFGHIJ");
    std::memset(at(kDest), 'Z', 32);
    call(snprintf, {kDest, 10, kFormat, kText});
    EXPECT_EQ(v0(), 20u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at(kDest)), 11), std::string("012345678\0Z", 11));
    std::memset(at(kDest), 'Z', 32);
    call(snprintf, {kDest, 0, kFormat, kText});
    EXPECT_EQ(v0(), 20u);
    EXPECT_EQ(at(kDest)[0], 'Z');
}

TEST_F(GuestPrintf, VsprintfFormatsFromTheVaList) {
    putString(kFormat, "%d-%d");
    putWord(kVaList, 3);
    putWord(kVaList + 8, 4);
    call(vsprintf, {kDest, kFormat, kVaList});
    EXPECT_EQ(sprintfResult(), "3-4");
    EXPECT_EQ(v0(), 3u);
}

TEST_F(GuestPrintf, ConsolePrintfMeasuresAndDrops) {
    putString(kFormat, "%3000d");
    testing::internal::CaptureStdout();
    call(printf, {kFormat, 1});
    EXPECT_EQ(v0(), 2048u);
    putString(kFormat, "%d+%d");
    call(printf_r, {0xDEAD, kFormat, 1, 22});
    EXPECT_EQ(v0(), 4u);
    setV0(77);
    call(scePrintf, {kFormat, 1, 2});
    EXPECT_EQ(v0(), 77u);
    call(scePrintf, {0});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(GuestPrintf, PutsWritesTheLineToStandardOutput) {
    putString(kText, "hello, guest");
    testing::internal::CaptureStdout();
    call(puts, {kText});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello, guest\n");
    EXPECT_EQ(v0(), 0u);
}

TEST_F(GuestPrintf, FailuresAreReportedWithTheirValues) {
    struct Row {
        RecompiledFunction fn;
        std::vector<uint32_t> args;
        const char* line;
    };
    unpublishScratchpad();
    putString(kFormat, "x");
    const Row rows[] = {
        {printf, {0}, "printf error: Invalid format string address provided: 0x0\n"},
        {printf_r, {5, 0}, "printf_r error: Invalid format string address provided: 0x0\n"},
        {sprintf, {kDest, 0}, "sprintf error: Invalid format address provided. Dest: 0x20000, Format: 0x0\n"},
        {snprintf,
         {kDest, 4, 0},
         "snprintf error: Invalid address provided or size is zero. Dest: 0x20000, Format: 0x0, Size: 4\n"},
        {vsprintf, {kDest, 0, 0}, "vsprintf error: Invalid address provided. Dest: 0x20000, Format: 0x0\n"},
        {sprintf, {0x7000'0000, kFormat}, "sprintf error: Failed to write destination buffer at 0x70000000\n"},
        {snprintf, {0x7000'0000, 4, kFormat}, "snprintf error: Failed to write destination buffer at 0x70000000\n"},
        {vsprintf, {0x7000'0000, kFormat, 0}, "vsprintf error: Failed to write destination buffer at 0x70000000\n"},
        {puts, {0x7000'0000}, "puts error: Invalid address provided: 0x70000000\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        int n = 4;
        for (uint32_t a : r.args) ctx.gpr[n++].u64[0] = a;
        testing::internal::CaptureStderr();
        r.fn(rdram, &ctx, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
        EXPECT_EQ(v0s(), -1);
    }
}

TEST_F(GuestPrintf, SprintfIntoTheWatchedAreaIsTraced) {
    putString(kFormat, "%s\x01");
    putString(kText, "tab\there");
    const size_t before = logHistory().snapshot().size();
    testing::internal::CaptureStdout();
    call(sprintf, {0x81EF'FFA0, kFormat, kText, 0});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out,
        "[watch:sprintf] dest=0x81efffa0 fmt@0x10000 arg0=0x40000 arg1=0x0 fmt=\"%s.\" s0=\"tab\there\" s1=\"\"\n");
    EXPECT_EQ(logHistory().snapshot().size(), std::min<size_t>(before + 1, LogHistory::kCapacity));
    EXPECT_EQ(string(0x1EF'FFA0), "tab\there\x01");
    testing::internal::CaptureStdout();
    call(sprintf, {0x1F0'01A0, kFormat, kText, 0});  // just past the watched area
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
