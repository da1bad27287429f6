// The real corvane binary, started as a new user would start it: each start ends with its exit code and a
// message that says what happened and what to do. Every run is in a folder of its own, headless.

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
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::runProcess;
using testing_support::TempDir;

// Runs the corvane binary as a child process in a fresh folder and pins its exit codes and
// messages. Here 0 is a finished run or the help text, 1 a start that failed after the module was
// accepted, 2 a module that could not be loaded and 3 one that loaded but failed the checks. A
// test usually puts a module, and often an ELF, into the folder and then calls run, which makes
// that folder the working directory because the module is looked for there. Where stderr is
// compared from its start, the line about the vector ISA is taken off first.
constexpr char kLoaded[] = "Loaded local guest module (1835008 address slots).\n";
// The same text serves for all the failed checks below, so a test can tell them apart only by the
// module it installed.
constexpr char kMismatch[] = "The guest module does not match this runtime.\n";
constexpr char kNoElf[] =
    "[main] fatal exception: Unable to determine executable path. Pass the guest ELF as argv[1] or define "
    "ORUN_DEFAULT_BOOT_ELF.\n";
// Without a display: a window the run opens says so in a line of its own.
const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY="};
constexpr char kWindowOpened[] = "[window] ";

struct CorvaneProgram : testing::Test {
    TempDir dir;

    // Installs a test module under the one name the program looks for. The copy fails if that file
    // already exists, so a test that installs several must remove the old one first.
    void installGuest(const std::string& name) {
        fs::copy_file(fs::path(TEST_GUEST_DIR) / (name + ".so"), dir / "zor7-guest.dll");
    }
    void installDemo() {
        for (const char* file : {"zor7-guest.dll", "demo.elf"}) fs::copy_file(fs::path(DEMO_DIR) / file, dir / file);
    }
    // The arguments are those after the program name: an empty list starts corvane with none. The
    // list is taken by value, so putting the binary in front does not change the caller's copy.
    testing_support::ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = kNoDisplay,
                                       std::chrono::milliseconds timeout = 60s) {
        args.insert(args.begin(), CORVANE_BIN);
        return runProcess(args, dir.path(), env, timeout);
    }
};

// ---- The starts of a new user ----

TEST_F(CorvaneProgram, OutsideTheModulesFolderItSaysWhereToStartIt) {
    // The folder is empty, so both the module and demo.elf are missing. The module is loaded first
    // and is therefore the one reported.
    const auto r = run({"demo.elf"});
    EXPECT_EQ(r.exitCode, 2);
    const std::string err = afterVectorIsaLine(r.err);
    // 126 is the Win32 code for a module that was not found; a file that exists but is no valid
    // module gives 193 further down.
    EXPECT_THAT(err, StartsWith("Could not load the locally compiled guest (Win32 126).\n"));
    EXPECT_THAT(err, HasSubstr("/zor7-guest.dll: cannot open shared object file"));  // the loader's reason
    EXPECT_THAT(err, HasSubstr("[main] tried " + (dir / "zor7-guest.dll").string() +
                               ": corvane loads zor7-guest.dll from the current folder, so start it in the folder "
                               "that holds the module (make run starts the demo in build/release/demo)\n"));
    EXPECT_EQ(r.out, "");
}

TEST_F(CorvaneProgram, HelpPrintsTheUsageAnywhereAndOpensNothing) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        // The flag wins over the ELF name after it: neither that file nor a module exists here,
        // and the run still ends with 0.
        const auto r = run({flag, "demo.elf"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_THAT(r.out, StartsWith("Usage: corvane <game.elf>\n"));
        EXPECT_THAT(r.out, HasSubstr("from the current folder"));
        EXPECT_THAT(r.out, HasSubstr("README.md lists them"));
        EXPECT_EQ(afterVectorIsaLine(r.err), "") << "no module, no window, no audio";
    }
}

