#pragma once
// The ioman library as the arcade modules use it: the table of devices guest modules add (bookkeeping
// only; file calls are never routed to them), and the two firmware files the arcade modules read through
// the memory-card device, "mc0:FPGA" and "mc0:JVFIRM", served from host files in 16 descriptor slots.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/iop/IopBus.h"
#include "runtime/iop/IopCpuState.h"
#include "runtime/iop/IopGuestExecutor.h"
#include "runtime/iop/IopHost.h"

namespace orun::iop::detail {

struct IopFirmwareFile {
    uint64_t handle = 0;  // host file handle, 0: slot free
    uint64_t position = 0;
};

// A device record a guest module added: word +0 its name's address, word +16 its operation table
// (word +0 init, word +4 deinit).
struct IopGuestDevice {
    uint32_t record = 0;
    uint32_t gp = 0;
    std::string name;
};

class IopIoman {
public:
    static constexpr uint32_t kSlotCount = 16;
    static constexpr int32_t kFirstDescriptor = 3;  // descriptors 3 to 18 are the slots
    static constexpr size_t kMaxDevices = 16;

    IopIoman(IopHost& host, IopBus& bus) : m_host(host), m_bus(bus) {}

    // Index 20 adds a device, 21 deletes one; they call the device's init and deinit functions.
    bool dispatchDeviceImport(uint16_t index, IopCpuState& caller, IopGuestExecutor& executor);
    // Open (4), close (5), read (6) and seek (8) of the firmware files.
    bool dispatchFirmwareImport(uint16_t index, IopCpuState& caller);

    // Closes every open firmware file and forgets the devices.
    void reset();

    IopFirmwareFile files[kSlotCount];
    std::vector<IopGuestDevice> devices;

private:
    int32_t openFirmware(uint32_t pathAddress, uint32_t mode);
    int32_t readFirmware(IopFirmwareFile& file, uint32_t buffer, uint32_t length);
    int32_t seekFirmware(IopFirmwareFile& file, int32_t offset, uint32_t whence);

    IopHost& m_host;
    IopBus& m_bus;
};

}  // namespace orun::iop::detail
