// libc: the mem and str functions on guest memory. Block operations stop at the end of the memory each
// of their pointers lies in (what follows is another place, not a continuation); string scans stop at
// the end of the window their pointer lies in, which then counts as the string's end, and writes never
// pass the end of the destination's window.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

constexpr uint32_t kReportedClampsPerOperation = 16;

NameCounter& clampCounts() {
    static NameCounter* counts = new NameCounter;  // lives to the end of the process
    return *counts;
}

// A translated guest address with the bytes left in its window.
struct GuestBytes {
    uint8_t* p = nullptr;
    uint32_t left = 0;

    GuestBytes(uint8_t* rdram, uint32_t address)
        : p(guestToHostPointer(rdram, address)), left(p ? guestRegionBytesLeft(address) : 0) {}
    explicit operator bool() const { return p != nullptr; }
    // Length of the C string here; the window end ends an unterminated one.
    uint32_t stringLength() const {
        const void* nul = std::memchr(p, 0, left);
        return nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - p) : left;
    }
    // Byte i of the string, the window end reading as NUL.
    uint8_t at(uint32_t i) const { return i < left ? p[i] : 0; }
};

struct AddressLabels {
    const char* first;
    const char* second;
};
constexpr AddressLabels kCopyLabels{" Dest: 0x", ", Src: 0x"};
constexpr AddressLabels kCompareLabels{" Str1: 0x", ", Str2: 0x"};
constexpr AddressLabels kSearchLabels{" Haystack: 0x", ", Needle: 0x"};

void reportTwoAddresses(const char* service, AddressLabels labels, uint32_t first, bool firstValid, uint32_t second,
                        bool secondValid) {
    printErrorLine("{} error: Invalid address provided.{}{:x} (host ptr valid: {}){}{:x} (host ptr valid: {})", service,
                   labels.first, first, firstValid ? 1 : 0, labels.second, second, secondValid ? 1 : 0);
}

void reportOneAddress(const char* service, uint32_t address) {
    printErrorLine("{} error: Invalid address provided: 0x{:x}", service, address);
}

// The host bytes of a block at address: its pointer and how many of count lie in its memory.
struct GuestBlock {
    uint8_t* p;
    uint32_t n;
};
GuestBlock guestBlock(uint8_t* rdram, uint32_t address, uint32_t count) {
    uint8_t* p = guestToHostPointer(rdram, address);
    return {p, p ? guestBytesInItsMemory(address, count) : 0};
}

// memcpy and memmove: as many bytes as fit in both memories; memmove's host form keeps overlap safe for both.
void copyGuestRange(uint8_t* rdram, uint32_t dest, uint32_t src, uint32_t count) {
    const GuestBlock d = guestBlock(rdram, dest, count), s = guestBlock(rdram, src, count);
    if (d.p && s.p) std::memmove(d.p, s.p, std::min(d.n, s.n));
}

// The first difference of unsigned bytes; a side without a host pointer, or whose memory ends first, compares
// below the other.
int compareGuestRanges(uint8_t* rdram, uint32_t first, uint32_t second, uint32_t count) {
    const GuestBlock a = guestBlock(rdram, first, count), b = guestBlock(rdram, second, count);
    if (count == 0) return 0;
    if (!a.p || !b.p) return (!a.p && !b.p) ? 0 : (a.p ? 1 : -1);
    const uint32_t both = std::min(a.n, b.n);
    const auto [x, y] = std::mismatch(a.p, a.p + both, b.p);
    if (x != a.p + both) return int{*x} - int{*y};
    if (both == count || a.n == b.n) return 0;
    return a.n < b.n ? -1 : 1;
}

// The guest address of the first byte equal to value, in the caller's own segment, or 0.
uint32_t findGuestByte(uint8_t* rdram, uint32_t start, uint8_t value, uint32_t count) {
    const GuestBlock b = guestBlock(rdram, start, count);
    if (!b.p) return 0;
    const void* hit = std::memchr(b.p, value, b.n);
    return hit ? start + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b.p) : 0;
}

