// ELF loading into a runtime whose memory is initialised (no window): segments, zero fill, code
// regions, heap bounds, log lines, the profile choice and the failures only reachable in-process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/LogHistory.h"
#include "runtime/core/GameOverrides.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/iop/HostPaths.h"
#include "tests/runtime/core/ElfBuilder.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace elf_test;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

// Writes small ELF files to a temporary directory, runs loadELF on them and checks the guest
// memory, code regions, heap bounds and log text that result. The profile and override registries
// are reached through free functions and so outlive rt, which is why they are emptied both before
// and after each test. Memory has to be initialised before a load can place a segment. load()
// overwrites out and err, so the checks after it see the latest load alone, and tests that need
// another starting state replace rt first.
struct ElfLoad : testing::Test {
    testing_support::TempDir dir;
    std::unique_ptr<PS2Runtime> rt =
        std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()));
    std::string out, err;

    void SetUp() override {
        ASSERT_TRUE(rt->memory().initialize());
        ASSERT_TRUE(rt->syncCoreSubsystems());
        clearRomProfiles();
        clearGameOverrides();
    }
    void TearDown() override {
        clearRomProfiles();
        clearGameOverrides();
    }

    std::string write(const std::vector<uint8_t>& bytes, const char* name = "game.elf") {
        return dir.write(name, std::span<const unsigned char>(bytes.data(), bytes.size())).string();
    }
    // Both captures end before the result is returned, so a failed ASSERT_TRUE can stream err and
    // show the loader's own message.
    bool load(const std::string& path) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = rt->loadELF(path);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return ok;
    }
    // Flattens the regions to pairs, in registration order, so ElementsAre can compare them. The
    // end is exclusive: 0x10 bytes at 0x100000 give {0x100000, 0x100010}.
    std::vector<std::pair<uint32_t, uint32_t>> codeRegions() {
        std::vector<std::pair<uint32_t, uint32_t>> regions;
        for (const auto& r : rt->memory().codeRegions) regions.emplace_back(r.start, r.end);
        return regions;
    }
};

TEST_F(ElfLoad, LoadsTheCrossBuiltProgram) {
    uint8_t* rdram = rt->memory().rdram;
    std::memset(rdram + 0x180000, 0xAA, 0x200);  // the bss must come back zeroed
    ASSERT_TRUE(load(LOADABLE_ELF)) << err;
    EXPECT_EQ(out,
              "Loading segment: 0x100000 - 0x100010 (filesz: 0x10, memsz: 0x10)\n"
              "Registered code region: 100000 - 100010\n"
              "Loading segment: 0x180000 - 0x180110 (filesz: 0x10, memsz: 0x110)\n"
              "Loading segment: 0x70000000 - 0x70000004 (filesz: 0x4, memsz: 0x4)\n"
              "ELF file loaded successfully. Entry point: 0x100000\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(std::memcmp(rdram + 0x180000, "CORVANE-DATA-16B", 16), 0);
    // The file supplies 0x10 of the 0x110 bytes, so the loader has to clear the other 0x100
    // itself. ASSERT stops at the first byte still holding the 0xAA fill instead of reporting up
    // to 256 failures.
    for (uint32_t i = 0x180010; i < 0x180110; ++i) ASSERT_EQ(rdram[i], 0) << std::hex << i;
    EXPECT_EQ(rdram[0x180110], 0xAA);  // nothing past memsz
    EXPECT_EQ(std::memcmp(rt->memory().scratchpad, "SPAD", 4), 0);
    EXPECT_EQ(rt->memory().read32(0x100000), 0x3C080018u);  // lui $t0, 0x18
    EXPECT_THAT(codeRegions(), ElementsAre(std::pair<uint32_t, uint32_t>{0x100000, 0x100010}));

    EXPECT_EQ(rt->mainContext().pc, 0x100000u);
    EXPECT_EQ(rt->guestSnapshotPc(), 0x100000u);
    // Image end 0x180110 (RDRAM segments only), plus the 4 KiB gap, in whole granules.
    EXPECT_EQ(rt->guestHeap().configuredBase(), 0x181110u);
    // 0x180110 + 0x1000 = 0x181110 is already a multiple of 16, so nothing is rounded here.
    EXPECT_EQ(rt->guestHeapStart(), 0x181110u);
    EXPECT_EQ(rt->guestHeap().arenaLimit(), 0x1F00000u);
    EXPECT_EQ(rt->guestHeap().asyncStackAreaStart(), 0x1F00000u);
    EXPECT_EQ(rt->guestHeap().asyncStackAreaEnd(), 0x2000000u);
    // The first block begins exactly at the heap start, so no header is placed in front of it in
    // guest memory.
    EXPECT_EQ(rt->guestMalloc(16, 16), 0x181110u);

    EXPECT_EQ(hostPaths().elfPath, std::filesystem::path(LOADABLE_ELF).lexically_normal());
    EXPECT_EQ(hostPaths().hostRoot, std::filesystem::path(LOADABLE_ELF).lexically_normal().parent_path());
    const auto history = logHistory().snapshot();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().text, "ELF file loaded successfully. Entry point: 0x100000\n");
}

