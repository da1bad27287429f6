/*
 * Checks how SmallString text moves from inline storage to the heap, what empty strings return,
 * and how sizes beyond the 32-bit limit end the process. Plain appends and formatted output both
 * have to grow the string while keeping the text already in it. The death tests run the failing
 * call in a child process, where reserve prints its message and exits with code 1.
 */
#include "common/SmallString.h"

#include <sys/mman.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

TEST(SmallString, OutgrowingInlineStorageMovesToTheHeapKeepingContents) {
    SmallString<512> s("head:");
    EXPECT_FALSE(s.onHeap());
    EXPECT_EQ(s.capacity(), 513u);
    // 5 + 600 = 605 characters exceed the inline capacity of 513, so this append has to move the
    // text.
    const std::string tail(600, 't');
    s.append(tail);
    EXPECT_TRUE(s.onHeap());
    EXPECT_EQ(s.view(), "head:" + tail);
    EXPECT_EQ(s.c_str()[s.length()], '\0');
    const char* heap = s.c_str();
    s.append('!');  // the first move left enough room: no second one
    EXPECT_EQ(s.c_str(), heap);
    EXPECT_EQ(s.view().back(), '!');
}

TEST(SmallString, EmptyViewHasNullPointer) {
    const SmallStringBase empty;
    EXPECT_EQ(empty.view().data(), nullptr);
    EXPECT_EQ(empty.view().size(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);

    SmallString<64> cleared("x");
    cleared.clear();
    EXPECT_EQ(cleared.view().data(), nullptr);
    EXPECT_STREQ(cleared.c_str(), "");
}

TEST(SmallString, DefaultConstructedStringGrowsOnAppend) {
    SmallStringBase s;
    s.append('a');
    s.append(std::string_view("bc"));
    // A default string_view has a null pointer and length 0; appending it must change nothing.
    s.append(std::string_view());
    EXPECT_EQ(s.view(), "abc");
    EXPECT_TRUE(s.onHeap());
    s.destroy();
    EXPECT_EQ(s.length(), 0u);
    s.append('z');
    EXPECT_EQ(s.view(), "z");
}

TEST(SmallString, FormatBufferMovesOutputInChunks) {
    SmallString<64> s("> ");
    std::string expected = "> ";
    for (int i = 0; i < 3; ++i) {
        // The lines are 301, 311 and 321 characters long; with the prefix that makes 935, far past
        // the inline storage.
        const std::string line = fmt::format("{:>300}|{}", i, std::string(10 * i, 'q'));
        SmallStringFormatTo(s, "{:>300}|{}", i, std::string(10 * i, 'q'));
        expected += line;
    }
    EXPECT_EQ(s.view(), expected);

    SmallString<64> t;
    {
        SmallStringFormatBuffer out(t);
        fmt::format_to(fmt::appender(out), "{}-{}", 7, "x");
    }  // the destructor flushes
    EXPECT_EQ(t.view(), "7-x");
}

TEST(SmallStringDeathTest, FailedAllocationEndsTheProcess) {
    SmallString<16> s;
    EXPECT_EXIT(s.reserve(UINT32_MAX), testing::ExitedWithCode(1),
                "^common/SmallString:[0-9]+: SmallStringBase::reserve: Memory allocation failed\\.\n$");
}

TEST(SmallStringDeathTest, AppendingPastTheLengthLimitEndsTheProcess) {
    // Lengths are 32-bit: a text that takes the total past them must not wrap the size check.
    constexpr size_t kHuge = size_t{UINT32_MAX} - 5;
    // Reserves almost 4 GiB of address space without committing memory for it, which is enough to
    // pass a view of that length.
    void* bytes = ::mmap(nullptr, kHuge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(bytes, MAP_FAILED);
    // 10 + (UINT32_MAX - 5) is UINT32_MAX + 5, which would wrap to 4 in 32 bits and seem to fit
    // the inline storage.
    SmallString<16> s("0123456789");
    EXPECT_EXIT(s.append(std::string_view(static_cast<const char*>(bytes), kHuge)), testing::ExitedWithCode(1),
                "^common/SmallString:[0-9]+: SmallStringBase::reserve: Memory allocation failed\\.\n$");
    ::munmap(bytes, kHuge);
}
