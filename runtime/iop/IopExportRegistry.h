#pragma once
// How loaded IRX modules link: the export libraries guest modules published, and the recognition of the
// import stubs they call. Stubs stay in IOP RAM as they are (jr ra, then an addiu of the import index
// to r0); the emulator core traps a call into one and asks here which library and index it names.
//
// Guest tables in IOP RAM (little-endian):
//   offset 0   magic: 0x41C00000 export table, 0x41E00000 import table
//   offset 4   link word (not read)
//   offset 8   version (16 bits), offset 10 mode (16 bits)
//   offset 12  name, 8 bytes, NUL-padded
//   offset 20  exports: function addresses ended by a 0 word;
//              imports: 8-byte stubs 0x03E00008, 0x2400xxxx (xxxx the index), ended by two 0 words

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/iop/IopBus.h"

namespace orun::iop::detail {

struct IopExportLibrary {
    uint32_t tableAddress = 0;
    uint16_t version = 0;
    std::string name;                 // up to 8 characters
    std::vector<uint32_t> functions;  // at most 1,024
};

// What a call into an import stub asks for.
struct IopImport {
    std::string_view library;
    uint16_t index = 0;
    uint16_t version = 0;
};

struct IopImportStub {
    uint32_t tableAddress = 0;
    uint64_t rawName = 0;  // the 8 name bytes as the table holds them
    std::string name;
    uint16_t index = 0;
    uint16_t version = 0;
};

class IopExportRegistry {
public:
    static constexpr uint32_t kExportMagic = 0x41C0'0000;
    static constexpr uint32_t kImportMagic = 0x41E0'0000;
    static constexpr uint32_t kJrRa = 0x03E0'0008;
    static constexpr uint32_t kMajorMatch = 1u << 16;  // findExportLibrary: compare only version bits 8 to 15
    static constexpr size_t kMaxFunctions = 1024;

    explicit IopExportRegistry(IopBus& bus) : m_bus(bus) {}

    // Publishes the export table at the address; false when none is there or it lists over 1,024
    // functions. A table registered at the same address before is replaced.
    bool registerExportLibrary(uint32_t tableAddress);
    // The highest version among the libraries of that name (any letter case); with kMajorMatch in the
    // version, only among those whose major version (bits 8 to 15) equals the version's.
    const IopExportLibrary* findExportLibrary(std::string_view name, uint32_t version) const;
    // The guest function a library of the import's name and major version exports at its index; 0 when
    // there is none.
    uint32_t exportedFunction(std::string_view name, uint16_t version, uint16_t index) const;

    // The import stub whose first word is at the address, or null when the address starts no stub of an
    // import table at most 64 KiB before it. The result stays valid until the next lookup or change.
    const IopImportStub* lookupImportStub(uint32_t stubAddress);

    void clearStubCache() { m_stubCache.clear(); }
    // Removes every export library whose table lies in [base, base + size).
    void removeLibrariesIn(uint32_t base, uint32_t size);
    void reset();

    std::map<uint32_t, IopExportLibrary> libraries;  // by table address

private:
    IopBus& m_bus;
    std::unordered_map<uint32_t, IopImportStub> m_stubCache;  // by stub address, top three bits cleared
};

}  // namespace orun::iop::detail
