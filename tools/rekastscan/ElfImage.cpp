/*
 * Parses an ELF file of either class and either byte order into sections, segments, symbols and
 * relocations. load reads the bytes and loadBytes runs parse, which checks the header, then the
 * segments, then the sections, and last the symbol and relocation tables. The bounds checks happen
 * during parsing, so the accessors read fields without testing them again and depend on a
 * successful load. A Layout chosen by class says where each field lies, which lets one set of
 * routines serve both classes. Strings are found through a list of terminator positions kept for
 * each string table.
 */
#include "tools/rekastscan/ElfImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace rekast {
namespace {

constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kLittleEndian = 1;
constexpr uint8_t kBigEndian = 2;
// Length of the identification bytes, which have the same form in both classes and are checked
// before a layout can be chosen.
constexpr uint64_t kIdentSize = 16;
constexpr uint32_t kNullSection = 0;

using Field = ElfImage::Field;

}  // namespace

// The records of one ELF class: their sizes and where each field lies in them.
struct ElfImage::Layout {
    uint64_t headerSize, sectionHeaderSize, programHeaderSize, symbolSize, relSize, relaSize;
    struct {
        Field entry, programHeaders, sectionHeaders, programHeaderSize, programHeaderCount, sectionHeaderSize,
            sectionHeaderCount, namesIndex;
    } header;
    struct {
        Field name, type, flags, address, offset, size, link, info, entrySize;
    } section;
    struct {
        Field type, flags, offset, virtualAddress, fileSize, memorySize;
    } segment;
    struct {
        Field name, value, size, info, sectionIndex;
    } symbol;
    struct {
        Field offset, info, addend;
        unsigned symbolShift;  // r_info: symbol index above this bit, type below
    } relocation;
};

namespace {

// The first six numbers are record sizes; the braces follow in the order header, section, segment,
// symbol, relocation. Segment flags sit at offset 24 here but at 4 in the 64-bit table, so the
// field order of one class cannot be assumed for the other.
constexpr ElfImage::Layout kLayout32 = {
    52,
    40,
    32,
    16,
    8,
    12,
    {{24, 4}, {28, 4}, {32, 4}, {42, 2}, {44, 2}, {46, 2}, {48, 2}, {50, 2}},
    {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {36, 4}},
    {{0, 4}, {24, 4}, {4, 4}, {8, 4}, {16, 4}, {20, 4}},
    {{0, 4}, {4, 4}, {8, 4}, {12, 1}, {14, 2}},
    {{0, 4}, {4, 4}, {8, 4}, 8},
};
// Symbols differ in order as well as in width: info and section index come before value and size,
// at offsets 4 and 6.
constexpr ElfImage::Layout kLayout64 = {
    64,
    64,
    56,
    24,
    16,
    24,
    {{24, 8}, {32, 8}, {40, 8}, {54, 2}, {56, 2}, {58, 2}, {60, 2}, {62, 2}},
    {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 8}, {40, 4}, {44, 4}, {56, 8}},
    {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {32, 8}, {40, 8}},
    {{0, 4}, {8, 8}, {16, 8}, {4, 1}, {6, 2}},
    {{0, 8}, {8, 8}, {16, 8}, 32},
};

}  // namespace

// Depends on m_is64, so parse sets that before its first call.
const ElfImage::Layout& ElfImage::layout() const {
    return m_is64 ? kLayout64 : kLayout32;
}

bool ElfImage::load(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // Loading no bytes fails in parse and also discards whatever image was held before.
    if (file == nullptr) return loadBytes({});
    std::error_code ec;
    // The size is only a hint for reserving; if it cannot be had, the loop still reads up to the
    // end of the file.
    if (const auto size = std::filesystem::file_size(path, ec); !ec) bytes.reserve(size);
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    if (std::ferror(file)) bytes.clear();  // a folder, or a read error: no file to parse
    std::fclose(file);
    return loadBytes(std::move(bytes));
}

bool ElfImage::loadBytes(std::vector<uint8_t> bytes) {
    m_bytes = std::move(bytes);
    m_sections.clear();
    m_segments.clear();
    // Terminator lists are keyed by section index, which means nothing for another image.
    m_terminators.clear();
    m_loaded = parse();
    // parse may fail with some tables already filled. Emptying them makes the accessors that test
    // the index return null or 0.
    if (!m_loaded) {
        m_sections.clear();
        m_segments.clear();
        m_terminators.clear();
        m_machine = 0;
        m_entry = 0;
    }
    return m_loaded;
}

