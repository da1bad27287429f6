// The cdvdman library ("cdvdman") on the virtual disc: sector reads into IOP RAM, file searches, the
// drive clock, the library's callback and event flag, and the drive calls answered with fixed values.

#include "runtime/iop/VirtualDisc.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace orun::iop::detail {

namespace {

// The record holds the start sector at 0, the size at 4, the name at 8 to 23 and the directory
// mark at 24; the rest stays zero.
constexpr uint32_t kFileRecordBytes = 32;
constexpr size_t kFileRecordName = 16;
constexpr size_t kSearchNameLimit = 1024;
constexpr uint32_t kClockBytes = 8;
constexpr uint32_t kCompletionBits = 0x29;
constexpr uint32_t kEventFlagAttr = 2;
constexpr int32_t kReasonRead = 1;
constexpr int32_t kReasonSeek = 4;

// Packs the two low decimal digits into one byte: 59 becomes 0x59, and higher digits are dropped.
uint8_t bcd(int value) {
    return static_cast<uint8_t>(((value / 10) % 10) << 4 | (value % 10));
}

}  // namespace

// Closing goes through m_host, so the host must outlive the disc.
VirtualDisc::~VirtualDisc() {
    closeHostFiles();
}

void VirtualDisc::closeHostFiles() {
    // Zero means not open. Clearing each handle keeps a second call from closing it again and lets
    // the next read reopen the file.
    if (imageHandle != 0) m_host.closeHostFile(imageHandle);
    imageHandle = 0;
    for (VirtualDiscEntry& entry : entries) {
        if (entry.hostHandle != 0) m_host.closeHostFile(entry.hostHandle);
        entry.hostHandle = 0;
    }
}

bool VirtualDisc::readSectors(uint32_t first, uint32_t count, uint32_t destination) {
    // An empty read succeeds without looking at the destination, and still clears the old error.
    if (count == 0) {
        error = 0;
        return true;
    }
    const uint64_t length = uint64_t{count} * kSectorBytes;
    const uint32_t target = destination & IopBus::kPhysicalMask;
    // The count is checked before the buffer is allocated, which caps it at 1024 * 2048 bytes, or
    // 2 MiB. The sum with the 64-bit length cannot wrap.
    if (count > kMaxSectorsPerRead || !m_bus.isWritten(destination, length) || target + length > IopBus::kRamSize) {
        error = kReadError;
        return false;
    }
    // Sectors are gathered here first and written to the guest in one block, so a failure while
    // reading leaves IOP RAM untouched.
    std::vector<uint8_t> bytes(length);
    bool read = false;
    if (const std::string image = m_host.hostDirectory(static_cast<int32_t>(HostDirectoryKind::CdImage));
        !image.empty()) {
        if (imageHandle == 0) imageHandle = m_host.openHostFile(image);
        size_t got = 0;
        // The offset needs 64 bits, since sector 2097152 already lies at 4 GiB. A short read
        // counts as a failure.
        read = imageHandle != 0 &&
               m_host.readHostFile(imageHandle, uint64_t{first} * kSectorBytes, bytes.data(), bytes.size(), got) &&
               got == bytes.size();
    }
    // The fallback reads the whole request again from the virtual volume, so the buffer never
    // mixes image data with virtual sectors.
    if (!read) {
        read = build();
        for (uint32_t i = 0; read && i < count; ++i)
            read = readSector(first + i, bytes.data() + uint64_t{i} * kSectorBytes);
    }
    if (!read || !m_bus.writeBlock(target, bytes.data(), bytes.size())) {
        error = kReadError;
        return false;
    }
    error = 0;
    return true;
}

bool VirtualDisc::searchFile(uint32_t recordAddress, uint32_t nameAddress) {
    if (recordAddress == 0 || nameAddress == 0) return false;
    // findEntry builds the volume if needed, so a search works before any read. A failed search
    // leaves the error code alone.
    const std::optional<uint64_t> found = findEntry(m_bus.readGuestString(nameAddress, kSearchNameLimit));
    if (!found) return false;
    const VirtualDiscEntry& entry = entries[*found];
    uint8_t record[kFileRecordBytes] = {};
    std::memcpy(record, &entry.extentStart, 4);
    std::memcpy(record + 4, &entry.size, 4);
    // "MAIN.ELF;1" is stored as "MAIN.ELF". A shorter name is padded by the zeroed record; one of
    // 16 bytes or more fills the field with no terminator.
    const std::string name = lookupName(entry.isoName);
    std::memcpy(record + 8, name.data(), std::min(name.size(), kFileRecordName));
    record[24] = entry.isDirectory ? 2 : 0;
    return m_bus.writeBlock(recordAddress, record, sizeof record);
}

