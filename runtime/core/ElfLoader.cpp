// PS2Runtime::loadELF: the game's EE program into guest memory, and what the runtime derives from
// it (host folders, heap bounds, ROM profile, game overrides).
//
// Every offset, size and end is computed in 64 bits, so no sum of file fields can wrap past a check.

#include "runtime/core/ElfLoader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>

#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/core/GameOverrides.h"
#include "runtime/core/PS2Runtime.h"
#include "runtime/core/RomProfiles.h"
#include "runtime/iop/HostPaths.h"

namespace {

constexpr uint64_t kElfHeaderSize = 52;
constexpr uint64_t kProgramHeaderSize = 32;  // the fields read of each entry
constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfDataLittle = 1;
constexpr uint16_t kElfTypeExecutable = 2;
constexpr uint16_t kElfMachineMips = 8;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPfExecute = 1;

constexpr uint32_t kImageFloor = 0x10'0000;            // the heap never starts below the first MiB
constexpr uint32_t kHeapGap = 0x1000;                  // left between the image and the heap
constexpr uint32_t kLastImageEndWithGap = 0x1FF'F001;  // from here on the gap would pass RDRAM
constexpr uint32_t kRdramEnd = 0x200'0000;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift, because a byte promoted to int could overflow when
// shifted by 24. Reading byte by byte also works at any alignment and on any host byte order.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

class ElfFile {
public:
    // The pointer owns the file and closes it on every return path. A failed open leaves it null,
    // and the deleter is then not run. Check isOpen before calling the other methods, which pass
    // the handle straight to the C library.
    explicit ElfFile(const std::string& path) : m_file(std::fopen(path.c_str(), "rb"), &std::fclose) {}
    bool isOpen() const { return m_file != nullptr; }

    // Leaves the file position at the end, which does no harm because readAt seeks before each
    // read that has bytes to fetch.
    std::optional<uint64_t> size() {
        if (std::fseek(m_file.get(), 0, SEEK_END) != 0) return std::nullopt;
        const long end = std::ftell(m_file.get());
        if (end < 0) return std::nullopt;
        return static_cast<uint64_t>(end);
    }

