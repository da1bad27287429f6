#pragma once
// The IOP side of the SIF: the RPC servers guest IRX code registered, the transfer ids shared by SIF DMA
// and command sending, and whether the SIF was initialised. The sifman and sifcmd libraries answer their
// imports here, and EE calls to a guest server are completed here once the server is ready.

#include <cstdint>
#include <unordered_map>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopGuestExecutor.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopKernel.h"
#include "runtime/iop/IopRpc.h"

namespace orun::iop::detail {

// An RPC server that guest IRX code registered.
struct IopRpcServer {
    uint32_t sid = 0;
    uint32_t serverData = 0;  // IOP address of the guest's server-data record (0 allowed)
    uint32_t function = 0;    // IOP address of the server function, 0 for none
    uint32_t gp = 0;          // the registering code's gp
    uint32_t buffer = 0;      // receive buffer for the send data
    uint32_t cfunction = 0;
    uint32_t cbuffer = 0;
    uint32_t queue = 0;
    int32_t ownerPriority = -1;  // priority of the thread that registered it, -1 when none
};

class IopSif {
public:
    IopSif(IopHost& host, IopBus& bus, IopKernel& kernel) : m_host(host), m_bus(bus), m_kernel(kernel) {}

    // No servers, transfer id 1, not initialised.
    void reset();

    // The sifman and sifcmd libraries: each answers an import index in v0 and returns whether it took
    // the index.
    bool dispatchSifmanImport(uint16_t index, IopCpuState& caller);
    bool dispatchSifcmdImport(uint16_t index, IopCpuState& caller);

    // Completes an EE call to the guest server of its sid; the zero result when none serves it. The
    // arcade board's memory server answers its board reads and writes here without guest code, and a
    // write its guest server confirms saves the battery SRAM.
    IopRpcResult serveGuestRpc(const IopRpcCall& call, IopGuestExecutor& executor);

    static constexpr uint32_t kRqiopmeSid = 0x7650'0001;  // the arcade board's memory module
    static constexpr uint32_t kRqjveSid = 0x7650'0003;    // the arcade board's JVS module

    std::unordered_map<uint32_t, IopRpcServer> rpcServers;
    int32_t nextTransferId = 1;
    bool initialised = false;

private:
    // The next transfer id, 1 to 0x7FFFFFFF, shared by SIF DMA and command sending.
    int32_t takeTransferId();
    // A transfer id, or 0 when nothing was sent.
    int32_t sifDma(uint32_t descriptors, uint32_t count);
    int32_t sendCommand(uint32_t id, uint32_t packet, uint32_t size, uint32_t extraSource, uint32_t extraDestination,
                        int32_t extraSize);
    // The board read or write of an RQIOPME call answered on the host; false when the call does not
    // qualify or its status words cannot reach the EE.
    bool serveBoardMemory(const IopRpcCall& call);
    void saveSram();

    IopHost& m_host;
    IopBus& m_bus;
    IopKernel& m_kernel;
    uint32_t m_boardTraceLines[2] = {};  // board-memory trace lines written, per function (read, write)
};

}  // namespace orun::iop::detail
