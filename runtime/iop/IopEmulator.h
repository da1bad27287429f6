#pragma once
// The I/O processor machine: IOP memory and devices (the bus), one 64-bit IOP cycle clock, the RPC
// servers registered by guest IRX code and the loaded IRX modules. The IOP system drives it under its
// lock: its thread or the EE game thread converts EE cycles (8 to 1) and runs it; the EE SIF code calls
// callRpc and loadModuleFromBuffer directly.
//
// No IOP code runs here yet: time advances without executing anything, IRX files are not loaded, no
// guest RPC server answers, and a module image put in IOP memory is only recorded.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopHost.h"
#include "runtime/iop/IopRpc.h"

namespace orun::iop::detail {

// An RPC server that guest IRX code registered.
struct IopRpcServer {
    uint32_t sid = 0;
    uint32_t serverFunction = 0;
    int32_t ownerPriority = 0;  // priority of the thread that registered it
};

class IopEmulator {
public:
    class Impl;

    explicit IopEmulator(IopHost& host);
    ~IopEmulator();
    IopEmulator(const IopEmulator&) = delete;
    IopEmulator& operator=(const IopEmulator&) = delete;

    Impl& impl() { return *m_impl; }

    // Reads the IRX file the guest path names through the host and starts it with the argument bytes.
    IopModuleLoadResult loadModuleFile(std::string_view guestPath, const uint8_t* arguments, int32_t length);

private:
    std::unique_ptr<Impl> m_impl;
};

class IopEmulator::Impl {
public:
    static constexpr uint64_t kClockHz = 36'864'000;

    explicit Impl(IopHost& host);

    void reset();
    // Advances the clock by the IOP cycles given.
    void runCycles(uint64_t cycles);
    // An EE call to an RPC server registered by guest IRX code; all zero when none serves it.
    IopRpcResult callRpc(const IopRpcCall& call);
    // The IRX image at an IOP address; {false, -1, -1} when no ELF image starts there.
    IopModuleLoadResult loadModuleFromBuffer(uint32_t address, const uint8_t* arguments, int32_t length);
    // False when no module of that id is loaded; writes the module's result when it is given.
    bool unloadModule(int32_t id, int32_t* result);

    IopHost& host;
    IopBus bus;
    std::unordered_map<uint32_t, IopRpcServer> rpcServers;
    std::map<int32_t, IopLoadedModule> modules;
    int32_t nextModuleId = 1;
    uint64_t clock = 0;             // IOP cycles since reset
    uint32_t eeCycleRemainder = 0;  // 0 to 7 EE cycles not yet converted
};

}  // namespace orun::iop::detail
