/*
 * Loads module images into the emulated IOP and checks what the loader makes of them: refusal,
 * placement, relocation, gp, start arguments and results, linking and unloading. Images are either
 * put together by buildElf from segments and sections or come ready-made from the iop_fixture
 * arrays. The load helpers hand them to loadIrxImage, after which the tests read the load result,
 * the module record, IOP memory and the host's log lines. Where a test has to see a running module
 * from inside, a probe callback receives the guest's import call with its registers.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "irx/padexp.h"
#include "irx/probe.h"
#include "irx/reloc.h"
#include "irx/rqjve.h"
#include "runtime/iop/IopEmulator.h"
#include "runtime/iop/IopModuleTable.h"
#include "tests/runtime/iop/ProbeEmulator.h"

namespace {

using namespace orun::iop::detail;
using iop_test::caseAddress;
using iop_test::MemoryFileIopHost;
using iop_test::ProbeEmulator;
using orun::iop::IopModuleLoadResult;
using orun::iop::IopModuleTable;
using testing::ElementsAre;
using testing::HasSubstr;

// A small ELF image built in the test: program headers, sections (a null section first) and their bytes.
struct ElfSegment {
    uint32_t type = 1;
    uint32_t vaddr = 0;
    std::vector<uint8_t> bytes;
    uint32_t memsz = 0;  // 0: the size of the bytes
};
struct ElfSection {
    uint32_t type = 1;
    uint32_t flags = 2;  // SHF_ALLOC
    uint32_t addr = 0;
    uint32_t align = 4;
    std::vector<uint8_t> bytes;
    uint32_t link = 0;
    uint32_t info = 0;
    uint32_t entsize = 0;
    std::optional<uint32_t> offset;  // placed after the other data unless given
};

ElfSection section(uint32_t type, uint32_t flags, std::vector<uint8_t> bytes, uint32_t align = 4) {
    ElfSection s;
    s.type = type;
    s.flags = flags;
    s.align = align;
    s.bytes = std::move(bytes);
    return s;
}

// Type 9 is SHT_REL. Its entries are two words, offset and then info, hence the entry size of 8;
// info holds the relocation type in its low eight bits and the symbol index above them.
ElfSection relocations(std::vector<uint8_t> bytes, std::optional<uint32_t> offset = std::nullopt) {
    ElfSection s = section(9, 0, std::move(bytes));
    s.entsize = 8;
    s.offset = offset;
    return s;
}

// Copies the values in the host's byte order, so the little-endian images come out right only on a
// little-endian host; put16 and put32 in buildElf rely on the same.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// Room for the header and program headers, 52 + 32 per segment, is reserved first, the bytes are
// appended behind it, and the section table goes last. With one segment the headers end at 84, so
// its bytes start at 96, the next multiple of 16. Fields that are not written stay 0.
std::vector<uint8_t> buildElf(uint16_t type, uint32_t entry, const std::vector<ElfSegment>& segments,
                              const std::vector<ElfSection>& sections = {}) {
    std::vector<uint8_t> image(52 + 32 * segments.size(), 0);
    // The writers take image.data() afresh on each call because append can grow the vector and
    // move its storage.
    const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(image.data() + at, &v, 2); };
    const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(image.data() + at, &v, 4); };
    const auto append = [&](const std::vector<uint8_t>& bytes) {
        image.resize((image.size() + 15) & ~size_t{15});
        const auto at = static_cast<uint32_t>(image.size());
        image.insert(image.end(), bytes.begin(), bytes.end());
        return at;
    };
    // The literal is split after \x7F because a hex escape runs on over hex digits, and the E of
    // ELF is one. The three 1 bytes mark a 32-bit class, little-endian data and ELF version 1.
    std::memcpy(image.data(),
                "\x7F"
                "ELF\x01\x01\x01",
                7);
    put16(16, type);
    put16(18, 8);
    put32(20, 1);
    put32(24, entry);
    put32(28, segments.empty() ? 0 : 52);
    put16(40, 52);
    put16(42, 32);
    put16(44, static_cast<uint16_t>(segments.size()));
    put16(46, 40);
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t at = 52 + 32 * i;
        const uint32_t offset = append(segments[i].bytes);
        put32(at, segments[i].type);
        put32(at + 4, offset);
        put32(at + 8, segments[i].vaddr);
        put32(at + 16, static_cast<uint32_t>(segments[i].bytes.size()));
        put32(at + 20, segments[i].memsz ? segments[i].memsz : static_cast<uint32_t>(segments[i].bytes.size()));
    }
    if (sections.empty()) return image;
    std::vector<uint32_t> offsets;
    // The argument of value_or is evaluated in any case, so a section with a given offset still
    // has its bytes appended; only the offset in its header differs.
    for (const ElfSection& section : sections) offsets.push_back(section.offset.value_or(append(section.bytes)));
    image.resize((image.size() + 3) & ~size_t{3});
    const auto table = static_cast<uint32_t>(image.size());
    // Entry 0 is the null section that ELF reserves and stays zero, so sections[i] becomes entry i
    // + 1, which a link or info index has to allow for.
    image.resize(image.size() + 40 * (sections.size() + 1), 0);
    put32(32, table);
    put16(48, static_cast<uint16_t>(sections.size() + 1));
    for (size_t i = 0; i < sections.size(); ++i) {
        const size_t at = table + 40 * (i + 1);
        const ElfSection& s = sections[i];
        put32(at + 4, s.type);
        put32(at + 8, s.flags);
        put32(at + 12, s.addr);
        put32(at + 16, offsets[i]);
        put32(at + 20, static_cast<uint32_t>(s.bytes.size()));
        put32(at + 24, s.link);
        put32(at + 28, s.info);
        put32(at + 32, s.align);
        put32(at + 36, s.entsize);
    }
    return image;
}

// The instruction after a jump runs before the jump takes effect, so the pair kJrRa, liV0(n) is a
// whole function that returns n.
constexpr uint32_t kJrRa = 0x03E0'0008;
uint32_t liV0(uint16_t value) {
    return 0x2402'0000 | value;  // addiu v0, zero, value
}

template <typename Symbols>
uint32_t symbolValue(const Symbols& symbols, std::string_view name) {
    for (const auto& symbol : symbols)
        if (symbol.name == name) return symbol.value;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

uint32_t load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

struct IrxLoaderTest : testing::Test {
    // Declared before the emulator, which is constructed with it; members are destroyed in reverse
    // order, so the host outlives the emulator.
    MemoryFileIopHost host;
    std::unique_ptr<ProbeEmulator> owned = std::make_unique<ProbeEmulator>(host);
    ProbeEmulator& iop = *owned;

    // The size of args is passed on as it is, so NUL bytes inside it count as part of the
    // arguments.
    template <size_t N>
    IopModuleLoadResult load(const std::string& path, const uint8_t (&image)[N], std::string_view args = {}) {
        return iop.loadIrxImage(path, image, N, reinterpret_cast<const uint8_t*>(args.data()),
                                static_cast<int32_t>(args.size()));
    }
    IopModuleLoadResult load(const std::string& path, const std::vector<uint8_t>& image) {
        return iop.loadIrxImage(path, image.data(), image.size(), nullptr, 0);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& [level, text] : host.logLines) out.push_back(text);
        return out;
    }
};

// ---- Rejected images ----

TEST_F(IrxLoaderTest, ShortAndForeignImagesAreRefused) {
    // 40 bytes cannot hold the 52-byte ELF header. Such an image is refused without a log line,
    // unlike the full-size one below.
    const std::vector<uint8_t> tiny(40, 0);
    const IopModuleLoadResult shortImage = load("x.irx", tiny);
    EXPECT_TRUE(shortImage.handled);
    EXPECT_EQ(shortImage.moduleId, -1);
    EXPECT_EQ(shortImage.moduleResult, -1);
    EXPECT_TRUE(host.logLines.empty());

    std::vector<uint8_t> wide = buildElf(0xFF80, 0, {{1, 0, words({kJrRa, liV0(0)})}});
    wide[4] = 2;  // 64-bit class
    EXPECT_EQ(load("x.irx", wide).moduleId, -1);
    EXPECT_THAT(host.logLines, ElementsAre(std::pair{3, std::string("[IOP] rejected invalid/non-MIPS IRX ELF")}));
    EXPECT_TRUE(iop.modules.empty());
}

TEST_F(IrxLoaderTest, ARangeThatWrapsPast4GiBLiesOutsideTheImage) {
    std::vector<uint8_t> image = buildElf(0xFF80, 0, {{1, 0, words({kJrRa, liV0(4)})}});
    // A check that adds in 32 bits would find an end of 0x10, inside the image, and accept a start
    // almost 4 GiB past it.
    const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(image.data() + at, &v, 4); };
    put32(52 + 4, 0xFFFF'FFF0);  // p_offset: with p_filesz 0x20 the sum wraps to 0x10 in 32 bits
    put32(52 + 16, 0x20);
    put32(52 + 20, 0x20);
    EXPECT_EQ(load("wrap.irx", image).moduleId, -1);
    EXPECT_TRUE(iop.modules.empty());
    EXPECT_TRUE(iop.bus.heapBlocks().empty()) << "the block is given back";
}

TEST_F(IrxLoaderTest, AnImageInIopRamLoadsUnderItsBufferName) {
    const std::vector<uint8_t> image = buildElf(0xFF80, 0, {{1, 0, words({kJrRa, liV0(6)})}});
    iop.bus.writeBlock(0x3'0000, image.data(), image.size());
    // 0xA003'0000 is the uncached view of physical 0x3'0000, so the segment bits must be dropped
    // to find the image, while the path keeps the address as the caller gave it.
    const IopModuleLoadResult result = iop.loadModuleFromBuffer(0xA003'0000, nullptr, 0);
    EXPECT_EQ(result.moduleResult, 6);
    EXPECT_EQ(iop.modules.at(result.moduleId).path, "buffer@0xa0030000");

    const IopModuleLoadResult nothing = iop.loadModuleFromBuffer(0x4'0000, nullptr, 0);
    EXPECT_TRUE(nothing.handled);
    EXPECT_EQ(nothing.moduleId, -1);
    EXPECT_EQ(lines().back(), "[IOP] no ELF image at buffer 0x40000 in IOP or EE memory");
}

TEST_F(IrxLoaderTest, AnUnreadableFileIsReportedByPath) {
    IopEmulator emulator(host);
    const IopModuleLoadResult result = emulator.loadModuleFile("cdrom0:\\NONE.IRX", nullptr, 0);
    EXPECT_TRUE(result.handled);
    EXPECT_EQ(result.moduleId, -1);
    EXPECT_THAT(lines(), ElementsAre("[IOP] failed to open IRX 'cdrom0:\\NONE.IRX'"));
}

// ---- Relocation ----

TEST_F(IrxLoaderTest, TheRelocatingModuleIsPlacedRelocatedAndStarted) {
    using iop_fixture::kRelocImage;
    // The host is asked for the guest path with host/ in front, so the key carries that prefix.
    host.files["host/cdrom0:\\RELOC.IRX"].assign(std::begin(kRelocImage), std::end(kRelocImage));
    IopEmulator emulator(host);
    IopEmulator::Impl& impl = emulator.impl();
    const IopModuleLoadResult result = emulator.loadModuleFile("cdrom0:\\RELOC.IRX", nullptr, 0);
    // thrice(counter) + values[3] + far.value + twice(0) + shared_high(): right only when relocated.
    constexpr int32_t kExpected = 15 + 0x12345 + 7 + 1 + 0x100;
    EXPECT_EQ(result.moduleId, 1);
    EXPECT_EQ(result.moduleResult, kExpected);

    ASSERT_EQ(host.logLines.size(), 1u);
    const IopModule& module = impl.modules.at(1);
    // Symbol values are offsets from the start of the module, so base plus value is a symbol's
    // address in IOP memory.
    const uint32_t base = module.base;
    EXPECT_EQ(module.entry, base + symbolValue(iop_fixture::kRelocSymbols, "_start"));
    EXPECT_EQ(host.logLines[0].second,
              fmt::format("[IOP] loaded IRX id=1 entry=0x{:x} base=0x{:x} start={} exports=relocfx", module.entry, base,
                          kExpected));
    EXPECT_EQ(module.gp, base + symbolValue(iop_fixture::kRelocSymbols, "_gp"));
    EXPECT_TRUE(module.ownsBlock);

    // Every relocation readelf lists, checked against the word it started as and the symbol it names.
    const auto original = [&](uint32_t offset) {
        return load32(kRelocImage + iop_fixture::kRelocSegmentOffset + offset);
    };
    const auto& relocations = iop_fixture::kRelocRelocations;
    for (size_t i = 0; i < relocations.size(); ++i) {
        const auto& r = relocations[i];
        SCOPED_TRACE("offset 0x" + std::to_string(r.offset) + " type " + std::to_string(r.type) + " " +
                     std::string(r.symbol));
        const uint32_t now = impl.bus.read32(base + r.offset);
        const uint32_t was = original(r.offset);
        // Type 2, R_MIPS_32, adds the base to a whole word. Names that begin with a dot are
        // section symbols, whose word may also hold an offset into the section, so only the other
        // names are compared with their own address.
        if (r.type == 2) {
            EXPECT_EQ(now, base + was);
            if (!r.symbol.starts_with(".")) {
                EXPECT_EQ(now, base + r.symbolValue) << "a pointer to the symbol itself";
            }
        } else if (r.type == 4) {
            // Type 4, R_MIPS_26, is a jump: the top six bits are the opcode and must stay, and the
            // low 26 bits hold the target divided by 4, hence the shift before the base is added.
            EXPECT_EQ(now & 0xFC00'0000, was & 0xFC00'0000);
            EXPECT_EQ((now & 0x03FF'FFFF) << 2, ((was & 0x03FF'FFFF) << 2) + base);
        } else if (r.type == 5 || r.type == 6) {
            // The high half pairs with the next low half of the same symbol.
            size_t lo = i;
            // A type 6 entry is its own low half, so the loop moves on only for type 5. The bound
            // and the assert below keep a high half without a partner from indexing past the end.
            while (r.type == 5 && lo < relocations.size() &&
                   !(relocations[lo].type == 6 && relocations[lo].symbol == r.symbol))
                ++lo;
            ASSERT_LT(lo, relocations.size());
            const uint32_t loWas = original(relocations[lo].offset);
            const auto low = static_cast<uint32_t>(static_cast<int16_t>(loWas & 0xFFFF));
            if (r.type == 5) {
                // The low half is signed, so the high half must be rounded up when bit 15 of the
                // low half is set. Example: a high half of 1 with low 0x9000 means 0x1'0000 -
                // 0x7000 = 0x9000. With base 0x2'0000 the sum is 0x2'9000, adding 0x8000 gives
                // 0x3'1000, and the new high half is 3, since 0x3'0000 - 0x7000 = 0x2'9000.
                const uint32_t address = (was << 16) + low;
                EXPECT_EQ(now & 0xFFFF, ((address + base + 0x8000) >> 16) & 0xFFFF);
            } else {
                EXPECT_EQ(now & 0xFFFF, (low + base) & 0xFFFF);
            }
            EXPECT_EQ(now & 0xFFFF'0000, was & 0xFFFF'0000);
        } else {
            ADD_FAILURE() << "unexpected relocation type";
        }
    }
}

TEST_F(IrxLoaderTest, RelocationsThatCannotBeAppliedAreSkippedWithOneWarning) {
    // A REL section whose entries lie past the end of the image, and one with an unknown type.
    const std::vector<uint8_t> relocation = words({0x0, 0x0000'0107, 0x8, 0x0000'0002});
    const std::vector<uint8_t> image = buildElf(0xFF80, 0, {{1, 0, words({kJrRa, liV0(3), 0})}},
                                                {relocations(relocation, 0x7FFF'0000), relocations(relocation)});
    const IopModuleLoadResult result = load("x.irx", image);
    EXPECT_EQ(result.moduleResult, 3) << "the module still starts";
    EXPECT_THAT(lines(), testing::Contains("[IOP] one or more IRX relocations were unsupported"));
    const uint32_t base = iop.modules.at(result.moduleId).base;
    EXPECT_EQ(iop.bus.read32(base + 8), base) << "the supported entry was applied";
}

// ---- Placement ----

TEST_F(IrxLoaderTest, ASectionPlacedImageGetsABlockLargeEnoughForItsSectionsAsPlaced) {
    std::vector<uint8_t> first = words({kJrRa, liV0(5)});
    first.resize(0x300, 0xAA);
    std::vector<uint8_t> second(0x300, 0xBB);
    // Type 1 is a relocatable file, here without program headers. Both sections have address 0, so
    // the loader must lay them out itself: the first fills 0x000 to 0x2FF and the second 0x300 to
    // 0x5FF, since 0x300 is already a multiple of 16.
    const std::vector<uint8_t> image = buildElf(1, 0, {}, {section(1, 6, first, 16), section(1, 3, second, 16)});
    const IopModuleLoadResult result = load("sections.irx", image);
    ASSERT_EQ(result.moduleResult, 5);
    const IopModule& module = iop.modules.at(result.moduleId);
    EXPECT_GE(module.size, 0x600u) << "both sections, one after the other";
    EXPECT_EQ(iop.bus.read8(module.base + 0x300), 0xBB);
    EXPECT_EQ(iop.bus.read8(module.base + 0x5FF), 0xBB);
    EXPECT_GE(iop.bus.allocate(16, 16), module.base + 0x600) << "the next block lies after the placed sections";
}

TEST_F(IrxLoaderTest, AnExecutableWithinIopRamIsPlacedAtItsOwnAddresses) {
    // Type 2 is an executable with fixed addresses, so its base is the address it was linked for.
    // Its memory size of 0x100 exceeds the 8 bytes supplied.
    const std::vector<uint8_t> image = buildElf(
        2, 0x2'0000, {{1, 0x2'0000, words({kJrRa, liV0(9)}), 0x100}, {0x7000'0000, 0, std::vector<uint8_t>(24, 0)}});
    const IopModuleLoadResult result = load("fixed.elf", image);
    EXPECT_EQ(result.moduleResult, 9);
    const IopModule& module = iop.modules.at(result.moduleId);
    EXPECT_EQ(module.base, 0x2'0000u);
    EXPECT_EQ(module.entry, 0x2'0000u);
    EXPECT_TRUE(module.ownsBlock);
    EXPECT_EQ(module.gp, 0u) << "a register-information record holding 0 gives no gp";
}

TEST_F(IrxLoaderTest, GpComesFromTheRegisterInformationWhenTheModuleRecordHasNone) {
    // The gp value is the last word of the 24-byte record, so bytes 20 and 21 make 0x8040 in
    // little-endian order. It is an offset, to which the loader adds the module's base.
    std::vector<uint8_t> registerInfo(24, 0);
    registerInfo[20] = 0x40;  // gp 0x8040 at +20
    registerInfo[21] = 0x80;
    std::vector<uint8_t> moduleInfo = words({0, 0x4, 0});  // entry +4, gp 0
    const std::vector<uint8_t> segmented = buildElf(
        0xFF80, 0, {{1, 0, words({0, kJrRa, liV0(1)})}, {0x7000'0080, 0, moduleInfo}, {0x7000'0000, 0, registerInfo}});
    const IopModuleLoadResult a = load("a.irx", segmented);
    EXPECT_EQ(a.moduleResult, 1) << "the entry is the module record's";
    EXPECT_EQ(iop.modules.at(a.moduleId).gp, iop.modules.at(a.moduleId).base + 0x8040);

    const std::vector<uint8_t> bySection =
        buildElf(0xFF80, 0, {{1, 0, words({kJrRa, liV0(2)})}}, {section(0x7000'0006, 0, registerInfo)});
    const IopModuleLoadResult b = load("b.irx", bySection);
    EXPECT_EQ(iop.modules.at(b.moduleId).gp, iop.modules.at(b.moduleId).base + 0x8040);
}

// ---- Starting ----

TEST_F(IrxLoaderTest, TheArgumentBlockHoldsTheNameAndEveryPieceBetweenNuls) {
    std::vector<std::string> seen;
    // Runs when the module calls its import with argc in a0 and argv in a1. The strings are copied
    // out here because the argument block is gone once load returns.
    iop.probe = [&](uint16_t index, IopCpuState& caller) {
        EXPECT_EQ(index, 4);
        const uint32_t argc = caller.gpr[kGprA0];
        for (uint32_t i = 0; i < argc; ++i)
            seen.push_back(iop.bus.readGuestString(iop.bus.read32(caller.gpr[kGprA1] + 4 * i), 64));
        EXPECT_EQ(iop.bus.read32(caller.gpr[kGprA1] + 4 * argc), 0u) << "the pointer list ends with 0";
        return kImportHandled;
    };
    const size_t blocksBefore = iop.bus.heapBlocks().size();
    // The length is given because a string_view made from the literal alone would end at the first
    // NUL. The four bytes split into a, an empty piece and b.
    const IopModuleLoadResult result =
        load("cdrom0:\\MODULES\\MOD.IRX;1", iop_fixture::kProbeImage, std::string_view("a\0\0b", 4));
    EXPECT_THAT(seen, ElementsAre("MOD.IRX;1", "a", "", "b"));
    // The probe module returns the first character of its first argument after the name, less '0':
    // here 97 - 48 = 49.
    EXPECT_EQ(result.moduleResult, 'a' - '0');
    EXPECT_EQ(iop.bus.heapBlocks().size(), blocksBefore + 1) << "the module's block stays, the argument block goes";
    EXPECT_THAT(lines().back(), HasSubstr(" args=\"a  b\""));
}

TEST_F(IrxLoaderTest, EveryStartResultIsRecorded) {
    iop.probe = [](uint16_t, IopCpuState&) { return kImportHandled; };
    for (const char* arg : {"0", "1", "2"}) {
        const IopModuleLoadResult result = load("probe.irx", iop_fixture::kProbeImage, arg);
        EXPECT_TRUE(result.handled);
        EXPECT_EQ(result.moduleResult, arg[0] - '0');
        ASSERT_TRUE(iop.modules.contains(result.moduleId));
        EXPECT_EQ(iop.modules.at(result.moduleId).name, "probe.irx");
    }
    EXPECT_EQ(iop.modules.size(), 3u);
}

TEST_F(IrxLoaderTest, TheJvsEventModuleIsPatchedBeforeItStartsOnlyWhenEveryWordMatches) {
    using iop_fixture::kRqjveImage;
    // The first two paths differ in directory and letter case and are both patched, so neither
    // matters for the match. The patched module returns 0x100 more than the plain one.
    EXPECT_EQ(load("host:arcade-boot/rqjve.irx", kRqjveImage).moduleResult, 0x0011'2940);
    EXPECT_EQ(load("RQJVE.IRX", kRqjveImage).moduleResult, 0x0011'2940);
    EXPECT_EQ(load("OTHER.IRX", kRqjveImage).moduleResult, 0x0011'2840) << "another module is left alone";

    std::vector<uint8_t> changed(std::begin(kRqjveImage), std::end(kRqjveImage));
    const size_t site = iop_fixture::kRqjveSegmentOffset + 0x7B4;
    // Makes sure the offset still names the expected word; otherwise the changed byte might lie
    // outside what the patch compares, and the test would show nothing.
    ASSERT_EQ(load32(changed.data() + site), 0x0011'1100u);
    changed[site] = 0x01;
    EXPECT_EQ(load("RQJVE.IRX", changed).moduleResult, 0x0011'2840);
}

TEST_F(IrxLoaderTest, TheArcadeBootModuleOpensTheBoardAndMountsTheSramCopy) {
    std::vector<uint8_t> sram(IopBus::kSramSize);
    for (size_t i = 0; i < sram.size(); ++i) sram[i] = static_cast<uint8_t>(i * 3);
    host.files["host/host:arcade-boot/SRAM.bin"] = sram;
    EXPECT_EQ(load("host:arcade-boot/rqlocore.irx", iop_fixture::kPadexpImage).moduleResult, 0);
    EXPECT_FALSE(iop.bus.arcadeBoard) << "only the exact path is the arcade boot";

    EXPECT_EQ(load("host:arcade-boot/RQLOCORE.IRX", iop_fixture::kPadexpImage).moduleResult, 0);
    EXPECT_TRUE(iop.bus.arcadeBoard);
    EXPECT_EQ(iop.bus.sram, sram);
    const std::vector<std::string> logged = lines();
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(logged[logged.size() - 3], "[IOP] mounted a working copy of the arcade SRAM");
    EXPECT_EQ(logged[logged.size() - 2], "[IOP] Strata FPGA program incomplete, clock edges=0");
    EXPECT_THAT(logged.back(), HasSubstr("[IOP] loaded IRX id=2 "));
    EXPECT_TRUE(host.openFiles.empty());
}

TEST_F(IrxLoaderTest, GuestCallsNestedTooDeeplyStopAtTheLimitWithOneWarning) {
    iop.loadCases();
    int32_t deepest = 0;
    // The probe calls the same guest function again, so each level nests one guest call in
    // another; the bound of 200 ends the recursion even if the limit did not hold. The refused
    // call returns 0 and each level adds 1 on the way out, so the total equals the limit.
    iop.probe = [&](uint16_t, IopCpuState& caller) {
        deepest = std::max(deepest, iop.guestCallDepth);
        const uint32_t depth = caller.gpr[kGprA0];
        caller.gpr[kGprV0] = depth < 200 ? iop.callGuest(caseAddress("nest"), depth + 1, 0, 0, 0, 0) + 1 : 0;
        return kImportHandled;
    };
    const uint32_t levels = iop.callGuest(caseAddress("nest"), 0, 0, 0, 0, 0);
    EXPECT_EQ(deepest, IopEmulator::Impl::kMaxGuestCallDepth);
    EXPECT_EQ(levels, static_cast<uint32_t>(IopEmulator::Impl::kMaxGuestCallDepth));
    // Each level has to give its depth back, or later calls would reach the limit early.
    EXPECT_EQ(iop.guestCallDepth, 0);
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("[IOP] guest calls nested deeper than 64")));
}

// ---- Linking ----

TEST_F(IrxLoaderTest, AStubMoreThan64KiBAfterItsTableHeaderIsAnOrdinaryReturn) {
    constexpr uint32_t kTable = 0x2'0000;
    iop.bus.write32(kTable, IopExportRegistry::kImportMagic);
    iop.bus.write16(kTable + 8, 0x0101);
    iop.bus.writeBlock(kTable + 12, "farlib\0\0", 8);
    constexpr uint32_t kFar = kTable + 65'540;
    // The table has a magic word, a version at +8, an eight-byte name at +12 and two-word stubs
    // from +20. The last stub is at 20 + 8 * 8'190 = 65'540, 4 bytes past 64 KiB; the one before
    // it, at 65'532, is 4 short.
    for (uint32_t stub = kTable + 20; stub <= kFar; stub += 8) {
        iop.bus.write32(stub, kJrRa);
        // Run as an instruction, this writes to the zero register and so does nothing; its low 16
        // bits carry the function index, here 1.
        iop.bus.write32(stub + 4, 0x2400'0001);
    }
    EXPECT_EQ(iop.exports.lookupImportStub(kFar), nullptr);
    const IopImportStub* near = iop.exports.lookupImportStub(kTable + 65'532);
    ASSERT_NE(near, nullptr);
    EXPECT_EQ(near->name, "farlib");
    EXPECT_EQ(near->index, 1);
    EXPECT_EQ(near->version, 0x0101);

    IopCpuState cpu;
    cpu.pc = kFar;
    cpu.gpr[kGprRa] = 0x5000;
    cpu.gpr[kGprV0] = 77;
    ASSERT_TRUE(iop.step(cpu));  // jr ra
    ASSERT_TRUE(iop.step(cpu));  // its delay slot
    EXPECT_EQ(cpu.pc, 0x5000u);
    EXPECT_EQ(cpu.gpr[kGprV0], 77u);
    EXPECT_TRUE(host.logLines.empty());

    cpu.pc = kTable + 65'532;
    ASSERT_TRUE(iop.step(cpu));  // trapped: nobody provides farlib
    EXPECT_EQ(cpu.pc, 0x5000u);
    EXPECT_EQ(cpu.gpr[kGprV0], 0u);
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("[IOP] unhandled import farlib:1 version=0x101")));
}

TEST_F(IrxLoaderTest, ExportLookupsWithTheMajorFlagTakeTheHighestMinorVersion) {
    // Lays out an export table: magic, version at +8, name at +12 and function addresses from +20
    // up to a closing 0. The version's high byte is the major number, its low byte the minor.
    const auto table = [&](uint32_t at, uint16_t version, uint32_t functions) {
        iop.bus.write32(at, IopExportRegistry::kExportMagic);
        iop.bus.write16(at + 8, version);
        iop.bus.writeBlock(at + 12, "ioman\0\0\0", 8);
        for (uint32_t i = 0; i < functions; ++i) iop.bus.write32(at + 20 + 4 * i, 0x4000 + 4 * i);
        iop.bus.write32(at + 20 + 4 * functions, 0);
    };
    table(0x2'0000, 0x0102, 3);
    table(0x2'1000, 0x0105, 3);
    table(0x2'2000, 0x0201, 3);
    table(0x3'0000, 0x0103, 1025);
    for (uint32_t at : {0x2'0000u, 0x2'1000u, 0x2'2000u}) EXPECT_TRUE(iop.exports.registerExportLibrary(at));
    EXPECT_FALSE(iop.exports.registerExportLibrary(0x3'0000)) << "over 1,024 functions";
    // This address lies inside the long table, at function 1'019, so the word there is 0x4FEC and
    // not the export magic.
    EXPECT_FALSE(iop.exports.registerExportLibrary(0x3'1000)) << "no table there";

    // Major 1 leaves 0x0102 and 0x0105, of which the higher is taken, while 0x0201 is passed over.
    // The name matches in either letter case.
    const IopExportLibrary* major = iop.exports.findExportLibrary("IOMAN", 0x0102 | IopExportRegistry::kMajorMatch);
    ASSERT_NE(major, nullptr);
    EXPECT_EQ(major->version, 0x0105);
    const IopExportLibrary* any = iop.exports.findExportLibrary("ioman", 0x0102);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->version, 0x0201) << "without the flag any version counts";
    EXPECT_EQ(iop.exports.findExportLibrary("ioman", 0x0300 | IopExportRegistry::kMajorMatch), nullptr);
}

TEST_F(IrxLoaderTest, UnloadingAModuleRemovesWhatLivesInItsBlock) {
    const IopModuleLoadResult padexp = load("padexp.irx", iop_fixture::kPadexpImage);
    // A copy, since unloading erases the record from iop.modules.
    const IopModule module = iop.modules.at(padexp.moduleId);
    const uint32_t table = module.base + symbolValue(iop_fixture::kPadexpSymbols, "padman_exports");
    ASSERT_TRUE(iop.exports.registerExportLibrary(table));
    IopThread& inside = iop.kernel.threads[1];
    inside.id = 1;
    // The pc is in the cached view at 0x8000'0000, so it is found inside the module only when the
    // segment bits are ignored. Thread 2 keeps its default pc and has to survive.
    inside.cpu.pc = 0x8000'0000 | module.entry;
    iop.kernel.threads[2].id = 2;
    iop.sif.rpcServers[7] = {.sid = 7, .function = module.entry};
    iop.vblank.start.push_back({module.entry, 0, 0, 0});

    // Starts at a value other than 0, so the 0 checked below must have been written by the call.
    int32_t result = -5;
    EXPECT_TRUE(iop.unloadModule(padexp.moduleId, &result));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(iop.modules.contains(padexp.moduleId));
    EXPECT_FALSE(iop.kernel.threads.contains(1)) << "a thread running in the module is deleted and reaped";
    EXPECT_TRUE(iop.kernel.threads.contains(2));
    EXPECT_TRUE(iop.sif.rpcServers.empty());
    EXPECT_TRUE(iop.vblank.start.empty());
    EXPECT_EQ(iop.exports.findExportLibrary("padman", 0), nullptr);
    EXPECT_TRUE(iop.bus.heapBlocks().empty()) << "the image block is freed";
    EXPECT_FALSE(iop.unloadModule(padexp.moduleId, nullptr));
}

TEST(IopModuleTableTest, AProviderModuleLoadedTwiceKeepsItsIdAndCountsBoth) {
    IopModuleTable table;
    EXPECT_EQ(table.providerNames.size(), 38u);
    // Device, directories, extension, version suffix and letter case do not count, so both paths
    // name sifcmd.
    const IopModuleLoadResult first = table.loadFromProviders("rom0:SIFCMD");
    const IopModuleLoadResult second = table.loadFromProviders("cdrom0:\\MODULES\\SIFCMD.IRX;1");
    EXPECT_EQ(first.moduleId, IopModuleTable::kFirstHleId);
    EXPECT_EQ(second.moduleId, first.moduleId);
    EXPECT_EQ(second.moduleResult, 0);
    EXPECT_EQ(table.records.at(first.moduleId).referenceCount, 2);
    EXPECT_FALSE(table.records.at(first.moduleId).physical);
    EXPECT_EQ(table.loadCounts.at("sifcmd"), 2);
    EXPECT_EQ(table.loadFromProviders("cdrom0:\\GAME.IRX").moduleId, -1) << "nobody provides it";
}

}  // namespace
