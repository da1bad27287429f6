// The IOP machine's scheduler and stepping: reset, the time-sliced run loop with its jump to the next
// event, one step with interrupt entry and the import trap, nested guest calls on private stacks, RPC
// waits, waits outside threads, and module unloading.

#include "runtime/iop/IopEmulator.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/TextUtil.h"
#include "runtime/iop/R3000Interpreter.h"

namespace orun::iop::detail {

namespace {

constexpr uint32_t kRamTopMask = IopBus::kPhysicalMask;  // pc with its top three bits cleared
constexpr uint32_t kCauseInterruptPending = 1u << 10;
constexpr uint32_t kExceptionInterrupt = 0;
constexpr uint32_t kRpcStepCycles = 2048;

// Seven 8 KiB stacks below the top of IOP RAM for the first nested calls, above the IOP heap.
constexpr uint32_t kFirstCallStack = 0x1F'FEE0;
constexpr uint32_t kCallStackSpacing = 0x2000;
constexpr int32_t kPrivateStacks = 7;
constexpr uint32_t kDeepCallFloor = 0x1F'0041;  // a caller's sp below this gets the fixed deep stack
constexpr uint32_t kDeepCallStack = 0x1E'FFE0;
constexpr uint32_t kDeepCallGap = 64;

}  // namespace

IopEmulator::IopEmulator(IopHost& host) : m_impl(std::make_unique<Impl>(host)) {}

IopEmulator::~IopEmulator() = default;

IopEmulator::Impl::Impl(IopHost& h)
    : host(h),
      sysmem(h, bus),
      kernel(bus),
      cdvdman(h, bus, kernel),
      vblank(kernel),
      sif(h, bus, kernel),
      sysclib(bus),
      stdio(h, bus),
      intrman(bus, *this),
      dmacman(bus),
      ioman(h, bus),
      exports(bus),
      loadcore(bus, exports) {
    // Construction and a later reset share this one path, so state added to the machine needs its
    // initial value set there too.
    reset();
}

IopEmulator::Impl::~Impl() {
    ioman.reset();
    cdvdman.closeHostFiles();
}

void IopEmulator::Impl::log(IopLogLevel level, std::string_view text) {
    host.log(static_cast<int32_t>(level), text);
}

void IopEmulator::Impl::reset() {
    bus.reset();
    cardDetectLogged = false;

    if (const std::string folder = host.hostDirectory(static_cast<int32_t>(HostDirectoryKind::MemoryCard));
        !folder.empty()) {
        Sio2MemoryCard& card = bus.sio2.cards[0];
        // The image sits beside the folder, not in it: a folder "cards/a" gives "cards/a.ps2". An
        // unchanged path skips the block. A new one closes the old image first and clears
        // openFailed, which described the old path.
        if (std::string path = folder + ".ps2"; path != card.imagePath) {
            card.close();
            card.imagePath = std::move(path);
            card.openFailed = false;
        }
    }

    kernel.reset();
    modules.clear();
    exports.reset();
    sif.reset();
    cdvdman.closeHostFiles();
    intrman.reset();
    timers.reset();
    vblank.reset();
    ioman.reset();

    timedInterrupts.clear();
    // Must agree with the empty timedInterrupts: kNever is what lets plainBurstLimit grant whole
    // bursts.
    nextInterruptDue = kNever;
    timedCallbacks.clear();
    nextModuleId = 1;
    clock = 0;
    audioClock = 0;
    stepCounter = 0;
    eeCycleRemainder = 0;
    grantedClock = 0;
    samples.clear();
    steppingState = nullptr;
    inTimedInterrupts = false;
    inTimedCallbacks = false;
    guestCallDepth = 0;
    depthLimitLogged = false;
}

// ---- The run loop ----

IopThread* IopEmulator::Impl::chooseThread() {
    // Delayed threads are woken here, when the scheduler looks at them, and not by a timer. A
    // lower priority number wins. On a tie a preempted thread beats one that was not, and
    // otherwise the earlier map entry stays chosen.
    IopThread* chosen = nullptr;
    for (auto& [id, thread] : kernel.threads) {
        if (thread.state == IopThreadState::Delayed && thread.wakeTime <= clock) thread.state = IopThreadState::Ready;
        if (thread.state != IopThreadState::Ready) continue;
        // Outranks every priority, and ends the scan at once; delayed threads further on are woken
        // by a later call.
        if (thread.runNext) return &thread;
        if (!chosen || thread.priority < chosen->priority ||
            (thread.priority == chosen->priority && thread.preempted && !chosen->preempted))
            chosen = &thread;
    }
    return chosen;
}

uint64_t IopEmulator::Impl::nextEventTime(uint64_t target) const {
    // Gives the time an idle machine may jump to. Whatever can make a thread ready or has to run
    // on time must be included here, or the jump in runCycles would pass over it.
    uint64_t next = target;
    for (const auto& [id, thread] : kernel.threads)
        if (thread.state == IopThreadState::Delayed) next = std::min(next, thread.wakeTime);
    for (const auto& [line, due] : timedInterrupts) next = std::min(next, due);
    if (!timedCallbacks.empty()) next = std::min(next, timedCallbacks.begin()->first);
    next = std::min(next, timers.nextEventTime());
    if (!vblank.start.empty()) next = std::min(next, vblank.nextStart);
    if (!vblank.end.empty()) next = std::min(next, vblank.nextEnd);
    constexpr uint64_t kSamplesPerBlock = 256;
    // The jump also stops where the current 256-sample block fills up: with sampleCounter at 250,
    // that is six sample periods after audioClock.
    return std::min(next, audioClock + (kSamplesPerBlock - bus.spu2.sampleCounter) * kCyclesPerSample);
}

// Each round first handles the events that are due, then runs one thread for one slice. Events
// come first because they can make a thread ready, and chooseThread should see that in the same
// round.
void IopEmulator::Impl::runCycles(uint64_t cycles) {
    const uint64_t target = clock + cycles;
    while (clock < target) {
        produceAudio();
        dispatchTimedInterrupts();
        runTimedCallbacks();
        timers.process(clock, *this);
        tickVblank();

        IopThread* const thread = chooseThread();
        if (!thread) {
            // An event may already be due at the present clock, so at least one cycle is added to
            // keep the loop moving.
            clock = std::max(clock + 1, nextEventTime(target));
            continue;
        }
        kernel.current = thread;
        thread->state = IopThreadState::Running;
        thread->cpu.halted = false;
        thread->cpu.stopSlice = false;
        const uint64_t sliceStart = clock;
        runThreadSlice(thread->cpu, static_cast<uint32_t>(std::min<uint64_t>(target - clock, kSliceSteps)));
        thread->preempted = false;
        thread->runNext = false;
        // Deletion is tested first: a thread deleted during its own slice also may have halted,
        // and must not come back as Dormant.
        if (thread->state == IopThreadState::Deleted) {
            // stays so until it is reaped below
        } else if (thread->cpu.pc == kThreadExitAddress || thread->cpu.halted) {
            thread->state = IopThreadState::Dormant;
        } else if (thread->state == IopThreadState::Running) {
            // Only a thread still marked Running becomes Ready; one that began to wait or sleep
            // during the slice keeps that state. Running out of budget counts as preemption, while
            // a slice ended through stopSlice does not.
            thread->state = IopThreadState::Ready;
            thread->preempted = !thread->cpu.stopSlice;
            // Cut off while interrupts are masked globally: it runs again before anything else.
            thread->runNext = !thread->cpu.stopSlice && bus.iCtrl == 0;
        }
        kernel.current = nullptr;
        // Reaping may destroy the thread that just ran, so kernel.current is cleared before it and
        // the local pointer is not used after it.
        kernel.reapDeletedThreads();
        // A slice can end without executing a step, for example when pc is already the exit
        // address. The clock must still advance.
        if (clock == sliceStart) ++clock;
    }
    // Audio that fell due in the last step is handed over now, not at the start of the next call.
    produceAudio();
}

void IopEmulator::Impl::runEeCycles(uint64_t eeCycles) {
    // EE cycles too few for a whole IOP cycle are carried to the next call. With a shift of 3, a
    // grant of 20 would yield 2 IOP cycles and carry 4.
    const uint64_t sum = eeCycleRemainder + eeCycles;
    eeCycleRemainder = static_cast<uint32_t>(sum & ((1u << kEeCyclesPerIopCycleShift) - 1));
    grantedClock += sum >> kEeCyclesPerIopCycleShift;
    // RPC waits can push the clock ahead of what the EE has granted. Nothing runs then until the
    // grants catch up.
    if (clock < grantedClock) runCycles(grantedClock - clock);
}

uint32_t IopEmulator::Impl::runThreadSlice(IopCpuState& state, uint32_t budget) {
    // Slices nest when a handler calls guest code, so the outer state is kept and restored at the
    // end. stepCounter is shared between them, which charges the steps of a nested call to the
    // outer slice's budget as well.
    IopCpuState* const outer = steppingState;
    steppingState = &state;
    const uint64_t start = stepCounter;
    if (!state.halted) {
        while (!state.stopSlice && stepCounter - start < budget) {
            bool running = true;
            const uint64_t burst = plainBurstLimit(budget - (stepCounter - start));
            const uint64_t done = burst > 1 ? runPlainInstructions(state, burst, running) : 0;
            // step() takes over when a burst could not start, as with a possible import stub or an
            // interrupt to enter. Bursts of one instruction go straight to it.
            if (done == 0 && running) running = step(state);
            if (!running) break;
            // The two flags keep handlers from nesting: a handler's own guest code runs through
            // this same loop and must not dispatch the next one from inside.
            if (!inTimedInterrupts && clock >= nextInterruptDue) dispatchTimedInterrupts();
            if (!inTimedCallbacks && !timedCallbacks.empty()) runTimedCallbacks();
            if (state.halted) break;
        }
    }
    steppingState = outer;
    return static_cast<uint32_t>(stepCounter - start);
}

// How many steps may run back to back before the slice must look at its events again.
uint64_t IopEmulator::Impl::plainBurstLimit(uint64_t left) const {
    if (!inTimedCallbacks && !timedCallbacks.empty()) return 0;  // callbacks are looked at after every step
    if (inTimedInterrupts || nextInterruptDue == kNever) return left;
    // With 100 steps left, clock 480 and an interrupt due at 500, the burst is 20 steps. An
    // interrupt already due gives 0, which sends the slice through step().
    return nextInterruptDue > clock ? std::min(left, nextInterruptDue - clock) : 0;
}

// Steps exactly as step() does, for as long as each is an ordinary instruction in IOP RAM with no
// interrupt to enter and no possible import stub; stops before anything else, after a device queued an
// interrupt request, or when the state cannot continue. Returns the instructions executed.
uint64_t IopEmulator::Impl::runPlainInstructions(IopCpuState& s, uint64_t limit, bool& running) {
    const uint64_t steps = executeRun(bus, s, limit, running);
    if (steps != 0 && !bus.interruptRequests.empty()) {
        // The requests are timed from the clock before the last instruction's cycle, as step() does.
        stepCounter += steps - 1;
        // Five steps from clock 100 that end in a request drain it at 104 and finish at 105.
        clock += steps - 1;
        drainInterruptRequests();
        ++stepCounter;
        ++clock;
        return steps;
    }
    stepCounter += steps;
    clock += steps;
    return steps;
}

bool IopEmulator::Impl::step(IopCpuState& s) {
    if (s.halted) return false;
    // Neither address holds code. They are planted as return addresses, so arriving at one means
    // the thread or the nested call has finished.
    if (s.pc == kThreadExitAddress || s.pc == kCallReturnAddress) {
        s.halted = true;
        return false;
    }
    if ((s.pc & kRamTopMask) >= IopBus::kRamSize) {
        log(IopLogLevel::Error, fmt::format("[IOP] execution outside RAM pc=0x{:x}", s.pc));
        s.halted = true;
        return false;
    }

    // Checked before the fetch, so the instruction at pc has not run yet when the handler is
    // entered. Entry itself costs no step and no cycle.
    if (interruptPending(bus, s)) {
        s.cop0[kCop0Cause] |= kCauseInterruptPending;
        // With a branch pending, EPC is the branch, which runs again with its delay slot on return.
        enterException(s, kExceptionInterrupt, s.pc, s.branchPending);
        return true;
    }

    const uint32_t word = bus.read32(s.pc);
    // Comparing the word first keeps the stub lookup off the path of nearly all instructions.
    if (word == IopExportRegistry::kJrRa) {
        if (const IopImportStub* stub = exports.lookupImportStub(s.pc)) {
            // The dispatch may load or unload modules, which empties the stub cache.
            const std::string library = stub->name;
            const IopImport import{library, stub->index, stub->version};
            const int32_t result = dispatchImport(import, s);
            ++stepCounter;
            ++clock;
            // The dispatch left pc where guest execution is to continue, so the return through ra
            // below must not overwrite it.
            if (result == kImportToGuest) return true;
            // The stub's jr is not executed, and neither is its delay slot; control goes straight
            // back to the caller.
            s.pc = s.gpr[kGprRa];
            s.branchPending = false;
            return !s.halted;
        }
    }
    const bool running = executeInstruction(bus, s, word);
    // Drained before the clock moves, so a request's delay counts from the cycle of the
    // instruction that raised it.
    if (!bus.interruptRequests.empty()) drainInterruptRequests();
    ++stepCounter;
    ++clock;
    return running;
}

// ---- Nested guest calls ----

uint32_t IopEmulator::Impl::callGuestFunction(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                              uint32_t gp, uint32_t budget) {
    // Runs guest code to completion inside a host call, on a fresh register state, so the
    // interrupted thread's registers stay untouched. Past the depth limit the call is skipped and
    // yields 0, with a warning once per reset.
    const int32_t depth = guestCallDepth;
    if (depth >= kMaxGuestCallDepth) {
        if (!depthLimitLogged) {
            depthLimitLogged = true;
            log(IopLogLevel::Warning,
                fmt::format("[IOP] guest calls nested deeper than {}; the call to 0x{:x} returns 0", kMaxGuestCallDepth,
                            entry));
        }
        return 0;
    }
    struct DepthScope {
        int32_t& depth;
        explicit DepthScope(int32_t& d) : depth(d) { ++depth; }
        ~DepthScope() { --depth; }
    } scope(guestCallDepth);

    IopCpuState call{};
    call.pc = entry;
    call.gpr[kGprA0] = a0;
    call.gpr[kGprA1] = a1;
    call.gpr[kGprA2] = a2;
    call.gpr[kGprA3] = a3;
    call.gpr[kGprGp] = gp;
    call.gpr[kGprRa] = kCallReturnAddress;
    // Depth 0 starts at 0x1FFEE0, depth 1 at 0x1FDEE0 and depth 6 at 0x1F3EE0, so nested calls do
    // not share a stack. Deeper calls continue below the running state's sp, aligned down to 16
    // bytes: 0x1F2008 gives 0x1F1FC0.
    if (depth < kPrivateStacks)
        call.gpr[kGprSp] = kFirstCallStack - static_cast<uint32_t>(depth) * kCallStackSpacing;
    else if (steppingState && steppingState->gpr[kGprSp] >= kDeepCallFloor)
        call.gpr[kGprSp] = (steppingState->gpr[kGprSp] - kDeepCallGap) & ~15u;
    else
        call.gpr[kGprSp] = kDeepCallStack;
    // The slice ends at kCallReturnAddress, on a halt or stop request, or when the budget is
    // spent. In each case v0 is returned as it stands.
    runThreadSlice(call, budget);
    return call.gpr[kGprV0];
}

uint32_t IopEmulator::Impl::callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) {
    return callGuestFunction(entry, a0, a1, a2, a3, gp, kGuestCallBudget);
}

