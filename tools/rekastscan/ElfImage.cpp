#include "tools/rekastscan/ElfImage.h"

#include <cstdio>

namespace rekast {
namespace {

constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kLittleEndian = 1;
constexpr uint8_t kBigEndian = 2;
constexpr uint64_t kIdentSize = 16;
constexpr uint32_t kNullSection = 0;

struct Layout {
    uint64_t headerSize, sectionHeaderSize, programHeaderSize, symbolSize, relSize, relaSize;
};
constexpr Layout kLayout32 = {52, 40, 32, 16, 8, 12};
constexpr Layout kLayout64 = {64, 64, 56, 24, 16, 24};

}  // namespace

bool ElfImage::load(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return loadBytes({});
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
    m_loaded = parse();
    if (!m_loaded) {
        m_sections.clear();
        m_segments.clear();
        m_machine = 0;
        m_entry = 0;
    }
    return m_loaded;
}

bool ElfImage::inFile(uint64_t offset, uint64_t size) const {
    return offset <= m_bytes.size() && size <= m_bytes.size() - offset;
}

uint16_t ElfImage::read16(uint64_t o) const {
    const uint8_t* p = m_bytes.data() + o;
    return m_bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t ElfImage::read32(uint64_t o) const {
    const uint8_t* p = m_bytes.data() + o;
    if (m_bigEndian) return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

uint64_t ElfImage::read64(uint64_t o) const {
    const uint64_t a = read32(o), b = read32(o + 4);
    return m_bigEndian ? (a << 32 | b) : (b << 32 | a);
}

bool ElfImage::parse() {
    if (m_bytes.size() < kIdentSize) return false;
    if (m_bytes[0] != 0x7F || m_bytes[1] != 'E' || m_bytes[2] != 'L' || m_bytes[3] != 'F') return false;
    if (m_bytes[4] != kClass32 && m_bytes[4] != kClass64) return false;
    if (m_bytes[5] != kLittleEndian && m_bytes[5] != kBigEndian) return false;
    m_is64 = m_bytes[4] == kClass64;
    m_bigEndian = m_bytes[5] == kBigEndian;
    const Layout& layout = m_is64 ? kLayout64 : kLayout32;
    if (!inFile(0, layout.headerSize)) return false;

    m_machine = read16(18);
    m_entry = readAddress(24);
    const uint64_t a = m_is64 ? 8 : 4;  // width of an address field
    const uint64_t phoff = readAddress(24 + a);
    const uint64_t shoff = readAddress(24 + 2 * a);
    const uint64_t tail = 24 + 3 * a + 4;  // e_flags skipped
    const uint16_t phentsize = read16(tail + 2);
    const uint16_t phnum = read16(tail + 4);
    const uint16_t shentsize = read16(tail + 6);
    const uint16_t shnum = read16(tail + 8);
    const uint16_t shstrndx = read16(tail + 10);
    return parseSegments(phoff, phnum, phentsize) && parseSections(shoff, shnum, shentsize, shstrndx) && checkTables();
}

bool ElfImage::parseSegments(uint64_t offset, uint16_t count, uint16_t entrySize) {
    if (count == 0) return true;
    const Layout& layout = m_is64 ? kLayout64 : kLayout32;
    if (entrySize < layout.programHeaderSize || !inFile(offset, uint64_t{count} * entrySize)) return false;
    m_segments.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t o = offset + i * entrySize;
        Segment s;
        s.type = read32(o);
        if (m_is64) {
            s.flags = read32(o + 4);
            s.offset = read64(o + 8);
            s.virtualAddress = read64(o + 16);
            s.fileSize = read64(o + 32);
            s.memorySize = read64(o + 40);
        } else {
            s.offset = read32(o + 4);
            s.virtualAddress = read32(o + 8);
            s.fileSize = read32(o + 16);
            s.memorySize = read32(o + 20);
            s.flags = read32(o + 24);
        }
        if (s.fileSize != 0 && !inFile(s.offset, s.fileSize)) return false;
        m_segments.push_back(s);
    }
    return true;
}

bool ElfImage::parseSections(uint64_t offset, uint16_t count, uint16_t entrySize, uint16_t namesIndex) {
    if (count == 0) return true;
    const Layout& layout = m_is64 ? kLayout64 : kLayout32;
    if (entrySize < layout.sectionHeaderSize || !inFile(offset, uint64_t{count} * entrySize)) return false;
    std::vector<uint32_t> nameOffsets;
    m_sections.reserve(count);
    nameOffsets.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t o = offset + i * entrySize;
        Section s;
        nameOffsets.push_back(read32(o));
        s.type = read32(o + 4);
        if (m_is64) {
            s.flags = read64(o + 8);
            s.address = read64(o + 16);
            s.offset = read64(o + 24);
            s.size = read64(o + 32);
            s.link = read32(o + 40);
            s.info = read32(o + 44);
            s.entrySize = read64(o + 56);
        } else {
            s.flags = read32(o + 8);
            s.address = read32(o + 12);
            s.offset = read32(o + 16);
            s.size = read32(o + 20);
            s.link = read32(o + 24);
            s.info = read32(o + 28);
            s.entrySize = read32(o + 36);
        }
        if (s.type != kNullSection && s.type != kNobits && s.size != 0 && !inFile(s.offset, s.size)) return false;
        m_sections.push_back(std::move(s));
    }
    if (namesIndex != 0) {
        if (namesIndex >= count || sectionData(namesIndex) == nullptr) return false;
        for (size_t i = 0; i < count; ++i) {
            if (!validString(namesIndex, nameOffsets[i])) return false;
            m_sections[i].name = std::string(stringAt(namesIndex, nameOffsets[i]));
        }
    }
    return true;
}

// Symbol and relocation tables: entry sizes usable, and every symbol name inside its string table.
bool ElfImage::checkTables() const {
    const Layout& layout = m_is64 ? kLayout64 : kLayout32;
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Section& s = m_sections[i];
        const bool isSymbols = s.type == kSymtab || s.type == kDynsym;
        const bool isRelocations = s.type == kRel || s.type == kRela;
        if (!isSymbols && !isRelocations) continue;
        if (s.link >= m_sections.size()) continue;  // reported and skipped by the reader
        const uint64_t minimum = isSymbols ? layout.symbolSize : (s.type == kRel ? layout.relSize : layout.relaSize);
        if (s.entrySize < minimum || (sectionData(i) == nullptr && s.size != 0)) return false;
        if (!isSymbols) continue;
        const uint64_t count = symbolCount(i);
        for (uint64_t k = 0; k < count; ++k) {
            const uint32_t name = read32(s.offset + k * s.entrySize);
            if (name != 0 && !validString(s.link, name)) return false;
        }
    }
    return true;
}

