#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rekast {

// The ELF container: header, section and program headers, symbol and relocation entries of a
// 32- or 64-bit ELF file of either byte order. load() reads the whole file and checks every
// offset, size, entry size and string index it will later use; a file that fails any check is
// rejected as a whole, so no accessor ever reads outside the file. Names are views into the
// file's bytes, valid while the image lives; each string table is scanned once for its
// terminators, so finding a name's end costs a binary search, however many entries share it.
// A file whose symbols name more text in all than kNameBytesPerFileByte times its own size is
// refused: a small file that names one long string many times would otherwise make every later
// step that handles names run long.
class ElfImage {
public:
    static constexpr uint32_t kSymtab = 2;
    static constexpr uint32_t kStrtab = 3;
    static constexpr uint32_t kRela = 4;
    static constexpr uint32_t kNobits = 8;
    static constexpr uint32_t kRel = 9;
    static constexpr uint32_t kDynsym = 11;
    static constexpr uint64_t kNameBytesPerFileByte = 16;

    struct Section {
        std::string_view name;
        uint32_t type = 0;
        uint64_t flags = 0;
        uint64_t address = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        uint32_t link = 0;
        uint32_t info = 0;
        uint64_t entrySize = 0;
    };

    struct Segment {
        uint32_t type = 0;
        uint32_t flags = 0;
        uint64_t offset = 0;
        uint64_t virtualAddress = 0;
        uint64_t fileSize = 0;
        uint64_t memorySize = 0;
    };

    struct Symbol {
        std::string_view name;
        uint64_t value = 0;
        uint64_t size = 0;
        uint8_t bind = 0;
        uint8_t type = 0;
        uint16_t sectionIndex = 0;
    };

    struct Relocation {
        uint64_t offset = 0;
        uint32_t symbol = 0;
        uint32_t type = 0;
        int64_t addend = 0;
    };

    // Reads and checks the file; false when it cannot be read or is not a well-formed ELF file.
    bool load(const std::string& path);
    // The same checks over bytes already in memory.
    bool loadBytes(std::vector<uint8_t> bytes);

    bool hasHeader() const { return m_loaded; }
    bool is64() const { return m_is64; }
    uint16_t machine() const { return m_machine; }
    uint64_t entry() const { return m_entry; }

    const std::vector<Section>& sections() const { return m_sections; }
    const std::vector<Segment>& segments() const { return m_segments; }
    // The bytes of a section or segment inside the file; null when it has none (SHT_NOBITS, size 0).
    const uint8_t* sectionData(size_t index) const;
    const uint8_t* segmentData(size_t index) const;

    // Entries of a symbol-table section (SHT_SYMTAB/SHT_DYNSYM) whose link is a valid index.
    uint64_t symbolCount(size_t section) const;
    Symbol symbol(size_t section, uint64_t index) const;
    // Entries of an SHT_REL/SHT_RELA section.
    uint64_t relocationCount(size_t section) const;
    Relocation relocation(size_t section, uint64_t index) const;

    // Where one field of a record lies, and how wide it is (1, 2, 4 or 8 bytes).
    struct Field {
        uint8_t offset;
        uint8_t width;
    };
    // The record sizes and field places of one ELF class.
    struct Layout;

private:
    const Layout& layout() const;
    // The field of the record at `base`, in the file's byte order, widened to 64 bits.
    uint64_t read(uint64_t base, Field field) const;
    bool inFile(uint64_t offset, uint64_t size) const;
    bool parse();
    bool parseSections(uint64_t offset, uint16_t count, uint16_t entrySize, uint16_t namesIndex);
    bool parseSegments(uint64_t offset, uint16_t count, uint16_t entrySize);
    bool checkTables();
    // Finds the terminators of a string table once; later calls reuse them.
    const std::vector<uint64_t>& indexStrings(size_t section);
    // A name inside a string table indexed before; the caller has checked it with validString.
    std::string_view stringAt(size_t section, uint64_t offset) const;
    bool validString(size_t section, uint64_t offset);

    std::vector<uint8_t> m_bytes;
    bool m_loaded = false;
    bool m_is64 = false;
    bool m_bigEndian = false;
    uint16_t m_machine = 0;
    uint64_t m_entry = 0;
    std::vector<Section> m_sections;
    std::vector<Segment> m_segments;
    // String-table section index to the offsets of its NUL bytes, ascending.
    std::unordered_map<size_t, std::vector<uint64_t>> m_terminators;
};

}  // namespace rekast
