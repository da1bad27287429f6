// The demo under corvane with the probe and the automated play: the vblank step inserts coins, presses start and
// fires at the points of its aim table at fixed ticks. One run is watched through its captured frames, its
// printed lines, a loopback client of the cabinet outputs and its audio capture, read with Python's wave module.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "common/RgbaImage.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::TempDir;

constexpr int kWidth = 640, kHeight = 448;
constexpr uint32_t kP1Sight = 0x30FF30;
constexpr uint64_t kStopTick = 450;
constexpr int kShotInterval = 20;
constexpr double kSamplesPerTick = 48000.0 * 4'915'299 / 294'912'000;  // the SPU2's output per EE vblank
constexpr int kSamples50Ms = 2400;

// The automated play's aim table in 640 x 480 units, without its point off the picture.
constexpr struct {
    double x, y;
} kAimTable[] = {{320, 240}, {240, 240}, {320, 340}, {80, 60}, {560, 60}, {80, 420}, {560, 420}};

// Everything a loopback client of the cabinet outputs receives until the server closes or the time is up.
std::string readCabinetOutputs(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8000);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::string received;
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char bytes[256];
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) break;
        received.append(bytes, static_cast<size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    return received;
}

struct Capture {
    uint64_t tick = 0;
    RgbaImage image;
};

struct Shot {
    int x, y, targetX, hits, shots;
};

struct PlayRun {
    testing_support::ProcessResult result;
    std::string outputs;  // what the cabinet outputs' client received
    std::vector<Capture> captures;
    std::vector<Shot> shots;
    fs::path audio;
};

PlayRun runDemo(const TempDir& dir) {
    for (const char* file : {"demo.elf", "zor7-guest.dll"}) fs::copy_file(fs::path(DEMO_DIR) / file, dir / file);
    fs::create_directory(dir / "arcade-boot");
    fs::copy_file(fs::path(DEMO_DIR) / "arcade-boot/RQLOCORE.IRX", dir / "arcade-boot/RQLOCORE.IRX");
    fs::create_directory(dir / "captures");
    PlayRun run;
    run.audio = dir / "audio.wav";
    auto outputs = std::async(std::launch::async, [] { return readCabinetOutputs(120s); });
    run.result = testing_support::runProcess(
        {CORVANE_BIN, "demo.elf"}, dir.path(),
        {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_HIDDEN_PROBE=1", "ZOR7_STOP_TICK=" + std::to_string(kStopTick),
         "ZOR7_SMOKE_PLAY=1", "ZOR7_SMOKE_START_DELAY=90", "ZOR7_SMOKE_SHOT_INTERVAL=" + std::to_string(kShotInterval),
         "ZOR7_CABINET_OUTPUTS=1", "ORUN_AUDIO_CAPTURE=" + run.audio.string(),
         "ZOR7_CAPTURE_DIR=" + (dir / "captures").string(), "ZOR7_CAPTURE_INTERVAL=1"},
        120s);
    run.outputs = outputs.get();
    for (const auto& entry : fs::directory_iterator(dir / "captures")) {
        Capture c;
        c.tick = std::stoull(entry.path().filename().string().substr(11));  // zor7-guest-<tick>.png
        std::FILE* file = std::fopen(entry.path().c_str(), "rb");
        if (file == nullptr) continue;
        const bool loaded = c.image.LoadFromFile(entry.path().c_str(), file);
        std::fclose(file);
        if (loaded && c.image.width == kWidth && c.image.height == kHeight) run.captures.push_back(std::move(c));
    }
    std::istringstream lines(run.result.out);
    for (std::string line; std::getline(lines, line);) {
        Shot s{};
        if (std::sscanf(line.c_str(), "[demo] P1 shot at %d,%d (target at %d,224): %d hits of %d shots", &s.x, &s.y,
                        &s.targetX, &s.hits, &s.shots) == 5)
            run.shots.push_back(s);
    }
    return run;
}

