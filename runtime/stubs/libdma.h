#pragma once
// The process-wide state of the libdma services. Internal to runtime/stubs (and its tests).

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ps2_stubs {

struct LibdmaState {
    static constexpr uint32_t kSendLogLimit = 64;

    std::mutex mutex;                                    // guards syncPending and sendLogCount
    std::unordered_map<uint32_t, uint32_t> syncPending;  // channel base -> polls that report it busy
    uint32_t sendLogCount = 0;                           // sends logged so far; never goes back

    std::mutex environmentMutex;                  // guards storedEnvironment
    std::array<uint8_t, 20> storedEnvironment{};  // the last GuestDmaEnv sceDmaPutEnv accepted
};

LibdmaState& libdmaState();

}  // namespace ps2_stubs
