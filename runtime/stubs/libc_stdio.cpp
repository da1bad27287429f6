// libc stdio on host files. fopen hands the game a small handle in place of a guest FILE record; the
// other calls find the host stream by that handle. vfprintf also serves the C library's string
// streams, whose FILE records live in guest memory.
//
// Paths go through the guest-path resolver like every other guest file access: a path without a
// device names a disc file, "host:" a file below the host-file root, and nothing leaves its root.
// Modes are the standard ones only: 'r', 'w' or 'a', then at most one '+' and one 'b'.

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/stubs/GuestPrintf.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

// Carries out guest file calls on host streams. fopen checks and resolves the path, opens the host
// file and stores the stream under a new number in one process-wide table; later calls find it by
// that number, and fclose takes it out again. The table's mutex guards both the map and the number
// counter. Formatted output is built as a complete host string first, then goes to a host stream
// or into a guest record. Results return to the guest through the return register.
constexpr size_t kPathLimit = 4096;
constexpr uint32_t kStackArgumentOffset = 16;
constexpr uint16_t kStringStreamFlag = 0x200;

// The mutex covers streams and nextHandle together, so picking a free number and storing the
// stream under it must happen under one lock.
struct StdioHandleTable {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::FILE*> streams;
    // Starts at 1 because 0 is what fopen returns on failure, and lookupStdioHandle treats 0 as no
    // stream.
    uint32_t nextHandle = 1;
};

StdioHandleTable& stdioHandles() {
    static StdioHandleTable table;
    return table;
}

// fmt prints a bool as true or false; the error lines show 1 or 0, so the value is converted
// first.
int flag(bool value) {
    return value ? 1 : 0;
}

// Accepts for example "r", "wb", "a+", "r+b" and "rb+"; rejects "", "rt", "r++" and "rbx". Since
// fopen passes the string on to the host unchanged, this check keeps host-specific mode extensions
// from reaching it.
bool isStandardMode(const std::string& mode) {
    if (mode.empty() || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return false;
    const std::string rest = mode.substr(1);
    return rest.empty() || rest == "+" || rest == "b" || rest == "+b" || rest == "b+";
}

// Writes by length rather than as a format string, so a '%' in a guest path is printed as it
// stands.
void logLine(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    appendLogHistory(text + "\n");
}

// The guest's element transfer: both counts non-zero and the whole range inside its window.
uint8_t* transferBuffer(uint8_t* rdram, uint32_t address, uint32_t size, uint32_t count) {
    uint8_t* host = guestToHostPointer(rdram, address);
    if (!host || size == 0 || count == 0) return nullptr;
    // The product is taken in 64 bits: size 0x10000 times count 0x10000 would wrap to 0 in 32 bits
    // and pass the range check.
    return uint64_t{size} * count <= guestRegionBytesLeft(address) ? host : nullptr;
}

void transferElements(uint8_t* rdram, R5900Context* ctx, bool writing) {
    const uint32_t buffer = argU32(*ctx, 0), size = argU32(*ctx, 1), count = argU32(*ctx, 2);
    const uint32_t handle = argU32(*ctx, 3);
    uint8_t* host = transferBuffer(rdram, buffer, size, count);
    std::FILE* stream = lookupStdioHandle(handle);
    // A zero size or count also ends here, because transferBuffer returns null for it. The report
    // translates the address again, so it can show a valid pointer next to a size or count that
    // was refused.
    if (!host || !stream) {
        printErrorLine(
            "{} error: Invalid arguments. Ptr: 0x{:x} (host ptr valid: {}), Handle: 0x{:x} (file valid: {}), "
            "Size: {}, Count: {}",
            writing ? "fwrite" : "fread", buffer, flag(guestToHostPointer(rdram, buffer) != nullptr), handle,
            flag(stream != nullptr), size, count);
        setReturn(*ctx, 0);
        return;
    }
    // The result counts whole elements, not bytes: reading 10 elements of 4 bytes with 38 bytes
    // left in the file returns 9.
    const size_t done = writing ? std::fwrite(host, size, count, stream) : std::fread(host, size, count, stream);
    setReturn(*ctx, static_cast<uint32_t>(done));
}

// The text into a guest string stream; its length, or -1.
int32_t writeStringStream(uint8_t* rdram, PS2Memory* memory, uint32_t record, const std::string& text) {
    uint32_t flags = 0, writePointer = 0, freeWord = 0;
    // The record is used only if its flag word at offset 12, its write pointer at 0 and its free
    // count at 8 can all be read and the string flag is set. Otherwise nothing in guest memory has
    // been changed.
    if (record == 0 || !readGuestWord(rdram, memory, record + 12, flags) ||
        !readGuestWord(rdram, memory, record, writePointer) || !readGuestWord(rdram, memory, record + 8, freeWord) ||
        (flags & kStringStreamFlag) == 0)
        return -1;
    // A negative free count is treated as no room; n is then 0 and the stored count stays as it
    // was.
    const int32_t freeBytes = std::max(static_cast<int32_t>(freeWord), 0);
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), static_cast<size_t>(freeBytes)));
    bool ok = n == 0 || writeGuestBytes(rdram, memory, writePointer, text.data(), n);
    const uint32_t advanced = writePointer + n;
    // With 10 bytes free and 25 bytes of text, n is 10, the pointer moves on by 10 and the free
    // count becomes 0, yet the result is 25, the full length.
    const uint32_t left = freeWord - n;
    // The write stands before "&& ok" so that it still runs after an earlier failure; swapping the
    // operands would skip it.
    ok = writeGuestBytes(rdram, memory, record, &advanced, 4) && ok;
    ok = writeGuestBytes(rdram, memory, record + 8, &left, 4) && ok;
    return ok ? static_cast<int32_t>(text.size()) : -1;
}

}  // namespace