bool ElfImage::validString(size_t section, uint64_t offset) const {
    if (offset == 0 && sectionData(section) == nullptr) return true;
    const uint8_t* data = sectionData(section);
    const uint64_t size = m_sections[section].size;
    if (data == nullptr || offset >= size) return false;
    for (uint64_t i = offset; i < size; ++i)
        if (data[i] == 0) return true;
    return false;  // not terminated inside the table
}

std::string_view ElfImage::stringAt(size_t section, uint64_t offset) const {
    const uint8_t* data = sectionData(section);
    if (data == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(data) + offset);
}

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
    const uint64_t minimum = (m_is64 ? kLayout64 : kLayout32).symbolSize;
    if ((s.type != kSymtab && s.type != kDynsym) || s.link >= m_sections.size() || s.entrySize < minimum ||
        sectionData(section) == nullptr)
        return 0;
    return s.size / s.entrySize;
}

ElfImage::Symbol ElfImage::symbol(size_t section, uint64_t index) const {
    const Section& s = m_sections[section];
    const uint64_t o = s.offset + index * s.entrySize;
    Symbol sym;
    const uint32_t name = read32(o);
    uint8_t info = 0;
    if (m_is64) {
        info = m_bytes[o + 4];
        sym.sectionIndex = read16(o + 6);
        sym.value = read64(o + 8);
        sym.size = read64(o + 16);
    } else {
        sym.value = read32(o + 4);
        sym.size = read32(o + 8);
        info = m_bytes[o + 12];
        sym.sectionIndex = read16(o + 14);
    }
    sym.bind = info >> 4;
    sym.type = info & 15;
    if (name != 0) sym.name = stringAt(s.link, name);
    return sym;
}

uint64_t ElfImage::relocationCount(size_t section) const {
    if (section >= m_sections.size()) return 0;
    const Section& s = m_sections[section];
    const Layout& layout = m_is64 ? kLayout64 : kLayout32;
    const uint64_t minimum = s.type == kRel ? layout.relSize : layout.relaSize;
    if ((s.type != kRel && s.type != kRela) || s.link >= m_sections.size() || s.entrySize < minimum ||
        sectionData(section) == nullptr)
        return 0;
    return s.size / s.entrySize;
}

ElfImage::Relocation ElfImage::relocation(size_t section, uint64_t index) const {
    const Section& s = m_sections[section];
    const uint64_t o = s.offset + index * s.entrySize;
    Relocation r;
    r.offset = readAddress(o);
    if (m_is64) {
        const uint64_t info = read64(o + 8);
        r.symbol = static_cast<uint32_t>(info >> 32);
        r.type = static_cast<uint32_t>(info);
        if (s.type == kRela) r.addend = static_cast<int64_t>(read64(o + 16));
    } else {
        const uint32_t info = read32(o + 4);
        r.symbol = info >> 8;
        r.type = info & 0xFF;
        if (s.type == kRela) r.addend = static_cast<int32_t>(read32(o + 8));
    }
    return r;
}

}  // namespace rekast
