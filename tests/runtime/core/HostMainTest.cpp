#include "runtime/core/HostMain.h"

#include <gtest/gtest.h>

namespace {

TEST(DiscSerial, FromFileName) {
    struct Case {
        const char* fileName;
        const char* serial;
    };
    const Case cases[] = {
        {"abcd_123.45", "ABCD-12345"},
        {"game.elf", "GAMEELF"},
        {"a.b.c", "AB.C"},
        {"plain", "PLAIN"},
        {"a_b_c", "A-B_C"},
        {"_.", "-"},
        {"", ""},
        {"slus_200.62.elf", "SLUS-20062.ELF"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeDiscSerial(c.fileName), c.serial) << c.fileName;
}

TEST(WindowTitle, KnownSerialGivesThreeParts) {
    const TitleRow rows[] = {{"ABCD-12345", "First"}, {"ABCD-12345", "Second"}, {"EMPTY", ""}};
    const TitleDatabase titles = buildTitleDatabase(rows);
    EXPECT_EQ(windowTitle("ABCD-12345", "abcd_123.45", titles), "Rekast | First | abcd_123.45");
    EXPECT_EQ(windowTitle("EMPTY", "empty", titles), "Rekast |  | empty");
    EXPECT_EQ(windowTitle("abcd-12345", "x", titles), "Rekast | x");  // keys are case-sensitive
    EXPECT_EQ(windowTitle("GAMEELF", "game.elf", titles), "Rekast | game.elf");
}

TEST(WindowTitle, TheBundledTableKnowsTheDemo) {
    EXPECT_EQ(windowTitle(normalizeDiscSerial("demo.elf"), "demo.elf"), "Rekast | Corvane demo | demo.elf");
}

}  // namespace
