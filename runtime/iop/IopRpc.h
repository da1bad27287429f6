#pragma once
// The records the EE side's SIF code exchanges with the IOP system, and the interface of an IOP
// service that answers SIF RPC for its server ids.

#include <cstdint>
#include <vector>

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

struct IopModuleLoadResult {
    uint8_t handled = 0;
    int32_t id = -1;
    int32_t startResult = -1;
};

// One module of the IOP's loaded-module table.
struct IopLoadedModule {
    int32_t id = 0;
    uint32_t textStart = 0;
    uint32_t textSize = 0;
};

namespace detail {

// An IOP service answering SIF RPC for its server ids without IOP code. Called under the IOP lock.
class IopService {
public:
    virtual ~IopService() = default;

    virtual std::vector<uint32_t> sids() const = 0;
    // Whether the module this service stands in for runs as real IOP code; such services step back.
    virtual bool moduleLoaded() const { return false; }
    virtual void reset() {}
    virtual uint32_t routeCall(const IopRpcRouteQuery&) { return 0; }
    virtual IopRpcResult handleRpc(const IopRpcCall& call) = 0;
    virtual void notifySifDma(const SifDmaNotice&) {}
};

}  // namespace detail
}  // namespace orun::iop
