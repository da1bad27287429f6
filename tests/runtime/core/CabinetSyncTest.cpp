// The per-vblank cabinet step: the vsync record and volumes that always run, free play, the native-aim capture,
// the automated play's coin and start pulses, and the aim points of the target picker.

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/CabinetSync.h"
#include "runtime/core/GamePatches.h"
#include "runtime/core/GuestHeap.h"
#include "runtime/core/RendererLayer.h"
#include "runtime/ee/PS2Memory.h"

namespace {

// Drives the per-vblank step against real guest memory and checks what comes out at its ends: the
// renderer's vsyncs and register block, the aim table, and the callback that receives player
// inputs and coins. A fake renderer and a recording callback collect the results, so a test writes
// guest words, calls sync with a tick and reads the records. The switches come from a map in place
// of the process environment, and the fixture's tests call configure before their first sync. The
// target picker is tested apart, as a plain function over a zeroed RDRAM image.
struct FakeRenderer final : RendererLayer {
    bool isOpen() const override { return open; }
    void pushGifPacket(int32_t, const uint8_t*, int32_t) override {}
    bool openFromEnvironment(const HostNativeWindow&) override { return open; }
    // Returns whether it was open and leaves it closed, so a second close returns false.
    bool close() override { return std::exchange(open, false); }
    std::span<uint8_t, kPrivilegedBlockBytes> privilegedRegisters() override { return block; }
    void pushVSync(uint32_t field, uint32_t flag, uint32_t wide) override { vsyncs.push_back({field, flag, wide}); }
    void setCrosshair(int player, int, float, float, int, int) override { crosshairs.push_back(player); }
    // Copies the eight bytes out because the block is a byte array with no 64-bit alignment
    // promised; offset must leave eight bytes before the block's end.
    uint64_t at(uint32_t offset) const {
        uint64_t v;
        std::memcpy(&v, block.data() + offset, 8);
        return v;
    }

    bool open = true;
    std::array<uint8_t, kPrivilegedBlockBytes> block{};
    std::vector<std::array<uint32_t, 3>> vsyncs;
    std::vector<int> crosshairs;
};

// The callback receives the players as a reference to an array, so their values are copied here to
// outlast the call.
struct HandOver {
    orun::iop::JvsPlayerInput players[2];
    int32_t coins;
};

using Env = std::map<std::string, std::string>;

class CabinetSyncTest : public testing::Test {
protected:
    // A fatal failure here skips the test body, which writes through memory.rdram without a check
    // of its own.
    void SetUp() override { ASSERT_TRUE(memory.initialize()); }

