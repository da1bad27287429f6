#pragma once
// The cabinet output server: publishes the two start lamps and the two gun recoil pulses to cabinet software
// (lamp controllers, recoil and force-feedback drivers), as text lines over TCP on 127.0.0.1:8000 and, where a
// window-message bus exists, through the output window-message protocol. Runs on a worker thread of its own,
// which owns every socket and the server window; it reads the cabinet-output byte and the gun-shot counters
// without locks.
//
// TCP wire format: ASCII messages "<name> = <value>\r" (no line feed). A client gets "mame_start = corvane\r"
// and the four current values in output order when it connects, every change after that, and
// "mame_stop = 1\r" when the server stops. What a client sends is read and discarded.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

namespace platform {
class WindowMessageBus;
}

// Shots fired per player, counted atomically on the game thread by the call-site patches.
using GunShotCounters = std::array<std::atomic<uint32_t>, 2>;

struct CabinetOutput {
    std::string_view name;
    uint32_t id;  // the window-message protocol's number
};
inline constexpr std::array<CabinetOutput, 4> kCabinetOutputs = {{
    {"P1_LmpStart", 12345},   // bit 6 of the cabinet-output byte
    {"P2_LmpStart", 12346},   // bit 5
    {"P1_GunRecoil", 12347},  // 1 for 35 ms after each change of player 1's shot counter
    {"P2_GunRecoil", 12348},
}};
inline constexpr std::string_view kCabinetDriverName = "corvane";

// "ZOR7_CABINET_OUTPUTS" turns the server on only when it is exactly "1".
bool cabinetOutputsEnabled(const char* text);

class CabinetOutputServer {
public:
    static constexpr uint16_t kPort = 8000;

    // Starts the worker when enabled; without a bus the TCP side alone carries the outputs.
    CabinetOutputServer(bool enabled, const GunShotCounters& shots, platform::WindowMessageBus* windowBus = nullptr);
    // Stops the worker, which first publishes every lit output as 0 and says goodbye to its clients.
    ~CabinetOutputServer();
    CabinetOutputServer(const CabinetOutputServer&) = delete;
    CabinetOutputServer& operator=(const CabinetOutputServer&) = delete;

    bool running() const { return m_worker.joinable(); }

private:
    std::jthread m_worker;
};
