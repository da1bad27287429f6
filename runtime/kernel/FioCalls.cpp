// The EE kernel's file calls over the guest file layer: descriptors of the runtime's guest file table,
// paths through the one guest-path resolver, and the capture of "VAGp" sound banks read through
// fioRead, handed to the sound player when their descriptor closes.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/iop/GuestFileTable.h"
#include "runtime/iop/GuestPaths.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"
#include "runtime/kernel/SifCalls.h"

namespace fs = std::filesystem;

namespace ps2_syscalls {
namespace {

// Serves the guest's open, close, read, write, seek, folder, remove and stat calls. Guest
// addresses are translated and checked first, then the work goes to the runtime's guest file table
// or to a host path resolved under the current roots, and the result lands in v0, with -1 for
// failures found here. Reads also feed a side channel: a chunk that starts with a sound-bank tag
// opens a capture record for its descriptor, later reads add to it, and a successful close
// registers the collected bytes as a sample and drops the record.
constexpr uint32_t kPathLimit = 4096;  // bytes of a guest path read at most
constexpr size_t kVagCaptureLimit = 0x100'0000;
constexpr size_t kVagHeaderBytes = 48;
// 2^31, the first position that a signed 32-bit return value cannot hold.
constexpr int64_t kFirstPositionPast32Bits = 0x8000'0000;
constexpr size_t kGuestStatBytes = 40;
constexpr uint32_t kStatModeDirectory = 0x20;
constexpr uint32_t kStatModeFile = 0x10;
constexpr uint32_t kStatModeReadOnly = 5;
constexpr uint32_t kStatModeReadWrite = 7;

// What has been read through one descriptor. The guest address is that of the first chunk and
// stays the same while later chunks are added.
struct VagCapture {
    std::vector<uint8_t> bytes;
    uint32_t guestAddress = 0;
};

// Records are keyed by descriptor. The mutex covers the map and the bytes inside its records, so
// hold it for as long as a record is in use.
struct VagReadCapture {
    std::mutex mutex;
    std::unordered_map<int32_t, VagCapture> records;
};

// The local static is built on the first call, and fioRead and fioClose share that one instance.
VagReadCapture& vagReadCapture() {
    static VagReadCapture capture;
    return capture;
}

// Reads four bytes, so callers must check the length first. The tag is accepted in both byte
// orders.
bool hasVagTag(const uint8_t* bytes) {
    return std::memcmp(bytes, "VAGp", 4) == 0 || std::memcmp(bytes, "pGAV", 4) == 0;
}

// The runtime's roots for one call.
orun::iop::HostPathRoots currentRoots() {
    const HostPaths& paths = hostPaths();
    return {paths.hostRoot, paths.discRoot, paths.memoryCardFolder};
}

// The system's text for a failed file-system step (a step that did nothing without saying why
// counts as "not found").
std::string systemText(const std::error_code& ec) {
    return ec ? ec.message() : std::generic_category().message(ENOENT);
}

// Written by length, so braces or percent signs in a path are not taken as formatting, and flushed
// so the line shows at once.
void logSuccessLine(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    appendLogHistory(text);
}

}  // namespace

// Fails when rdram is null or the first byte does not translate. After that, a zero byte, an
// untranslatable address or the 4096-byte limit ends the path, and the part read so far still
// counts as success; an empty path does too.
bool readGuestPath(uint8_t* rdram, uint32_t address, std::string& out) {
    out.clear();
    if (!rdram || !guestToHostPointer(rdram, address)) return false;
    for (uint32_t i = 0; i < kPathLimit; ++i) {
        const uint8_t* byte = guestToHostPointer(rdram, address + i);
        if (!byte || *byte == 0) break;
        out.push_back(static_cast<char>(*byte));
    }
    return true;
}

// Fills eight bytes in the host's local time: a zero byte, second, minute, hour, day, month from 1
// to 12, and the year in two bytes, low byte first. A time that cannot be converted leaves all
// eight at zero.
void toGuestStatTime(int64_t seconds, uint8_t out[8]) {
    std::memset(out, 0, 8);
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&time, &local)) return;
    out[1] = static_cast<uint8_t>(local.tm_sec);
    out[2] = static_cast<uint8_t>(local.tm_min);
    out[3] = static_cast<uint8_t>(local.tm_hour);
    out[4] = static_cast<uint8_t>(local.tm_mday);
    out[5] = static_cast<uint8_t>(local.tm_mon + 1);
    // tm_year counts from 1900, so 124 becomes 2024 = 0x7E8, stored as 0xE8 then 0x07.
    const uint16_t year = static_cast<uint16_t>(local.tm_year + 1900);
    out[6] = static_cast<uint8_t>(year & 0xFF);
    out[7] = static_cast<uint8_t>(year >> 8);
}

