// The loadcore library ("loadcore"): guest modules register and release their export libraries and
// look up those of others.

#include "runtime/iop/IopLoadcore.h"

#include <iterator>
#include <string>

namespace orun::iop::detail {

namespace {

constexpr int32_t kRefused = -1;
constexpr int32_t kErrIllegalLibrary = -213;
constexpr int32_t kErrNoLibrary = -214;
// Highest physical address at which a 20-byte descriptor, 12 bytes and the 8-byte name, still ends
// by 0x200000: 0x1FFFEC + 20 = 0x200000.
constexpr uint32_t kLastDescriptor = 0x1F'FFEC;
constexpr uint32_t kTableFunctions = 20;  // offset of the function list in an export table
constexpr uint32_t kModeBits = 0x6;       // bits 1 and 2 of the table's mode half-word
constexpr size_t kNameBytes = 8;

}  // namespace

bool IopLoadcore::dispatchImport(uint16_t index, IopCpuState& s) {
    const uint32_t a0 = s.gpr[kGprA0];
    const uint32_t a1 = s.gpr[kGprA1];
    const uint32_t table = a0 & IopBus::kPhysicalMask;
    // Compares physical addresses, because a guest may name the same table through another address
    // segment than the one it registered. That rules out a plain key lookup, so the map is
    // scanned.
    const auto registeredAt = [&](uint32_t physical) {
        for (auto it = m_exports.libraries.begin(); it != m_exports.libraries.end(); ++it)
            if ((it->first & IopBus::kPhysicalMask) == physical) return it;
        return m_exports.libraries.end();
    };
    int32_t result = 0;
    switch (index) {
        case 6:
        case 10:
            result = m_exports.registerExportLibrary(a0) ? 0 : kRefused;
            break;
        case 7: {
            const auto found = registeredAt(table);
            if (found == m_exports.libraries.end()) {
                result = kRefused;
                break;
            }
            m_exports.libraries.erase(found);
            // Stub lookups cached while the library was registered must not outlive it.
            m_exports.clearStubCache();
            break;
        }
        case 11: {  // the function list of the export library an import descriptor names
            // A null or out-of-range descriptor ends with 0 in v0, the same answer as a library
            // that is not found.
            if (a0 == 0 || table > kLastDescriptor) break;
            const uint16_t version = m_bus.read16(a0 + 8);
            const std::string name = m_bus.readGuestString(a0 + 12, kNameBytes);
            if (const IopExportLibrary* library =
                    m_exports.findExportLibrary(name, version | IopExportRegistry::kMajorMatch))
                s.gpr[kGprV0] = library->tableAddress + kTableFunctions;
            else
                s.gpr[kGprV0] = 0;
            return true;
        }
        case 27: {  // set the library's mode bits
            if (a0 == 0) {
                result = kErrNoLibrary;
                break;
            }
            // The 12 bytes reach just past the mode half-word at +10, and the 64-bit sum cannot
            // wrap. A table that is not registered still passes if it starts with the export
            // magic.
            if (uint64_t{table} + 12 > IopBus::kRamSize || (registeredAt(table) == m_exports.libraries.end() &&
                                                            m_bus.read32(a0) != IopExportRegistry::kExportMagic)) {
                result = kErrIllegalLibrary;
                break;
            }
            const uint16_t mode = m_bus.read16(a0 + 10);
            // Only bits 1 and 2 come from a1: mode 7 with a1 = 2 becomes (7 & ~6) | 2 = 3.
            m_bus.write16(a0 + 10, static_cast<uint16_t>((mode & ~kModeBits) | (a1 & kModeBits)));
            break;
        }
        // These indexes are accepted without doing anything and return 0, while an index outside
        // the switch returns false and leaves v0 untouched.
        case 3:
        case 4:
        case 5:
        case 8:
        case 9:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 20:
        case 21:
            break;
        default:
            return false;
    }
    setReturnValue(s, result);
    return true;
}

}  // namespace orun::iop::detail
