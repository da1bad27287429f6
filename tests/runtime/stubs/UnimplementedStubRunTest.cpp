// An unimplemented SDK function called on the game thread: the reporter's two lines, then the game
// thread's error line, and the run ends with an error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

TEST(UnimplementedStubRun, EndsTheGameThreadWithTheStubName) {
    testing_support::TempDir dir;
    fs::copy_file(fs::path(DEMO_DIR) / "demo.elf", dir / "demo.elf");
    fs::copy_file(fs::path(FAILING_GUEST), dir / "zor7-guest.dll");  // its entry calls the slot in TEST_UNBUILT_SLOT
    const auto r = testing_support::runProcess(
        {CORVANE_BIN, "demo.elf"}, dir.path(),
        {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_HIDDEN_PROBE=1", "TEST_UNBUILT_SLOT=217"}, std::chrono::seconds(30));
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_THAT(r.err, testing::HasSubstr("Warning: Unimplemented PS2 stub called. name=sceDeci2Open PC=0x"));
    EXPECT_THAT(r.err, testing::HasSubstr("  Args: $a0=0x"));
    EXPECT_THAT(r.err,
                testing::HasSubstr("Error during program execution: Unimplemented PS2 stub called: sceDeci2Open\n"));
}

}  // namespace
