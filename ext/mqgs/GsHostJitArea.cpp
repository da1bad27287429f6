// The executable region of the software renderer's generated code (Linux build only: the Windows build has no
// software renderer).

#include "ext/mqgs/GsHost.h"

#include <array>
#include <system_error>

#include "common/CodeRegion.h"
#include "common/Console.h"

namespace GsHost {

namespace {

constexpr uint64_t kJitCodeAreaBytes = kJitCodeAreaEnd - kJitCodeAreaStart;
// Distances from the program image's base tried for the code area, nearest first: 256 MiB to 1.5 GiB.
constexpr std::array<uint64_t, 6> kJitAreaDistances{0x10000000, 0x20000000, 0x30000000,
                                                    0x40000000, 0x50000000, 0x60000000};

}  // namespace

uint8_t* ReserveJitCodeArea(uint64_t address) {
    static const CodeRegion area = []() -> CodeRegion {
        try {
            return CodeRegion(kJitCodeAreaBytes, kJitAreaDistances);
        } catch (const std::system_error& e) {
            ConsoleErrorf("Failed to reserve the JIT code area: %s", e.what());
            return {};
        }
    }();
    if (!area || address < kJitCodeAreaStart || address > kJitCodeAreaEnd) return nullptr;
    return area.data() + (address - kJitCodeAreaStart);
}

}  // namespace GsHost
