/*
 * Checks the adapter that connects the IOP side to EE memory, IOP RAM, host files, the memory card
 * and the game's scheduler, along with a decoder for sound requests. The decoder runs from a table
 * of raw send buffers; the other tests use the adapter of the fixture's runtime, so its effects
 * show up in that runtime's RDRAM, bus and scheduler. In threaded mode a posted command waits in a
 * queue, wakes the game thread through the mailbox, and becomes a pending invocation when
 * drainSifCommands runs.
 */
#include "runtime/kernel/PS2IopHostAdapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/iop/IopSystem.h"
#include "runtime/stubs/SdkServices.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/kernel/SifTestSupport.h"

namespace {

using testing::EndsWith;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The buffer has exactly the given size and starts as zeros. A word that does not fit whole is
// dropped with those after it: six words into 20 bytes keep the first five.
std::vector<uint8_t> wordsOf(std::initializer_list<uint32_t> words, size_t bytes) {
    std::vector<uint8_t> out(bytes, 0);
    size_t at = 0;
    for (const uint32_t word : words) {
        if (at + 4 > bytes) break;
        std::memcpy(out.data() + at, &word, 4);
        at += 4;
    }
    return out;
}

// The sample, voice and pitch are compared only when plays is true; rows that expect a refusal
// fill them with unused zeros.
struct SdRemoteCase {
    const char* why;
    uint32_t sid;
    uint32_t function;
    std::vector<uint8_t> send;
    bool plays;
    uint32_t sample;
    uint32_t voice;
    float pitch;
};

constexpr uint32_t kLibSd = 0x8000'0701;
constexpr uint32_t kDefaultSample = 0x7'7700;
constexpr uint32_t kNoVoice = 0xFFFF'FFFF;

// Word 1 is tried as the voice before word 0: {5, 7} gives 7, but {5, 30} falls back to 5. Sample
// words are tried in order, so 0x0FFF and 0x0200'0000 are passed over for 0x3000. A zero halfword
// at byte 8 leaves the pitch at 1.0.
TEST(SdRemotePlayRequest, FindsVoiceSampleAndPitchInTheSendBuffer) {
    const SdRemoteCase cases[] = {
        {"word 1 is no voice, word 0 is", kLibSd, 0x8010, wordsOf({5, 30}, 20), true, kDefaultSample, 5, 1.0f},
        {"word 1 names the voice", kLibSd, 0x8010, wordsOf({5, 7}, 20), true, kDefaultSample, 7, 1.0f},
        {"neither word is a voice", kLibSd, 0x8010, wordsOf({24, 30}, 20), true, kDefaultSample, kNoVoice, 1.0f},
        {"the first sample word in range", kLibSd, 0x8150, wordsOf({0, 0, 0, 0x0FFF, 0x0200'0000, 0x3000}, 24), true,
         0x3000, 0, 1.0f},
        {"a sample word past the buffer is not read", kLibSd, 0x8010, wordsOf({0, 0, 0, 0x0FFF, 0, 0x3000}, 20), true,
         kDefaultSample, 0, 1.0f},
        {"the halfword at byte 8 sets the pitch", kLibSd, 0x8010, wordsOf({0, 0, 0x800}, 20), true, kDefaultSample, 0,
         2.0f},
        {"a buffer under 20 bytes", kLibSd, 0x8010, wordsOf({5}, 16), false, 0, 0, 0},
        {"another function", kLibSd, 0x8200, wordsOf({5}, 20), false, 0, 0, 0},
        {"another sid", 0x8000'0700, 0x8010, wordsOf({5}, 20), false, 0, 0, 0},
    };
    for (const SdRemoteCase& c : cases) {
        SCOPED_TRACE(c.why);
        const auto play = sdRemotePlayRequest(c.sid, c.function, c.send, kDefaultSample);
        ASSERT_EQ(play.has_value(), c.plays);
        if (!play) continue;
        EXPECT_EQ(play->sampleAddress, c.sample);
        EXPECT_EQ(play->voice, c.voice);
        EXPECT_FLOAT_EQ(play->pitch, c.pitch);
    }
}

class IopHostAdapter : public SifRuntimeFixture {
protected:
    PS2IopHostAdapter& adapter() { return *runtime->iopHostAdapter(); }
};

// Several windows reduce to an offset within the 32 MiB RDRAM: 0x8000'1000, 0x2000'1000 and the
// mirror at 0x0200'1000 all give 0x1000. The rows at 0x4000'1000 and 0xC000'1000 succeed with
// offset 0, so success does not imply that the low bits were kept.
TEST_F(IopHostAdapter, TranslatesEeAddressesButNotTheScratchpad) {
    struct Row {
        uint32_t address;
        bool ok;
        uint32_t offset;
    };
    const Row rows[] = {{0x7000'0010, false, 0},     {0xF000'0010, false, 0},     {0x8000'1000, true, 0x1000},
                        {0x0200'1000, true, 0x1000}, {0x2000'1000, true, 0x1000}, {0xA100'0000, true, 0x100'0000},
                        {0x4000'1000, true, 0},      {0xC000'1000, true, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        // No row expects this value, so a refusal has to write 0 instead of leaving the output
        // alone.
        uint32_t offset = 0xDEAD;
        EXPECT_EQ(adapter().translateEeAddress(row.address, offset), row.ok);
        EXPECT_EQ(offset, row.offset);
    }
}

// Sixteen bytes from 0x01FF'FFF0 end exactly at 0x0200'0000, the end of RDRAM, so a 17th does not
// fit. From 0xFFFF'FFF0, 0x20 bytes would wrap to 0x10. A zero length still maps.
TEST_F(IopHostAdapter, EeRangesMustBeContiguousInHostMemory) {
    uint8_t* host = nullptr;
    EXPECT_TRUE(adapter().mapEeRange(0x8000'1000, 16, host));
    EXPECT_EQ(host, rdram + 0x1000);
    EXPECT_TRUE(adapter().mapEeRange(0x01FF'FFF0, 16, host));
    EXPECT_FALSE(adapter().mapEeRange(0x01FF'FFF0, 17, host)) << "runs into the RDRAM mirror";
    EXPECT_FALSE(adapter().mapEeRange(0xFFFF'FFF0, 0x20, host)) << "passes the end of the address space";
    EXPECT_TRUE(adapter().mapEeRange(0x100, 0, host));

    uint8_t other[64] = {};
    {
        // The binding ends with the returned object, hence the braces. While it lasts, address
        // 0x10 is byte 0x10 of this 64-byte array, so the accesses at 0x5000 below must come after
        // the scope closes.
        const auto binding = adapter().bindEeCaller(&ctx, other);
        EXPECT_TRUE(adapter().mapEeRange(0x10, 4, host));
        EXPECT_EQ(host, other + 0x10) << "the bound caller's memory";
    }
    {
        const auto binding = adapter().bindEeCaller(&ctx, nullptr);
        EXPECT_FALSE(adapter().mapEeRange(0x10, 4, host)) << "a binding without memory maps nothing";
    }

    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_TRUE(adapter().writeEeMemory(0x5000, bytes, 3));
    uint8_t back[3] = {};
    EXPECT_TRUE(adapter().readEeMemory(0x8000'5000, back, 3));
    EXPECT_EQ(back[2], 3u);
    EXPECT_FALSE(adapter().readEeMemory(0x5000, nullptr, 3));
    EXPECT_TRUE(adapter().zeroEeMemory(0x5000, 3));
    EXPECT_EQ(rdram[0x5001], 0u);
}

// The packed size caps the write in whole words: 10 bytes hold two, so the third and fourth values
// are dropped, and the call still succeeds. Address 0, a size below one word and a range that
// wraps past 0xFFFF'FFFF are refused.
TEST_F(IopHostAdapter, WritesWholeWordsIntoTheReceiveBuffer) {
    EXPECT_TRUE(adapter().writeEeWords(orun::iop::packEeBuffer(0x6000, 10), {0x310, 0x310, 0x310, 0x310}));
    EXPECT_EQ(word(0x6000), 0x310u);
    EXPECT_EQ(word(0x6004), 0x310u);
    EXPECT_EQ(word(0x6008), 0u) << "two whole words fit";
    EXPECT_FALSE(adapter().writeEeWords(orun::iop::packEeBuffer(0, 16), {1}));
    EXPECT_FALSE(adapter().writeEeWords(orun::iop::packEeBuffer(0x6000, 3), {1}));
    EXPECT_FALSE(adapter().writeEeWords(orun::iop::packEeBuffer(0xFFFF'FFFC, 8), {1, 2}));
}

// Argument 1 draws from 1024 slots of 64 bytes starting at 0x01F0'0000, then reuses the first, so
// a scratch address holds its data only until the slots come round again. Arguments 2 and 0 share
// a second run of slots, 0x80 apart.
TEST_F(IopHostAdapter, ScratchSlotsRotateAndAreCleared) {
    // The cursors belong to the class and not to one adapter, so requests made by earlier tests
    // would shift the addresses expected here.
    PS2IopHostAdapter::resetEeScratchCursors();
    std::memset(rdram + 0x01F0'0000, 0xAB, 64);
    EXPECT_EQ(adapter().allocEeScratch(1), 0x01F0'0000u);
    EXPECT_EQ(rdram[0x01F0'003F], 0u);
    for (int i = 1; i < 1024; ++i) adapter().allocEeScratch(1);
    EXPECT_EQ(adapter().allocEeScratch(1), 0x01F0'0000u) << "the 1025th request";
    EXPECT_EQ(adapter().allocEeScratch(2), 0x01F1'0000u);
    EXPECT_EQ(adapter().allocEeScratch(0), 0x01F1'0080u);
}

TEST_F(IopHostAdapter, IopMemoryWindows) {
    uint32_t offset = 7;
    EXPECT_TRUE(adapter().translateIopAddress(0xA000'1000, offset));
    EXPECT_EQ(offset, 0x1000u);
    EXPECT_FALSE(adapter().translateIopAddress(0x0020'0000, offset));
    EXPECT_EQ(offset, 0u);
    EXPECT_FALSE(adapter().translateIopAddress(0x9000'0000, offset));

    orun::iop::detail::IopBus& bus = runtime->iopSystem()->bus();
    bus.write32(0x1000, 0xFFFF'FFFF);
    // Zeroing also marks the bytes as written on the bus: 0x1004 was not stored to before, yet it
    // counts as written afterwards.
    EXPECT_TRUE(adapter().zeroIopMemory(0x8000'1000, 8));
    EXPECT_EQ(bus.read32(0x1000), 0u);
    EXPECT_TRUE(bus.isWritten(0x1004, 4));
    EXPECT_FALSE(adapter().zeroIopMemory(0x801F'FFF0, 0x20)) << "past the end of IOP RAM";
}

// Packets of 16 and 112 bytes are taken, while 15, 113 and a null pointer are refused without
// waking anyone. The handlers need guest code behind their address, or the drain would have
// nothing to queue.
TEST_F(IopHostAdapter, ThreadedSifCommandsQueueWithOneWakeUpPerBatch) {
    constexpr uint32_t kHandler = 0x0020'0000;
    setGuestFunction(kHandler, [](uint8_t*, R5900Context*, PS2Runtime*) {});
    call(ps2_stubs::sceSifAddCmdHandler, 0x8000'0010, kHandler, 0);
    call(ps2_stubs::sceSifAddCmdHandler, 0x8000'0011, kHandler, 0);
    EeScheduler& scheduler = *runtime->scheduler();
    const size_t invocationsBefore = inside(scheduler).pendingInvocations.size();
    adapter().threaded = true;

    const std::vector<uint8_t> packet(113, 0);
    EXPECT_FALSE(adapter().postSifCommand(0x8000'0010, packet.data(), 15));
    EXPECT_FALSE(adapter().postSifCommand(0x8000'0010, packet.data(), 113));
    EXPECT_FALSE(adapter().postSifCommand(0x8000'0010, nullptr, 16));
    EXPECT_TRUE(inside(scheduler).mailbox.empty());
    EXPECT_TRUE(adapter().postSifCommand(0x8000'0011, packet.data(), 16));
    EXPECT_TRUE(adapter().postSifCommand(0x8000'0010, packet.data(), 112));
    ASSERT_EQ(inside(scheduler).mailbox.size(), 1u) << "two posts before a drain wake the game thread once";
    EXPECT_EQ(inside(scheduler).mailbox.front().type, EeSchedulerEvent::Type::TaggedWake);
    EXPECT_EQ(static_cast<uint32_t>(inside(scheduler).mailbox.front().payload), kMailboxTagIop);
    EXPECT_EQ(inside(scheduler).mailbox.front().value, 0u);
    EXPECT_EQ(inside(scheduler).pendingInvocations.size(), invocationsBefore) << "nothing runs before the drain";

    adapter().drainSifCommands();
    ASSERT_EQ(inside(scheduler).pendingInvocations.size(), invocationsBefore + 2);
    EXPECT_EQ(inside(scheduler).pendingInvocations[invocationsBefore].tag, 0x8000'0011u) << "in posting order";
    EXPECT_EQ(inside(scheduler).pendingInvocations[invocationsBefore + 1].tag, 0x8000'0010u);

    // Nothing here removes the first wake-up, so the mailbox grows to 2. The drain is what starts
    // a new batch, not the reading of the mailbox.
    EXPECT_TRUE(adapter().postSifCommand(0x8000'0010, packet.data(), 16));
    EXPECT_EQ(inside(scheduler).mailbox.size(), 2u) << "a new batch wakes it again";
}

TEST_F(IopHostAdapter, LogLinesCarryTheirLevelsPrefix) {
    CaptureStderr();
    adapter().log(0, "zero");
    adapter().log(1, "info");
    adapter().log(2, "warn");
    adapter().log(3, "err");
    adapter().log(9, "other");
    EXPECT_EQ(GetCapturedStderr(),
              "[orunIOP] zero\n[orunIOP] info\n[orunIOP:warning] warn\n[orunIOP:error] err\n[orunIOP] other\n");
}

// Handle 0 means that the open failed, and opening one path twice gives two handles. Each read
// carries its own offset: 16 bytes asked for at offset 4 of 10 succeed with a count of 6.
TEST_F(IopHostAdapter, HostFilesAreReadByHandle) {
    const std::string path = dir.write("host/data.bin", "0123456789").string();
    EXPECT_EQ(adapter().openHostFile(""), 0u);
    EXPECT_EQ(adapter().openHostFile((dir / "host/missing.bin").string()), 0u);
    const uint64_t handle = adapter().openHostFile(path);
    ASSERT_NE(handle, 0u);
    EXPECT_NE(adapter().openHostFile(path), handle);

    uint64_t size = 0;
    EXPECT_TRUE(adapter().hostFileSize(handle, size));
    EXPECT_EQ(size, 10u);
    char buffer[16] = {};
    size_t read = 99;
    EXPECT_TRUE(adapter().readHostFile(handle, 4, buffer, sizeof buffer, read)) << "a short read at the end is fine";
    EXPECT_EQ(read, 6u);
    EXPECT_EQ(std::string(buffer, read), "456789");
    EXPECT_TRUE(adapter().readHostFile(handle, 2, nullptr, 0, read));
    EXPECT_FALSE(adapter().readHostFile(handle, 0, nullptr, 4, read));
    EXPECT_FALSE(adapter().readHostFile(handle, uint64_t{std::numeric_limits<int64_t>::max()} + 1, buffer, 4, read));
    EXPECT_EQ(read, 0u);

    adapter().closeHostFile(handle);
    adapter().closeHostFile(handle);  // unknown now: ignored
    EXPECT_FALSE(adapter().hostFileSize(handle, size));
    EXPECT_FALSE(adapter().readHostFile(handle, 0, buffer, 4, read));
}

TEST_F(IopHostAdapter, ModulePathsResolveBelowTheHostFoldersOrToTheDaemonOverride) {
    EXPECT_THAT(adapter().resolveModulePath("host:MODULES/A.IRX"), EndsWith("host/MODULES/A.IRX"));
    EXPECT_EQ(adapter().resolveModulePath("host:../outside.irx"), "");
    setenv("ZOR7_DAEMON_IRX", "/opt/daemon.irx", 1);
    EXPECT_EQ(adapter().resolveModulePath("rom0:DAEMON"), "/opt/daemon.irx");
    EXPECT_EQ(adapter().resolveModulePath("rom0:daemon"), "") << "the override is for the exact name";
    // The environment is shared by the whole process, so the override would leak into later tests.
    // The checks above use EXPECT, which lets a failing test still reach this line.
    unsetenv("ZOR7_DAEMON_IRX");
}

// Request numbers and recorded command ids are separate numberings: request 7 is recorded as
// command 10, while request 2 is recorded as 2. Numbers outside the known requests, here -1 and
// 15, answer -1.
TEST_F(IopHostAdapter, MemoryCardRequestsRunTheCallAndAnswerItsRecordedResult) {
    EXPECT_EQ(adapter().runMcCommand({15, {}}), -1);
    EXPECT_EQ(adapter().runMcCommand({-1, {}}), -1);
    EXPECT_EQ(adapter().runMcCommand({2, {0, 0, 0x1000, 1, 0}}), -5) << "an empty path names the card's root";
    EXPECT_EQ(ps2_stubs::snapshotMemoryCardState().lastCommand, 2);
    EXPECT_EQ(adapter().runMcCommand({7, {}}), -4) << "descriptor 0 is not open";
    EXPECT_EQ(ps2_stubs::snapshotMemoryCardState().lastCommand, 10) << "sceMcFlush's command id";
    EXPECT_EQ(adapter().runMcCommand({1, {2, 0, 0, 0, 0}}), -4) << "port 2";
}

TEST_F(IopHostAdapter, RunsNoEeCodeForTheIop) {
    int32_t result = 5;
    EXPECT_FALSE(adapter().callRecompiledFunction(0x20'0000, 1, 2, 3, 4, 5, result));
    EXPECT_EQ(result, 0);
}

}  // namespace
