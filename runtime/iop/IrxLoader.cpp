// IRX loading: an IRX file or an ELF image in memory is placed in IOP RAM (segment by segment, section
// by section, or at its own addresses), relocated, and started as guest code with its argument block.
// The arcade board's low-level core module and its JVS event module get their boot-time special cases.
//
// Every ELF offset, size, count and table product is computed in 64 bits and checked against the image
// before it is read; tables and entries outside the image are skipped.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/TextUtil.h"
#include "runtime/iop/IopEmulator.h"

namespace orun::iop::detail {

namespace {

// Turns an ELF image into a running IOP module. Both entry points, a host file and a guest buffer,
// end in loadIrxImage, which has an IrxImage choose a block and copy the contents, patch the
// copied words, and then find the entry point and gp. That order matters, because patching depends
// on the bias and section addresses that placing settles. The loader then builds a temporary
// argument block, calls the module's entry, and records the module with its block ownership. A
// placement failure ends the load with -1 results, while an unsupported relocation just logs a
// warning.
constexpr size_t kElfHeaderBytes = 52;
constexpr uint16_t kMachineMips = 8;
constexpr uint16_t kTypeExecutable = 2;
constexpr uint16_t kTypeIrx = 0xFF80;
constexpr uint16_t kTypeIrxAlternate = 0xFF81;
constexpr uint32_t kProgramLoad = 1;
constexpr uint32_t kProgramIopModule = 0x7000'0080;
constexpr uint32_t kProgramRegisterInfo = 0x7000'0000;
constexpr uint32_t kSectionSymbols = 2;
constexpr uint32_t kSectionRela = 4;
constexpr uint32_t kSectionNoBits = 8;
constexpr uint32_t kSectionRel = 9;
constexpr uint32_t kSectionRegisterInfo = 0x7000'0006;
constexpr uint32_t kSectionAlloc = 2;
constexpr uint64_t kMinProgramEntry = 32;
constexpr uint64_t kMinSectionEntry = 40;
constexpr uint64_t kMinSymbolEntry = 16;
constexpr uint64_t kMaxImageBytes = 0x400'0000;  // 64 MiB
constexpr uint64_t kBlockGranule = 256;
constexpr uint64_t kEmptyImageBlock = 4096;
constexpr uint32_t kFixedLowest = 0x1'0000;
constexpr uint32_t kArgumentAlignment = 16;
constexpr uint32_t kModuleStartBudget = 2'000'000;
constexpr uint32_t kArcadeBootStartBudget = 20'000'000;

constexpr std::string_view kArcadeBootPath = "host:arcade-boot/RQLOCORE.IRX";
constexpr std::string_view kArcadeSramPath = "host:arcade-boot/SRAM.bin";

// The caller logs a message of its own for kInvalidElf and kArenaExhausted; kNotPlaced, which
// covers a too short image and a failed copy, returns failure without one.
enum PlaceStatus { kPlaced = 0, kInvalidElf = 1, kArenaExhausted = 2, kNotPlaced = 3 };

// Copying the bytes allows any alignment, which ELF tables inside an image do not guarantee. The
// value is taken in host byte order.
uint16_t load16(const uint8_t* p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

uint32_t load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Division instead of a bit mask lets the alignment be any nonzero value, not just a power of two.
// For example, 0x1234 aligned to 256 gives 0x1300.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

struct ElfHeader {
    uint16_t type = 0;
    uint32_t entry = 0;
    uint32_t phoff = 0;
    uint32_t shoff = 0;
    uint16_t phentsize = 0;
    uint16_t phnum = 0;
    uint16_t shentsize = 0;
    uint16_t shnum = 0;
};

// The 52-byte header of a 32-bit little-endian MIPS ELF, or nothing.
std::optional<ElfHeader> readElfHeader(const uint8_t* h) {
    static constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
    // Bytes 4 and 5 are the ELF class and data encoding, where 1 means 32-bit and little-endian.
    // The caller must supply 52 readable bytes; table offsets and entry sizes are passed on
    // unchecked.
    if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || h[4] != 1 || h[5] != 1 || load16(h + 18) != kMachineMips ||
        load16(h + 40) < kElfHeaderBytes)
        return std::nullopt;
    ElfHeader header;
    header.type = load16(h + 16);
    header.entry = load32(h + 24);
    header.phoff = load32(h + 28);
    header.shoff = load32(h + 32);
    header.phentsize = load16(h + 42);
    header.phnum = load16(h + 44);
    header.shentsize = load16(h + 46);
    header.shnum = load16(h + 48);
    return header;
}

struct ProgramHeader {
    uint32_t type, offset, vaddr, filesz, memsz;
};

struct SectionHeader {
    uint32_t type, flags, addr, offset, size, link, info, addralign, entsize;
};

// The physical address at offset 12 is skipped, so filesz comes from offset 16.
ProgramHeader readProgramHeader(const uint8_t* p) {
    return {load32(p), load32(p + 4), load32(p + 8), load32(p + 16), load32(p + 20)};
}

SectionHeader readSectionHeader(const uint8_t* p) {
    return {load32(p + 4),  load32(p + 8),  load32(p + 12), load32(p + 16), load32(p + 20),
            load32(p + 24), load32(p + 28), load32(p + 32), load32(p + 36)};
}

// The bytes an ELF image at some address spans, read through `read` (offset, length, destination);
// nothing when no valid image starts there or it would pass 64 MiB.
template <typename Read>
std::optional<uint64_t> probeImageLength(Read read) {
    uint8_t raw[kElfHeaderBytes];
    if (!read(0, kElfHeaderBytes, raw)) return std::nullopt;
    const std::optional<ElfHeader> header = readElfHeader(raw);
    if (!header) return std::nullopt;
    const uint64_t programTable = uint64_t{header->phnum} * header->phentsize;
    const uint64_t sectionTable = uint64_t{header->shnum} * header->shentsize;
    // Takes the furthest end among the header and both tables, before anything is allocated for
    // the tables. With shoff 0x3000 and ten 40-byte entries, the section table alone makes the
    // length at least 0x3190. The limit check that follows also bounds the two table buffers
    // below.
    uint64_t length = std::max({uint64_t{kElfHeaderBytes}, header->phoff + programTable, header->shoff + sectionTable});
    if (length > kMaxImageBytes) return std::nullopt;
    if (header->shentsize >= kMinSectionEntry && sectionTable != 0) {
        std::vector<uint8_t> table(sectionTable);
        if (!read(header->shoff, table.size(), table.data())) return std::nullopt;
        for (uint64_t at = 0; at < sectionTable; at += header->shentsize) {
            const SectionHeader section = readSectionHeader(table.data() + at);
            // A no-bits section occupies memory but no file bytes, so counting its size would ask
            // for data beyond the image.
            if (section.type != kSectionNoBits) length = std::max(length, uint64_t{section.offset} + section.size);
        }
    }
    if (header->phentsize >= kMinProgramEntry && programTable != 0) {
        std::vector<uint8_t> table(programTable);
        if (!read(header->phoff, table.size(), table.data())) return std::nullopt;
        for (uint64_t at = 0; at < programTable; at += header->phentsize) {
            const ProgramHeader program = readProgramHeader(table.data() + at);
            length = std::max(length, uint64_t{program.offset} + program.filesz);
        }
    }
    if (length > kMaxImageBytes) return std::nullopt;
    return length;
}

// A high half waiting for its low half. The symbol value is saved because the matching entry may
// come in a later relocation section, with another symbol table.
struct HiRelocation {
    uint32_t place;
    uint32_t symbolValue;
    uint32_t symbolIndex;
};

// One ELF image being placed into IOP RAM and relocated.
class IrxImage {
public:
    IrxImage(IopBus& bus, const uint8_t* image, size_t length) : m_bus(bus), m_image(image), m_length(length) {}