TEST_F(ElfLoad, HeapBoundsFollowTheHighestRdramSegment) {
    struct Case {
        const char* why;
        uint32_t vaddr, memsz;
        uint32_t heapStart, asyncStart;
    };
    // In the kseg0 case 0x80200000 is RDRAM 0x200000, so the image ends at 0x201234; the 0x1000
    // gap gives 0x202234, which rounds up to 0x202240. The small image ends at 0x10100, below the
    // first MiB, so the gap is added to 0x100000 instead.
    const Case cases[] = {
        {"a small image keeps the first MiB", 0x10000, 0x100, 0x101000, 0x1F00000},
        {"kseg0 address, unaligned end", 0x80200000, 0x1234, 0x202240, 0x1F00000},
        {"image ending at 0x1FFF000", 0x1FFE000, 0x1000, 0x1F00000, 0x2000000},
        {"image ending at 0x1FFF001", 0x1FFF000, 0x1, 0x1F00000, 0x2000000},
        {"image ending at 0x1E00000", 0x1D00000, 0x100000, 0x1E01000, 0x1F00000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A new runtime for each case keeps the heap bounds set by one load from reaching the
        // next.
        rt = std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()));
        ASSERT_TRUE(rt->memory().initialize());
        // The segment has no file bytes, just a memsz, and flags 6 (read and write) make it data.
        // The entry point lies outside it in each case, and the load still succeeds.
        ASSERT_TRUE(load(write(buildElf(0x100000, {Segment{c.vaddr, {}, c.memsz, 6}})))) << err;
        EXPECT_EQ(rt->guestHeapStart(), c.heapStart);
        EXPECT_EQ(rt->guestHeap().asyncStackAreaStart(), c.asyncStart);
    }
}

TEST_F(ElfLoad, AConfiguredHeapKeepsItsBounds) {
    // The tiny image ends at 0x100040 and would put the heap at 0x101040; bounds set before the
    // load win over that.
    rt->setupGuestHeap(0x400000, 0, 0x800000);
    ASSERT_TRUE(load(write(tinyExecutable()))) << err;
    EXPECT_EQ(rt->guestHeapStart(), 0x400000u);
    EXPECT_EQ(rt->guestHeap().arenaLimit(), 0x800000u);
}

TEST_F(ElfLoad, SkipsEmptyAndForeignSegmentsAndRegistersOnlyExecutableCode) {
    std::vector<uint8_t> filled(32, 0x5A);
    auto elf = buildElf(0x100000, {
                                      Segment{0x100000, filled, 0, 5},                         // code
                                      Segment{0x110000, filled, 0, 6},                         // data: no code region
                                      Segment{0x120000, filled, 0, 5, 4},                      // PT_NOTE
                                      Segment{0x130000, filled, 0, 5},                         // memsz poked to 0 below
                                      Segment{0x70000000, {}, 0x4000, 6},                      // the whole scratchpad
                                      Segment{0xFFFFFFF0, std::vector<uint8_t>(16, 1), 0, 5},  // ends at 2^32
                                  });
    // buildElf writes the file size when memsz is 0, so a real zero has to be poked into the
    // finished header.
    put32(elf, phField(3, kPMemsz), 0);
    // Without this mapping the segment at 0xFFFFFFF0 would have no RDRAM behind it. Its offset
    // 0xFF0 in the page puts the bytes at 0x200FF0, which is checked below.
    rt->memory().tlb[0] = TlbEntry{0xFFFFF000, 0x0200, 0, 1};  // maps the last page to RDRAM 0x200000
    // Dirties the last scratchpad byte: the segment there has filesz 0 and memsz 0x4000, so the
    // zero fill has to reach exactly this far.
    rt->memory().scratchpad[0x3FFF] = 0x77;
    ASSERT_TRUE(load(write(elf))) << err;
    // The segment at 0xFFFFFFF0 is executable and does get loaded, yet no region is expected for
    // it: its end, 2^32, does not fit in the 32-bit bounds compared here.
    EXPECT_THAT(codeRegions(), ElementsAre(std::pair<uint32_t, uint32_t>{0x100000, 0x100020}));
    EXPECT_EQ(rt->memory().rdram[0x110000], 0x5A);
    EXPECT_EQ(rt->memory().rdram[0x120000], 0);
    EXPECT_EQ(rt->memory().rdram[0x130000], 0);
    EXPECT_EQ(rt->memory().scratchpad[0x3FFF], 0);
    EXPECT_EQ(rt->memory().rdram[0x200FF0], 1);
    EXPECT_THAT(out, HasSubstr("Loading segment: 0x70000000 - 0x70004000 (filesz: 0x0, memsz: 0x4000)\n"));
    EXPECT_THAT(out, HasSubstr("Loading segment: 0xfffffff0 - 0x100000000 (filesz: 0x10, memsz: 0x10)\n"));
    EXPECT_THAT(out, testing::Not(HasSubstr("0x120000")));
    EXPECT_THAT(out, testing::Not(HasSubstr("0x130000")));
}

