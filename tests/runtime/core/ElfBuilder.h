#pragma once
// Small ELF32 files built in the tests: a 52-byte header, 32-byte program headers right after it,
// then each segment's file bytes in order. Fields can be poked afterwards to make a file wrong.

#include <cstdint>
#include <cstring>
#include <vector>

namespace elf_test {

struct Segment {
    uint32_t vaddr = 0;
    std::vector<uint8_t> bytes;  // the file image; filesz is its size unless overridden
    uint32_t memsz = 0;          // 0: the file size
    uint32_t flags = 5;          // PF_R | PF_X
    uint32_t type = 1;           // PT_LOAD
};

constexpr size_t kHeaderSize = 52;
constexpr size_t kPhEntrySize = 32;

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> buildElf(uint32_t entry, const std::vector<Segment>& segments) {
    std::vector<uint8_t> out(kHeaderSize + kPhEntrySize * segments.size());
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(out.data(), ident, sizeof ident);
    put16(out, 16, 2);  // ET_EXEC
    put16(out, 18, 8);  // EM_MIPS
    put32(out, 20, 1);
    put32(out, 24, entry);
    put32(out, 28, segments.empty() ? 0 : kHeaderSize);
    put16(out, 40, kHeaderSize);
    put16(out, 42, kPhEntrySize);
    put16(out, 44, static_cast<uint16_t>(segments.size()));
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        const size_t ph = kHeaderSize + i * kPhEntrySize;
        put32(out, ph + 0, s.type);
        put32(out, ph + 4, static_cast<uint32_t>(out.size()));
        put32(out, ph + 8, s.vaddr);
        put32(out, ph + 12, s.vaddr);
        put32(out, ph + 16, static_cast<uint32_t>(s.bytes.size()));
        put32(out, ph + 20, s.memsz != 0 ? s.memsz : static_cast<uint32_t>(s.bytes.size()));
        put32(out, ph + 24, s.flags);
        put32(out, ph + 28, 16);
        out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    return out;
}

// Offsets of program-header fields, for pokes.
constexpr size_t phField(size_t index, size_t field) {
    return kHeaderSize + index * kPhEntrySize + field;
}
constexpr size_t kPOffset = 4, kPVaddr = 8, kPFilesz = 16, kPMemsz = 20, kPFlags = 24;

// One executable segment of 16 words at 0x100000.
inline std::vector<uint8_t> tinyExecutable() {
    return buildElf(0x100000, {Segment{0x100000, std::vector<uint8_t>(64, 0x11)}});
}

}  // namespace elf_test