// The copying string services: v0 is the destination register whatever happens.
template <typename Copy>
void copyString(const char* service, uint8_t* rdram, R5900Context& ctx, Copy&& copy) {
    const uint32_t dest = argU32(ctx, 0), src = argU32(ctx, 1);
    const GuestBytes d(rdram, dest), s(rdram, src);
    if (d && s)
        copy(d, s);
    else
        reportTwoAddresses(service, kCopyLabels, dest, bool(d), src, bool(s));
    returnFirstArgumentRegister(ctx);
}

// Appends up to limit bytes of s at d + offset, then a NUL while the window has room for it.
void placeString(const GuestBytes& d, uint32_t offset, const GuestBytes& s, uint32_t limit) {
    const uint32_t room = d.left - offset;
    const uint32_t n = std::min({s.stringLength(), limit, room});
    std::memmove(d.p + offset, s.p, n);
    if (n < room) d.p[offset + n] = 0;
}

int compareStrings(const GuestBytes& a, const GuestBytes& b, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t x = a.at(i), y = b.at(i);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) break;
    }
    return 0;
}

void setMatch(uint8_t* rdram, R5900Context& ctx, const uint8_t* match) {
    setReturn(ctx, match ? hostPtrToPs2Addr(rdram, match) : 0);
}

uint8_t foldCase(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

}  // namespace

uint32_t clampMemopSize(uint32_t size, const char* operation) {
    if (size <= kMemopSizeLimit) return size;
    const char* name = operation ? operation : "memop";
    if (clampCounts().increment(name) <= kReportedClampsPerOperation)
        printErrorLine("[{}] size clamp from 0x{:x} to 0x{:x}", name, size, kMemopSizeLimit);
    return kMemopSizeLimit;
}

void memcpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    copyGuestRange(rdram, argU32(*ctx, 0), argU32(*ctx, 1), clampMemopSize(argU32(*ctx, 2), "memcpy"));
    returnFirstArgumentRegister(*ctx);
}

void memmove(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    copyGuestRange(rdram, argU32(*ctx, 0), argU32(*ctx, 1), clampMemopSize(argU32(*ctx, 2), "memmove"));
    returnFirstArgumentRegister(*ctx);
}

void memset(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t dest = argU32(*ctx, 0);
    const auto value = static_cast<uint8_t>(argU32(*ctx, 1));
    const uint32_t count = clampMemopSize(argU32(*ctx, 2), "memset");
    if (const GuestBlock d = guestBlock(rdram, dest, count); d.p) std::memset(d.p, value, d.n);
    returnFirstArgumentRegister(*ctx);
}

void memclr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t dest = argU32(*ctx, 0);
    const uint32_t count = clampMemopSize(argU32(*ctx, 1), "memclr");
    if (const GuestBlock d = guestBlock(rdram, dest, count); d.p) std::memset(d.p, 0, d.n);
    returnFirstArgumentRegister(*ctx);
}

void memcmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx,
              compareGuestRanges(rdram, argU32(*ctx, 0), argU32(*ctx, 1), clampMemopSize(argU32(*ctx, 2), "memcmp")));
}

void memchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, findGuestByte(rdram, argU32(*ctx, 0), static_cast<uint8_t>(argU32(*ctx, 1)), argU32(*ctx, 2)));
}

void strcpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    copyString("strcpy", rdram, *ctx, [](const GuestBytes& d, const GuestBytes& s) { placeString(d, 0, s, d.left); });
}

void strncpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t count = argU32(*ctx, 2);
    copyString("strncpy", rdram, *ctx, [count](const GuestBytes& d, const GuestBytes& s) {
        const uint32_t limit = std::min(count, d.left);
        const uint32_t n = std::min(s.stringLength(), limit);
        std::memmove(d.p, s.p, n);
        std::memset(d.p + n, 0, limit - n);  // strncpy pads to the count
    });
}

void strcat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    copyString("strcat", rdram, *ctx, [](const GuestBytes& d, const GuestBytes& s) {
        const uint32_t end = d.stringLength();
        if (end < d.left) placeString(d, end, s, d.left);
    });
}

void strncat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t count = argU32(*ctx, 2);
    copyString("strncat", rdram, *ctx, [count](const GuestBytes& d, const GuestBytes& s) {
        const uint32_t end = d.stringLength();
        if (end < d.left) placeString(d, end, s, count);
    });
}

