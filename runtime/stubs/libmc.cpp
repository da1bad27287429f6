// libmc: memory cards on host folders, and the state the game's calls and the IOP's memory-card server share.
//
// The card folders are not reached here yet: every call records its command id with the result -5 (the host
// refused the operation), so the game sees a card it cannot use.

#include <array>
#include <mutex>

#include "runtime/abi/GuestArgs.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {

namespace {

constexpr int32_t kResultRefused = -5;

struct MemoryCardState {
    std::mutex mutex;
    int32_t nextDescriptor = 1;
    int32_t lastCommand = 0;
    bool resultPending = false;
    int32_t lastResult = 0;
    int32_t fileSelectCursor = 0;  // not guarded by the mutex
};

MemoryCardState& memoryCardState() {
    static MemoryCardState state;
    return state;
}

// Command ids of lastCommand (sceMcInit has none).
enum McCommand : int32_t {
    kMcInit = 0,
    kMcGetInfo = 1,
    kMcOpen = 2,
    kMcClose = 3,
    kMcSeek = 4,
    kMcRead = 5,
    kMcWrite = 6,
    kMcFlush = 10,
    kMcMkdir = 11,
    kMcChdir = 12,
    kMcGetDir = 13,
    kMcSetFileInfo = 14,
    kMcDelete = 15,
    kMcFormat = 16,
    kMcUnformat = 17,
};

void refuse(R5900Context* ctx, int32_t command) {
    MemoryCardState& state = memoryCardState();
    {
        const std::lock_guard hold(state.mutex);
        state.lastCommand = command;
        state.lastResult = kResultRefused;
        state.resultPending = true;
    }
    setReturn(*ctx, 0);
}

}  // namespace

void sceMcInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcInit);
}
void sceMcGetInfo(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcGetInfo);
}
void sceMcOpen(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcOpen);
}
void sceMcClose(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcClose);
}
void sceMcSeek(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcSeek);
}
void sceMcRead(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcRead);
}
void sceMcWrite(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcWrite);
}
void sceMcFlush(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcFlush);
}
void sceMcChdir(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcChdir);
}
void sceMcGetDir(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcGetDir);
}
void sceMcSetFileInfo(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcSetFileInfo);
}
void sceMcDelete(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcDelete);
}
void sceMcFormat(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcFormat);
}
void sceMcUnformat(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcUnformat);
}
void sceMcMkdir(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    refuse(ctx, kMcMkdir);
}

RecompiledFunction memoryCardCall(int32_t type) {
    static constexpr std::array<RecompiledFunction, 15> kByType = {
        sceMcInit,  sceMcGetInfo, sceMcOpen,        sceMcClose,  sceMcSeek,   sceMcRead,     sceMcWrite, sceMcFlush,
        sceMcChdir, sceMcGetDir,  sceMcSetFileInfo, sceMcDelete, sceMcFormat, sceMcUnformat, sceMcMkdir};
    return type >= 0 && static_cast<size_t>(type) < kByType.size() ? kByType[static_cast<size_t>(type)] : nullptr;
}

MemoryCardSnapshot snapshotMemoryCardState() {
    MemoryCardState& state = memoryCardState();
    const std::lock_guard hold(state.mutex);
    return {state.nextDescriptor, state.lastCommand, state.lastResult, state.fileSelectCursor};
}

}  // namespace ps2_stubs
