// The cost of the two hot operations of guest execution: a guest call through the branch dispatcher (slot 0) and
// a guest thread switch through the scheduler's run loop. Each is measured in rounds and printed as nanoseconds per
// operation beside its goal: the best and the median round on the wall clock and the median in processor time.
// The call is dispatched as the runtime's slot 0 does it, with the call-site game patch checks in place (every
// switch off), and the cycle charge does all it does in a run: the time-slice check every 0x10000 cycles and the
// IOP hand-off every 0x800. Then that call while an EE timer counts (without interrupts, as a free-running clock),
// calls whose callee polls a hardware register (D_STAT) or stores one (INTC_MASK), and that call beside the same
// call with the patch step skipped, as a ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "runtime/core/GamePatches.h"
#include "runtime/core/GuestDispatch.h"
#include "runtime/core/GuestHeap.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"

namespace {

constexpr uint32_t kCaller = 0x200000;
constexpr uint32_t kCallee = 0x200100;
constexpr uint32_t kPollingCallee = 0x200200;
constexpr uint32_t kStoringCallee = 0x200300;
constexpr uint32_t kReturn = 0x200010;
constexpr uint64_t kRoundCalls = 2'000'000;
constexpr int kCallRounds = 21;
constexpr int kPatchRounds = 25;
constexpr int kTimerRounds = 11;
constexpr uint32_t kTimer0Mode = 0x1000'0010;
constexpr uint64_t kSwitches = 400'000;
constexpr int kSwitchRounds = 7;

}  // namespace

// What the benchmark holds still: the timed events, so that only the measured operation runs.
struct EeSchedulerAccess {
    static void holdTimedEvents(EeScheduler& s) {
        std::lock_guard lock(s.m_mutex);
        for (auto& event : s.m_timedEvents) event.cycleDeadline = ~uint64_t{0} - 1;
        s.updateEarliestDeadline();
    }
    static void dropDeadline(EeScheduler& s) { s.m_earliestDeadline = 0; }
};

namespace {

EeScheduler* g_scheduler = nullptr;
uint64_t g_switches = 0;

struct BenchHost : EeSchedulerHost {
    std::unique_ptr<AddressSlotTable> slots = std::make_unique<AddressSlotTable>();
    R5900Context main{};
    std::mutex stackMutex;
    uint32_t stackStart = 0x1F0'0000, stackEnd = 0x200'0000;

