/*
 * Drives the IOP module calls and the ELF loaders as a guest would: a test puts a file under disc/
 * or an image in IOP RAM, writes its path or address into guest memory, makes the call and checks
 * the returned value. Side effects are checked too, in the list from loadedSifModulesText, in
 * guest memory and in the captured log text. tinyIrx and mipsElf build the smallest images the
 * loaders need, so no binary files are required. Each capture has to be started before the calls
 * it covers and collected before the next capture of that stream.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include "common/LogHistory.h"
#include "tests/runtime/kernel/SifTestSupport.h"

using namespace ps2_syscalls;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Guest buffers 0x100 bytes apart; a longer path would run into the section name.
constexpr uint32_t kPath = 0x2000, kSection = 0x2100, kArgs = 0x2200, kExec = 0x2300, kResult = 0x2400;

class IopModules : public SifRuntimeFixture {
protected:
    // Rewrites the path at kPath on each call, so loads can follow one another. Nothing is stored
    // at kArgs; only the argument length matters to these tests.
    int32_t load(std::string_view path, uint32_t argLength = 0) {
        putText(kPath, path);
        return call(SifLoadModule, kPath, argLength, kArgs);
    }
};

TEST(ModulePaths, NormaliseSeparatorsVersionsAndLeadingSlashes) {
    // Both backslashes turn into leading slashes and are dropped, and the numeric version goes
    // too.
    EXPECT_EQ(normalizeModulePath("\\\\A;1"), "A");
    // A suffix counts as a version only if digits alone follow the semicolon, so "1x" and an empty
    // one stay.
    EXPECT_EQ(normalizeModulePath("B;1x"), "B;1x");
    EXPECT_EQ(normalizeModulePath("C;"), "C;");
    EXPECT_EQ(normalizeModulePath("cdrom0:\\MODULES\\PAD.IRX;1"), "cdrom0:/MODULES/PAD.IRX");
    EXPECT_EQ(stripIsoVersionSuffix("X;1;2"), "X;1;2");  // the first ';' decides
}

// Until IRX files run on the IOP, a module loads through the IOP's own provider of its name: the core
// services' modules (libsd, mcserv, dbcman) are the ones it knows.
TEST_F(IopModules, ReloadsCountReferencesAndStopsCountThemDown) {
    dir.write("disc/modules/dbcman.irx", "irx");
    CaptureStdout();
    CaptureStderr();
    const int32_t id = load("cdrom0:\\MODULES\\DBCMAN.IRX;1");
    ASSERT_GE(id, 1);
    EXPECT_EQ(load("cdrom0:\\MODULES\\DBCMAN.IRX;1"), id);  // the IOP answers with the same id
    GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(fmt::format(
                         "[SIF module] load-emulated id={} ref=1 path=\"cdrom0:\\MODULES\\DBCMAN.IRX;1\"\n", id)));
    // The log line keeps the path as the guest wrote it, while the list holds the normalised form:
    // lower case, forward slashes, no version.
    EXPECT_EQ(loadedSifModulesText(6).find("cdrom0:/modules/dbcman.irx") != std::string::npos, true);

    // The IOP stops it and the list counts down to one reference.
    setWord(kResult, 0xAAAA'AAAA);
    // Two loads made two references, so this stop takes the count from 2 to 1. The result word was
    // preset to a pattern so that the 0 read back shows it was written.
    EXPECT_EQ(call(SifStopModule, static_cast<uint32_t>(id), 0, 0, kResult), 0);
    EXPECT_EQ(word(kResult), 0u);
    EXPECT_NE(loadedSifModulesText(6).find("cdrom0:/modules/dbcman.irx"), std::string::npos);
    // The IOP no longer has it; the list holds its last reference, which goes.
    EXPECT_EQ(call(SifStopModule, static_cast<uint32_t>(id), 0, 0, kResult), 0);
    EXPECT_EQ(word(kResult), 0u);
    EXPECT_EQ(loadedSifModulesText(6).find("cdrom0:/modules/dbcman.irx"), std::string::npos);

    // An unknown id returns -1 and also stores -1 in the result word, replacing the 0 of the stop
    // before.
    EXPECT_EQ(call(SifStopModule, 999, 0, 0, kResult), -1);
    EXPECT_EQ(word(kResult), 0xFFFF'FFFFu);
}

TEST_F(IopModules, RefusesArgumentsAndPathsBeforeAskingTheIop) {
    dir.write("disc/mcserv.irx", "irx");
    CaptureStderr();
    // One byte over the limit: 0x10001 is refused, while 0x10000 is accepted below and yields the
    // id already given.
    EXPECT_EQ(load("cdrom0:MCSERV.IRX", 0x1'0001), -1);
    const int32_t id = load("cdrom0:MCSERV.IRX");
    EXPECT_GE(id, 1);
    EXPECT_EQ(load("cdrom0:MCSERV.IRX", 0x1'0000), id);
    EXPECT_EQ(call(SifLoadModule, 0, 0, 0), -1);
    EXPECT_EQ(load("cdrom0:MISSING.IRX"), -1);
    EXPECT_EQ(load("cdrom0:../outside.irx"), -1);
    // This test writes no libsd file, so the rom0 load succeeds without one on the disc.
    EXPECT_EQ(load("rom0:LIBSD") >= 1, true);
    GetCapturedStderr();
}

TEST_F(IopModules, TheModuleLineBudgetIsPerProcess) {
    dir.write("disc/libsd.irx", "irx");
    CaptureStdout();
    CaptureStderr();
    for (int i = 0; i < 30; ++i) load("cdrom0:LIBSD.IRX");
    GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    // An upper bound, not an exact count: other tests in the same process may already have used
    // part of the 24 lines. The 30 loads would exceed it by themselves at one line each.
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 24);
    EXPECT_THAT(loadedSifModulesText(6), HasSubstr("cdrom0:libsd.irx"));  // the list is still kept
}

// An IRX image of one loadable segment whose start routine returns 0 at once (jr ra; li v0, 0).
std::vector<uint8_t> tinyIrx() {
    // ELF header of 52 bytes, one program header of 32 and two instructions of 4, so the code
    // starts at 52 + 32 = 84.
    std::vector<uint8_t> image(52 + 32 + 8, 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(image.data() + at, &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(image.data() + at, &v, 4); };
    // The literal is split because the E would otherwise be read as another digit of the hex
    // escape.
    std::memcpy(image.data(),
                "\x7F"
                "ELF\x01\x01\x01",
                7);
    put16(16, 0xFF80);  // IRX
    put16(18, 8);       // MIPS
    put32(20, 1);
    put32(28, 52);  // program headers
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    // The segment's address and the entry point both stay 0 from the zero fill, so execution
    // starts at the segment's first word.
    put32(52, 1);   // PT_LOAD
    put32(56, 84);  // offset
    put32(68, 8);   // file size
    put32(72, 8);   // memory size
    put32(84, 0x03E0'0008);
    // Sits in the delay slot of the jump, so v0 is set before the caller resumes.
    put32(88, 0x2402'0000);
    return image;
}

TEST_F(IopModules, BufferLoadsAndAddressSearch) {
    const std::vector<uint8_t> image = tinyIrx();
    std::memcpy(runtime->iopSystem()->bus().ram() + 0x2'0000, image.data(), image.size());
    std::memcpy(runtime->iopSystem()->bus().ram() + 0x3'0000,
                "\x7F"
                "ELF",
                4);  // a header cut short
    EXPECT_EQ(call(sceSifLoadModuleBuffer, 0, 0, 0), -1);
    CaptureStderr();
    const int32_t id = call(sceSifLoadModuleBuffer, 0x2'0000, 0, 0);
    ASSERT_GE(id, 1);
    EXPECT_THAT(loadedSifModulesText(100), HasSubstr("iopbuf:fnv64:"));  // listed under the buffer's hash
    EXPECT_EQ(call(sceSifLoadModuleBuffer, 0x3'0000, 0, 0), -1);         // no image there
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("[IOP] no ELF image at buffer 0x30000 in IOP or EE memory"));
    // The load base is chosen at run time, so it is read from the emulator. Adding 4 lands inside
    // the 8-byte segment, which shows that the search matches a range and not just the start
    // address.
    const uint32_t base = runtime->iopSystem()->emulator().modules.at(id).base;
    EXPECT_EQ(call(ps2_stubs::sceSifSearchModuleByAddress, base + 4), id);
    // No loaded module covers this address, which gives -202 and not the -1 of a failed load.
    EXPECT_EQ(call(ps2_stubs::sceSifSearchModuleByAddress, 0x1234), -202);
    EXPECT_EQ(call(ps2_stubs::sceSifResetIop), 1);
    EXPECT_EQ(call(ps2_stubs::sceSifRebootIop, 0), 1);
}

// A MIPS executable with the given program headers and an optional register-information record.
std::vector<uint8_t> mipsElf(const std::vector<std::array<uint32_t, 4>>& segments, uint32_t gp = 0) {
    // Each segment: vaddr, file size, memory size, fill byte.
    std::vector<uint8_t> elf(52, 0);
    std::memcpy(elf.data(),
                "\x7F"
                "ELF\x01\x01\x01",
                7);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(elf.data() + at, &v, 2); };
    // Asks for elf.data() on every call, because the resizes below can move the buffer.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(elf.data() + at, &v, 4); };
    put16(16, 2);
    put16(18, 8);
    // The entry is fixed, whatever segments are passed in.
    put32(24, 0x0010'0008);
    put32(28, 52);
    put16(42, 32);
    // A gp of 0 means no register-information record, hence no extra header.
    const size_t headers = segments.size() + (gp ? 1 : 0);
    put16(44, static_cast<uint16_t>(headers));
    // All headers are reserved before any data, so the first segment's offset is final: one
    // segment plus a record gives 52 + 64 = 116.
    elf.resize(52 + 32 * headers);
    size_t data = elf.size();
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& [vaddr, fileSize, memSize, fill] = segments[i];
        const size_t h = 52 + 32 * i;
        put32(h, 1);
        put32(h + 4, static_cast<uint32_t>(data));
        put32(h + 8, vaddr);
        put32(h + 16, fileSize);
        put32(h + 20, memSize);
        // Growing the vector writes the segment's contents, as the new bytes take the fill value.
        elf.resize(data + fileSize, static_cast<uint8_t>(fill));
        data = elf.size();
    }
    if (gp) {
        const size_t h = 52 + 32 * segments.size();
        put32(h, 0x7000'0000);
        put32(h + 4, static_cast<uint32_t>(data));
        put32(h + 16, 24);
        elf.resize(data + 24, 0);
        // The record is 24 bytes long and its last word, at offset 20, holds gp.
        put32(data + 20, gp);
    }
    return elf;
}

TEST_F(IopModules, ElfPartsLoadIntoGuestMemoryOrSayWhyNot) {
    dir.write("disc/part.elf", std::span<const unsigned char>(mipsElf({{0x0010'0000, 8, 16, 0xAB}}, 0x0012'3400)));
    // Marks 32 bytes so each part shows: 8 file bytes become 0xAB, the next 8 become 0, and from
    // offset 16 the 0xFF must survive.
    std::memset(rdram + 0x10'0000, 0xFF, 32);
    putText(kPath, "cdrom0:\\PART.ELF;1");
    putText(kSection, "ALL");
    // The caller's stack pointer, which comes back as the third word of the exec block after entry
    // and gp.
    ctx.gpr[29].u64[0] = 0x0019'0000;
    CaptureStdout();
    ASSERT_EQ(call(SifLoadElfPart, kPath, kSection, kExec), 0);
    EXPECT_THAT(GetCapturedStdout(), testing::Not(HasSubstr("section filter")));
    EXPECT_EQ(rdram[0x10'0000], 0xAB);
    EXPECT_EQ(rdram[0x10'0008], 0);  // the bss part is zeroed
    EXPECT_EQ(rdram[0x10'0010], 0xFF);
    EXPECT_EQ(word(kExec), 0x0010'0008u);
    EXPECT_EQ(word(kExec + 4), 0x0012'3400u);
    EXPECT_EQ(word(kExec + 8), 0x0019'0000u);

    // Without a register-information record the caller's gp is taken.
    dir.write("disc/nogp.elf", std::span<const unsigned char>(mipsElf({{0x0010'0000, 4, 4, 1}})));
    ctx.gpr[28].u64[0] = 0x0012'3456;
    putText(kPath, "nogp.elf");
    ASSERT_EQ(call(sceSifLoadElf, kPath, kExec), 0);
    EXPECT_EQ(word(kExec + 4), 0x0012'3456u);

    CaptureStderr();
    dir.write("disc/far.elf",
              std::span<const unsigned char>(mipsElf({{0x0011'0000, 4, 4, 7}, {0x01FF'FFFC, 8, 8, 7}})));
    putText(kPath, "far.elf");
    EXPECT_EQ(call(sceSifLoadElf, kPath, kExec), -1);
    EXPECT_EQ(rdram[0x11'0000], 7);  // the first segment stays
    // A TLB-mapped address that nothing maps fails the call; the thread goes on.
    dir.write("disc/tlb.elf", std::span<const unsigned char>(mipsElf({{0xC000'0000, 4, 4, 7}})));
    putText(kPath, "tlb.elf");
    EXPECT_EQ(call(sceSifLoadElf, kPath, kExec), -1);
    putText(kPath, "missing.elf");
    EXPECT_EQ(call(sceSifLoadElf, kPath, kExec), -1);
    putText(kPath, "host:../escape.elf");
    EXPECT_EQ(call(sceSifLoadElf, kPath, kExec), -1);
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[SifLoadElfPart] failed path=\"far.elf\" host=\"" +
                               (dir / "disc" / "far.elf").string() + "\" reason=ELF RDRAM segment out of range\n"));
    EXPECT_THAT(err, HasSubstr("reason=ELF segment address 0xc0000000 does not translate\n"));
    EXPECT_THAT(err, HasSubstr("reason=failed to open ELF\n"));
}

}  // namespace
