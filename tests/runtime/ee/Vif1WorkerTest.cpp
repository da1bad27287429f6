// The VIF1 worker: the mode off, DMA jobs with their barriers and completions, VU1 tasks, failures, stops, the
// thread's name and floating-point control word, and the hidden test knob.
#include <gmock/gmock.h>
#include <pthread.h>
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/ee/Vif1Worker.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/runtime/ee/DmaTestSupport.h"

namespace {

using namespace dma_test;
using testing::HasSubstr;

constexpr uint32_t kGifStat = 0x1000'3020;
constexpr uint32_t kMsCal = 0x14;

// A gate a worker-side hook waits at until the test opens it.
class Gate {
public:
    // The flag is set under the mutex and stays set, so a worker that arrives after the opening
    // passes at once. A test must open its gate before the worker is stopped, since stopping waits
    // for the queued jobs.
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_condition.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_condition.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_open = false;
};

// Polls until the worker has finished `jobs` jobs (without taking a barrier, which would retire completions).
void waitForFinishedJobs(uint64_t jobs) {
    // The deadline turns a stuck worker into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vif1WorkerCounters().finishedJobs < jobs && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A fatal assertion leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_GE(vif1WorkerCounters().finishedJobs, jobs);
}

// The sink and the VU1 hooks run on the worker thread when the mode is on and fill these fields.
// Plain fields such as packets may be read only once the job is known to be done, through a
// barrier, a finished-job wait or a stop. Delays, gates and failure counts have to be set before
// the job that uses them is started.
class Vif1Worker : public DmaFixture {
protected:
    void SetUp() override {
        DmaFixture::SetUp();
        memory.gifSink = [this](const uint8_t* data, uint32_t size) {
            if (sinkDelay.count() != 0) std::this_thread::sleep_for(sinkDelay);
            // Only the first packet waits, because the delivered count is raised after the gate.
            // Later jobs pile up behind it on the single worker.
            if (sinkGate && delivered.load() == 0) sinkGate->wait();
            sinkThread = std::this_thread::get_id();
            packets.emplace_back(data, data + size);
            ++delivered;
        };
    }
    // The hooks and the sink capture this fixture, so the thread must be gone before the fixture
    // is destroyed.
    void TearDown() override { stopVif1Worker(); }

    void workerOn() {
        Vif1RuntimeHooks hooks;
        hooks.postCompletionEvent = [this] { ++postedEvents; };
        // The thread's name and MXCSR are noted first, then the gate and the planned failure come
        // before the start is recorded. A program that throws therefore leaves no entry in
        // recompiledStarts. The return value tells the worker whether the program was run; false
        // sends it to runVu1.
        hooks.runRecompiledVu1 = [this](uint32_t fbrst, uint32_t* vpuStat, uint32_t start, uint32_t, uint32_t) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            vu1ThreadName = name;
            vu1Mxcsr = _mm_getcsr();
            if (vu1Gate) vu1Gate->wait();
            if (vu1Failures > 0) {
                --vu1Failures;
                // An int is not a std::exception, so this reaches the worker's handler for unknown
                // exceptions.
                if (throwNonStandard) throw 5;
                throw std::runtime_error("microprogram fault");
            }
            recompiledStarts.push_back(start);
            seenFbrst = fbrst;
            seenVpuStat = vpuStat;
            return bridgeRuns;
        };
        hooks.runVu1 = [this](uint32_t fbrst, uint32_t*, std::optional<uint32_t> start, uint32_t, uint32_t) {
            // A continue has no start address and arrives here as an empty optional, recorded as
            // 0xDEAD. The recompiler hook gets 0xFFFFFFFF for the same case.
            interpreterStarts.push_back(start.value_or(0xDEAD));
            interpreterFbrst = fbrst;
        };
        setVif1WorkerMode(true, false, std::move(hooks));
    }

