// The VU units as the layer receives them.

#include <gtest/gtest.h>

#include <string>

#include "vu/VuUnits.h"

namespace {

// Takes the table of four VU units and proves first what each entry says of itself, then which
// entries the layer picks from it for a configuration. The table has to be installed before
// mqvuInit, and it stays installed across a shutdown, so the second init needs no new install. An
// empty table goes in at the end to leave nothing behind. A second case reads the recompiler's
// cache figures.
TEST(VuUnits, AllFourUnitsAreAvailableAndChosenByTheConfiguration) {
    const MqvuUnits units = vuMqvuUnits();
    struct Row {
        const MqvuUnit& unit;
        const char* tag;
        const char* name;
    };
    const Row rows[] = {{units.interpVu0, "intVU0", "VU0 Interpreter"},
                        {units.interpVu1, "intVU1", "VU1 Interpreter"},
                        {units.recMicroVu0, "mVU0", "microVU0 Recompiler"},
                        {units.recMicroVu1, "mVU1", "microVU1 Recompiler"}};
    for (const Row& row : rows) {
        ASSERT_NE(row.unit.unit, nullptr);
        EXPECT_STREQ(row.unit.unit->ShortTag(), row.tag);
        EXPECT_STREQ(row.unit.unit->DisplayName(), row.name);
        EXPECT_TRUE(row.unit.available) << row.name;
    }
    EXPECT_EQ(vuMqvuUnits().recMicroVu1.unit, units.recMicroVu1.unit);  // one instance each

    mqvuInstallUnits(units);
    MqvuConfig config;  // as the runtime's bridge fills it: both recompilers
    config.skipUnusedFlags = true;
    config.vu0ClampMode = -1;
    config.vu1CacheMegabytes = 4;
    std::string error;
    ASSERT_TRUE(mqvuInit(config, &error)) << error;
    EXPECT_EQ(mqvuUnitSettings().currentVu1Unit, units.recMicroVu1.unit);
    EXPECT_EQ(mqvuUnitSettings().currentVu0Unit, units.recMicroVu0.unit);
    mqvuShutdown();

    // Same installed table, only the two choices flipped: the interpreters must now be current.
    config.vu1Recompiler = false;
    config.vu0Recompiler = false;
    ASSERT_TRUE(mqvuInit(config, &error)) << error;
    EXPECT_EQ(mqvuUnitSettings().currentVu1Unit, units.interpVu1.unit);
    EXPECT_EQ(mqvuUnitSettings().currentVu0Unit, units.interpVu0.unit);
    mqvuShutdown();
    mqvuInstallUnits(MqvuUnits{});
}

TEST(VuUnits, RecompilerServicesReportAnEmptyCache) {
    // Starting at 99 makes a call that writes nothing fail.
    uint64_t used = 99;
    uint32_t programs = 99;
    recVuCacheUsage(1, used, programs);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(programs, 0u);
}

}  // namespace
