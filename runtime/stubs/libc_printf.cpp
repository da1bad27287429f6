// libc: the printf family over the guest printf engine. The console forms format and drop the text;
// puts writes to the host's standard output.

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/stubs/GuestPrintf.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

constexpr uint32_t kStackArgumentOffset = 16;  // the first stack argument word is at sp + 16
constexpr size_t kConsoleLengthCap = 2048;
constexpr size_t kSprintfLengthCap = 255;

// Guest sprintf destinations near the top of RDRAM are traced, a few times per process.
constexpr uint32_t kWatchStart = 0x1EF'FFA0;
// The span is inclusive: the window runs from 0x1EFFFA0 to 0x1F0019F.
constexpr uint32_t kWatchSpan = 0x1FF;
constexpr uint32_t kWatchTraceLimit = 64;
uint32_t g_watchTraces = 0;  // game thread only

// firstIndex is the argument index at which the variadic values begin: 1 for printf, 2 for sprintf
// and printf_r, 3 for snprintf.
GuestRegisterArgs registerArgs(uint8_t* rdram, const R5900Context& ctx, PS2Memory* memory, int32_t firstIndex) {
    return {rdram, &ctx, memory, ctx.gpr[kGprSp].u32[0] + kStackArgumentOffset, firstIndex};
}

std::string formatFromRegisters(uint8_t* rdram, const R5900Context& ctx, PS2Runtime* runtime, uint32_t formatAddress,
                                int32_t firstIndex) {
    PS2Memory* memory = runtimeMemory(runtime);
    // storage has to live as long as format, because the returned view may point into it.
    std::string storage;
    const std::string_view format = readGuestCStringView(rdram, memory, formatAddress, kFormatStringLimit, storage);
    GuestRegisterArgs args = registerArgs(rdram, ctx, memory, firstIndex);
    return formatGuestPrintf(format, args, {rdram, memory});
}

// The first length characters of text and a NUL at dest; false when the guest memory cannot take them.
bool writeGuestText(uint8_t* rdram, PS2Runtime* runtime, uint32_t dest, std::string& text, size_t length) {
    // This cuts the caller's string in place, so a caller that needs the full length must save it
    // first. length must not exceed the text's size, or the resize would pad with NULs.
    text.resize(length);
    text.push_back('\0');
    return writeGuestBytes(rdram, runtimeMemory(runtime), dest, text.data(), text.size());
}

// Works on a copy, byte by byte, so a character encoded in two bytes shows as two dots.
std::string printableTrace(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == '\t' || byte == '\n' || byte == '\r' || (byte >= 0x20 && byte <= 0x7E))) c = '.';
    }
    return shown;
}

void traceWatchedSprintf(uint8_t* rdram, const R5900Context& ctx, PS2Runtime* runtime) {
    const uint32_t dest = argU32(ctx, 0);
    // Masking drops the address bits above the RDRAM size, so mirrors of the window match too. The
    // unsigned subtraction tests both ends at once: 0x1F00000 gives 0x60 and is inside, while
    // 0x1EFFF9F wraps to a huge value and is outside.
    if ((dest & (kRdramSize - 1)) - kWatchStart > kWatchSpan || g_watchTraces >= kWatchTraceLimit) return;
    PS2Memory* memory = runtimeMemory(runtime);
    // Arguments 2 and 3 are read as strings whatever the format does with them, so for an integer
    // argument the text shown is whatever lies at that address.
    const auto text = [&](int n) {
        return printableTrace(readGuestCString(rdram, memory, argU32(ctx, n), kTraceTextLimit));
    };
    writeRuntimeLogLine(
        fmt::format("[watch:sprintf] dest=0x{:x} fmt@0x{:x} arg0=0x{:x} arg1=0x{:x} fmt=\"{}\" s0=\"{}\" "
                    "s1=\"{}\"\n",
                    dest, argU32(ctx, 1), argU32(ctx, 2), argU32(ctx, 3), text(1), text(2), text(3)));
    ++g_watchTraces;
}

// sprintf and vsprintf: at most 255 characters and a NUL.
void storeShortText(const char* service, uint8_t* rdram, R5900Context& ctx, PS2Runtime* runtime, std::string text) {
    // A 300-character text is stored as 255 characters and a NUL, 256 bytes in all, and the result
    // is 255, not 300.
    const size_t length = std::min(text.size(), kSprintfLengthCap);
    const uint32_t dest = argU32(ctx, 0);
    if (!writeGuestText(rdram, runtime, dest, text, length)) {
        printErrorLine("{} error: Failed to write destination buffer at 0x{:x}", service, dest);
        return setReturn(ctx, -1);
    }
    setReturn(ctx, static_cast<uint32_t>(length));
}

