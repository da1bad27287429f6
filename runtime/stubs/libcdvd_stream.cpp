// libcdvd's stream calls. The drive is modelled, not its data: how many sectors it would have read ahead by the
// current vblank at its spindle rate into a ring of bufferSectors. A read takes sectors from the host files at
// the moment it is made; a blocking read that wants more than the model holds puts the guest thread to sleep
// until the vblank at which they would have arrived, and goes on from there.

#include <fmt/format.h>

#include <algorithm>

#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/stubs/CdvdState.h"
#include "runtime/stubs/MpegState.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

// One NTSC field is 1001/60000 s.
constexpr uint64_t kFieldNumerator = 1001;
constexpr uint64_t kFieldDenominator = 60000;
constexpr uint32_t kStreamMessageBudget = 32;

EeScheduler* streamScheduler(PS2Runtime* runtime) {
    SdkRuntime* sdk = sdkRuntime(runtime);
    return sdk ? sdk->scheduler() : nullptr;
}

uint64_t vblankTick(PS2Runtime* runtime) {
    EeScheduler* scheduler = streamScheduler(runtime);
    return scheduler ? scheduler->currentTick() : 0;
}

bool endKnown(const CdStreamState& stream) {
    return stream.endSector != kCdStreamEndUnknown;
}

uint32_t spindleRate(uint8_t spindleControl) {
    switch (spindleControl) {
        case 2:
            return 675;
        case 3:
            return 1350;
        case 11:
            return 1080;
        default:
            return 2700;
    }
}

void addStreamedBytes(uint32_t sectors, bool atEnd) {
    MpegState& mpeg = mpegState();
    std::lock_guard lock(mpeg.lock);
    mpeg.cdStreamBytes += uint64_t{sectors} * kCdSectorBytes;
    if (atEnd) mpeg.cdStreamAtEnd = true;
}

}  // namespace

// Turns the ticks since the last call into sectors read ahead. At 2700 sectors/s one tick is 2700
// * 1001 = 2702700 parts of 60000, so 45 sectors arrive and 2700 parts carry over to the next
// call.
void advanceCdStream(PS2Runtime* runtime) {
    CdStreamState& s = cdvdState().stream;
    if (!s.active || s.paused || runtime == nullptr) return;
    const uint64_t t = vblankTick(runtime);
    if (t <= s.lastTick) return;
    const uint64_t previous = s.lastTick;
    s.lastTick = t;
    const uint64_t a = (t - previous) * s.rate * kFieldNumerator + s.rateRemainder;
    const uint64_t n = a / kFieldDenominator;
    s.rateRemainder = a % kFieldDenominator;
    if (n == 0) return;
    const uint64_t buffered = s.produced - s.consumed;
    const uint64_t capacity = std::max<uint32_t>(s.bufferSectors, 1);
    uint64_t k = std::min(n, buffered >= capacity ? 0 : capacity - buffered);
    const uint32_t position = cdvdState().readPosition;
    if (endKnown(s) && s.endSector >= position) {
        // The value produced may reach once the sectors up to the file's end are buffered: with 20
        // consumed, position 100 and end 110 it is 30. This holds because a read moves
        // readPosition and consumed together.
        const uint64_t limit = s.consumed + (s.endSector - position);
        k = std::min(k, s.produced >= limit ? 0 : limit - s.produced);
    }
    s.produced += k;
    // A full ring or the file's end held the drive, so the fraction is dropped; kept, it would
    // credit sectors for time the drive stood still.
    if (k < n) s.rateRemainder = 0;
}

uint32_t cdStreamBufferedSectors(PS2Runtime* runtime) {
    advanceCdStream(runtime);
    const CdStreamState& s = cdvdState().stream;
    return static_cast<uint32_t>(std::min<uint64_t>(s.produced - s.consumed, UINT32_MAX));
}

// Hands out whole banks, 32 of 40 buffered sectors at 16 a bank. Once the rest of the file is
// buffered it gives all of it, or a tail shorter than a bank could not be read.
uint32_t cdStreamReadableSectors(PS2Runtime* runtime) {
    const uint32_t buffered = cdStreamBufferedSectors(runtime);
    if (buffered == 0) return 0;
    const CdStreamState& s = cdvdState().stream;
    const uint32_t position = cdvdState().readPosition;
    if (endKnown(s) && s.endSector >= position && s.produced >= s.consumed + (s.endSector - position)) return buffered;
    const uint32_t bank = std::max<uint32_t>(s.bankSectors, 1);
    return buffered / bank * bank;
}

