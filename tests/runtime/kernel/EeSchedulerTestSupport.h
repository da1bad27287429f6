/*
 * Runs the EE scheduler against real guest memory while a fake host answers the calls it makes
 * back into the runtime. Tests store plain functions at guest addresses, SetUp builds the memory
 * and scheduler and prepares the main context, and start() then launches thread 1. Several host
 * requests leave a trace in public fields that a test can read afterwards. Guest functions get no
 * fixture argument, so they reach the scheduler through a static pointer that is set between SetUp
 * and TearDown.
 */
#pragma once
// A scheduler over a real PS2Memory and a small fake runtime: a slot map of test guest functions and recorders
// for the runtime calls the scheduler makes.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/ee/PS2Memory.h"
#include "runtime/kernel/EeScheduler.h"

struct FakeSchedulerHost : EeSchedulerHost {
    std::unordered_map<uint32_t, RecompiledFunction> slots;
    R5900Context main{};
    uint32_t snapshotPc = 0;
    std::vector<std::string> missingReports;
    uint64_t iopCycles = 0;
    int sifDrains = 0;
    int vif1Retires = 0;
    std::vector<uint64_t> cabinetTicks;
    std::mutex stackMutex;
    uint32_t stackStart = 0x1F0'0000;
    uint32_t stackEnd = 0x200'0000;
    uint32_t nextHeapBlock = 0;  // 0: the heap is full

    // at() throws for a pc without a slot, where operator[] would insert an empty function and
    // return it.
    RecompiledFunction lookupFunction(uint32_t pc) override { return slots.at(pc); }
    bool hasRecompiledFunction(uint32_t pc) const override { return pc % 4 == 0 && slots.contains(pc); }
    void reportMissingBranchTarget(uint8_t*, R5900Context& ctx, uint32_t target, uint32_t source, uint32_t kind,
                                   const char* label) override {
        missingReports.push_back(std::string(label) + " " + std::to_string(target) + " " + std::to_string(source) +
                                 " " + std::to_string(kind));
        // The context still moves to the target, so a test sees both the report and the new pc.
        ctx.pc = target;
    }
    R5900Context& mainContext() override { return main; }
    void publishGuestSnapshot(uint32_t pc, uint32_t, uint32_t, uint32_t) override { snapshotPc = pc; }
    void handOffIopCycles(uint64_t eeCycles) override { iopCycles += eeCycles; }
    void drainSifCommands() override { ++sifDrains; }
    void retireVif1Completions() override { ++vif1Retires; }
    void vif1Vsync(const uint32_t*) override {}
    void syncCabinetInput(uint8_t*, uint64_t tick) override { cabinetTicks.push_back(tick); }
    EeStackArea asyncStackArea() override { return {&stackMutex, &stackStart, &stackEnd}; }
    // Bump allocation without rounding: with nextHeapBlock at 0x1000, a request for 0x40 bytes
    // returns 0x1000 and leaves 0x1040. The second argument is ignored and guestFree gives nothing
    // back.
    uint32_t guestMalloc(uint32_t size, uint32_t) override {
        const uint32_t block = nextHeapBlock;
        if (block) nextHeapBlock += size;
        return block;
    }
    void guestFree(uint32_t) override {}
};

class SchedulerTest : public testing::Test {
public:
    static constexpr uint32_t kEntry = 0x200000;
    // The scheduler the test guest functions reach.
    static inline EeScheduler* active = nullptr;

protected:
    void SetUp() override {
        ASSERT_TRUE(memory.initialize());
        scheduler = std::make_unique<EeScheduler>(nullptr, memory, host);
        active = scheduler.get();
        // The reset comes first so that the entry address set next survives it.
        host.main.reset();
        host.main.pc = kEntry;
    }
    void TearDown() override { active = nullptr; }

    // Starts the scheduler with thread 1 at kEntry.
    void start() { scheduler->start(memory.rdram, host.main); }
    void addGuest(uint32_t pc, RecompiledFunction function) { host.slots[pc] = function; }

    // Members are destroyed in reverse order, so the scheduler goes before the memory and host it
    // was built on.
    PS2Memory memory;
    FakeSchedulerHost host;
    std::unique_ptr<EeScheduler> scheduler;
};
