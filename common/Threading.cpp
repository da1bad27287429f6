/*
 * Runs a callable on a pthread and tracks whether that thread still has to be joined. Start moves
 * the callable to the heap and passes its address to the trampoline, which frees it after the
 * call. The started flag travels with the handle on a move, so one object at a time answers for
 * the join. OwnedThreadHandle follows the same pattern with a validity flag, but has nothing to
 * close.
 */
#include "common/Threading.h"

#include "common/AssertionFailure.h"

#include <cstring>
#include <memory>
#include <utility>

namespace Threading {

namespace {

constexpr const char* kSource = "common/Threading";
constexpr size_t kMaxThreadNameBytes = 15;  // the kernel's limit, without the terminator

void* ThreadStartTrampoline(void* argument) {
    // Takes ownership first, so the callable is destroyed on this thread when the function ends.
    std::unique_ptr<Thread::EntryPoint> function(static_cast<Thread::EntryPoint*>(argument));
    (*function)();  // an empty function throws std::bad_function_call, as std::function does
    return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : m_handle(other.m_handle), m_started(std::exchange(other.m_started, false)), m_stackSize(other.m_stackSize) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Overwriting the handle of a thread still held would lose the means to join it, so this
        // ends the process.
        if (m_started)
            ReportAssertionFailure(kSource, __LINE__, "Threading::Thread::operator=",
                                   "Thread should be detached or joined at destruction");
        m_handle = other.m_handle;
        m_started = std::exchange(other.m_started, false);
        m_stackSize = other.m_stackSize;
    }
    return *this;
}

Thread::~Thread() {
    if (m_started)
        ReportAssertionFailure(kSource, __LINE__, "Threading::Thread::~Thread",
                               "Thread should be detached or joined at destruction");
}

bool Thread::Start(EntryPoint&& function) {
    if (m_started)
        ReportAssertionFailure(kSource, __LINE__, "Threading::Thread::Start", "Can't start an already-started thread");

    // The callable needs an address that outlives this call, because the new thread may first read
    // it after Start has returned.
    auto heapFunction = std::make_unique<EntryPoint>(std::move(function));
    // A moved-from std::function has an unspecified state; clearing it makes the caller's object
    // reliably empty.
    function = nullptr;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool ok = m_stackSize == 0 || pthread_attr_setstacksize(&attributes, detail::RoundedStackSize(m_stackSize)) == 0;
    if (ok) ok = pthread_create(&m_handle, &attributes, ThreadStartTrampoline, heapFunction.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (!ok) return false;  // the callable dies with heapFunction

    // The thread may already have run and deleted the callable, so the pointer is given up without
    // touching the object.
    heapFunction.release();  // owned by the new thread now
    m_started = true;
    return true;
}

void Thread::Join() {
    if (!m_started) ReportAssertionFailure(kSource, __LINE__, "Threading::Thread::Join", "Can't join without a thread");
    if (pthread_join(m_handle, nullptr) != 0)
        ReportAssertionFailure(kSource, __LINE__, "Threading::Thread::Join", "pthread_join() for thread join failed");
    m_started = false;
}

OwnedThreadHandle::OwnedThreadHandle(OwnedThreadHandle&& other) noexcept
    : m_handle(other.m_handle), m_valid(std::exchange(other.m_valid, false)) {}

OwnedThreadHandle& OwnedThreadHandle::operator=(OwnedThreadHandle&& other) noexcept {
    m_handle = other.m_handle;
    // The exchange finishes before the assignment, so moving an object onto itself keeps it valid.
    m_valid = std::exchange(other.m_valid, false);
    return *this;
}

OwnedThreadHandle OwnedThreadHandle::OpenCallingThread() {
    OwnedThreadHandle handle;
    handle.m_handle = pthread_self();
    handle.m_valid = true;
    return handle;
}

pthread_t OwnedThreadHandle::Release() {
    m_valid = false;
    return m_handle;
}

void NameCurrentThread(const char* name) {
    char shortName[kMaxThreadNameBytes + 1];
    // Reading at most 16 bytes is enough to tell a name that fits from one that must be cut.
    // Fourteen ASCII letters and a two-byte character give 16, cut to 15; name[15] is a
    // continuation byte, so the length drops to 14 and the whole character goes.
    size_t length = strnlen(name, kMaxThreadNameBytes + 1);
    if (length > kMaxThreadNameBytes) {
        length = kMaxThreadNameBytes;
        // Do not leave half of a UTF-8 sequence at the end.
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(shortName, name, length);
    shortName[length] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

}  // namespace Threading