// The inverse of advanceCdStream: 100 missing sectors at 2700/s need 6000000 parts at 2702700 a
// tick, which rounds up to 3 ticks. The model must be advanced first, so that the carried
// remainder is that of the current tick.
uint64_t cdStreamWakeTick(PS2Runtime* runtime, uint32_t sectors) {
    const uint64_t t = vblankTick(runtime);
    const CdStreamState& s = cdvdState().stream;
    if (sectors == 0 || s.rate == 0) return t;
    const uint64_t wanted = uint64_t{sectors} * kFieldDenominator;
    const uint64_t deficit = wanted > s.rateRemainder ? wanted - s.rateRemainder : 0;
    const uint64_t perTick = uint64_t{s.rate} * kFieldNumerator;
    const uint64_t ticks = (deficit + perTick - 1) / perTick;
    return t + std::max<uint64_t>(ticks, 1);
}

// Empties the ring and restarts its clock, so time before the seek earns no sectors. The end is
// the sector just past the file that holds the target, or unknown if no found file does.
void seekCdStream(uint32_t sector, PS2Runtime* runtime) {
    CdvdState& state = cdvdState();
    state.readPosition = sector;
    const std::optional<CdFileEntry> file = findDiscFileByLsn(sector);
    state.stream.endSector = file ? file->lsn + file->sectors : kCdStreamEndUnknown;
    state.stream.produced = state.stream.consumed = state.stream.rateRemainder = 0;
    state.stream.lastTick = vblankTick(runtime);
}

void finishCdStRead(uint8_t* rdram, R5900Context* ctx, const CdStReadContinuation& c, int32_t error) {
    if (uint8_t* word = guestRangePointer(rdram, c.errorAddress, 4)) storeWord(word, static_cast<uint32_t>(error));
    setReturn(*ctx, static_cast<int32_t>(c.delivered));
}

// Shared by both kinds of read and by the wake-up of a sleeping one. c travels by value and
// carries the progress, so a resumed call goes on from the sectors already delivered.
void continueCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, CdStReadContinuation c) {
    CdvdState& state = cdvdState();
    CdStreamState& s = state.stream;
    EeScheduler* scheduler = streamScheduler(runtime);
    for (;;) {
        // Tested on each pass because the stream can be stopped while the thread sleeps; the read
        // then ends with what it has.
        if (!s.active || c.requested == 0) return finishCdStRead(rdram, ctx, c, 0);
        uint32_t remaining = c.requested - c.delivered;
        bool cut = false;
        if (endKnown(s)) {
            if (state.readPosition >= s.endSector) {
                finishMpegStreamsAndWake(runtime);
                return finishCdStRead(rdram, ctx, c, 0);
            }
            if (s.endSector - state.readPosition < remaining) {
                remaining = s.endSector - state.readPosition;
                cut = true;
            }
        }
        if (remaining == 0) {
            if (cut || (endKnown(s) && state.readPosition >= s.endSector)) finishMpegStreamsAndWake(runtime);
            return finishCdStRead(rdram, ctx, c, 0);
        }
        // Without a scheduler nothing can be waited for, so the whole rest counts as available.
        const uint32_t available = scheduler ? cdStreamReadableSectors(runtime) : remaining;
        if (available == 0) {
            // Waits for one bank at most, or for less if less is left. When that much is buffered
            // but makes no full bank, missing becomes 1 and the read looks again at a later tick.
            const uint32_t need = std::min(remaining, std::max<uint32_t>(1, s.bankSectors));
            const uint32_t buffered = cdStreamBufferedSectors(runtime);
            const uint32_t missing = need > buffered ? need - buffered : 1;
            const uint64_t target = cdStreamWakeTick(runtime, missing);
            scheduler->enterKernel(*ctx, rdram);
            // blockUntilTick must not return here: available is 0, and the code below would end
            // the read with an error. A negative v0 on waking leaves that value as the guest's
            // result and gives up the rest.
            scheduler->blockUntilTick(target - 1, -1, [rdram, runtime, c](R5900Context& resumed) {
                if (resumed.gpr[kGprV0].s32[0] < 0) return;
                continueCdStRead(rdram, &resumed, runtime, c);
            });
        }

        // The destination goes on from the buffer without wrapping: a read that reaches the end of RDRAM stops.
        const uint64_t offset = uint64_t{c.buffer & (kRdramSize - 1)} + uint64_t{c.delivered} * kCdSectorBytes;
        const uint64_t room = offset >= kRdramSize ? 0 : (kRdramSize - offset) / kCdSectorBytes;
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>({available, remaining, room}));
        if (chunk == 0) {
            state.lastError = -1;
            return finishCdStRead(rdram, ctx, c, -1);
        }
        const uint32_t from = state.readPosition;
        if (!readDiscSectors(from, chunk, rdram + offset, size_t{chunk} * kCdSectorBytes))
            return finishCdStRead(rdram, ctx, c, state.lastError);
        state.readPosition += chunk;
        // Keeps produced level with consumed where no clock advances it; otherwise the unsigned
        // difference would wrap.
        if (!scheduler) s.produced += chunk;
        s.consumed += chunk;
        c.delivered += chunk;
        const bool atEnd = endKnown(s) && state.readPosition >= s.endSector;
        addStreamedBytes(chunk, atEnd);
        if (s.readMessages < kStreamMessageBudget) {
            fmt::print(stderr, "[sceCdStRead] requested={} accumulated={} chunk={} buffered={} lbn=0x{:x} end=0x{:x}\n",
                       c.requested, c.delivered, chunk, cdStreamReadableSectors(runtime), from, s.endSector);
            ++s.readMessages;
        }
        // Reaching the end returns at once, even with a short count. Waking the MPEG side is left
        // to the next read, which finds the position at the end.
        if (c.delivered >= c.requested || atEnd) return finishCdStRead(rdram, ctx, c, 0);
    }
}

