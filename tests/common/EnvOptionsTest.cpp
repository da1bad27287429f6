#include "common/EnvOptions.h"

#include <gtest/gtest.h>

namespace {

TEST(EnvOptions, IntegerOptionsTakeTheWholeTextInRange) {
    struct Case {
        const char* text;
        int32_t expected;
    };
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
    EXPECT_EQ(parseIntOption("-5", 7, -10, 10), -5);
    EXPECT_EQ(parseIntOption("-11", 7, -10, 10), 7);
}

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

TEST(EnvOptions, CountsTakeTheLeadingDigits) {
    EXPECT_EQ(parseCountOption(nullptr), 0u);
    EXPECT_EQ(parseCountOption(""), 0u);
    EXPECT_EQ(parseCountOption("abc"), 0u);
    EXPECT_EQ(parseCountOption("120"), 120u);
    EXPECT_EQ(parseCountOption("120 ticks"), 120u);
}

}  // namespace