uint32_t IopEmulator::Impl::callGuestWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                                uint32_t gp, uint32_t budget) {
    return callGuestFunction(entry, a0, a1, a2, a3, gp, budget);
}

// ---- RPC calls and waits ----

bool IopEmulator::Impl::rpcShouldWait(int32_t ownerPriority) const {
    const auto ready = [](const IopThread& t) { return t.state == IopThreadState::Ready; };
    // A runNext thread was cut off with interrupts masked, so it goes ahead of the RPC even when
    // no server is known.
    for (const auto& [id, thread] : kernel.threads)
        if (ready(thread) && thread.runNext) return true;
    if (ownerPriority < 0 || kernel.threads.empty()) return false;
    // Ready threads at the server owner's priority or better would run before it on the real
    // scheduler, so they get their turn first.
    for (const auto& [id, thread] : kernel.threads)
        if (ready(thread) && thread.priority <= ownerPriority) return true;
    return false;
}

IopRpcResult IopEmulator::Impl::callRpc(const IopRpcCall& call) {
    const auto server = sif.rpcServers.find(call.sid);
    const int32_t ownerPriority = server == sif.rpcServers.end() ? -1 : server->second.ownerPriority;
    // The wait is bounded to kClockHz cycles, one emulated second, after which the call is served
    // even if such threads are still ready.
    const uint64_t start = clock;
    while (rpcShouldWait(ownerPriority) && clock < start + kClockHz) runCycles(kRpcStepCycles);
    return sif.serveGuestRpc(call, *this);
}

