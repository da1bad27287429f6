#include "runtime/core/Vu1RecompilerBridge.h"

// The mqvu layer is not reached here: every program is declined, so its caller runs it on the runtime's VU1 unit.
bool tryMqvuVu1Program(PS2Runtime&, uint32_t, uint32_t*, uint32_t, uint32_t, uint32_t) {
    return false;
}