TEST_F(CorvaneProgram, WithoutAnElfArgumentItNamesARemedyThatExists) {
    installGuest("full");
    // No argument and an empty one must end the same way. The expected text starts with the line
    // about the loaded module, so the module is dealt with before the argument is missed.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
        const auto r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(afterVectorIsaLine(r.err),
                  std::string(kLoaded) + kNoElf +
                      "[main] this build defines no default boot ELF: pass the guest ELF as the only argument, as "
                      "in \"corvane demo.elf\" (corvane --help says more)\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CorvaneProgram, AnElfThatCannotBeReadEndsTheRunBeforeAnyWindow) {
    installDemo();
    // A folder can be opened for reading on Linux and fails only when it is read, so it tests a
    // different step from the missing file and has a reason of its own.
    fs::create_directory(dir / "folder.elf");
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {{"missing.elf", "No such file or directory"}, {"folder.elf", "Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = run({c.path});
        EXPECT_EQ(r.exitCode, 1);
        const std::string path = c.path;
        EXPECT_THAT(r.err, testing::EndsWith("Failed to open ELF file: " + path + "\n[main] " + path + ": " + c.reason +
                                             "\nFailed to load ELF file: " + path + "\n"));
        // The failed file must end the run before window and audio start, so neither may leave a
        // line.
        EXPECT_THAT(r.err, Not(HasSubstr(kWindowOpened)));
        EXPECT_THAT(r.err, Not(HasSubstr("[audio]")));
    }
}

TEST_F(CorvaneProgram, AnElfTheModuleWasNotBuiltForEndsWithOneLine) {
    installDemo();
    fs::copy_file(LOADABLE_ELF, dir / "other.elf");  // a MIPS program of its own, entry 0x100000
    // A refusal takes little time. The short limit and the ASSERT after it catch a program that
    // starts running the foreign ELF instead of refusing it.
    const auto r = run({"other.elf"}, kNoDisplay, 5s);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    // One slot stands for one four-byte MIPS instruction, so the count is the module's code range
    // in bytes divided by 4.
    const uint32_t slots = (demo_symbols::kDemoCodeEnd - demo_symbols::kShoot) / 4;
    EXPECT_EQ(afterVectorIsaLine(r.err),
              "Loaded local guest module (" + std::to_string(slots) +
                  " address slots).\n[main] other.elf does not belong to the loaded guest module: its entry point "
                  "0x00100000 has no translated function in " +
                  (dir / "zor7-guest.dll").string() + "\n");
    // The boot path is reported before the refusal, and no segment line follows it: nothing of the
    // foreign ELF was loaded.
    EXPECT_EQ(r.out, "Using argv boot path\n");
}

TEST_F(CorvaneProgram, MissingRendererShadersNameTheStagedFolderAndTheVariable) {
    installDemo();
    // The folder exists but holds no shaders, so the variable is accepted as a place to look and
    // the search in it fails.
    fs::create_directory(dir / "empty");
    const auto r = run({"demo.elf"}, {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_HIDDEN_PROBE=1", "ZOR7_STOP_TICK=3",
                                      "ORUN_MQGS=1", "ORUN_MQGS_RESOURCES=" + (dir / "empty").string()});
    // Missing shaders are reported but do not stop the guest; the run still reaches its stop tick
    // and ends with 0.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The runtime asks for Direct3D 11, which the Vulkan device serves here: its shaders are the ones looked for.
    EXPECT_THAT(r.err, HasSubstr("GS shaders not found (expected " + (dir / "empty/shaders/vulkan/tfx.glsl").string()));
    EXPECT_THAT(r.err,
                HasSubstr(" The build stages them in " + (fs::path(CORVANE_BIN).parent_path() / "resources").string() +
                          "; ORUN_MQGS_RESOURCES names another folder that holds shaders/vulkan/tfx.glsl.\n"));
    // Checks that the folder named in the message really exists next to the binary, so the advice
    // can be followed.
    EXPECT_TRUE(fs::is_directory(fs::path(CORVANE_BIN).parent_path() / "resources/shaders")) << "staged by the build";
}

// ---- The module checks ----

TEST_F(CorvaneProgram, AnUnloadableModuleExitsWith2) {
    // The file is present but is no shared object, which separates the 193 expected here from the
    // 126 of a missing file.
    dir.write("zor7-guest.dll", "MZ this is no shared object");
    const auto r = run({"game.elf"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(afterVectorIsaLine(r.err), StartsWith("Could not load the locally compiled guest (Win32 193).\n"));
}

TEST_F(CorvaneProgram, EachMismatchExitsWith3) {
    // These modules do load, unlike the file above, and each then fails the match with the
    // runtime; that is why the code is 3 and not 2.
    for (const char* name : {"end_past_range", "start_unaligned", "start_below", "empty", "count_above", "count_below",
                             "refuses", "null_slots", "no_export"}) {
        SCOPED_TRACE(name);
        fs::remove(dir / "zor7-guest.dll");
        installGuest(name);
        // game.elf does not exist, yet the mismatch is the whole output: the module is checked
        // before the ELF is opened.
        const auto r = run({"game.elf"});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(afterVectorIsaLine(r.err), kMismatch);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CorvaneProgram, AGoodModuleReachesTheRuntimeHandOver) {
    // This module reports 1835008 slots, which at four bytes each span 0x700000 bytes, and it
    // passes the checks that the modules above fail.
    installGuest("full");
    // The file is missing on purpose, so the run ends at the first step after the module. The
    // folder and the extra dot in the path must come back unchanged in the messages.
    const auto r = run({"roms/slus_123.45"}, {"DISPLAY=", "ZOR7_HIDDEN_PROBE=1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Using argv boot path\n");
    EXPECT_EQ(afterVectorIsaLine(r.err), std::string(kLoaded) +
                                             "Failed to open ELF file: roms/slus_123.45\n"
                                             "[main] roms/slus_123.45: No such file or directory\n"
                                             "Failed to load ELF file: roms/slus_123.45\n");
}

TEST_F(CorvaneProgram, RunsTheDemo) {
    installDemo();
    // The stop tick makes the demo end by itself with code 0; without one this start would have
    // only the 60-second limit of run to end it.
    const auto r = run({"demo.elf"}, {"DISPLAY=", "ZOR7_HIDDEN_PROBE=1", "ZOR7_STOP_TICK=30"});
    EXPECT_EQ(r.exitCode, 0);
    // The demo's module covers its code from the shot up to the play screen's entry.
    const uint32_t slots = (demo_symbols::kDemoCodeEnd - demo_symbols::kShoot) / 4;
    EXPECT_THAT(afterVectorIsaLine(r.err),
                StartsWith("Loaded local guest module (" + std::to_string(slots) + " address slots).\n"));
    EXPECT_THAT(r.out, HasSubstr("ELF file loaded successfully. Entry point: 0x2001f0\n"));
}

}  // namespace
