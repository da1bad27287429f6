#pragma once
// A real runtime with initialised memory and host roots in a temporary folder, for the fio and SIF
// service tests, and a helper that calls a service with a0-a3 and reads v0.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/iop/IopRpc.h"

#include "runtime/core/GuestModule.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/iop/HostPaths.h"
#include "runtime/iop/IopSystemState.h"
#include "runtime/kernel/SifCalls.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/support/TempDir.h"

// An IOP service whose answers the test sets and whose calls it records.
class ScriptedIopService final : public orun::iop::detail::IopService {
public:
    explicit ScriptedIopService(std::vector<uint32_t> sids) : m_sids(std::move(sids)) {}

    std::string name() const override { return "scripted"; }
    std::vector<uint32_t> sids() const override { return m_sids; }
    std::vector<std::string_view> moduleNames() const override { return {}; }  // always eligible
    int32_t routeCall(const IopRpcRouteQuery&) override { return layout; }
    IopRpcResult handleRpc(const IopRpcCall& call) override {
        calls.push_back(call);
        return result;
    }
    void onSifDma(const SifDmaNotice& notice) override { notices.push_back(notice); }

    int32_t layout = 0;
    IopRpcResult result;
    std::vector<IopRpcCall> calls;
    std::vector<SifDmaNotice> notices;

private:
    std::vector<uint32_t> m_sids;
};

class SifRuntimeFixture : public testing::Test {
protected:
    static constexpr uint32_t kStack = 0x0010'0000;  // guest sp of the calling context

    void SetUp() override {
        std::filesystem::create_directories(dir / "host");
        std::filesystem::create_directories(dir / "disc");
        std::filesystem::create_directories(dir / "mc0");
        HostPaths paths;
        paths.hostRoot = dir / "host";
        paths.discRoot = dir / "disc";
        paths.memoryCardFolder = dir / "mc0";
        paths.elfFolder = dir.path();
        storeHostPaths(paths);
        runtime =
            std::make_unique<PS2Runtime>(std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()));
        ASSERT_TRUE(runtime->memory().initialize());
        rdram = runtime->memory().rdram;
        ctx.reset();
        ctx.gpr[29].u64[0] = kStack;
    }

    void TearDown() override {
        for (uint32_t pc : m_guestFunctions) slotFor(pc) = nullptr;
    }

    // Puts a test function into the process-wide address-slot table for the length of the test.
    void setGuestFunction(uint32_t pc, RecompiledFunction function) {
        slotFor(pc) = function;
        m_guestFunctions.push_back(pc);
    }

    ScriptedIopService& addIopService(std::vector<uint32_t> sids) {
        auto service = std::make_unique<ScriptedIopService>(std::move(sids));
        ScriptedIopService& kept = *service;
        orun::iop::IopSystem& iop = *runtime->iopSystem();
        const auto hold = iop.lock();
        iop.state().services.push_back(std::move(service));
        iop.registerServiceSids();
        return kept;
    }

    uint32_t word(uint32_t address) const {
        uint32_t value;
        std::memcpy(&value, rdram + address, 4);
        return value;
    }
    void setWord(uint32_t address, uint32_t value) { std::memcpy(rdram + address, &value, 4); }
    void putText(uint32_t address, std::string_view text) {
        std::memcpy(rdram + address, text.data(), text.size());
        rdram[address + text.size()] = 0;
    }
    void setStackWord(uint32_t offset, uint32_t value) { setWord(kStack + offset, value); }

    // Calls a service with a0-a3 (t0-t3 untouched) and returns the low word of v0.
    int32_t call(ps2_syscalls::SifService* service, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                 uint32_t a3 = 0) {
        ctx.gpr[4].u64[0] = a0;
        ctx.gpr[5].u64[0] = a1;
        ctx.gpr[6].u64[0] = a2;
        ctx.gpr[7].u64[0] = a3;
        service(rdram, &ctx, runtime.get());
        EXPECT_EQ(ctx.gpr[2].u64[1], 0u);
        return ctx.gpr[2].s32[0];
    }

    static RecompiledFunction& slotFor(uint32_t pc) {
        auto& table = const_cast<AddressSlotTable&>(addressSlotTable());
        return table.slots[(pc - kGuestCodeStart) / 4];
    }

    std::vector<uint32_t> m_guestFunctions;
    testing_support::TempDir dir;
    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};
