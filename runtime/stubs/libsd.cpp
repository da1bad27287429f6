// libsd's remote calls, answered on the EE side without the IOP: block transfers count as finished at once, and
// a looping transfer (a sound-memory buffer played in a loop and reported by halves) is a play position that
// moves on by 1024 bytes each time the game asks where it is. Nothing reaches sound memory.

#include <mutex>

#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {

namespace {

// Each sceSdRemote call gathers its arguments from registers and stack, then remoteCommand reads
// or changes the per-channel state under one mutex, and the result goes back through setReturn. A
// loop start records the buffer, status queries move its position and report it, and a stop
// reports the last position and clears it.
constexpr uint32_t kCommandBlockTransfer = 0x80D0;
constexpr uint32_t kCommandLoopTransfer = 0x80E0;
constexpr uint32_t kCommandBlockStatus = 0x80F0;
constexpr uint32_t kCommandLoopStatus = 0x8100;

constexpr uint32_t kModeStopMask = 3, kModeStop = 2;
constexpr uint32_t kModeNoResult = 1u << 3;    // a block transfer answers 0 instead of its start address
constexpr uint32_t kModeHalfReport = 1u << 4;  // reports carry the second-half flag

constexpr uint32_t kSoundAddressMask = 0xFF'FFFF;
constexpr uint32_t kSecondHalf = 1u << 24;
constexpr uint32_t kLoopStep = 1024;
constexpr uint32_t kGuestRamMask = 0x1FF'FFFF;

struct SdLoopTransfer {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t position = 0;
    bool active = false;
    bool halfReport = false;
};

// Indexed by channel, 0 or 1. The mutex guards both arrays.
struct SdRemoteState {
    std::mutex mutex;
    uint8_t blockStatus[2] = {1, 1};
    SdLoopTransfer loop[2];
};

SdRemoteState& sdRemoteState() {
    static SdRemoteState state;
    return state;
}

// The caller holds the mutex. Fields are reset one by one because a std::mutex cannot be assigned.
void resetLocked(SdRemoteState& state) {
    for (int c = 0; c < 2; ++c) {
        state.blockStatus[c] = 1;
        state.loop[c] = {};
    }
}

uint32_t positionReport(const SdLoopTransfer& loop) {
    uint32_t report = (loop.base + loop.position) & kSoundAddressMask;
    // Half of a 1-byte buffer is 0, which position 0 would already reach, hence the zero test.
    // With base 0x5000, size 0x1000 and position 0x800 the report is 0x1005800.
    if (loop.halfReport && loop.size / 2 != 0 && loop.position >= loop.size / 2) report |= kSecondHalf;
    return report;
}

// The stack word at sp + offset, each byte's address masked into guest RAM.
uint32_t stackWord(const uint8_t* rdram, const R5900Context& ctx, uint32_t offset) {
    if (rdram == nullptr) return 0;
    const uint32_t address = ctx.gpr[kGprSp].u32[0] + offset;
    uint32_t word = 0;
    // Built low byte first; masking each byte lets a word that straddles the end of RAM wrap to
    // its start.
    for (uint32_t i = 0; i < 4; ++i) word |= uint32_t{rdram[(address + i) & kGuestRamMask]} << (8 * i);
    return word;
}

int32_t remoteCommand(SdRemoteState& state, uint32_t command, uint32_t channel, uint32_t mode, uint32_t address,
                      uint32_t size, uint32_t start) {
    SdLoopTransfer& loop = state.loop[channel];
    switch (command) {
        case kCommandBlockTransfer:
            state.blockStatus[channel] = 1;
            return (mode & kModeNoResult) ? 0 : static_cast<int32_t>(start);
        case kCommandLoopTransfer: {
            if ((mode & kModeStopMask) == kModeStop) {
                // Taken before the clear, which would zero the base and position it is built from.
                const uint32_t report = positionReport(loop);
                loop = {};
                return static_cast<int32_t>(report);
            }
            // A refused start leaves the channel's earlier loop as it was.
            if (address == 0 || size == 0) return -1;
            loop.base = address & kSoundAddressMask;
            loop.size = size;
            loop.active = true;
            loop.halfReport = (mode & kModeHalfReport) != 0;
            const uint32_t first = (start != 0 ? start : address) & kSoundAddressMask;
            // The difference wraps within 24 bits: base 0xFFFF00 and start 0x100 give offset
            // 0x200. A start outside the buffer falls back to position 0.
            const uint32_t offset = (first - loop.base) & kSoundAddressMask;
            loop.position = offset < loop.size ? offset : 0;
            return 0;
        }
        case kCommandBlockStatus:
            return state.blockStatus[channel] != 0 ? 1 : 0;
        case kCommandLoopStatus:
            // Moves first, then reports, so the first query after a start at 0 in a 4096-byte
            // buffer gives 1024 and the fourth wraps to 0. An inactive channel stays put.
            if (loop.active && loop.size != 0) loop.position = (loop.position + kLoopStep) % loop.size;
            return static_cast<int32_t>(positionReport(loop));
        default:
            return 0;
    }
}

}  // namespace

std::mutex& sdRemoteStateMutex() {
    return sdRemoteState().mutex;
}

// Takes no lock itself: the mutex is not recursive, so a caller can hold sdRemoteStateMutex()
// across this call.
void resetSdRemoteState() {
    resetLocked(sdRemoteState());
}

void sceSdRemote(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t stackAddress = stackWord(rdram, *ctx, 16);
    const uint32_t stackSize = stackWord(rdram, *ctx, 20);
    const uint32_t stackStart = stackWord(rdram, *ctx, 24);
    // A zero register argument counts as absent and the stack word takes its place; the same goes
    // for size and start.
    const uint32_t address = argU32(*ctx, 4) != 0 ? argU32(*ctx, 4) : stackAddress;
    const uint32_t size = argU32(*ctx, 5) != 0 ? argU32(*ctx, 5) : stackSize;
    const uint32_t start = argU32(*ctx, 6) != 0 ? argU32(*ctx, 6) : stackStart;

    SdRemoteState& state = sdRemoteState();
    int32_t result;
    {
        std::lock_guard lock(state.mutex);
        // The mask keeps the channel inside the two-element arrays.
        result = remoteCommand(state, argU32(*ctx, 1), argU32(*ctx, 2) & 1, argU32(*ctx, 3), address, size, start);
    }
    setReturn(*ctx, result);
}

void sceSdRemoteInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    SdRemoteState& state = sdRemoteState();
    {
        std::lock_guard lock(state.mutex);
        resetLocked(state);
    }
    setReturn(*ctx, 0);
}

}  // namespace ps2_stubs
