// What the IOP clock sets off: the delayed interrupt requests of the devices, timed interrupts and timed
// callbacks, the vblank edges, and SPU2 sound production at one 48 kHz sample per 768 cycles.

#include <algorithm>
#include <vector>

#include "runtime/iop/IopEmulator.h"

namespace orun::iop::detail {

namespace {

constexpr uint32_t kSamplesPerBlock = 256;
constexpr size_t kSubmitValues = 1024;  // hand samples to the host in chunks of at least 512 frames
constexpr uint32_t kChcrStart = 1u << 24;

constexpr uint32_t kLineSpu2 = 9;

// The SPU2's DMA channel of each core: control register, address register, completion line.
struct Spu2DmaChannel {
    uint32_t control;
    uint32_t address;
    uint32_t line;
};
constexpr Spu2DmaChannel kSpu2Channels[2] = {{IopBus::kDma4Chcr, IopBus::kDma4Madr, IopBus::kLineDma4},
                                             {IopBus::kDma7Chcr, IopBus::kDma7Madr, IopBus::kLineDma7}};

// Holds a re-entry flag for a scope and clears it on every way out. It clears rather than
// restores, so a user must test the flag first, as both dispatchers do; a nested scope on the same
// flag would end the outer one's protection early.
class GuardScope {
public:
    explicit GuardScope(bool& flag) : m_flag(flag) { m_flag = true; }
    ~GuardScope() { m_flag = false; }
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;

private:
    bool& m_flag;
};

}  // namespace

// Moves the bus's requests into timedInterrupts, turning each delay into an absolute time on the
// current clock. The map holds one entry per line, so a second request for a line replaces the
// first one's time.
void IopEmulator::Impl::drainInterruptRequests() {
    while (!bus.interruptRequests.empty()) {
        const InterruptRequest request = bus.interruptRequests.front();
        bus.interruptRequests.pop_front();
        const uint64_t due = clock + request.delay;
        timedInterrupts[static_cast<int32_t>(request.line)] = due;
        // May keep the earlier time of a request that was just replaced; dispatchTimedInterrupts
        // works the minimum out again.
        nextInterruptDue = std::min(nextInterruptDue, due);
    }
}

void IopEmulator::Impl::dispatchTimedInterrupts() {
    // Handlers run guest code that can lead back here; the nested call returns and leaves newly
    // due lines in the map.
    if (inTimedInterrupts || timedInterrupts.empty()) return;
    const GuardScope guard(inTimedInterrupts);
    nextInterruptDue = kNever;
    // Due lines are collected and erased before a handler runs, since a handler may add entries to
    // the map and upset the iteration.
    std::vector<int32_t> lines;
    for (auto it = timedInterrupts.begin(); it != timedInterrupts.end();) {
        if (it->second <= clock) {
            lines.push_back(it->first);
            it = timedInterrupts.erase(it);
        } else {
            nextInterruptDue = std::min(nextInterruptDue, it->second);
            ++it;
        }
    }
    for (const int32_t line : lines) {
        const auto enabled = intrman.enabled.find(line);
        // A line that is disabled or has no handler loses its request: it was erased above and is
        // not kept for later.
        if (enabled == intrman.enabled.end() || !enabled->second) continue;
        const auto handler = intrman.handlers.find(line);
        if (handler == intrman.handlers.end()) continue;
        // Copied, because the guest handler may change the table while it runs.
        const IopInterruptHandler h = handler->second;
        callGuestWithBudget(h.handler, h.argument, 0, 0, 0, h.gp, kHandlerBudget);
    }
}

void IopEmulator::Impl::addTimedCallback(uint64_t due, const IopTimedCallback& callback) {
    timedCallbacks.emplace(due, callback);
}

void IopEmulator::Impl::runTimedCallbacks() {
    if (inTimedCallbacks || timedCallbacks.empty() || timedCallbacks.begin()->first > clock) return;
    // Takes the due callbacks out first, earliest first. One that a callback adds, even if already
    // due, waits for a later call.
    std::vector<IopTimedCallback> due;
    while (!timedCallbacks.empty() && timedCallbacks.begin()->first <= clock) {
        due.push_back(timedCallbacks.begin()->second);
        timedCallbacks.erase(timedCallbacks.begin());
    }
    const GuardScope guard(inTimedCallbacks);
    for (const IopTimedCallback& callback : due)
        if (callback.function != 0)
            callGuestFunction(callback.function, callback.argument, 0, 0, 0, callback.gp, kHandlerBudget);
}

void IopEmulator::Impl::tickVblank() {
    for (const VblankEdge edge : {VblankEdge::Start, VblankEdge::End}) {
        std::vector<IopVblankHandler>& live = vblank.handlers(edge);
        uint64_t& next = vblank.nextTime(edge);
        if (live.empty() || clock < next) continue;
        // Worked out from the current clock rather than the old edge, so a late call does not
        // leave a backlog of missed edges to run through.
        next = IopVblank::nextEdge(clock, edge);
        // Handlers may add or remove entries, and the erase below changes the live list, so the
        // loop walks a copy.
        const std::vector<IopVblankHandler> copy = live;
        for (const IopVblankHandler& entry : copy) {
            // A handler that answers 0 is taken off the list; any other answer keeps it.
            if (callGuestWithBudget(entry.handler, entry.argument, 0, 0, 0, entry.gp, kHandlerBudget) != 0) continue;
            std::erase_if(live, [&](const IopVblankHandler& h) { return h.handler == entry.handler; });
        }
    }
}

void IopEmulator::Impl::produceAudio() {
    Spu2& spu2 = bus.spu2;
    // Only whole samples are made and the rest carries over: 2,000 cycles give 2 samples, move
    // audioClock by 1,536 and leave 464.
    while (clock - audioClock >= kCyclesPerSample) {
        // Stops at the next multiple of 256 samples: with the counter at 250, at most 6 are mixed
        // before the flags and interrupts below are handled.
        const uint64_t count = std::min<uint64_t>((clock - audioClock) / kCyclesPerSample,
                                                  kSamplesPerBlock - spu2.sampleCounter % kSamplesPerBlock);
        spu2.mix(static_cast<uint32_t>(count), samples);

        for (uint32_t core = 0; core < 2; ++core) {
            // While a channel's start bit is set, its address register follows the SPU2's
            // position, so a guest that reads it sees the transfer move.
            const Spu2DmaChannel& channel = kSpu2Channels[core];
            if (const auto control = bus.registerValue(channel.control); control && (*control & kChcrStart))
                bus.storeRegister(channel.address, spu2.cores[core].autoDmaPosition);
        }
        const uint32_t flags = spu2.pendingFlags;
        // Cleared before the interrupts are raised, so flags set later belong to the next turn.
        // Bit 0 is the SPU2 line, bits 1 and 2 are the DMA of cores 0 and 1: a value of 5 raises
        // the SPU2 line and core 1's line.
        spu2.pendingFlags = 0;
        if (flags & 1) bus.raiseInterrupt(kLineSpu2, 0);
        for (uint32_t core = 0; core < 2; ++core) {
            if ((flags & (2u << core)) == 0) continue;
            const Spu2DmaChannel& channel = kSpu2Channels[core];
            // The start bit goes before the completion interrupt, so the handler finds the channel
            // stopped.
            if (const auto control = bus.registerValue(channel.control))
                bus.storeRegister(channel.control, *control & ~kChcrStart);
            bus.raiseInterrupt(channel.line, 0);
        }

        // Moved on before guest handlers can run, so the span just mixed is already accounted for.
        audioClock += count * kCyclesPerSample;
        // Done inside the loop, so a handler can react to this block, for instance by refilling a
        // buffer, before the next is mixed.
        drainInterruptRequests();
        dispatchTimedInterrupts();

        if (samples.size() >= kSubmitValues) {
            // Two values make one stereo frame, hence the halved count. Fewer than 1,024 values
            // stay in samples for a later call.
            host.submitAudio(samples.data(), samples.size() / 2);
            samples.clear();
        }
    }
}

}  // namespace orun::iop::detail
