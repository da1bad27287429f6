#pragma once

#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Threading {

// A joinable thread running one callable. Start, Join, Start again is allowed; starting a held
// thread, joining an empty object and destroying a running one end the process.
class Thread {
public:
    using EntryPoint = std::function<void()>;

    Thread() = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // 0 selects the system default; other sizes are raised to the system minimum and page-rounded.
    void SetStackSize(uint32_t bytes) { m_stackSize = bytes; }

    // Moves the callable to the new thread; it is emptied whether or not the thread starts.
    bool Start(EntryPoint&& function);
    void Join();

    bool IsStarted() const { return m_started; }

private:
    pthread_t m_handle{};
    bool m_started = false;
    uint32_t m_stackSize = 0;
};

// A handle to the calling thread, used by workers to set their own processor affinity.
class OwnedThreadHandle {
public:
    OwnedThreadHandle() = default;
    OwnedThreadHandle(OwnedThreadHandle&& other) noexcept;
    OwnedThreadHandle& operator=(OwnedThreadHandle&& other) noexcept;
    OwnedThreadHandle(const OwnedThreadHandle&) = delete;
    OwnedThreadHandle& operator=(const OwnedThreadHandle&) = delete;
    ~OwnedThreadHandle() = default;  // a pthread handle needs no closing

    static OwnedThreadHandle OpenCallingThread();

    explicit operator bool() const { return m_valid; }

    // Hands out the raw handle; the object is empty afterwards.
    pthread_t Release();

    // Sets the thread's processor mask (bit n = processor n); 0 allows every processor.
    bool PinToProcessors(uint64_t mask) const;

private:
    pthread_t m_handle{};
    bool m_valid = false;
};

namespace detail {
// A requested stack size raised to the system minimum and rounded up to whole pages.
size_t RoundedStackSize(uint32_t requested);
}  // namespace detail

// Names the calling thread for debuggers and the OS (/proc, top); names are cut to 15 bytes.
void NameCurrentThread(const char* name);

// Sleeps the calling thread for a relative time on the monotonic clock (not moved by wall-clock changes).
// False when the wait did not happen as asked (interrupted or refused).
bool SleepOnMonotonicClock(uint64_t nanoseconds);

}  // namespace Threading
