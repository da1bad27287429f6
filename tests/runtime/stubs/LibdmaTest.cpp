// libdma on a runtime: channels named every way the SDK names them, what a send programs and logs, the sync
// bookkeeping, the controller's environment and the DMAC handler of a finished send.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "common/LogHistory.h"
#include "runtime/core/GuestModule.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/stubs/libdma.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/stubs/SdkRuntimeSupport.h"

namespace {

using namespace ps2_stubs;
using testing::HasSubstr;

// kChain holds the chain that the fixture's constructor writes, so a test can send it without
// building one. The other names are DMAC register addresses that reg() reads back.
constexpr uint32_t kChain = 0x2000, kGifBase = 0x1000'A000;
constexpr uint32_t kDCtrl = 0x1000'E000, kDPcr = 0x1000'E020, kDSqwc = 0x1000'E030, kDRbsk = 0x1000'E040,
                   kDRbor = 0x1000'E050, kDStadr = 0x1000'E060;

// libdmaState() outlives a test, so the constructor zeroes the send count and empties the
// pending-sync set before putting the chain down. Without that, sends of an earlier test would
// decide whether a later one still logs and whether its first sync reports busy.
class Libdma : public SdkRuntimeMachine {
protected:
    Libdma() {
        LibdmaState& state = libdmaState();
        state.sendLogCount = 0;
        state.syncPending.clear();
        putChain(kChain);
    }
    // The address table belongs to the process and not to the fixture, so functions planted by
    // setGuestFunction have to be taken out again, or the next test would find them.
    ~Libdma() override {
        for (uint32_t pc : m_guestFunctions) slotFor(pc) = nullptr;
    }

