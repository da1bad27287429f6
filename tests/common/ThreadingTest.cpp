/*
 * Checks starting, naming, joining and moving threads, pinning them to processors, and the
 * messages that end the process on misuse. The helpers ask the system about the calling thread, so
 * the tests call them inside the thread body when they want its values. Bodies store results in
 * captured locals, which the test reads only after Join; that order makes plain variables enough.
 */
#include "common/Threading.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <atomic>
#include <future>
#include <string>

namespace {

std::string currentThreadName() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Returns 0 if the attributes can't be read. Attributes that were read must be destroyed, as they
// may own memory.
size_t currentStackSize() {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

int allowedProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    return CPU_COUNT(&set);
}

}  // namespace

TEST(Thread, StartsNamesJoinsAndStartsAgain) {
    Threading::Thread thread;
    // Set before Start, because a thread's stack size is fixed when it is created.
    thread.SetStackSize(512 * 1024);

    std::string seenName;
    size_t seenStack = 0;
    Threading::Thread::EntryPoint body = [&] {
        Threading::NameCurrentThread("GS Capture Encoding");
        seenName = currentThreadName();
        seenStack = currentStackSize();
    };
    ASSERT_TRUE(thread.Start(std::move(body)));
    EXPECT_FALSE(body);  // the callable moved to the thread
    EXPECT_TRUE(thread.IsStarted());
    thread.Join();
    EXPECT_FALSE(thread.IsStarted());
    EXPECT_EQ(seenName, "GS Capture Enco");  // the OS keeps 15 bytes
    // At least, not exactly: the system may give more than was asked for.
    EXPECT_GE(seenStack, 512u * 1024);

    std::atomic<int> runs{0};
    ASSERT_TRUE(thread.Start([&] { ++runs; }));
    thread.Join();
    EXPECT_EQ(runs, 1);
}

TEST(Thread, NamesAreCutOnACharacterBoundary) {
    Threading::Thread thread;
    std::string short_, cut;
    thread.Start([&] {
        Threading::NameCurrentThread("GS-SW-3");
        short_ = currentThreadName();
        // "Zeichenfl" is 9 bytes, "ä" brings it to 11, "che" to 14 and the hyphen to 15, so the
        // limit leaves no room for "Ü".
        Threading::NameCurrentThread("Zeichenfläche-Ü");  // 'ä' and 'Ü' are two bytes each; 'Ü' ends at byte 17
        cut = currentThreadName();
    });
    thread.Join();
    EXPECT_EQ(short_, "GS-SW-3");
    EXPECT_EQ(cut, "Zeichenfläche-");
}

TEST(Thread, MovedObjectOwnsTheThread) {
    Threading::Thread first;
    std::promise<void> release;
    // The body blocks until the promise is set, so the thread is still running while its owner is
    // moved. A shared_future can be copied, which keeps the lambda copyable.
    ASSERT_TRUE(first.Start([future = release.get_future().share()] { future.wait(); }));
    Threading::Thread second(std::move(first));
    EXPECT_FALSE(first.IsStarted());
    EXPECT_TRUE(second.IsStarted());
    release.set_value();
    second.Join();
}

TEST(OwnedThreadHandle, PinsTheCallingThreadAndZeroAllowsEveryProcessor) {
    const int before = allowedProcessorCount();
    int pinned = 0, unpinned = 0;
    Threading::Thread thread;
    // Pinning happens on a separate thread, so the test's own thread keeps its processors.
    thread.Start([&] {
        Threading::OwnedThreadHandle self = Threading::OwnedThreadHandle::OpenCallingThread();
        ASSERT_TRUE(self);
        cpu_set_t current;
        pthread_getaffinity_np(pthread_self(), sizeof(current), &current);
        // Looks for a processor this thread may already use, since processor 0 could be excluded.
        // If only 2 and 3 are allowed, the mask becomes 1 << 2 = 4.
        uint64_t firstAllowed = 0;
        for (int cpu = 0; cpu < 64 && !firstAllowed; ++cpu)
            if (CPU_ISSET(cpu, &current)) firstAllowed = uint64_t{1} << cpu;
        EXPECT_TRUE(self.PinToProcessors(firstAllowed));
        pinned = allowedProcessorCount();
        EXPECT_TRUE(self.PinToProcessors(0));
        unpinned = allowedProcessorCount();
        EXPECT_EQ(self.Release(), pthread_self());
        EXPECT_FALSE(self);
    });
    thread.Join();
    EXPECT_EQ(pinned, 1);
    // The count may exceed the starting one, because a mask of 0 can lift a limit that the thread
    // inherited.
    EXPECT_GE(unpinned, before);
}

using ThreadDeathTest = testing::Test;

TEST_F(ThreadDeathTest, MisuseEndsTheProcessWithItsMessage) {
    // This style runs the test program anew for each death test instead of only forking, which
    // matters once threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Threading::Thread thread;
            thread.Join();
        },
        "common/Threading:[0-9]+: Threading::Thread::Join: Can't join without a thread");
    // The promise is never set, so the first thread is still waiting when the second Start comes.
    EXPECT_DEATH(
        {
            Threading::Thread thread;
            std::promise<void> never;
            thread.Start([future = never.get_future().share()] { future.wait(); });
            thread.Start([] {});
        },
        "Threading::Thread::Start: Can't start an already-started thread");
    // Locals are destroyed in reverse order, so the thread object goes first, while its body still
    // waits on the promise.
    EXPECT_DEATH(
        {
            std::promise<void> never;
            Threading::Thread thread;
            thread.Start([future = never.get_future().share()] { future.wait(); });
        },
        "Threading::Thread::~Thread: Thread should be detached or joined at destruction");
}