// The centre of player 1's 9 x 9 sight in a capture, if it shows one whole.
std::optional<std::pair<double, double>> sightCentre(const Capture& c) {
    int minX = kWidth, maxX = -1, minY = kHeight, maxY = -1;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if ((c.image.pixels[size_t(y) * kWidth + size_t(x)] & 0xFFFFFF) == kP1Sight) {
                minX = std::min(minX, x), maxX = std::max(maxX, x);
                minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
    if (maxX - minX != 8 || maxY - minY != 8) return std::nullopt;
    return std::pair{(minX + maxX) / 2.0, (minY + maxY) / 2.0};
}

// The host's "native shot" lines of player 1, one per shot it counted: their ticks.
constexpr char kNativeShot[] = "[ZOR7 INPUT] native shot player=0 ";
std::vector<uint64_t> nativeShotTicks(const std::string& err) {
    std::vector<uint64_t> ticks;
    for (size_t at = err.find(kNativeShot); at != std::string::npos; at = err.find(kNativeShot, at + 1)) {
        const size_t frame = err.find("frame=", at);
        if (frame != std::string::npos) ticks.push_back(std::stoull(err.substr(frame + 6)));
    }
    return ticks;
}

class DemoAutomatedPlay : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir.emplace();
        s_run = runDemo(*s_dir);
    }
    static void TearDownTestSuite() { s_dir.reset(); }
    void SetUp() override {
        ASSERT_FALSE(s_run.result.timedOut);
        ASSERT_EQ(s_run.result.exitCode, 0) << s_run.result.err;
    }
    static inline std::optional<TempDir> s_dir;
    static inline PlayRun s_run;
};

TEST_F(DemoAutomatedPlay, TheSightSitsWhereTheAimTablePoints) {
    // The aim table's points in the 640 x 448 picture, as the aim mapping spreads 640 x 480 units over it.
    std::vector<bool> seen(std::size(kAimTable), false);
    int sights = 0;
    for (const Capture& c : s_run.captures) {
        const auto centre = sightCentre(c);
        if (!centre) continue;
        ++sights;
        bool near = false;
        for (size_t i = 0; i < std::size(kAimTable); ++i) {
            if (std::abs(centre->first - kAimTable[i].x) <= 1.0 &&
                std::abs(centre->second - kAimTable[i].y * kHeight / 480) <= 1.0)
                near = seen[i] = true;
        }
        EXPECT_TRUE(near) << "tick " << c.tick << ": the sight at " << centre->first << ", " << centre->second;
    }
    EXPECT_GT(sights, 0) << "no capture shows player 1's sight";
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(seen[i]) << "the sight never sat at aim point " << i;
}

TEST_F(DemoAutomatedPlay, AShotOnTheTargetIsAHitOneOffItIsNot) {
    ASSERT_GE(s_run.shots.size(), 8u) << s_run.result.out;
    int hits = 0, misses = 0, offPicture = 0;
    for (size_t i = 0; i < s_run.shots.size(); ++i) {
        const Shot& s = s_run.shots[i];
        SCOPED_TRACE("shot " + std::to_string(i + 1));
        const bool hit = s.x >= 0 && std::abs(s.x - s.targetX) <= 24 && std::abs(s.y - 224) <= 24;
        EXPECT_EQ(s.shots, int(i) + 1);
        EXPECT_EQ(s.hits, (i == 0 ? 0 : s_run.shots[i - 1].hits) + (hit ? 1 : 0));
        (hit ? hits : s.x < 0 ? offPicture : misses) += 1;
    }
    EXPECT_GT(hits, 0) << "no shot hit the target";
    EXPECT_GT(misses, 0);
    EXPECT_GT(offPicture, 0) << "the aim table's reload is a shot off the picture";
    // Each trigger pull of the automated play is one shot, and the host counted each at the shot's call.
    size_t pulls = 0;
    for (const char* kind : {"[ZOR7 INPUT] cabinet trigger at", "[ZOR7 INPUT] cabinet off-screen reload at"})
        for (size_t at = s_run.result.err.find(kind); at != std::string::npos; at = s_run.result.err.find(kind, at + 1))
            ++pulls;
    EXPECT_EQ(pulls, s_run.shots.size());
    EXPECT_EQ(nativeShotTicks(s_run.result.err).size(), s_run.shots.size());
}