namespace {

// The path argument a0 of a file call; false, with the call's error line reported and v0 = -1, when its first
// byte does not translate.
bool pathArgument(const char* error, uint8_t* rdram, R5900Context& ctx, std::string& path) {
    if (readGuestPath(rdram, argU32(ctx, 0), path)) return true;
    printErrorLine("{}", error);
    setReturn(ctx, -1);
    return false;
}

}  // namespace

// The path is read before the runtime is tested, so a bad address gets its error line in either
// case. The file table's own return value is passed on unchanged.
void fioOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    std::string path;
    if (!pathArgument("fioOpen error: Invalid path address", rdram, *ctx, path)) return;
    if (!runtime) {
        setReturn(*ctx, -1);
        return;
    }
    setReturn(*ctx, runtime->guestFiles().open(path, argU32(*ctx, 1), currentRoots(), runtime->rom0Files()));
}

void fioClose(uint8_t*, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    const int32_t fd = argS32(*ctx, 0);
    // The close comes first: if it fails, nothing is registered and the capture record stays.
    if (!runtime || runtime->guestFiles().close(fd) < 0) {
        setReturn(*ctx, -1);
        return;
    }
    VagReadCapture& capture = vagReadCapture();
    {
        const std::lock_guard hold(capture.mutex);
        if (const auto it = capture.records.find(fd); it != capture.records.end()) {
            const VagCapture& record = it->second;
            // Size and tag are tested here because a record can be empty or shorter than a header.
            // registerVagSample gets a pointer into the record, so the erase must follow it. The
            // erase also keeps a later file with the same descriptor number from adding to old
            // bytes.
            if (record.bytes.size() >= kVagHeaderBytes && hasVagTag(record.bytes.data()))
                runtime->registerVagSample(record.bytes.data(), static_cast<uint32_t>(record.bytes.size()),
                                           record.guestAddress);
            capture.records.erase(it);
        }
    }
    setReturn(*ctx, 0);
}

void fioRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    const int32_t fd = argS32(*ctx, 0);
    const uint32_t buffer = argU32(*ctx, 1);
    const uint32_t count = argU32(*ctx, 2);
    // The whole buffer must lie in the memory its address falls in.
    uint8_t* host = guestRangePointer(rdram, buffer, count == 0 ? 1 : count);
    if (!host) {
        printErrorLine("fioRead error: Invalid buffer address for fd {}", fd);
        setReturn(*ctx, -1);
        return;
    }
    if (!runtime) {
        printErrorLine("fioRead error: Invalid file descriptor {}", fd);
        setReturn(*ctx, -1);
        return;
    }
    // A zero count still needed a valid address, tested above as a one-byte range. It returns
    // here, before the file table and the capture are touched.
    if (count == 0) {
        setReturn(*ctx, 0);
        return;
    }
    const int64_t n = runtime->guestFiles().read(fd, host, count);
    if (n < 0) {
        setReturn(*ctx, -1);
        return;
    }
    VagReadCapture& capture = vagReadCapture();
    {
        const std::lock_guard hold(capture.mutex);
        const size_t got = static_cast<size_t>(n);
        // Once a record exists, later chunks are appended whatever they start with. A chunk that
        // would take the record past 0x1000000 bytes (16 MiB) is left out whole, not cut.
        if (const auto it = capture.records.find(fd); it != capture.records.end()) {
            if (it->second.bytes.size() + got <= kVagCaptureLimit)
                it->second.bytes.insert(it->second.bytes.end(), host, host + got);
        } else if (got >= 4 && hasVagTag(host)) {
            // operator[] creates the record even when the first chunk is over the limit. It then
            // starts out empty, and the size test in fioClose guards against registering it that
            // way.
            VagCapture& record = capture.records[fd];
            record.guestAddress = buffer;
            if (got <= kVagCaptureLimit) record.bytes.assign(host, host + got);
        }
    }
    setReturn(*ctx, static_cast<int32_t>(n));
}

