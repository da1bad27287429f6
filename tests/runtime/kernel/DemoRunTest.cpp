// The demo program under the real runtime and scheduler: after its greeting, the main thread hands work to a
// second thread through a semaphore at every vblank, which a vblank interrupt handler counts. Both threads print
// their lines of every vblank with the demo's trace on.

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "runtime/core/GuestModule.h"
#include "runtime/core/PS2Runtime.h"
#include "tests/runtime/core/RecordingWindowLayer.h"
#include "tests/runtime/core/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(DemoRun, BothThreadsAndTheVblankHandlerWork) {
    {
        const testing_support::ScopedCurrentDir inDemo(DEMO_DIR);
        const ScopedEnv trace{{"ZOR7_DEMO_TRACE", "1"}};  // read by the module as it attaches
        testing::internal::CaptureStderr();
        ASSERT_EQ(attachLocalGuestModule(), 0);
        testing::internal::GetCapturedStderr();
    }
    PS2Runtime runtime(std::make_unique<RecordingWindowLayer>(std::make_shared<WindowLayerLog>()));
    ASSERT_TRUE(runtime.initialize("Rekast | demo.elf"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(runtime.loadELF(DEMO_DIR "/demo.elf"));

    EeScheduler& scheduler = *runtime.scheduler();
    scheduler.start(runtime.memory().rdram, runtime.mainContext());
    auto running = std::async(std::launch::async, [&] { scheduler.run(); });
    const auto vblanks = [&] { return runtime.memory().gsPrivileged[PS2Memory::kGsVblankCount].load(); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (vblanks() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    scheduler.requestStop();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    running.get();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_THAT(out, HasSubstr("Corvane demo: the guest's printf greets 2 players\n"));
    for (const char* line :
         {"[demo] main thread: vblank 1, work item handed to the worker\n", "[demo] worker thread: took work item 1\n",
          "[demo] main thread: vblank 5, work item handed to the worker\n", "[demo] worker thread: took work item 5\n"})
        EXPECT_THAT(out, HasSubstr(line));
    // The worker takes each item before the main thread waits for the next vblank.
    EXPECT_LT(out.find("took work item 1\n"), out.find("vblank 2,"));
}

}  // namespace