void strlen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t address = argU32(*ctx, 0);
    const GuestBytes s(rdram, address);
    if (!s) {
        reportOneAddress("strlen", address);
        return setReturn64(*ctx, 0);
    }
    setReturn(*ctx, s.stringLength());
}

void strcmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t first = argU32(*ctx, 0), second = argU32(*ctx, 1);
    const GuestBytes a(rdram, first), b(rdram, second);
    if (!a || !b) {
        reportTwoAddresses("strcmp", kCompareLabels, first, bool(a), second, bool(b));
        return setReturn(*ctx, a ? -1 : 1);
    }
    setReturn(*ctx, compareStrings(a, b, UINT32_MAX));
}

void strncmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t first = argU32(*ctx, 0), second = argU32(*ctx, 1), count = argU32(*ctx, 2);
    const GuestBytes a(rdram, first), b(rdram, second);
    if (!a || !b) {
        reportTwoAddresses("strncmp", kCompareLabels, first, bool(a), second, bool(b));
        return setReturn(*ctx, a ? -1 : 1);
    }
    setReturn(*ctx, compareStrings(a, b, count));
}

void strcasecmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    PS2Memory* memory = runtimeMemory(runtime);
    const std::string a = readGuestCString(rdram, memory, argU32(*ctx, 0), kFormatStringLimit);
    const std::string b = readGuestCString(rdram, memory, argU32(*ctx, 1), kFormatStringLimit);
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const uint8_t x = foldCase(static_cast<uint8_t>(a[i])), y = foldCase(static_cast<uint8_t>(b[i]));
        if (x != y) return setReturn(*ctx, int{x} - int{y});
    }
    setReturn(*ctx, static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size()));
}

namespace {

// strchr and strrchr: a0 the string, a1 the character; v0 the guest address of the match that find gives (the
// string's bytes and the character) or 0. Character 0 matches the terminator itself when it lies in the window.
template <typename Find>
void findCharacter(const char* name, uint8_t* rdram, R5900Context& ctx, Find find) {
    const uint32_t address = argU32(ctx, 0);
    const auto c = static_cast<uint8_t>(argU32(ctx, 1));
    const GuestBytes s(rdram, address);
    if (!s) {
        reportOneAddress(name, address);
        return setReturn64(ctx, 0);
    }
    const uint32_t length = s.stringLength();
    const std::string_view text(reinterpret_cast<const char*>(s.p), length);
    const size_t at = c == 0 ? (length < s.left ? length : std::string_view::npos) : find(text, static_cast<char>(c));
    setMatch(rdram, ctx, at == std::string_view::npos ? nullptr : s.p + at);
}

}  // namespace

void strchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    findCharacter("strchr", rdram, *ctx, [](std::string_view text, char c) { return text.find(c); });
}

void strrchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    findCharacter("strrchr", rdram, *ctx, [](std::string_view text, char c) { return text.rfind(c); });
}

void strstr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t haystack = argU32(*ctx, 0), needle = argU32(*ctx, 1);
    const GuestBytes h(rdram, haystack), n(rdram, needle);
    if (!h || !n) {
        reportTwoAddresses("strstr", kSearchLabels, haystack, bool(h), needle, bool(n));
        return setReturn64(*ctx, 0);
    }
    const std::string_view text(reinterpret_cast<const char*>(h.p), h.stringLength());
    const std::string_view part(reinterpret_cast<const char*>(n.p), n.stringLength());
    const size_t at = text.find(part);
    setMatch(rdram, *ctx, at == std::string_view::npos ? nullptr : h.p + at);
}

void mbtowc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t dest = argU32(*ctx, 1), source = argU32(*ctx, 2);
    const int32_t count = argS32(*ctx, 3);
    if (count <= 0 || source == 0) return setReturn64(*ctx, 0);
    const uint8_t* s = guestToHostPointer(rdram, source);
    if (s == nullptr) return setReturn(*ctx, -1);
    const uint32_t wide = *s;
    if (dest != 0 && guestToHostPointer(rdram, dest) != nullptr)
        writeGuestBytes(rdram, runtimeMemory(runtime), dest, &wide, sizeof wide);
    setReturn64(*ctx, wide != 0 ? 1 : 0);
}

}  // namespace ps2_stubs
