// The VU1 recompiler bridge: against a scripted stand-in of the mqvu layer (start-up, memories, budgets, the
// play-mode discard, the status bits, the thread-exit hook), the GS packets it forwards, and with the layer
// itself and its VU1 recompiler through the runtime's VU1 hooks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "runtime/core/PS2Runtime.h"
#include "runtime/core/Vu1RecompilerBridge.h"
#include "runtime/ee/GifPacketQueue.h"
#include "runtime/ee/PS2Memory.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/VuEncoder.h"
#include "tests/support/VuTransformProgram.h"

namespace {

using testing::HasSubstr;

// The mqvu layer as a script: what it answers and what it was asked.
struct FakeLayer {
    // The answers below are read at the moment of each call, so a test may change them between two
    // programs. With false here, init still counts the call and keeps the configuration.
    bool initSucceeds = true;
    // Nothing in the script clears this, not even stopVu1: a test that wants a later program to
    // finish sets it back to false itself.
    bool busyAfterStart = false;
    uint32_t statusBits = 0;
    // Runs inside startVu1 after the start was recorded, so starts.size() already counts the
    // program that is running.
    std::function<void(FakeLayer&)> duringStart;  // e.g. sending packets

    // Copy of what the last init received. Tests call its gsPacketSink with its gsPacketUser, the
    // way a running program would send a packet.
    MqvuConfig config;
    // exits counts each threadExit call, shutdowns just those made while the record says the layer
    // was initialised. A failed start therefore ends with exits 1 and shutdowns 0.
    int inits = 0, stops = 0, exits = 0, shutdowns = 0, clears = 0;
    std::vector<uint32_t> microWrites;  // lengths
    // Start values exactly as passed, so a continuation appears as 0xFFFFFFFF.
    std::vector<uint32_t> starts;
    uint32_t top = 0, itop = 0, fbrst = 0;
    std::array<uint8_t, 0x4000> data{}, micro{};
    // One record serves each thread a test starts, and the script never sets or clears
    // layerInitialised. The bridge has to set it, and a second thread finds it still set from the
    // first, yet must start the layer again.
    MqvuThreadState record;

    // Each callable captures this, so the FakeLayer must stay in place for as long as a bridge
    // holds the calls.
    MqvuLayerCalls calls() {
        MqvuLayerCalls c;
        c.init = [this](const MqvuConfig& cfg, std::string* error) {
            ++inits;
            config = cfg;
            if (!initSucceeds && error) *error = "the stand-in refuses";
            return initSucceeds;
        };
        c.setTops = [this](uint32_t t, uint32_t i) { top = t, itop = i; };
        c.setVuControl = [this](uint32_t word) { fbrst = word; };
        c.startVu1 = [this](uint32_t start, uint32_t budget) {
            starts.push_back(start);
            if (duringStart) duringStart(*this);
            return budget;
        };
        c.isVu1Busy = [this] { return busyAfterStart; };
        c.stopVu1 = [this] { ++stops; };
        c.vu1StatusBits = [this] { return statusBits; };
        // Copies straight into the 0x4000-byte array: offset plus length has to stay within it.
        c.writeVu1Micro = [this](uint32_t offset, const uint8_t* source, uint32_t length) {
            std::memcpy(micro.data() + offset, source, length);
            microWrites.push_back(length);
        };
        // Counts the call and leaves the bytes alone, so tests can tell a clear from a write.
        c.clearVu1Micro = [this](uint32_t, uint32_t) { ++clears; };
        // Hands out the array itself. Data copies made through this pointer leave no record, which
        // is why tests check data by its bytes and micro code by the write count.
        c.vu1DataMem = [this] { return data.data(); };
        c.vu1MicroMem = [this] { return micro.data(); };
        c.threadState = [this]() -> MqvuThreadState& { return record; };
        // Unlike the real hook it does not put the runtime's memory pointers back; a test that
        // shares memories does so itself.
        c.threadExit = [this] {
            ++exits;
            if (record.layerInitialised) ++shutdowns;
        };
        return c;
    }
};

// A test sets options, onWorker and the script first, then calls onThread, which builds the bridge
// from them.
struct BridgeFixture : testing::Test {
    FakeLayer layer;
    PS2Memory memory;
    Vu1BridgeOptions options{.enabled = true};
    // The answer to the bridge's question whether it is on the VIF1 worker; captured through this,
    // so the current value counts.
    bool onWorker = false;

    void SetUp() override { ASSERT_TRUE(memory.initialize()); }