// formatArgument is the index of the format address, 0 for printf and 1 for printf_r; the values
// to format start at the next index.
void consolePrintf(const char* service, uint8_t* rdram, R5900Context& ctx, PS2Runtime* runtime, int formatArgument) {
    const uint32_t formatAddress = argU32(ctx, formatArgument);
    if (formatAddress == 0) {
        printErrorLine("{} error: Invalid format string address provided: 0x{:x}", service, formatAddress);
        return setReturn(ctx, -1);
    }
    const std::string text = formatFromRegisters(rdram, ctx, runtime, formatAddress, formatArgument + 1);
    // The text is built only for its length, and the cap applies to the result alone: 3000
    // characters report 2048.
    setReturn(ctx, static_cast<uint32_t>(std::min(text.size(), kConsoleLengthCap)));
}

}  // namespace

void printf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    consolePrintf("printf", rdram, *ctx, runtime, 0);
}

void printf_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    consolePrintf("printf_r", rdram, *ctx, runtime, 1);
}

void scePrintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // v0 is never written here, so the guest finds its old value there. A format address of 0 is
    // skipped silently, unlike in printf.
    if (const uint32_t formatAddress = argU32(*ctx, 0)) formatFromRegisters(rdram, *ctx, runtime, formatAddress, 1);
}

void sprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t formatAddress = argU32(*ctx, 1);
    if (formatAddress == 0) {
        printErrorLine("sprintf error: Invalid format address provided. Dest: 0x{:x}, Format: 0x{:x}", argU32(*ctx, 0),
                       formatAddress);
        return setReturn(*ctx, -1);
    }
    // The trace must come before the store: dest may overlap the format or the argument strings,
    // and the log should show them as the guest passed them.
    traceWatchedSprintf(rdram, *ctx, runtime);
    storeShortText("sprintf", rdram, *ctx, runtime, formatFromRegisters(rdram, *ctx, runtime, formatAddress, 2));
}

void snprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t dest = argU32(*ctx, 0), size = argU32(*ctx, 1), formatAddress = argU32(*ctx, 2);
    if (formatAddress == 0) {
        printErrorLine(
            "snprintf error: Invalid address provided or size is zero. Dest: 0x{:x}, Format: 0x{:x}, Size: {}", dest,
            formatAddress, size);
        return setReturn(*ctx, -1);
    }
    std::string text = formatFromRegisters(rdram, *ctx, runtime, formatAddress, 3);
    // Taken before writeGuestText shortens text, because the result is the untruncated length.
    // With 10 characters and a size of 4, three characters and a NUL are stored and 10 is
    // returned.
    const size_t fullLength = text.size();
    // A size of 0 writes nothing and leaves dest unchecked. The test also keeps size - 1 from
    // wrapping to 0xFFFFFFFF.
    if (size != 0 && !writeGuestText(rdram, runtime, dest, text, std::min<size_t>(fullLength, size - 1))) {
        printErrorLine("snprintf error: Failed to write destination buffer at 0x{:x}", dest);
        return setReturn(*ctx, -1);
    }
    setReturn(*ctx, static_cast<uint32_t>(fullLength));
}

void vsprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t formatAddress = argU32(*ctx, 1);
    if (formatAddress == 0) {
        printErrorLine("vsprintf error: Invalid address provided. Dest: 0x{:x}, Format: 0x{:x}", argU32(*ctx, 0),
                       formatAddress);
        return setReturn(*ctx, -1);
    }
    PS2Memory* memory = runtimeMemory(runtime);
    std::string storage;
    const std::string_view format = readGuestCStringView(rdram, memory, formatAddress, kFormatStringLimit, storage);
    // Unlike sprintf, the values are not taken from the registers: a2 holds the guest address of
    // the argument list, and the cursor reads from there.
    GuestVaCursor args{rdram, memory, argU32(*ctx, 2)};
    storeShortText("vsprintf", rdram, *ctx, runtime, formatGuestPrintfVa(format, args, {rdram, memory}));
}

void puts(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t address = argU32(*ctx, 0);
    const uint8_t* p = guestToHostPointer(rdram, address);
    if (p == nullptr) {
        printErrorLine("puts error: Invalid address provided: 0x{:x}", address);
        return setReturn(*ctx, -1);
    }
    // The string ends at its NUL or at the end of its window.
    const uint32_t left = guestRegionBytesLeft(address);
    // The search is bounded by the bytes left in the region, so a string without a NUL cannot lead
    // the read past its end.
    const void* nul = std::memchr(p, 0, left);
    const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : left;
    // The newline is written only after the whole string went out. An empty string writes zero
    // bytes, which counts as success, and prints just the newline.
    const bool written = std::fwrite(p, 1, length, stdout) == length && std::fputc('\n', stdout) != EOF;
    std::fflush(stdout);
    setReturn(*ctx, written ? 0 : -1);
}

}  // namespace ps2_stubs
