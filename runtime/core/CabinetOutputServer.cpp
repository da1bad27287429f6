/*
 * Mirrors two lamp bits and two shot counters into a small array of 0/1 values and reports each
 * change to TCP clients and, where a bus was given, to a window server. One loop on the worker
 * thread does all of it: lamps, recoil, clients, window messages, then a short poll. Sockets,
 * window and values belong to that thread, so only the lamp byte and the counters are shared with
 * others. A value is stored first and published second, because publishing and greeting new
 * clients both read the stored array.
 */
#include "runtime/core/CabinetOutputServer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "common/TcpSocket.h"
#include "platform/winmsg/OutputWindowMessages.h"
#include "runtime/core/HostOptions.h"
#include "runtime/iop/CabinetOutputByte.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 8;
constexpr size_t kClientPlaces = 8;
constexpr size_t kReceiveBytes = 128;
constexpr size_t kMessageBytes = 48;
constexpr auto kRecoilPulse = std::chrono::milliseconds(35);
constexpr int kPollMilliseconds = 4;
// Outputs 0 and 1 are the lamps, so the recoil of player index p is output 2 + p. This must match
// the order of kCabinetOutputs.
constexpr size_t kLampOutputs = 2;
constexpr std::string_view kStartMessage = "mame_start = corvane\r";
constexpr std::string_view kStopMessage = "mame_stop = 1\r";

class OutputWorker {
public:
    OutputWorker(const GunShotCounters& shots, platform::WindowMessageBus* bus) : m_shots(shots), m_bus(bus) {}

    void run(std::stop_token stop) {
        openListener();
        if (m_bus) {
            std::vector<std::string> names;
            for (const CabinetOutput& output : kCabinetOutputs) names.emplace_back(output.name);
            m_window.emplace(*m_bus, std::string(kCabinetDriverName), std::move(names), kCabinetOutputs[0].id);
            m_window->start();
        }
        // Taking the counters as they stand keeps shots fired before the worker started from
        // causing a pulse.
        for (size_t p = 0; p < 2; ++p) m_lastShots[p] = m_shots[p].load(std::memory_order_relaxed);

        while (!stop.stop_requested()) {
            updateLamps();
            updateRecoil();
            if (m_listener) serveClients();
            if (m_window) m_window->dispatchPending();
            waitForInput();
        }
        shutdown();
    }

private:
    void openListener() {
        int error = 0;
        m_listener = TcpSocket::listenLoopback(CabinetOutputServer::kPort, kBacklog, error);
        if (m_listener)
            printErrorLine("[ZOR7 OUTPUT] Listening on 127.0.0.1:{}.", CabinetOutputServer::kPort);
        else
            printErrorLine("[ZOR7 OUTPUT] Could not listen on 127.0.0.1:{} ({}: {}).", CabinetOutputServer::kPort,
                           error, std::strerror(error));
    }

    static bool sendValue(const TcpSocket& client, size_t output, int value) {
        char message[kMessageBytes];
        const auto written =
            fmt::format_to_n(message, sizeof message, "{} = {}\r", kCabinetOutputs[output].name, value);
        // format_to_n returns the full length even when it had to cut the text, so the minimum
        // keeps the send inside the buffer.
        return client.sendAll(message, std::min(written.size, sizeof message));
    }

    // Expects m_state[output] to hold the new value already. A client whose send fails is closed
    // here, which frees its place for a later connection.
    void publish(size_t output) {
        for (TcpSocket& client : m_clients)
            if (client && !sendValue(client, output, m_state[output])) client.close();
        if (m_window) m_window->publish(output, m_state[output]);
    }

    void updateLamps() {
        const uint8_t lamps = cabinetOutputByte();
        constexpr uint8_t kLampBits[kLampOutputs] = {kCabinetLampP1Start, kCabinetLampP2Start};
        for (size_t i = 0; i < kLampOutputs; ++i) {
            const uint8_t lit = (lamps & kLampBits[i]) ? 1 : 0;
            // m_state starts at zero, so a lamp already lit at startup counts as a change on the
            // first pass.
            if (lit == m_state[i]) continue;
            m_state[i] = lit;
            publish(i);
        }
    }