    // Runs the calls on a thread of their own, so each test starts with fresh per-thread state and ends it.
    void onThread(const std::function<void(Vu1RecompilerBridge&)>& body) {
        // The bridge outlives the thread: join returns only after the thread's thread-local
        // destructors have run, so exit work still finds the bridge and the layer alive. It also
        // means that the exit counts can be checked, without a lock, as soon as onThread returns.
        Vu1RecompilerBridge bridge(options, layer.calls(), [this] { return onWorker; });
        std::thread thread([&] { body(bridge); });
        thread.join();
    }
};

using Vu1Bridge = BridgeFixture;

TEST_F(Vu1Bridge, SwitchedOffItDeclinesAndSaysNothing) {
    options.enabled = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    onThread([&](Vu1RecompilerBridge& bridge) {
        uint32_t stat = 0;
        EXPECT_FALSE(bridge.tryProgram(memory, 0, &stat, 0, 0, 0));
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(layer.inits, 0);
    // A thread that never started the layer must not call its exit hook either.
    EXPECT_EQ(layer.exits, 0);
}

TEST_F(Vu1Bridge, StartsTheLayerOncePerThreadWithItsConfiguration) {
    options.xgkickTiming = true;
    testing::internal::CaptureStdout();
    for (int thread = 0; thread < 2; ++thread)
        onThread([&](Vu1RecompilerBridge& bridge) {
            uint32_t stat = 0;
            EXPECT_TRUE(bridge.tryProgram(memory, 0, &stat, 0, 0, 0));
            EXPECT_TRUE(bridge.tryProgram(memory, 0, &stat, 0, 0, 0));
        });
    // Four programs on two threads give two lines: the report belongs to the thread's start, not
    // to the program.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[VU1] microVU enabled (XGKICK timing on)\n[VU1] microVU enabled (XGKICK timing on)\n");
    EXPECT_EQ(layer.inits, 2);
    const MqvuConfig& c = layer.config;
    EXPECT_TRUE(c.vu1Recompiler && c.vu0Recompiler && c.skipUnusedFlags && c.xgkickTiming);
    EXPECT_FALSE(c.iBitFromMemory);
    EXPECT_EQ(c.vu1ClampMode, 0);
    EXPECT_EQ(c.vu0ClampMode, -1);
    EXPECT_EQ(c.vu1CacheMegabytes, 0u);
    EXPECT_EQ(c.gsPacketSink, &forwardMqvuGsPacket);
    // The sink gets this pointer back as its first argument and finds the packet queue or the GIF
    // sink through it.
    EXPECT_EQ(c.gsPacketUser, &memory);
}

TEST_F(Vu1Bridge, AFailedStartIsReportedOnceAndEveryProgramIsDeclined) {
    layer.initSucceeds = false;
    testing::internal::CaptureStderr();
    onThread([&](Vu1RecompilerBridge& bridge) {
        uint32_t stat = 0;
        EXPECT_FALSE(bridge.tryProgram(memory, 0, &stat, 0, 0, 0));
        EXPECT_FALSE(bridge.tryProgram(memory, 0, &stat, 0, 0, 0));
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[VU1] microVU initialization failed: the stand-in refuses\n");
    // The second program must not try again: the failure is remembered for the thread.
    EXPECT_EQ(layer.inits, 1);
    EXPECT_TRUE(layer.starts.empty());
    // The hook still runs after a failed start, but with layerInitialised unset there is nothing
    // to shut down.
    EXPECT_EQ(layer.exits, 1);
    EXPECT_EQ(layer.shutdowns, 0);
}

TEST_F(Vu1Bridge, ProgramsRunBetweenTwoDataCopiesAndMicroCodeGoesOverOnlyWhenItChanged) {
    memory.vu1Data[0x100] = 0x5A;
    memory.vu1Micro[0x10] = 0xC3;
    layer.duringStart = [&](FakeLayer& l) {
        EXPECT_EQ(l.data[0x100], 0x5A);  // copied in
        // Writes 1, 2 and 3 in the three programs, so the 3 expected at the end proves that the
        // last program's data came back.
        l.data[0x200] = static_cast<uint8_t>(l.starts.size());
    };
    testing::internal::CaptureStdout();
    onThread([&](Vu1RecompilerBridge& bridge) {
        uint32_t stat = 0;
        bridge.tryProgram(memory, 0xC0C, &stat, 0x40, 0x12, 0x34);
        // The first program sends the whole micro memory, although the change count was never
        // raised for the byte set above.
        EXPECT_EQ(layer.microWrites, std::vector<uint32_t>{0x4000});
        EXPECT_EQ(layer.micro[0x10], 0xC3);
        bridge.tryProgram(memory, 0xC0C, &stat, Vu1RecompilerBridge::kContinue, 0x12, 0x34);
        EXPECT_EQ(layer.microWrites.size(), 1u);
        // The bytes stay the same; the raised count alone causes the next copy. Code that writes
        // micro memory directly must raise it, or the layer may run old code.
        ++memory.vu1MicroChangeCount;
        bridge.tryProgram(memory, 0xC0C, &stat, 0x80, 0x12, 0x34);
        EXPECT_EQ(layer.microWrites.size(), 2u);
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(layer.starts, (std::vector<uint32_t>{0x40, 0xFFFF'FFFF, 0x80}));
    EXPECT_EQ(memory.vu1Data[0x200], 3);  // copied back
    EXPECT_EQ(layer.top, 0x12u);
    EXPECT_EQ(layer.itop, 0x34u);
    EXPECT_EQ(layer.fbrst, 0xC0Cu);
    // Clearing belongs to the shared-memory case; here the write replaces the code.
    EXPECT_EQ(layer.clears, 0);
}

TEST_F(Vu1Bridge, OnlyTheVu1StopBitsOfTheStatusWordChange) {
    testing::internal::CaptureStdout();
    onThread([&](Vu1RecompilerBridge& bridge) {
        // Bits 9 and 10 (0x600) start clear. An all-ones answer may set just these two, giving
        // 0x12345F78.
        uint32_t stat = 0x1234'5978;
        layer.statusBits = 0xFFFF'FFFF;
        bridge.tryProgram(memory, 0, &stat, 0, 0, 0);
        EXPECT_EQ(stat, 0x1234'5978u | 0x600u);
        // Every bit of the low half but 9 and 10 is set, so 0x12345F78 must fall back to
        // 0x12345978 with nothing else taken over.
        layer.statusBits = 0x0000'F9FF;
        bridge.tryProgram(memory, 0, &stat, 0, 0, 0);
        EXPECT_EQ(stat, 0x1234'5978u & ~0x600u);
    });
    testing::internal::GetCapturedStdout();
}

TEST_F(Vu1Bridge, InPlayModeAnOverBudgetProgramIsDiscardedWithItsContinuations) {
    options.play = true;
    layer.busyAfterStart = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    onThread([&](Vu1RecompilerBridge& bridge) {
        uint32_t stat = 0;
        // The program counts as handled although it was stopped, so the answer is true.
        EXPECT_TRUE(bridge.tryProgram(memory, 0, &stat, 0x40, 0x12, 0x3FF));
        EXPECT_EQ(layer.stops, 1);
        // A continuation has no program left to resume: it is accepted but not started. The next
        // real start address, 0x80, ends this state.
        EXPECT_TRUE(bridge.tryProgram(memory, 0, &stat, Vu1RecompilerBridge::kContinue, 0, 0));
        EXPECT_EQ(layer.starts.size(), 1u);  // nothing ran
        layer.busyAfterStart = false;
        EXPECT_TRUE(bridge.tryProgram(memory, 0, &stat, 0x80, 0, 0));
        EXPECT_EQ(layer.starts, (std::vector<uint32_t>{0x40, 0x80}));
        layer.busyAfterStart = true;
        // With the first discard this makes 14, but the reports stop after 12, so a program that
        // fails every frame cannot flood the output.
        for (int n = 0; n < 13; ++n) bridge.tryProgram(memory, 0, &stat, 0x100, 0, 0);
    });
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[VU1] discarded an over-budget program at 00000040 (TOP=012 ITOP=3ff)\n"));
    size_t lines = 0;
    for (size_t at = err.find("[VU1] discarded"); at != std::string::npos; at = err.find("[VU1] discarded", at + 1))
        ++lines;
    EXPECT_EQ(lines, 12u);
}

TEST_F(Vu1Bridge, AThreadsExitShutsTheLayerItStartedDown) {
    testing::internal::CaptureStdout();
    onThread([&](Vu1RecompilerBridge& bridge) {
        uint32_t stat = 0;
        bridge.tryProgram(memory, 0, &stat, 0, 0, 0);
        // Still 0 after the program: the hook waits for the end of the thread.
        EXPECT_EQ(layer.exits, 0);
        EXPECT_TRUE(layer.record.layerInitialised);
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(layer.exits, 1);
    EXPECT_EQ(layer.shutdowns, 1);
}

TEST_F(Vu1Bridge, OnTheVif1WorkerTheRuntimeSharesTheLayersMemories) {
    options.shareVuRam = true;
    onWorker = true;
    // The bridge repoints the two members at the layer's arrays, so the original pointers are kept
    // for the checks and for putting them back.
    uint8_t* ownData = memory.vu1Data;
    uint8_t* ownMicro = memory.vu1Micro;
    ownData[7] = 0x11;
    ownMicro[9] = 0x22;
    testing::internal::CaptureStdout();
    onThread([&](Vu1RecompilerBridge& bridge) {
        uint32_t stat = 0;
        bridge.tryProgram(memory, 0, &stat, 0, 0, 0);
        EXPECT_EQ(memory.vu1Data, layer.data.data());
        EXPECT_EQ(memory.vu1Micro, layer.micro.data());
        // The runtime's contents must be carried over before the switch, or data uploaded earlier
        // would be lost.
        EXPECT_EQ(layer.data[7], 0x11);
        EXPECT_EQ(layer.micro[9], 0x22);
        EXPECT_TRUE(layer.microWrites.empty());  // nothing to copy: both sides use the layer's memories
        // With shared memory the new code is already in place; the layer only has to be told, by a
        // clear instead of a write.
        ++memory.vu1MicroChangeCount;
        bridge.tryProgram(memory, 0, &stat, 0, 0, 0);
        EXPECT_EQ(layer.clears, 1);
        EXPECT_TRUE(layer.microWrites.empty());
    });
    testing::internal::GetCapturedStdout();
    // The record holds the addresses of the pointer members and their old values, which is all an
    // exit hook needs to undo the switch.
    EXPECT_EQ(layer.record.vu1DataPointer, &memory.vu1Data);
    EXPECT_EQ(layer.record.vu1MicroPointer, &memory.vu1Micro);
    EXPECT_EQ(layer.record.savedVu1Data, ownData);
    EXPECT_EQ(layer.record.savedVu1Micro, ownMicro);
    // Without this, memory would be destroyed while pointing into the script's arrays.
    memory.vu1Data = ownData;  // what the layer's exit hook does
    memory.vu1Micro = ownMicro;
}

TEST_F(Vu1Bridge, SharingIsOnlyForTheVif1Worker) {
    // onWorker stays false, so the option alone must not switch the pointers, and the micro code
    // goes over by the usual copy.
    options.shareVuRam = true;
    testing::internal::CaptureStdout();
    onThread([&](Vu1RecompilerBridge& bridge) {
        uint32_t stat = 0;
        bridge.tryProgram(memory, 0, &stat, 0, 0, 0);
    });
    testing::internal::GetCapturedStdout();
    EXPECT_NE(memory.vu1Data, layer.data.data());
    EXPECT_EQ(layer.microWrites.size(), 1u);
}

TEST_F(Vu1Bridge, ForwardedPacketsOfAQuadwordOrMoreGoToThePacketQueueAsPathOne) {
    GifPacketQueue queue;
    std::vector<std::vector<uint8_t>> flushed;
    queue.setSink([&](const uint8_t* bytes, uint32_t size) { flushed.emplace_back(bytes, bytes + size); });
    // memory outlives this local queue, so the pointer is set back to null further down.
    memory.gifPacketQueue = &queue;
    const std::vector<uint8_t> path3(16, 0x33), packet(16, 0x11);
    queue.push(3, path3.data(), 16);
    layer.duringStart = [&](FakeLayer& l) {
        l.config.gsPacketSink(l.config.gsPacketUser, packet.data(), 12, 0);  // dropped
        // Proves two things at once: the 12-byte packet was not passed on, and the path 3 packet
        // is still waiting.
        EXPECT_TRUE(flushed.empty());
        l.config.gsPacketSink(l.config.gsPacketUser, packet.data(), 16, 0);
    };
    testing::internal::CaptureStdout();
    onThread([&](Vu1RecompilerBridge& bridge) {
        uint32_t stat = 0;
        bridge.tryProgram(memory, 0, &stat, 0, 0, 0);
    });
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_EQ(flushed[0], packet);  // path 1 leaves before the waiting path 3 packet
    EXPECT_EQ(flushed[1], path3);

    // Without a packet queue the GIF sink takes it.
    memory.gifPacketQueue = nullptr;
    std::vector<uint32_t> sunk;
    memory.gifSink = [&](const uint8_t*, uint32_t size) { sunk.push_back(size); };
    forwardMqvuGsPacket(&memory, packet.data(), 16, 0);
    // A null packet is ignored, so the sink sees one size and not two.
    forwardMqvuGsPacket(&memory, nullptr, 16, 0);
    EXPECT_EQ(sunk, std::vector<uint32_t>{16});
}

// With ORUN_VU1_MQVU set, the runtime's bridge starts the mqvu layer itself: each thread reports the
// recompiler enabled once and the layer's VU1 recompiler runs the programs. The layer is shut down as each
// thread ends, so each thread's programs start from fresh VU1 registers.
TEST(Vu1BridgeWithTheLayer, EachThreadStartsTheLayerOnceAndTheRecompilerRuns) {
    ScopedEnv env = clearedWindowSwitches();
    // Set before the runtime is built and restored after it is gone. Sharing is switched off so
    // that the result can be read from vu1Data once the threads have ended.
    const ScopedEnv bridge{{"ORUN_VU1_MQVU", "1"}, {"ORUN_VIF1_SHARE_VU_RAM", nullptr}};
    auto log = std::make_shared<WindowLayerLog>();
    PS2Runtime rt(std::make_unique<RecordingWindowLayer>(log, true));
    ASSERT_TRUE(rt.memory().initialize());
    ASSERT_TRUE(rt.syncCoreSubsystems());
    // Adds 1 to VI1 and stores it in the x word of quadword 0x20, which is byte 0x200. The E bit
    // ends the program after one more pair, hence the empty last one.
    const vuasm::Pair program[] = {{vuasm::nop(), vuasm::iaddiu(1, 1, 1)},
                                   {vuasm::nop(), vuasm::isw(vuasm::kX, 1, 0, 0x20)},
                                   {vuasm::kNopUpper | vuasm::kEBit, vuasm::kNopLower},
                                   {}};
    vuasm::writeProgram(rt.memory().vu1Micro, program);
    // writeProgram gets only the bytes' address and cannot raise the count itself.
    ++rt.memory().vu1MicroChangeCount;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int thread = 0; thread < 2; ++thread) {
        std::thread worker([&] {
            rt.memory().vu1MscalHook(0, 0, 0);
            rt.memory().vu1MscalHook(0, 0, 0);
        });
        worker.join();
    }
    const std::string line = "[VU1] microVU enabled (XGKICK timing off)\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line);
    uint32_t stored;
    std::memcpy(&stored, rt.memory().vu1Data + 0x200, 4);
    // Each thread stores 1 and then 2. Had VI1 survived the first thread, this would be 4.
    EXPECT_EQ(stored, 2u);  // the second thread's two programs
}

// The vertex-transform program on exactly representable inputs, run once by the runtime's own VU1 unit and
// once, with ORUN_VU1_MQVU set, by the layer's recompiler: both queue the same GIF path-1 packets.
TEST(Vu1BridgeWithTheLayer, TheRecompiledTransformQueuesTheRuntimeUnitsPackets) {
    struct Run {
        std::vector<std::vector<uint8_t>> packets;
        std::string out;
    };
    const auto run = [](bool layer) {
        ScopedEnv env = clearedWindowSwitches();
        // A null value unsets the variable, which leaves the programs to the runtime's own unit.
        const ScopedEnv bridge{{"ORUN_VU1_MQVU", layer ? "1" : nullptr}, {"ORUN_VIF1_SHARE_VU_RAM", nullptr}};
        auto log = std::make_shared<WindowLayerLog>();
        PS2Runtime rt(std::make_unique<RecordingWindowLayer>(log, true));
        // EXPECT instead of ASSERT, because a fatal assertion needs a function returning void and
        // this lambda returns a Run.
        EXPECT_TRUE(rt.memory().initialize());
        EXPECT_TRUE(rt.syncCoreSubsystems());
        PS2Memory& memory = rt.memory();
        vuasm::writeProgram(memory.vu1Micro, vu_transform::kProgram);
        ++memory.vu1MicroChangeCount;
        constexpr uint32_t kVertices = 8;
        vu_transform::writeInput(memory.vu1Data, kVertices);

        Run result;
        // Copies the bytes, since the packets are compared after their runtime is gone.
        memory.gifPacketQueue->setSink(
            [&result](const uint8_t* data, uint32_t size) { result.packets.emplace_back(data, data + size); });
        testing::internal::CaptureStdout();
        std::thread worker([&] {
            memory.vu1MscalHook(0, 0, 0);
            memory.vu1MscalHook(0, 0, 0);
        });
        worker.join();
        result.out = testing::internal::GetCapturedStdout();
        return result;
    };
    const Run own = run(false);
    const Run recompiled = run(true);
    // Without this check two runs that queued nothing would compare equal and pass.
    ASSERT_EQ(own.packets.size(), 2u);
    // Eight vertices make a packet of nine quadwords, 144 bytes.
    EXPECT_EQ(own.packets[0].size(), 9u * 16);
    EXPECT_EQ(recompiled.packets, own.packets);
    EXPECT_EQ(recompiled.out, "[VU1] microVU enabled (XGKICK timing off)\n");
}

}  // namespace
