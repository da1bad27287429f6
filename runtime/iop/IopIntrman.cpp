// The intrman library ("intrman"): guest interrupt handlers per line, which lines are enabled, and the
// interrupt controller's mask and global enable.

#include "runtime/iop/IopIntrman.h"

namespace orun::iop::detail {

namespace {

constexpr uint32_t kMaskLines = 32;  // lines with a bit in I_MASK
constexpr uint32_t kKernelCallBudget = 100'000;

}  // namespace

void IopIntrman::reset() {
    handlers.clear();
    enabled.clear();
}

bool IopIntrman::dispatchImport(uint16_t index, IopCpuState& s) {
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const auto line = static_cast<int32_t>(a0);
    uint32_t result = 0;
    switch (index) {
        case 4:  // a1 (the handler mode) is not kept
            handlers[line] = {s.gpr[kGprA2], s.gpr[kGprA3], s.gpr[kGprGp]};
            break;
        case 5:
            handlers.erase(line);
            break;
        case 6:
            enabled[line] = true;
            if (a0 < kMaskLines) m_bus.iMask |= 1u << a0;
            break;
        case 7:
            if (a1 != 0) m_bus.write32(a1, a0);
            if (a0 < kMaskLines) m_bus.iMask &= ~(1u << a0);
            enabled[line] = false;
            break;
        case 8:
            m_bus.iCtrl = 0;
            break;
        case 9:
            m_bus.iCtrl = 1;
            break;
        case 14:  // run a function as if in kernel mode: a plain nested call
            if (a0 != 0)
                result = m_executor.callGuestWithBudget(a0, a1, s.gpr[kGprA2], s.gpr[kGprA3], 0, s.gpr[kGprGp],
                                                        kKernelCallBudget);
            break;
        case 17:
            if (a0 != 0) m_bus.write32(a0, m_bus.iCtrl);
            m_bus.iCtrl = 0;
            break;
        case 18:
            m_bus.iCtrl = a0 != 0 ? 1 : 0;
            break;
        case 3:
        case 15:
        case 16:
        case 23:
        case 24:
        case 25:
        case 28:
        case 30:
            break;
        default:
            return false;
    }
    s.gpr[kGprV0] = result;
    return true;
}

}  // namespace orun::iop::detail
