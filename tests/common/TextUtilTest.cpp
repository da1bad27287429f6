/*
 * Checks the text helpers: UTF-8 decoding and encoding, conversion to and from UTF-16, replacing,
 * printf formatting, ASCII case folding and wildcard matching. Two policies for bad UTF-8 exist
 * side by side: the single code point functions let surrogates and over-long forms through, while
 * the whole-string conversions put U+FFFD in their place. Most tests loop over a table of cases
 * and add a trace, so that a failure names its row.
 */
#include "common/TextUtil.h"

#include <string>

#include <gtest/gtest.h>

using TextUtil::kInvalidCodePoint;

// The lead byte alone decides the length, and the low six bits of each following byte are used
// without checking its top bits. C3 41 therefore gives (0x03 << 6) | 0x01 = 0xC1. A bad or cut
// sequence reports length 1, so a caller that advances by the length still moves on.
TEST(TextUtil, DecodesCodePointsLeniently) {
    struct Case {
        const char* why;
        std::string bytes;
        // The count handed to the decoder, which may be smaller than the string: in the row cut by
        // the count, the second byte exists but must not be used.
        size_t remaining;
        char32_t codePoint;
        size_t length;
    };
    const Case cases[] = {
        {"ASCII", "A", 1, 0x41, 1},
        {"two bytes", "\xC3\xA9", 2, 0xE9, 2},
        {"lead byte cut by the end", "\xC3", 1, kInvalidCodePoint, 1},
        {"lead byte cut by the count", "\xC3\xA9", 1, kInvalidCodePoint, 1},
        {"three bytes", "\xE2\x82\xAC", 3, 0x20AC, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600, 4},
        {"last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF, 4},
        {"lead byte above F4", "\xF5\x80\x80\x80", 4, kInvalidCodePoint, 1},
        {"stray continuation byte", "\x80", 1, kInvalidCodePoint, 1},
        {"over-long form accepted", "\xC0\x80", 2, 0, 2},
        {"surrogate accepted", "\xED\xA0\x80", 3, 0xD800, 3},
        {"continuation bytes not checked", "\xC3\x41", 2, 0xC1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        char32_t cp = 0;
        EXPECT_EQ(TextUtil::DecodeUtf8CodePoint(c.bytes.data(), c.remaining, &cp), c.length);
        EXPECT_EQ(cp, c.codePoint);
    }
}

TEST(TextUtil, EncodesCodePoints) {
    struct Case {
        char32_t codePoint;
        std::string bytes;
    };
    // The rows sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
    // and 0x10000. Anything above 0x10FFFF is written as U+FFFD, the bytes EF BF BD, while the
    // surrogate 0xD800 is encoded like any other three-byte value.
    const Case cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xEF\xBF\xBD"},
        {kInvalidCodePoint, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.codePoint));
        // Text already in the target shows that the function appends rather than overwrites.
        std::string out = "<";
        TextUtil::AppendUtf8CodePoint(out, c.codePoint);
        EXPECT_EQ(out, "<" + c.bytes);
    }
}

TEST(TextUtil, ReplaceAllDoesNotRescanReplacements) {
    struct Case {
        std::string text, search, replacement, expected;
    };
    // The search goes on after the inserted text; otherwise replacing "ab" with "abab" would keep
    // finding new matches. Matches are taken from the left without overlap, so "aaa" uses up its
    // first two letters and becomes "ba".
    const Case cases[] = {
        {"abab", "ab", "abab", "abababab"},
        {"", "ab", "x", ""},
        {"a-b-c-", "-", "", "abc"},
        {"#include \"x\"\n#include \"y\"", "#include", "//", "// \"x\"\n// \"y\""},
        {"nothing here", "zz", "y", "nothing here"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "", "x", "abc"},  // an empty search text matches nowhere
    };
    // Copies each row, because ReplaceAll edits the text in place and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        TextUtil::ReplaceAll(c.text, c.search, c.replacement);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(TextUtil, PrintfToStringFormatsWhole) {
    EXPECT_EQ(TextUtil::PrintfToString("GS-SW-%d", 3), "GS-SW-3");
    EXPECT_EQ(TextUtil::PrintfToString("%s", ""), "");
    const std::string wide(1000, 'w');
    EXPECT_EQ(TextUtil::PrintfToString("[%s]", wide.c_str()), "[" + wide + "]");
}

