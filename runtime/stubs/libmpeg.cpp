// libmpeg: the game's MPEG records and their work blocks, the program-stream demultiplexer feeding the game's
// stream callbacks as queued guest calls, the end of a movie with its CD stream, and black pictures in place of
// decoded ones; and sceIpuInit, which programs the IPU's matrices and colour table from the game's data.

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/stubs/MpegState.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

constexpr int32_t kWaitKey = 1;
// Must stay negative: a waiting sceMpegGetPicture tells by the sign of v0 that it has to give up
// instead of running again.
constexpr int32_t kDeletedWhileWaiting = -425;
// The words up to 0x114 of a work area are its header; the space handed on to the game's library
// data starts behind them.
constexpr uint32_t kWorkHeader = 0x118;
constexpr uint32_t kWorkBlockBytes = 0x600;
constexpr uint32_t kCallbackRecordBytes = 32;
// Zero colour with 0x80 in the alpha byte, which the GS takes as fully opaque.
constexpr uint32_t kBlackPixel = 0x80000000;
constexpr uint32_t kDefaultWidth = 320, kDefaultHeight = 240;
constexpr uint32_t kMacroblockBytes = 64;  // one 16-pixel unit of a macroblock column

// The game's libmpeg data at fixed RDRAM addresses.
constexpr uint32_t kCurrentRecordWord = 0x1717BC;
constexpr uint32_t kPointerTable = 0x171800;
constexpr uint32_t kPointerTableValues[] = {0x171A50, 0x171C58, 0x171CC0, 0x171D28, 0x171D90,
                                            0x171AB8, 0x171B20, 0x171B88, 0x171BF0};
constexpr uint32_t kResetWord = 0x171904;
// Six of the nine words of kPointerTable, those with the indices 0, 3, 6, 1, 4 and 7, so
// sceMpegCreate fills them.
constexpr uint32_t kRefBuffSlots[] = {0x171800, 0x17180C, 0x171818, 0x171804, 0x171810, 0x17181C};
constexpr uint32_t kIpuTables = 0x1721E0;

// Stream callbacks are queued with the kind number 3, which they share with SIF completions.
constexpr auto kStreamCallbackKind = EeInvocationFrame::Kind::SifCompletion;

constexpr uint32_t kIpuCommand = 0x10002000, kIpuControl = 0x10002010, kIpuInputFifo = 0x10007010;

// A write to an address outside guest memory is dropped without a sign to the caller.
void writeGuestWord32(uint8_t* rdram, uint32_t address, uint32_t value) {
    if (uint8_t* host = guestRangePointer(rdram, address, 4)) storeWord(host, value);
}
void writeGuestWord64(uint8_t* rdram, uint32_t address, uint64_t value) {
    // The halves are written separately, low word first, and each is checked against guest memory
    // by itself.
    writeGuestWord32(rdram, address, static_cast<uint32_t>(value));
    writeGuestWord32(rdram, address + 4, static_cast<uint32_t>(value >> 32));
}
// On failure out keeps its value; callers set it beforehand to what they want in that case.
bool readGuestWord32(uint8_t* rdram, uint32_t address, uint32_t& out) {
    const uint8_t* host = guestRangePointer(rdram, address, 4);
    if (host == nullptr) return false;
    out = loadWord(host);
    return true;
}
// There is no range check, so the offset must be one of the fixed RDRAM addresses above.
void writeFixedWord(uint8_t* rdram, uint32_t offset, uint32_t value) {
    if (rdram) storeWord(rdram + offset, value);
}

EeScheduler* mpegScheduler(PS2Runtime* runtime) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    return sdk ? sdk->scheduler() : nullptr;
}

// Does nothing without a scheduler. The calls in this file come here after releasing the state's
// lock, since a woken sceMpegGetPicture takes it again.
void wakeWaiters(PS2Runtime* runtime, uint32_t record, int32_t result) {
    if (EeScheduler* scheduler = mpegScheduler(runtime)) scheduler->wakeKeyedWaiters(kWaitKey, record, result);
}

// Creates the stream on first use, so a call with a record that never went through sceMpegCreate
// works on defaults instead of failing. The caller holds the lock, also for as long as it uses the
// reference.
MpegStreamState& streamOf(MpegState& state, uint32_t record) {
    return state.streams.try_emplace(record, makeDefaultMpegStreamState(state)).first->second;
}

