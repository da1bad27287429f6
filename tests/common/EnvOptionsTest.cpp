/*
 * Pins down how option texts become values, with a null pointer standing for an unset option. The
 * strict integer parser falls back to its default unless the whole text is a number in range,
 * while the lenient ones read leading digits and clamp. Switches depend on the first character or
 * on mere presence. Clamping is reported on stderr, so those tests capture it around each call.
 */
#include "common/EnvOptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EnvOptions, IntegerOptionsTakeTheWholeTextInRange) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    // Blanks are accepted before the number but not after: " 42" gives 42, "42 " the default 7.
    // Both limits belong to the range, so 0 and 100 pass and 101 does not.
    const Case cases[] = {
        {nullptr, 7},
        {"", 7},
        {"0", 0},
        {"100", 100},
        {"101", 7},
        {"-5", 7},
        {"50x", 7},
        {" 42", 42},
        {"+3", 3},
        {"42 ", 7},
        {"x", 7},
        {"-", 7},
        {"99999999999999999999", 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseIntOption(c.text, 7, 0, 100), c.expected) << (c.text ? c.text : "(unset)");
    // The sign itself is fine; "-5" failed above only because the range began at 0.
    EXPECT_EQ(parseIntOption("-5", 7, -10, 10), -5);
    EXPECT_EQ(parseIntOption("-11", 7, -10, 10), 7);
}

// Unset, empty or a leading 0 means off and other text means on, so even "no" switches on.
TEST(EnvOptions, SwitchesLookAtTheFirstCharacterOnly) {
    EXPECT_FALSE(parseSwitchOption(nullptr));
    EXPECT_FALSE(parseSwitchOption(""));
    EXPECT_FALSE(parseSwitchOption("0"));
    EXPECT_FALSE(parseSwitchOption("00"));
    EXPECT_FALSE(parseSwitchOption("0yes"));
    EXPECT_TRUE(parseSwitchOption("1"));
    EXPECT_TRUE(parseSwitchOption("10"));
    EXPECT_TRUE(parseSwitchOption("no"));
}

TEST(EnvOptions, PresenceCountsAnyTextLeadingOneTheFirstCharacter) {
    EXPECT_FALSE(parsePresenceOption(nullptr));
    EXPECT_TRUE(parsePresenceOption(""));
    EXPECT_TRUE(parsePresenceOption("0"));
    EXPECT_FALSE(parseLeadingOneOption(nullptr));
    EXPECT_FALSE(parseLeadingOneOption(""));
    EXPECT_FALSE(parseLeadingOneOption("2"));
    EXPECT_FALSE(parseLeadingOneOption(" 1"));
    EXPECT_TRUE(parseLeadingOneOption("1"));
    EXPECT_TRUE(parseLeadingOneOption("1x"));
}

// Lenient values under the sanitizers: no text overflows, and what does not fit is clamped with a line.
TEST(EnvOptions, LenientValuesThatDoNotFitAreClampedWithAWarning) {
    struct Case {
        const char* text;
        int64_t expected;
        bool warns;
    };
    // Reading stops at the first character that is no digit, so "0x10" gives 0. The limit 1000
    // passes silently. 9223372036854775808 is one more than int64_t holds and must clamp, not wrap
    // to a negative value.
    const Case kCases[] = {
        {"42", 42, false},
        {"  -7 apples", -7, false},
        {"+3", 3, false},
        {"soon", 0, false},
        {"0x10", 0, false},
        {"1000", 1000, false},
        {"1001", 1000, true},
        {"-1001", -1000, true},
        {"99999999999999999999", 1000, true},
        {"-99999999999999999999", -1000, true},
        {"9223372036854775808", 1000, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parseLenientIntOption(c.text, -1000, 1000, "SPIN"), c.expected);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.warns ? "[options] SPIN=" + std::string(c.text) + " does not fit; using " +
                                     std::to_string(c.expected) + "\n"
                               : "");
    }
    EXPECT_EQ(parseLenientIntOption(nullptr, 5, 10), 5);  // no digits: 0, brought into the range
}

TEST(EnvOptions, CountsAreNeverNegativeAndStopAtTheirLargest) {
    struct Case {
        const char* text;
        uint64_t expected;
        bool warns;
    };
    // A minus sign warns only when a nonzero number follows: "-1" is clamped to 0, while "-0" and
    // "-x" are 0 anyway. 18446744073709551615 is UINT64_MAX and still fits; one more is clamped to
    // it.
    const Case kCases[] = {
        {"-1", 0, true},
        {" -120", 0, true},
        {"-0", 0, false},
        {"-x", 0, false},
        {"18446744073709551615", UINT64_MAX, false},
        {"18446744073709551616", UINT64_MAX, true},
        {"99999999999999999999999", UINT64_MAX, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parseCountOption(c.text, "TICK"), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr().empty(), !c.warns);
    }
}

TEST(EnvOptions, CountsTakeTheLeadingDigits) {
    EXPECT_EQ(parseCountOption(nullptr), 0u);
    EXPECT_EQ(parseCountOption(""), 0u);
    EXPECT_EQ(parseCountOption("abc"), 0u);
    EXPECT_EQ(parseCountOption("120"), 120u);
    EXPECT_EQ(parseCountOption("120 ticks"), 120u);
}

}  // namespace
