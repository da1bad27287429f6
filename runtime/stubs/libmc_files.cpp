// libmc: the calls on open card files. An open card file is a C stdio stream on the host file, kept in the
// memory-card state under its descriptor; like every memory-card command each call finishes at once and leaves
// its result for sceMcSync. The state's mutex is held from the descriptor lookup to the end of a transfer.

#include <climits>
#include <cstring>
#include <system_error>

#include "runtime/abi/GuestArgs.h"
#include "runtime/stubs/MemoryCardState.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace fs = std::filesystem;

namespace ps2_stubs {
namespace {

constexpr int32_t kDescriptorAttempts = 65'536;

// Open mode bits of sceMcOpen.
constexpr uint32_t kAccessMask = 0x3, kAccessWrite = 0x2, kAccessReadWrite = 0x3;
constexpr uint32_t kModeAppend = 0x100, kModeCreate = 0x200, kModeTruncate = 0x400;

// The host mode of an open: every stream is binary; a write without create or truncate keeps the contents and
// writes from the start.
const char* hostOpenMode(uint32_t mode, bool exists) {
    const uint32_t access = mode & kAccessMask;
    if (access != kAccessWrite && access != kAccessReadWrite) return "rb";
    const bool update = access == kAccessReadWrite;
    if (mode & kModeAppend) return exists ? (update ? "a+b" : "ab") : (update ? "w+b" : "wb");
    if ((mode & kModeTruncate) || ((mode & kModeCreate) && !exists)) return update ? "w+b" : "wb";
    return "r+b";
}

StdioFile openCardHostFile(const fs::path& host, uint32_t mode, bool exists) {
    return StdioFile(std::fopen(host.c_str(), hostOpenMode(mode, exists)));
}

McOpenFile* findOpenFile(MemoryCardState& state, int32_t descriptor) {
    const auto it = state.openFiles.find(descriptor);
    return it == state.openFiles.end() ? nullptr : &it->second;
}

// The descriptor calls record a result and answer v0 = 0.
template <typename Work>
void descriptorCall(R5900Context* ctx, int32_t command, Work work) {
    MemoryCardState& state = memoryCardState();
    {
        const std::lock_guard hold(state.mutex);
        completeMcCommand(state, command, work(state));
    }
    setReturn(*ctx, 0);
}

// Read or write: at most what lies between the buffer and the end of the memory it is in (RDRAM or the
// scratchpad) is moved, and the count moved is the result.
void transferCall(uint8_t* rdram, R5900Context* ctx, int32_t command, bool writing) {
    const int32_t descriptor = argS32(*ctx, 0);
    const uint32_t buffer = argU32(*ctx, 1);
    const int32_t size = argS32(*ctx, 2);
    uint8_t* host = size > 0 ? guestToHostPointer(rdram, buffer) : nullptr;
    descriptorCall(ctx, command, [&](MemoryCardState& state) {
        if (size <= 0) return 0;
        McOpenFile* open = findOpenFile(state, descriptor);
        if (!open) return kMcResultNoEntry;
        if (!host) return kMcResultRefused;
        const size_t length = std::min<size_t>(static_cast<size_t>(size), guestRegionBytesLeft(buffer));
        std::FILE* file = open->file.get();
        if (!writing) {
            const size_t got = std::fread(host, 1, length, file);
            if (std::ferror(file)) {
                std::clearerr(file);
                return kMcResultRefused;
            }
            return static_cast<int32_t>(got);
        }
        // Input may be followed by output on an update stream only after a positioning call.
        std::fseek(file, 0, SEEK_CUR);
        const size_t put = std::fwrite(host, 1, length, file);
        if (std::ferror(file) || std::fflush(file) != 0) {
            std::clearerr(file);
            return kMcResultRefused;
        }
        return static_cast<int32_t>(put);
    });
}

}  // namespace

void sceMcOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t port = argU32(*ctx, 0), slot = argU32(*ctx, 1);
    const std::string path = readCardString(rdram, argU32(*ctx, 2));
    const uint32_t mode = argU32(*ctx, 3);
    MemoryCardState& state = memoryCardState();
    const auto open = [&]() -> int32_t {
        if (!validMcPortAndSlot(port, slot)) return kMcResultNoEntry;
        if (!state.ports[port].formatted) return kMcResultUnformatted;
        const auto p = static_cast<int32_t>(port);
        const std::string cardPath = resolveCardPath(p, path);
        const fs::path host = cardHostPath(p, cardPath);
        const bool exists = cardEntryExists(host);
        if (cardPath == "/") return kMcResultRefused;
        if (exists && cardEntryIsFolder(p, host)) return kMcResultRefused;
        if (!exists && !(mode & kModeCreate)) return kMcResultNoEntry;
        if (host.empty() || !cardEntryIsFolder(p, host.parent_path())) return kMcResultNoEntry;
        // A full table refuses before the host file is touched, so a refused open creates or truncates nothing.
        if (state.openFiles.size() >= kMcMaxOpenFiles) return kMcResultNoDescriptor;
        StdioFile file = openCardHostFile(host, mode, exists);
        if (!file) return exists ? kMcResultRefused : kMcResultNoEntry;
        for (int32_t attempt = 0; attempt < kDescriptorAttempts; ++attempt) {
            const int32_t candidate = state.nextDescriptor > 0 ? state.nextDescriptor : 1;
            state.nextDescriptor = candidate == INT32_MAX ? 0 : candidate + 1;
            if (state.openFiles.contains(candidate)) continue;
            state.openFiles.emplace(candidate, McOpenFile{std::move(file), p, host});
            return candidate;
        }
        return kMcResultNoDescriptor;
    };
    {
        const std::lock_guard hold(state.mutex);
        completeMcCommand(state, kMcCommandOpen, open());
    }
    setReturn(*ctx, 0);
}

void sceMcClose(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t descriptor = argS32(*ctx, 0);
    descriptorCall(ctx, kMcCommandClose, [descriptor](MemoryCardState& state) {
        const auto it = state.openFiles.find(descriptor);
        if (it == state.openFiles.end()) return kMcResultNoEntry;
        std::FILE* file = it->second.file.release();
        state.openFiles.erase(it);
        return std::fclose(file) == 0 ? 0 : kMcResultNoEntry;
    });
}

void sceMcSeek(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t descriptor = argS32(*ctx, 0), offset = argS32(*ctx, 1), origin = argS32(*ctx, 2);
    descriptorCall(ctx, kMcCommandSeek, [&](MemoryCardState& state) {
        McOpenFile* open = findOpenFile(state, descriptor);
        if (!open) return kMcResultNoEntry;
        const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
        if (std::fseek(open->file.get(), offset, whence) != 0) return kMcResultRefused;
        const long position = std::ftell(open->file.get());
        return position < 0 || position > INT32_MAX ? kMcResultRefused : static_cast<int32_t>(position);
    });
}

void sceMcRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    transferCall(rdram, ctx, kMcCommandRead, false);
}

void sceMcWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    transferCall(rdram, ctx, kMcCommandWrite, true);
}

void sceMcFlush(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const int32_t descriptor = argS32(*ctx, 0);
    descriptorCall(ctx, kMcCommandFlush, [descriptor](MemoryCardState& state) {
        McOpenFile* open = findOpenFile(state, descriptor);
        if (!open) return kMcResultNoEntry;
        return std::fflush(open->file.get()) == 0 ? 0 : kMcResultRefused;
    });
}

}  // namespace ps2_stubs
