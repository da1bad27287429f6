#include "runtime/ee/GuestMemory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/ee/PS2Memory.h"

namespace {

constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;

}  // namespace

bool isGuestRangeMappable(uint8_t* rdram, uint32_t address, uint32_t length) {
    if (!rdram) return false;
    if (length == 0) return true;
    switch (guest_address::rangeWindow(address, length)) {
        case guest_address::RangeWindow::Scratchpad:
            return guest_address::publishedScratchpad() != nullptr;
        case guest_address::RangeWindow::Physical:
            return true;
        case guest_address::RangeWindow::None:
            break;
    }
    return false;
}

uint8_t* guestRangePointer(uint8_t* rdram, uint32_t address, uint64_t length) {
    uint8_t* pointer = guestToHostPointer(rdram, address);
    if (!pointer) return nullptr;
    return windowOffset(address) + length <= (isScratchpadAddress(address) ? kScratchpadSize : kRdramSize) ? pointer
                                                                                                           : nullptr;
}

uint32_t readGuestStackArgument(uint8_t* rdram, const R5900Context& ctx, uint32_t offset) {
    const uint32_t address = ctx.gpr[29].u32[0] + offset;
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t* byte = guestToHostPointer(rdram, address + i);
        if (!byte) return 0;
        word |= uint32_t{*byte} << (8 * i);
    }
    return word;
}

bool readGuestBlock(uint8_t* rdram, uint32_t address, void* out, size_t n) {
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t done = 0; done < n;) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        const uint8_t* p = guestToHostPointer(rdram, at);
        if (p == nullptr) return false;
        const size_t chunk = std::min<size_t>(n - done, guestRegionBytesLeft(at));
        std::memcpy(bytes + done, p, chunk);
        done += chunk;
    }
    return true;
}

bool writeGuestBlock(uint8_t* rdram, uint32_t address, const void* data, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < n;) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        uint8_t* p = guestToHostPointer(rdram, at);
        if (p == nullptr) return false;
        const size_t chunk = std::min<size_t>(n - done, guestRegionBytesLeft(at));
        std::memcpy(p, bytes + done, chunk);
        done += chunk;
    }
    return true;
}

bool readGuestByte(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint8_t& out) {
    if (const uint8_t* p = guestToHostPointer(rdram, address)) {
        out = *p;
        return true;
    }
    if (memory == nullptr) return false;
    try {
        out = memory->read8(address);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool readGuestWord(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint32_t& out) {
    if (const uint8_t* p = guestToHostPointer(rdram, address)) {
        if (guestRegionBytesLeft(address) >= 4) {
            std::memcpy(&out, p, 4);
            return true;
        }
        // A word across the end of its window: each byte where the rule puts it.
        uint32_t value = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t* byte = guestToHostPointer(rdram, address + i);
            if (byte == nullptr) return false;
            value |= uint32_t{*byte} << (8 * i);
        }
        out = value;
        return true;
    }
    if (memory == nullptr) return false;
    try {
        uint32_t value = 0;
        for (uint32_t i = 0; i < 4; ++i) value |= uint32_t{memory->read8(address + i)} << (8 * i);
        out = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool writeGuestBytes(uint8_t* rdram, PS2Memory* memory, uint32_t address, const void* data, size_t length) {
    if (data == nullptr || length == 0) return true;
    if (address + uint64_t{length} > kAddressSpaceEnd) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        const uint32_t at = address + static_cast<uint32_t>(done);
        uint8_t* p = guestToHostPointer(rdram, at);
        if (p == nullptr) break;
        const size_t chunk = std::min<size_t>(length - done, guestRegionBytesLeft(at));
        std::memcpy(p, bytes + done, chunk);
        done += chunk;
    }
    if (done == length) return true;
    if (memory == nullptr) return false;
    try {
        for (size_t i = 0; i < length; ++i) memory->write8(address + static_cast<uint32_t>(i), bytes[i]);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string readGuestCString(uint8_t* rdram, PS2Memory* memory, uint32_t address, size_t limit) {
    std::string text;
    if (address == 0 || limit == 0) return text;
    uint64_t at = address;
    while (text.size() < limit && at < kAddressSpaceEnd) {
        const auto guest = static_cast<uint32_t>(at);
        if (const uint8_t* p = guestToHostPointer(rdram, guest)) {
            const size_t room = std::min<size_t>(limit - text.size(), guestRegionBytesLeft(guest));
            const size_t span = std::min<uint64_t>(room, kAddressSpaceEnd - at);
            const void* nul = std::memchr(p, 0, span);
            const size_t taken = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : span;
            text.append(reinterpret_cast<const char*>(p), taken);
            if (nul) break;
            at += taken;
            continue;
        }
        uint8_t byte = 0;
        if (!readGuestByte(rdram, memory, guest, byte) || byte == 0) break;
        text.push_back(static_cast<char>(byte));
        ++at;
    }
    return text;
}

std::string_view readGuestCStringView(uint8_t* rdram, PS2Memory* memory, uint32_t address, size_t limit,
                                      std::string& storage) {
    if (address == 0 || limit == 0) return {};
    if (const uint8_t* p = guestToHostPointer(rdram, address)) {
        const size_t span = std::min<size_t>(limit, guestRegionBytesLeft(address));
        const void* nul = std::memchr(p, 0, span);
        if (nul || span == limit) {
            const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : span;
            return {reinterpret_cast<const char*>(p), length};
        }
    }
    storage = readGuestCString(rdram, memory, address, limit);
    return storage;
}

uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* host) {
    if (host == nullptr) return 0;
    const auto pointer = reinterpret_cast<uintptr_t>(host);
    const auto base = reinterpret_cast<uintptr_t>(rdram);
    if (rdram != nullptr && pointer >= base && pointer - base < kRdramSize)
        return static_cast<uint32_t>(pointer - base);
    printErrorLine("Warning: hostPtrToPs2Addr failed - host pointer {} is outside rdram range [{}, {})", fmt::ptr(host),
                   fmt::ptr(rdram), fmt::ptr(rdram ? rdram + kRdramSize : nullptr));
    return 0;
}
