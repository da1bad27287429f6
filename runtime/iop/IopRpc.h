#pragma once
// The records the EE side's SIF code exchanges with the IOP system.

#include <cstdint>

// Asks the IOP side which argument layout a SifCallRpc used (1 registers, 2 stack, 0 no opinion).
struct IopRpcRouteQuery {
    uint32_t sid = 0;
    uint32_t rpcNumber = 0;
    uint32_t registerWords[4] = {};  // t0-t3
    uint32_t stackWord0 = 0;         // sp + 0
    uint8_t registerLayoutPlausible = 0;
    uint32_t stackWords[5] = {};  // sp + 16 to sp + 32
    uint8_t stackLayoutPlausible = 0;
};

struct IopRpcCall {
    uint64_t serial = 0;  // the IOP host adapter's caller binding
    uint32_t client = 0;
    uint32_t server = 0;  // 0 when no EE server record exists
    uint32_t serverFunction = 0;
    uint32_t serverBuffer = 0;
    uint32_t sid = 0;
    uint32_t rpcNumber = 0;
    uint32_t mode = 0;
    uint32_t sendBuffer = 0;
    uint32_t sendSize = 0;
    uint32_t receiveBuffer = 0;
    uint32_t receiveSize = 0;
    uint32_t endFunction = 0;
    uint32_t endParameter = 0;
};

// All zero when nobody answered.
struct IopRpcResult {
    uint8_t handled = 0;
    uint32_t replyAddress = 0;  // guest address holding the reply
    uint8_t signalIfNoWait = 0;
    uint8_t signalAlways = 0;
    uint32_t skipEndFunction = 0;  // 1 suppresses the end function
    uint32_t servedOnIop = 0;      // 1: an EE server function of the sid is not run
    uint32_t eeCallback = 0;       // guest function to run on the EE before completion
    uint32_t eeCallbackArgs[4] = {};
    uint32_t eeCallbackReply = 0;  // reply address when the callback returns 0
};

struct SifDmaNotice {
    uint32_t direction = 0;  // 0 EE to IOP, 1 IOP to EE
    uint32_t phase = 0;      // 0 before the copy, 1 after it
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t size = 0;
};

namespace orun::iop {

// The answer to a module load: whether the request was dealt with (the SIF side treats false as a
// failure), the module id (0 or less on failure) and the module's start result (-1 on failure).
struct IopModuleLoadResult {
    bool handled = false;
    int32_t moduleId = -1;
    int32_t moduleResult = -1;
};

}  // namespace orun::iop
