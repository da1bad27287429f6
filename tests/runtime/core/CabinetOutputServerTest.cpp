// The cabinet output server over real loopback TCP on port 8000 (these tests hold the port's resource lock),
// with a Python peer and raw sockets as the cabinet software: the greeting and current values, the lamps and
// recoil pulses, the client limit, peers that vanish, the shutdown sequence, a busy port and the switch.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "common/TcpSocket.h"
#include "platform/winmsg/OutputWindowMessages.h"
#include "runtime/core/CabinetOutputServer.h"
#include "runtime/iop/CabinetOutputByte.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kGreeting =
    "mame_start = corvane\rP1_LmpStart = 0\rP2_LmpStart = 0\rP1_GunRecoil = 0\rP2_GunRecoil = 0\r";

// Another program of this machine may hold the port for a moment (another build's test run).
bool waitForFreePort() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        int error = 0;
        if (TcpSocket::listenLoopback(CabinetOutputServer::kPort, 1, error)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A cabinet-software connection made with plain sockets.
class Peer {
public:
    Peer() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(CabinetOutputServer::kPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
            ::close(m_fd);
            m_fd = -1;
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Peer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return m_fd >= 0; }

    // The next count messages, or what came before the time ran out or the server closed.
    std::string read(size_t count, std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (messages() < count && !m_closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !receive(left)) break;
        }
        size_t end = 0;
        for (size_t n = 0; n < count && end < m_buffer.size(); ++n) {
            const size_t at = m_buffer.find('\r', end);
            if (at == std::string::npos) {
                end = m_buffer.size();
                break;
            }
            end = at + 1;
        }
        std::string taken = m_buffer.substr(0, end);
        m_buffer.erase(0, end);
        return taken;
    }
    // True once the server closed the connection (everything it sent before stays readable with read).
    bool closedWithin(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !receive(left)) break;
        }
        return m_closed;
    }

private:
    size_t messages() const { return static_cast<size_t>(std::count(m_buffer.begin(), m_buffer.end(), '\r')); }
    bool receive(std::chrono::milliseconds timeout) {
        pollfd fd{m_fd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[256];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    std::string m_buffer;
    bool m_closed = false;
};

testing_support::ProcessResult runPythonPeer(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {PYTHON3, CABINET_PEER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_support::runProcess(argv, {}, {}, 20s);
}

class CabinetOutputServerTest : public testing::Test {
protected:
    void SetUp() override {
        publishCabinetOutputByte(0);
        ASSERT_TRUE(waitForFreePort()) << "port 8000 stays taken by another program";
    }
    void TearDown() override { publishCabinetOutputByte(0); }

    GunShotCounters shots{};
};

TEST_F(CabinetOutputServerTest, PeerReadsTheGreetingAndTheCurrentValuesInOrder) {
    publishCabinetOutputByte(kCabinetLampP1Start);
    CabinetOutputServer server(true, shots);
    const auto peer = runPythonPeer({"read", "5"});
    EXPECT_EQ(peer.exitCode, 0) << peer.err;
    EXPECT_EQ(peer.out, "mame_start = corvane\rP1_LmpStart = 1\rP2_LmpStart = 0\rP1_GunRecoil = 0\rP2_GunRecoil = 0\r");
}

TEST_F(CabinetOutputServerTest, LampChangesArePublishedToEveryClient) {
    CabinetOutputServer server(true, shots);
    Peer a, b;
    ASSERT_TRUE(a.connected() && b.connected());
    EXPECT_EQ(a.read(5), kGreeting);
    EXPECT_EQ(b.read(5), kGreeting);
    publishCabinetOutputByte(kCabinetLampP2Start | 0x01);  // other bits are no outputs
    EXPECT_EQ(a.read(1), "P2_LmpStart = 1\r");
    EXPECT_EQ(b.read(1), "P2_LmpStart = 1\r");
    publishCabinetOutputByte(kCabinetLampP1Start);
    EXPECT_EQ(a.read(2), "P1_LmpStart = 1\rP2_LmpStart = 0\r");
}

TEST_F(CabinetOutputServerTest, NinthClientIsAcceptedAndClosedAtOnce) {
    CabinetOutputServer server(true, shots);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<Peer>());
        ASSERT_EQ(peers.back()->read(5), kGreeting) << "client " << i;
    }
    Peer ninth;
    ASSERT_TRUE(ninth.connected());
    EXPECT_TRUE(ninth.closedWithin(2s));
    EXPECT_EQ(ninth.read(1), "");
    publishCabinetOutputByte(kCabinetLampP1Start);
    for (auto& peer : peers) EXPECT_EQ(peer->read(1), "P1_LmpStart = 1\r");
}