// The mutex is not recursive, so code that already holds it, such as fclose, must search streams
// directly instead of calling this.
std::FILE* lookupStdioHandle(uint32_t handle) {
    if (handle == 0) return nullptr;
    StdioHandleTable& table = stdioHandles();
    const std::lock_guard hold(table.mutex);
    const auto it = table.streams.find(handle);
    return it == table.streams.end() ? nullptr : it->second;
}

// Returns the new handle, or 0 after printing an error. Both addresses are checked before either
// string is read.
void fopen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t pathAddress = argU32(*ctx, 0), modeAddress = argU32(*ctx, 1);
    const bool pathValid = guestToHostPointer(rdram, pathAddress) != nullptr;
    const bool modeValid = guestToHostPointer(rdram, modeAddress) != nullptr;
    if (!pathValid || !modeValid) {
        printErrorLine(
            "fopen error: Invalid address provided for path or mode. Path: 0x{:x} (host ptr valid: {}), Mode: "
            "0x{:x} (host ptr valid: {})",
            pathAddress, flag(pathValid), modeAddress, flag(modeValid));
        setReturn(*ctx, 0);
        return;
    }
    PS2Memory* memory = runtimeMemory(runtime);
    const std::string path = readGuestCString(rdram, memory, pathAddress, kPathLimit);
    const std::string mode = readGuestCString(rdram, memory, modeAddress, kTraceTextLimit);
    logLine(fmt::format("ps2_stub fopen: path='{}', mode='{}'", path, mode));

    std::FILE* stream = nullptr;
    // The reported reason follows how far the call got: EINVAL for a refused mode, EACCES for a
    // path the resolver turned down, and the host's errno once the open was tried.
    int error = EINVAL;
    if (isStandardMode(mode)) {
        const HostPaths& paths = hostPaths();
        std::filesystem::path host;
        error = EACCES;
        if (orun::iop::resolveHostPath(path, {paths.hostRoot, paths.discRoot, paths.memoryCardFolder}, host)) {
            stream = std::fopen(host.c_str(), mode.c_str());
            error = errno;
        }
    }
    if (!stream) {
        printErrorLine("ps2_stub fopen error: Failed to open '{}' with mode '{}'. Error: {}", path, mode,
                       std::strerror(error));
        setReturn(*ctx, 0);
        return;
    }
    // The lock is taken only after the host open, so a slow open does not hold up other handle
    // calls.
    StdioHandleTable& table = stdioHandles();
    const std::lock_guard hold(table.mutex);
    uint32_t handle = 0;
    // Steps past numbers still in use. After 0xFFFFFFFF the counter goes back to 1, so a
    // long-lived stream keeps its handle and 0 is not given out.
    do {
        handle = table.nextHandle;
        table.nextHandle = table.nextHandle == 0xFFFF'FFFF ? 1 : table.nextHandle + 1;
    } while (handle == 0 || table.streams.contains(handle));
    table.streams.emplace(handle, stream);
    logLine(fmt::format("  -> handle=0x{:x}", handle));
    setReturn(*ctx, handle);
}

void fclose(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = argU32(*ctx, 0);
    // Closing handle 0 counts as success and prints nothing, unlike an unknown non-zero handle,
    // which gives -1.
    if (handle == 0) {
        setReturn(*ctx, 0);
        return;
    }
    StdioHandleTable& table = stdioHandles();
    const std::lock_guard hold(table.mutex);
    const auto it = table.streams.find(handle);
    if (it == table.streams.end()) {
        printErrorLine("ps2_stub fclose error: Invalid file handle 0x{:x}", handle);
        setReturn(*ctx, -1);
        return;
    }
    // The entry is erased whatever the host close returns, because the stream may not be used
    // after fclose even when it fails. Holding the lock keeps a lookup from finding the stream in
    // between.
    const int result = std::fclose(it->second);
    table.streams.erase(it);
    setReturn(*ctx, result);
}

