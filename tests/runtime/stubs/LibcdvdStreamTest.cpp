/*
 * Checks the disc streaming services against a model in which the drive reads sectors ahead with
 * each vblank and stream reads take them out again. A test writes a file, searches for it to get
 * its lsn, starts a stream there and moves time on by calling vblank. A blocking read that lacks
 * sectors leaves the service by an exception, and its stored continuation finishes the work, so
 * the order is read, vblank, resume. The stream and the drive's read position are state shared by
 * all these calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "runtime/kernel/EeScheduler.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/stubs/CdvdTestSupport.h"
#include "tests/runtime/stubs/SdkRuntimeSupport.h"

using namespace ps2_stubs;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class CdStream : public SdkRuntimeMachine {
protected:
    static constexpr uint32_t kPath = 0x1000, kRecord = 0x1400, kMode = 0x1500, kError = 0x1600;
    static constexpr uint32_t kBuffer = 0x40000, kIopBuffer = 0x1000;

    CdStream() {
        // The calling guest thread is the scheduler's thread 1, as in a running game.
        scheduler().enterKernel(ctx, rdram);
        call(sceCdInit, {0});
    }
    ~CdStream() override { std::fflush(stderr); }

    EeScheduler& scheduler() { return *runtime->scheduler(); }
    // The pointer is used unchecked, so this relies on the constructor's enterKernel call having
    // run.
    EeThread& mainThread() { return *scheduler().findThread(1); }
    R5900Context& main() { return mainThread().context; }
    CdStreamState& stream() { return cdvdState().stream; }

    // Runs a service on thread 1's own registers, the context that resume later hands to the
    // continuation. Arguments go into gpr 4 and up, sign-extended to 64 bits.
    int32_t onMain(RecompiledFunction service, std::initializer_list<uint32_t> args) {
        int n = 4;
        for (uint32_t a : args) main().gpr[n++].s64[0] = static_cast<int32_t>(a);
        service(rdram, &main(), runtime.get());
        return main().gpr[2].s32[0];
    }
    // A service call that puts the calling thread to sleep.
    void onMainBlocking(RecompiledFunction service, std::initializer_list<uint32_t> args) {
        // A service that sleeps does not return, so v0 holds no result until resume has run the
        // continuation to its end.
        EXPECT_THROW(onMain(service, args), EeDispatcherTransfer);
        EXPECT_EQ(mainThread().wait.reason, EeWait::Reason::Tick);
    }
    void vblank() {
        EeSchedulerAccess s = inside(scheduler());
        // The tick is raised first, and the new value decides which waiters wake.
        s.wakeTickWaiters(++s.tick);
    }
    // Runs thread 1 on from its wait as the scheduler would; true when it went to sleep again.
    bool resume() {
        EeThread& thread = mainThread();
        // With no continuation there is nothing to run, so the thread's own state gives the
        // answer.
        if (!thread.resumeContinuation) return thread.isWaiting();
        EeSchedulerAccess s = inside(scheduler());
        // The thread must be off the ready queue, marked running and current before its
        // continuation enters the service code again.
        s.removeFromReadyQueue(thread);
        thread.status = EeThread::Status::Running;
        s.currentThreadId = 1;
        // The slot is emptied before the run because the continuation may sleep again and store a
        // successor there. Clearing it afterwards would lose that one, and a moved-from object
        // need not be empty by itself.
        EeContinuation continuation = std::move(thread.resumeContinuation);
        thread.resumeContinuation = nullptr;
        try {
            continuation(thread.context);
        } catch (const EeDispatcherTransfer&) {
            return true;
        }
        return false;
    }

    // A found file of `sectors` sectors; its lsn.
    uint32_t discFile(const char* name, uint32_t sectors, uint8_t seed = 0) {
        folder.writeFile(name, size_t{sectors} * 2048, seed);
        const std::string path(name);
        std::memcpy(rdram + kPath, path.c_str(), path.size() + 1);
        call(sceCdSearchFile, {kRecord, kPath});
        return word(kRecord);
    }
    // Starts a stream and keeps the line it prints. googletest allows one stderr capture at a
    // time, so this must not be called while a test has its own open.
    void start(uint32_t lsn, uint8_t spindle = 0) {
        const uint8_t mode[4] = {0, spindle, 0, 0};
        put(kMode, mode, 4);
        CaptureStderr();
        call(sceCdStStart, {lsn, kMode});
        m_startLine = GetCapturedStderr();
    }
    bool holdsPattern(uint32_t address, size_t size, uint8_t seed) const {
        return std::memcmp(rdram + address, DiscFolder::pattern(size, seed).data(), size) == 0;
    }

    DiscFolder folder;
    std::string m_startLine;
};

TEST_F(CdStream, TheDriveReadsAheadAtItsRateUntilTheBufferIsFull) {
    const uint32_t lsn = discFile("LONG.BIN", 300);
    // A buffer of 256 sectors does not fill in two ticks, so the counts below show the bare rate.
    EXPECT_EQ(call(sceCdStInit, {256, 16, kIopBuffer}), 1);
    start(lsn);
    vblank();
    // The figures fit 60000/1001 vblanks a second: 2700 * 1001 = 45 * 60000 + 2700. Each tick thus
    // brings 45 sectors and carries 2700 over, giving 90 and 5400 after the second.
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 45u);
    EXPECT_EQ(stream().rateRemainder, 2700u);
    vblank();
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 90u);
    EXPECT_EQ(stream().rateRemainder, 5400u);

    call(sceCdInit, {0});  // back to 64 sectors in banks of 16
    start(lsn);
    EXPECT_THAT(m_startLine, HasSubstr("[sceCdStStart] lbn=0x100000 endLbn=0x10012c rate=2700 sectors/s buffer=64 "
                                       "sectors bank=16 sectors\n"));
    // The status counts whole banks only: 45 buffered sectors in banks of 16 are reported as 32.
    std::vector<int32_t> stats;
    stats.push_back(call(sceCdStStat, {}));
    vblank();
    stats.push_back(call(sceCdStStat, {}));
    vblank();
    stats.push_back(call(sceCdStStat, {}));
    // Two ticks would bring 90 sectors. The count stops at 64 and the carried remainder is
    // dropped, so a full buffer saves up no reading time.
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 64u);
    EXPECT_EQ(stream().rateRemainder, 0u);
    vblank();
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 64u);
    CaptureStderr();
    EXPECT_EQ(call(sceCdStRead, {16, kBuffer, 0, kError}), 16);
    GetCapturedStderr();
    stats.push_back(call(sceCdStStat, {}));
    EXPECT_THAT(stats, testing::ElementsAre(0, 32, 64, 48));
    EXPECT_TRUE(holdsPattern(kBuffer, 16 * 2048, 0));
}

TEST_F(CdStream, SpindleControlSetsTheRate) {
    const uint32_t lsn = discFile("A.BIN", 4);
    // Value 2 gives a quarter of the full rate, 3 a half and 11 two fifths; 0, 4 and 21 all give
    // the full 2700.
    const std::pair<uint8_t, uint32_t> rates[] = {{0, 2700}, {2, 675}, {3, 1350}, {11, 1080}, {4, 2700}, {21, 2700}};
    for (const auto& [spindle, rate] : rates) {
        SCOPED_TRACE(static_cast<int>(spindle));
        start(lsn, spindle);
        EXPECT_EQ(stream().rate, rate);
        EXPECT_THAT(m_startLine, HasSubstr(" rate=" + std::to_string(rate) + " sectors/s"));
    }
    start(7);  // no found file owns it
    EXPECT_THAT(m_startLine, HasSubstr("lbn=0x7 endLbn=0xffffffff rate="));
}

TEST_F(CdStream, NonBlockingReadsTakeWholeBanksOrTheRestOfTheFile) {
    const uint32_t longFile = discFile("LONG.BIN", 100);
    start(longFile);
    stream().produced = 10;  // ten sectors buffered
    // The ten requested sectors are buffered but do not fill a bank of 16, and the file goes on,
    // so the read delivers none. The old value shows that the error word is written even then.
    store<uint32_t>(kError, 0xDEAD);
    EXPECT_EQ(call(sceCdStRead, {10, kBuffer, 0, kError}), 0);
    EXPECT_EQ(word(kError), 0u);

    const uint32_t shortFile = discFile("SHORT.BIN", 10, 5);
    start(shortFile);
    // One tick could bring 45 sectors, but reading ahead stops at the file's end. Those ten are
    // delivered although they are less than a bank, since no more will come.
    vblank();
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 10u);
    CaptureStderr();
    EXPECT_EQ(call(sceCdStRead, {16, kBuffer, 0, kError}), 10);
    EXPECT_EQ(call(sceCdStRead, {16, kBuffer + 0x10000, 0, kError}), 0);  // at the end
    GetCapturedStderr();
    EXPECT_TRUE(holdsPattern(kBuffer, 10 * 2048, 5));
    EXPECT_EQ(word(kError), 0u);

    call(sceCdStStop, {});
    EXPECT_EQ(call(sceCdStRead, {16, kBuffer, 0, kError}), 0);  // a stopped stream delivers nothing
}

TEST_F(CdStream, ABlockingReadSleepsUntilItsSectorsArrive) {
    const uint32_t lsn = discFile("LONG.BIN", 300, 3);
    start(lsn);
    // No vblank has passed since the start, so the buffer is empty and the read must wait.
    onMainBlocking(sceCdStRead, {16, kBuffer, 1, kError});
    EXPECT_EQ(std::get<EeTickWait>(mainThread().wait.values).targetTick, 0u);  // wakes at the next vblank
    vblank();
    CaptureStderr();
    EXPECT_FALSE(resume());
    GetCapturedStderr();
    EXPECT_EQ(main().gpr[2].s64[0], 16);
    EXPECT_EQ(word(kError), 0u);
    EXPECT_TRUE(holdsPattern(kBuffer, 16 * 2048, 3));
}

TEST_F(CdStream, ALongBlockingReadArrivesInChunks) {
    const uint32_t lsn = discFile("LONG.BIN", 300, 1);
    start(lsn);
    // The capture opens after start, which uses one of its own, and spans the sleeps to collect
    // the line of each chunk.
    CaptureStderr();
    onMainBlocking(sceCdStRead, {100, kBuffer, 1, kError});
    int sleeps = 1;
    // The limit of 20 ends the loop if the read never completes. A final count above 2 means that
    // at least two vblanks were needed.
    for (bool asleep = true; asleep && sleeps < 20; ++sleeps) {
        vblank();
        asleep = resume();
    }
    const std::string lines = GetCapturedStderr();
    EXPECT_GT(sleeps, 2);
    EXPECT_EQ(main().gpr[2].s64[0], 100);
    EXPECT_EQ(word(kError), 0u);
    EXPECT_TRUE(holdsPattern(kBuffer, 100 * 2048, 1));
    // The first tick brings 45 sectors, of which two whole banks, 32, are taken. The 13 left do
    // not make a bank, which agrees with buffered=0.
    EXPECT_THAT(lines, HasSubstr("[sceCdStRead] requested=100 accumulated=32 chunk=32 buffered=0 lbn=0x100000 "
                                 "end=0x10012c\n"));
    EXPECT_EQ(cdvdState().readPosition, lsn + 100);
}

TEST_F(CdStream, StoppingWakesNothingButTheSleeperFindsTheStreamStopped) {
    const uint32_t lsn = discFile("LONG.BIN", 300);
    start(lsn);
    onMainBlocking(sceCdStRead, {16, kBuffer, 1, kError});
    // The stop leaves the wait in place. The thread wakes at the next vblank as planned and
    // returns 0 sectors without an error.
    call(sceCdStStop, {});
    vblank();
    EXPECT_FALSE(resume());
    EXPECT_EQ(main().gpr[2].s64[0], 0);
    EXPECT_EQ(word(kError), 0u);
}

TEST_F(CdStream, APausedDriveReadsNothingAhead) {
    const uint32_t lsn = discFile("LONG.BIN", 300);
    start(lsn);
    vblank();
    EXPECT_EQ(call(sceCdStPause, {}), 1);
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 45u);
    vblank();
    vblank();
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 45u);
    EXPECT_EQ(call(sceCdStResume, {}), 1);
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 45u);
    vblank();
    // 45 held through the pause plus 45 new ones would make 90, so the buffer's 64 is the limit
    // again.
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 64u);
    EXPECT_EQ(call(sceCdSeek, {lsn + 10}), 1);  // a seek restarts the model at the new sector
    EXPECT_EQ(cdStreamBufferedSectors(runtime.get()), 0u);
    EXPECT_EQ(cdvdState().readPosition, lsn + 10);
    // The seek moves the position and empties the buffer, but the stream still ends where the file
    // does.
    EXPECT_EQ(stream().endSector, lsn + 300);
}

TEST_F(CdStream, IopReadsGoToIopMemory) {
    const uint32_t lsn = discFile("A.BIN", 4, 9);
    // 0x8010'0000 and 0x10'0000 name the same IOP byte: the service gets one form and the check
    // reads the other.
    EXPECT_EQ(call(sceCdReadIOPm, {lsn + 1, 2, 0x8010'0000}), 1);
    std::vector<uint8_t> iop(2 * 2048);
    ASSERT_TRUE(runtime->readIopMemory(0x10'0000, iop.data(), iop.size()));
    // The read starts one sector into the file, yet the pattern matches from its first byte: it
    // counts up modulo 256, and 2048 is a multiple of 256.
    EXPECT_EQ(iop, DiscFolder::pattern(2 * 2048, 9));
    EXPECT_EQ(cdvdState().readPosition, lsn + 3);
    for (const uint32_t sectors : {0u, 1025u}) {
        CaptureStderr();
        EXPECT_EQ(call(sceCdReadIOPm, {lsn, sectors, 0x10'0000}), 0);
        EXPECT_THAT(GetCapturedStderr(), HasSubstr("[sceCdReadIOPm] failed lbn=0x100000 sectors=0x"));
    }
    CaptureStderr();
    // One sector from here would end at 0x20'0700, beyond the 2 MiB of IOP memory.
    EXPECT_EQ(call(sceCdReadIOPm, {lsn, 1, 0x1F'FF00}), 0);  // past the end of IOP memory
    GetCapturedStderr();
}

TEST_F(CdStream, AReadStopsAtTheEndOfRdram) {
    const uint32_t lsn = discFile("LONG.BIN", 300);
    start(lsn);
    vblank();
    vblank();
    std::memset(rdram, 0x5A, 0x2000);
    CaptureStderr();
    // Only 0x1000 bytes remain, room for two of the four sectors. The other two would wrap onto
    // offsets 0 to 0xFFF, just the range checked below, and the error word at 0x1600 lies outside
    // it.
    EXPECT_EQ(call(sceCdStRead, {4, 0x01FF'F000, 0, kError}), 2);
    GetCapturedStderr();
    EXPECT_EQ(static_cast<int32_t>(word(kError)), -1);
    for (uint32_t i = 0; i < 0x1000; i += 0x100) EXPECT_EQ(rdram[i], 0x5A) << i;
    EXPECT_EQ(cdvdState().readPosition, lsn + 2);
}

}  // namespace