    RecompiledFunction lookupFunction(uint32_t pc) override { return slots->lookup(pc); }
    bool hasRecompiledFunction(uint32_t pc) const override { return ::hasRecompiledFunction(*slots, pc); }
    void reportMissingBranchTarget(uint8_t*, R5900Context&, uint32_t, uint32_t, uint32_t, const char*) override {}
    R5900Context& mainContext() override { return main; }
    void publishGuestSnapshot(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void handOffIopCycles(uint64_t) override {}
    void drainSifCommands() override {}
    void retireVif1Completions() override {}
    void vif1Vsync(const uint32_t*) override {}
    void syncCabinetInput(uint8_t*, uint64_t) override {}
    EeStackArea asyncStackArea() override { return {&stackMutex, &stackStart, &stackEnd}; }
    uint32_t guestMalloc(uint32_t, uint32_t) override { return 0; }
    void guestFree(uint32_t) override {}
};

void callee(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = ctx->gpr[31].u32[0];
}

PS2Memory* g_memory = nullptr;
uint32_t g_polled = 0;
void pollingCallee(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    g_polled += g_memory->read<uint32_t>(0x1000'E010);  // D_STAT
    ctx->pc = ctx->gpr[31].u32[0];
}
void storingCallee(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    g_memory->write<uint32_t>(0x1000'F010, 0);  // INTC_MASK
    ctx->pc = ctx->gpr[31].u32[0];
}

// Two threads of one priority hand the processor to each other: wake the other, then sleep.
void pingPong(uint8_t*, R5900Context*, PS2Runtime*) {
    EeScheduler& s = *g_scheduler;
    if (++g_switches >= kSwitches) s.requestStop();
    const int32_t other = s.getCurrentThreadId() == 1 ? 2 : 1;
    if (EeThread* t = s.findThread(other); t && t->status == EeThread::Status::Waiting) s.wakeThread(*t, 0, false);
    s.blockCurrentThread(EeWait::Reason::Sleep);  // as SleepThread blocks
}

double nsSince(std::chrono::steady_clock::time_point start, uint64_t count) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
}

// A round's cost per operation on the wall clock and in processor time: on a busy host the wall clock also
// counts the time the process waited for a processor, the processor time does not.
struct RoundCost {
    double wallNs;
    double cpuNs;
};

struct RoundClock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();
    RoundCost per(uint64_t count) const {
        const double cpuNs = static_cast<double>(std::clock() - cpu) * 1e9 / CLOCKS_PER_SEC;
        return {nsSince(wall, count), cpuNs / static_cast<double>(count)};
    }
};

// The best and the median round on the wall clock, and the median round in processor time.
struct RoundSummary {
    double bestWallNs, medianWallNs, medianCpuNs;
};

RoundSummary summarize(std::vector<RoundCost> rounds) {
    const size_t middle = rounds.size() / 2;
    std::sort(rounds.begin(), rounds.end(), [](const RoundCost& a, const RoundCost& b) { return a.cpuNs < b.cpuNs; });
    const double medianCpu = rounds[middle].cpuNs;
    std::sort(rounds.begin(), rounds.end(), [](const RoundCost& a, const RoundCost& b) { return a.wallNs < b.wallNs; });
    return {rounds.front().wallNs, rounds[middle].wallNs, medianCpu};
}

}  // namespace

int main() {
    PS2Memory memory;
    if (!memory.initialize()) return 1;
    BenchHost host;
    EeScheduler scheduler(nullptr, memory, host);
    g_scheduler = &scheduler;
    host.slots->slots[(kCallee - kGuestCodeStart) / 4] = &callee;
    host.slots->slots[(kPollingCallee - kGuestCodeStart) / 4] = &pollingCallee;
    host.slots->slots[(kStoringCallee - kGuestCodeStart) / 4] = &storingCallee;
    g_memory = &memory;
    host.slots->slots[(kCaller - kGuestCodeStart) / 4] = &pingPong;

    host.main.reset();
    host.main.pc = kCaller;
    scheduler.start(memory.rdram, host.main);
    scheduler.enterKernel(host.main, memory.rdram);

    // Dispatched calls. Vblank deadlines are pushed out of reach so that no service step interferes.
    EeSchedulerAccess::dropDeadline(scheduler);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> reports{0};
    const GuestBranchContext env{nullptr, scheduler, *host.slots, &memory, stop, 1, reports};
    R5900Context& ctx = host.main;
    ctx.gpr[31].u64[0] = kReturn;
    uint64_t returned = 0;
    const auto round = [&](const GuestBranchContext& form, uint32_t target = kCallee) {
        const RoundClock clock;
        for (uint64_t i = 0; i < kRoundCalls; ++i)
            returned +=
                dispatchGuestBranch(form, memory.rdram, &ctx, target, kCaller, kReturn, kBranchDirectCall, "jal");
        return clock.per(kRoundCalls);
    };
    GuestHeap heap;
    GunShotCounters shots{};
    GamePatches patches(heap, shots, {});
    GuestBranchContext patched = env;
    patched.patches = &patches;
    std::vector<RoundCost> callRounds;
    for (int r = 0; r < kCallRounds; ++r) callRounds.push_back(round(patched));
    const RoundSummary calls = summarize(callRounds);

    // The same calls while timer 0 counts the bus clock.
    memory.write<uint32_t>(kTimer0Mode, EeTimer::kCue);
    std::vector<RoundCost> timerRounds;
    for (int r = 0; r < kTimerRounds; ++r) timerRounds.push_back(round(patched));
    memory.write<uint32_t>(kTimer0Mode, 0);
    const RoundSummary timedCalls = summarize(timerRounds);

    // Calls whose callee reads or stores a register.
    std::vector<RoundCost> pollRounds, storeRounds;
    for (int r = 0; r < kTimerRounds; ++r) pollRounds.push_back(round(patched, kPollingCallee));
    for (int r = 0; r < kTimerRounds; ++r) storeRounds.push_back(round(patched, kStoringCallee));
    const RoundSummary pollingCalls = summarize(pollRounds), storingCalls = summarize(storeRounds);

    // The patch step: rounds of each form in turn, the best round of each.
    double skippedNs = 1e9, checkedNs = 1e9;
    for (int r = 0; r < kPatchRounds; ++r) {
        skippedNs = std::min(skippedNs, round(env).wallNs);
        checkedNs = std::min(checkedNs, round(patched).wallNs);
    }
    const uint64_t expectedReturns = (kCallRounds + 3 * kTimerRounds + 2 * kPatchRounds) * kRoundCalls;

    // Thread switches: thread 1 and a second thread of the same priority sleep and wake each other, in rounds.
    std::vector<RoundCost> switchRounds;
    uint64_t switches = 0;
    for (int r = 0; r < kSwitchRounds; ++r) {
        host.main.pc = kCaller;
        scheduler.start(memory.rdram, host.main);
        scheduler.findThread(1)->priority = 10;
        const int32_t second = scheduler.createThread({kCaller, 0, 0, 0, 10, 0, 0});
        scheduler.startThread(second, 0, host.main);
        EeSchedulerAccess::holdTimedEvents(scheduler);
        g_switches = 0;
        const RoundClock clock;
        scheduler.run();
        switchRounds.push_back(clock.per(g_switches));
        switches += g_switches;
    }
    const RoundSummary switchCosts = summarize(switchRounds);

    // Rounds on a shared machine: the best wall-clock round shows the cost of the path itself, the median what a
    // busy host gives, the median in processor time that cost without the waits for a processor.
    std::printf("%-24s %12s %12s %12s %8s\n", "operation", "best ns", "median ns", "median cpu", "goal ns");
    const auto row = [](const char* name, const RoundSummary& r, const char* goal) {
        std::printf("%-24s %12.2f %12.2f %12.2f %8s\n", name, r.bestWallNs, r.medianWallNs, r.medianCpuNs, goal);
    };
    row("dispatched guest call", calls, "8");
    row("  with a timer counting", timedCalls, "8");
    row("  polling D_STAT", pollingCalls, "-");
    row("  storing INTC_MASK", storingCalls, "-");
    row("guest thread switch", switchCosts, "2000");
    std::printf("(%d + 3 x %d rounds of %llu calls, %llu returned; %d rounds of %llu switches, %llu made)\n",
                kCallRounds, kTimerRounds, static_cast<unsigned long long>(kRoundCalls),
                static_cast<unsigned long long>(returned), kSwitchRounds, static_cast<unsigned long long>(kSwitches),
                static_cast<unsigned long long>(switches));
    std::printf("dispatched guest call, patch step skipped:          %.2f ns\n", skippedNs);
    std::printf("dispatched guest call, patch checks (switches off): %.2f ns\n", checkedNs);
    std::printf("patch checks / skipped: %.3f (goal: at most 1.25)\n", checkedNs / skippedNs);
    return returned == expectedReturns ? 0 : 1;
}