    bool readAt(uint64_t offset, void* destination, uint64_t length) {
        // A segment with no file bytes succeeds here without a seek, so one that consists of zero
        // fill alone still loads.
        if (length == 0) return true;
        if (std::fseek(m_file.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
        return std::fread(destination, 1, length, m_file.get()) == length;
    }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_file;
};

struct ProgramHeader {
    uint32_t type, offset, vaddr, filesz, memsz, flags;
};

ProgramHeader parseProgramHeader(const uint8_t* p) {
    // The values follow the member order of ProgramHeader. The word at offset 12, the physical
    // address, is skipped, because segments are placed by their virtual address.
    return {le32(p), le32(p + 4), le32(p + 8), le32(p + 16), le32(p + 20), le32(p + 24)};
}

// Why a header is not that of a 32-bit little-endian MIPS executable, or null when it is.
const char* headerRefusal(const uint8_t (&header)[kElfHeaderSize]) {
    if (std::memcmp(header, kElfMagic, sizeof kElfMagic) != 0) return "Invalid ELF magic number";
    if (header[4] != kElfClass32 || header[5] != kElfDataLittle)
        return "Unsupported ELF format (expected 32-bit little-endian).";
    if (le16(header + 18) != kElfMachineMips || le16(header + 16) != kElfTypeExecutable)
        return "Not a MIPS executable ELF file";
    return nullptr;
}

// Returns false so that a caller can report and leave in one statement.
bool fail(const std::string& message) {
    printErrorLine("{}", message);
    return false;
}

}  // namespace

// The result has three outcomes: openError is set when the file cannot be opened, entry is set
// when the header is accepted, and neither is set when the file opens but is not a usable
// executable.
ElfFirstLook lookAtElfFile(const std::string& path) {
    ElfFirstLook look;
    std::error_code ec;
    // On some systems fopen succeeds on a directory in read mode, so directories are sorted out
    // first.
    if (std::filesystem::is_directory(path, ec)) {
        look.openError = EISDIR;
        return look;
    }
    // Clearing errno keeps an older error from being reported as the reason. If the open fails
    // without setting it, ENOENT stands in.
    errno = 0;
    ElfFile file(path);
    if (!file.isOpen()) {
        look.openError = errno != 0 ? errno : ENOENT;
        return look;
    }
    uint8_t header[kElfHeaderSize];
    if (file.readAt(0, header, sizeof header) && headerRefusal(header) == nullptr) look.entry = le32(header + 24);
    return look;
}

// Checks come before the copy within each segment, but nothing is undone on a false return: host
// paths, the entry pc and segments already copied stay as they are. The guest is ready to run only
// after true.
bool PS2Runtime::loadELF(const std::string& path) {
    configureHostPathsForElf(path);

    ElfFile file(path);
    if (!file.isOpen()) return fail("Failed to open ELF file: " + path);
    const std::optional<uint64_t> fileSize = file.size();
    if (!fileSize) return fail("Failed to read ELF header from: " + path);
    if (*fileSize < kElfHeaderSize) return fail("ELF file is too small: " + path);

    uint8_t header[kElfHeaderSize];
    if (!file.readAt(0, header, sizeof header)) return fail("Failed to read ELF header from: " + path);
    if (const char* refusal = headerRefusal(header)) return fail(refusal);

    const uint32_t entry = le32(header + 24);
    const uint64_t phoff = le32(header + 28);
    const uint64_t phentsize = le16(header + 42);
    const uint64_t phnum = le16(header + 44);
    // Entries larger than 32 bytes are accepted, since the loop steps by phentsize and reads just
    // the leading fields. An empty table passes here and is refused after the loop.
    if (phnum != 0 && phentsize < kProgramHeaderSize)
        return fail(fmt::format("Unsupported ELF program-header entry size: {}", phentsize));
    if (phoff + phentsize * phnum > *fileSize) return fail("ELF program-header table is out of range.");

    m_mainContext.pc = entry;
    m_guestSnapshotPc = entry;

    uint64_t imageEnd = kImageFloor;
    bool loadedAny = false;
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint64_t at = phoff + i * phentsize;
        if (at + kProgramHeaderSize > *fileSize) return fail(fmt::format("ELF program header {} is out of range.", i));
        uint8_t raw[kProgramHeaderSize];
        if (!file.readAt(at, raw, sizeof raw)) return fail(fmt::format("Failed to read ELF program header {}", i));
        const ProgramHeader ph = parseProgramHeader(raw);
        if (ph.type != kPtLoad || ph.memsz == 0) continue;

        // Besides being malformed, such a segment would make memsz - filesz wrap in the zero fill
        // below.
        if (ph.filesz > ph.memsz) return fail(fmt::format("ELF segment {} has filesz > memsz.", i));
        if (uint64_t{ph.offset} + ph.filesz > *fileSize)
            return fail(fmt::format("ELF segment {} exceeds file bounds.", i));

        // The first comparison protects the subtraction in the second from wrapping for addresses
        // below the scratchpad. The choice made here sets both the capacity and the destination.
        const bool toScratchpad = ph.vaddr >= PS2Memory::kScratchpadBase &&
                                  ph.vaddr - PS2Memory::kScratchpadBase < PS2Memory::kScratchpadSize;
        uint64_t offset = 0;
        try {
            offset = m_memory.translateAddress(ph.vaddr);
        } catch (const std::exception& e) {
            return fail(
                fmt::format("Failed to translate ELF segment {} virtual address 0x{:x}: {}", i, ph.vaddr, e.what()));
        }
        const uint64_t capacity = toScratchpad ? PS2Memory::kScratchpadSize : PS2Memory::kRdramSize;
        if (offset + ph.memsz > capacity)
            return fail(fmt::format("ELF segment {} exceeds {} bounds (vaddr=0x{:x} memsz=0x{:x}).", i,
                                    toScratchpad ? "scratchpad" : "RDRAM", ph.vaddr, ph.memsz));
        uint8_t* memory = toScratchpad ? m_memory.scratchpad : m_memory.rdram;
        if (memory == nullptr) return fail(fmt::format("ELF segment {} has no destination memory backing.", i));

        uint8_t* destination = memory + offset;
        if (!file.readAt(ph.offset, destination, ph.filesz))
            return fail(fmt::format("Failed to read ELF segment {} payload.", i));
        // The part without file bytes must read as zero whatever memory held before: filesz 0x1200
        // and memsz 0x2000 clear the last 0xE00 bytes.
        std::memset(destination + ph.filesz, 0, ph.memsz - ph.filesz);

        writeRuntimeLogLine(fmt::format("Loading segment: 0x{:x} - 0x{:x} (filesz: 0x{:x}, memsz: 0x{:x})\n", ph.vaddr,
                                        uint64_t{ph.vaddr} + ph.memsz, ph.filesz, ph.memsz));
        // The scratchpad is separate memory, so its segments do not push the heap up.
        if (!toScratchpad) imageEnd = std::max(imageEnd, offset + ph.memsz);
        // Regions are registered by virtual address and cover only the bytes that came from the
        // file. The test keeps the 32-bit end from wrapping to a value below the start.
        if ((ph.flags & kPfExecute) != 0 && uint64_t{ph.vaddr} + ph.filesz < (uint64_t{1} << 32))
            m_memory.registerCodeRegion(ph.vaddr, ph.vaddr + ph.filesz);
        loadedAny = true;
    }
    if (!loadedAny) return fail("ELF contains no loadable PT_LOAD segments.");

    // An image ending at 0x234567 puts the heap at 0x235567, rounded up to 0x235570. An end of
    // 0x1FFF000 gives exactly the RDRAM end, and anything later is held there.
    const uint64_t unrounded = imageEnd < kLastImageEndWithGap ? imageEnd + kHeapGap : kRdramEnd;
    m_heap.presetFromImage(static_cast<uint32_t>((unrounded + 15) & ~uint64_t{15}));

    const std::string fileName = elfFileName(path);
    // A missing checksum does not stop the load. Both users below then get 0, and
    // applyGameOverrides also gets a flag that tells this apart from a real checksum of 0.
    const std::optional<uint32_t> crc = computeElfCrc32(path);
    if (!crc) printErrorLine("[orunIOP] failed to compute ELF CRC32 for '{}'", path);

    std::string profileText;
    if (!selectRomProfile(m_rom0, ElfIdentity{fileName, entry, crc.value_or(0)}, profileText))
        return fail("[ROM0] failed to configure profile: " + profileText);

    // The IOP is reset once the ROM profile is chosen and before the overrides are applied, so the
    // reset cannot undo what an override sets up there.
    if (m_iopSystem) m_iopSystem->reset();
    applyGameOverrides(*this, path, entry, crc.value_or(0), crc.has_value());

    writeRuntimeLogLine(fmt::format("ELF file loaded successfully. Entry point: 0x{:x}\n", entry));
    return true;
}