// Stands in for blocking when there is no thread to suspend: the whole machine runs on in chunks
// until the condition holds or one emulated second has passed. A library and index not recognised
// here return at once.
void IopEmulator::Impl::waitOutsideThread(std::string_view library, uint16_t index, const IopCpuState& state) {
    const uint32_t a0 = state.gpr[kGprA0];
    const uint64_t start = clock;
    // Microseconds become cycles, rounded up so that a delay is not cut short: at 36,864,000 Hz, 1
    // microsecond is 37 cycles. The product is 64-bit because a0 times the clock rate overflows 32
    // bits.
    const uint64_t deadline = start + (uint64_t{a0} * kClockHz + 999'999) / 1'000'000;
    const bool isDelay =
        (TextUtil::EqualsIgnoringCase(library, "thbase") || TextUtil::EqualsIgnoringCase(library, "threadman")) &&
        index == 33;
    const auto satisfied = [&] {
        if (TextUtil::EqualsIgnoringCase(library, "thevent") && index == 10) {
            const auto flag = kernel.eventFlags.find(static_cast<int32_t>(a0));
            const uint32_t bits = state.gpr[kGprA1];
            if (flag == kernel.eventFlags.end() || bits == 0) return true;
            const uint32_t set = flag->second.bits;
            // Bit 0 of the mode selects any-of matching. Waiting for bits 6 with only bit 2 set
            // succeeds in that mode, but fails when all bits are required.
            return (state.gpr[kGprA2] & 1) ? (bits & set) != 0 : (bits & set) == bits;
        }
        if (TextUtil::EqualsIgnoringCase(library, "thsemap") && index == 8) {
            const auto semaphore = kernel.semaphores.find(static_cast<int32_t>(a0));
            // Only tests the count and takes nothing from it. A semaphore that does not exist ends
            // the wait.
            return semaphore == kernel.semaphores.end() || semaphore->second.count > 0;
        }
        if (isDelay) return clock >= deadline;
        return true;
    };
    const uint64_t steps = stepCounter;
    while (!satisfied() && clock < start + kClockHz) {
        // A delay's last chunk is trimmed to its deadline: 3000 cycles run as 2048 and then 952.
        const uint64_t chunk =
            isDelay ? std::min<uint64_t>(kRpcStepCycles, std::max<uint64_t>(deadline - clock, 1)) : kRpcStepCycles;
        runCycles(chunk);
    }
    // Steps other threads made during the wait must not use up the budget of the slice that called
    // in here.
    stepCounter = steps;
}

// ---- Unloading ----

bool IopEmulator::Impl::unloadModule(int32_t id, int32_t* result) {
    const auto found = modules.find(id);
    if (found == modules.end()) return false;
    const IopModule module = found->second;
    const auto inModule = [&](uint32_t address) {
        const uint32_t a = address & kRamTopMask;
        // Masking lets KSEG0 and KSEG1 addresses match too, and subtracting the base avoids
        // overflow in base plus size.
        return a >= module.base && a - module.base < module.size;
    };
    for (auto& [threadId, thread] : kernel.threads) {
        if (inModule(thread.cpu.pc)) {
            // Only marked here, because erasing would disturb the loop over the same map; the reap
            // near the end removes them.
            thread.state = IopThreadState::Deleted;
            kernel.reapPending = true;
        }
    }
    std::erase_if(sif.rpcServers, [&](const auto& entry) { return inModule(entry.second.function); });
    for (std::vector<IopVblankHandler>* list : {&vblank.start, &vblank.end})
        std::erase_if(*list, [&](const IopVblankHandler& h) { return inModule(h.handler); });
    exports.clearStubCache();
    exports.removeLibrariesIn(module.base, module.size);
    // Comes after servers, vblank handlers and exports are dropped, since the heap may hand the
    // block out again. A module that does not own its memory leaves it allocated.
    if (module.ownsBlock) bus.free(module.base);
    modules.erase(found);
    kernel.reapDeletedThreads();
    if (result) *result = 0;
    return true;
}

}  // namespace orun::iop::detail
