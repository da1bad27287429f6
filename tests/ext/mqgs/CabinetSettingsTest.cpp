// The light-gun border and CRT preset cells: each read once from its environment variable, by the first
// reader in the process. Each case runs in a fresh child process (a threadsafe death test re-runs the
// program), so that the cell is still unread there.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ext/mqgs/CabinetSettings.h"

namespace {

struct EnvCase {
    const char* why;
    const char* variable;
    const char* value;  // null: unset
    bool border;        // which cell
    int32_t expected;
};

constexpr EnvCase kCases[] = {
    {"border 120 is none", "ZOR7_SINDEN_BORDER", "120", true, 0},
    {"an empty border is none", "ZOR7_SINDEN_BORDER", "", true, 0},
    {"no border variable", "ZOR7_SINDEN_BORDER", nullptr, true, 0},
    {"border 150", "ZOR7_SINDEN_BORDER", "150", true, 150},
    {"the preset name in another case", "ZOR7_CRT", "Arcade", false, 0},
    {"a trailing blank", "ZOR7_CRT", "arcade ", false, 0},
    {"off", "ZOR7_CRT", "off", false, 0},
    {"soft is row 2", "ZOR7_CRT", "soft", false, 2},
};

}  // namespace

TEST(CabinetSettingsDeathTest, EachCellIsReadFromItsVariableOnFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const EnvCase& c : kCases) {
        SCOPED_TRACE(c.why);
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv(c.variable, c.value, 1);
                else
                    unsetenv(c.variable);
                const int32_t value = c.border ? sindenBorderValue().load() : crtPresetIndex().load();
                std::exit(value == c.expected ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}
