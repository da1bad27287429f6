/*
 * Keeps the link tables of loaded modules: export tables are copied out of IOP RAM into libraries,
 * while import stubs are recognised in place when a call hits one. A trapped call goes through
 * lookupImportStub, which finds the owning table by scanning backwards and caches the answer; its
 * name, version and index can then be resolved with exportedFunction. Cached stubs are compared
 * with RAM again on every lookup, because guest memory can change under them.
 */
#include "runtime/iop/IopExportRegistry.h"

#include <cstring>

#include "common/TextUtil.h"

namespace orun::iop::detail {

namespace {

constexpr uint32_t kStubTagMask = 0xFFFF'0000;
constexpr uint32_t kStubTag = 0x2400'0000;  // addiu r0, r0, index
constexpr uint32_t kHeaderBytes = 20;
constexpr uint32_t kStubBytes = 8;
constexpr uint32_t kNameBytes = 8;
constexpr uint32_t kScanRange = 0x1'0000;  // a stub lies at most 64 KiB after its table header
// The 20-byte header still fits: 0x1FFFEC + 20 = 0x200000.
constexpr uint32_t kLastExportTable = 0x1F'FFEC;

}  // namespace

bool IopExportRegistry::registerExportLibrary(uint32_t tableAddress) {
    const uint32_t table = tableAddress & IopBus::kPhysicalMask;
    if (table > kLastExportTable || m_bus.read32(table) != kExportMagic) return false;
    IopExportLibrary library;
    library.tableAddress = tableAddress;
    library.version = m_bus.read16(table + 8);
    library.name = m_bus.readGuestString(table + 12, kNameBytes);
    for (uint32_t at = table + kHeaderBytes;; at += 4) {
        if (at + 4 > IopBus::kRamSize) return false;  // no end word inside IOP RAM
        const uint32_t function = m_bus.read32(at);
        if (function == 0) break;
        // Tested before the push, so 1,024 functions pass and a further nonzero word rejects the
        // table.
        if (library.functions.size() == kMaxFunctions) return false;
        library.functions.push_back(function);
    }
    // Stored only once the end word was found, so a rejected table leaves an earlier registration
    // at this address untouched. The key keeps the address bits as given.
    libraries[tableAddress] = std::move(library);
    return true;
}

const IopExportLibrary* IopExportRegistry::findExportLibrary(std::string_view name, uint32_t version) const {
    const bool majorOnly = (version & 0x00FF'0000) != 0;
    const IopExportLibrary* best = nullptr;
    for (const auto& [address, library] : libraries) {
        if (!TextUtil::EqualsIgnoringCase(library.name, name)) continue;
        if (majorOnly && (library.version & 0xFF00) != (version & 0xFF00)) continue;
        // The strict comparison keeps the lowest table address when versions tie, since the map
        // iterates in address order.
        if (!best || library.version > best->version) best = &library;
    }
    return best;
}

uint32_t IopExportRegistry::exportedFunction(std::string_view name, uint16_t version, uint16_t index) const {
    const IopExportLibrary* library = findExportLibrary(name, version | kMajorMatch);
    // Only the highest matching version is consulted; an index beyond its list gives 0 even if an
    // older library is longer.
    return library && index < library->functions.size() ? library->functions[index] : 0;
}

const IopImportStub* IopExportRegistry::lookupImportStub(uint32_t stubAddress) {
    const uint32_t a = stubAddress & IopBus::kPhysicalMask;
    if (a > IopBus::kRamSize - kStubBytes) return nullptr;
    // The second stub word carries the index: 0x24000005 gives index 5. Testing it first rejects
    // most other addresses without a scan.
    const uint32_t tag = m_bus.read32(a + 4);
    if ((tag & kStubTagMask) != kStubTag) return nullptr;
    const auto index = static_cast<uint16_t>(tag);

    if (const auto it = m_stubCache.find(a); it != m_stubCache.end()) {
        const IopImportStub& cached = it->second;
        uint64_t rawName;
        // Reading RAM directly stays in bounds because only tables with at least 28 bytes of RAM
        // from their start are cached.
        std::memcpy(&rawName, m_bus.ram() + cached.tableAddress + 12, sizeof rawName);
        if (cached.index == index && m_bus.read32(cached.tableAddress) == kImportMagic &&
            m_bus.read16(cached.tableAddress + 8) == cached.version && rawName == cached.rawName)
            return &cached;
        m_stubCache.erase(it);
    }

    const uint32_t lowest = a >= kScanRange ? a - kScanRange : 0;
    const uint32_t first = a & ~3u;
    if (first < kHeaderBytes) return nullptr;
    // Walks down a word at a time, so the nearest fitting header wins. A stub must sit a multiple
    // of 8 bytes past the header: t + 36 is the third stub.
    for (uint32_t t = first - kHeaderBytes;; t -= 4) {
        if (m_bus.read32(t) == kImportMagic && t + kHeaderBytes <= a && (a - t - kHeaderBytes) % kStubBytes == 0 &&
            t + 27 < IopBus::kRamSize) {
            bool found = false;
            for (uint32_t stub = t + kHeaderBytes; stub <= a; stub += kStubBytes) {
                // Two zero words end the table, so an address beyond them does not belong to it.
                if (m_bus.read32(stub) == 0 && m_bus.read32(stub + 4) == 0) break;
                if (stub == a) {
                    found = true;
                    break;
                }
            }
            if (found) {
                IopImportStub entry;
                entry.tableAddress = t;
                std::memcpy(&entry.rawName, m_bus.ram() + t + 12, sizeof entry.rawName);
                entry.name = m_bus.readGuestString(t + 12, kNameBytes);
                entry.index = index;
                entry.version = m_bus.read16(t + 8);
                return &(m_stubCache[a] = std::move(entry));
            }
        }
        // Leaving before the decrement keeps t from wrapping below address 0.
        if (t < lowest + 4) break;
    }
    return nullptr;
}

void IopExportRegistry::removeLibrariesIn(uint32_t base, uint32_t size) {
    std::erase_if(libraries, [&](const auto& entry) {
        const uint32_t table = entry.first & IopBus::kPhysicalMask;
        // Subtracting avoids overflow in base + size; base must be a physical address, as the
        // table address is masked.
        return table >= base && table - base < size;
    });
}

void IopExportRegistry::reset() {
    libraries.clear();
    m_stubCache.clear();
}

}  // namespace orun::iop::detail
