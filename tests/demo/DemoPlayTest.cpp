// The demo's play under the real runtime: the cabinet's inputs go in as the frame loop hands them to the IOP
// (both players' JVS words and coin pulses), the demo's I/O module reads them from the board's JVS node, and
// the test watches the sights in GS local memory, the credits, the shots the demo counts and prints, the host's
// shot counters, the lamps, and the shot sound in the capture of the SPU2's output.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "demo/DemoSymbols.h"
#include "runtime/core/CabinetOutputServer.h"
#include "runtime/core/GuestModule.h"
#include "runtime/core/LightGunAim.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/gscpu/GSRasterBackend.h"
#include "runtime/iop/CabinetOutputByte.h"
#include "runtime/iop/IopSystem.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;

// The words the test reads back, where the demo was linked.
using demo_symbols::kIoAnswer, demo_symbols::kPlayerState, demo_symbols::kTargetX;
constexpr uint32_t kCredits = kIoAnswer + 32, kInPlay = kPlayerState + 12;
constexpr uint32_t kPsmct32 = 0, kBufferWidth = 10;
constexpr uint32_t kP1Sight = 0x8030FF30, kP2Sight = 0x8000FFFF;
constexpr int kTargetY = 224;

constexpr uint16_t kOnPicture = 0x0200, kTrigger = 0x0001, kStart = 0x8000;

// The gun coordinates the frame loop sends for a pointer at the centre of picture pixel (x, y).
orun::iop::JvsPlayerInput aimAt(int x, int y, uint16_t switches) {
    const GunAimRecord aim =
        mapGunPosition({x + 0.5, y + 0.5}, {1, 1}, PictureRect{0, 0, 640, 448}, {0, 0}, {0, 0});
    return {static_cast<uint16_t>(switches | (aim.valid ? kOnPicture : 0)), aim.gunX, aim.gunY};
}
const orun::iop::JvsPlayerInput kOffPicture{0, kGunOffPicture, kGunOffPicture};

// A loopback client of the cabinet output server: what it has received until `text` arrived or the time ran out.
std::string receiveUntil(int fd, std::string& received, const std::string& text, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char bytes[256];
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) break;
        received.append(bytes, static_cast<size_t>(n));
    }
    return received;
}
int connectToCabinetOutputs() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(CabinetOutputServer::kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

class DemoPlay : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The capture file opens with the first audio the process mixes.
        setenv("ORUN_AUDIO_CAPTURE", capturePath().c_str(), 1);
        const testing_support::ScopedCurrentDir inDemo(DEMO_DIR);
        testing::internal::CaptureStderr();
        ASSERT_EQ(attachLocalGuestModule(), 0);
        testing::internal::GetCapturedStderr();
    }

    static size_t capturedSampleCount() {
        std::error_code error;
        const uintmax_t bytes = std::filesystem::file_size(capturePath(), error);
        return error || bytes < 44 ? 0 : static_cast<size_t>((bytes - 44) / 2);
    }
    static const std::filesystem::path& capturePath() {
        static const testing_support::TempDir dir;
        static const std::filesystem::path path = dir / "capture.wav";
        return path;
    }

    // Starts the demo and waits until it plays: its I/O module answers with the node's normal status.
    void start() {
        ASSERT_TRUE(m_runtime.initialize("Rekast | demo.elf"));
        testing::internal::CaptureStdout();
        ASSERT_TRUE(m_runtime.loadELF(DEMO_DIR "/demo.elf"));
        publishCabinetOutputByte(0);
        setInputs(kOffPicture, kOffPicture);
        EeScheduler& scheduler = *m_runtime.scheduler();
        scheduler.start(m_runtime.memory().rdram, m_runtime.mainContext());
        m_running = std::async(std::launch::async, [&scheduler] { scheduler.run(); });
        ASSERT_TRUE(waitFor([&] { return word(kIoAnswer + 36) == 1; })) << "the I/O module never answered";
    }
    // Stops the demo between frames and returns what it printed.
    std::string stop() {
        m_runtime.scheduler()->requestStop();
        EXPECT_EQ(m_running.wait_for(10s), std::future_status::ready);
        m_running.get();
        return testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        if (m_running.valid()) stop();
    }

    void setInputs(const orun::iop::JvsPlayerInput& p1, const orun::iop::JvsPlayerInput& p2, int32_t coins = 0) {
        const orun::iop::JvsPlayerInput players[2] = {p1, p2};
        m_runtime.iopSystem()->setJvsInputs(players, coins);
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done())
            if (std::chrono::steady_clock::now() > deadline) return false;
            else std::this_thread::sleep_for(1ms);
        return true;
    }
    void waitVblanks(uint64_t n) {
        const auto count = [&] { return m_runtime.memory().gsPrivileged[PS2Memory::kGsVblankCount].load(); };
        const uint64_t until = count() + n;
        waitFor([&] { return count() >= until; });
    }
    uint32_t word(uint32_t address) {
        uint32_t value;
        std::memcpy(&value, m_runtime.memory().rdram + address, 4);
        return value;
    }
    uint32_t shots() { return word(kPlayerState + 8); }
    uint32_t hits() { return word(kPlayerState + 4); }

    // A coin, then P1's start press until the demo has P1 in play, then the release.
    void joinP1() {
        setInputs(kOffPicture, kOffPicture, 1);
        ASSERT_TRUE(waitFor([&] { return word(kCredits) == 1; })) << "the coin never became a credit";
        ASSERT_TRUE(waitFor([&] {
            setInputs({kStart, kGunOffPicture, kGunOffPicture}, kOffPicture);
            return word(kInPlay) == 1;
        }));
        setInputs(kOffPicture, kOffPicture);
        waitVblanks(2);
    }

    // P1 presses the trigger aiming with `aim` (re-aimed every millisecond) until the demo counts the shot, then
    // lets go until the demo has seen the release.
    void shoot(const std::function<orun::iop::JvsPlayerInput(uint16_t)>& aim) {
        const uint32_t before = shots();
        ASSERT_TRUE(waitFor([&] {
            setInputs(aim(kTrigger), kOffPicture);
            return shots() == before + 1;
        }));
        ASSERT_TRUE(waitFor([&] {
            setInputs(aim(0), kOffPicture);
            return (word(kPlayerState) & kTrigger) == 0;
        }));
    }

    // The centre of the pixels of `colour` in either frame buffer (the one drawn last holds them whole).
    bool sightCentre(uint32_t colour, double& x, double& y) {
        for (uint32_t block : {0u, 140u * 32}) {
            int minX = 640, maxX = -1, minY = 448, maxY = -1;
            for (int py = 0; py < 448; ++py)
                for (int px = 0; px < 640; ++px)
                    if (m_runtime.gsFrontEnd().backend()->ReadPixel(kPsmct32, block, kBufferWidth, px, py) == colour) {
                        minX = std::min(minX, px), maxX = std::max(maxX, px);
                        minY = std::min(minY, py), maxY = std::max(maxY, py);
                    }
            if (maxX - minX == 8 && maxY - minY == 8) {
                x = (minX + maxX) / 2.0, y = (minY + maxY) / 2.0;
                return true;
            }
        }
        return false;
    }

    PS2Runtime m_runtime{std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>())};
    std::future<void> m_running;
};

