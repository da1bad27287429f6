// The vblank library ("vblank"): waits for the next edge of vertical blank, and the handlers the
// emulator core runs at the edges.

#include "runtime/iop/IopVblank.h"

#include <algorithm>

namespace orun::iop::detail {

namespace {

// Answers import calls by index. The waits put the current thread to sleep until a computed edge
// time, while registration and removal edit one of two priority-ordered handler lists. Edge times
// come from dividing the clock into fixed-length fields, so they need no stored history; a list's
// stored next time is set here when its first handler arrives.
constexpr size_t kMaxHandlers = 16;  // both lists together
constexpr int32_t kRefused = -1;

}  // namespace

uint64_t IopVblank::nextEdge(uint64_t clock, VblankEdge edge) {
    // For Start, c is never after clock, so the result is the next field's start. At clock 0,
    // Start gives 615,014 and End gives 38,438; at exactly 38,438, End moves on to 653,452.
    const uint64_t c = clock / kCyclesPerField * kCyclesPerField + (edge == VblankEdge::End ? kEndAfterStart : 0);
    return clock < c ? c : c + kCyclesPerField;
}

void IopVblank::reset() {
    start.clear();
    end.clear();
    nextStart = 0;
    nextEnd = 0;
}

bool IopVblank::dispatchImport(uint16_t index, IopCpuState& s, uint64_t clock) {
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const uint32_t a2 = s.gpr[kGprA2];
    switch (index) {
        case 4:
        case 5:
        case 6:
        case 7:
            // Waits of 4 and 6 are for the start of vertical blank, 5 and 7 for its end.
            if (IopThread* thread = m_kernel.current) {
                thread->wakeTime = nextEdge(clock, index % 2 == 0 ? VblankEdge::Start : VblankEdge::End);
                thread->state = IopThreadState::Delayed;
                s.stopSlice = true;
            }
            setReturnValue(s, 0);
            return true;
        case 8: {
            const VblankEdge edge = a0 == 0 ? VblankEdge::Start : VblankEdge::End;
            std::vector<IopVblankHandler>& list = handlers(edge);
            const auto sameHandler = [&](const IopVblankHandler& h) { return h.handler == a2; };
            // The duplicate test covers the chosen list alone, so one handler can serve both
            // edges.
            if (a2 == 0 || start.size() + end.size() >= kMaxHandlers ||
                std::any_of(list.begin(), list.end(), sameHandler)) {
                setReturnValue(s, kRefused);
                return true;
            }
            // Recomputed for an empty list because its stored time may be long past; a list in use
            // keeps its schedule.
            if (list.empty()) nextTime(edge) = nextEdge(clock, edge);
            const auto priority = static_cast<int32_t>(a1);
            // Stopping at the first strictly greater priority puts a new handler behind its
            // equals. The comparison is signed, so 0xFFFFFFFF sorts as -1, ahead of 0.
            const auto after = std::find_if(list.begin(), list.end(),
                                            [&](const IopVblankHandler& h) { return h.priority > priority; });
            list.insert(after, {a2, s.gpr[kGprA3], s.gpr[kGprGp], priority});
            setReturnValue(s, 0);
            return true;
        }
        case 9: {
            std::vector<IopVblankHandler>& list = handlers(a0 == 0 ? VblankEdge::Start : VblankEdge::End);
            const auto removed = std::erase_if(list, [&](const IopVblankHandler& h) { return h.handler == a1; });
            setReturnValue(s, removed == 0 ? kRefused : 0);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace orun::iop::detail