// The stream's defaults, keeping its picture size and decode mode.
MpegStreamState freshKeepingPicture(const MpegState& state, const MpegStreamState& old) {
    // The fresh stream carries the state's present generation, so a caller that raises the
    // generation must do so first.
    MpegStreamState fresh = makeDefaultMpegStreamState(state);
    fresh.width = old.width;
    fresh.height = old.height;
    fresh.decodeMode = old.decodeMode;
    return fresh;
}

// Ends every stream that had data and lists every record. Under the lock.
std::vector<uint32_t> finishAllMpegStreams(MpegState& state) {
    // Clearing this keeps finishDemuxCall from ending the same movie again on its next call.
    state.cdStreamAtEnd = false;
    // From here on sceMpegGetPicture no longer waits, whichever record it is given.
    state.inputFinished = true;
    std::vector<uint32_t> keys;
    for (auto& [record, stream] : state.streams) {
        keys.push_back(record);
        // A stream that never had data is listed for waking but not marked as ended, so
        // sceMpegIsEnd keeps answering 0 for it.
        if (stream.dataSeen && !stream.ended) {
            flushDemux(state, record, stream);
            stream.ended = true;
            // sceMpegIsEnd compares this number with the state's, so the end counts only until the
            // next restart.
            stream.generation = state.generation;
        }
    }
    return keys;
}

// Feeds a guest range in pieces that end at the 32 MiB boundaries of its address; the bytes fed.
template <typename Feed>
uint32_t feedGuestRange(uint8_t* rdram, uint32_t address, uint32_t size, Feed&& feed) {
    // Each piece is contiguous in host memory. A range of 0x40 bytes at 0x01FFFFF0 is fed as 0x10
    // bytes and then 0x30 bytes at 0x02000000. The result is smaller than size when the range
    // leaves guest memory, and the callers report it to the game as it is.
    uint32_t fed = 0;
    while (fed < size) {
        const uint32_t at = address + fed;
        const uint32_t piece = std::min(size - fed, kRdramSize - (at & (kRdramSize - 1)));
        // The piece may still run past the end of a smaller memory, so it is cut to the bytes that
        // exist there.
        const uint32_t inMemory = guestBytesInItsMemory(at, piece);
        const uint8_t* host = guestToHostPointer(rdram, at);
        if (host == nullptr || inMemory == 0) break;
        feed(host, inMemory, at);
        fed += inMemory;
        if (inMemory < piece) break;  // the end of the scratchpad: nothing follows it
    }
    return fed;
}

void dispatchEvents(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                    const std::vector<MpegStreamCallbackEvent>& events) {
    // The order is that of the stream's data, then that of the event's own callback list. As that
    // list travels with the event, the state's map is not read and no lock is needed.
    for (const MpegStreamCallbackEvent& event : events)
        for (const MpegRegisteredCallback& callback : event.callbacks)
            dispatchGuestStreamCallback(rdram, ctx, runtime, event, callback);
}

// The demux calls' common end: count the bytes, end the movie once the CD stream's bytes are all consumed, wake
// the waiters and queue the callbacks.
void finishDemuxCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t record, uint32_t consumed,
                     std::vector<MpegStreamCallbackEvent>& events, std::unique_lock<std::mutex>& lock) {
    // The lock arrives held and is released here, before anything is woken or queued.
    MpegState& state = mpegState();
    state.demuxedBytes += consumed;
    std::vector<uint32_t> finished;
    bool ran = false;
    // With 0x10000 stream bytes and 0xF800 already counted, a call that consumes 0x800 reaches the
    // total and ends the movie. The total is trusted only once cdStreamAtEnd is set, because the
    // stream may still grow before that.
    if (state.cdStreamAtEnd && state.demuxedBytes >= state.cdStreamBytes) {
        finished = finishAllMpegStreams(state);
        ran = true;
    }
    lock.unlock();
    if (ran) {
        // The calling record is woken first and skipped in the loop below, so it is not woken
        // twice.
        wakeWaiters(runtime, record, 0);
        for (const uint32_t key : finished)
            if (key != record) wakeWaiters(runtime, key, 0);
    }
    dispatchEvents(rdram, ctx, runtime, events);
    setReturn(*ctx, static_cast<int32_t>(consumed));
}

