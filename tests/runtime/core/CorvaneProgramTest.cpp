// The real corvane binary, started in an empty folder with a test guest copied in as its module.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "demo/DemoSymbols.h"
#include "tests/runtime/core/ProgramOutput.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::runProcess;
using testing_support::TempDir;

constexpr char kLoaded[] = "Loaded local guest module (1835008 address slots).\n";
constexpr char kMismatch[] = "The guest module does not match this runtime.\n";
constexpr char kNoElf[] =
    "[main] fatal exception: Unable to determine executable path. Pass the guest ELF as argv[1] or define "
    "ORUN_DEFAULT_BOOT_ELF.\n";

struct CorvaneProgram : testing::Test {
    TempDir dir;

    void installGuest(const std::string& name) {
        fs::copy_file(fs::path(TEST_GUEST_DIR) / (name + ".so"), dir / "zor7-guest.dll");
    }
    testing_support::ProcessResult run(std::vector<std::string> args = {}) {
        args.insert(args.begin(), CORVANE_BIN);
        return runProcess(args, dir.path());
    }
};

TEST_F(CorvaneProgram, WithoutAModuleExitsWith2) {
    const auto r = run({"game.elf"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, StartsWith("Could not load the locally compiled guest (Win32 126).\n"));
    EXPECT_THAT(r.err, HasSubstr("/zor7-guest.dll: "));  // the loader's own reason, on the second line
    EXPECT_EQ(afterVectorIsaLine(r.out), "");
}

TEST_F(CorvaneProgram, AnUnloadableModuleExitsWith2) {
    dir.write("zor7-guest.dll", "MZ this is no shared object");
    const auto r = run({"game.elf"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, StartsWith("Could not load the locally compiled guest (Win32 193).\n"));
}

TEST_F(CorvaneProgram, EachMismatchExitsWith3) {
    for (const char* name : {"end_past_range", "start_unaligned", "start_below", "empty", "count_above", "count_below",
                             "refuses", "null_slots", "no_export"}) {
        SCOPED_TRACE(name);
        fs::remove(dir / "zor7-guest.dll");
        installGuest(name);
        const auto r = run({"game.elf"});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.err, kMismatch);
        EXPECT_EQ(afterVectorIsaLine(r.out), "");
    }
}

TEST_F(CorvaneProgram, WithoutAnElfArgumentExitsWith1) {
    installGuest("full");
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, std::string(kLoaded) + kNoElf);
        EXPECT_EQ(afterVectorIsaLine(r.out), "");
    }
}

TEST_F(CorvaneProgram, AGoodModuleReachesTheRuntimeHandOver) {
    installGuest("full");
    const auto r = runProcess({CORVANE_BIN, "roms/slus_123.45"}, dir.path(), {"DISPLAY=", "ZOR7_HIDDEN_PROBE=1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(afterVectorIsaLine(r.out), "Using argv boot path\n");
    EXPECT_THAT(r.err, StartsWith(kLoaded));
    EXPECT_THAT(r.err, testing::EndsWith("Failed to open ELF file: roms/slus_123.45\n"
                                         "Failed to load ELF file: roms/slus_123.45\n"));
}

TEST_F(CorvaneProgram, RunsTheDemo) {
    for (const char* file : {"zor7-guest.dll", "demo.elf"}) fs::copy_file(fs::path(DEMO_DIR) / file, dir / file);
    const auto r =
        runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), {"DISPLAY=", "ZOR7_HIDDEN_PROBE=1", "ZOR7_STOP_TICK=30"});
    EXPECT_EQ(r.exitCode, 0);
    // The demo's module covers its code from the shot up to the play screen's entry.
    const uint32_t slots = (demo_symbols::kDemoCodeEnd - demo_symbols::kShoot) / 4;
    EXPECT_THAT(r.err, StartsWith("Loaded local guest module (" + std::to_string(slots) + " address slots).\n"));
    EXPECT_THAT(r.out, HasSubstr("ELF file loaded successfully. Entry point: 0x2001f0\n"));
}

}  // namespace
