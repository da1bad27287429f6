/*
 * Answers ioman imports in two separate parts. The device part keeps the list of drivers that
 * guest modules register and runs their init and deinit functions through the guest executor. The
 * firmware part serves two fixed file names from host files, held in a table of slots; the slot
 * index plus kFirstDescriptor is the descriptor the guest sees. A slot is free while its handle is
 * 0. Both parts return false for a call they do not take, so that the dispatcher can try
 * elsewhere.
 */
#include "runtime/iop/IopIoman.h"

#include <fmt/format.h>

#include <algorithm>

namespace orun::iop::detail {

namespace {

// The IOP kernel's error codes.
constexpr int32_t kErrNoEntry = -2;
constexpr int32_t kErrIo = -5;
constexpr int32_t kErrAccess = -13;
constexpr int32_t kErrFault = -14;
constexpr int32_t kErrInvalid = -22;
constexpr int32_t kErrTooManyFiles = -24;
constexpr int32_t kRefused = -1;

constexpr uint32_t kDeviceNameLimit = 64;
constexpr uint32_t kPathLimit = 256;
constexpr uint32_t kReadOnly = 1;
constexpr int64_t kLargestPosition = 0x7FFF'FFFF;
constexpr const char* kFirmwareNames[] = {"mc0:FPGA", "mc0:JVFIRM"};

enum IomanIndex : uint16_t {
    kOpen = 4,
    kClose = 5,
    kRead = 6,
    kSeek = 8,
    kAddDevice = 20,
    kDeleteDevice = 21,
};

}  // namespace

// True means that the call was taken, even when it was refused; success or failure goes to the
// guest in v0.
bool IopIoman::dispatchDeviceImport(uint16_t index, IopCpuState& s, IopGuestExecutor& executor) {
    if (index == kAddDevice) {
        const uint32_t record = s.gpr[kGprA0];
        // Set first, so that the checks below can simply return and leave -1 as the answer.
        setReturnValue(s, kRefused);
        if (record == 0 || devices.size() >= kMaxDevices) return true;
        const uint32_t nameAddress = m_bus.read32(record);
        const uint32_t operations = m_bus.read32(record + 16);
        if (nameAddress == 0 || operations == 0) return true;
        std::string name = m_bus.readGuestString(nameAddress, kDeviceNameLimit);
        if (name.empty()) return true;
        const uint32_t gp = s.gpr[kGprGp];
        // The device is listed before its init function runs, and gp is kept because deinit needs
        // the registering module's value later.
        devices.push_back({record, gp, name});
        if (const uint32_t init = m_bus.read32(operations); init != 0) {
            const auto result = static_cast<int32_t>(executor.callGuest(init, record, 0, 0, 0, gp));
            if (result < 0) {
                // The init function may itself have added devices: take back only this one.
                const auto added = std::find_if(devices.rbegin(), devices.rend(), [&](const IopGuestDevice& d) {
                    return d.record == record && d.name == name;
                });
                // Searching backwards finds the newest match. The base() of a reverse iterator
                // points one element after it, so it is advanced first to erase the match itself.
                if (added != devices.rend()) devices.erase(std::next(added).base());
                return true;
            }
        }
        setReturnValue(s, 0);
        return true;
    }
    if (index == kDeleteDevice) {
        const std::string name = m_bus.readGuestString(s.gpr[kGprA0], kDeviceNameLimit);
        const auto it =
            std::find_if(devices.begin(), devices.end(), [&](const IopGuestDevice& d) { return d.name == name; });
        if (it == devices.end()) {
            setReturnValue(s, kRefused);
            return true;
        }
        // A copy, because the guest's deinit function can change the list and invalidate the
        // iterator.
        const IopGuestDevice device = *it;
        if (const uint32_t operations = m_bus.read32(device.record + 16); operations != 0)
            if (const uint32_t deinit = m_bus.read32(operations + 4); deinit != 0)
                executor.callGuest(deinit, device.record, 0, 0, 0, device.gp);
        // The deinit function may have changed the list: find the device again.
        const auto again = std::find_if(devices.begin(), devices.end(), [&](const IopGuestDevice& d) {
            return d.record == device.record && d.name == device.name;
        });
        if (again != devices.end()) devices.erase(again);
        setReturnValue(s, 0);
        return true;
    }
    return false;
}

bool IopIoman::dispatchFirmwareImport(uint16_t index, IopCpuState& s) {
    if (index == kOpen) {
        const std::string path = m_bus.readGuestString(s.gpr[kGprA0], kPathLimit);
        // Only these exact names are served; any other path is left to the caller's fallback.
        if (std::none_of(std::begin(kFirmwareNames), std::end(kFirmwareNames),
                         [&](const char* name) { return path == name; }))
            return false;
        setReturnValue(s, openFirmware(s.gpr[kGprA0], s.gpr[kGprA1]));
        return true;
    }
    if (index != kClose && index != kRead && index != kSeek) return false;
    const auto descriptor = static_cast<int32_t>(s.gpr[kGprA0]);
    // A descriptor outside the table, or one whose slot is free, is not ours and is declined
    // rather than failed.
    if (descriptor < kFirstDescriptor || descriptor >= kFirstDescriptor + static_cast<int32_t>(kSlotCount))
        return false;
    IopFirmwareFile& file = files[descriptor - kFirstDescriptor];
    if (file.handle == 0) return false;
    switch (index) {
        case kClose:
            m_host.closeHostFile(file.handle);
            file = {};
            setReturnValue(s, 0);
            break;
        case kRead:
            setReturnValue(s, readFirmware(file, s.gpr[kGprA1], s.gpr[kGprA2]));
            break;
        default:
            setReturnValue(s, seekFirmware(file, static_cast<int32_t>(s.gpr[kGprA1]), s.gpr[kGprA2]));
            break;
    }
    return true;
}

int32_t IopIoman::openFirmware(uint32_t pathAddress, uint32_t mode) {
    if (mode != kReadOnly) return kErrAccess;
    // Host handles are never 0, so the handle doubles as the in-use mark.
    const auto free =
        std::find_if(std::begin(files), std::end(files), [](const IopFirmwareFile& f) { return f.handle == 0; });
    if (free == std::end(files)) return kErrTooManyFiles;
    const std::string path = m_bus.readGuestString(pathAddress, kPathLimit);
    const uint64_t handle = m_host.openHostFile(m_host.resolveModulePath(path));
    if (handle == 0) return kErrNoEntry;
    *free = {handle, 0};
    m_host.log(static_cast<int32_t>(IopLogLevel::Info), "[IOP] opened arcade firmware " + path);
    return kFirstDescriptor + static_cast<int32_t>(free - std::begin(files));
}

int32_t IopIoman::readFirmware(IopFirmwareFile& file, uint32_t buffer, uint32_t length) {
    const uint32_t destination = buffer & IopBus::kPhysicalMask;
    // Written as a subtraction because destination + length could wrap in 32 bits. It also limits
    // the buffer allocated below to the size of IOP RAM.
    if (destination >= IopBus::kRamSize || IopBus::kRamSize - destination < length) return kErrFault;
    if (length == 0) return 0;
    std::vector<uint8_t> bytes(length);
    size_t got = 0;
    if (!m_host.readHostFile(file.handle, file.position, bytes.data(), length, got) || got > length) return kErrIo;
    if (!m_bus.writeBlock(destination, bytes.data(), got)) return kErrIo;
    if (file.position == 0 && got != 0)
        m_host.log(static_cast<int32_t>(IopLogLevel::Info), fmt::format("[IOP] firmware read: {} bytes", got));
    // Advances by the bytes actually read, and only after they reached IOP RAM, so a failed read
    // or write leaves the position alone. A short read returns its smaller count.
    file.position += got;
    return static_cast<int32_t>(got);
}

int32_t IopIoman::seekFirmware(IopFirmwareFile& file, int32_t offset, uint32_t whence) {
    // The base is the start for whence 0, the current position for 1 and the file's end for 2:
    // with a 100-byte file, offset -10 and whence 2 give 90.
    int64_t base = 0;
    switch (whence) {
        case 0:
            break;
        case 1:
            base = static_cast<int64_t>(file.position);
            break;
        case 2: {
            uint64_t size = 0;
            if (!m_host.hostFileSize(file.handle, size)) return kErrIo;
            base = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
            break;
        }
        default:
            return kErrInvalid;
    }
    const int64_t target = base + offset;
    // The upper limit keeps the result a non-negative int32, since negative values are error
    // codes. A target past the end of the file is accepted, and a refused seek leaves the position
    // unchanged.
    if (target < 0 || target > kLargestPosition) return kErrInvalid;
    file.position = static_cast<uint64_t>(target);
    return static_cast<int32_t>(target);
}

// Open host files are closed before their slots are cleared, as the slots hold the handles.
// Devices are dropped without running their deinit functions.
void IopIoman::reset() {
    for (IopFirmwareFile& file : files) {
        if (file.handle != 0) m_host.closeHostFile(file.handle);
        file = {};
    }
    devices.clear();
}

}  // namespace orun::iop::detail
