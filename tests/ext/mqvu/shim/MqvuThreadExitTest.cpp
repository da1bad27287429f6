// The hook a thread that used the layer runs as it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/ext/mqvu/shim/MqvuTestSupport.h"

using namespace mqvu_test;

namespace {

// The runtime's side: its own VU1 buffers and the pointers its accesses go through.
struct RuntimeVu1Memory {
    std::vector<uint8_t> ownData = std::vector<uint8_t>(kMqvuVu1MemorySize, 0x11);
    std::vector<uint8_t> ownMicro = std::vector<uint8_t>(kMqvuVu1MemorySize, 0x22);
    uint8_t* vu1Data = ownData.data();
    uint8_t* vu1Micro = ownMicro.data();
};

TEST_F(MqvuLayerTest, ThreadThatNeitherSharedNorInitialisedLeavesEverythingAlone) {
    init();
    RuntimeVu1Memory runtime;
    std::thread([] { vu1MqvuThreadExit(); }).join();
    EXPECT_TRUE(mqvuIsInitialised());
    EXPECT_EQ(recVu1.releases, 0);
    EXPECT_EQ(runtime.vu1Data, runtime.ownData.data());
    EXPECT_EQ(runtime.vu1Micro, runtime.ownMicro.data());
}

TEST_F(MqvuLayerTest, SharingThreadHandsTheMemoriesBackAndShutsTheLayerDown) {
    RuntimeVu1Memory runtime;
    std::vector<uint8_t> dataAtExit, microAtExit;
    std::thread([&] {
        init();
        MqvuThreadState& state = mqvuThreadState();
        state.layerInitialised = true;
        // Shared as the bridge shares: the runtime's pointers now name the layer's memories.
        state.vu1DataPointer = &runtime.vu1Data;
        state.vu1MicroPointer = &runtime.vu1Micro;
        state.savedVu1Data = runtime.ownData.data();
        state.savedVu1Micro = runtime.ownMicro.data();
        runtime.vu1Data = mqvuVu1DataMem();
        runtime.vu1Micro = mqvuVu1MicroMem();
        for (uint32_t i = 0; i < kMqvuVu1MemorySize; ++i) {
            runtime.vu1Data[i] = static_cast<uint8_t>(i * 7);
            runtime.vu1Micro[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        dataAtExit.assign(mqvuVu1DataMem(), mqvuVu1DataMem() + kMqvuVu1MemorySize);
        microAtExit.assign(mqvuVu1MicroMem(), mqvuVu1MicroMem() + kMqvuVu1MemorySize);
        vu1MqvuThreadExit();
        vu1MqvuThreadExit();  // a second run finds nothing left to do
    }).join();
    EXPECT_EQ(runtime.vu1Data, runtime.ownData.data());
    EXPECT_EQ(runtime.vu1Micro, runtime.ownMicro.data());
    EXPECT_EQ(runtime.ownData, dataAtExit);
    EXPECT_EQ(runtime.ownMicro, microAtExit);
    EXPECT_FALSE(mqvuIsInitialised());
    EXPECT_EQ(recVu0.releases, 1);
    EXPECT_EQ(recVu1.releases, 1);
    EXPECT_EQ(hookLog().clearStateMemo, 1);
    EXPECT_FALSE(mqvuThreadState().layerInitialised);  // the test thread's own record is untouched
}

}  // namespace
