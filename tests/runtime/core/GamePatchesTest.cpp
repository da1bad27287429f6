// Call-site game patches through the branch dispatcher, on the test scheduler's RDRAM with fixture functions in a
// test slot table: the arcade settings, the widescreen correction, the volume mix, the shot counters, the task
// callback repair, the boss-setup file, the practice records and the model-strip repair.

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "runtime/core/GamePatches.h"
#include "runtime/core/GuestDispatch.h"
#include "runtime/core/GuestHeap.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/EeSchedulerTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using testing::HasSubstr;

// The fixture callee sets pc to this address and dispatch() passes the same one as the return
// address, so a call that runs its callee looks to the dispatcher like a normal return.
constexpr uint32_t kReturn = 0x200010;
constexpr uint32_t kGp = 0x50'0000;

void calleeReturns(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = kReturn;
}

using Env = std::map<std::string, std::string>;

// Every test takes the same route: configure() builds the switches, dispatch() sends one guest
// branch through the dispatcher with the patches attached, and the test then reads the registers,
// RDRAM or counters that the patch touched. The context and RDRAM persist between dispatches
// within a test, so a value that a patch changes in place must be set again before the next
// dispatch.
class GamePatchesTest : public SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        start();
        // With service pending, the cycle charge of a call yields and the callee is not entered,
        // so the flag is cleared before any dispatch.
        inside(*scheduler).serviceNeeded = false;
        ctx.reset();
        // Some of the state the tests check lies at fixed distances below gp, and G() computes
        // those addresses from the same constant, so the register and kGp must agree.
        ctx.gpr[28].u32[0] = kGp;
        ctx.gpr[29].u32[0] = 0x60'0000;
    }

    // A name absent from the map gives nullptr, as an unset environment variable would, while a
    // present one gives its text. The lookup refers to the caller's map and returns pointers into
    // it, so the map has to live through the call.
    void configure(const Env& env, float aspect = kAspect4x3, StartupOptions startup = {}) {
        const EnvironmentLookup lookup = [&env](const char* name) -> const char* {
            const auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        patches.configure(readGamePatchSwitches(lookup, aspect, startup));
    }

    // Each slot stands for one 4-byte instruction of the guest code range. With the range starting
    // at 0x140000, target 0x19A230 uses slot 0x5A230 / 4 = 0x1688C. A target outside the range
    // gets no callee, which is how a test reaches the dispatcher with an address that has no
    // function. The source is a parameter because some patches apply to one call site only.
    bool dispatch(uint32_t target, uint32_t source, uint32_t kind = kBranchDirectCall) {
        if (target >= kGuestCodeStart && target < kGuestCodeEnd)
            slots->slots[(target - kGuestCodeStart) / 4] = &calleeReturns;
        const GuestBranchContext env{nullptr, *scheduler, *slots, &memory, stop, 1, reports, &patches};
        return dispatchGuestBranch(env, memory.rdram, &ctx, target, source, kReturn, kind, "jal");
    }

    uint8_t byteAt(uint32_t address) const { return memory.rdram[address]; }
    uint32_t wordAt(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, memory.rdram + address, 4);
        return v;
    }
    void setWord(uint32_t address, uint32_t value) { std::memcpy(memory.rdram + address, &value, 4); }
    // Gives the address d bytes below gp: G(0x7334) is 0x500000 - 0x7334 = 0x4F8CCC.
    uint32_t G(uint32_t d) const { return kGp - d; }

    std::unique_ptr<AddressSlotTable> slots = std::make_unique<AddressSlotTable>();
    std::atomic<bool> stop{false};
    std::atomic<int32_t> reports{0};
    R5900Context ctx{};
    GuestHeap heap;
    GunShotCounters shots{};
    int stopRequests = 0;
    // Declared last because it is built from heap and shots: members are constructed in
    // declaration order and destroyed in reverse, so both exist for as long as the patches do.
    GamePatches patches{heap, shots, [this] { ++stopRequests; }};
};