// The order of the writes matters: the input FIFO must already hold the data that a SETIQ or SETVQ
// command consumes, and the commands take it in the order it was pushed.
void ipuInitSequence(SdkRuntime& sdk, uint8_t* rdram, R5900Context* ctx) {
    PS2Memory& memory = sdk.memory();
    const auto quadword = [&](uint32_t address) {
        const std::array<uint8_t, 16> bytes = sdk.guestRead128(rdram, ctx, address);
        uint128_t value = 0;
        std::memcpy(&value, bytes.data(), 16);
        return value;
    };
    memory.write32(kIpuControl, Ps2Ipu::kControlReset);
    // Command 0 is BCLR, which empties the input FIFO, so the first matrix starts at the first
    // quadword pushed below.
    memory.write32(kIpuCommand, 0);
    // A matrix is 64 bytes, or four quadwords. The first four are the intra matrix; the fifth, at
    // offset 0x40, is pushed four times in total and makes up the whole non-intra matrix.
    for (uint32_t i = 0; i < 5; ++i) memory.write128(kIpuInputFifo, quadword(kIpuTables + 16 * i));
    for (int i = 0; i < 3; ++i) memory.write128(kIpuInputFifo, quadword(kIpuTables + 0x40));
    memory.write32(kIpuCommand, 0x50000000);  // SETIQ, intra matrix
    memory.write32(kIpuCommand, 0x58000000);  // SETIQ, non-intra matrix
    // The colour table of SETVQ is 32 bytes, which are these two quadwords.
    memory.write128(kIpuInputFifo, quadword(kIpuTables + 0x50));
    memory.write128(kIpuInputFifo, quadword(kIpuTables + 0x60));
    memory.write32(kIpuCommand, 0x60000000);  // SETVQ
    memory.write32(kIpuCommand, 0x90000000);  // SETTH, threshold 0
    memory.write32(kIpuControl, Ps2Ipu::kControlReset);
    memory.write32(kIpuCommand, 0);
}

}  // namespace

// Created on the first call and shared by all records. The state holds its own mutex but this
// function doesn't take it.
MpegState& mpegState() {
    static MpegState state;
    return state;
}

// This is the same mutex the calls below lock, and it is not recursive: code that holds it must
// not call restartMpegStreams, finishMpegStreamsAndWake or the sceMpeg calls that lock.
std::mutex& mpegLock() {
    return mpegState().lock;
}

// Reads the generation, so the state's lock must be held.
MpegStreamState makeDefaultMpegStreamState(const MpegState& state) {
    MpegStreamState stream;
    stream.generation = state.generation;
    return stream;
}

// Goes further than sceMpegInit, as it also clears the generation, the byte counts and the end
// flags. It takes no lock and wakes nobody, so the caller has to keep other users of the state
// away.
void resetMpegState() {
    MpegState& state = mpegState();
    state.streams.clear();
    state.callbacks.clear();
    state.generation = state.cdStreamBytes = state.demuxedBytes = 0;
    state.cdStreamAtEnd = state.inputFinished = false;
    state.nextCallbackId = 1;
}

// Starts a new movie for the existing records: their callbacks, picture sizes and decode modes
// stay, while parsing progress and end marks go.
void restartMpegStreams() {
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    // Raised before the streams are rebuilt below, because each of them copies the number.
    ++state.generation;
    state.cdStreamBytes = state.demuxedBytes = 0;
    state.cdStreamAtEnd = state.inputFinished = false;
    for (auto& [record, stream] : state.streams) stream = freshKeepingPicture(state, stream);
}

// Ends the movie from outside a demux call. A result of 0 lets a waiting sceMpegGetPicture run
// again, and it then finds inputFinished set and completes. The records are collected under the
// lock and woken after it is released.
void finishMpegStreamsAndWake(PS2Runtime* runtime) {
    std::vector<uint32_t> keys;
    {
        MpegState& state = mpegState();
        std::lock_guard lock(state.lock);
        keys = finishAllMpegStreams(state);
    }
    if (runtime)
        for (const uint32_t key : keys) wakeWaiters(runtime, key, 0);
}

