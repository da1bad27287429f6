/*
 * Runs the guest string and memory stubs with register arguments, then checks v0, guest memory and
 * stderr. Arguments are guest addresses: 0x700 and 0x8000'0700 name the same RDRAM byte, while the
 * scratchpad starts at 0x7000'0000. The rule behind many of the tests is that a block or string
 * stays in the memory window it starts in. Tests plant marker bytes, call a stub and read back;
 * some withdraw the scratchpad first to get an address without a host pointer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;

constexpr uint32_t kRdramEnd = 0x200'0000;

class LibcString : public GuestMachine {
protected:
    // v0 can still be read after this returns, so one call gives a test both the message and the
    // result.
    std::string captureErr(RecompiledFunction fn, std::initializer_list<uint32_t> args) {
        testing::internal::CaptureStderr();
        call(fn, args);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(LibcString, MemcpyStopsAtTheEndOfTheMemoryItStartsIn) {
    for (int i = 0; i < 32; ++i) at(0x1000)[i] = static_cast<uint8_t>(i + 1);
    // The upper half of a0 is planted because the stub must hand back the full 128-bit register,
    // not only the address in its low word.
    ctx.gpr[4].u64[1] = 0x55;  // v0 = the whole a0
    // Only 16 bytes remain before 0x200'0000, so source values 1 to 16 are stored and 17 to 32 are
    // dropped.
    call(memcpy, {kRdramEnd - 16, 0x1000, 32});
    EXPECT_EQ(v0(), kRdramEnd - 16);
    EXPECT_EQ(ctx.gpr[2].u64[1], 0x55u);
    EXPECT_EQ(rdram[kRdramEnd - 16], 1);
    EXPECT_EQ(rdram[kRdramEnd - 1], 16);
    EXPECT_EQ(rdram[0], 0);  // the mirror's start is another place

    // From the last 16 scratchpad bytes: 0x70004000 is RDRAM offset 0, not the scratchpad's continuation.
    rdram[0] = 0x99;
    // These are the last 16 of the scratchpad's 0x4000 bytes. If the copy ran on through
    // 0x7000'4000, the 0x99 at RDRAM offset 0 would turn up at 0x2010.
    for (int i = 0; i < 16; ++i) scratchpad[0x3FF0 + i] = 0xA0 + i;
    call(memcpy, {0x2000, 0x7000'3FF0, 32});
    EXPECT_EQ(at(0x2000)[0], 0xA0);
    EXPECT_EQ(at(0x2000)[15], 0xAF);
    EXPECT_EQ(at(0x2000)[16], 0);
}

TEST_F(LibcString, BlockSizesAreClampedToTheRdramSize) {
    // A size equal to the limit is accepted silently; the message comes only for a larger one.
    EXPECT_EQ(captureErr(memset, {0x10, 0, 0x200'0000}), "");
    EXPECT_EQ(captureErr(memcpy, {0x10, 0x20, 0x200'0010}), "[memcpy] size clamp from 0x2000010 to 0x2000000\n");
    EXPECT_EQ(captureErr(memclr, {0x10, 0xFFFF'FFFF}), "[memclr] size clamp from 0xffffffff to 0x2000000\n");
}

TEST_F(LibcString, FillsUseTheLowByteAndStopWhereTheWindowHasNoPointer) {
    call(memset, {0x100, 0x1234, 8});
    EXPECT_EQ(word(0x100), 0x3434'3434u);
    EXPECT_EQ(word(0x104), 0x3434'3434u);
    EXPECT_EQ(at(0x108)[0], 0);
    // Clears 0x102 to 0x105, the upper two bytes of the little-endian word at 0x100 and the lower
    // two of the next.
    call(memclr, {0x102, 4});
    EXPECT_EQ(word(0x100), 0x0000'3434u);
    unpublishScratchpad();
    call(memset, {0x7000'0000, 1, 16});  // nothing to write to; no crash, v0 = a0
    EXPECT_EQ(v0(), 0x7000'0000u);
}

TEST_F(LibcString, MemmoveHandlesOverlapBothWays) {
    putString(0x400, "abcdefgh");
    // The destination lies above the source: a plain forward byte copy would reread its own output
    // and give "abababab".
    call(memmove, {0x402, 0x400, 6});
    EXPECT_EQ(string(0x400), "ababcdef");
    putString(0x400, "abcdefgh");
    // The opposite overlap, where a backward copy would fail. Positions 6 and 7 are not written,
    // so the old "gh" stays at the tail.
    call(memmove, {0x400, 0x402, 6});
    EXPECT_EQ(string(0x400), "cdefghgh");
}

TEST_F(LibcString, MemcmpGivesTheByteDifference) {
    struct Row {
        const char* a;
        const char* b;
        uint32_t n;
        int32_t result;
    };
    // Bytes are compared as unsigned values, so 0x00 against 0xff gives -255. The "az" row has n =
    // 1, so its differing second byte is not looked at.
    const Row rows[] = {
        {"ab", "ac", 2, -1}, {"\x00", "\xff", 1, -255}, {"ab", "ab", 2, 0}, {"az", "ay", 1, 0}, {"b", "a", 1, 1}};
    for (const auto& r : rows) {
        put(0x500, r.a, 2);
        put(0x600, r.b, 2);
        call(memcmp, {0x500, 0x600, r.n});
        EXPECT_EQ(v0s(), r.result) << r.a << " " << r.b;
    }
    unpublishScratchpad();
    // An address without a host pointer orders before a valid one, and two such addresses compare
    // equal.
    call(memcmp, {0x7000'0000, 0x600, 1});
    EXPECT_EQ(v0s(), -1);
    call(memcmp, {0x500, 0x7000'0000, 1});
    EXPECT_EQ(v0s(), 1);
    call(memcmp, {0x7000'0000, 0xF000'0000, 1});
    EXPECT_EQ(v0s(), 0);
}

TEST_F(LibcString, MemchrKeepsTheCallersSegmentButStrchrGivesTheRdramOffset) {
    putString(0x700, "hello");
    // The result is a0 plus the index, 0x8000'0702, sign-extended to 64 bits because bit 31 is
    // set.
    call(memchr, {0x8000'0700, 0x16C, 5});  // low byte 'l'
    EXPECT_EQ(v0(), 0xFFFF'FFFF'8000'0702u);
    call(memchr, {0x8000'0700, 'z', 5});
    EXPECT_EQ(v0(), 0u);
    call(memchr, {0x8000'0700, 'h', 0});
    EXPECT_EQ(v0(), 0u);
    // The hit's host pointer is converted back to an RDRAM offset, which loses the segment bits of
    // a0.
    call(strchr, {0x8000'0700, 'l'});
    EXPECT_EQ(v0(), 0x702u);
    call(strrchr, {0x8000'0700, 'l'});
    EXPECT_EQ(v0(), 0x703u);
    call(strchr, {0x700, 0});
    EXPECT_EQ(v0(), 0x705u);
}

TEST_F(LibcString, SearchesInTheScratchpadFindNoRdramOffset) {
    std::memcpy(scratchpad + 0x10, "xyz", 4);
    testing::internal::CaptureStderr();
    // The byte is there, at 0x7000'0011, but a scratchpad pointer has no RDRAM offset, so the
    // answer is the same 0 as for no match.
    call(strchr, {0x7000'0010, 'y'});
    EXPECT_EQ(v0(), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("hostPtrToPs2Addr failed"));
}

TEST_F(LibcString, CopiesAndAppends) {
    putString(0x800, "source");
    call(strcpy, {0x900, 0x800});
    EXPECT_EQ(string(0x900), "source");
    EXPECT_EQ(v0(), 0x900u);

    // The X bytes show both edges: six letters are padded with two NULs up to the count of 8, and
    // the last two X stay.
    std::memset(at(0xA00), 'X', 10);
    call(strncpy, {0xA00, 0x800, 8});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at(0xA00)), 10), std::string("source\0\0XX", 10));
    // The 'r' in the expected "sour" is left over from the previous copy.
    call(strncpy, {0xA00, 0x800, 3});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at(0xA00)), 4), "sour");  // no NUL within the count

    putString(0xB00, "ab");
    call(strcat, {0xB00, 0x800});
    EXPECT_EQ(string(0xB00), "absource");
    call(strncat, {0xB00, 0x800, 2});
    EXPECT_EQ(string(0xB00), "absourceso");
    call(strlen, {0xB00});
    EXPECT_EQ(v0(), 10u);
}

// A string that runs to the end of its window ends there, and writes never leave the window.
TEST_F(LibcString, StringsStopAtTheEndOfTheirWindow) {
    std::memset(scratchpad + 0x3FF0, 'q', 16);  // no NUL before the scratchpad ends
    rdram[0] = 'r';
    call(strlen, {0x7000'3FF0});
    EXPECT_EQ(v0(), 16u);

    putString(0x1000, "0123456789abcdefXYZ");
    call(strcpy, {0x7000'3FF8, 0x1000});  // 8 bytes of room: cut, no NUL past the end
    EXPECT_EQ(std::string(reinterpret_cast<char*>(scratchpad + 0x3FF8), 8), "01234567");
    EXPECT_EQ(rdram[0], 'r');

    // These four bytes have no NUL, and offset 0 still holds the 'r' that a wrapping scan or write
    // would touch.
    std::memset(rdram + kRdramEnd - 4, 'e', 4);
    call(strcat, {kRdramEnd - 4, 0x1000});  // full window: nothing appended
    EXPECT_EQ(rdram[0], 'r');
    putString(0x1100, "eeee");
    call(strcmp, {kRdramEnd - 4, 0x1100});
    EXPECT_EQ(v0s(), 0);
    call(strchr, {kRdramEnd - 4, 'r'});
    EXPECT_EQ(v0(), 0u);
}

TEST_F(LibcString, Comparisons) {
    struct Row {
        RecompiledFunction fn;
        const char* a;
        const char* b;
        uint32_t n;
        int32_t result;
    };
    // "\xe0" must rank above "a", which a signed comparison would reverse. strcasecmp gives the
    // difference of the lower-cased bytes, '[' - 'a' = -6, but just 1 when only the second string
    // has ended.
    const Row rows[] = {
        {strcmp, "abc", "abd", 0, -1},        {strcmp, "abd", "abc", 0, 1},    {strcmp, "abc", "abc", 0, 0},
        {strcmp, "\xe0", "a", 0, 1},          {strncmp, "abcx", "abcy", 3, 0}, {strncmp, "abcx", "abcy", 4, -1},
        {strcasecmp, "ABC", "abd", 0, -1},    {strcasecmp, "abc", "ab", 0, 1}, {strcasecmp, "HeLLo", "hello", 0, 0},
        {strcasecmp, "[", "a", 0, '[' - 'a'},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        putString(0xC00, r.a);
        putString(0xD00, r.b);
        call(r.fn, {0xC00, 0xD00, r.n});
        // strncmp is held only to the sign of its result. The name is qualified because plain
        // strncmp also finds the C library's function, and a comparison gives no target type to
        // choose by.
        if (r.fn == &ps2_stubs::strncmp)
            EXPECT_EQ(v0s() < 0 ? -1 : v0s() > 0 ? 1 : 0, r.result);
        else
            EXPECT_EQ(v0s(), r.result);
    }
    // Two strings that agree in their first 1024 bytes compare equal.
    std::string longA(1100, 'k'), longB(1100, 'k');
    // Index 1050 lies past the compared 1024 bytes, so this difference must go unseen.
    longB[1050] = 'z';
    putString(0x10000, longA);
    putString(0x20000, longB);
    call(strcasecmp, {0x10000, 0x20000});
    EXPECT_EQ(v0s(), 0);
}

TEST_F(LibcString, StrstrFindsTheNeedle) {
    putString(0xE00, "find the needle here");
    putString(0xF00, "needle");
    call(strstr, {0x8000'0E00, 0xF00});
    EXPECT_EQ(v0(), 0xE09u);
    putString(0xF00, "pin");
    call(strstr, {0xE00, 0xF00});
    EXPECT_EQ(v0(), 0u);
    // An empty needle matches at the start of the haystack.
    putString(0xF00, "");
    call(strstr, {0xE00, 0xF00});
    EXPECT_EQ(v0(), 0xE00u);
}

TEST_F(LibcString, InvalidAddressesAreReportedWithTheirLabels) {
    unpublishScratchpad();
    putString(0x100, "x");
    EXPECT_EQ(captureErr(strcpy, {0x7000'0000, 0x100}),
              "strcpy error: Invalid address provided. Dest: 0x70000000 (host ptr valid: 0), Src: 0x100 (host ptr "
              "valid: 1)\n");
    EXPECT_EQ(v0(), 0x7000'0000u);
    EXPECT_EQ(captureErr(strcmp, {0x7000'0000, 0x100}),
              "strcmp error: Invalid address provided. Str1: 0x70000000 (host ptr valid: 0), Str2: 0x100 (host ptr "
              "valid: 1)\n");
    // The sign is the reverse of memcmp's: a missing first string gives 1 here, a missing second
    // one -1.
    EXPECT_EQ(v0s(), 1);
    captureErr(strncmp, {0x100, 0x7000'0000, 1});
    EXPECT_EQ(v0s(), -1);
    EXPECT_EQ(captureErr(strstr, {0x100, 0x7000'0000}),
              "strstr error: Invalid address provided. Haystack: 0x100 (host ptr valid: 1), Needle: 0x70000000 (host "
              "ptr valid: 0)\n");
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(captureErr(strlen, {0xF000'0004}), "strlen error: Invalid address provided: 0xf0000004\n");
    EXPECT_EQ(captureErr(strrchr, {0xF000'0004, 'a'}), "strrchr error: Invalid address provided: 0xf0000004\n");
    EXPECT_EQ(v0(), 0u);
}

TEST_F(LibcString, MbtowcStoresTheByteAsAWideCharacter) {
    putWord(0x1200, 0xFFFF'FFFF);
    putString(0x1300, "A");
    // With a count of 0 nothing is stored, which the 0xFFFF'FFFF pattern shows.
    call(mbtowc_r, {0, 0x1200, 0x1300, 0});
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(word(0x1200), 0xFFFF'FFFFu);
    call(mbtowc_r, {0, 0x1200, 0x1300, 1});
    EXPECT_EQ(v0(), 1u);
    EXPECT_EQ(word(0x1200), 'A');
    // 0x1301 holds the NUL after "A": the result is 0, yet a wide 0 is still stored.
    call(mbtowc_r, {0, 0x1200, 0x1301, 1});
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(word(0x1200), 0u);
    unpublishScratchpad();
    call(mbtowc_r, {0, 0x1200, 0x7000'0000, 1});
    EXPECT_EQ(v0s(), -1);
}

}  // namespace