TEST_F(GamePatchesTest, CabinetDifficultyIsWrittenOnlyForOneLetterAToI) {
    struct Case {
        const char* letter;
        int expected;  // -1: unchanged
    };
    constexpr Case kCases[] = {{"C", 4}, {"A", 0}, {"I", 16}, {"J", -1}, {"AB", -1}, {"", -1}, {"c", -1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.letter);
        // The marker is written again in each round, since a value left by an earlier case could
        // hide a missing or an unwanted write. 0x77 is none of the expected values, so an
        // untouched byte can be told from a written 0.
        memory.rdram[0x42'3908] = 0x77;
        configure({{"ZOR7_IOPRP_PROBE", ""}, {"ZOR7_DIFFICULTY", c.letter}});
        EXPECT_TRUE(dispatch(0x19'A230, 0x200008));
        EXPECT_EQ(byteAt(0x42'3908), c.expected < 0 ? 0x77 : c.expected);
    }
    // Without the arcade switch nothing is written.
    memory.rdram[0x42'3908] = 0x77;
    configure({{"ZOR7_DIFFICULTY", "C"}});
    dispatch(0x19'A230, 0x200008);
    EXPECT_EQ(byteAt(0x42'3908), 0x77);
}

// The factor is the ratio of the two aspects, (16/9) / (4/3) = 4/3, so 3.0 becomes 4.0. The first
// target is scaled when called from an ordinary source address, while 0x17B230 is scaled from
// 0x1B03E4 and left alone from 0x1B03E8, four bytes further on.
TEST_F(GamePatchesTest, WidescreenScalesTheAngleArgumentOnce) {
    configure({{"ZOR7_IOPRP_PROBE", ""}}, kAspect16x9);
    ctx.fpr[12] = 3.0f;
    dispatch(0x17'75C0, 0x200008);
    EXPECT_FLOAT_EQ(ctx.fpr[12], 4.0f);
    // The patch changes f12 in place, so the input is restored before each dispatch; otherwise the
    // next one would start from 4.0 and end at 16/3.
    ctx.fpr[12] = 3.0f;
    dispatch(0x17'B230, 0x1B'03E4);  // a call-site row
    EXPECT_FLOAT_EQ(ctx.fpr[12], 4.0f);
    ctx.fpr[12] = 3.0f;
    dispatch(0x17'B230, 0x1B'03E8);  // another caller of the same function
    EXPECT_FLOAT_EQ(ctx.fpr[12], 3.0f);

    configure({{"ZOR7_IOPRP_PROBE", ""}}, kAspect4x3);
    ctx.fpr[12] = 3.0f;
    dispatch(0x17'75C0, 0x200008);
    EXPECT_FLOAT_EQ(ctx.fpr[12], 3.0f);
}

// The request is first limited to -999..0 and recorded, then the offset is added and the sum is
// held at -999 or above. Offset -60 with request 5 records 0 and passes -60; offset -999 with
// request -20 records -20 and passes -999 instead of -1019. Offset 0 leaves the argument as it
// came, so request 5 stays 5 although 0 is recorded.
TEST_F(GamePatchesTest, VolumeRequestsAreClampedAndOffset) {
    struct Case {
        int32_t offset;
        int32_t request;
        int32_t a1After;
        int32_t recorded;
    };
    constexpr Case kCases[] = {
        {-60, 5, -60, 0}, {-999, -20, -999, -20}, {0, -20, -20, -20}, {0, 5, 5, 0}, {-60, -2000, -999, -999}};
    constexpr uint32_t kHandle = 0x30'0000;
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " request " << c.request);
        StartupOptions startup;
        startup.musicVolumeOffset = c.offset;
        configure({{"ZOR7_IOPRP_PROBE", ""}}, kAspect4x3, startup);
        setWord(kMusicMixHandleAddress, kHandle);
        // The handle in a0 equals the word stored at kMusicMixHandleAddress, which ties this
        // request to the music record, index 0 of the mix records.
        ctx.gpr[4].u64[0] = kHandle;
        // Written through the signed 64-bit view so that a negative request is sign-extended over
        // the whole register, the form in which the result is read back.
        ctx.gpr[5].s64[0] = c.request;
        dispatch(0x16'74B0, 0x200008);
        EXPECT_EQ(ctx.gpr[5].s64[0], c.a1After);
        const MixRecord& music = patches.mixRecords()[0];
        EXPECT_EQ(music.lastHandle, kHandle);
        EXPECT_EQ(music.lastRequested, c.recorded);
        EXPECT_EQ(music.offsetInForce, c.offset);
    }
}

// The player index comes in a0 and a shot counts only from call site 0x1B0588. Player 1 fires
// twice so that swapped counters would show. Index 2 and the call from 0x1B0590 must leave both
// totals alone, which gives 1 and 2 at the end.
TEST_F(GamePatchesTest, ShotsArePlayerCountsForTheRecoilOutputs) {
    configure({});
    ctx.gpr[4].u64[0] = 0;
    dispatch(0x19'7CB0, 0x1B'0588);
    ctx.gpr[4].u64[0] = 1;
    dispatch(0x19'7CB0, 0x1B'0588);
    dispatch(0x19'7CB0, 0x1B'0588);
    ctx.gpr[4].u64[0] = 2;
    dispatch(0x19'7CB0, 0x1B'0588);
    ctx.gpr[4].u64[0] = 0;
    dispatch(0x19'7CB0, 0x1B'0590);  // another call site
    EXPECT_EQ(shots[0].load(), 1u);
    EXPECT_EQ(shots[1].load(), 2u);
}

TEST_F(GamePatchesTest, InvalidTaskCloseCallbackFinishesTheDispatch) {
    configure({{"ZOR7_IOPRP_PROBE", ""}});
    constexpr uint32_t kTask = 0x40'0000;
    // These words at offsets 0, 8 and 12, together with the call's source and target, make up the
    // case that is repaired. Later only the word at 12 changes, and that alone is enough to stop
    // the repair.
    setWord(kTask, 0x19'01D0);
    setWord(kTask + 8, 0x100);
    setWord(kTask + 12, 0x2500'0040);
    ctx.gpr[4].u64[0] = kTask;
    scheduler->advanceCycles(1);
    testing::internal::CaptureStderr();
    // The target lies outside the guest code range, so dispatch() installs no callee for it. The
    // true result and the pc at the return address therefore come from the patch finishing the
    // call by itself.
    EXPECT_TRUE(dispatch(0x0C00'0040, 0x18'EC4C, kBranchIndirectCall));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[ZOR7] Recovered invalid task close callback at frame="));
    EXPECT_EQ(ctx.pc, kReturn);

    // Another task record goes on to the dispatch (a missing target here).
    setWord(kTask + 12, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dispatch(0x0C00'0040, 0x18'EC4C, kBranchIndirectCall));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("Recovered")));
    EXPECT_EQ(ctx.pc, 0x0C00'0040u);
}

// A boss-setup file: the magic and entries of (phase, sub-phase, scene, tail source, tail count, data words).
struct Entry {
    uint32_t phase, subPhase, scene, tailSource, tailCount;
    std::vector<uint32_t> data;
};
// Each entry is written as six words followed by its data words. The sixth word is the data count,
// taken from the vector, so it agrees with what follows. Six entries with two data words each make
// 8 + 6 * (24 + 8) = 200 bytes.
std::vector<uint8_t> bossFile(const std::vector<Entry>& entries, size_t trailing = 0) {
    std::vector<uint8_t> bytes = {'Z', 'O', 'R', '7', 'B', 'O', 'S', 'S'};
    const auto put = [&](uint32_t v) {
        // Words are stored low byte first: 0xC0DE0001 becomes 01 00 DE C0.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const Entry& e : entries) {
        for (uint32_t v : {e.phase, e.subPhase, e.scene, e.tailSource, e.tailCount, uint32_t(e.data.size())}) put(v);
        for (uint32_t v : e.data) put(v);
    }
    bytes.insert(bytes.end(), trailing, 0);
    return bytes;
}
// A valid set that the tests alter one detail at a time, so a rejection can only come from that
// detail. The scene numbers differ, which lets a test tell which entry it reads.
std::vector<Entry> sixEntries() {
    std::vector<Entry> entries;
    for (uint32_t c = 1; c <= 6; ++c) entries.push_back({1, 2, 0xC0DE'0000 + c, 0x30'0000, 2, {c, c + 1}});
    return entries;
}

TEST(BossSetupFile, OnlyAWholeValidFileIsUsed) {
    EXPECT_TRUE(parseBossSetup(bossFile(sixEntries())).complete);
    EXPECT_EQ(parseBossSetup(bossFile(sixEntries())).entries[5].scene, 0xC0DE'0006u);

    auto five = sixEntries();
    five.pop_back();
    auto tailPastRdram = sixEntries();
    // The 32 MiB end at 0x2000000 and the two tail words end at 0x2000004, so the range is over by
    // a single word.
    tailPastRdram[3].tailSource = 0x1FF'FFFC;  // two words from there leave the 32 MiB
    auto phaseTooLarge = sixEntries();
    // 256 is the first value that does not fit in a byte, and the boss jump stores the phase as
    // one byte.
    phaseTooLarge[0].phase = 256;
    auto noData = sixEntries();
    noData[2].data.clear();
    struct Case {
        const char* why;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> badMagic = bossFile(sixEntries());
    badMagic[0] = 'X';
    const Case kCases[] = {
        {"five entries", bossFile(five)},
        {"trailing bytes", bossFile(sixEntries(), 1)},
        {"tail range past RDRAM", bossFile(tailPastRdram)},
        {"phase of 256", bossFile(phaseTooLarge)},
        {"no data words", bossFile(noData)},
        {"bad magic", badMagic},
        {"empty", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(parseBossSetup(c.bytes).complete);
    }
}

// Practice runs: the chapter is applied at the stage start, then the stage starts and is cleared.
class PracticeTest : public GamePatchesTest {
protected:
    void SetUp() override {
        GamePatchesTest::SetUp();
        records = folder / "records.txt";
    }
    // The two dispatches must come in this order, since the stage start has to find the chapter
    // byte already set. Chapter 3 is stored as 2. A failed ASSERT_EQ leaves only this helper,
    // before the stage start, and the calling test goes on.
    void startChapter(uint8_t chapter) {
        dispatch(0x79'9D70, 0x79'950C);  // row 12: the chapter byte becomes chapter - 1
        ASSERT_EQ(byteAt(G(0x7334)), chapter - 1);
        dispatch(0x79'95F0, 0x200008);  // stage start
    }
    std::string recordsText() const {
        std::ifstream in(records);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testing_support::TempDir folder;
    std::filesystem::path records;
};

// The existing text has no line end, so the expected file shows that a newline is put in before
// the record. The stream sits in a block of its own so that it is flushed and closed before the
// record is appended.
TEST_F(PracticeTest, ChapterClearAppendsItsRecord) {
    configure({{"ZOR7_IOPRP_PROBE", ""},
               {"ZOR7_PLAY", ""},
               {"ZOR7_PRACTICE_CHAPTER", "3"},
               {"ZOR7_PRACTICE_RECORDS", records.string()}});
    { std::ofstream(records) << "earlier"; }
    // Difficulty byte 4 appears in the record as the letter C, the reverse of the cabinet
    // setting's A = 0, C = 4.
    memory.rdram[0x42'3908] = 4;
    // The two words differ so that the test can tell them apart: the record carries 4500, the word
    // at 0x3CBE60, and not this 1200.
    setWord(0x3C'BBAC, 1200);
    setWord(0x3C'BE60, 4500);
    startChapter(3);
    testing::internal::CaptureStderr();
    dispatch(0x79'9C00, 0x200008);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[ZOR7 PRACTICE] chapter=3 score=4500 saved=1"));
    EXPECT_EQ(recordsText(), "earlier\nchapter\t3\t4500\tC\t1\n");
    dispatch(0x79'9C00, 0x200008);  // the record is done: one per run
    EXPECT_EQ(recordsText(), "earlier\nchapter\t3\t4500\tC\t1\n");
}

// The records path is set and the chapter is cleared, yet no file may appear: with boss entry
// chosen, a clear counts only once a boss has been applied, and without a setup file that cannot
// happen.
TEST_F(PracticeTest, BossClearWithoutAnAppliedBossWritesNothing) {
    testing_support::ScopedCurrentDir here(folder.path());  // no boss-setup file here
    configure({{"ZOR7_IOPRP_PROBE", ""},
               {"ZOR7_PLAY", ""},
               {"ZOR7_PRACTICE_CHAPTER", "2"},
               {"ZOR7_PRACTICE_ENTRY", "boss"},
               {"ZOR7_PRACTICE_RECORDS", records.string()}});
    startChapter(2);
    dispatch(0x79'9C00, 0x200008);
    EXPECT_FALSE(std::filesystem::exists(records));
    EXPECT_FALSE(patches.bossSetup().complete);
}

TEST_F(PracticeTest, BossPracticeJumpsToTheBossFromTheFile) {
    testing_support::ScopedCurrentDir here(folder.path());
    auto entries = sixEntries();
    // Entries are in chapter order, so index 1 belongs to chapter 2. Its phase, scene and tail
    // source differ from those of the other five, and picking the wrong entry would show in the
    // checks below.
    entries[1] = {3, 1, 0x5CE0'0002, 0x31'0000, 2, {0xAAAA, 0xBBBB}};
    const auto bytes = bossFile(entries);
    folder.write(kBossSetupFileName, std::span<const unsigned char>(bytes.data(), bytes.size()));
    configure({{"ZOR7_PLAY", ""}, {"ZOR7_PRACTICE_CHAPTER", "2"}, {"ZOR7_PRACTICE_ENTRY", "boss"}});
    // Chapter 2's tables: base -> opening script word; phase 3's scene list with the entry's scene at 1.
    constexpr uint32_t kBase = 0x32'0000, kScenes = 0x33'0000, kStage = 0x34'0000;
    // The table holds one word per chapter counted from zero, so chapter 2 is at 4 * (2 - 1). The
    // base's word 0 leads to the opening script and its word 3 to the scene list of phase 3.
    setWord(0x1FC'0000 + 4, kBase);
    setWord(kBase, kBase + 0x100);
    setWord(kBase + 0x100, 0x0E0E'0E0E);
    setWord(kBase + 4 * 3, kScenes);
    setWord(kScenes + 4, 0x5CE0'0002);
    // The stage's script word equals the opening script's word set above, so the stage is seen as
    // still at its opening when the jump is tried.
    setWord(kStage + 12, 0x0E0E'0E0E);
    setWord(0x31'0000, 0x7A11'0001);
    setWord(0x31'0004, 0x7A11'0002);
    startChapter(2);
    ctx.gpr[4].u64[0] = kStage;
    // ra is set by hand because dispatch() hands the return address to the dispatcher only as an
    // argument and leaves the register as it was.
    ctx.gpr[31].u64[0] = 0x79'72EC;
    testing::internal::CaptureStderr();
    dispatch(0x79'81B0, 0x200008);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[ZOR7 BOSS] chapter=2 phase=3 scene=00310000"));
    // The stage now points at a newly built script of four words: the entry's two data words, then
    // the two tail words read from 0x310000.
    const uint32_t script = wordAt(kStage + 12);
    ASSERT_NE(script, 0x0E0E'0E0Eu);
    EXPECT_EQ(wordAt(script), 0xAAAAu);
    EXPECT_EQ(wordAt(script + 4), 0xBBBBu);
    EXPECT_EQ(wordAt(script + 8), 0x7A11'0001u);  // the tail copied from RDRAM
    EXPECT_EQ(wordAt(script + 12), 0x7A11'0002u);
    EXPECT_EQ(byteAt(G(0x7330)), 3);
    EXPECT_EQ(byteAt(G(0x732C)), 1);
}

TEST_F(GamePatchesTest, ModelStripRepairSkipsTheEndlessStripInPlayMode) {
    configure({{"ZOR7_PLAY", ""}});
    // This MIPS word is an unconditional branch with offset -1. The offset counts from the next
    // instruction, 0x1765D4 - 4 = 0x1765D0, so the branch jumps to itself and the thread would
    // never leave it.
    setWord(0x17'65D0, 0x1000'FFFF);
    R5900Context thread{};
    thread.pc = 0x17'65D0;
    thread.gpr[29].u32[0] = 0x60'0000;
    setWord(0x60'0000 + 112, 0x17'48DC);
    patches.onCycles(memory.rdram, &thread, false);
    EXPECT_EQ(thread.pc, 0x17'65D0u);  // only when the cycle charge yields
    testing::internal::CaptureStderr();
    patches.onCycles(memory.rdram, &thread, true);
    EXPECT_EQ(thread.pc, 0x17'6648u);
    // The pc is put back into the loop to show that the skip works again, while its message is
    // printed only the first time.
    thread.pc = 0x17'65D0;
    patches.onCycles(memory.rdram, &thread, true);
    EXPECT_EQ(thread.pc, 0x17'6648u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[ZOR7 MODEL] skipped invalid alpha strip"), err.rfind("[ZOR7 MODEL] skipped"));  // once
}

}  // namespace
