/*
 * Covers the kernel services for memory, module linking, interrupts and traffic with the EE,
 * together with remote calls served for the EE and the saving of the arcade board's SRAM. The
 * first group dispatches imports and checks emulator tables, IOP memory and the host's EE memory.
 * The RPC tests enter at serveGuestRpc instead: a request written into EE memory is answered on
 * the host or by a guest function, and the reply is read back from EE memory. The save tests build
 * on that path, since a write served by the guest is what triggers a save.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/iop/IopLibraryTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace orun::iop::detail;
using iop_test::IopLibraryTest;
using iop_test::libraryCase;
using testing::ElementsAre;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct IopSystemLibrariesTest : IopLibraryTest {
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& [level, line] : host.logLines) out.push_back(line);
        return out;
    }
};

// ---- sysmem ----

TEST_F(IopSystemLibrariesTest, SysmemAllocatesOnTheHeapAndFindsBlocks) {
    const auto block = static_cast<uint32_t>(call("sysmem", 4, 0, 100));
    ASSERT_NE(block, 0u);
    EXPECT_EQ(block % 16, 0u);
    // The block covers 112 bytes from its start, so block + 16 is already in use.
    EXPECT_EQ(call("sysmem", 4, 2, 64, block + 16), 0) << "a fixed address inside a block is taken";
    EXPECT_EQ(static_cast<uint32_t>(call("sysmem", 9, block + 50)), block);
    EXPECT_EQ(call("sysmem", 10, block + 50), 112);
    EXPECT_EQ(call("sysmem", 9, 0x1E'0000), 0) << "outside every block";
    EXPECT_EQ(call("sysmem", 10, 0x1E'0000), -1);
    EXPECT_EQ(call("sysmem", 5, block + 4), -1);
    EXPECT_EQ(call("sysmem", 5, block), 0);
    EXPECT_EQ(call("sysmem", 6), 0x20'0000);
    EXPECT_EQ(call("sysmem", 7), call("sysmem", 8));

    const std::string long600(600, 'k');
    // The text is cut at 512 characters, so the %d behind 600 letters is never reached and nothing
    // is missing for it.
    EXPECT_EQ(call("sysmem", 14, text(long600 + "%d")), 512);
    EXPECT_THAT(lines(), ElementsAre("[IOP Kprintf] " + std::string(512, 'k')));
    EXPECT_EQ(host.logLines[0].first, 1);

    IopCpuState untaken = caller();
    // v0 starts above 0 to show that this index goes to the fallback, which clears it, while the
    // result is still reported as not handled.
    untaken.gpr[kGprV0] = 5;
    EXPECT_EQ(iop.dispatchImport({"sysmem", 11, 0x101}, untaken), kImportNotHandled);
    EXPECT_EQ(untaken.gpr[kGprV0], 0u) << "the fallback answers";
}

// ---- loadcore ----

TEST_F(IopSystemLibrariesTest, LoadcoreRegistersLooksUpAndSetsLibraryModes) {
    constexpr uint32_t kTable = 0xC000;
    // Words 3 and 4 hold the library name as little-endian bytes: 74 65 73 74 31 is "test1". The
    // function addresses begin at word 5 and a zero ends them.
    words(kTable, {IopExportRegistry::kExportMagic, 0, 0x0000'0102, 0x7473'6574, 0x0000'0031, 0x5000, 0x5010, 0});
    EXPECT_EQ(call("loadcore", 6, kTable), 0);
    EXPECT_EQ(call("loadcore", 6, kTable + 4), -1) << "no export table there";

    constexpr uint32_t kImport = 0xC100;  // an import descriptor of "test1" 1.01
    words(kImport, {IopExportRegistry::kImportMagic, 0, 0x0000'0101, 0x7473'6574, 0x0000'0031});
    // The answer is the address of the function list, five words or 20 bytes into the table. The
    // import asks for 1.01 and the table offers 1.02, which match because the major version is the
    // same.
    EXPECT_EQ(static_cast<uint32_t>(call("loadcore", 11, kImport)), kTable + 20);
    iop.bus.write16(kImport + 8, 0x0201);
    EXPECT_EQ(call("loadcore", 11, kImport), 0) << "another major version";
    // A descriptor has at least five words, and only 16 bytes of RAM remain from here.
    EXPECT_EQ(call("loadcore", 11, 0x1F'FFF0), 0);

    // The halfword at offset 10 holds the mode. It starts with bits 1 and 2 clear, so setting mode
    // 2 turns 0xFFF9 into 0xFFFB.
    iop.bus.write16(kTable + 10, 0xFFF9);
    EXPECT_EQ(call("loadcore", 27, kTable, 0x2), 0);
    EXPECT_EQ(iop.bus.read16(kTable + 10), 0xFFFBu) << "bits 1 and 2 replaced, the others kept";
    EXPECT_EQ(call("loadcore", 27, 0, 0), -214);
    EXPECT_EQ(call("loadcore", 27, 0x1F'FFF8, 0), -213) << "the table does not fit";
    EXPECT_EQ(call("loadcore", 27, kTable + 0x40, 0), -213) << "no table there";

    // The top address bit is ignored, so this names the table registered as kTable. The second
    // release then finds nothing and answers -1.
    EXPECT_EQ(call("loadcore", 7, 0x8000'0000 | kTable), 0) << "released by its physical address";
    EXPECT_EQ(call("loadcore", 7, kTable), -1);
    EXPECT_EQ(call("loadcore", 11, kImport), 0);
}

// ---- intrman ----

TEST_F(IopSystemLibrariesTest, IntrmanKeepsHandlersAndTheControllerMask) {
    // a0 is the interrupt line, a2 the handler and a3 its argument. The caller's gp is kept too,
    // because the handler needs it to reach its module's data.
    IopCpuState registration = caller(40, 0, 0x5000, 0x66);
    registration.gpr[kGprGp] = 0x77;
    call("intrman", 4, registration);
    ASSERT_TRUE(iop.intrman.handlers.contains(40));
    EXPECT_EQ(iop.intrman.handlers.at(40).argument, 0x66u);
    EXPECT_EQ(iop.intrman.handlers.at(40).gp, 0x77u);

    call("intrman", 6, 40);
    EXPECT_TRUE(iop.intrman.enabled.at(40));
    EXPECT_EQ(iop.bus.iMask, 0u) << "lines from 32 up have no mask bit";
    call("intrman", 6, 9);
    EXPECT_EQ(iop.bus.iMask, 1u << 9);
    // Disabling a line also stores its number at the address in a1, and clears both the mask bit
    // and the enabled entry.
    call("intrman", 7, 9, kRecord);
    EXPECT_EQ(iop.bus.iMask, 0u);
    EXPECT_EQ(word(kRecord), 9u);
    EXPECT_FALSE(iop.intrman.enabled.at(9));
    call("intrman", 5, 40);
    EXPECT_FALSE(iop.intrman.handlers.contains(40));

    // Index 17 saves the old interrupt state in memory before it turns interrupts off. Index 18
    // takes such a saved value back, so the two form a pair.
    call("intrman", 17, kRecord);
    EXPECT_EQ(word(kRecord), 1u);
    EXPECT_EQ(iop.bus.iCtrl, 0u);
    call("intrman", 18, 1);
    EXPECT_EQ(iop.bus.iCtrl, 1u);

    EXPECT_EQ(call("intrman", 14, libraryCase("return_100")), 100) << "a function run in kernel mode";
    // Function address 0 runs nothing and answers 0.
    EXPECT_EQ(call("intrman", 14, 0), 0);
}

// ---- sifman ----

TEST_F(IopSystemLibrariesTest, SifDmaCopiesOnlyWrittenSourcesToReachableDestinations) {
    constexpr uint32_t kDescriptors = 0xD000;
    // The source is a heap block so that the test can free it later and see the transfer refused.
    const uint32_t source = iop.bus.allocate(64, 16);
    for (uint32_t i = 0; i < 64; ++i) iop.bus.write8(source + i, static_cast<uint8_t>(i + 1));
    // A descriptor is four words: source, destination, size and a last word left 0 here. The
    // second one has size 0.
    words(kDescriptors, {source, 0x1000, 64, 0, source, 0x2000, 0, 0});
    EXPECT_EQ(call("sifman", 7, kDescriptors, 2), 1);
    EXPECT_EQ(host.ee[0x1000 + 63], 64);
    EXPECT_EQ(call("sifman", 7, kDescriptors + 16, 1), 2) << "a size-0 descriptor copies nothing, a new id";

    // The second destination has 16 bytes left in EE memory for a size of 64. The whole list is
    // checked before copying starts, so the valid first descriptor is not carried out either.
    words(kDescriptors, {source, 0x3000, 64, 0, source, host.kEeBytes - 16, 64, 0});
    EXPECT_EQ(call("sifman", 7, kDescriptors, 2), 0) << "a destination beyond EE memory";
    EXPECT_EQ(host.ee[0x3000], 0) << "nothing was written before the check";

    iop.bus.free(source);
    words(kDescriptors, {source, 0x4000, 64, 0});
    EXPECT_EQ(call("sifman", 7, kDescriptors, 1), 0) << "a freed source block";
    EXPECT_EQ(host.ee[0x4000], 0);
    // Counts of 0 and 33 are refused. At 0x1FFFF0 one 16-byte descriptor would still fit, but two
    // do not.
    EXPECT_EQ(call("sifman", 7, kDescriptors, 0), 0);
    EXPECT_EQ(call("sifman", 7, kDescriptors, 33), 0);
    EXPECT_EQ(call("sifman", 7, 0x1F'FFF0, 2), 0) << "descriptors past the end of IOP RAM";

    // 0x7FFFFFFF is the largest positive id. The next one is 1, since 0 stands for a refused
    // transfer and a negative id could not be told from an error.
    iop.sif.nextTransferId = 0x7FFF'FFFF;
    words(kDescriptors, {0, 0, 0, 0});
    EXPECT_EQ(call("sifman", 7, kDescriptors, 1), 0x7FFF'FFFF);
    EXPECT_EQ(call("sifman", 7, kDescriptors, 1), 1) << "ids restart at 1";

    EXPECT_EQ(call("sifman", 29), 0);
    // Index 5 sets the state that index 29 reports, so the answer changes from 0 to 1.
    call("sifman", 5);
    EXPECT_EQ(call("sifman", 29), 1);
    EXPECT_EQ(call("sifman", 8, 1), -1);
}

// ---- sifcmd ----

TEST_F(IopSystemLibrariesTest, CommandsPostTheirRewrittenHeader) {
    constexpr uint32_t kPacket = 0xD100;
    words(kPacket, {0xAAAA'AAAA, 0xBBBB'BBBB, 0xCCCC'CCCC, 0xDDDD'DDDD});
    // The fifth and sixth arguments describe extra data and come from the stack area the
    // constructor cleared, so there is none here. Words 0 to 2 of the header become size, extra
    // destination and command number, whatever the guest left in them; word 3 is passed on.
    EXPECT_EQ(call("sifcmd", 12, 0x8000'0012, kPacket, 16, 0), 1);
    ASSERT_EQ(host.commands.size(), 1u);
    ASSERT_EQ(host.commands[0].size(), 16u) << "exactly the 16-byte header packet";
    uint32_t header[4];
    std::memcpy(header, host.commands[0].data(), 16);
    EXPECT_THAT(header, ElementsAre(16u, 0u, 0x8000'0012u, 0xDDDD'DDDDu));

    constexpr uint32_t kExtra = 0xD200;
    words(kExtra, {0x1111'1111, 0x2222'2222});
    // The extra data's EE destination and size are the fifth and sixth arguments, at sp + 16 and
    // sp + 20.
    words(kStack + 16, {0x5000, 8});
    EXPECT_EQ(call("sifcmd", 13, 7, kPacket, 20, kExtra), 0) << "the packet's last word was never written";
    iop.bus.write32(kPacket + 16, 0);
    // The refused call used up no id, so this one gets 2.
    EXPECT_EQ(call("sifcmd", 13, 7, kPacket, 20, kExtra), 2);
    EXPECT_EQ(host.eeWord(0x5000 + 4), 0x2222'2222u);
    std::memcpy(header, host.commands[1].data(), 12);
    // Word 0 packs the packet size in the low byte and the extra size above it: 20 | 8 << 8 =
    // 0x814.
    EXPECT_EQ(header[0], 20u | (8u << 8));
    EXPECT_EQ(header[1], 0x5000u);
    EXPECT_EQ(call("sifcmd", 12, 7, kPacket, 8, 0), 0) << "shorter than a header";
    EXPECT_EQ(host.commands.size(), 2u);
}

TEST_F(IopSystemLibrariesTest, RpcServersAreRegisteredReplacedAndRemoved) {
    constexpr uint32_t kServerData = 0xD300;
    // The fifth to seventh arguments are on the stack, and the last of them, 0x33, is the queue.
    words(kStack + 16, {0x11, 0x22, 0x33});
    IopCpuState first = caller(kServerData, IopSif::kRqiopmeSid, 0x5000, 0x6000);
    first.gpr[kGprGp] = 0x99;
    EXPECT_EQ(static_cast<uint32_t>(call("sifcmd", 17, first)), kServerData);
    EXPECT_THAT(lines(), ElementsAre("[IOP] RQIOPME registered RPC 0x76500001"));
    const IopRpcServer& server = iop.sif.rpcServers.at(IopSif::kRqiopmeSid);
    EXPECT_EQ(server.gp, 0x99u);
    EXPECT_EQ(server.queue, 0x33u);
    EXPECT_EQ(server.ownerPriority, -1);
    // Registration also fills in the guest's own server record: the id at offset 32, the function
    // at 40 and the buffer at 44.
    EXPECT_EQ(word(kServerData + 32), IopSif::kRqiopmeSid);
    EXPECT_EQ(word(kServerData + 40), 0x5000u);
    EXPECT_EQ(word(kServerData + 44), 0x6000u);

    host.logLines.clear();
    // A record address of 0 still registers the server and is returned as it came. The second
    // registration of the same id takes over the entry and logs its line again.
    EXPECT_EQ(call("sifcmd", 17, 0, IopSif::kRqjveSid, 0x5100, 0x6100), 0);
    EXPECT_EQ(call("sifcmd", 17, kServerData, IopSif::kRqjveSid, 0x5200, 0x6200), static_cast<int32_t>(kServerData));
    EXPECT_EQ(iop.sif.rpcServers.at(IopSif::kRqjveSid).function, 0x5200u) << "the later registration replaces";
    EXPECT_THAT(lines(), ElementsAre("[IOP] RQJVE registered RPC 0x76500003", "[IOP] RQJVE registered RPC 0x76500003"));

    EXPECT_EQ(call("sifcmd", 24, kServerData), 0);
    EXPECT_EQ(iop.sif.rpcServers.size(), 1u);
    EXPECT_EQ(call("sifcmd", 19, 0x1234), 0x1234);

    // Index 23 copies from EE memory to IOP memory: source in a1, destination in a2, size in a3.
    host.setEeWord(0x7000, 0xCAFE'F00D);
    EXPECT_EQ(call("sifcmd", 23, 0, 0x7000, 0xD400, 4), 0);
    EXPECT_EQ(word(0xD400), 0xCAFE'F00Du);
    // Four bytes from 0x1FFFFE would run two bytes past the end of IOP RAM.
    EXPECT_EQ(call("sifcmd", 23, 0, 0x7000, 0x1F'FFFE, 4), -1);
    EXPECT_EQ(call("sifcmd", 23, 0, 0x7000, 0xD400, 0x7FFF'FFFF), -1) << "refused before a buffer is made";
}

// ---- Guest RPC servers and the arcade board's memory server ----

struct IopGuestRpcTest : IopSystemLibrariesTest {
    static constexpr uint32_t kServerBuffer = 0xE000;
    static constexpr uint32_t kSend = 0x1'0000;  // EE addresses
    static constexpr uint32_t kReceive = 0x1'1000;
    static constexpr uint32_t kEeData = 0x1'2000;

    IopGuestRpcTest() {
        iop.sif.rpcServers[IopSif::kRqiopmeSid] = {
            .sid = IopSif::kRqiopmeSid, .function = libraryCase("reply_from_send"), .buffer = kServerBuffer};
        iop.bus.zeroBlock(0x8000, 4);
        iop.bus.arcadeBoard = true;  // the board's low-core module is loaded
    }
    IopRpcResult serve(uint32_t function, uint32_t sendSize, uint32_t receiveSize) {
        IopRpcCall call;
        call.sid = IopSif::kRqiopmeSid;
        call.rpcNumber = function;
        call.sendBuffer = kSend;
        call.sendSize = sendSize;
        call.receiveBuffer = kReceive;
        call.receiveSize = receiveSize;
        return iop.sif.serveGuestRpc(call, iop);
    }
    // Lays out the 24-byte request in EE memory: board address in word 2, the value that selects
    // who answers in word 3, data buffer in word 4 and byte count in word 5. Words 0 and 1 are
    // filler.
    void boardRequest(uint32_t boardAddress, uint32_t one, uint32_t buffer, uint32_t bytes) {
        const uint32_t request[6] = {0x77, 0x77, boardAddress, one, buffer, bytes};
        std::memcpy(host.ee.data() + kSend, request, sizeof request);
    }
    uint32_t serverCalls() { return word(0x8000); }
};

TEST_F(IopGuestRpcTest, BoardMemoryIsReadAndWrittenWithoutGuestCode) {
    const uint8_t written[4] = {1, 2, 3, 4};
    // Requests name board memory from 0x40000000 up, so 0x40001000 is offset 0x1000 here. The four
    // bytes written at 0x1080 must therefore arrive at kEeData + 0x80 to + 0x83.
    ASSERT_TRUE(iop.bus.writeBoardMemory(0x1000 + 0x80, written, 4));
    // The EE buffer starts as 0xEE, so zeros found there later must come from the read.
    std::memset(host.ee.data() + kEeData, 0xEE, 0x100);
    boardRequest(0x4000'1000, 1, kEeData, 0x100);
    // Function 2 reads board memory and function 3 writes it. The reply's four words are a status,
    // the byte count, the board address and word 3 of the request.
    const IopRpcResult result = serve(2, 24, 16);
    EXPECT_EQ(result.handled, 1);
    EXPECT_EQ(result.replyAddress, kReceive);
    EXPECT_EQ(result.servedOnIop, 1u);
    EXPECT_EQ(serverCalls(), 0u) << "no guest code ran";
    EXPECT_EQ(host.eeWord(kReceive), 0u);
    EXPECT_EQ(host.eeWord(kReceive + 4), 0x100u);
    EXPECT_EQ(host.eeWord(kReceive + 8), 0x4000'1000u);
    EXPECT_EQ(host.eeWord(kReceive + 12), 1u);
    EXPECT_EQ(host.ee[kEeData], 0) << "never written: zero";
    EXPECT_EQ(host.ee[kEeData + 0x83], 4);

    // A write from IOP RAM (bit 0 of the buffer word), then its read back into IOP RAM.
    iop.bus.writeBlock(0xE800, "board!", 6);
    boardRequest(0x4000'2000, 1, 0xE800 | 1, 6);
    serve(3, 24, 16);
    boardRequest(0x4000'2000, 1, 0xE900 | 1, 6);
    serve(2, 24, 16);
    EXPECT_EQ(iop.bus.readGuestString(0xE900, 6), "board!");
    EXPECT_TRUE(iop.bus.isWritten(0xE900, 6));

    // 0x48000000 - 0x40000000 is 128 MiB, the first offset that does not exist.
    boardRequest(0x4800'0000, 1, kEeData, 4);
    serve(2, 24, 16);
    EXPECT_EQ(host.eeWord(kReceive), 14u) << "past the 128 MiB of board memory";
    EXPECT_EQ(static_cast<int32_t>(host.eeWord(kReceive + 4)), -14);
    EXPECT_EQ(serverCalls(), 0u);

    boardRequest(0x4000'1000, 0, kEeData, 4);
    // This must come after boardRequest, which puts 0x77 in the same word; the guest server would
    // then take 0x77 as its reply address.
    host.setEeWord(kSend, 0);  // the guest server's reply: its buffer
    serve(2, 24, 16);
    EXPECT_EQ(serverCalls(), 1u) << "word 3 is not 1: the guest server answers";
}

TEST_F(IopGuestRpcTest, GuestRepliesAreCopiedWithinIopRamAndZeroFilledPastIt) {
    // This id is not the board's, so the request goes straight to the guest function.
    iop.sif.rpcServers[0x1234] = {.sid = 0x1234, .function = libraryCase("reply_from_send"), .buffer = kServerBuffer};
    IopRpcCall call;
    call.sid = 0x1234;
    call.rpcNumber = 5;
    call.sendBuffer = kSend;
    call.receiveBuffer = kReceive;
    call.sendSize = 4;

    // Eight bytes of IOP RAM remain from 0x1FFFF8, so a 16-byte reply is half copied and half
    // zeros.
    host.setEeWord(kSend, 0x1F'FFF8);
    iop.bus.write32(0x1F'FFF8, 0x1111'1111);
    iop.bus.write32(0x1F'FFFC, 0x2222'2222);
    // The fill covers 32 bytes, twice the reply, so a copy that goes on too long is seen at offset
    // 16.
    std::memset(host.ee.data() + kReceive, 0xEE, 32);
    call.receiveSize = 16;
    const IopRpcResult result = iop.sif.serveGuestRpc(call, iop);
    EXPECT_EQ(result.handled, 1);
    EXPECT_EQ(result.signalIfNoWait, 1);
    EXPECT_EQ(result.signalAlways, 1);
    EXPECT_EQ(result.skipEndFunction, 0u);
    EXPECT_EQ(word(kServerBuffer), 0x1F'FFF8u) << "the send data reached the server buffer";
    EXPECT_EQ(host.eeWord(kReceive + 4), 0x2222'2222u);
    EXPECT_EQ(host.eeWord(kReceive + 8), 0u) << "past the end of IOP RAM: zeros";
    EXPECT_EQ(host.eeWord(kReceive + 12), 0u);
    EXPECT_EQ(host.ee[kReceive + 16], 0xEE);

    // This reply address is the first one beyond IOP RAM. Unlike the case above, nothing is
    // written, not even zeros.
    host.setEeWord(kSend, 0x20'0000);
    std::memset(host.ee.data() + kReceive, 0xEE, 32);
    iop.sif.serveGuestRpc(call, iop);
    EXPECT_EQ(host.ee[kReceive], 0xEE) << "a reply above 0x1FFFFF is not copied";

    call.sid = 0x9999;
    EXPECT_EQ(iop.sif.serveGuestRpc(call, iop).handled, 0) << "no server";
}

// Adds a save file in a temporary folder to the RPC setup. A test names the file with useSaveFile
// first and then triggers saves with confirmedWrite.
struct SramSaveTest : IopGuestRpcTest {
    testing_support::TempDir dir;

    // The environment variable is set just while restoreSram runs, so the path must be taken over
    // there for later saves. Captured stderr keeps messages from the restore out of the texts the
    // tests compare. The assertion ends this helper, not the calling test.
    void useSaveFile(const std::filesystem::path& path) {
        ::setenv("ZOR7_ARCADE_SRAM", path.c_str(), 1);
        CaptureStderr();
        iop.bus.restoreSram();
        GetCapturedStderr();
        ::unsetenv("ZOR7_ARCADE_SRAM");
        ASSERT_TRUE(iop.bus.sramSavingAvailable());
    }
    // A guest-served board write whose reply word 0 is 0 (the server buffer's first word).
    std::string confirmedWrite() {
        // Word 3 is 0, so the guest server answers instead of the host. The 0 stored afterwards
        // makes the server buffer the reply, and its first word, also 0, is the status that
        // confirms the write.
        boardRequest(0x4000'0000, 0, 0, 0);
        host.setEeWord(kSend, 0);
        CaptureStderr();
        serve(3, 24, 16);
        return GetCapturedStderr();
    }
};

TEST_F(SramSaveTest, AConfirmedWriteSavesAChangedSramOnce) {
    // With a clean SRAM, a confirmed write must not even create the file.
    const std::filesystem::path save = dir / "arcade.sram";
    useSaveFile(save);
    EXPECT_EQ(confirmedWrite(), "") << "nothing changed yet";
    EXPECT_FALSE(std::filesystem::exists(save));

    // Contents and dirty flag are set by hand, because the guest function in this setup does not
    // change the SRAM.
    iop.bus.sram[300] = 0x5A;
    iop.bus.sramDirty = true;
    EXPECT_EQ(confirmedWrite(), "[ZOR7 SRAM] Saved arcade data to disk\n");
    EXPECT_FALSE(iop.bus.sramDirty);
    // The data goes through a .tmp file beside the save, which must be gone once the save is
    // complete.
    EXPECT_FALSE(std::filesystem::exists(dir / "arcade.sram.tmp"));
    std::ifstream saved(save, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // The save holds the whole SRAM, 0x8000 bytes, with byte 300 at file offset 300.
    ASSERT_EQ(bytes.size(), 0x8000u);
    EXPECT_EQ(bytes[300], 0x5A);
    EXPECT_EQ(confirmedWrite(), "") << "the same call again saves nothing";

    iop.bus.sramDirty = true;
    iop.bus.sram[301] = 1;
    // Word 3 is 1, so the host answers this write without the guest server. The flag stays set for
    // a later confirmed write.
    boardRequest(0x4000'0000, 1, kEeData, 4);
    CaptureStderr();
    serve(3, 24, 16);
    EXPECT_EQ(GetCapturedStderr(), "") << "a write answered on the host never saves";
    EXPECT_TRUE(iop.bus.sramDirty);
}

TEST_F(SramSaveTest, ASaveThatCannotReplaceTheFileWarnsAndStaysDirty) {
    const std::filesystem::path save = dir / "folder.sram";
    // A directory at the save path makes the final replacement fail even though the temporary file
    // can be written.
    std::filesystem::create_directory(save);
    useSaveFile(save);
    iop.bus.sramDirty = true;
    // The failure is reported in the host's log at level 2, not on stderr, where the success
    // message goes.
    EXPECT_EQ(confirmedWrite(), "");
    EXPECT_THAT(lines(), testing::Contains("[ZOR7 SRAM] Could not save arcade data to disk"));
    EXPECT_EQ(host.logLines.back().first, 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "folder.sram.tmp")) << "the temporary file is removed";
    EXPECT_TRUE(std::filesystem::is_directory(save));
    EXPECT_TRUE(iop.bus.sramDirty) << "the next confirmed write tries again";
}

}  // namespace