    // While a pulse runs the counter is not looked at; a change seen after it starts a new pulse.
    void updateRecoil() {
        const Clock::time_point now = Clock::now();
        for (size_t player = 0; player < 2; ++player) {
            const size_t output = kLampOutputs + player;
            if (m_state[output]) {
                if (now < m_pulseEnd[player]) continue;
                m_state[output] = 0;
                publish(output);
                // The counter waits for the next pass even though the pulse is over, so a 0 is
                // published between two pulses. Three shots during one pulse give one further
                // pulse, not three.
                continue;
            }
            const uint32_t shots = m_shots[player].load(std::memory_order_relaxed);
            if (shots == m_lastShots[player]) continue;
            m_lastShots[player] = shots;
            m_pulseEnd[player] = now + kRecoilPulse;
            m_state[output] = 1;
            publish(output);
        }
    }

    void serveClients() {
        for (TcpSocket& client : m_clients) {
            if (!client) continue;
            char discard[kReceiveBytes];
            const ssize_t n = client.receive(discard, sizeof discard);
            // Zero means the peer has closed. The tolerated errno values only mean that nothing
            // could be read now; other errors drop the client.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) client.close();
        }
        int error = 0;
        TcpSocket incoming = m_listener.accept(error);
        if (!incoming) return;
        TcpSocket* place = nullptr;
        for (TcpSocket& client : m_clients)
            if (!client) {
                place = &client;
                break;
            }
        if (!place) return;  // all places taken: closed as it goes out of scope
        // The connection gets a place only after the start message and all current values went
        // out. On a failure it is closed as it leaves scope.
        if (!incoming.setNonBlocking() || !incoming.setNoDelay() ||
            !incoming.sendAll(kStartMessage.data(), kStartMessage.size()))
            return;
        for (size_t output = 0; output < kCabinetOutputs.size(); ++output)
            if (!sendValue(incoming, output, m_state[output])) return;
        *place = std::move(incoming);
    }

    // Up to 4 ms, sooner when a client or a new connection has something.
    void waitForInput() {
        // With no listener and no client the count is 0 and poll is a plain 4 ms sleep. The result
        // can be ignored because the next pass tries every socket anyway.
        std::array<pollfd, 1 + kClientPlaces> fds{};
        nfds_t count = 0;
        if (m_listener) fds[count++] = {m_listener.fd(), POLLIN, 0};
        for (const TcpSocket& client : m_clients)
            if (client) fds[count++] = {client.fd(), POLLIN, 0};
        ::poll(fds.data(), count, kPollMilliseconds);
    }

    void shutdown() {
        // Lit outputs go to 0 while the window and the clients are still there to be told, so this
        // must come before both are stopped.
        for (size_t output = 0; output < kCabinetOutputs.size(); ++output) {
            if (!m_state[output]) continue;
            m_state[output] = 0;
            publish(output);
        }
        if (m_window) m_window->stop();
        for (TcpSocket& client : m_clients) {
            if (!client) continue;
            client.sendAll(kStopMessage.data(), kStopMessage.size());
            client.shutdownSending();
            client.close();
        }
        m_listener.close();
    }

    const GunShotCounters& m_shots;
    platform::WindowMessageBus* m_bus;
    std::optional<platform::OutputWindowServer> m_window;
    std::array<uint8_t, kCabinetOutputs.size()> m_state{};
    std::array<uint32_t, 2> m_lastShots{};
    std::array<Clock::time_point, 2> m_pulseEnd{};
    TcpSocket m_listener;
    std::array<TcpSocket, kClientPlaces> m_clients;
};

}  // namespace

bool cabinetOutputsEnabled(const char* text) {
    return text && std::strcmp(text, "1") == 0;
}

CabinetOutputServer::CabinetOutputServer(bool enabled, const GunShotCounters& shots,
                                         platform::WindowMessageBus* windowBus) {
    if (!enabled) return;
    try {
        // The thread keeps a reference to the counters and the bare bus pointer, so both must
        // outlive this object.
        m_worker = std::jthread([&shots, windowBus](std::stop_token stop) {
            setCurrentThreadName("Cabinet outputs");
            OutputWorker worker(shots, windowBus);
            worker.run(stop);
        });
    } catch (const std::system_error& e) {
        // A failed thread start leaves m_worker empty, so running() is false and the host carries
        // on without outputs.
        printErrorLine("[ZOR7 OUTPUT] Could not start output worker ({}).", e.what());
    }
}

// The jthread destructor requests the stop and joins, so this blocks until the current pass and
// the shutdown messages are done.
CabinetOutputServer::~CabinetOutputServer() = default;
