#pragma once
// What the IOP kernel libraries and the RPC completion path use to run guest code: a nested call of a
// guest function on a private stack, returning its v0. The emulator core implements it.

#include <cstdint>

namespace orun::iop::detail {

class IopGuestExecutor {
public:
    virtual ~IopGuestExecutor() = default;

    // A nested guest call with a budget of 2,000,000 steps.
    virtual uint32_t callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) = 0;
    virtual uint32_t callGuestWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                         uint32_t gp, uint32_t budget) = 0;
};

}  // namespace orun::iop::detail
