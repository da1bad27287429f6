#include "common/StopSignals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace StopSignals {
namespace {

// A signal handler has no argument to carry state in: the one flag it sets lives here.
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free atomic");

void onStopSignal(int signal) {
    int none = 0;
    if (!g_received.compare_exchange_strong(none, signal)) _exit(128 + signal);
}

}  // namespace

void install() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
}

int received() {
    return g_received.load(std::memory_order_acquire);
}

const char* name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a stop signal";
}

}  // namespace StopSignals
