/*
 * Gives out executable memory front to back: Reset fetches the bounds, WritePtr checks for room
 * but claims nothing, and Commit moves the pointer, so two WritePtr calls without a Commit between
 * them return the same address.
 */
#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"

#include "ext/mqgs/GsHost.h"

uint8_t* GSJitCodeArea::s_start = nullptr;
uint8_t* GSJitCodeArea::s_end = nullptr;
uint8_t* GSJitCodeArea::s_writePtr = nullptr;

void GSJitCodeArea::Reset() {
    s_start = GsHost::ReserveJitCodeArea(GsHost::kJitCodeAreaStart);
    s_end = GsHost::ReserveJitCodeArea(GsHost::kJitCodeAreaEnd);
    s_writePtr = s_start;
}

uint8_t* GSJitCodeArea::WritePtr(size_t reserve) {
    if (!s_writePtr || s_end - s_writePtr < static_cast<ptrdiff_t>(reserve)) return nullptr;
    return s_writePtr;
}

void GSJitCodeArea::Commit(size_t bytes) {
    s_writePtr += bytes;
}

uint64_t GSJitCodeArea::UsedBytes() {
    return static_cast<uint64_t>(s_writePtr - s_start);
}
