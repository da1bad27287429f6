#pragma once
// Kernel calls over a real scheduler and PS2Memory: a fake runtime behind the kernel view, guest functions from
// the scheduler test host's slot map, and helpers that call a kernel call with a0-a3 and read v0.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"
#include "tests/runtime/kernel/EeSchedulerTestSupport.h"

// The test program's runtime: only the kernel view, with its state in the open. Kernel calls receive it as
// the opaque runtime pointer of every host service (see opaque()).
class FakeKernelRuntime final : public ps2_syscalls::KernelRuntime {
public:
    FakeKernelRuntime(PS2Memory& memory, FakeSchedulerHost& host) : m_memory(memory), m_host(host) {}

    PS2Runtime* opaque() { return reinterpret_cast<PS2Runtime*>(this); }

    EeScheduler* scheduler() override { return schedulerPtr; }
    PS2Memory& memory() override { return m_memory; }
    bool hasRecompiledFunction(uint32_t pc) const override { return m_host.hasRecompiledFunction(pc); }

    void addThreadExitHandler(int32_t id, ps2_syscalls::ExitHandler handler) override {
        exitHandlers[id].push_back(handler);
    }
    std::vector<ps2_syscalls::ExitHandler> takeThreadExitHandlers(int32_t id) override {
        auto handlers = std::move(exitHandlers[id]);
        exitHandlers.erase(id);
        return handlers;
    }
    uint32_t syscallOverride(uint32_t number) override {
        const auto found = overrides.find(number);
        return found == overrides.end() ? 0 : found->second;
    }
    void setSyscallHandler(uint8_t* rdram, uint32_t number, uint32_t handler) override {
        if (handler)
            overrides[number] = handler;
        else
            overrides.erase(number);
        std::memcpy(rdram + 0x11F80 + 4 * number, &handler, 4);
    }

    uint32_t guestMalloc(uint32_t size, uint32_t alignment) override {
        const uint32_t block = m_host.guestMalloc(size, alignment);
        if (block) allocated.push_back(block);
        return block;
    }
    void guestFree(uint32_t address) override { freed.push_back(address); }
    uint32_t guestHeapStart() override {
        std::lock_guard lock(heapLock);
        return heapBase;
    }
    uint32_t setupGuestHeap(uint32_t base, uint32_t fallbackBase, uint32_t limit) override {
        if (base == 0) base = heapBase ? heapBase : fallbackBase;
        heapBase = base;
        heapLimit = limit;
        heapConfigured = true;
        return base;
    }
    uint32_t guestHeapEnd() override { return heapConfigured ? heapLimit : heapBase; }
    EeStackArea callbackStackArea() override { return m_host.asyncStackArea(); }
    ps2_syscalls::SifRuntime* sifRuntime() override { return nullptr; }

    EeScheduler* schedulerPtr = nullptr;
    std::map<int32_t, std::vector<ps2_syscalls::ExitHandler>> exitHandlers;
    std::unordered_map<uint32_t, uint32_t> overrides;
    std::vector<uint32_t> allocated, freed;
    std::mutex heapLock;
    uint32_t heapBase = 0x100000;
    uint32_t heapLimit = 0;
    bool heapConfigured = false;

private:
    PS2Memory& m_memory;
    FakeSchedulerHost& m_host;
};

class KernelCallTest : public testing::Test {
public:
    static constexpr uint32_t kEntry = 0x200000;
    static constexpr uint32_t kMainSp = 0x1E0000;
    static inline KernelCallTest* active = nullptr;

protected:
    void SetUp() override {
        ASSERT_TRUE(memory.initialize());
        runtime = std::make_unique<FakeKernelRuntime>(memory, host);
        scheduler = std::make_unique<EeScheduler>(runtime->opaque(), memory, host);
        runtime->schedulerPtr = scheduler.get();
        host.main.reset();
        host.main.pc = kEntry;
        host.main.gpr[29].u64[0] = kMainSp;
        ctx = host.main;
        active = this;
    }
    void TearDown() override { active = nullptr; }

    uint8_t* rdram() { return memory.rdram; }
    void addGuest(uint32_t pc, RecompiledFunction function) { host.slots[pc] = function; }

    // Calls fn as the main thread (or whoever is current) with a0-a3; v0 as a signed 64-bit value.
    int64_t call(ps2_syscalls::KernelCallArgs* fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        setArgs(a0, a1, a2, a3);
        fn(memory.rdram, &ctx, runtime->opaque());
        return ctx.gpr[2].s64[0];
    }
    // The same for a call that ends the caller's turn.
    void callSwitching(ps2_syscalls::KernelCallArgs* fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                       uint32_t a3 = 0) {
        setArgs(a0, a1, a2, a3);
        EXPECT_THROW(fn(memory.rdram, &ctx, runtime->opaque()), EeDispatcherTransfer);
    }
    void setArgs(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
        const uint32_t args[] = {a0, a1, a2, a3};
        for (int i = 0; i < 4; ++i) ctx.gpr[4 + i].u64[0] = static_cast<uint64_t>(static_cast<int32_t>(args[i]));
    }

    void putWords(uint32_t address, std::initializer_list<uint32_t> words) {
        for (uint32_t word : words) {
            std::memcpy(memory.rdram + address, &word, 4);
            address += 4;
        }
    }
    uint32_t word(uint32_t address) const {
        uint32_t w;
        std::memcpy(&w, memory.rdram + address, 4);
        return w;
    }

    // A dormant thread at entry with the given priority (parameter block at 0x10000); its id.
    int32_t createThread(uint32_t entry, int32_t priority, uint32_t stack = 0x180000, int32_t stackSize = 0x1000) {
        putWords(0x10000,
                 {0, entry, stack, static_cast<uint32_t>(stackSize), 0, static_cast<uint32_t>(priority), 0, 0, 0});
        return static_cast<int32_t>(call(ps2_syscalls::CreateThread, 0x10000));
    }

    PS2Memory memory;
    FakeSchedulerHost host;
    std::unique_ptr<FakeKernelRuntime> runtime;
    std::unique_ptr<EeScheduler> scheduler;
    R5900Context ctx{};
};