// Queues the callback instead of running it at once. Its a0 is the MPEG record, a1 a guest block
// that describes the data, a2 the value registered with it and a3 zero. When there is no function
// to call, no scheduler or no guest memory left, the event is dropped silently.
void dispatchGuestStreamCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                                 const MpegStreamCallbackEvent& event, const MpegRegisteredCallback& callback) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    if (rdram == nullptr || ctx == nullptr || sdk == nullptr || callback.function == 0 ||
        !sdk->hasRecompiledFunction(callback.function))
        return;
    EeScheduler* scheduler = sdk->scheduler();
    if (scheduler == nullptr) return;
    // The block must live in guest memory until the callback has run, so each callback gets its
    // own and the frame's continuation frees it.
    const uint32_t record = sdk->guestMalloc(kCallbackRecordBytes, 16);
    if (record == 0) return;
    uint8_t* host = guestRangePointer(rdram, record, kCallbackRecordBytes);
    if (host == nullptr) {
        sdk->guestFree(record);
        return;
    }
    // Built locally from zeros, so the unused word at offset 4 never shows old heap contents. The
    // type is at 0, the address at 8, the size at 12, and the 64-bit pts and dts are at 16 and 24.
    uint8_t bytes[kCallbackRecordBytes] = {};
    const auto type = static_cast<uint32_t>(event.streamType);
    std::memcpy(bytes, &type, 4);
    std::memcpy(bytes + 8, &event.dataAddress, 4);
    std::memcpy(bytes + 12, &event.dataSize, 4);
    std::memcpy(bytes + 16, &event.pts, 8);
    std::memcpy(bytes + 24, &event.dts, 8);
    std::memcpy(host, bytes, sizeof bytes);

    EeInvocationFrame frame;
    frame.kind = kStreamCallbackKind;
    // A copy of the caller's registers, so that what is set below does not disturb the calling
    // thread.
    frame.context = *ctx;
    // The R5900 keeps 32-bit values sign-extended in its 64-bit registers: 0x80001000 becomes
    // 0xFFFFFFFF80001000.
    const auto signExtended = [](uint32_t value) {
        return static_cast<uint64_t>(int64_t{static_cast<int32_t>(value)});
    };
    setGprLow64(frame.context, 4, signExtended(event.record));
    setGprLow64(frame.context, 5, record);
    setGprLow64(frame.context, 6, signExtended(callback.data));
    setGprLow64(frame.context, 7, 0);
    setGprLow64(frame.context, kGprSp, 0);
    setGprLow64(frame.context, kGprRa, 0);
    frame.context.pc = callback.function;
    // The address is captured by value, as this runs after the present call has returned.
    frame.continuation = [runtime, record](const R5900Context&, R5900Context&) { runtimeGuestFree(runtime, record); };
    scheduler->queueInvocation(std::move(frame));
}

// The picture is stored column by column, each 16 pixels wide, with 64 bytes per line of a column.
// At 320 by 240 there are 20 columns of 240 lines, or 307200 bytes, and the second column starts
// at byte 15360.
void fillBlackPicture(uint8_t* rdram, uint32_t buffer, uint32_t width, uint32_t height) {
    if (rdram == nullptr || buffer == 0) return;
    if (width == 0) width = kDefaultWidth;
    if (height == 0) height = kDefaultHeight;
    // Both sizes are rounded up to whole macroblocks: a width of 321 needs 21 columns and a height
    // of 241 needs 256 lines.
    const uint32_t columns = (width + 15) >> 4;
    const uint32_t rows = (height + 15) & ~15u;
    uint8_t unit[kMacroblockBytes];
    for (size_t i = 0; i < kMacroblockBytes; i += 4) std::memcpy(unit + i, &kBlackPixel, 4);
    for (uint32_t column = 0; column < columns; ++column)
        for (uint32_t row = 0; row < rows; ++row)
            if (uint8_t* host =
                    guestRangePointer(rdram, buffer + (column * rows + row) * kMacroblockBytes, kMacroblockBytes))
                std::memcpy(host, unit, kMacroblockBytes);
}

// Forgets the records and callbacks but leaves the generation, the CD stream's byte counts and the
// end flags as they are.
void sceMpegInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MpegState& state = mpegState();
    {
        std::lock_guard lock(state.lock);
        state.streams.clear();
        state.callbacks.clear();
        state.nextCallbackId = 1;
    }
    setReturn(*ctx, 0);
}