    // Must succeed before relocate and findEntryAndGp are called, since both use the tables and
    // the bias it sets. The image bytes are borrowed and must outlive all three calls.
    PlaceStatus place();
    void relocate();
    void findEntryAndGp();
    // Gives the block back when the image failed after it was allocated.
    void release() {
        if (ownsBlock) m_bus.free(base);
        ownsBlock = false;
    }

    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t entry = 0;
    uint32_t gp = 0;
    bool relocationsSupported = true;
    // False for an image at its own addresses whose range could not be reserved; such an image has
    // a base and size but nothing to free.
    bool ownsBlock = false;

private:
    // Comparing against the remaining length avoids forming offset + bytes, which could wrap.
    bool inside(uint64_t offset, uint64_t bytes) const { return offset <= m_length && bytes <= m_length - offset; }
    bool copyTo(uint32_t destination, uint64_t offset, uint64_t bytes, uint64_t memoryBytes, bool noBits);
    void relocateSection(const SectionHeader& relocations, bool withAddends);

    IopBus& m_bus;
    const uint8_t* m_image;
    size_t m_length;
    ElfHeader m_header;
    std::vector<ProgramHeader> m_programs;
    std::vector<SectionHeader> m_sections;
    std::vector<HiRelocation> m_pendingHi;  // shared by every relocation section of the image
    // Added modulo 2^32 to an address in the image to get its IOP address; 0 for an image placed
    // at its own addresses.
    uint32_t m_bias = 0;
    bool m_segmented = false;
    bool m_irx = false;
};

// Copies (or zero-fills) a piece of the image to an IOP RAM destination inside the first 2 MiB.
bool IrxImage::copyTo(uint32_t destination, uint64_t offset, uint64_t bytes, uint64_t memoryBytes, bool noBits) {
    // Subtracting from the RAM size, after the destination is known to be below it, keeps a large
    // memoryBytes from wrapping past the check.
    if (destination >= IopBus::kRamSize || memoryBytes > IopBus::kRamSize - destination) return false;
    if (noBits) return m_bus.zeroBlock(destination, memoryBytes);
    if (!inside(offset, bytes) || bytes > memoryBytes) return false;
    // The tail beyond the file bytes is cleared, as a segment's memsz may exceed its filesz to
    // hold zero-initialized data.
    return m_bus.writeBlock(destination, m_image + offset, bytes) &&
           m_bus.zeroBlock(destination + static_cast<uint32_t>(bytes), memoryBytes - bytes);
}

PlaceStatus IrxImage::place() {
    if (m_length < kElfHeaderBytes) return kNotPlaced;
    const std::optional<ElfHeader> header = readElfHeader(m_image);
    if (!header) return kInvalidElf;
    m_header = *header;
    m_irx = m_header.type == kTypeIrx || m_header.type == kTypeIrxAlternate;

    if (m_header.phnum != 0 && m_header.phentsize >= kMinProgramEntry &&
        inside(m_header.phoff, uint64_t{m_header.phnum} * m_header.phentsize))
        for (uint64_t i = 0; i < m_header.phnum; ++i)
            m_programs.push_back(readProgramHeader(m_image + m_header.phoff + i * m_header.phentsize));
    if (m_header.shnum != 0 && m_header.shentsize >= kMinSectionEntry &&
        inside(m_header.shoff, uint64_t{m_header.shnum} * m_header.shentsize))
        for (uint64_t i = 0; i < m_header.shnum; ++i)
            m_sections.push_back(readSectionHeader(m_image + m_header.shoff + i * m_header.shentsize));

    // The span of addresses the image wants. Low stays at UINT64_MAX until something is placed,
    // which marks an image with no contents and is turned into an empty span at 0 below.
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    const auto widen = [&](uint64_t from, uint64_t bytes) {
        low = std::min(low, from);
        high = std::max(high, from + bytes);
    };
    for (const ProgramHeader& program : m_programs) {
        if (program.type != kProgramLoad || program.memsz == 0) continue;
        widen(program.vaddr, program.memsz);
        // One non-empty load segment is enough to switch the whole image to segment placement;
        // section addresses then play no part in the span or the copy.
        m_segmented = true;
    }
    const auto placedBySection = [](const SectionHeader& s) { return (s.flags & kSectionAlloc) && s.size != 0; };
    if (!m_segmented)
        for (const SectionHeader& section : m_sections)
            if (placedBySection(section)) widen(section.addr, section.size);
    if (low == UINT64_MAX) low = high = 0;

    // Sections at address 0 go one after another from the block base, so the block must hold them as
    // placed, not only the span of their own addresses.
    uint64_t needed = high - low;
    if (!m_segmented) {
        uint64_t cursor = 0;
        for (const SectionHeader& section : m_sections) {
            if (!placedBySection(section) || section.addr != 0) continue;
            const uint64_t alignment = std::max<uint64_t>(section.addralign, 4);
            // The block base is normally a multiple of 256, so for powers of two up to 256
            // aligning the offset also aligns the address. Other alignments may need up to
            // alignment - 1 bytes of padding, and that worst case is reserved. Sections of 0x123
            // bytes and then 0x40 bytes aligned to 16 end at 0x170, which becomes a 0x200-byte
            // block.
            cursor = alignment <= kBlockGranule && std::has_single_bit(alignment) ? alignUp(cursor, alignment)
                                                                                  : cursor + alignment - 1;
            cursor += section.size;
        }
        needed = std::max(needed, cursor);
    }
    const uint64_t blockBytes = needed == 0 ? kEmptyImageBlock : alignUp(needed, kBlockGranule);

    // An executable can stay at its own addresses only if it fits in RAM and starts at 0 or from
    // 0x10000 up. Otherwise it gets a heap block like an IRX.
    if (m_header.type == kTypeExecutable && high <= IopBus::kRamSize && (low == 0 || low >= kFixedLowest)) {
        // Placed at its own addresses; loading goes on when the heap cannot reserve them.
        base = static_cast<uint32_t>(low);
        size = static_cast<uint32_t>(blockBytes);
        ownsBlock = m_bus.allocate(size, 4, base) != 0;
        m_bias = 0;
    } else {
        // The size is tested before the cast, since a 64-bit size cut to 32 bits could look small
        // enough to allocate.
        const uint32_t block =
            blockBytes > IopBus::kHeapEnd ? 0 : m_bus.allocate(static_cast<uint32_t>(blockBytes), kBlockGranule);
        if (block == 0) return kArenaExhausted;
        base = block;
        size = static_cast<uint32_t>(blockBytes);
        ownsBlock = true;
        // May wrap below zero, and adding an image address wraps it back. With low 0x30000 and a
        // block at 0x20000 the bias is 0xFFFF0000, so address 0x30010 lands at 0x20010.
        m_bias = block - static_cast<uint32_t>(low);
    }

    bool copied = true;
    if (m_segmented) {
        for (const ProgramHeader& program : m_programs) {
            if (program.type != kProgramLoad || program.memsz == 0) continue;
            copied = copied && copyTo(m_bias + program.vaddr, program.offset, program.filesz, program.memsz, false);
        }
    } else {
        // Unaddressed sections are packed from the base in table order, the same order the size
        // estimate used. Sections with an address of their own go to bias + address and do not
        // move this position.
        uint64_t position = base;
        const uint64_t blockEnd = uint64_t{base} + size;
        for (SectionHeader& section : m_sections) {
            if (!copied || !placedBySection(section)) continue;
            uint64_t destination = uint64_t{m_bias} + section.addr;
            if (section.addr == 0) {
                destination = alignUp(position, std::max<uint64_t>(section.addralign, 4));
                position = destination + section.size;
                if (position > blockEnd) {
                    copied = false;
                    continue;
                }
                // Stores the assigned address back in image terms, so that bias + addr gives the
                // real destination. relocateSection depends on this when it locates words in a
                // section that had address 0.
                section.addr = static_cast<uint32_t>(destination) - m_bias;
            }
            // The cast drops the carry left when a wrapped bias was added in 64 bits.
            copied = copyTo(static_cast<uint32_t>(destination), section.offset, section.size, section.size,
                            section.type == kSectionNoBits);
        }
    }
    if (!copied) {
        // Anything already copied stays in RAM, but the block returns to the heap if it was
        // reserved.
        release();
        return kNotPlaced;
    }
    return kPlaced;
}

// Sections are handled in table order, so high halves left pending by one can be completed by a
// later one. A section whose target index is out of range is skipped without setting the warning
// flag.
void IrxImage::relocate() {
    for (const SectionHeader& section : m_sections) {
        if (section.type != kSectionRel && section.type != kSectionRela) continue;
        if (section.info >= m_sections.size()) continue;
        if (!inside(section.offset, section.size)) {
            relocationsSupported = false;
            continue;
        }
        relocateSection(section, section.type == kSectionRela);
    }
}

void IrxImage::relocateSection(const SectionHeader& relocations, bool withAddends) {
    const SectionHeader& target = m_sections[relocations.info];
    const SectionHeader* symbols = nullptr;
    if (relocations.link < m_sections.size()) {
        const SectionHeader& table = m_sections[relocations.link];
        if (table.type == kSectionSymbols && table.entsize >= kMinSymbolEntry) {
            if (inside(table.offset, table.size))
                symbols = &table;
            else
                relocationsSupported = false;
        }
    }
    const uint64_t symbolCount = symbols ? symbols->size / symbols->entsize : 0;
    // An entry needs 8 bytes, or 12 with an explicit addend. Using that as the minimum stride
    // covers an entsize of 0 and keeps the division valid; a partial entry at the end is not
    // counted.
    const uint64_t stride = std::max<uint64_t>(withAddends ? 12 : 8, relocations.entsize);
    const uint64_t count = relocations.size / stride;

    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = m_image + relocations.offset + i * stride;
        const uint32_t offset = load32(entry);
        const uint32_t info = load32(entry + 4);
        const uint32_t type = info & 0xFF;
        const uint32_t symbolIndex = info >> 8;
        // An IRX gives offsets from the module base, while other types are taken relative to the
        // section being patched.
        const uint32_t place = offset + (m_irx ? base : m_bias + target.addr);
        // The last accepted address leaves room for a whole 32-bit word. An offset that wraps to a
        // huge value is refused here too.
        if (place >= IopBus::kRamSize - 3) {
            relocationsSupported = false;
            continue;
        }
        uint32_t value = 0;  // S
        // For an IRX, symbol 0 or an index outside the table means relative to the module, so the
        // value becomes the base. Other types fall back to 0 in the out-of-range case.
        if (symbolIndex < symbolCount && (!m_irx || symbolIndex != 0)) {
            const uint8_t* symbol = m_image + symbols->offset + uint64_t{symbolIndex} * symbols->entsize;
            // A symbol with section index 0 is undefined and has no address in this image, so the
            // bias is not added to it.
            value = load32(symbol + 4) + (load16(symbol + 14) != 0 ? m_bias : 0);
        } else if (m_irx) {
            value = base;
        }
        const uint32_t word = m_bus.read32(place);
        // Entries without an addend keep it in the word being patched, which is why the word is
        // read before anything is written.
        const uint32_t addend = withAddends ? load32(entry + 8) : word;
        switch (type) {
            case 0:
                break;
            case 1:
                m_bus.write32(place, (word & 0xFFFF'0000) | ((value + addend) & 0xFFFF));
                break;
            case 2:
            case 3:
                // Adds the full 32-bit value: an IRX at 0x20000 whose word holds 0x1234 ends up
                // with 0x21234.
                m_bus.write32(place, value + addend);
                break;
            case 4:
                // Keeps the six opcode bits and adds the address in instruction units. With value
                // 0x20000, the word 0x0C000040 becomes 0x0C008040, a jump to 0x20100 instead of
                // 0x100.
                m_bus.write32(place, (word & 0xFC00'0000) | ((word + (value >> 2)) & 0x03FF'FFFF));
                break;
            case 5:
                // The high half cannot be patched yet, because whether it needs a carry depends on
                // the low half's signed offset.
                m_pendingHi.push_back({place, value, symbolIndex});
                break;
            case 6: {
                const auto low = static_cast<uint32_t>(static_cast<int16_t>(word & 0xFFFF));
                // One low half completes all pending high halves with its symbol index, and the
                // predicate patches each as it removes it, so none is adjusted twice.
                std::erase_if(m_pendingHi, [&](const HiRelocation& hi) {
                    if (hi.symbolIndex != symbolIndex) return false;
                    const uint32_t hiWord = m_bus.read32(hi.place);
                    // Adding 0x8000 makes up for the CPU sign-extending the low half. For value
                    // 0x128000 and low 0x10 the high half grows by 0x13 and the low half becomes
                    // 0x8010, which counts as -0x7FF0; together they give 0x128010.
                    const uint32_t adjusted = hiWord + ((hi.symbolValue + low + 0x8000) >> 16);
                    m_bus.write32(hi.place, (hiWord & 0xFFFF'0000) | (adjusted & 0xFFFF));
                    return true;
                });
                m_bus.write32(place, (word & 0xFFFF'0000) | ((value + low) & 0xFFFF));
                break;
            }
            default:
                relocationsSupported = false;
                break;
        }
    }
}

// The header's entry is a default that an IOP module segment replaces. The gp is looked for in
// that segment, then in a register-info segment, then in a register-info section, stopping once
// one is nonzero. Within each kind the first usable record decides, even if its gp is 0.
void IrxImage::findEntryAndGp() {
    entry = m_bias + m_header.entry;
    gp = 0;
    const auto wordAt = [&](uint64_t offset) { return load32(m_image + offset); };
    for (const ProgramHeader& program : m_programs) {
        if (program.type != kProgramIopModule || program.filesz <= 11 || !inside(program.offset, 12)) continue;
        entry = m_bias + wordAt(program.offset + 4);
        // Zero means no gp is given, so it is tested before the bias is added; a biased zero would
        // look like a real gp and stop the search.
        if (const uint32_t moduleGp = wordAt(program.offset + 8)) gp = m_bias + moduleGp;
        break;
    }
    if (gp != 0) return;
    for (const ProgramHeader& program : m_programs) {
        if (program.type != kProgramRegisterInfo || program.filesz <= 23 || !inside(program.offset, 24)) continue;
        if (const uint32_t value = wordAt(program.offset + 20)) gp = m_bias + value;
        break;
    }
    if (gp != 0) return;
    for (const SectionHeader& section : m_sections) {
        if (section.type != kSectionRegisterInfo || section.size <= 23 || !inside(section.offset, 24)) continue;
        if (const uint32_t value = wordAt(section.offset + 20)) gp = m_bias + value;
        break;
    }
}

// Cuts after the last slash, backslash or colon, so "host:dir/A.IRX" gives "A.IRX". A name without
// any of them, such as the "buffer@0x..." form, is kept whole.
std::string moduleNameOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The module's name, then the argument bytes cut at every NUL (a last piece without one counts too).
std::vector<std::string> argumentStrings(const std::string& name, const uint8_t* arguments, int32_t length) {
    std::vector<std::string> strings{name};
    if (!arguments || length <= 0) return strings;
    std::string piece;
    for (int32_t i = 0; i < length; ++i) {
        if (arguments[i] == 0) {
            strings.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(static_cast<char>(arguments[i]));
        }
    }
    if (arguments[length - 1] != 0) strings.push_back(std::move(piece));
    return strings;
}

}  // namespace

// ---- Host files ----

IopModuleLoadResult IopEmulator::loadModuleFile(std::string_view guestPath, const uint8_t* arguments, int32_t length) {
    std::vector<uint8_t> image;
    if (!m_impl->host.readWholeFile(guestPath, image)) {
        m_impl->host.log(static_cast<int32_t>(IopLogLevel::Warning),
                         "[IOP] failed to open IRX '" + std::string(guestPath) + "'");
        return {true, -1, -1};
    }
    return m_impl->loadIrxImage(std::string(guestPath), image.data(), image.size(), arguments, length);
}

// ---- Images in memory ----

IopModuleLoadResult IopEmulator::Impl::loadModuleFromBuffer(uint32_t address, const uint8_t* arguments,
                                                            int32_t length) {
    std::vector<uint8_t> image;
    const uint32_t inIop = address & IopBus::kPhysicalMask;
    // The first test keeps the subtraction from wrapping, and the second requires room for the
    // 52-byte ELF header.
    if (inIop <= IopBus::kRamSize && IopBus::kRamSize - inIop > 51) {
        const uint64_t available = IopBus::kRamSize - inIop;
        const auto readIop = [&](uint64_t offset, uint64_t bytes, void* destination) {
            if (offset > available || bytes > available - offset) return false;
            std::memcpy(destination, bus.ram() + inIop + offset, bytes);
            return true;
        };
        // IOP RAM is tried first, so an image found there wins over one at the same address in EE
        // memory. The bytes are copied out because placing the module writes to the same RAM and
        // could overwrite its source.
        if (const std::optional<uint64_t> span = probeImageLength(readIop); span && *span <= available)
            image.assign(bus.ram() + inIop, bus.ram() + inIop + *span);
    }
    if (image.empty()) {
        const auto readEe = [&](uint64_t offset, uint64_t bytes, void* destination) {
            // Uses the full address, not the masked one, and the sum is formed in 64 bits so a
            // read cannot wrap past 4 GiB.
            return uint64_t{address} + offset + bytes <= uint64_t{UINT32_MAX} + 1 &&
                   host.readEeMemory(static_cast<uint32_t>(address + offset), destination, bytes);
        };
        if (const std::optional<uint64_t> span = probeImageLength(readEe)) {
            image.resize(*span);
            if (!host.readEeMemory(address, image.data(), image.size())) image.clear();
        }
    }
    if (image.empty()) {
        log(IopLogLevel::Warning, fmt::format("[IOP] no ELF image at buffer 0x{:x} in IOP or EE memory", address));
        return {true, -1, -1};
    }
    return loadIrxImage(fmt::format("buffer@0x{:x}", address), image.data(), image.size(), arguments, length);
}

// ---- Placing and starting ----

IopModuleLoadResult IopEmulator::Impl::loadIrxImage(const std::string& path, const uint8_t* imageBytes,
                                                    size_t imageLength, const uint8_t* arguments,
                                                    int32_t argumentsLength) {
    constexpr IopModuleLoadResult kFailed{true, -1, -1};
    // A null image is given length 0, which place turns into kNotPlaced before reading a byte.
    IrxImage image(bus, imageBytes, imageBytes ? imageLength : 0);
    switch (image.place()) {
        case kPlaced:
            break;
        case kInvalidElf:
            log(IopLogLevel::Error, "[IOP] rejected invalid/non-MIPS IRX ELF");
            return kFailed;
        case kArenaExhausted:
            log(IopLogLevel::Error, "[IOP] module arena exhausted");
            return kFailed;
        case kNotPlaced:
            return kFailed;
    }
    image.relocate();
    image.findEntryAndGp();
    if (!image.relocationsSupported) log(IopLogLevel::Warning, "[IOP] one or more IRX relocations were unsupported");

    exports.clearStubCache();
    // Taken once placement has succeeded, so a rejected image uses up no id.
    const int32_t id = nextModuleId++;
    const std::string name = moduleNameOf(path);

    // The JVS event module: one instruction's shift amount changes from 1 to 5.
    static constexpr struct {
        uint32_t offset;
        uint32_t word;
    } kJvePatchSite[] = {
        {0x790, 0x0013'9100}, {0x794, 0x0011'2840}, {0x798, 0x0245'2821}, {0x79C, 0x24A5'0900}, {0x7B4, 0x0011'1100}};
    // The size test guarantees that the last compared word, at 0x7B4 to 0x7B7, lies in the module.
    // Words are compared after relocation and all five must match, so another build under the same
    // name is left alone.
    if (TextUtil::EqualsIgnoringCase(name, "RQJVE.IRX") && image.size > 1975 &&
        std::all_of(std::begin(kJvePatchSite), std::end(kJvePatchSite),
                    [&](const auto& site) { return bus.read32(image.base + site.offset) == site.word; }))
        bus.write32(image.base + 0x794, 0x0011'2940);

    // The argument block: (count + 1) pointers, the last 0, then the strings back to back.
    const std::vector<std::string> strings = argumentStrings(name, arguments, argumentsLength);
    uint64_t blockBytes = (strings.size() + 1) * 4;
    for (const std::string& text : strings) blockBytes += text.size() + 1;
    uint32_t argc = 0;
    uint32_t argv =
        blockBytes <= IopBus::kHeapEnd ? bus.allocate(static_cast<uint32_t>(blockBytes), kArgumentAlignment) : 0;
    if (argv != 0) {
        // The zero fill supplies both the final null pointer and the NUL after each string. For
        // "A.IRX" and "x" the block is 20 bytes: pointers at 0 to 11, then the strings at 12 and
        // 18.
        std::vector<uint8_t> block(blockBytes, 0);
        uint32_t text = static_cast<uint32_t>((strings.size() + 1) * 4);
        for (size_t i = 0; i < strings.size(); ++i) {
            const uint32_t pointer = argv + text;
            std::memcpy(block.data() + i * 4, &pointer, 4);
            std::memcpy(block.data() + text, strings[i].data(), strings[i].size());
            text += static_cast<uint32_t>(strings[i].size() + 1);
        }
        bus.writeBlock(argv, block.data(), block.size());
        argc = static_cast<uint32_t>(strings.size());
    }

    // Compares the full guest path, so a module with the same file name loaded from elsewhere
    // starts normally.
    const bool arcadeBoot = path == kArcadeBootPath;
    if (arcadeBoot) {
        bus.arcadeBoard = true;
        std::vector<uint8_t> sram;
        // A missing file or one of the wrong size leaves the bus's current SRAM contents in place;
        // the restore below runs in both cases, before the module starts.
        if (host.readWholeFile(kArcadeSramPath, sram) && sram.size() == IopBus::kSramSize) {
            bus.sram = std::move(sram);
            log(IopLogLevel::Info, "[IOP] mounted a working copy of the arcade SRAM");
        }
        bus.restoreSram();
    }

    const auto result = static_cast<int32_t>(callGuestFunction(
        image.entry, argc, argv, 0, 0, image.gp, arcadeBoot ? kArcadeBootStartBudget : kModuleStartBudget));

    if (arcadeBoot)
        log(IopLogLevel::Info, fmt::format("[IOP] Strata FPGA program {}, clock edges={}",
                                           bus.fpgaProgrammed ? "finished" : "incomplete", bus.fpgaClockEdges));
    // The argument block lives just for the start call, so a module that needs its arguments later
    // must copy them.
    if (argv != 0) bus.free(argv);
    // Recorded after the start call, so the table has no entry for this module while its start
    // code runs. The entry is made whatever the start returned, and takes over the duty to free
    // the block.
    modules[id] = {id, path, name, image.base, image.size, image.entry, image.gp, image.ownsBlock};

    std::string line =
        fmt::format("[IOP] loaded IRX id={} entry=0x{:x} base=0x{:x} start={}", id, image.entry, image.base, result);
    // Reports the first export table found at a word-aligned address. The 20 bytes required are
    // the 12 before the library name and the 8 of the name, so the read stays inside the module.
    for (uint64_t p = alignUp(image.base, 4); p + 20 <= uint64_t{image.base} + image.size; p += 4) {
        if (bus.read32(static_cast<uint32_t>(p)) != IopExportRegistry::kExportMagic) continue;
        line += " exports=" + bus.readGuestString(static_cast<uint32_t>(p + 12), 8);
        break;
    }
    // More than one string means argument bytes were supplied, so the pointer and length are
    // usable here. NULs become spaces to keep the arguments readable on one log line.
    if (argc > 1) {
        std::string shown(reinterpret_cast<const char*>(arguments), static_cast<size_t>(argumentsLength));
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        line += " args=\"" + shown + "\"";
    }
    log(IopLogLevel::Info, line);
    return {true, id, result};
}

}  // namespace orun::iop::detail