void fread(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    transferElements(rdram, ctx, false);
}

void fwrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    transferElements(rdram, ctx, true);
}

void fprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t handle = argU32(*ctx, 0), formatAddress = argU32(*ctx, 1);
    std::FILE* stream = lookupStdioHandle(handle);
    if (!stream || formatAddress == 0) {
        printErrorLine(
            "fprintf error: Invalid file handle or format address. Handle: 0x{:x} (file valid: {}), Format: "
            "0x{:x}",
            handle, flag(stream != nullptr), formatAddress);
        setReturn(*ctx, -1);
        return;
    }
    PS2Memory* memory = runtimeMemory(runtime);
    const std::string format = readGuestCString(rdram, memory, formatAddress, kFormatStringLimit);
    // The handle and the format take the first two argument places, so the variable arguments
    // start at index 2; those on the stack are taken from sp + 16.
    GuestRegisterArgs args{rdram, ctx, memory, ctx->gpr[kGprSp].u32[0] + kStackArgumentOffset, 2};
    const std::string text = formatGuestPrintf(format, args, {rdram, memory});
    // The finished text goes through "%s" so that a '%' produced by the formatting is not
    // interpreted a second time. Output stops at the first NUL in the text.
    setReturn(*ctx, std::fprintf(stream, "%s", text.c_str()));
}

void vfprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t target = argU32(*ctx, 0), formatAddress = argU32(*ctx, 1);
    // The handle table is asked first; only a target that is not an open handle is tried as the
    // address of a guest string stream record.
    std::FILE* stream = lookupStdioHandle(target);
    const auto report = [&] {
        printErrorLine(
            "vfprintf error: Invalid file handle or format address. Handle: 0x{:x} (file valid: {}), Format: "
            "0x{:x}",
            target, flag(stream != nullptr), formatAddress);
        setReturn(*ctx, -1);
    };
    if (formatAddress == 0) return report();
    PS2Memory* memory = runtimeMemory(runtime);
    const std::string format = readGuestCString(rdram, memory, formatAddress, kFormatStringLimit);
    GuestVaCursor args{rdram, memory, argU32(*ctx, 2)};
    const std::string text = formatGuestPrintfVa(format, args, {rdram, memory});
    const int32_t result =
        stream ? std::fprintf(stream, "%s", text.c_str()) : writeStringStream(rdram, memory, target, text);
    // Covers a failed host write as well as a target that is neither an open handle nor a usable
    // string stream.
    if (result < 0) return report();
    setReturn(*ctx, result);
}

namespace {

// The stream of an fopen handle; null, with "<operation> error: Invalid file handle" reported and v0 = -1, for a
// handle that is not open.
std::FILE* openStreamOrReport(const char* operation, uint32_t handle, R5900Context& ctx) {
    std::FILE* stream = lookupStdioHandle(handle);
    if (!stream) {
        printErrorLine("{} error: Invalid file handle 0x{:x}", operation, handle);
        setReturn(ctx, -1);
    }
    return stream;
}

}  // namespace

void fseek(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = argU32(*ctx, 0);
    const uint32_t whence = argU32(*ctx, 2);
    std::FILE* stream = openStreamOrReport("fseek", handle, *ctx);
    if (!stream) return;
    // The comparison is unsigned, so a guest value of -1 is refused too and the index into
    // kOrigins stays within 0 to 2.
    if (whence > 2) {
        printErrorLine("fseek error: Invalid whence value: {}", static_cast<int32_t>(whence));
        setReturn(*ctx, -1);
        return;
    }
    static constexpr int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    setReturn(*ctx, std::fseek(stream, argS32(*ctx, 1), kOrigins[whence]));
}

void ftell(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = argU32(*ctx, 0);
    std::FILE* stream = openStreamOrReport("ftell", handle, *ctx);
    if (!stream) return;
    const long position = std::ftell(stream);
    setReturn(*ctx, position < 0 ? -1 : static_cast<int32_t>(position));
}

void fflush(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t handle = argU32(*ctx, 0);
    // Handle 0 follows C's fflush(NULL): it flushes every open host output stream, including those
    // outside the handle table.
    if (handle == 0) {
        setReturn(*ctx, std::fflush(nullptr));
        return;
    }
    std::FILE* stream = openStreamOrReport("fflush", handle, *ctx);
    if (!stream) return;
    setReturn(*ctx, std::fflush(stream));
}

}  // namespace ps2_stubs