// Sets up the game's record at mp and a work area, and answers the address of the free space
// behind the work header. An area too small for the header answers 0 and changes nothing.
void sceMpegCreate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mp = argU32(*ctx, 0), area = argU32(*ctx, 1), size = argU32(*ctx, 2);
    // The start is rounded up to a word and the loss comes off the size. An area at 0x100002 of
    // 0x1000 bytes gives w = 0x100004 and 0xFFE usable bytes, 0xEE6 of them behind the header.
    const uint32_t w = (area + 3) & ~3u;
    // Signed, so that a size smaller than the rounding loss turns negative and is refused instead
    // of looking huge.
    const auto usable = static_cast<int32_t>(area + size - w);
    if (usable < static_cast<int32_t>(kWorkHeader)) return setReturn(*ctx, 0);
    {
        MpegState& state = mpegState();
        std::lock_guard lock(state.lock);
        // Assigned, not just inserted: creating a record again at the same address discards the
        // old stream. Callbacks already registered for that address stay.
        state.streams[mp] = makeDefaultMpegStreamState(state);
    }
    // The link from the record to its work area; sceMpegReset and sceMpegGetPicture find the area
    // through it.
    writeGuestWord32(rdram, mp + 0x40, w);
    // The four words describe the space behind the header: its start, its length in bytes and two
    // more copies of the start.
    writeGuestWord32(rdram, w + 0x108, w + kWorkHeader);
    writeGuestWord32(rdram, w + 0x10C, static_cast<uint32_t>(usable) - kWorkHeader);
    writeGuestWord32(rdram, w + 0x110, w + kWorkHeader);
    writeGuestWord32(rdram, w + 0x114, w + kWorkHeader);
    writeGuestWord32(rdram, w + 0x44, runtimeGuestMalloc(runtime, kWorkBlockBytes, 8));
    for (const uint32_t offset : {0x00u, 0x04u, 0x08u}) writeGuestWord32(rdram, mp + offset, 0);
    constexpr std::pair<uint32_t, uint64_t> kRecordWords[] = {{0x10, ~0ull}, {0x18, ~0ull}, {0x20, 0},
                                                              {0x28, ~0ull}, {0x30, ~0ull}, {0x38, 0}};
    for (const auto& [offset, value] : kRecordWords) writeGuestWord64(rdram, mp + offset, value);
    constexpr uint32_t kZeroWords[] = {0x0C, 0x14, 0x2C, 0x34, 0x3C, 0x48, 0x70, 0x90,  0xAC,
                                       0xB4, 0xB8, 0xBC, 0xC0, 0xC4, 0xC8, 0xCC, 0xD0,  0xD4,
                                       0xD8, 0xDC, 0xE0, 0xE4, 0xE8, 0xF8, 0xFC, 0x100, 0x104};
    for (const uint32_t offset : kZeroWords) writeGuestWord32(rdram, w + offset, 0);
    writeGuestWord64(rdram, w + 0x78, 0);
    writeGuestWord64(rdram, w + 0x88, 0);
    writeGuestWord64(rdram, w + 0xF0, ~0ull);
    writeGuestWord32(rdram, w + 0x1C, 0x1209F8);
    writeGuestWord32(rdram, w + 0x24, 0x120A08);
    writeGuestWord32(rdram, w + 0xB0, 1);
    for (const uint32_t offset : {0x9Cu, 0x80u, 0x94u, 0x98u}) writeGuestWord32(rdram, w + offset, 0xFFFFFFFF);
    writeFixedWord(rdram, kCurrentRecordWord, mp);
    for (size_t i = 0; i < std::size(kPointerTableValues); ++i)
        writeFixedWord(rdram, kPointerTable + 4 * static_cast<uint32_t>(i), kPointerTableValues[i]);
    // The fallback matters when the work area can't be read back: the game still gets the address
    // behind the header.
    uint32_t first = w + kWorkHeader;
    if (!readGuestWord32(rdram, w + 0x110, first)) first = w + kWorkHeader;
    writeGuestWord32(rdram, w + 0x114, first);
    setReturn(*ctx, static_cast<int32_t>(first));
}

