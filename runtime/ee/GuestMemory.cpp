/*
 * Moves words, blocks and strings between guest addresses and host buffers. An address is first
 * translated into a host pointer; where there is none, the word, byte, string and writeGuestBytes
 * paths go through PS2Memory one byte at a time, while the block and stack reads simply fail.
 * Lengths are checked against the window separately, because a translated pointer says nothing
 * about the bytes that follow it. Exceptions from PS2Memory end here and turn into a false result
 * or a shorter string.
 */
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

// One past the last 32-bit address needs 64 bits; in 32 bits it would wrap to 0.
constexpr uint64_t kAddressSpaceEnd = uint64_t{1} << 32;

}  // namespace

bool isGuestRangeMappable(uint8_t* rdram, uint32_t address, uint32_t length) {
    if (!rdram) return false;
    if (length == 0) return true;
    switch (guest_address::rangeWindow(address, length)) {
        case guest_address::RangeWindow::Scratchpad:
            // The scratchpad counts as mappable only once it has been published.
            return guest_address::publishedScratchpad() != nullptr;
        case guest_address::RangeWindow::Physical:
            return true;
        case guest_address::RangeWindow::None:
            break;
    }
    return false;
}

uint8_t* guestRangePointer(uint8_t* rdram, uint32_t address, uint64_t length) {
    return guestRangeFits(address, length) ? guestToHostPointer(rdram, address) : nullptr;
}

uint32_t readGuestStackArgument(uint8_t* rdram, const R5900Context& ctx, uint32_t offset) {
    // Register 29 is the stack pointer.
    const uint8_t* p = guestRangePointer(rdram, ctx.gpr[29].u32[0] + offset, 4);
    return p ? loadWord(p) : 0;
}

bool readGuestBlock(uint8_t* rdram, uint32_t address, void* out, size_t n) {
    if (n == 0) return true;
    const uint8_t* p = guestRangePointer(rdram, address, n);
    if (p == nullptr) return false;
    std::memcpy(out, p, n);
    return true;
}

bool writeGuestBlock(uint8_t* rdram, uint32_t address, const void* data, size_t n) {
    if (n == 0) return true;
    uint8_t* p = guestRangePointer(rdram, address, n);
    if (p == nullptr) return false;
    std::memcpy(p, data, n);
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
    // The check covers the PS2Memory path too: a word at 0x01FFFFFE has two bytes left in RDRAM
    // and fails even when memory is given.
    if (!guestRangeFits(address, 4)) return false;
    if (const uint8_t* p = guestToHostPointer(rdram, address)) {
        out = loadWord(p);
        return true;
    }
    if (memory == nullptr) return false;
    try {
        // The word is built in a local, so an exception at a later byte leaves out untouched. The
        // lowest address supplies the lowest bits: 78 56 34 12 gives 0x12345678.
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
    // The sum is taken in 64 bits so that it cannot wrap. Four bytes at 0xFFFFFFFC end exactly at
    // the limit and pass this test; five do not.
    if (address + uint64_t{length} > kAddressSpaceEnd || !guestRangeFits(address, length)) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (uint8_t* p = guestToHostPointer(rdram, address)) {
        std::memcpy(p, bytes, length);
        return true;
    }
    if (memory == nullptr) return false;
    try {
        // Bytes written before an exception stay written, so a false result from this path can
        // follow a partial write.
        for (size_t i = 0; i < length; ++i) memory->write8(address + static_cast<uint32_t>(i), bytes[i]);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string readGuestCString(uint8_t* rdram, PS2Memory* memory, uint32_t address, size_t limit) {
    std::string text;
    if (address == 0 || limit == 0) return text;
    // The search must not leave the window, so the span is the smallest of the limit, the bytes
    // left in the window and the bytes left in the address space. Without a NUL the string is the
    // whole span.
    const size_t span = std::min<uint64_t>(guestBytesInItsMemory(address, limit), kAddressSpaceEnd - address);
    if (const uint8_t* p = guestToHostPointer(rdram, address)) {
        const void* nul = std::memchr(p, 0, span);
        text.assign(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : span);
        return text;
    }
    for (size_t i = 0; i < span; ++i) {
        uint8_t byte = 0;
        if (!readGuestByte(rdram, memory, address + static_cast<uint32_t>(i), byte) || byte == 0) break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

std::string_view readGuestCStringView(uint8_t* rdram, PS2Memory* memory, uint32_t address, size_t limit,
                                      std::string& storage) {
    if (address == 0 || limit == 0) return {};
    if (const uint8_t* p = guestToHostPointer(rdram, address)) {
        const size_t span = std::min<uint64_t>(guestBytesInItsMemory(address, limit), kAddressSpaceEnd - address);
        const void* nul = std::memchr(p, 0, span);
        const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : span;
        return {reinterpret_cast<const char*>(p), length};
    }
    // Only this path touches storage. The view then points into it, so storage has to outlive the
    // view.
    storage = readGuestCString(rdram, memory, address, limit);
    return storage;
}

uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* host) {
    if (host == nullptr) return 0;
    const auto pointer = reinterpret_cast<uintptr_t>(host);
    const auto base = reinterpret_cast<uintptr_t>(rdram);
    // The order matters: subtracting first would wrap for a pointer below the base. The base
    // itself also yields 0, so a result of 0 alone does not tell a failure from the start of
    // RDRAM.
    if (rdram != nullptr && pointer >= base && pointer - base < kRdramSize)
        return static_cast<uint32_t>(pointer - base);
    printErrorLine("Warning: hostPtrToPs2Addr failed - host pointer {} is outside rdram range [{}, {})", fmt::ptr(host),
                   fmt::ptr(rdram), fmt::ptr(rdram ? rdram + kRdramSize : nullptr));
    return 0;
}