// As in fioRead, a zero count still needs an address that translates. Failures return -1 without
// an error line.
void fioWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    const uint32_t count = argU32(*ctx, 2);
    const uint8_t* host = guestRangePointer(rdram, argU32(*ctx, 1), count == 0 ? 1 : count);
    if (!host || !runtime) {
        setReturn(*ctx, -1);
        return;
    }
    if (count == 0) {
        setReturn(*ctx, 0);
        return;
    }
    const int64_t n = runtime->guestFiles().write(argS32(*ctx, 0), host, count);
    setReturn(*ctx, n < 0 ? -1 : static_cast<int32_t>(n));
}

void fioLseek(uint8_t*, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    const int32_t fd = argS32(*ctx, 0);
    const int32_t whence = argS32(*ctx, 2);
    if (!runtime) {
        printErrorLine("fioLseek error: Invalid file descriptor {}", fd);
        setReturn(*ctx, -1);
        return;
    }
    // Rejected here with its own message, so the file table sees just 0, 1 or 2.
    if (whence < 0 || whence > 2) {
        printErrorLine("fioLseek error: Invalid whence value {} for fd {}", whence, fd);
        setReturn(*ctx, -1);
        return;
    }
    const int64_t position = runtime->guestFiles().seek(fd, argS32(*ctx, 1), whence);
    if (position < 0) {
        setReturn(*ctx, -1);
        return;
    }
    // 0x7FFFFFFF still fits; 0x80000000 would turn negative in v0 and look like an error code, so
    // the guest gets a plain -1.
    if (position >= kFirstPositionPast32Bits) {
        printErrorLine("fioLseek warning: New position exceeds 32-bit for fd {}", fd);
        setReturn(*ctx, -1);
        return;
    }
    setReturn(*ctx, static_cast<int32_t>(position));
}

void fioMkdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    std::string path;
    if (!pathArgument("fioMkdir error: Invalid path address", rdram, *ctx, path)) return;
    fs::path host;
    if (!runtime || !orun::iop::resolveHostPath(path, currentRoots(), host)) {
        printErrorLine("fioMkdir error: Failed to translate path '{}'", path);
        setReturn(*ctx, -1);
        return;
    }
    std::error_code ec;
    // Creates one level, so a missing parent folder is an error. For a folder that already exists,
    // create_directory returns false but leaves ec clear; as ec alone decides here, the guest gets
    // 0.
    fs::create_directory(host, ec);
    if (ec) {
        printErrorLine("fioMkdir error: create_directory failed for '{}': {}", host.string(), ec.message());
        setReturn(*ctx, -1);
        return;
    }
    logSuccessLine(fmt::format("fioMkdir: Created directory '{}'", host.string()));
    setReturn(*ctx, 0);
}

// The answer comes from the stat result alone: 0 for an existing folder, -1 for a file, a path
// that cannot be looked up or an absent runtime.
void fioChdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    std::string path;
    if (!pathArgument("fioChdir error: Invalid path address", rdram, *ctx, path)) return;
    orun::iop::GuestFileStat status;
    const bool isFolder =
        runtime && orun::iop::statGuestPath(path, currentRoots(), runtime->rom0Files(), status) && status.isDirectory;
    setReturn(*ctx, isFolder ? 0 : -1);
}