TEST_F(CabinetOutputServerTest, ShotsGiveRecoilPulses) {
    CabinetOutputServer server(true, shots);
    Peer peer;
    ASSERT_EQ(peer.read(5), kGreeting);

    // Two shots counted before the worker looks: one pulse of about 35 ms.
    shots[0].fetch_add(2);
    EXPECT_EQ(peer.read(1), "P1_GunRecoil = 1\r");
    const auto on = std::chrono::steady_clock::now();
    EXPECT_EQ(peer.read(1), "P1_GunRecoil = 0\r");
    EXPECT_GE(std::chrono::steady_clock::now() - on, 25ms);
    EXPECT_EQ(peer.read(1, 150ms), "");

    // A shot during a pulse gives a new pulse after it.
    shots[1].fetch_add(1);
    EXPECT_EQ(peer.read(1), "P2_GunRecoil = 1\r");
    shots[1].fetch_add(1);
    EXPECT_EQ(peer.read(3), "P2_GunRecoil = 0\rP2_GunRecoil = 1\rP2_GunRecoil = 0\r");
    EXPECT_EQ(peer.read(1, 150ms), "");
}

TEST_F(CabinetOutputServerTest, PeerThatVanishesDoesNotEndTheProcessAndTheNextIsServed) {
    CabinetOutputServer server(true, shots);
    const auto gone = runPythonPeer({"reset"});
    ASSERT_EQ(gone.exitCode, 0) << gone.err;
    for (int i = 0; i < 10; ++i) {  // publishes that may reach the vanished peer before the worker notices
        publishCabinetOutputByte(i % 2 ? kCabinetLampP1Start : 0);
        shots[0].fetch_add(1);
        std::this_thread::sleep_for(5ms);
    }
    publishCabinetOutputByte(kCabinetLampP1Start);
    std::this_thread::sleep_for(60ms);
    const auto next = runPythonPeer({"read", "5"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.out, "mame_start = corvane\rP1_LmpStart = 1\rP2_LmpStart = 0\rP1_GunRecoil = 0\rP2_GunRecoil = 0\r");
}

TEST_F(CabinetOutputServerTest, ShutdownTurnsLitOutputsOffBeforeSayingStop) {
    auto server = std::make_unique<CabinetOutputServer>(true, shots);
    Peer peer;
    ASSERT_EQ(peer.read(5), kGreeting);
    publishCabinetOutputByte(kCabinetLampP1Start);
    ASSERT_EQ(peer.read(1), "P1_LmpStart = 1\r");
    server.reset();
    EXPECT_EQ(peer.read(2), "P1_LmpStart = 0\rmame_stop = 1\r");
    EXPECT_TRUE(peer.closedWithin(1s));
}

TEST_F(CabinetOutputServerTest, BusyPortIsReportedAndTheWorkerRunsOn) {
    int error = 0;
    TcpSocket other = TcpSocket::listenLoopback(CabinetOutputServer::kPort, 1, error);
    ASSERT_TRUE(other) << "cannot take the port: " << error;
    platform::InProcessMessageBus bus;
    const platform::WindowHandle client = bus.createWindow("cabinet software", "", {});
    testing::internal::CaptureStderr();
    {
        CabinetOutputServer server(true, shots, &bus);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        std::vector<platform::InProcessMessageBus::Message> start;
        while (start.empty() && std::chrono::steady_clock::now() < deadline) {
            start = bus.takeMessages(client);
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_FALSE(start.empty()) << "no start broadcast";
        // The window side still serves: a client registers and gets the lamp.
        const uint32_t reg = bus.registerMessage("MAMEOutputRegister");
        bus.postMessage(start[0].wParam, reg, client, 1);
        std::this_thread::sleep_for(30ms);
        publishCabinetOutputByte(kCabinetLampP1Start);
        bool lit = false;
        while (!lit && std::chrono::steady_clock::now() < deadline) {
            for (const auto& m : bus.takeMessages(client)) lit |= m.wParam == 12345 && m.lParam == 1;
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(lit);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[ZOR7 OUTPUT] Could not listen on 127.0.0.1:8000 ("));
    EXPECT_THAT(err, HasSubstr(")."));
}

// The run loop starts the server for "1" exactly, and stops it with the run.
TEST_F(CabinetOutputServerTest, RunStartsTheServerOnlyForExactlyOne) {
    testing_support::TempDir dir;
    std::filesystem::copy_file(std::filesystem::path(DEMO_DIR) / "demo.elf", dir / "demo.elf");
    std::filesystem::copy_file(std::filesystem::path(DEMO_DIR) / "zor7-guest.dll", dir / "zor7-guest.dll");
    for (const char* value : {"1", "1 ", "true", "11"}) {
        SCOPED_TRACE(value);
        const auto r = testing_support::runProcess({CORVANE_BIN, "demo.elf"}, dir.path(),
                                                   {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_HIDDEN_PROBE=1",
                                                    "ZOR7_STOP_TICK=5", std::string("ZOR7_CABINET_OUTPUTS=") + value},
                                                   30s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (std::string_view(value) == "1")
            EXPECT_THAT(r.err, HasSubstr("[ZOR7 OUTPUT] Listening on 127.0.0.1:8000.\n"));
        else
            EXPECT_THAT(r.err, testing::Not(HasSubstr("[ZOR7 OUTPUT]")));
        ASSERT_TRUE(waitForFreePort());
    }
}

TEST_F(CabinetOutputServerTest, OnlyExactlyOneEnablesTheServer) {
    for (const char* text : {"1 ", "true", "11", "", "0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cabinetOutputsEnabled(text));
        CabinetOutputServer server(cabinetOutputsEnabled(text), shots);
        EXPECT_FALSE(server.running());
    }
    EXPECT_FALSE(cabinetOutputsEnabled(nullptr));
    EXPECT_TRUE(cabinetOutputsEnabled("1"));
}

// A cabinet stopped by its service manager (SIGTERM) or by Ctrl+C (SIGINT) while both start lamps are lit: the
// run ends as closing the window ends it, so the client reads both lamps go out and the stop message, then the
// end of the stream, and the process exits with 0.
TEST_F(CabinetOutputServerTest, AStopSignalEndsTheRunAndTheClientSeesTheLampsGoOut) {
    testing_support::TempDir dir;
    for (const char* file : {"demo.elf", "zor7-guest.dll", "arcade-boot/RQLOCORE.IRX"}) {
        std::filesystem::create_directories((dir / file).parent_path());
        std::filesystem::copy_file(std::filesystem::path(DEMO_DIR) / file, dir / file);
    }
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_TRUE(waitForFreePort());
        // The automated play inserts coins from the start of play (tick 90 and on): a credit lights both lamps.
        testing_support::BackgroundProcess corvane(
            {CORVANE_BIN, "demo.elf"}, dir.path(),
            {"DISPLAY=", "WAYLAND_DISPLAY=", "ZOR7_HIDDEN_PROBE=1", "ZOR7_SMOKE_PLAY=1", "ZOR7_SMOKE_START_DELAY=90",
             "ZOR7_SMOKE_SHOT_INTERVAL=120", "ZOR7_CABINET_OUTPUTS=1"},
            120s);
        // Connected only once this run listens: another program of the machine may serve the port before.
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;
             corvane.err().find("[ZOR7 OUTPUT] Listening on 127.0.0.1:8000.\n") == std::string::npos &&
             corvane.running() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        auto peer = std::make_unique<Peer>();
        ASSERT_TRUE(peer && peer->connected()) << corvane.stop().err;
        std::string received;
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             (received.find("P1_LmpStart = 1\r") == std::string::npos ||
              received.find("P2_LmpStart = 1\r") == std::string::npos) &&
             std::chrono::steady_clock::now() < deadline;)
            received += peer->read(1, 1s);
        ASSERT_NE(received.find("P2_LmpStart = 1\r"), std::string::npos) << received << corvane.stop().err;

        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(corvane.sendSignal(signal));
        EXPECT_TRUE(peer->closedWithin(10s));
        const testing_support::ProcessResult result = corvane.wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_LT(seconds, 2.0);
        EXPECT_THAT(result.out, HasSubstr(std::string("[run] ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                          " received, breaking out of loop\n"));
        // What came after the signal, without the recoil outputs, of which a pulse may have been running.
        std::string tail;
        for (std::string message = peer->read(1, 1s); !message.empty(); message = peer->read(1, 1s))
            if (message.find("GunRecoil") == std::string::npos) tail += message;
        EXPECT_EQ(tail, "P1_LmpStart = 0\rP2_LmpStart = 0\rmame_stop = 1\r");
    }
}

}  // namespace
