#pragma once
// An IOP service that answers SIF RPC for its server ids on the host, without IOP code. The IOP system
// owns its services, registers a service's ids once it is eligible (a module of one of its names is
// loaded, or it names none) and offers it calls and SIF DMA notices. All operations run under the IOP
// system lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/iop/IopRpc.h"

namespace orun::iop::detail {

struct IopServiceStat {
    std::string key;
    uint64_t value = 0;
    bool flag = false;
};

class IopService {
public:
    virtual ~IopService() = default;

    virtual std::string name() const = 0;
    virtual std::vector<uint32_t> sids() const = 0;
    // Module names as the module table compares them: lower case, without ".irx".
    virtual std::vector<std::string_view> moduleNames() const = 0;
    virtual void reset() {}
    // Which argument layout a SifCallRpc used (1 registers, 2 stack), 0 for no opinion.
    virtual int32_t routeCall(const IopRpcRouteQuery&) { return 0; }
    virtual IopRpcResult handleRpc(const IopRpcCall& call) = 0;
    virtual void onSifDma(const SifDmaNotice&) {}
    virtual void collectStats(std::vector<IopServiceStat>&) {}
};

}  // namespace orun::iop::detail