bool ElfImage::inFile(uint64_t offset, uint64_t size) const {
    // Compares against the remaining length instead of adding, since offset + size could wrap. In
    // a file of 100 bytes, offset 90 with size 2^64 - 1 would add up to 89 and pass; here the size
    // is compared with 10 and refused.
    return offset <= m_bytes.size() && size <= m_bytes.size() - offset;
}

// Does no bounds check: the caller must already know that the whole record lies in the file.
uint64_t ElfImage::read(uint64_t base, Field field) const {
    const uint8_t* p = m_bytes.data() + base + field.offset;
    uint64_t value = 0;
    for (unsigned i = 0; i < field.width; ++i) {
        // With width 2 and bytes 34 12, little-endian order takes byte 1 first and gives 0x1234;
        // big-endian order takes byte 0 first and gives 0x3412.
        const unsigned byte = m_bigEndian ? i : field.width - 1 - i;  // most significant first
        value = value << 8 | p[byte];
    }
    return value;
}

bool ElfImage::parse() {
    if (m_bytes.size() < kIdentSize) return false;
    if (m_bytes[0] != 0x7F || m_bytes[1] != 'E' || m_bytes[2] != 'L' || m_bytes[3] != 'F') return false;
    if (m_bytes[4] != kClass32 && m_bytes[4] != kClass64) return false;
    if (m_bytes[5] != kLittleEndian && m_bytes[5] != kBigEndian) return false;
    // Both flags must be set before layout() and read() are used below.
    m_is64 = m_bytes[4] == kClass64;
    m_bigEndian = m_bytes[5] == kBigEndian;
    const Layout& l = layout();
    if (!inFile(0, l.headerSize)) return false;

    // The machine field is at offset 18 in both classes, because the fields before it do not vary
    // in width, so it needs no place in Layout.
    m_machine = static_cast<uint16_t>(read(0, {18, 2}));
    m_entry = read(0, l.header.entry);
    const auto count = [&](Field f) { return static_cast<uint16_t>(read(0, f)); };
    // The order matters: checkTables works on the sections that parseSections has stored. The
    // first failure ends the parse.
    return parseSegments(read(0, l.header.programHeaders), count(l.header.programHeaderCount),
                         count(l.header.programHeaderSize)) &&
           parseSections(read(0, l.header.sectionHeaders), count(l.header.sectionHeaderCount),
                         count(l.header.sectionHeaderSize), count(l.header.namesIndex)) &&
           checkTables();
}

bool ElfImage::parseSegments(uint64_t offset, uint16_t count, uint16_t entrySize) {
    if (count == 0) return true;
    const Layout& l = layout();
    // An entry may be larger than the known record, and the stride is then the file's own entry
    // size; a smaller one would make fields overlap the next entry. The product is formed in 64
    // bits, so it cannot overflow.
    if (entrySize < l.programHeaderSize || !inFile(offset, uint64_t{count} * entrySize)) return false;
    m_segments.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t o = offset + i * entrySize;
        Segment s;
        s.type = static_cast<uint32_t>(read(o, l.segment.type));
        s.flags = static_cast<uint32_t>(read(o, l.segment.flags));
        s.offset = read(o, l.segment.offset);
        s.virtualAddress = read(o, l.segment.virtualAddress);
        s.fileSize = read(o, l.segment.fileSize);
        s.memorySize = read(o, l.segment.memorySize);
        // A segment without file bytes may carry any offset, since segmentData gives null for it.
        if (s.fileSize != 0 && !inFile(s.offset, s.fileSize)) return false;
        m_segments.push_back(s);
    }
    return true;
}