// Refuses zero arguments and more banks than sectors with 0. It leaves the stream inactive, so
// sceCdStStart must follow, and that call keeps the ring sizes set here.
void sceCdStInit(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t sectors = argU32(*ctx, 0), banks = argU32(*ctx, 1), iopBuffer = argU32(*ctx, 2);
    if (sectors == 0 || banks == 0 || iopBuffer == 0 || sectors / banks < 1) return setReturn(*ctx, 0);
    CdStreamState& s = cdvdState().stream;
    s.bufferSectors = sectors;
    s.bankSectors = sectors / banks;
    s.active = s.paused = false;
    s.produced = s.consumed = s.rateRemainder = 0;
    s.lastTick = vblankTick(runtime);
    setReturn(*ctx, 1);
}

void sceCdStStart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // The spindle control is the second byte of the mode block; an address without a host pointer
    // counts as 0 and so gets 2700 sectors/s.
    const uint8_t* mode = guestToHostPointer(rdram, argU32(*ctx, 1) + 1);
    const uint8_t spindle = mode ? *mode : 0;
    seekCdStream(argU32(*ctx, 0), runtime);
    CdStreamState& s = cdvdState().stream;
    s.active = true;
    s.paused = false;
    s.rate = spindleRate(spindle);
    s.readMessages = 0;
    restartMpegStreams();
    fmt::print(stderr, "[sceCdStStart] lbn=0x{:x} endLbn=0x{:x} rate={} sectors/s buffer={} sectors bank={} sectors\n",
               cdvdState().readPosition, s.endSector, s.rate, s.bufferSectors, s.bankSectors);
    setReturn(*ctx, 1);
}

void sceCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    constexpr uint32_t kBlocking = 1;
    const CdStReadContinuation c{argU32(*ctx, 0), argU32(*ctx, 1), argU32(*ctx, 3), 0};
    if (uint8_t* word = guestRangePointer(rdram, c.errorAddress, 4)) storeWord(word, 0);
    CdvdState& state = cdvdState();
    const CdStreamState& s = state.stream;
    if (!s.active || c.requested == 0) return setReturn(*ctx, 0);
    if (argU32(*ctx, 2) == kBlocking) return continueCdStRead(rdram, ctx, runtime, c);
    uint32_t k = c.requested;
    const bool reachedEnd = endKnown(s) && state.readPosition >= s.endSector;
    if (endKnown(s)) k = reachedEnd ? 0 : std::min(k, s.endSector - state.readPosition);
    // A non-blocking read shrinks to what is readable now, so the shared loop finds its sectors
    // already buffered.
    k = std::min(k, streamScheduler(runtime) ? cdStreamReadableSectors(runtime) : k);
    if (k > 0) return continueCdStRead(rdram, ctx, runtime, CdStReadContinuation{k, c.buffer, c.errorAddress, 0});
    if (reachedEnd) finishMpegStreamsAndWake(runtime);
    setReturn(*ctx, 0);
}

void sceCdStStat(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t buffered = cdStreamBufferedSectors(runtime);
    // Rounds down to whole banks even at the file's tail, where cdStreamReadableSectors would
    // report the partial bank too.
    const uint32_t bank = std::max<uint32_t>(cdvdState().stream.bankSectors, 1);
    setReturn(*ctx, static_cast<int32_t>(buffered / bank * bank));
}

void sceCdStPause(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // Must come before the flag is set, since a paused stream no longer advances and the ticks up
    // to now would be lost.
    advanceCdStream(runtime);
    cdvdState().stream.paused = true;
    setReturn(*ctx, 1);
}

void sceCdStResume(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    CdStreamState& s = cdvdState().stream;
    s.paused = false;
    // Skips the paused time, which would otherwise count as reading; the sectors buffered before
    // the pause stay.
    s.lastTick = vblankTick(runtime);
    setReturn(*ctx, 1);
}

void sceCdStStop(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    advanceCdStream(runtime);
    CdStreamState& s = cdvdState().stream;
    // A read asleep in continueCdStRead sees the cleared flag when it wakes and returns its
    // partial count.
    s.active = s.paused = false;
    finishMpegStreamsAndWake(runtime);
    setReturn(*ctx, 1);
}

void sceCdSeek(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    // A running stream goes on from the new sector with an empty ring, since its flags and rate
    // are untouched.
    seekCdStream(argU32(*ctx, 0), runtime);
    setReturn(*ctx, 1);
}

}  // namespace ps2_stubs
