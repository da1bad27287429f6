#include <system_error>

#include <fmt/format.h>

#include "common/AssertionFailure.h"
#include "ext/mqvu/shim/MqvuInternal.h"

namespace {

constexpr uint64_t kVu0CodeRegionBytes = 0x400'0000;
constexpr uint64_t kFirstCodeOffset = 0x700'0000;  // VU0's region in the host memory map
constexpr uint64_t kLastCodeOffset = 0xF00'0000;   // one past VU1's largest region

// Where the assertion of a bad code-memory offset says it stands.
constexpr const char* kShimsSource = "ext/mqvu/shim/MqvuShims";
constexpr int kGetCodePtrLine = 135;

}  // namespace

bool mqvuAllocCodeMemory(uint32_t bytes, std::string* error) {
    MqvuLayer& layer = mqvuLayer();
    if (layer.code) return true;
    try {
        // One page more than asked: it, and the last page of VU0's region, are left inaccessible so that
        // compiled code running past its slack faults instead of writing over VU1's code or past the block.
        const size_t page = CodeRegion::pageSize();
        CodeRegion region(static_cast<size_t>(bytes) + page);
        const size_t end = region.size() - page;
        region.makeInaccessible(end, page);
        if (bytes > kVu0CodeRegionBytes) region.makeInaccessible(kVu0CodeRegionBytes - page, page);
        layer.code = std::move(region);
        layer.codeBytes = end;
    } catch (const std::system_error& failure) {
        if (error)
            *error = fmt::format("VirtualAlloc of the microVU code cache failed (error {})", failure.code().value());
        return false;
    }
    return true;
}

uint8_t* mqvuCodeMemoryBase() {
    return mqvuLayer().code.data();
}

size_t mqvuCodeMemorySize() {
    return mqvuLayer().codeBytes;
}

void mqvuFreeCodeMemory() {
    MqvuLayer& layer = mqvuLayer();
    layer.code = CodeRegion();
    layer.codeBytes = 0;
}

uint8_t* MqvuSysMemory::GetCodePtr(uint64_t offset) {
    if (offset < kFirstCodeOffset || offset > kLastCodeOffset)
        ReportAssertionFailure(kShimsSource, kGetCodePtrLine, "MqvuSysMemory::GetCodePtr",
                               "mqvu only provides microVU0/microVU1 code memory");
    return mqvuCodeMemoryBase() + (offset - kFirstCodeOffset);
}
