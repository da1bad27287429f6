/*
 * Calls the kernel-library dispatcher directly with the register state a guest would have at a
 * trapped import, then checks v0, guest memory, hardware registers and host state. Arguments
 * travel in a0 to a3, with a fifth on the guest stack, and the result comes back in the v0 of the
 * same state. GoogleTest builds a new fixture for each test, so heap blocks, descriptors, devices
 * and log lines carry over from call to call inside one test but not between tests. Tests that run
 * guest code first place it in IOP memory, either as module images or with loadCases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "irx/padexp.h"
#include "irx/probe.h"
#include "runtime/iop/IopEmulator.h"
#include "tests/runtime/iop/ProbeEmulator.h"

namespace {

using namespace orun::iop::detail;
using iop_test::caseAddress;
using iop_test::MemoryFileIopHost;
using iop_test::ProbeEmulator;
using testing::ElementsAre;
using testing::HasSubstr;

// These guest addresses lie apart so that strings, data buffers and the caller's stack do not
// overwrite one another.
constexpr uint32_t kStub = 0x4000;  // where the trapped call's stub would be
constexpr uint32_t kStrings = 0x6000;
constexpr uint32_t kBuffer = 0x7000;
constexpr uint32_t kStack = 0x9000;

// The host is declared before the emulator because the emulator is constructed with a reference to
// it. Members are destroyed in reverse order, so the emulator goes first.
struct IopImportDispatchTest : testing::Test {
    MemoryFileIopHost host;
    std::unique_ptr<ProbeEmulator> owned = std::make_unique<ProbeEmulator>(host);
    ProbeEmulator& iop = *owned;

    // A trapped call: the caller's registers a0 to a3 and its stack.
    IopCpuState caller(uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        IopCpuState s;
        s.pc = kStub;
        s.gpr[kGprA0] = a0;
        s.gpr[kGprA1] = a1;
        s.gpr[kGprA2] = a2;
        s.gpr[kGprA3] = a3;
        s.gpr[kGprSp] = kStack;
        return s;
    }
    // Returns how the dispatcher disposed of the call (handled, not handled, or sent on to guest
    // code). The library's own answer is left in s and is read with v0().
    int32_t call(std::string_view library, uint16_t index, uint16_t version, IopCpuState& s) {
        return iop.dispatchImport({library, index, version}, s);
    }
    static int32_t v0(const IopCpuState& s) { return static_cast<int32_t>(s.gpr[kGprV0]); }
    // Writes the string with a terminating zero at one fixed address. The next call overwrites it,
    // so the returned address stands for this text only until then.
    uint32_t text(std::string_view value) {
        iop.bus.writeBlock(kStrings, value.data(), value.size());
        iop.bus.write8(kStrings + static_cast<uint32_t>(value.size()), 0);
        return kStrings;
    }
    // Drops the log levels. Tests that care about a level read host.logLines directly.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& [level, line] : host.logLines) out.push_back(line);
        return out;
    }
};

// ---- The dispatch table and the fallback ----

TEST_F(IopImportDispatchTest, UntakenIndicesReturnAsTheTableSays) {
    IopCpuState s = caller();
    // v0 starts at a value no answer uses, so a call that leaves it alone can be told from one
    // that sets it to 0. THBASE 99 leaves it and logs nothing; the unknown library goes to the
    // fallback, which clears v0 and logs at level 2.
    s.gpr[kGprV0] = 0x1234;
    EXPECT_EQ(call("THBASE", 99, 0x101, s), kImportNotHandled);
    EXPECT_EQ(s.gpr[kGprV0], 0x1234u) << "v0 unchanged";
    EXPECT_TRUE(host.logLines.empty());

    EXPECT_EQ(call("nosuchlb", 5, 0x101, s), kImportNotHandled);
    EXPECT_EQ(s.gpr[kGprV0], 0u);
    EXPECT_THAT(lines(), ElementsAre("[IOP] unhandled import nosuchlb:5 version=0x101 pc=0x4000"));
    EXPECT_EQ(host.logLines[0].first, 2);
}

TEST_F(IopImportDispatchTest, AGuestExportAnswersAnotherModulesImport) {
    const auto padexp =
        iop.loadIrxImage("padexp.irx", iop_fixture::kPadexpImage, sizeof iop_fixture::kPadexpImage, nullptr, 0);
    const auto probe =
        iop.loadIrxImage("probe.irx", iop_fixture::kProbeImage, sizeof iop_fixture::kProbeImage, nullptr, 0);
    const IopModule& exporter = iop.modules.at(padexp.moduleId);
    const IopModule& importer = iop.modules.at(probe.moduleId);
    // Symbol values are offsets within the module, so callers add the base at which it was loaded.
    // An unknown name gives ~0u, which turns that sum into base - 1.
    const auto symbol = [](const auto& symbols, std::string_view name) {
        for (const auto& entry : symbols)
            if (entry.name == name) return entry.value;
        return ~0u;
    };
    // The dispatcher finds guest exports through this registry, so the rest of the test means
    // nothing if the table is refused.
    ASSERT_TRUE(
        iop.exports.registerExportLibrary(exporter.base + symbol(iop_fixture::kPadexpSymbols, "padman_exports")));

    IopCpuState s = caller(7);
    // Sending the call to guest code replaces pc. A branch left pending from the caller would then
    // pull execution away from the new address, so dispatch must clear it.
    s.branchPending = true;
    EXPECT_EQ(call("padman", 4, 0x104, s), kImportToGuest) << "any minor version of the same major";
    EXPECT_EQ(s.pc, exporter.base + symbol(iop_fixture::kPadexpSymbols, "pad_query"));
    EXPECT_FALSE(s.branchPending);

    // Clears what came before, so that the last check covers just the call between the two
    // modules.
    host.logLines.clear();
    EXPECT_EQ(iop.callGuest(importer.base + symbol(iop_fixture::kProbeSymbols, "ask_pad"), 7, 0, 0, 0, 0), 0x107u)
        << "the importer's call ran the exporter's function and came back";
    EXPECT_TRUE(host.logLines.empty());
}

// ---- dmacman ----

TEST_F(IopImportDispatchTest, DmacmanSetsUpTransfersOnlyOnChannelsThatTakeThem) {
    // The MIPS calling convention reserves 16 stack bytes for the four register arguments, so the
    // fifth sits at sp + 16.
    iop.bus.write32(kStack + 16, 0);  // fifth argument: direction 0
    IopCpuState spu2 = caller(6, 0x12'3456, 0x10, 4);
    EXPECT_EQ(call("dmacman", 28, 0x101, spu2), kImportHandled);
    EXPECT_EQ(v0(spu2), 0);
    for (uint32_t reg = 0x1F80'10E0; reg < 0x1F80'10F0; reg += 4) EXPECT_FALSE(iop.bus.registerValue(reg)) << reg;

    // The address is cut to 24 bits: 0xAB123456 becomes 0x123456. The block register packs the
    // count above the size: 4 << 16 | 0x10 gives 0x00040010.
    IopCpuState sound = caller(4, 0xAB'12'3456, 0x10, 4);
    EXPECT_EQ(call("dmacman", 28, 0x101, sound), kImportHandled);
    EXPECT_EQ(v0(sound), 1);
    EXPECT_EQ(iop.bus.registerValue(0x1F80'10C0), 0x12'3456u);
    EXPECT_EQ(iop.bus.registerValue(0x1F80'10C4), 0x0004'0010u);
    EXPECT_EQ(iop.bus.registerValue(0x1F80'10C8), 0x4000'0200u);

    // Both calls use this state, so a0 and a1 must survive the first one. The register at
    // 0x1F801570 starts with channel 7 and has four bits per channel, so channel 9's field begins
    // at bit (9 - 7) * 4 = 8. Priority 5 with enable bit 8 gives 0xD.
    IopCpuState priority = caller(9, 5);
    call("dmacman", 33, 0x101, priority);
    call("dmacman", 34, 0x101, priority);
    EXPECT_EQ(iop.bus.readRegister(0x1F80'1570), 0xDu << 8) << "channel 9's field: priority 5, enabled";
    IopCpuState read = caller(9);
    call("dmacman", 9, 0x101, read);  // channel 9's control register
    EXPECT_EQ(v0(read), 0);
}

// ---- heaplib ----

TEST_F(IopImportDispatchTest, HeaplibFreesOnlyBlocksThatExist) {
    IopCpuState heap = caller(0, 100);
    call("heaplib", 6, 0x101, heap);
    const uint32_t block = heap.gpr[kGprV0];
    ASSERT_NE(block, 0u);
    // The size query accepts an address anywhere in the block. The requested 100 bytes round up to
    // 7 * 16 = 112.
    IopCpuState size = caller(block + 50);
    call("heaplib", 15, 0x101, size);
    EXPECT_EQ(v0(size), 112) << "the block holding the address, rounded to 16";
    // Freeing needs the exact start address. The refused call must leave the block in place, since
    // the next one frees it and gets 0.
    IopCpuState wrong = caller(0, block + 4);
    call("heaplib", 7, 0x101, wrong);
    EXPECT_EQ(v0(wrong), -1);
    IopCpuState right = caller(0, block);
    call("heaplib", 7, 0x101, right);
    EXPECT_EQ(v0(right), 0);
    IopCpuState gone = caller(block);
    call("heaplib", 15, 0x101, gone);
    EXPECT_EQ(v0(gone), -1);
}

// ---- ioman: firmware files and devices ----

TEST_F(IopImportDispatchTest, FirmwareFilesAreReadOnlyAndLimitedTo16) {
    std::vector<uint8_t> firmware(3000);
    // Neighbouring bytes differ in this pattern, so a read from the wrong offset shows: byte 99 is
    // 693 mod 256 = 181 and byte 100 is 188.
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i * 7);
    // The guest path mc0:FPGA is looked up on the host below "host/".
    host.files["host/mc0:FPGA"] = firmware;

    // Mode 2 is refused with -13 and uses up no descriptor, as the first successful open below
    // still gets 3.
    IopCpuState writable = caller(text("mc0:FPGA"), 2);
    EXPECT_EQ(call("ioman", 4, 0x102, writable), kImportHandled);
    EXPECT_EQ(v0(writable), -13);

    std::vector<int32_t> descriptors;
    // Descriptors run from 3 to 18, which makes 16. None is closed in the loop, so the 17th open
    // finds no room.
    for (int i = 0; i < 17; ++i) {
        IopCpuState open = caller(text("mc0:FPGA"), 1);
        call("ioman", 4, 0x102, open);
        descriptors.push_back(v0(open));
    }
    EXPECT_EQ(descriptors.front(), 3);
    EXPECT_EQ(descriptors[15], 18);
    EXPECT_EQ(descriptors[16], -24) << "the 17th open without a close";

    // A seek to before the start fails and must not move the position: the read that follows still
    // begins at byte 0.
    IopCpuState seek = caller(3, static_cast<uint32_t>(-1), 0);
    call("ioman", 8, 0x102, seek);
    EXPECT_EQ(v0(seek), -22);
    IopCpuState read = caller(3, kBuffer, 100);
    call("ioman", 6, 0x102, read);
    EXPECT_EQ(v0(read), 100);
    EXPECT_EQ(iop.bus.read8(kBuffer + 99), firmware[99]);
    EXPECT_TRUE(iop.bus.isWritten(kBuffer, 100));
    IopCpuState more = caller(3, kBuffer, 100);
    call("ioman", 6, 0x102, more);
    EXPECT_EQ(iop.bus.read8(kBuffer), firmware[100]);
    // Origin 2 counts from the end of the file, so offset 0 answers the file size.
    IopCpuState end = caller(3, 0, 2);
    call("ioman", 8, 0x102, end);
    EXPECT_EQ(v0(end), 3000);
    // Just 16 bytes of IOP RAM remain from 0x1FFFF0 up to 0x200000, so a 100-byte buffer there is
    // refused. The file stands at its end here, so the check does not depend on how many bytes are
    // left to read.
    IopCpuState outside = caller(3, 0x1F'FFF0, 100);
    call("ioman", 6, 0x102, outside);
    EXPECT_EQ(v0(outside), -14);
    const std::vector<std::string> logged = lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "[IOP] firmware read: 100 bytes"), 1)
        << "only the read from the start is reported";

    IopCpuState close = caller(3);
    call("ioman", 5, 0x102, close);
    EXPECT_EQ(v0(close), 0);
    // Sixteen opens succeeded and one was closed.
    EXPECT_EQ(host.openFiles.size(), 15u);
    IopCpuState missing = caller(text("mc0:JVFIRM"), 1);
    call("ioman", 4, 0x102, missing);
    EXPECT_EQ(v0(missing), -2) << "no host file behind it";
    iop.reset();
    EXPECT_TRUE(host.openFiles.empty()) << "reset closes every firmware file";
}

TEST_F(IopImportDispatchTest, DevicesAreAddedAndDeletedWithTheirInitAndDeinitCalls) {
    // Adding and deleting a device runs guest functions, so their code must be in IOP memory
    // first.
    iop.loadCases();
    constexpr uint32_t kRecord = 0xA000;
    constexpr uint32_t kOperations = 0xA100;
    // Word 0 of the device record points to its name and the word at offset 16 to its operations,
    // where entry 0 is init and entry 1 is deinit.
    iop.bus.write32(kRecord, text("host"));
    iop.bus.write32(kRecord + 16, kOperations);
    iop.bus.write32(kOperations, caseAddress("finish"));  // init answers whatever v0 holds: 0
    iop.bus.write32(kOperations + 4, caseAddress("finish"));
    IopCpuState add = caller(kRecord);
    EXPECT_EQ(call("ioman", 20, 0x102, add), kImportHandled);
    EXPECT_EQ(v0(add), 0);
    ASSERT_EQ(iop.ioman.devices.size(), 1u);
    EXPECT_EQ(iop.ioman.devices[0].name, "host");

    // text() reuses one address, so the record's name pointer now reads "cdrom". The -1 shows that
    // the lookup goes by the name taken when the device was added.
    IopCpuState missing = caller(text("cdrom"));
    call("ioman", 21, 0x102, missing);
    EXPECT_EQ(v0(missing), -1);
    IopCpuState remove = caller(text("host"));
    call("ioman", 21, 0x102, remove);
    EXPECT_EQ(v0(remove), 0);
    EXPECT_TRUE(iop.ioman.devices.empty());

    IopCpuState invalid = caller(0);
    call("ioman", 20, 0x102, invalid);
    EXPECT_EQ(v0(invalid), -1);
}

// ---- mcman ----

TEST_F(IopImportDispatchTest, TheCardPresenceCheckFollowsTheMarkerFileAndLogsChangesOnly) {
    // The marker is empty because its existence decides the answer, not its contents.
    host.files["host/mc0:/.orun-mounted"] = {};
    const auto detect = [&](uint32_t port, uint32_t slot) {
        IopCpuState s = caller(port, slot);
        EXPECT_EQ(call("mcman", 21, 0x203, s), kImportHandled);
        return v0(s);
    };
    EXPECT_EQ(detect(0, 0), 0);
    EXPECT_EQ(detect(0, 0), 0);
    EXPECT_THAT(lines(), ElementsAre("[IOP] McDetectCard2 port=0 slot=0 result=0"));
    host.files.clear();
    EXPECT_EQ(detect(0, 0), -13);
    EXPECT_EQ(detect(0, 0), -13);
    // A first check of another port and slot adds no line either, since the answer is still -13.
    EXPECT_EQ(detect(1, 1), -13);
    EXPECT_THAT(lines(), ElementsAre("[IOP] McDetectCard2 port=0 slot=0 result=0",
                                     "[IOP] McDetectCard2 port=0 slot=0 result=-13"));
    EXPECT_TRUE(host.openFiles.empty()) << "the marker is closed at once";

    // Versions 0x203 and 0x202 share major version 2, yet the second is not taken: this library is
    // matched more strictly than by major version.
    IopCpuState otherVersion = caller();
    EXPECT_EQ(call("mcman", 21, 0x202, otherVersion), kImportNotHandled);
}

// ---- sifman and modload ----

TEST_F(IopImportDispatchTest, SmallLibrariesAnswerTheirFixedIndices) {
    IopCpuState modload = caller();
    modload.gpr[kGprV0] = 9;
    EXPECT_EQ(call("modload", 13, 0x101, modload), kImportHandled);
    EXPECT_EQ(v0(modload), 0);

    // The descriptor count in a1 is 0. v0 starts at 1, the id a first transfer would answer, so
    // the 0 must come from the call.
    IopCpuState refused = caller(0x5000, 0, caseAddress("finish"), 3);
    refused.gpr[kGprV0] = 1;
    EXPECT_EQ(call("sifman", 32, 0x101, refused), kImportHandled);
    EXPECT_EQ(v0(refused), 0);
    EXPECT_TRUE(iop.timedCallbacks.empty()) << "no transfer was made, so no completion callback";

    // One descriptor of size 0: nothing to copy, a new transfer id, and the completion function runs
    // 128 cycles later with its argument.
    iop.loadCases();
    iop.bus.zeroBlock(0x5000, 16);
    IopCpuState transfer = caller(0x5000, 1, caseAddress("count_always"), kBuffer);
    // The completion function runs long after the call returns, so the caller's gp is stored with
    // the callback.
    transfer.gpr[kGprGp] = 0x77;
    EXPECT_EQ(call("sifman", 32, 0x101, transfer), kImportHandled);
    EXPECT_EQ(v0(transfer), 1);
    ASSERT_EQ(iop.timedCallbacks.size(), 1u);
    EXPECT_EQ(iop.timedCallbacks.begin()->first, iop.clock + 128);
    EXPECT_EQ(iop.timedCallbacks.begin()->second.argument, kBuffer);
    EXPECT_EQ(iop.timedCallbacks.begin()->second.gp, 0x77u);
    // The completion function counts in the word its argument points to, so that word is cleared
    // first. Running 129 cycles passes the deadline of 128 by one.
    iop.bus.write32(kBuffer, 0);
    iop.runCycles(129);
    EXPECT_EQ(iop.bus.read32(kBuffer), 1u) << "the completion function ran once";
}

}  // namespace