bool ElfImage::parseSections(uint64_t offset, uint16_t count, uint16_t entrySize, uint16_t namesIndex) {
    if (count == 0) return true;
    const Layout& l = layout();
    if (entrySize < l.sectionHeaderSize || !inFile(offset, uint64_t{count} * entrySize)) return false;
    std::vector<uint32_t> nameOffsets;
    m_sections.reserve(count);
    nameOffsets.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t o = offset + i * entrySize;
        Section s;
        // Names are resolved after the loop, because the section that holds them can come anywhere
        // in the table.
        nameOffsets.push_back(static_cast<uint32_t>(read(o, l.section.name)));
        s.type = static_cast<uint32_t>(read(o, l.section.type));
        s.flags = read(o, l.section.flags);
        s.address = read(o, l.section.address);
        s.offset = read(o, l.section.offset);
        s.size = read(o, l.section.size);
        s.link = static_cast<uint32_t>(read(o, l.section.link));
        s.info = static_cast<uint32_t>(read(o, l.section.info));
        s.entrySize = read(o, l.section.entrySize);
        // Null and no-bits sections occupy no file bytes, so their offset and size are not held
        // against the file.
        if (s.type != kNullSection && s.type != kNobits && s.size != 0 && !inFile(s.offset, s.size)) return false;
        m_sections.push_back(s);
    }
    // Index 0 means that the file has no section names, and the sections then stay unnamed.
    if (namesIndex != 0) {
        if (namesIndex >= count || sectionData(namesIndex) == nullptr) return false;
        indexStrings(namesIndex);
        for (size_t i = 0; i < count; ++i) {
            if (!validString(namesIndex, nameOffsets[i])) return false;
            m_sections[i].name = stringAt(namesIndex, nameOffsets[i]);
        }
    }
    return true;
}

// Symbol and relocation tables: entry sizes usable, every symbol name inside its string table,
// and all the names together within the budget.
bool ElfImage::checkTables() {
    const Layout& l = layout();
    // Symbols may share or overlap strings, so the names together can be far longer than the
    // string table. The budget ties their total to the size of the file.
    const uint64_t nameBudget = kNameBytesPerFileByte * m_bytes.size();
    uint64_t nameBytes = 0;
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Section& s = m_sections[i];
        const bool isSymbols = s.type == kSymtab || s.type == kDynsym;
        const bool isRelocations = s.type == kRel || s.type == kRela;
        if (!isSymbols && !isRelocations) continue;
        if (s.link >= m_sections.size()) continue;  // reported and skipped by the reader
        const uint64_t minimum = isSymbols ? l.symbolSize : (s.type == kRel ? l.relSize : l.relaSize);
        // The minimum is above zero, which also keeps the divisions in symbolCount and
        // relocationCount from dividing by zero.
        if (s.entrySize < minimum || (sectionData(i) == nullptr && s.size != 0)) return false;
        if (!isSymbols) continue;
        // Indexed even when no symbol has a name, because stringAt is const and cannot build the
        // list itself.
        if (sectionData(s.link) != nullptr) indexStrings(s.link);
        const uint64_t count = symbolCount(i);
        for (uint64_t k = 0; k < count; ++k) {
            const uint32_t name = static_cast<uint32_t>(read(s.offset + k * s.entrySize, l.symbol.name));
            // Offset 0 stands for no name and is accepted even when the linked section has no
            // bytes.
            if (name == 0) continue;
            if (!validString(s.link, name)) return false;
            nameBytes += stringAt(s.link, name).size();
            if (nameBytes > nameBudget) return false;
        }
    }
    return true;
}

// Lists the position of each zero byte in ascending order, once per section. A table holding 00
// 'a' 'b' 00 'c' 00 gives 0, 3, 5. The section index must be valid; a section without bytes gets
// an empty list.
const std::vector<uint64_t>& ElfImage::indexStrings(size_t section) {
    const auto [it, isNew] = m_terminators.try_emplace(section);
    if (isNew) {
        const uint8_t* data = sectionData(section);
        const uint64_t size = m_sections[section].size;
        for (const uint8_t* p = data; p != nullptr && p < data + size;) {
            const void* nul = std::memchr(p, 0, static_cast<size_t>(data + size - p));
            // Text after the last zero byte has no terminator and so adds no entry.
            if (nul == nullptr) break;
            p = static_cast<const uint8_t*>(nul);
            it->second.push_back(static_cast<uint64_t>(p - data));
            ++p;
        }
    }
    return it->second;
}

bool ElfImage::validString(size_t section, uint64_t offset) {
    if (offset == 0 && sectionData(section) == nullptr) return true;
    if (sectionData(section) == nullptr || offset >= m_sections[section].size) return false;
    const std::vector<uint64_t>& ends = indexStrings(section);
    // Looking at the last terminator is enough: if it lies at or after the offset, the string ends
    // inside the table. In 00 'a' 'b' the only terminator is at 0, so offset 1 is refused.
    return !ends.empty() && ends.back() >= offset;  // else not terminated inside the table
}