TEST(TextUtil, ConvertsBetweenUtf8AndUtf16) {
    struct Case {
        const char* why;
        std::string utf8;
        std::u16string utf16;
    };
    // Each row must convert both ways. U+1F600 lies above U+FFFF, so it becomes the pair D83D
    // DE00. The row with a zero inside gives its length explicitly, since a constructor taking
    // only the pointer would stop at the zero.
    const Case cases[] = {
        {"empty", "", u""},
        {"mixed", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", u"h\u00E9llo \u20AC \U0001F600"},
        {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(TextUtil::Utf8ToWide(c.utf8), c.utf16);
        EXPECT_EQ(TextUtil::WideToUtf8(c.utf16), c.utf8);
    }
}

TEST(TextUtil, IllFormedUtf8BecomesReplacementCharacters) {
    struct Case {
        const char* why;
        std::string utf8;
        std::u16string utf16;
    };
    // A cut but so far valid start such as E2 82 yields one U+FFFD, and the byte after it is read
    // afresh, so "z" survives. Where the second byte already rules the sequence out, as in ED A0
    // 80 or F4 90 80 80, each byte yields its own.
    const Case cases[] = {
        {"invalid byte",
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {"cut three-byte sequence", "\xE2\x82", u"\uFFFD"},
        {"cut sequence before ASCII", "\xE2\x82z", u"\uFFFDz"},
        {"stray continuation bytes", "\x80\x80", u"\uFFFD\uFFFD"},
        {"over-long zero", "\xC0\x80", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(TextUtil::Utf8ToWide(c.utf8), c.utf16);
    }
}

TEST(TextUtil, UnpairedSurrogatesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(TextUtil::WideToUtf8(std::u16string{0xD800, u'x'}), fffd + "x");
    EXPECT_EQ(TextUtil::WideToUtf8(std::u16string{u'x', 0xDC00}), "x" + fffd);
    EXPECT_EQ(TextUtil::WideToUtf8(std::u16string{0xDC00, 0xD800}), fffd + fffd);  // reversed pair
    // A high surrogate at the very end has no unit after it to pair with.
    EXPECT_EQ(TextUtil::WideToUtf8(std::u16string{0xD83D}), fffd);
}

TEST(TextUtil, IntoFormsReplaceTheTarget) {
    std::u16string wide = u"old";
    EXPECT_TRUE(TextUtil::Utf8ToWideInto(wide, "new"));
    EXPECT_EQ(wide, u"new");
    // Empty input counts as success and still clears the old contents.
    EXPECT_TRUE(TextUtil::Utf8ToWideInto(wide, ""));
    EXPECT_EQ(wide, u"");
    std::string narrow = "old";
    EXPECT_TRUE(TextUtil::WideToUtf8Into(narrow, u"\u00E9"));
    EXPECT_EQ(narrow, "\xC3\xA9");
}

TEST(TextUtil, FoldsAsciiCaseOnly) {
    EXPECT_EQ(TextUtil::ToLowerAscii("Host0:DATA\\Main.ELF;1"), "host0:data\\main.elf;1");
    EXPECT_EQ(TextUtil::ToLowerAscii("\xC3\x89[Z]"), "\xC3\x89[z]");  // bytes above 0x7F stay as they are
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // The pairs "@" and "`", "[" and "{" differ only in bit 0x20, just as upper and lower case
    // letters do, so setting that bit without a letter check would make them equal.
    const Case cases[] = {
        {"RQJVE.IRX", "rqjve.irx", true},
        {"thbase", "THBASE", true},
        {"", "", true},
        {"avx", "avx2", false},  // a prefix is not the whole name
        {"@", "`", false},       // one bit apart, but neither is a letter
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},
    };
    // Comparing in both orders puts the shorter name on either side, so a prefix can't pass from
    // one of them.
    for (const Case& c : cases) {
        EXPECT_EQ(TextUtil::EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(TextUtil::EqualsIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(TextUtil, MatchesWildcards) {
    struct Case {
        const char* text;
        const char* pattern;
        bool caseInsensitive;
        bool matches;
    };
    // The pattern must cover the whole text. For "a*bd" on "abcbd" the star first takes nothing
    // and "b" matches, but "d" then meets "c"; the star has to widen to "bc" before "bd" fits.
    const Case cases[] = {
        {"SHOT.PNG", "*.png", true, true},
        {"SHOT.PNG", "*.png", false, false},
        {"shot.png", "*.png", false, true},
        {"ab", "a?b", false, false},  // "?" needs a character
        {"acb", "a?b", false, true},
        {"", "*", false, true},
        {"", "", false, true},
        {"", "?", false, false},
        {"a", "", false, false},
        {"abc", "ab", false, false},
        {"ab", "abc", false, false},
        {"abcbd", "a*bd", false, true},  // needs to retry after the first "b"
        {"abx", "a*b", false, false},
        {"mississippi", "m*iss*ppi", false, true},
        {"mississippi", "m*iss*ppx", false, false},
        {"x", "**", false, true},
        {"abc", "*c*", false, true},
        {"tex_0A1B.dds", "tex_????.dds", false, true},
        {"Tex_0a1b.DDS", "TEX_0A1B.dds", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern + (c.caseInsensitive ? " (any case)" : ""));
        EXPECT_EQ(TextUtil::MatchesWildcard(c.text, c.pattern, c.caseInsensitive), c.matches);
    }
}