    void configure(const Env& env) {
        // An absent name gives null and a present one gives its text, so a variable set to ""
        // still differs from an unset one. The tests rely on this to turn switches on with empty
        // values. The pointer belongs to env and is good only while that map lives.
        const EnvironmentLookup lookup = [&env](const char* name) -> const char* {
            const auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        patches.configure(readGamePatchSwitches(lookup, kAspect4x3, StartupOptions{}));
        sync.configure(readCabinetSyncSwitches(lookup, kAspect4x3, resolutionPresets()[0]));
    }
    void setHalf(uint32_t address, uint16_t value) { std::memcpy(memory.rdram + address, &value, 2); }
    void setFloat(uint32_t address, float value) { std::memcpy(memory.rdram + address, &value, 4); }
    void setWord(uint32_t address, uint32_t value) { std::memcpy(memory.rdram + address, &value, 4); }
    // Both ends are included: runTicks(1000, 1300) makes 301 calls.
    void runTicks(uint64_t from, uint64_t to) {
        for (uint64_t tick = from; tick <= to; ++tick) sync.sync(memory.rdram, tick);
    }

    // A calibration record of the plain grid: right and left 460 units apart, top and bottom 280.
    void writeCalibration(int player, float value, float right = 40000) {
        // Records lie 0x60 bytes apart, so player 1 starts at 0x425E40. The fill covers 18 floats,
        // then four of them are replaced by the edges, which leaves value in the other fourteen.
        const uint32_t base = 0x42'5DE0 + 0x60 * player;
        for (int i = 0; i < 18; ++i) setFloat(base + 4 * i, value);
        setFloat(base + 4 * 12, right);  // point 6 x
        setFloat(base + 4 * 16, 20000);  // point 8 x
        setFloat(base + 4 * 11, 40000);  // point 5 y
        setFloat(base + 4 * 15, 20000);  // point 7 y
    }

    PS2Memory memory;
    GuestHeap heap;
    GunShotCounters shots{};
    GamePatches patches{heap, shots, {}};
    NativeAimTable aim;
    FakeRenderer renderer;
    std::vector<HandOver> handed;
    // Members are built in declaration order and sync is handed the ones above it, while its
    // callback appends to handed. It has to stay last, so that they exist before it and outlive
    // it.
    CabinetSync sync{memory, patches, aim, &renderer, [this](const orun::iop::JvsPlayerInput (&p)[2], int32_t coins) {
                         handed.push_back({{p[0], p[1]}, coins});
                     }};
};

TEST_F(CabinetSyncTest, WithoutAModeSwitchOnlyTheVsyncAndTheVolumesRun) {
    configure({});
    // A volume offset set after the game's last request, for a handle whose records are in RDRAM.
    constexpr uint32_t kHandle = 0x30'0000, kTrack = 0x31'0000;
    setWord(kMusicMixHandleAddress, kHandle);
    setWord(kHandle + 12, kTrack);
    MixRecord& music = patches.mixRecords()[0];
    music.lastHandle = kHandle;
    // The request of -100 plus the offset of -60 gives the -160 checked below, once as 16 bits at
    // handle + 0x40 and once as 32 bits at track + 0x30.
    music.lastRequested = -100;
    music.offset = -60;
    memory.gsPrivileged[PS2Memory::kGsCsr] = 1u << 13;
    memory.rdram[0x42'3942] = 0;
    // This record is a plausible one, so the unchanged aim at the end is due to the missing mode
    // switch and not to a rejected calibration.
    writeCalibration(0, 30000);

    sync.sync(memory.rdram, 5);
    ASSERT_EQ(renderer.vsyncs.size(), 1u);
    EXPECT_EQ(renderer.vsyncs[0], (std::array<uint32_t, 3>{0, 1, 0}));  // field = inverted CSR bit 13
    EXPECT_EQ(renderer.at(0x10), 0x7'4083'4504u);                       // SMODE1 and SYNCV defaults for 0
    EXPECT_EQ(renderer.at(0x60), 0xC7'8006'01A0'1801u);
    EXPECT_EQ(renderer.at(0x70), PS2Memory::kDefaultDispfb);
    EXPECT_EQ(renderer.at(0x1000), 1u << 13);
    int16_t track16;
    std::memcpy(&track16, memory.rdram + kHandle + 0x40, 2);
    EXPECT_EQ(track16, -160);
    int32_t track32;
    std::memcpy(&track32, memory.rdram + kTrack + 0x30, 4);
    EXPECT_EQ(track32, -160);

    EXPECT_EQ(memory.rdram[0x42'3942], 0);
    EXPECT_TRUE(handed.empty());
    GunAimRecord centre = mapGunPosition({0.3, 0.3}, {1, 1}, {0, 0, 1, 1}, {0, 0}, {0, 0});
    EXPECT_EQ(aim.mergeNativeAim(centre, 0).gunX, centre.gunX);  // nothing captured

    // With the renderer closed the call must still be harmless, and the count staying at 1 shows
    // that no vsync was pushed.
    renderer.open = false;
    sync.sync(memory.rdram, 6);
    EXPECT_EQ(renderer.vsyncs.size(), 1u);
}

TEST_F(CabinetSyncTest, FreePlayIsWrittenOnEveryCall) {
    configure({{"ZOR7_PLAY", ""}, {"ZOR7_FREE_PLAY", ""}});
    for (uint64_t tick = 1; tick <= 3; ++tick) {
        // Cleared before each call, so a byte written once at tick 1 and then left alone would
        // fail at tick 2.
        memory.rdram[0x42'3942] = 0;
        sync.sync(memory.rdram, tick);
        EXPECT_EQ(memory.rdram[0x42'3942], 1);
    }
}

TEST_F(CabinetSyncTest, OnlyPlausibleCalibrationsBecomeTheNativeAim) {
    configure({{"ZOR7_PLAY", ""}});
    const GunAimRecord probe = mapGunPosition({0.3, 0.3}, {1, 1}, {0, 0, 1, 1}, {0, 0}, {0, 0});

    // Player 0's edges are far enough apart and the 0.5 fill alone spoils the record. Player 1's
    // values are large and only the width of 20255 - 20000 = 255 is too small.
    writeCalibration(0, 0.5f);                // one value below 1
    writeCalibration(1, 30000, 20000 + 255);  // right minus left is 255
    sync.sync(memory.rdram, 1);
    EXPECT_EQ(aim.mergeNativeAim(probe, 0).gunX, probe.gunX);
    EXPECT_EQ(aim.mergeNativeAim(probe, 1).gunX, probe.gunX);

    // Only player 1 is repaired. Player 0 still holds 0.5, so the two checks below show that the
    // records are judged separately.
    writeCalibration(1, 30000);
    sync.sync(memory.rdram, 2);
    EXPECT_NE(aim.mergeNativeAim(probe, 1).gunX, probe.gunX);
    EXPECT_EQ(aim.mergeNativeAim(probe, 0).gunX, probe.gunX);
}

// Automated play: the title mode from tick 1000, so h = tick - 1000.
class AutomatedPlayTest : public CabinetSyncTest {
protected:
    // Lists the h of each tick that handed over coins. A pulse lasting two ticks would appear
    // twice, so the lists compared below also fix its length at one tick.
    std::vector<uint64_t> coinTicks() const {
        std::vector<uint64_t> ticks;
        for (size_t i = 0; i < handed.size(); ++i)
            if (handed[i].coins) ticks.push_back(i);
        return ticks;
    }
    void runTitle(uint64_t ticks) {
        // The mode is in place before the first tick and the old records are dropped, so one test
        // can run the title several times with different switches.
        setHalf(0x3C'C264, 10);
        handed.clear();
        runTicks(1000, 1000 + ticks);  // handed[i] is h = i
    }
};

TEST_F(AutomatedPlayTest, CoinPulsesWithoutFreePlay) {
    configure({{"ZOR7_HIDDEN_PROBE", ""}, {"ZOR7_SMOKE_PLAY", ""}});
    runTitle(300);
    // Coins come 16 ticks apart from h = 2, so the fifth falls at 2 + 4 * 16 = 66. Running on to
    // 300 shows that no sixth follows.
    EXPECT_EQ(coinTicks(), (std::vector<uint64_t>{2, 18, 34, 50, 66}));

    // Co-op doubles the coins to ten, the last at 2 + 9 * 16 = 146. The ticks start at 1000 again,
    // so the earlier run must not count towards this one.
    configure({{"ZOR7_HIDDEN_PROBE", ""}, {"ZOR7_SMOKE_PLAY", ""}, {"ZOR7_TEST_COOP", ""}});
    runTitle(300);
    EXPECT_EQ(coinTicks(), (std::vector<uint64_t>{2, 18, 34, 50, 66, 82, 98, 114, 130, 146}));

    configure({{"ZOR7_HIDDEN_PROBE", ""}, {"ZOR7_SMOKE_PLAY", ""}, {"ZOR7_FREE_PLAY", ""}});
    runTitle(300);
    EXPECT_TRUE(coinTicks().empty());
}

TEST_F(AutomatedPlayTest, StartHoldsSixteenTicksOfEveryNinetyAfterTheDelay) {
    configure({{"ZOR7_HIDDEN_PROBE", ""}, {"ZOR7_SMOKE_PLAY", ""}, {"ZOR7_SMOKE_START_DELAY", "120"}});
    runTitle(400);
    std::vector<uint64_t> held;
    for (size_t h = 0; h < handed.size(); ++h)
        if (handed[h].players[0].switches & 0x8000) held.push_back(h);
    std::vector<uint64_t> expected;
    // The holds start at 120 + 90n. The last one, from 390, is cut by the end of the run and has
    // 11 ticks, 390 to 400, in place of 16.
    for (uint64_t first : {120, 210, 300, 390})
        for (uint64_t h = first; h < first + 16 && h <= 400; ++h) expected.push_back(h);
    EXPECT_EQ(held, expected);
    // h = 130 lies inside the first hold, 120 to 135, so the trigger bit is checked while start is
    // down.
    EXPECT_EQ(handed[130].players[0].switches & 0x0001, 0);  // no play yet: no trigger
}

TEST(PickSmokeTarget, GridPointsWithoutCandidatesAndReloadEveryEighth) {
    std::vector<uint8_t> rdram(0x200'0000, 0);
    struct Case {
        uint32_t q;
        double x, y;
    };
    // 7 and 15 both leave 7 when divided by 8 and give the same point left of the screen. 0 and 8
    // give different points, so the grid moves on with q and does not restart every eight.
    constexpr Case kCases[] = {{0, 20, 27}, {7, -16, 240}, {8, 320, 311}, {15, -16, 240}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.q);
        const AimPoint p = pickSmokeTarget(rdram.data(), c.q, kAspect4x3);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
    }
}

TEST(PickSmokeTarget, AimsAtAnEnemyInFrontOfTheCamera) {
    std::vector<uint8_t> rdram(0x200'0000, 0);
    // Copies exactly four bytes, so a value must be a float or a 32-bit integer; the literals
    // below spell out their types for that reason.
    const auto put = [&](uint32_t at, auto value) { std::memcpy(rdram.data() + at, &value, 4); };
    put(0x20'76C0, 100.0f);       // focal length
    put(0x20'77F8, uint32_t{1});  // one enemy
    // The list entry holds the address of the enemy's record, and the position is read relative to
    // that address.
    put(0x81'0404, uint32_t{0x40'0000});
    put(0x40'0000 + 0x158, 10.0f);  // x, y, z: 100 units ahead
    put(0x40'0000 + 0x15C, 0.0f);
    put(0x40'0000 + 0x160, -100.0f);
    const AimPoint p = pickSmokeTarget(rdram.data(), 1, kAspect4x3);
    // The offset from the screen centre is focal length * x / depth = 100 * 10 / 100 = 10, so x is
    // 320 + 10 = 330. A height of 0 leaves y at 240.
    EXPECT_NEAR(p.x, 330, 1e-4);
    EXPECT_NEAR(p.y, 240, 1e-4);
    put(0x40'0000 + 0x160, -0.25f);  // too close: not a candidate, so a grid point
    EXPECT_EQ(pickSmokeTarget(rdram.data(), 1, kAspect4x3).x, 440);
}

}  // namespace