bool VirtualDisc::readClock(uint32_t address) {
    const uint32_t target = address & IopBus::kPhysicalMask;
    if (address == 0 || target + kClockBytes > IopBus::kRamSize) return false;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return false;
    // tm_mon counts from 0, hence the added 1. tm_year counts from 1900, so 2024 is 124, leaves 24
    // and is stored as 0x24.
    const uint8_t clock[kClockBytes] = {0, bcd(local.tm_sec),  bcd(local.tm_min),     bcd(local.tm_hour),
                                        0, bcd(local.tm_mday), bcd(local.tm_mon + 1), bcd(local.tm_year % 100)};
    return m_bus.writeBlock(target, clock, sizeof clock);
}

// The event flag is set and its waiters woken at once, while the callback is only noted for later.
void VirtualDisc::signalCompletion(int32_t reason) {
    if (eventFlagId != 0) {
        // The id is looked up each time because the kernel may no longer hold that flag; then only
        // the callback is noted.
        if (const auto flag = m_kernel.eventFlags.find(eventFlagId); flag != m_kernel.eventFlags.end()) {
            flag->second.bits |= kCompletionBits;
            m_kernel.wakeEventFlagWaiters(flag->second);
        }
    }
    // There is one slot, so a second completion replaces one that has not run yet.
    if (callback.function != 0) pendingCallback = {callback.function, callback.gp, reason, true};
}

bool VirtualDisc::dispatchImport(uint16_t index, IopCpuState& s) {
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    int32_t result = 0;
    switch (index) {
        case 4:  // initialise: every mode but 5 also forgets the callback
            error = 0;
            if (a0 != 5) {
                callback = {};
                // Without this, a completion noted before the call could still run the forgotten
                // callback.
                pendingCallback.pending = false;
            }
            result = 1;
            break;
        case 5:
        case 75:
            result = 1;
            break;
        case 6:
            // A failed read returns 0 and signals nothing; the caller finds the reason through
            // index 8.
            if (readSectors(a0, a1, s.gpr[kGprA2])) {
                signalCompletion(kReasonRead);
                result = 1;
            }
            break;
        case 7:
            // Nothing moves: the sector is recorded and the seek completes within the call.
            lastSeek = a0;
            error = 0;
            signalCompletion(kReasonSeek);
            result = 1;
            break;
        case 8:
            result = error;
            break;
        case 10:
            result = searchFile(a0, a1) ? 1 : 0;
            break;
        case 11:
            break;
        case 12:
            result = 0x14;
            break;
        case 13:
            result = 2;
            break;
        case 24:
            result = readClock(a0) ? 1 : 0;
            break;
        case 28:
            result = 10;
            break;
        case 37:
            // The old function must be taken before the new one replaces it. The caller's gp is
            // stored alongside, and registering 0 turns callbacks off.
            result = static_cast<int32_t>(callback.function);
            callback = {a0, s.gpr[kGprGp]};
            break;
        case 50:
            result = subCommand(static_cast<int32_t>(a0), a1);
            break;
        default:
            // Leaves before setReturnValue, so v0 is unchanged for an index not taken.
            return false;
    }
    setReturnValue(s, result);
    return true;
}

int32_t VirtualDisc::subCommand(int32_t code, uint32_t parameter) {
    switch (code) {
        case -23:
            return parameter != 0 ? static_cast<int32_t>(m_bus.read32(parameter)) : 0;
        case -18:
            wordValue = parameter != 0 ? m_bus.read32(parameter) : 0;
            return 0;
        case -17:
            return 5000;
        case -15:
            return 15000;
        case -11:
            // Created on the first request, and the same id is returned afterwards. Until then
            // signalCompletion has no flag to set.
            if (eventFlagId == 0) eventFlagId = m_kernel.createEventFlag(kEventFlagAttr, 0, kCompletionBits);
            return eventFlagId;
        case -9:
            return 550;
        case -2:
            error = parameter != 0 ? m_bus.read8(parameter) : 0;
            return error;
        case -1:
        case 0:
        case 1:
        case 2:
            // The error's low byte is written as a full word. Code -1 only asks for the mode,
            // while 0 to 2 set it first: after code 1, code -1 returns 1.
            if (parameter != 0) m_bus.write32(parameter, static_cast<uint32_t>(error) & 0xFF);
            if (code >= 0) mode = code;
            return mode;
        default:
            return 0;
    }
}

}  // namespace orun::iop::detail