    // cnt(QWC 2) -> end(QWC 1): a GIF tag with one A+D write of FINISH, then an empty GIF tag.
    void putChain(uint32_t at) {
        // Five quadwords: the cnt tag, a GIF tag with NLOOP 1, EOP and the A+D descriptor 0xE, its
        // pair (value 0, address 0x61), the end tag, and a GIF tag with NLOOP 0 and EOP. The QWC
        // of both DMA tags must match the data behind them, since the walk finds the end tag two
        // quadwords after the cnt tag.
        const uint32_t tags[] = {0x1000'0002, 0, 0,           0, 0x8001, 0x1000'0000, 0xE,    0, 0, 0,
                                 0x61,        0, 0x7000'0001, 0, 0,      0,           0x8000, 0, 0, 0};
        put(at, tags, sizeof tags);
    }
    PS2Memory& memory() { return runtime->memory(); }
    uint32_t reg(uint32_t address) { return *memory().registerWord(address); }

    // The runtime log lines appended while f runs.
    template <typename F>
    std::vector<std::string> loggedBy(F f) {
        const auto before = logHistory().snapshot();
        // New lines are told from old ones by sequence number, not by position in the snapshot.
        // Standard output is captured over the same span and kept in m_stdout, so a test can also
        // compare the console with the history.
        const uint64_t last = before.empty() ? 0 : before.back().sequence;
        testing::internal::CaptureStdout();
        f();
        m_stdout = testing::internal::GetCapturedStdout();
        std::vector<std::string> lines;
        for (const LogHistoryEntry& e : logHistory().snapshot())
            if (e.sequence > last) lines.push_back(e.text);
        return lines;
    }

    void setGuestFunction(uint32_t pc, RecompiledFunction function) {
        slotFor(pc) = function;
        m_guestFunctions.push_back(pc);
    }
    // The table has one slot per 4-byte instruction, so pc maps to (pc - kGuestCodeStart) / 4.
    // Nothing checks the range: pc must lie in the guest code area. The const_cast is needed
    // because the accessor hands out a const table.
    static RecompiledFunction& slotFor(uint32_t pc) {
        auto& table = const_cast<AddressSlotTable&>(addressSlotTable());
        return table.slots[(pc - kGuestCodeStart) / 4];
    }

    std::string m_stdout;
    std::vector<uint32_t> m_guestFunctions;
};

TEST_F(Libdma, EveryDesignatorOfTheGifChannel) {
    constexpr uint32_t kRecordAtZero = 0x3000, kRecordAtFour = 0x3100;
    store(kRecordAtZero, kGifBase);
    // The first word of this record is left unwritten, so the channel base has to be found at
    // offset 4.
    store(kRecordAtFour + 4, kGifBase);
    struct Row {
        const char* why;
        uint32_t designator;
    };
    const Row rows[] = {{"index", 2},
                        {"base", kGifBase},
                        {"MADR of the block", 0x1000'A010},
                        {"record with the base first", kRecordAtZero},
                        {"record with the base second", kRecordAtFour}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // Drops what the previous row delivered; otherwise the packet count below would grow with
        // the rows.
        forgetMirrored();
        EXPECT_EQ(call(sceDmaGetChan, {r.designator}), static_cast<int32_t>(kGifBase));
        const auto lines = loggedBy([&] { EXPECT_EQ(call(sceDmaSend, {r.designator, kChain}), 0); });
        EXPECT_EQ(gifPackets().size(), 1u);  // the chain's data reached the GS front end
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines[0], HasSubstr("[sceDmaSend] ch=0x1000a000 "));
    }
}

TEST_F(Libdma, DesignatorsThatNameNoChannelWriteNothing) {
    // A full copy of the registers, compared after all the refused calls, catches a stray write to
    // a register that no expectation names.
    const auto registers = memory().registerFile;
    for (uint32_t designator : {11u, 0x5000u}) {  // 0x5000 points at zero words
        SCOPED_TRACE(designator);
        EXPECT_EQ(call(sceDmaGetChan, {designator}), 0);
        EXPECT_EQ(call(sceDmaSend, {designator, kChain}), -1);
        EXPECT_EQ(call(sceDmaSendN, {designator, kChain, 16}), -1);
        EXPECT_EQ(call(sceDmaRecvN, {designator, kChain, 16}), -1);
        EXPECT_EQ(call(sceDmaSync, {designator, 1}), -1);
    }
    // Channel 2 is a good designator, so this -1 comes from calling without a runtime.
    EXPECT_EQ(call(sceDmaSend, {2, kChain}, false), -1);
    EXPECT_EQ(memory().registerFile, registers);
    EXPECT_EQ(libdmaState().sendLogCount, 0u);
}

TEST_F(Libdma, ChainAddressesBecomeDmaAddresses) {
    const uint32_t end[] = {0x7000'0000, 0, 0x12, 0x34};  // end, QWC 0
    put(0x0010'1000, end, sizeof end);
    std::memcpy(memory().scratchpad + 0x1000, end, sizeof end);
    struct Row {
        uint32_t address, tadr;
    };
    // 0x80001000 has bit 31 set and an offset inside the scratchpad, so it becomes the
    // scratchpad's guest address 0x70001000. 0xA0101000 loses its segment bits and becomes
    // 0x00101000. The same end tag lies at both places, so the head line is identical for the
    // three rows.
    const Row rows[] = {{0x8000'1000, 0x7000'1000}, {0x0010'1000, 0x0010'1000}, {0xA010'1000, 0x0010'1000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        const auto lines = loggedBy([&] { call(sceDmaSend, {2, r.address}); });
        ASSERT_EQ(lines.size(), 2u);
        // CHCR keeps the tag bits the last walk left in its upper half.
        EXPECT_THAT(lines[0], HasSubstr(fmt::format("madr=0x0 qwc=0x0 tadr=0x{:x} chcr=0x", r.tadr)));
        // The low bits are DIR 1, chain mode 4 and STR 0x100, together 0x105.
        EXPECT_THAT(lines[0], testing::EndsWith("105\n"));
        EXPECT_EQ(lines[1], "[sceDmaSend:head] ch=0x1000a000 tagQwc=0x0 id=0x7 irq=0x0 addr=0x0 w2=0x12 w3=0x34\n");
        EXPECT_EQ(m_stdout, lines[0] + lines[1]);
    }
}

TEST_F(Libdma, SendNTakesLargeSizesAsBytes) {
    struct Row {
        uint32_t size, qwc;
    };
    // Up to 0xFFFF the size is taken as a quadword count. Above that it is divided by 16 and
    // capped: 0x20000 gives 0x2000, while 0x100000 gives 0x10000, which does not fit the 16-bit
    // QWC and becomes 0xFFFF.
    const Row rows[] = {{0, 0}, {0x10, 0x10}, {0xFFFF, 0xFFFF}, {0x20000, 0x2000}, {0x100000, 0xFFFF}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        const auto lines = loggedBy([&] { EXPECT_EQ(call(sceDmaSendN, {0, 0x0010'0000, r.size}), 0); });
        ASSERT_EQ(lines.size(), 1u);  // no head line for a normal transfer
        EXPECT_EQ(lines[0], fmt::format("[sceDmaSend] ch=0x10008000 madr=0x100000 qwc=0x{:x} tadr=0x100000 "
                                        "chcr=0x101\n",
                                        r.qwc));
    }
}

// A send finishes inside the call here, so the channel alone would never look busy to a poll. The
// pending set supplies one busy answer per transfer, and the first sync on that channel uses it
// up, whatever its mode.
TEST_F(Libdma, SyncReportsEachTransferBusyOnce) {
    call(sceDmaSend, {2, kChain});
    EXPECT_EQ(call(sceDmaSync, {2, 1}), 1);
    EXPECT_EQ(call(sceDmaSync, {2, 1}), 0);  // then what the channel does: finished

    call(sceDmaSend, {2, kChain});
    EXPECT_EQ(call(sceDmaSync, {2, 0}), 0);  // a mode-0 sync never waits, and takes the busy report
    EXPECT_EQ(call(sceDmaSync, {2, 1}), 0);

    call(sceDmaRecvN, {2, 0x0010'0000, 0});
    // The transfer was started by index 2 and is asked for by base address; both lead to the same
    // pending entry.
    EXPECT_EQ(call(sceDmaSync, {kGifBase, 1}), 1);
    EXPECT_EQ(call(sceDmaSync, {0, 1}), 0);  // another channel knows nothing of it
}

TEST_F(Libdma, OnlyTheFirst64SendsAreLogged) {
    // Starting at 63 leaves room for one more line: the next send is the 64th and logs, the one
    // after it stays silent in both the history and the console.
    libdmaState().sendLogCount = 63;
    EXPECT_EQ(loggedBy([&] { call(sceDmaSendN, {0, 0x0010'0000, 1}); }).size(), 1u);
    EXPECT_FALSE(m_stdout.empty());
    EXPECT_TRUE(loggedBy([&] { call(sceDmaSendN, {0, 0x0010'0000, 1}); }).empty());
    EXPECT_EQ(m_stdout, "");
    EXPECT_EQ(call(sceDmaSync, {0, 1}), 1);  // still counted for the sync
}

TEST_F(Libdma, PutEnvChecksEveryFieldBeforeWriting) {
    constexpr uint32_t kEnv = 0x4000;
    memory().writeIORegister(kDCtrl, 1);
    struct Row {
        uint8_t fields[4];
        int32_t result;
    };
    // One field per row is out of range, and the result gives its position, -1 for the first to -4
    // for the fourth. D_CTRL was set to 1 beforehand, so a partial write would show.
    const Row rows[] = {{{10, 0, 0, 0}, -1}, {{0, 10, 0, 0}, -2}, {{0, 0, 10, 0}, -3}, {{0, 0, 0, 7}, -4}};
    for (const Row& r : rows) {
        put(kEnv, r.fields, 4);
        EXPECT_EQ(call(sceDmaPutEnv, {kEnv}), r.result);
        EXPECT_EQ(reg(kDCtrl), 1u);
    }

    const uint8_t env[20] = {5, 1, 2, 2, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0, 0x44, 0, 0, 0};
    put(kEnv, env, sizeof env);
    EXPECT_EQ(call(sceDmaPutEnv, {kEnv}), 0);
    // 0x15F is DMAE 1, RELE 2, MFD 3 at bit 2, STS 1 at bit 4, STD 1 at bit 6 and RCYC 1 at bit 8.
    // The environment names channels (5, 1 and 2), which are translated to these codes; release
    // cycle 2 is stored as 1, and 3 further down as 2, giving 0x25F.
    EXPECT_EQ(reg(kDCtrl), 0x15Fu);
    EXPECT_EQ(reg(kDPcr), 0x11u);
    EXPECT_EQ(reg(kDSqwc), 0x22u);
    EXPECT_EQ(reg(kDRbor), 0x33u);
    EXPECT_EQ(reg(kDRbsk), 0x44u);
    // The environment comes back byte for byte with its channel numbers, not the codes held in
    // D_CTRL.
    EXPECT_EQ(call(sceDmaGetEnv, {0x4100}), 0x4100);
    EXPECT_EQ(std::memcmp(rdram + 0x4100, env, sizeof env), 0);

    // A release cycle of 0 turns RELE off and keeps the cycle bits.
    const uint8_t cycle3[4] = {5, 1, 2, 3};
    put(kEnv, cycle3, sizeof cycle3);
    EXPECT_EQ(call(sceDmaPutEnv, {kEnv}), 0);
    EXPECT_EQ(reg(kDCtrl), 0x25Fu);
    const uint8_t off[20] = {};
    put(kEnv, off, sizeof off);
    EXPECT_EQ(call(sceDmaPutEnv, {kEnv}), 0);
    EXPECT_EQ(reg(kDCtrl), 0x201u);

    EXPECT_EQ(call(sceDmaReset, {0}), 0);
    EXPECT_EQ(reg(kDCtrl), 1u);
    EXPECT_EQ(reg(kDPcr), 0u);
    EXPECT_EQ(call(sceDmaGetEnv, {0x4100}), 0x4100);
    // The byte held 5 from the earlier sceDmaGetEnv, so a zero shows that the reset cleared the
    // remembered environment as well as the registers.
    EXPECT_EQ(rdram[0x4100], 0);
}

TEST_F(Libdma, PutStallAddrMinusOneOnlyReads) {
    memory().writeIORegister(kDStadr, 0x1234);
    const auto registers = memory().registerFile;
    // Both forms return the previous stall address; 0xFFFFFFFF, which is -1, leaves the register
    // as it was.
    EXPECT_EQ(call(sceDmaPutStallAddr, {0xFFFF'FFFF}), 0x1234);
    EXPECT_EQ(memory().registerFile, registers);
    EXPECT_EQ(call(sceDmaPutStallAddr, {0x5678}), 0x1234);
    EXPECT_EQ(reg(kDStadr), 0x5678u);
    EXPECT_EQ(call(sceDmaPutStallAddr, {0x5678}, false), 0);
}

TEST_F(Libdma, AFinishedGifSendQueuesTheDmacHandler) {
    constexpr uint32_t kHandler = 0x0030'0000;
    setGuestFunction(kHandler, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    EXPECT_GE(call(ps2_syscalls::AddDmacHandler, {2, kHandler, 0, 0x77}), 1);
    call(ps2_syscalls::EnableDmac, {2});
    EXPECT_EQ(call(sceDmaSend, {2, kChain}), 0);
    // The handler is queued for the scheduler, not run inside the send, so the test inspects the
    // waiting invocation: a0 carries the channel and a1 the argument given at registration.
    const auto& queued = EeSchedulerAccess(*runtime->scheduler()).pendingInvocations;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front().context.pc, kHandler);
    EXPECT_EQ(queued.front().context.gpr[4].s64[0], 2);
    EXPECT_EQ(queued.front().context.gpr[5].u32[0], 0x77u);
}

}  // namespace