TEST_F(ElfLoad, WithoutMemoryThereIsNoDestination) {
    // This runtime never gets memory().initialize(), so the first segment already fails.
    rt = std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()));
    EXPECT_FALSE(load(write(tinyExecutable())));
    EXPECT_EQ(err, "ELF segment 0 has no destination memory backing.\n");
}

TEST_F(ElfLoad, TwoCrcOnlyProfilesForOneElfStopTheLoad) {
    const std::string path = write(tinyExecutable());
    // Taken from the written file, so the profiles keep matching if the builder's bytes change.
    const uint32_t crc = *computeElfCrc32(path);
    // With an empty file name and entry 0, both profiles match on the CRC alone. Neither is the
    // better match, so the load fails instead of picking by registration order.
    registerRomProfile({"a", "Profile A", "", 0, crc, {}});
    registerRomProfile({"b", "Profile B", "", 0, crc, {}});
    EXPECT_FALSE(load(path));
    EXPECT_EQ(err, "[ROM0] failed to configure profile: ambiguous ROM profiles 'Profile A:a' and 'Profile B:b'\n");
    EXPECT_THAT(out, testing::Not(HasSubstr("ELF file loaded successfully")));
}

TEST_F(ElfLoad, AppliesMatchingOverridesAndTheChosenProfile) {
    const std::string path = write(tinyExecutable(), "ZOR7_001.23");
    const uint32_t crc = *computeElfCrc32(path);
    // The name differs from the file's in case and still matches. The ROM file key is normalised
    // too: rom0:EXTINFO is looked up below as extinfo, without its device prefix.
    registerRomProfile({"zor7", "cabinet", "zor7_001.23", 0x100000, crc, {{"rom0:EXTINFO", {1, 2}}}});
    std::vector<std::string> applied;
    registerGameOverride({"by name", "zor7_001.23", 0, 0, [&](PS2Runtime&) { applied.push_back("by name"); }});
    registerGameOverride({nullptr, nullptr, 0x100000, crc, [&](PS2Runtime&) { applied.push_back("unnamed"); }});
    registerGameOverride({"wrong entry", nullptr, 0x200000, 0, [&](PS2Runtime&) { applied.push_back("wrong"); }});
    // Null and zero criteria would match this ELF, but with no function to call the entry is
    // neither logged nor counted, so the total below stays at 2.
    registerGameOverride({"no function", nullptr, 0, 0, nullptr});
    ASSERT_TRUE(load(path)) << err;
    EXPECT_THAT(applied, ElementsAre("by name", "unnamed"));
    EXPECT_EQ(rt->rom0().profileId, "zor7");
    EXPECT_EQ(rt->rom0().files.at("extinfo"), (std::vector<uint8_t>{1, 2}));
    EXPECT_THAT(out, EndsWith("[game_overrides] applying 'by name'\n"
                              "[game_overrides] applying 'unnamed'\n"
                              "[game_overrides] applied 2 matching override(s).\n"
                              "ELF file loaded successfully. Entry point: 0x100000\n"));
}

TEST_F(ElfLoad, CrcOverridesNeedAKnownCrc) {
    bool applied = false;
    registerGameOverride({"crc 0", nullptr, 0, 0, [&](PS2Runtime&) { applied = true; }});
    bool crcOnly = false;
    registerGameOverride({"crc", nullptr, 0, 0x1234, [&](PS2Runtime&) { crcOnly = true; }});
    testing::internal::CaptureStdout();
    // The CRC passed equals the one registered, but the last argument says it is not known, so the
    // CRC override must be skipped. A registered CRC of 0 means no CRC condition, so the first
    // override still applies.
    applyGameOverrides(*rt, "dir/game.elf", 0x100000, 0x1234, false);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(applied);
    EXPECT_FALSE(crcOnly);
}

}  // namespace
