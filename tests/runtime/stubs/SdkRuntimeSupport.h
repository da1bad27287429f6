#pragma once
// A runtime for the SDK services that reach the GS, the DMA controller or the heap: memory initialised and the core
// parts bound, a renderer layer reported open so that the GS front end mirrors every GIF packet and register write
// into it, and a drawing backend that records what reaches it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/core/PS2Runtime.h"
#include "runtime/stubs/SdkServices.h"
#include "tests/runtime/core/RecordingRendererLayer.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/runtime/ee/GsTestSupport.h"

inline uint64_t load64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

// A register write as the front end mirrors it: one A+D pair under its own tag.
struct MirroredWrite {
    uint8_t address;
    uint64_t value;
    friend bool operator==(const MirroredWrite&, const MirroredWrite&) = default;
};

class SdkRuntimeMachine : public testing::Test {
protected:
    explicit SdkRuntimeMachine(std::unique_ptr<HostWindowLayer> window = nullptr)
        : rendererLog(std::make_shared<RendererLayerLog>()) {
        if (!window) window = std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>());
        runtime =
            std::make_unique<PS2Runtime>(std::move(window), std::make_unique<RecordingRendererLayer>(rendererLog));
        EXPECT_TRUE(runtime->memory().initialize());
        EXPECT_TRUE(runtime->syncCoreSubsystems());
        std::unique_ptr<GSRasterBackend> backend = std::make_unique<gs_test::RecordingBackend>(backendLog);
        runtime->gsFrontEnd().attachCpuBackend(backend);
        rendererLog->open = true;
        rdram = runtime->memory().rdram;
        ctx.reset();
        ctx.gpr[29].u64[0] = kStack;
    }

    static constexpr uint32_t kStack = 0x01E0'0000;

    // Sets a0, a1, ... (low words, sign-extended) and calls the service with the runtime (or none).
    int32_t call(RecompiledFunction service, std::initializer_list<uint32_t> args, bool withRuntime = true) {
        int n = 4;
        for (uint32_t a : args) ctx.gpr[n++].s64[0] = static_cast<int32_t>(a);
        service(rdram, &ctx, withRuntime ? runtime.get() : nullptr);
        return ctx.gpr[2].s32[0];
    }

    void put(uint32_t address, const void* data, size_t n) { std::memcpy(rdram + address, data, n); }
    template <typename T>
    void store(uint32_t address, const T& value) {
        put(address, &value, sizeof value);
    }
    uint32_t word(uint32_t address) const {
        uint32_t w;
        std::memcpy(&w, rdram + address, 4);
        return w;
    }
    uint64_t dword(uint32_t address) const {
        uint64_t w;
        std::memcpy(&w, rdram + address, 8);
        return w;
    }
    void setStackWord(uint32_t offset, uint32_t value) { std::memcpy(rdram + kStack + offset, &value, 4); }

    // The writeRegister calls the front end mirrored, in order, and the GIF packets it mirrored otherwise.
    std::vector<MirroredWrite> registerWrites() const {
        std::vector<MirroredWrite> writes;
        for (const auto& post : rendererLog->gifPosts)
            if (isRegisterWrite(post.bytes)) writes.push_back({post.bytes[24], load64(post.bytes.data() + 16)});
        return writes;
    }
    std::vector<std::vector<uint8_t>> gifPackets() const {
        std::vector<std::vector<uint8_t>> packets;
        for (const auto& post : rendererLog->gifPosts)
            if (!isRegisterWrite(post.bytes)) packets.push_back(post.bytes);
        return packets;
    }
    void forgetMirrored() { rendererLog->gifPosts.clear(); }

    // No block of the guest heap is in use (none was taken, or every one taken was given back).
    bool heapHoldsNothing() const {
        for (const GuestHeapBlock& block : runtime->guestHeap().blocks())
            if (!block.free) return false;
        return true;
    }

    std::shared_ptr<RendererLayerLog> rendererLog;
    gs_test::BackendLog backendLog;
    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    R5900Context ctx{};

private:
    static bool isRegisterWrite(const std::vector<uint8_t>& bytes) {
        return bytes.size() == 32 && load64(bytes.data()) == 0x1000'0000'0000'8001 && load64(bytes.data() + 8) == 0xE;
    }
};