TEST_F(DemoAutomatedPlay, CoinsAreCreditsThatLightTheLampsAndAStartTakesOne) {
    // The automated play inserts five coins before its start press: a line each, the first in the singular.
    EXPECT_THAT(s_run.result.out, HasSubstr("[demo] credit inserted: 1 credit\n[demo] credit inserted: 2 credits\n"));
    EXPECT_THAT(s_run.result.out, HasSubstr("[demo] credit inserted: 5 credits\n[demo] P1 starts: 4 credits left\n"));
    const std::string startUp =
        "mame_start = corvane\rP1_LmpStart = 0\rP2_LmpStart = 0\rP1_GunRecoil = 0\rP2_GunRecoil = 0\r";
    ASSERT_EQ(s_run.outputs.substr(0, startUp.size()), startUp) << s_run.outputs;
    const size_t lit = s_run.outputs.find("P1_LmpStart = 1\r");
    EXPECT_NE(lit, std::string::npos);
    EXPECT_NE(s_run.outputs.find("P2_LmpStart = 1\r"), std::string::npos);
    EXPECT_LT(lit, s_run.outputs.find("P1_GunRecoil = 1\r")) << "the lamp is lit before the first shot";
}

TEST_F(DemoAutomatedPlay, EveryShotPulsesPlayerOnesRecoilOutput) {
    // Shots 20 vblanks apart: one pulse each, on, then off 35 ms later.
    const std::string outputs = s_run.outputs.substr(s_run.outputs.find("P2_GunRecoil = 0\r") + 17);
    std::vector<std::string> recoil;
    std::istringstream messages(outputs);
    for (std::string message; std::getline(messages, message, '\r');)
        if (message.find("GunRecoil") != std::string::npos) recoil.push_back(message);
    ASSERT_FALSE(recoil.empty());
    size_t pulses = 0;
    for (size_t i = 0; i < recoil.size(); ++i) {
        EXPECT_EQ(recoil[i], i % 2 == 0 ? "P1_GunRecoil = 1" : "P1_GunRecoil = 0") << "message " << i;
        if (i % 2 == 0) ++pulses;
    }
    EXPECT_EQ(recoil.size() % 2, 0u) << "the last pulse ended";
    EXPECT_EQ(pulses, s_run.shots.size());
}

TEST_F(DemoAutomatedPlay, TheAudioIsSilentUntilTheFirstShotThenHoldsItsSoundWithin50Ms) {
    const std::vector<uint64_t> ticks = nativeShotTicks(s_run.result.err);
    ASSERT_FALSE(ticks.empty()) << s_run.result.err;
    const uint64_t tick = ticks.front();
    const auto shotAt = static_cast<long>(double(tick) * kSamplesPerTick);
    // The first frame that is not silent, and the loudest sample from the shot to 50 ms after it.
    const std::string script =
        "import sys, wave, struct\n"
        "w = wave.open(sys.argv[1])\n"
        "assert w.getnchannels() == 2 and w.getsampwidth() == 2 and w.getframerate() == 48000\n"
        "n = w.getnframes()\n"
        "s = struct.unpack('<%dh' % (2 * n), w.readframes(n))\n"
        "first = next((i // 2 for i, v in enumerate(s) if v != 0), -1)\n"
        "a, b = int(sys.argv[2]), int(sys.argv[3])\n"
        "print(n, first, max(abs(v) for v in s[2 * a:2 * b]))\n";
    const auto decoded = testing_support::runProcess(
        {PYTHON3, "-c", script, s_run.audio.string(), std::to_string(shotAt), std::to_string(shotAt + kSamples50Ms)});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    long frames = 0, first = 0, peak = 0;
    ASSERT_EQ(std::sscanf(decoded.out.c_str(), "%ld %ld %ld", &frames, &first, &peak), 3) << decoded.out;
    ASSERT_GT(frames, shotAt + kSamples50Ms);
    EXPECT_GE(first, shotAt) << "silence before the shot at tick " << tick;
    EXPECT_GT(peak, 4000) << "the shot within 50 ms";
}

}  // namespace
