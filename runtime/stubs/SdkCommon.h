#pragma once
// What the SDK services share beyond the guest ABI and the guest-memory helpers: the limits of their guest
// string reads, the size clamp of the block operations, and the reporter of SDK functions the host does not
// provide. Internal to runtime/stubs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"

namespace ps2_stubs {

// Limits of readGuestCString used by the services.
inline constexpr size_t kFormatStringLimit = 1024;   // format strings, strcasecmp
inline constexpr size_t kStringArgumentLimit = 512;  // %s arguments
inline constexpr size_t kTraceTextLimit = 64;

inline constexpr uint32_t kMemopSizeLimit = kRdramSize;  // block operations move at most this much

// A count per name, safe from any thread: the message budgets of the size clamp and the stub reporter.
class NameCounter {
public:
    // The count of name after this call (1 for the first).
    uint32_t increment(std::string_view name);

private:
    std::mutex m_mutex;
    std::map<std::string, uint32_t, std::less<>> m_counts;
};

// A size above kMemopSizeLimit becomes the limit; the first 16 clamps of each operation name are reported on
// standard error. A null name counts as "memop". Safe from any thread.
uint32_t clampMemopSize(uint32_t size, const char* operation);

// The reporter of SDK functions the host does not provide. The first eight calls of a name print two warning
// lines and throw std::runtime_error("Unimplemented PS2 stub called: <name>"), which ends the game thread; the
// ninth prints one suppression line; from the ninth on v0 = -1.
void reportUnimplementedStub(const char* name, R5900Context* ctx);

}  // namespace ps2_stubs
