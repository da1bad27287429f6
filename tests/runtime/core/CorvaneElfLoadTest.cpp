// corvane on ELF files it must refuse: each failure prints its own line, then the main body's
// "Failed to load ELF file: <path>", and the process ends with 1 after the runtime is destroyed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/runtime/core/ElfBuilder.h"
#include "tests/runtime/core/ProgramOutput.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace elf_test;
using testing::EndsWith;
using testing::HasSubstr;
using testing_support::runProcess;
using testing_support::TempDir;

// Headless and silent: no display for the window, no audio device in probe runs.
const std::vector<std::string> kHeadless = {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_HIDDEN_PROBE=1"};

// One refusal. The test below writes what build returns next to the module, runs the program on it
// and expects line directly before the closing message. Where there is a file, it is a built one
// altered at the point that why names, so that the intended check is the one that speaks.
struct BadElf {
    const char* why;
    std::function<std::vector<uint8_t>()> build;  // null: no file at all
    std::string line;                             // what the loader says; "{path}" is the ELF path
};

// Takes the image by value and returns the changed copy, so calls can be nested to alter two
// fields, as the row with the wrapping table does. A width other than 1, 2 or 4 changes nothing.
// The offset must lie inside the image, since the one-byte case does not check it.
std::vector<uint8_t> poked(std::vector<uint8_t> elf, size_t at, uint32_t value, int width) {
    if (width == 1) elf[at] = static_cast<uint8_t>(value);
    if (width == 2) put16(elf, at, static_cast<uint16_t>(value));
    if (width == 4) put32(elf, at, value);
    return elf;
}

// The sizes are separate so that a row can claim more memory than the file supplies. For example,
// 0x1FFFFF0 + 0x20 ends 0x10 bytes past 32 MB of RDRAM, and 0x4001 is one byte more than the 16 KB
// scratchpad holds.
std::vector<uint8_t> oneSegment(uint32_t vaddr, uint32_t filesz, uint32_t memsz) {
    return buildElf(0x100000, {Segment{vaddr, std::vector<uint8_t>(filesz, 0x11), memsz, 5}});
}

// Several rows hold sums that would look valid in 32 bits. The segment at 0x80100000 lies at
// 0x100000 in RDRAM, and adding 0xFFFFFFFF wraps to 0xFFFFF, well inside it, so the loader has to
// add in a wider type. The two rows with entry size 20 belong together: the size is refused when
// the table has entries, while an empty table is reported as having nothing to load.
const BadElf kBadElves[] = {
    {"missing file", nullptr, "Failed to open ELF file: {path}\n[main] {path}: No such file or directory"},
    {"51 bytes",
     [] {
         // A 32-bit ELF header takes 52 bytes, so 51 is the largest size that must be refused as
         // too small.
         auto e = tinyExecutable();
         e.resize(51);
         return e;
     },
     "ELF file is too small: {path}"},
    {"bad magic", [] { return poked(tinyExecutable(), 1, 'X', 1); }, "Invalid ELF magic number"},
    {"64-bit class", [] { return poked(tinyExecutable(), 4, 2, 1); },
     "Unsupported ELF format (expected 32-bit little-endian)."},
    {"big-endian", [] { return poked(tinyExecutable(), 5, 2, 1); },
     "Unsupported ELF format (expected 32-bit little-endian)."},
    {"machine not MIPS", [] { return poked(tinyExecutable(), 18, 3, 2); }, "Not a MIPS executable ELF file"},
    {"shared object", [] { return poked(tinyExecutable(), 16, 3, 2); }, "Not a MIPS executable ELF file"},
    {"entry size 20", [] { return poked(tinyExecutable(), 42, 20, 2); },
     "Unsupported ELF program-header entry size: 20"},
    {"table past the end", [] { return poked(tinyExecutable(), 28, 0xFFFFFFF0, 4); },
     "ELF program-header table is out of range."},
    {"table wrapping 32 bits", [] { return poked(poked(tinyExecutable(), 28, 0xFFFFFFFF, 4), 42, 0xFFFF, 2); },
     "ELF program-header table is out of range."},
    {"header only", [] { return buildElf(0x100000, {}); }, "ELF contains no loadable PT_LOAD segments."},
    {"entry size 20 without entries", [] { return poked(buildElf(0x100000, {}), 42, 20, 2); },
     "ELF contains no loadable PT_LOAD segments."},
    {"filesz above memsz", [] { return poked(tinyExecutable(), phField(0, kPMemsz), 0x20, 4); },
     "ELF segment 0 has filesz > memsz."},
    {"payload past the end", [] { return poked(tinyExecutable(), phField(0, kPOffset), 0x100, 4); },
     "ELF segment 0 exceeds file bounds."},
    {"payload offset wrapping 32 bits", [] { return poked(tinyExecutable(), phField(0, kPOffset), 0xFFFFFFF0, 4); },
     "ELF segment 0 exceeds file bounds."},
    {"unmapped TLB address", [] { return oneSegment(0xC0000000, 16, 16); },
     "Failed to translate ELF segment 0 virtual address 0xc0000000: TLB miss for address: 0xc0000000"},
    {"scratchpad overflow", [] { return oneSegment(0x70000000, 0, 0x4001); },
     "ELF segment 0 exceeds scratchpad bounds (vaddr=0x70000000 memsz=0x4001)."},
    {"RDRAM overflow", [] { return oneSegment(0x1FFFFF0, 16, 0x20); },
     "ELF segment 0 exceeds RDRAM bounds (vaddr=0x1fffff0 memsz=0x20)."},
    {"memsz wrapping 32 bits", [] { return oneSegment(0x80100000, 0, 0xFFFFFFFF); },
     "ELF segment 0 exceeds RDRAM bounds (vaddr=0x80100000 memsz=0xffffffff)."},
    {"second segment bad",
     [] {
         // The first segment is valid, so the index 1 in the message shows that the later headers
         // are checked as well. 0x10000000 is 256 MB, far beyond RDRAM.
         return buildElf(0x100000, {Segment{0x100000, std::vector<uint8_t>(16, 1)}, Segment{0x10000000, {}, 16, 6}});
     },
     "ELF segment 1 exceeds RDRAM bounds (vaddr=0x10000000 memsz=0x10)."},
};

TEST(CorvaneElfLoad, EachRefusalEndsTheProgramWithItsLine) {
    TempDir dir;
    // Copied once for the whole table, since a row changes only the ELF. The program looks for the
    // module under this name in its current folder.
    fs::copy_file(fs::path(TEST_GUEST_DIR) / "small.so", dir / "zor7-guest.dll");
    for (const BadElf& c : kBadElves) {
        SCOPED_TRACE(c.why);
        const std::string name = "bad.elf";
        // Drops the previous row's file, so a row without a builder finds none wherever it stands
        // in the table.
        fs::remove(dir / name);
        if (c.build) {
            // The entry field takes bytes 24 to 27, hence the limit of 28 in the patch below. The
            // 51-byte file is long enough to get it too and so still reaches the size check in the
            // loader.
            auto bytes = c.build();
            // Entered at the test guest's first function, so that the main body's first look, which refuses a
            // program the module has no code for, hands it to the loader.
            if (bytes.size() >= 28) put32(bytes, 24, 0x200000);
            dir.write(name, std::span<const unsigned char>(bytes.data(), bytes.size()));
        }
        // The placeholder can occur more than once, as in the row for the missing file. The loop
        // ends because the name put in does not contain the placeholder itself.
        std::string line = c.line;
        for (size_t at = line.find("{path}"); at != std::string::npos; at = line.find("{path}"))
            line.replace(at, 6, name);
        // The name is relative and the process runs in the folder, so the messages carry "bad.elf"
        // and not a temporary path that changes from run to run.
        const auto r = runProcess({CORVANE_BIN, name}, dir.path(), kHeadless);
        EXPECT_EQ(r.exitCode, 1);
        // Only the end is compared, because the program has already written other lines, such as
        // the one about the loaded module.
        EXPECT_THAT(r.err, EndsWith(line + "\nFailed to load ELF file: " + name + "\n"));
        EXPECT_THAT(r.out, testing::Not(HasSubstr("ELF file loaded successfully")));
    }
}

TEST(CorvaneElfLoad, TheDemoLoadsAndRuns) {
    TempDir dir;
    // Module and ELF are copied as a pair, since an ELF whose entry the module has no code for is
    // refused.
    for (const char* file : {"zor7-guest.dll", "demo.elf"}) fs::copy_file(fs::path(DEMO_DIR) / file, dir / file);
    std::vector<std::string> env = kHeadless;
    // The stop tick ends the run by itself; the time limit below is there to turn a hang into a
    // failure.
    env.push_back("ZOR7_STOP_TICK=2");
    const auto r = runProcess({CORVANE_BIN, "demo.elf"}, dir.path(), env, std::chrono::seconds(30));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Pins the load order and the ranges, where each end is start plus memsz: 0x200000 + 0x6ab0 =
    // 0x206ab0. The entry 0x2001f0 lies in the fourth segment. A demo with other code sizes needs
    // new numbers here.
    EXPECT_THAT(r.out, testing::StartsWith("Using argv boot path\n"
                                           "Loading segment: 0x197cb0 - 0x197d7c (filesz: 0xcc, memsz: 0xcc)\n"
                                           "Registered code region: 197cb0 - 197d7c\n"
                                           "Loading segment: 0x1add60 - 0x1add7c (filesz: 0x1c, memsz: 0x1c)\n"
                                           "Registered code region: 1add60 - 1add7c\n"
                                           "Loading segment: 0x1b0580 - 0x1b059c (filesz: 0x1c, memsz: 0x1c)\n"
                                           "Registered code region: 1b0580 - 1b059c\n"
                                           "Loading segment: 0x200000 - 0x206ab0 (filesz: 0x6ab0, memsz: 0x6ab0)\n"
                                           "Registered code region: 200000 - 206ab0\n"
                                           "Loading segment: 0x797608 - 0x79762c (filesz: 0x24, memsz: 0x24)\n"
                                           "Registered code region: 797608 - 79762c\n"
                                           "ELF file loaded successfully. Entry point: 0x2001f0\n"
                                           "Starting execution at address 0x2001f0\n"));
}

}  // namespace

namespace {

// With a display (the test run provides Xvfb), the demo opens a real window before it stops.
TEST(CorvaneElfLoad, TheDemoOpensItsWindowWhenADisplayExists) {
    // An empty value counts as no display, just like an unset one; the headless runs use the empty
    // value to switch the display off.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no display";
    testing_support::TempDir dir;
    for (const char* file : {"zor7-guest.dll", "demo.elf"})
        std::filesystem::copy_file(std::filesystem::path(DEMO_DIR) / file, dir / file);
    // Unlike the headless list, this one leaves DISPLAY alone, so the program can reach the
    // display found above. The limit is 60 seconds, twice that of the headless run.
    const auto r = testing_support::runProcess({CORVANE_BIN, "demo.elf"}, dir.path(),
                                               {"ZOR7_HIDDEN_PROBE=1", "ZOR7_STOP_TICK=2"}, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, testing::HasSubstr("ELF file loaded successfully. Entry point: 0x2001f0\n"));
    // A run without a display also ends with 0, so the exit code alone would not prove that a
    // window opened; the absence of this line does.
    EXPECT_THAT(r.err, testing::Not(testing::HasSubstr("running without a window")));
}

}  // namespace
