#pragma once
// A guest machine for the SDK services: 32 MiB of RDRAM, a published 16 KiB scratchpad and one
// register context, with helpers to place bytes and call a service with its arguments.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/abi/R5900Context.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

class GuestMachine : public testing::Test {
protected:
    GuestMachine() : m_rdramBlock(new uint8_t[kRdramSize]()), m_scratchpadBlock(new uint8_t[0x4000]()) {
        rdram = m_rdramBlock.get();
        scratchpad = m_scratchpadBlock.get();
        m_savedScratchpad = activeScratchpad.exchange(scratchpad);
        ctx.reset();
        ctx.gpr[29].u64[0] = 0x1F0'0000;  // sp
    }
    ~GuestMachine() override { activeScratchpad.store(m_savedScratchpad); }

    // The scratchpad as seen before PS2Memory publishes it.
    void unpublishScratchpad() { activeScratchpad.store(nullptr); }

    // Host address of a guest byte (through the same rule as the services).
    uint8_t* at(uint32_t address) { return guestToHostPointer(rdram, address); }

    void put(uint32_t address, const void* data, size_t n) { ASSERT_TRUE(writeGuestBlock(rdram, address, data, n)); }
    void putString(uint32_t address, std::string_view text) {
        std::string terminated(text);
        terminated.push_back('\0');
        put(address, terminated.data(), terminated.size());
    }
    void putWord(uint32_t address, uint32_t word) { put(address, &word, 4); }
    uint32_t word(uint32_t address) {
        uint32_t w = 0;
        EXPECT_TRUE(readGuestBlock(rdram, address, &w, 4));
        return w;
    }
    std::string string(uint32_t address, size_t limit = 4096) {
        return readGuestCString(rdram, nullptr, address, limit);
    }

    // Sets a0, a1, ... (low words, sign-extended like the guest's 32-bit values) and calls the service.
    void call(RecompiledFunction service, std::initializer_list<uint32_t> args, PS2Runtime* runtime = nullptr) {
        int n = 4;
        for (uint32_t a : args) ctx.gpr[n++].s64[0] = static_cast<int32_t>(a);
        service(rdram, &ctx, runtime);
    }

    uint64_t v0() const { return ctx.gpr[2].u64[0]; }
    uint64_t v0High() const { return ctx.gpr[2].u64[1]; }
    int32_t v0s() const { return static_cast<int32_t>(ctx.gpr[2].u32[0]); }
    void setV0(uint64_t low, uint64_t high = 0) {
        ctx.gpr[2].u64[0] = low;
        ctx.gpr[2].u64[1] = high;
    }

    uint8_t* rdram = nullptr;
    uint8_t* scratchpad = nullptr;
    R5900Context ctx{};

private:
    std::unique_ptr<uint8_t[]> m_rdramBlock, m_scratchpadBlock;
    uint8_t* m_savedScratchpad = nullptr;
};
