// Child windows of an X11 window. Xlib reports errors asynchronously, so each operation syncs with the server
// under an error handler of its own and reads the first error code it caught.

#include "platform/window/WindowLibrary.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

// After the library's header: Xlib's macros (None, Cursor, ...) would rename its names.
#include <X11/Xlib.h>

namespace platform {
namespace {

std::atomic<unsigned long> g_firstError{0};

int recordError(Display*, XErrorEvent* event) {
    unsigned long none = 0;
    g_firstError.compare_exchange_strong(none, event->error_code);
    return 0;
}

// Runs the requests, syncs, and answers the first X error they caused (0: none).
template <typename Requests>
unsigned long withErrorTrap(Display* display, Requests requests) {
    XSync(display, False);
    g_firstError.store(0);
    const auto previous = XSetErrorHandler(recordError);
    requests();
    XSync(display, False);
    XSetErrorHandler(previous);
    return g_firstError.exchange(0);
}

Window windowOf(void* handle) {
    return static_cast<Window>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace

NativeChildWindow createNativeChildWindow(void* displayConnection, void* parent, int width, int height) {
    auto* display = static_cast<Display*>(displayConnection);
    if (!display || !parent) return {};
    Window child = 0;
    const unsigned long error = withErrorTrap(display, [&] {
        XSetWindowAttributes attributes{};
        attributes.background_pixmap = None;  // nothing is painted on exposure
        attributes.event_mask = NoEventMask;
        child = XCreateWindow(display, windowOf(parent), 0, 0, static_cast<unsigned>(std::max(width, 1)),
                              static_cast<unsigned>(std::max(height, 1)), 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
        if (child) XMapWindow(display, child);
    });
    if (error != 0 || child == 0) {
        if (child) withErrorTrap(display, [&] { XDestroyWindow(display, child); });
        return {nullptr, error};
    }
    return {reinterpret_cast<void*>(static_cast<uintptr_t>(child)), 0};
}

bool resizeNativeChildWindow(void* displayConnection, void* window, int width, int height) {
    auto* display = static_cast<Display*>(displayConnection);
    if (!display || !window) return false;
    return withErrorTrap(display, [&] {
               XResizeWindow(display, windowOf(window), static_cast<unsigned>(std::max(width, 1)),
                             static_cast<unsigned>(std::max(height, 1)));
           }) == 0;
}

void destroyNativeChildWindow(void* displayConnection, void* window) {
    auto* display = static_cast<Display*>(displayConnection);
    if (!display || !window) return;
    withErrorTrap(display, [&] { XDestroyWindow(display, windowOf(window)); });
}

}  // namespace platform
