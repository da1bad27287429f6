#pragma once
// The vblank library's state: the handlers guest code registered for the start and the end of vertical
// blank, and when each edge comes next. The emulator core calls the handlers at the edges; a field
// starts every 615,014 IOP cycles (59.94 per second) and ends 38,438 cycles after its start.

#include <cstdint>
#include <vector>

#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopKernel.h"

namespace orun::iop::detail {

struct IopVblankHandler {
    uint32_t handler = 0;
    uint32_t argument = 0;
    uint32_t gp = 0;
    int32_t priority = 0;
};

enum class VblankEdge { Start, End };

class IopVblank {
public:
    static constexpr uint64_t kCyclesPerField = 615'014;
    static constexpr uint64_t kEndAfterStart = 38'438;

    explicit IopVblank(IopKernel& kernel) : m_kernel(kernel) {}

    // The first edge of that kind strictly after clock.
    static uint64_t nextEdge(uint64_t clock, VblankEdge edge);

    // Both lists empty, both next times 0.
    void reset();

    // The vblank library: answers an import index in v0 and returns whether it took the index.
    bool dispatchImport(uint16_t index, IopCpuState& caller, uint64_t clock);

    std::vector<IopVblankHandler>& handlers(VblankEdge edge) { return edge == VblankEdge::Start ? start : end; }
    uint64_t& nextTime(VblankEdge edge) { return edge == VblankEdge::Start ? nextStart : nextEnd; }

    // Ascending priority, equal priorities in registration order.
    std::vector<IopVblankHandler> start;
    std::vector<IopVblankHandler> end;
    uint64_t nextStart = 0;
    uint64_t nextEnd = 0;

private:
    IopKernel& m_kernel;
};

}  // namespace orun::iop::detail