// The stream is erased before the waiters are woken. The negative result keeps them from calling
// sceMpegGetPicture again, which would create the stream anew and wait on it.
void sceMpegDelete(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mp = argU32(*ctx, 0);
    {
        MpegState& state = mpegState();
        std::lock_guard lock(state.lock);
        state.callbacks.erase(mp);
        state.streams.erase(mp);
    }
    wakeWaiters(runtime, mp, kDeletedWhileWaiting);
    setReturn(*ctx, 0);
}

// Resets the stream first and then the game's own words, if the record has a work area. No path
// sets a return value, so v0 keeps what it held.
void sceMpegReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t mp = argU32(*ctx, 0);
    {
        MpegState& state = mpegState();
        std::lock_guard lock(state.lock);
        MpegStreamState& stream = streamOf(state, mp);
        MpegStreamState fresh = freshKeepingPicture(state, stream);
        // An ended stream stays ended with its own generation. Otherwise sceMpegIsEnd would go
        // back to 0 and wait for data that has already been used up.
        if (stream.ended) {
            fresh.dataSeen = fresh.ended = true;
            fresh.generation = stream.generation;
        }
        stream = std::move(fresh);
    }
    uint32_t w = 0;
    // A record without a readable work area has had its stream reset by now, but no guest word is
    // touched.
    if (rdram == nullptr || !readGuestWord32(rdram, mp + 0x40, w) || w == 0) return;
    for (const uint32_t offset : {0x00u, 0x04u, 0x08u}) writeGuestWord32(rdram, mp + offset, 0);
    for (const uint32_t offset : {0x00u, 0x04u, 0x08u}) writeGuestWord32(rdram, w + offset, 0);
    writeGuestWord32(rdram, mp + 0x08, 0);
    writeGuestWord32(rdram, w + 0x80, 0xFFFFFFFF);
    writeGuestWord32(rdram, w + 0xAC, 0);
    writeFixedWord(rdram, kResetWord, 0);
}

// Feeds nothing to the decoder; it only wakes the waiters of a stream that has already ended.
void sceMpegFlush(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mp = argU32(*ctx, 0);
    bool ended = false;
    {
        MpegState& state = mpegState();
        std::lock_guard lock(state.lock);
        ended = streamOf(state, mp).ended;
    }
    if (ended) wakeWaiters(runtime, mp, 0);
    setReturn(*ctx, 0);
}

// Ids come from one counter shared by all records, so they are unique until sceMpegInit or
// resetMpegState starts again at 1. Several callbacks of the same type may be registered, and they
// are kept in the order of the calls.
void sceMpegAddCallback(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    const uint32_t mp = argU32(*ctx, 0);
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    streamOf(state, mp);
    const int32_t id = state.nextCallbackId++;
    state.callbacks[mp].push_back({argS32(*ctx, 1), argU32(*ctx, 2), argU32(*ctx, 3), id, false});
    setReturn(*ctx, id);
}

// Differs from sceMpegAddCallback in its arguments, with the function in the fourth and its data
// in the fifth, and in its answer, which is 0 and not the id. The third argument is not used.
void sceMpegAddStrCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    const uint32_t mp = argU32(*ctx, 0);
    uint32_t data = argU32(*ctx, 4);
    if (data == 0 && rdram) {
        // The fifth argument on the stack; its bytes wrap at the end of RDRAM one by one.
        const uint32_t at = ctx->gpr[kGprSp].u32[0] + 16;
        for (uint32_t i = 0; i < 4; ++i) data |= uint32_t{rdram[(at + i) & (kRdramSize - 1)]} << (8 * i);
    }
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    streamOf(state, mp);
    const int32_t id = state.nextCallbackId++;
    state.callbacks[mp].push_back({argS32(*ctx, 1), argU32(*ctx, 3), data, id, true});
    setReturn(*ctx, 0);
}

// Takes video data directly, past the demultiplexer, so no callbacks are queued and the bytes are
// not added to demuxedBytes here. The answer is the number of bytes taken.
void sceMpegAddBs(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mp = argU32(*ctx, 0), address = argU32(*ctx, 1), size = argU32(*ctx, 2);
    uint32_t fed = 0;
    bool ended = false;
    {
        MpegState& state = mpegState();
        std::lock_guard lock(state.lock);
        MpegStreamState& stream = streamOf(state, mp);
        if (size != 0 && rdram)
            fed = feedGuestRange(rdram, address, size, [&](const uint8_t* bytes, uint32_t n, uint32_t) {
                feedVideoStream(state, stream, bytes, n);
            });
        ended = stream.ended;
    }
    if (ended) wakeWaiters(runtime, mp, 0);
    setReturn(*ctx, static_cast<int32_t>(fed));
}