    // A GIF chain at 0x1000: one cnt tag with `qwords` of data (an empty GIFtag each), then end.
    void startGifChain(uint32_t qwords = 1) {
        // With two quadwords the data lies at 0x1010 and 0x1020 and the end tag at 0x1030,
        // directly behind it, where a cnt tag looks for its successor. The value 0x8000 is EOP
        // with a zero loop count.
        putTag(0x1000, tag(kCnt, qwords));
        for (uint32_t q = 0; q < qwords; ++q) putQword(0x1010 + 16 * q, 0x8000);
        putTag(0x1010 + 16 * qwords, tag(kEnd, 0));
        store(kGifChcr + 0x30, 0x1000);
        // CHCR is written last because setting its start bit launches the transfer, which needs
        // the tag address in place.
        store(kGifChcr, kStart | kChain);
    }
    // A normal VIF1 transfer of the VIFcodes at 0x4000 + 0x100 * slot.
    void startVif1(uint32_t slot, std::initializer_list<uint32_t> codes) {
        // Each slot has its own 256 bytes, so preparing a second transfer does not overwrite codes
        // that a queued one may still have to read.
        const uint32_t at = 0x4000 + 0x100 * slot;
        std::vector<uint8_t> bytes = words(codes);
        // DMA moves whole quadwords, so the codes are padded to a multiple of 16 bytes. One 4-byte
        // code becomes 16 bytes and a count of 1; the zero padding reads as NOPs.
        bytes.resize((bytes.size() + 15) & ~size_t{15});
        std::memcpy(memory.rdram + at, bytes.data(), bytes.size());
        store(kVif1Chcr + 0x10, at);
        store(kVif1Chcr + 0x20, static_cast<uint32_t>(bytes.size() / 16));
        store(kVif1Chcr, kStart);
    }

    std::chrono::milliseconds sinkDelay{0};
    Gate* sinkGate = nullptr;
    Gate* vu1Gate = nullptr;
    std::atomic<int> delivered{0};
    std::thread::id sinkThread;
    std::atomic<int> postedEvents{0};
    std::string vu1ThreadName;
    uint32_t vu1Mxcsr = 0;
    int vu1Failures = 0;
    bool throwNonStandard = false;
    bool bridgeRuns = true;
    std::vector<uint32_t> recompiledStarts, interpreterStarts;
    uint32_t seenFbrst = 0, interpreterFbrst = 0;
    uint32_t* seenVpuStat = nullptr;
};

// The packet is there as soon as the start returns. Both VU1 calls return false, which tells the
// caller that no worker took the program, and the barrier and the retire have nothing to do.
TEST_F(Vif1Worker, WithTheModeOffEverythingRunsOnTheCaller) {
    setVif1WorkerMode(false, false, {});
    startGifChain();
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(sinkThread, std::this_thread::get_id());
    vif1Barrier(Vif1BarrierKind::Sync);
    vif1RetireCompletions();
    EXPECT_FALSE(ps2Vif1Mscal(0x100, 0, 0));
    EXPECT_FALSE(ps2Vif1Mscnt(0, 0));
    EXPECT_FALSE(vif1WorkerCounters().started);
    EXPECT_EQ(vif1InFlight(2), 0u);
}