// The capture of the SPU2's output as it stands: its 16-bit stereo samples after the 44-byte WAV header.
std::vector<int16_t> capturedSamples(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<int16_t> samples;
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 36, "data", 4) != 0)
        return samples;
    samples.resize((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}


TEST_F(DemoPlay, EachPlayersSightIsDrawnWhereTheGunPoints) {
    start();
    const struct {
        int x, y;
    } p1{200, 100}, p2{517, 391};
    setInputs(aimAt(p1.x, p1.y, 0), aimAt(p2.x, p2.y, 0));
    waitVblanks(4);
    stop();
    double x = 0, y = 0;
    ASSERT_TRUE(sightCentre(kP1Sight, x, y)) << "no 9 x 9 sight of player 1";
    EXPECT_NEAR(x, p1.x, 1.0);
    EXPECT_NEAR(y, p1.y, 1.0);
    ASSERT_TRUE(sightCentre(kP2Sight, x, y)) << "no 9 x 9 sight of player 2";
    EXPECT_NEAR(x, p2.x, 1.0);
    EXPECT_NEAR(y, p2.y, 1.0);
}

TEST_F(DemoPlay, AShotOnTheTargetIsAHitOneOffItIsNot) {
    start();
    // Before the player is in play a trigger press is no shot.
    setInputs(aimAt(320, 400, kTrigger), kOffPicture);
    waitVblanks(4);
    setInputs(kOffPicture, kOffPicture);
    waitVblanks(2);
    EXPECT_EQ(shots(), 0u);
    joinP1();
    shoot([&](uint16_t trigger) { return aimAt(static_cast<int>(word(kTargetX)), kTargetY, trigger); });
    EXPECT_EQ(hits(), 1u);
    shoot([](uint16_t trigger) { return aimAt(320, 400, trigger); });
    EXPECT_EQ(shots(), 2u);
    EXPECT_EQ(hits(), 1u);
    // Off the picture a press is a shot but never a hit.
    shoot([](uint16_t trigger) { return orun::iop::JvsPlayerInput{trigger, kGunOffPicture, kGunOffPicture}; });
    EXPECT_EQ(hits(), 1u);
    // Every shot went through the call the host counts for the recoil output, and only player 1's.
    EXPECT_EQ(m_runtime.gunShots(0), 3u);
    EXPECT_EQ(m_runtime.gunShots(1), 0u);
    const std::string out = stop();
    EXPECT_THAT(out, MatchesRegex("(.|\n)*\\[demo\\] P1 shot at [0-9]+,224 \\(target at [0-9]+,224\\): 1 hits of 1 "
                                  "shots\n(.|\n)*"));
    EXPECT_THAT(out, MatchesRegex("(.|\n)*\\[demo\\] P1 shot at 320,400 \\(target at [0-9]+,224\\): 1 hits of 2 "
                                  "shots\n(.|\n)*"));
    EXPECT_THAT(out, MatchesRegex("(.|\n)*\\[demo\\] P1 shot at -1,-1 \\(target at [0-9]+,224\\): 1 hits of 3 "
                                  "shots\n(.|\n)*"));
}

TEST_F(DemoPlay, ACoinIsACreditThatLightsTheStartLampsUntilAStartTakesIt) {
    GunShotCounters shots{};
    CabinetOutputServer server(true, shots);
    ASSERT_TRUE(server.running());
    const int fd = connectToCabinetOutputs();
    ASSERT_GE(fd, 0);
    std::string received;
    receiveUntil(fd, received, "P2_GunRecoil = 0\r");
    ASSERT_THAT(received, HasSubstr("P1_LmpStart = 0\r")) << "the start-up lines";
    received.clear();

    start();
    waitVblanks(3);
    EXPECT_EQ(cabinetOutputByte(), 0) << "no credit, no lamp";
    // Player 2's start without a credit does nothing.
    setInputs(kOffPicture, {kStart, kGunOffPicture, kGunOffPicture});
    waitVblanks(4);
    EXPECT_EQ(word(kInPlay + 16), 0u);
    setInputs(kOffPicture, kOffPicture, 1);
    ASSERT_TRUE(waitFor([] { return cabinetOutputByte() == (kCabinetLampP1Start | kCabinetLampP2Start); }));
    EXPECT_EQ(word(kCredits), 1u) << "the coin counter the node reports";
    receiveUntil(fd, received, "P2_LmpStart = 1\r");
    EXPECT_THAT(received, HasSubstr("P1_LmpStart = 1\r"));
    EXPECT_THAT(received, HasSubstr("P2_LmpStart = 1\r"));

    // P1's start takes the credit off the board's counter, and both lamps go out.
    received.clear();
    ASSERT_TRUE(waitFor([&] {
        setInputs({kStart, kGunOffPicture, kGunOffPicture}, kOffPicture);
        return word(kInPlay) == 1;
    }));
    setInputs(kOffPicture, kOffPicture);
    ASSERT_TRUE(waitFor([] { return cabinetOutputByte() == 0; }));
    waitVblanks(3);
    EXPECT_EQ(word(kCredits), 0u) << "the coin counter the node reports";
    EXPECT_EQ(word(kInPlay + 16), 0u) << "player 2 is not in play";
    receiveUntil(fd, received, "P2_LmpStart = 0\r");
    EXPECT_THAT(received, HasSubstr("P1_LmpStart = 0\r"));
    ::close(fd);
    EXPECT_THAT(stop(), HasSubstr("[demo] P1 starts: 0 credits left\n"));
}

TEST_F(DemoPlay, EveryShotSoundsOnTheSpu2) {
    start();
    joinP1();
    const size_t begin = capturedSampleCount();
    waitVblanks(5);
    // The capture's length at the last look before the demo counted the shot, and at the first look after.
    size_t shotAt = begin, seenAt = 0;
    const uint32_t before = shots();
    ASSERT_TRUE(waitFor([&] {
        setInputs(aimAt(320, 400, kTrigger), kOffPicture);
        const size_t now = capturedSampleCount();
        if (shots() != before + 1) return shotAt = now, false;
        seenAt = capturedSampleCount();
        return true;
    }));
    waitVblanks(10);
    stop();
    const std::vector<int16_t> samples = capturedSamples(capturePath());
    constexpr size_t k50Ms = 2 * 2400;
    ASSERT_GT(samples.size(), seenAt + k50Ms);
    ASSERT_GT(shotAt, begin) << "the SPU2 mixed nothing before the shot";
    EXPECT_TRUE(std::all_of(samples.begin() + begin, samples.begin() + shotAt, [](int16_t s) { return s == 0; }))
        << "silence before the shot";
    int peak = 0;
    for (size_t i = shotAt; i < seenAt + k50Ms; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
    EXPECT_GT(peak, 4000) << "the shot within 50 ms";
}

}  // namespace