// The lock is held while the data is parsed and events are collected, then handed to
// finishDemuxCall, which releases it before the callbacks are queued.
void sceMpegDemuxPss(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mp = argU32(*ctx, 0), address = argU32(*ctx, 1), size = argU32(*ctx, 2);
    MpegState& state = mpegState();
    std::unique_lock lock(state.lock);
    MpegStreamState& stream = streamOf(state, mp);
    std::vector<MpegStreamCallbackEvent> events;
    const uint32_t consumed = feedGuestRange(rdram, address, size, [&](const uint8_t* bytes, uint32_t n, uint32_t at) {
        appendDemuxInput(state, mp, stream, bytes, n, at, events);
    });
    finishDemuxCall(rdram, ctx, runtime, mp, consumed, events, lock);
}

// Like sceMpegDemuxPss, but data that runs past the end of the ring continues at its start. With a
// ring of 0x8000 bytes at 0x100000, 0x2000 bytes at 0x107000 are fed as 0x1000 bytes from there
// and 0x1000 from 0x100000.
void sceMpegDemuxPssRing(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mp = argU32(*ctx, 0), address = argU32(*ctx, 1), size = argU32(*ctx, 2);
    const uint32_t ringStart = argU32(*ctx, 3);
    uint32_t ringSize = argU32(*ctx, 4);
    // A zero in the register is taken to mean that the fifth argument was passed on the stack, 16
    // bytes above sp.
    if (ringSize == 0 && rdram) {
        const uint32_t at = ctx->gpr[kGprSp].u32[0] + 16;
        for (uint32_t i = 0; i < 4; ++i) ringSize |= uint32_t{rdram[(at + i) & (kRdramSize - 1)]} << (8 * i);
    }
    MpegState& state = mpegState();
    std::unique_lock lock(state.lock);
    MpegStreamState& stream = streamOf(state, mp);
    std::vector<MpegStreamCallbackEvent> events;
    const auto feed = [&](uint32_t from, uint32_t n) {
        return feedGuestRange(rdram, from, n, [&](const uint8_t* bytes, uint32_t count, uint32_t at) {
            appendDemuxInput(state, mp, stream, bytes, count, at, events);
        });
    };
    uint32_t consumed = 0;
    if (size != 0) {
        // Only the offsets within RDRAM are compared, so a cached ring start and an uncached data
        // address still fit together. An address below the ring wraps to a large offset and fails
        // the test below.
        const uint32_t intoRing = ((address & (kRdramSize - 1)) - (ringStart & (kRdramSize - 1))) & (kRdramSize - 1);
        if (ringStart != 0 && ringSize >= 1 && ringSize <= kRdramSize && intoRing < ringSize) {
            const uint32_t first = std::min(ringSize - intoRing, size);
            consumed = feed(address, first);
            // The second part is fed only if the first was taken whole; otherwise the count would
            // hide a gap in the middle.
            if (consumed == first && size - first != 0) consumed += feed(ringStart, size - first);
        } else {
            // Without a usable ring the data is read straight on.
            consumed = feed(address, size);
        }
    }
    finishDemuxCall(rdram, ctx, runtime, mp, consumed, events, lock);
}