std::string_view ElfImage::stringAt(size_t section, uint64_t offset) const {
    const uint8_t* data = sectionData(section);
    const auto it = m_terminators.find(section);
    if (data == nullptr || it == m_terminators.end()) return {};
    // The first terminator at or after the offset ends the string, and an offset may point into
    // the middle of one: with terminators 0, 3, 5, offset 2 gives length 1. The view refers to
    // m_bytes and lasts until the next load.
    const auto end = std::lower_bound(it->second.begin(), it->second.end(), offset);
    if (end == it->second.end()) return {};
    return {reinterpret_cast<const char*>(data) + offset, static_cast<size_t>(*end - offset)};
}

// A non-null result is backed by the section's full size in bytes, as parseSections checked that
// range. Null covers a bad index, an empty section and types without file bytes.
const uint8_t* ElfImage::sectionData(size_t index) const {
    if (index >= m_sections.size()) return nullptr;
    const Section& s = m_sections[index];
    if (s.type == kNullSection || s.type == kNobits || s.size == 0) return nullptr;
    return m_bytes.data() + s.offset;
}

const uint8_t* ElfImage::segmentData(size_t index) const {
    if (index >= m_segments.size() || m_segments[index].fileSize == 0) return nullptr;
    return m_bytes.data() + m_segments[index].offset;
}

uint64_t ElfImage::symbolCount(size_t section) const {
    if (section >= m_sections.size()) return 0;
    const Section& s = m_sections[section];
    if ((s.type != kSymtab && s.type != kDynsym) || s.link >= m_sections.size() || s.entrySize < layout().symbolSize ||
        sectionData(section) == nullptr)
        return 0;
    // A partial entry at the end is dropped: 50 bytes in entries of 16 give 3 symbols.
    return s.size / s.entrySize;
}

// The index must be below symbolCount(section); neither argument is checked here.
ElfImage::Symbol ElfImage::symbol(size_t section, uint64_t index) const {
    const Section& s = m_sections[section];
    const Layout& l = layout();
    const uint64_t o = s.offset + index * s.entrySize;
    Symbol sym;
    const uint8_t info = static_cast<uint8_t>(read(o, l.symbol.info));
    sym.value = read(o, l.symbol.value);
    sym.size = read(o, l.symbol.size);
    sym.sectionIndex = static_cast<uint16_t>(read(o, l.symbol.sectionIndex));
    // Binding and type share one byte: 0x12 is binding 1, type 2.
    sym.bind = info >> 4;
    sym.type = info & 15;
    if (const uint64_t name = read(o, l.symbol.name); name != 0) sym.name = stringAt(s.link, name);
    return sym;
}

uint64_t ElfImage::relocationCount(size_t section) const {
    if (section >= m_sections.size()) return 0;
    const Section& s = m_sections[section];
    const Layout& l = layout();
    const uint64_t minimum = s.type == kRel ? l.relSize : l.relaSize;
    // Unusable tables count as empty, including those with a bad link that checkTables let
    // through, so a loop up to this count never reads them.
    if ((s.type != kRel && s.type != kRela) || s.link >= m_sections.size() || s.entrySize < minimum ||
        sectionData(section) == nullptr)
        return 0;
    return s.size / s.entrySize;
}

// Has the same precondition as symbol: the index must be below relocationCount(section).
ElfImage::Relocation ElfImage::relocation(size_t section, uint64_t index) const {
    const Section& s = m_sections[section];
    const Layout& l = layout();
    const uint64_t o = s.offset + index * s.entrySize;
    Relocation r;
    r.offset = read(o, l.relocation.offset);
    const uint64_t info = read(o, l.relocation.info);
    // In the 32-bit class the shift is 8, so info 0x503 is symbol 5, type 3. In the 64-bit class
    // the halves are 32 bits each.
    r.symbol = static_cast<uint32_t>(info >> l.relocation.symbolShift);
    r.type = static_cast<uint32_t>(info & ((uint64_t{1} << l.relocation.symbolShift) - 1));
    if (s.type == kRela) {
        const uint64_t addend = read(o, l.relocation.addend);
        // A 32-bit addend is sign-extended by way of int32_t: 0xFFFFFFFC becomes -4, where a
        // direct widening would give 4294967292.
        r.addend = m_is64 ? static_cast<int64_t>(addend) : static_cast<int32_t>(static_cast<uint32_t>(addend));
    }
    return r;
}

}  // namespace rekast