TEST_F(Vif1Worker, AGifStatReadWaitsForTheJobAndRetiresTheChannel) {
    workerOn();
    sinkDelay = std::chrono::milliseconds(30);
    startGifChain(2);
    EXPECT_EQ(vif1InFlight(2), 1u);
    EXPECT_EQ(reg(kGifStat) >> 24 & 0x1F, 2u);  // FQC set when the start was handed over
    // The value is not needed: the read itself waits for the delayed job and retires it. After it
    // the packet has arrived, the start bit is clear, and channel 2 has its D_STAT bit and its
    // interrupt.
    memory.read32(kGifStat);
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_NE(sinkThread, std::this_thread::get_id());
    EXPECT_EQ(memory.read32(kGifChcr) & kStart, 0u);
    EXPECT_EQ(memory.read32(kDStat) & 0x4, 0x4u);
    EXPECT_EQ(memory.takePendingDmaInterrupts(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(vif1InFlight(2), 0u);
}

TEST_F(Vif1Worker, AChannelKeepsStrUntilItsLastStartIsRetired) {
    workerOn();
    Gate gate;
    vu1Gate = &gate;
    startVif1(0, {0});                         // NOP
    startVif1(1, {vifCode(kMsCal, 0, 0x20)});  // its VU1 program holds the worker until the gate opens
    EXPECT_EQ(vif1InFlight(1), 2u);
    ASSERT_NO_FATAL_FAILURE(waitForFinishedJobs(1));

    // Retiring takes only finished jobs and does not wait, or it would hang on the closed gate.
    // One start is left, so the channel stays busy with a nonzero count even though the first
    // completion has already set its D_STAT bit.
    vif1RetireCompletions();
    EXPECT_EQ(vif1InFlight(1), 1u);
    EXPECT_EQ(reg(kVif1Chcr) & kStart, kStart);
    EXPECT_NE(reg(kVif1Chcr + 0x20), 0u);
    EXPECT_EQ(reg(kDStat) & 0x2, 0x2u);
    EXPECT_EQ(memory.read32(kVif1Chcr) & kStart, kStart);  // the guest sees the channel busy

    gate.open();
    ASSERT_NO_FATAL_FAILURE(waitForFinishedJobs(2));
    vif1RetireCompletions();
    EXPECT_EQ(vif1InFlight(1), 0u);
    EXPECT_EQ(reg(kVif1Chcr) & kStart, 0u);
    EXPECT_EQ(reg(kVif1Chcr + 0x20), 0u);
    // Each start gives its own interrupt, although the channel was seen busy throughout.
    EXPECT_EQ(memory.takePendingDmaInterrupts(), (std::vector<uint32_t>{1, 1}));
    // The VIFcode counts in 8-byte pairs, so 0x20 becomes byte address 0x100. The NOP transfer ran
    // no program.
    EXPECT_EQ(recompiledStarts, (std::vector<uint32_t>{0x100}));
}

TEST_F(Vif1Worker, CompletionsPostOneVif1EventUntilItIsHandled) {
    workerOn();
    startGifChain();
    ASSERT_NO_FATAL_FAILURE(waitForFinishedJobs(1));
    startGifChain();
    ASSERT_NO_FATAL_FAILURE(waitForFinishedJobs(2));
    // The second completion finds an event still pending and posts none. Acknowledging it allows
    // the next post, and the retire then handles both completions, so no interrupt is lost by
    // sharing one event.
    EXPECT_EQ(postedEvents.load(), 1);
    EXPECT_TRUE(acknowledgeVif1CompletionEvent());
    vif1RetireCompletions();
    EXPECT_EQ(memory.takePendingDmaInterrupts(), (std::vector<uint32_t>{2, 2}));
    startGifChain();
    ASSERT_NO_FATAL_FAILURE(waitForFinishedJobs(3));
    EXPECT_EQ(postedEvents.load(), 2);

    stopVif1Worker();
    EXPECT_FALSE(acknowledgeVif1CompletionEvent());  // no runtime recorded any more
}

TEST_F(Vif1Worker, AFailingJobIsReportedAndLaterJobsStillRun) {
    struct Case {
        bool nonStandard;
        const char* line;
    };
    for (const Case& c : {Case{false, "[vif1-thread] job failed: microprogram fault\n"},
                          Case{true, "[vif1-thread] job failed (unknown exception)\n"}}) {
        SCOPED_TRACE(c.line);
        workerOn();
        // Only the first program throws. The continue queued after it must run, which shows that
        // the exception did not end the thread.
        vu1Failures = 1;
        throwNonStandard = c.nonStandard;
        recompiledStarts.clear();
        testing::internal::CaptureStderr();
        // True means that the worker took the program, not that it succeeded. The call returns
        // after the job has run, so its effects can be checked without a barrier.
        EXPECT_TRUE(ps2Vif1Mscal(0x80, 1, 2));
        EXPECT_TRUE(ps2Vif1Mscnt(1, 2));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(recompiledStarts, (std::vector<uint32_t>{0xFFFF'FFFF}));  // the continue after the failure ran
    }
}

TEST_F(Vif1Worker, JobsQueuedBeforeAStopStillRun) {
    workerOn();
    Gate gate;
    sinkGate = &gate;
    startGifChain();
    startGifChain();
    startGifChain();
    // Stopping blocks until the queued jobs are done, and the first is held at the gate, so it
    // needs its own thread while this one opens the gate.
    std::thread stopper([] { stopVif1Worker(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The gate may open only after the stop is requested. Otherwise all three jobs could finish
    // first and the test would prove nothing.
    while (!vif1WorkerCounters().stopRequested && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(vif1WorkerCounters().stopRequested);
    gate.open();
    stopper.join();
    EXPECT_EQ(delivered.load(), 3);
    EXPECT_FALSE(vif1WorkerCounters().started);
    EXPECT_FALSE(vif1WorkerMode());
}

TEST_F(Vif1Worker, TheThreadIsNamedAndTakesTheStartersFloatingPointControl) {
    const uint32_t saved = _mm_getcsr();
    constexpr uint32_t kTowardZero = 0x6000;
    // The mode must be changed before the first job, because that is when the new thread takes
    // over the starter's control word. It is restored before the checks.
    _mm_setcsr((saved & ~0x6000u) | kTowardZero);
    workerOn();
    EXPECT_TRUE(ps2Vif1Mscal(0x40, 0, 0));  // the first job starts the thread
    _mm_setcsr(saved);
    EXPECT_EQ(vu1ThreadName, "VIF1 worker");
    EXPECT_EQ(vu1Mxcsr & 0x6000, kTowardZero);
}

TEST_F(Vif1Worker, ADeclinedProgramRunsOnTheRuntimesUnitWithTheWorkersWords) {
    workerOn();
    bridgeRuns = false;
    // The worker gets this saved FBRST value, and both the recompiler hook and the fallback must
    // see it.
    setVif1FbrstSnapshot(0xC00);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ps2Vif1Mscal(0x200, 3, 4));
    EXPECT_TRUE(ps2Vif1Mscnt(3, 4));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(interpreterStarts, (std::vector<uint32_t>{0x200, 0xDEAD}));
    EXPECT_EQ(interpreterFbrst, 0xC00u);
    EXPECT_EQ(seenFbrst, 0xC00u);
    EXPECT_NE(seenVpuStat, nullptr);
    EXPECT_THAT(err, HasSubstr("[vif1-thread] the VU1 recompiler declined a program"));
    // Two programs were declined, so a single newline shows that the message is not repeated.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);  // once only
}

TEST(Vif1WorkerMode, TheLineNamesTheChoiceAndWhy) {
    EXPECT_EQ(vif1ModeLine(true, true), "[vif1-thread] threaded VIF1/VU1/GIF");
    EXPECT_EQ(vif1ModeLine(true, false), "[vif1-thread] synchronous VIF1/VU1/GIF (no host VU1)");
    // When the mode is disabled, that reason is given whatever the second argument says.
    EXPECT_EQ(vif1ModeLine(false, true), "[vif1-thread] synchronous VIF1/VU1/GIF (ORUN_VIF1_THREAD disabled)");
    EXPECT_EQ(vif1ModeLine(false, false), "[vif1-thread] synchronous VIF1/VU1/GIF (ORUN_VIF1_THREAD disabled)");
}

TEST(HiddenTestKnob, ReadsOnlyUnderTheProbeAndClamps) {
    {
        // Without the probe variable the knob is ignored, even though 9000 is a readable value,
        // and the default comes back.
        ScopedEnv env{{"ZOR7_HIDDEN_PROBE", nullptr}, {"ZOR7_TEST_KNOB", "9000"}};
        EXPECT_EQ(readHiddenTestKnob("ZOR7_TEST_KNOB", 128), 128);
    }
    struct Case {
        const char* text;
        int32_t value;
    };
    // Parsing skips leading blanks, takes a sign and stops at the first non-digit. The result is
    // clamped to 0 to 8000, so 9000 gives 8000 and -5 gives 0. Text without digits counts as 0,
    // not as the default.
    const Case cases[] = {{"9000", 8000}, {" -5", 0}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"+77", 77}, {"0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedEnv env{{"ZOR7_HIDDEN_PROBE", "1"}, {"ZOR7_TEST_KNOB", c.text}};
        EXPECT_EQ(readHiddenTestKnob("ZOR7_TEST_KNOB", 128), c.value);
    }
    // Under the probe, only a knob that is not set at all falls back to the default.
    ScopedEnv env{{"ZOR7_HIDDEN_PROBE", "1"}, {"ZOR7_TEST_KNOB", nullptr}};
    EXPECT_EQ(readHiddenTestKnob("ZOR7_TEST_KNOB", 128), 128);
}

}  // namespace