// While the movie still has input the call waits, and it completes once the stream or the whole
// input has ended. It then writes the picture size to the record and fills the buffer with black.
void sceMpegGetPicture(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t mp = argU32(*ctx, 0), buffer = argU32(*ctx, 1), bufferSize = argU32(*ctx, 2);
    MpegState& state = mpegState();
    std::unique_lock lock(state.lock);
    const MpegStreamState& stream = streamOf(state, mp);
    // Copied while the lock is held, since the stream may be changed or erased as soon as it is
    // released.
    const uint32_t width = stream.width, height = stream.height;
    if (!state.inputFinished && !stream.ended) {
        // Released before waiting: the demux calls that will end the wait need this lock, and so
        // does the repeated call below.
        lock.unlock();
        if (EeScheduler* scheduler = mpegScheduler(runtime)) {
            scheduler->enterKernel(*ctx, rdram);
            // After a wake with 0 the whole call runs again on the resumed registers, so the state
            // is checked anew. A negative result means the record was deleted, and nothing is
            // written.
            scheduler->blockOnKey(mp, [rdram, runtime](R5900Context& resumed) {
                if (resumed.gpr[kGprV0].s32[0] < 0) return;
                sceMpegGetPicture(rdram, &resumed, runtime);
            });
        }
        // Without a scheduler nothing can wait: the picture is taken as it stands.
    } else {
        lock.unlock();
    }
    writeGuestWord32(rdram, mp + 0x00, width);
    writeGuestWord32(rdram, mp + 0x04, height);
    writeGuestWord32(rdram, mp + 0x08, 0);
    uint32_t w = 0;
    if (rdram && readGuestWord32(rdram, mp + 0x40, w) && w != 0 && guestRangePointer(rdram, w, 4)) {
        writeGuestWord32(rdram, w + 0xB0, 1);
        // The buffer is stored as its uncached address: 0x00100000 becomes 0x20100000.
        writeGuestWord32(rdram, w + 0xD8, (buffer & 0x0FFFFFFF) | 0x20000000);
        writeGuestWord32(rdram, w + 0xE4, bufferSize);
        // Covers the words at 0xDC and 0xE0 and so leaves the buffer address at 0xD8 and the size
        // at 0xE4 alone.
        writeGuestWord64(rdram, w + 0xDC, 0);
    }
    fillBlackPicture(rdram, buffer, width, height);
    setReturn(*ctx, 0);
}

// Answers 1 only when the input is finished and this stream ended in the present generation. An
// unknown record is created by the question and answers 0.
void sceMpegIsEnd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    const MpegStreamState& stream = streamOf(state, argU32(*ctx, 0));
    setReturn(*ctx, state.inputFinished && stream.generation == state.generation && stream.ended ? 1 : 0);
}

// No reference pictures are held here, so the answer is the same for every record.
void sceMpegIsRefBuffEmpty(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, 1);
}

// Clears one word in each structure the six slots point to; after sceMpegCreate the first slot
// holds 0x171A50, so the word at 0x171A78 is cleared. Empty slots are skipped.
void sceMpegClearRefBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    if (rdram)
        for (const uint32_t slot : kRefBuffSlots)
            if (const uint32_t pointer = loadWord(rdram + slot); pointer != 0)
                writeGuestWord32(rdram, pointer + 0x28, 0);
    setReturn(*ctx, 1);
}

// Answers the stored width as it stands; the fallback to 320 by 240 for a zero size applies only
// in fillBlackPicture.
void sceMpegDispWidth(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    setReturn(*ctx, static_cast<int32_t>(streamOf(state, argU32(*ctx, 0)).width));
}

void sceMpegDispHeight(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    setReturn(*ctx, static_cast<int32_t>(streamOf(state, argU32(*ctx, 0)).height));
}

void sceMpegGetDecodeMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    setReturn(*ctx, streamOf(state, argU32(*ctx, 0)).decodeMode);
}

// The mode is only stored for sceMpegGetDecodeMode. It survives sceMpegReset and
// restartMpegStreams, but not a new sceMpegCreate.
void sceMpegSetDecodeMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    streamOf(state, argU32(*ctx, 0)).decodeMode = argS32(*ctx, 1);
    setReturn(*ctx, 0);
}

// The buffer arguments are ignored; the call only makes sure that the record has a stream.
void sceMpegSetImageBuff(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    MpegState& state = mpegState();
    std::lock_guard lock(state.lock);
    streamOf(state, argU32(*ctx, 0));
    setReturn(*ctx, 0);
}

// The memory and the core subsystems must be ready before the IPU registers can be written, so
// they are brought up here if needed. A failure answers -1 in all 64 bits; without an SDK runtime
// v0 is left unchanged.
void sceIpuInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    if (sdk == nullptr) return;
    PS2Memory& memory = sdk->memory();
    if ((memory.rdram == nullptr && !memory.initialize()) || !sdk->syncCoreSubsystems())
        return setReturn64(*ctx, ~0ull);
    ipuInitSequence(*sdk, rdram ? rdram : memory.rdram, ctx);
    setReturn(*ctx, 0);
}

}  // namespace ps2_stubs