namespace {

// The message set that tells the two remove calls apart. The last three are format strings checked
// at run time, where a placeholder without an argument throws: translateFailed gets one argument,
// removeFailed two and removed one.
struct RemoveTexts {
    const char* invalidAddress;
    const char* translateFailed;  // "{}" takes the guest path when the text shows it
    const char* removeFailed;
    const char* removed;
};

constexpr RemoveTexts kRmdirTexts{"fioRmdir error: Invalid path address",
                                  "fioRmdir error: Failed to translate path '{}'",
                                  "fioRmdir error: remove failed for '{}': {}", "fioRmdir: Removed directory '{}'"};
// fioRemove passes showPath = false, so the placeholder after "fail" is filled with an empty text
// and the path stays out of the line.
constexpr RemoveTexts kRemoveTexts{"fioRemove error: Invalid path", "fioRemove error: Path translate fail{}",
                                   "fioRemove error: remove failed for '{}': {}", "fioRemove: Removed file '{}'"};

// fioRmdir and fioRemove: one remove that takes a file or an empty folder.
void removeGuestPath(uint8_t* rdram, R5900Context* ctx, SifRuntime* runtime, const RemoveTexts& texts, bool showPath) {
    std::string path;
    if (!pathArgument(texts.invalidAddress, rdram, *ctx, path)) return;
    fs::path host;
    if (!runtime || !orun::iop::resolveHostPath(path, currentRoots(), host, orun::iop::GuestPathUse::Change)) {
        printErrorLine("{}", fmt::format(fmt::runtime(texts.translateFailed), showPath ? path : ""));
        setReturn(*ctx, -1);
        return;
    }
    std::error_code ec;
    // fs::remove returns false with a clear ec when nothing was there, so both results are tested,
    // and systemText then supplies the "not found" text. A folder that still has entries sets ec.
    if (!fs::remove(host, ec) || ec) {
        printErrorLine("{}", fmt::format(fmt::runtime(texts.removeFailed), host.string(), systemText(ec)));
        setReturn(*ctx, -1);
        return;
    }
    logSuccessLine(fmt::format(fmt::runtime(texts.removed), host.string()));
    setReturn(*ctx, 0);
}

}  // namespace

void fioRmdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    removeGuestPath(rdram, ctx, sifRuntime(runtime), kRmdirTexts, true);
}

void fioRemove(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    removeGuestPath(rdram, ctx, sifRuntime(runtime), kRemoveTexts, false);
}

// The buffer must hold the full 40 bytes. The record is built locally and copied over once
// complete, so a failed lookup leaves the guest's buffer as it was.
void fioGetstat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* handle) {
    SifRuntime* const runtime = sifRuntime(handle);
    std::string path;
    if (!pathArgument("fioGetstat error: Invalid path addr", rdram, *ctx, path)) return;
    uint8_t* buffer = guestRangePointer(rdram, argU32(*ctx, 1), kGuestStatBytes);
    if (!buffer) {
        printErrorLine("fioGetstat error: Invalid buffer addr");
        setReturn(*ctx, -1);
        return;
    }
    orun::iop::GuestFileStat status;
    if (!runtime || !orun::iop::statGuestPath(path, currentRoots(), runtime->rom0Files(), status)) {
        setReturn(*ctx, -1);
        return;
    }
    uint8_t record[kGuestStatBytes] = {};
    // Type and access bits combined: a writable file gives 0x10 | 7 = 0x17, a read-only folder
    // 0x20 | 5 = 0x25.
    const uint32_t mode = (status.isDirectory ? kStatModeDirectory : kStatModeFile) |
                          (status.readOnly ? kStatModeReadOnly : kStatModeReadWrite);
    // The 64-bit size is split between offsets 8 and 36: 0x100000010 stores 0x10 in the first and
    // 1 in the second. The word at offset 4 stays zero.
    const uint64_t size = static_cast<uint64_t>(status.size);
    storeWord(record + 0, mode);
    storeWord(record + 8, static_cast<uint32_t>(size));
    toGuestStatTime(status.createTime, record + 12);
    toGuestStatTime(status.accessTime, record + 20);
    toGuestStatTime(status.modifyTime, record + 28);
    storeWord(record + 36, static_cast<uint32_t>(size >> 32));
    std::memcpy(buffer, record, kGuestStatBytes);
    setReturn(*ctx, 0);
}

}  // namespace ps2_syscalls
