// libmpeg on a runtime: records, the demultiplexer's packets as queued stream callbacks (checked against ffmpeg's
// own demultiplexer), the end of a movie with its CD stream, black pictures, and the IPU set-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/GuestModule.h"
#include "runtime/ee/IpuTables.h"
#include "runtime/kernel/EeScheduler.h"
#include "tests/runtime/kernel/EeSchedulerAccess.h"
#include "tests/runtime/stubs/CdvdTestSupport.h"
#include "tests/runtime/stubs/SdkRuntimeSupport.h"
#include "tests/support/RunProcess.h"

namespace fs = std::filesystem;
using namespace ps2_stubs;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Drives the libmpeg services against a real scheduler and checks what they leave in guest memory
// and in the scheduler's queue. Bytes go in through the demultiplexer, which queues a guest call
// per registered callback instead of running it, and the fixture reads those frames back as plain
// records to compare. Blocking calls run on guest thread 1 and are finished by hand, by running
// the continuation that a wake stored on the thread. Stream state is shared with the CD stream:
// its start reopens an ended movie, and the bytes it read decide when a movie is over. The
// parameterised part feeds whole ffmpeg-made streams in random pieces and compares the joined
// payloads with ffmpeg's own extraction.
constexpr uint32_t kRecord = 0x50000, kWork = 0x51000, kData = 0x60000, kPicture = 0x80000;
constexpr uint32_t kCallback = 0x0030'0000;

// One delivered callback as the guest would see it: the record it names and the event record in a1.
struct Delivery {
    uint32_t record;
    int32_t type;
    uint32_t address;
    uint32_t size;
    int64_t pts;
    uint32_t data;
    friend bool operator==(const Delivery&, const Delivery&) = default;
    // Prints four of the six fields: deliveries that differ just in record or data look alike in a
    // failure message, though the comparison tells them apart.
    friend std::ostream& operator<<(std::ostream& out, const Delivery& d) {
        return out << "{type " << d.type << " at 0x" << std::hex << d.address << " size 0x" << d.size << std::dec
                   << " pts " << d.pts << "}";
    }
};

// 00 00 01 id, length, and an MPEG-2 header with a time stamp, then the payload.
std::vector<uint8_t> pesPacket(uint8_t id, const std::vector<uint8_t>& payload, int64_t pts) {
    // The length field counts what follows it: three header bytes, five time stamp bytes and the
    // payload. With the six bytes before them the payload starts at offset 14, the number the
    // address checks below rely on. A 20-byte payload gives length 28 and a packet of 34 bytes.
    const size_t length = 3 + 5 + payload.size();
    std::vector<uint8_t> p = {0,    0,    1, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                              0x80, 0x80, 5};
    // The 33-bit time stamp is cut into 3, 15 and 15 bits, each group followed by a marker bit of
    // 1, and the first byte also carries the prefix 0010. For 90000 the five bytes are 21 00 05 BF
    // 21.
    p.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
    p.push_back(static_cast<uint8_t>(pts >> 22));
    p.push_back(static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1));
    p.push_back(static_cast<uint8_t>(pts >> 7));
    p.push_back(static_cast<uint8_t>(((pts << 1) & 0xFE) | 1));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Neighbouring bytes differ by 7 modulo 256, so two zeros never stand side by side and a payload
// cannot hold a 00 00 01 start code by accident. The seed makes the payloads of different packets
// differ.
std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
}

// A runtime with a scheduler whose guest callbacks are never run: tests look at the queued frames
// instead. Two contexts are in play, ctx for ordinary calls and the context of thread 1 for calls
// that block.
class Libmpeg : public SdkRuntimeMachine {
protected:
    Libmpeg() {
        // An empty function stands at the callback address, so the address names a function
        // although no guest code is loaded there.
        slotFor(kCallback) = [](uint8_t*, R5900Context*, PS2Runtime*) {};
        scheduler().enterKernel(ctx, rdram);
    }
    // The slot table is reached through a free function and not through this machine's runtime, so
    // the entry is taken out again before the next test.
    ~Libmpeg() override { slotFor(kCallback) = nullptr; }

    // The table has one slot for each 4-byte instruction, counted from kGuestCodeStart, hence the
    // division. It is handed out as const, and the cast is what lets the fixture write to it. The
    // address must not lie below kGuestCodeStart, or the unsigned subtraction wraps.
    static RecompiledFunction& slotFor(uint32_t pc) {
        auto& table = const_cast<AddressSlotTable&>(addressSlotTable());
        return table.slots[(pc - kGuestCodeStart) / 4];
    }
    EeScheduler& scheduler() { return *runtime->scheduler(); }
    EeThread& mainThread() { return *scheduler().findThread(1); }
    R5900Context& main() { return mainThread().context; }

    // The callback's data word is the fifth argument, which travels in register 8. It is set by
    // hand before the call, whose list fills the four registers before it, and comes back in
    // register 6 of the queued frame.
    void addStreamCallback(int32_t type, uint32_t data = 0) {
        ctx.gpr[8].u64[0] = data;
        call(sceMpegAddStrCallback, {kRecord, static_cast<uint32_t>(type), 0, kCallback});
    }
    // Answers the number of bytes taken, which the tests expect to be the whole size even when a
    // packet is still incomplete.
    int32_t demux(uint32_t address, uint32_t size) { return call(sceMpegDemuxPss, {kRecord, address, size}); }

    // The queued callback calls, in order; with take they leave the queue.
    std::vector<Delivery> deliveries(bool take = true) {
        // Each frame holds the registers the callback would start with: 4 is the libmpeg record, 5
        // the address of the event record, 6 the data word. The event itself lies in guest memory,
        // with the type at 0, the payload address at 8, the size at 12 and the 64-bit time stamp
        // at 16.
        std::deque<EeInvocationFrame>& queued = inside(scheduler()).pendingInvocations;
        std::vector<Delivery> out;
        for (const EeInvocationFrame& frame : queued) {
            EXPECT_EQ(frame.kind, EeInvocationFrame::Kind::SifCompletion);
            EXPECT_EQ(frame.context.pc, kCallback);
            EXPECT_EQ(frame.context.gpr[29].u64[0], 0u);
            EXPECT_EQ(frame.context.gpr[31].u64[0], 0u);
            const uint32_t event = frame.context.gpr[5].u32[0];
            int64_t pts;
            std::memcpy(&pts, rdram + event + 16, 8);
            out.push_back({frame.context.gpr[4].u32[0], static_cast<int32_t>(word(event)), word(event + 8),
                           word(event + 12), pts, frame.context.gpr[6].u32[0]});
        }
        // Emptying the queue makes the next call answer just what was queued since, which the
        // tests that feed several pieces depend on.
        if (take) queued.clear();
        return out;
    }

    // Calls a service that must block, on thread 1's own context, because that is the context its
    // continuation later writes the result to. Arguments start at register 4 and are sign-extended
    // to 64 bits, as the EE keeps 32-bit values. Blocking shows as a thrown EeDispatcherTransfer,
    // so the service does not return here.
    void onMainBlocking(RecompiledFunction service, std::initializer_list<uint32_t> args) {
        int n = 4;
        for (uint32_t a : args) main().gpr[n++].s64[0] = static_cast<int32_t>(a);
        EXPECT_THROW(service(rdram, &main(), runtime.get()), EeDispatcherTransfer);
        EXPECT_EQ(mainThread().wait.reason, EeWait::Reason::KeyedOnce);
    }
    // Runs thread 1's continuation after its wake, as the scheduler would.
    void resume() {
        EeThread& thread = mainThread();
        // The continuation is there only after a wake, so this also checks that the awaited event
        // has happened.
        ASSERT_TRUE(thread.resumeContinuation);
        EeSchedulerAccess s = inside(scheduler());
        // The wake put the thread in the ready queue. It leaves the queue and becomes the running,
        // current thread before its continuation runs, so that kernel code called from there finds
        // a consistent state.
        s.removeFromReadyQueue(thread);
        thread.status = EeThread::Status::Running;
        s.currentThreadId = 1;
        EeContinuation continuation = std::move(thread.resumeContinuation);
        // Cleared before the call and not after it, so a continuation that blocks again can store
        // a new one without losing it.
        thread.resumeContinuation = nullptr;
        continuation(thread.context);
    }

    DiscFolder folder;
};

// Creation rounds the work address up to a multiple of 4 and pays for the skipped bytes from the
// size. From kWork + 1 that costs 3 bytes, so 283 leaves 280, or 0x118, exactly the header.
TEST_F(Libmpeg, CreateNeedsTheWorkHeaderAfterAlignment) {
    // The result is the first address past the header, which the header also keeps at 0x114.
    EXPECT_EQ(call(sceMpegCreate, {kRecord, kWork + 1, 283}), static_cast<int32_t>(kWork + 4 + 0x118));
    EXPECT_EQ(word(kRecord + 0x40), kWork + 4);
    EXPECT_EQ(word(kWork + 4 + 0x10C), 0u);
    EXPECT_EQ(word(kWork + 4 + 0x114), kWork + 4 + 0x118);
    EXPECT_NE(word(kWork + 4 + 0x44), 0u);
    EXPECT_EQ(word(kWork + 4 + 0x1C), 0x1209F8u);
    // The record starts with all ones at 0x10 and zero at 0x20, two 64-bit fields.
    EXPECT_EQ(dword(kRecord + 0x10), ~0ull);
    EXPECT_EQ(dword(kRecord + 0x20), 0u);
    // These words lie at fixed addresses in the game's data and not in the record: creation also
    // leaves the record's address there.
    EXPECT_EQ(word(0x1717BC), kRecord);
    EXPECT_EQ(word(0x171820), 0x171BF0u);
    // Again three bytes go to alignment, and 279 remain, one short of the header, so creation
    // fails with 0.
    EXPECT_EQ(call(sceMpegCreate, {kRecord + 0x100, kWork + 0x1001, 282}), 0);

    // No record was created at this address, and the size queries still answer 320 by 240.
    EXPECT_EQ(call(sceMpegDispWidth, {0x0007'0000}), 320);
    EXPECT_EQ(call(sceMpegDispHeight, {0x0007'0000}), 240);
    EXPECT_EQ(call(sceMpegIsRefBuffEmpty, {kRecord}), 1);
    EXPECT_EQ(call(sceMpegIsEnd, {kRecord}), 0);
}

// The first 10 bytes end inside the time stamp, after its first byte. The second call brings the
// other 4 time stamp bytes and the 20 payload bytes, so the parser has to carry the header state
// over and the payload starts 4 bytes into the second buffer.
TEST_F(Libmpeg, APacketSplitAcrossCallsIsDeliveredOnceFromWhereItWasRead) {
    addStreamCallback(0, 0xABC);
    addStreamCallback(1);  // not for video
    const std::vector<uint8_t> packet = pesPacket(0xE0, bytesOf(20, 1), 90000);
    put(kData, packet.data(), 10);
    put(kData + 0x1000, packet.data() + 10, packet.size() - 10);
    EXPECT_EQ(demux(kData, 10), 10);
    EXPECT_TRUE(deliveries().empty());
    EXPECT_EQ(demux(kData + 0x1000, static_cast<uint32_t>(packet.size() - 10)),
              static_cast<int32_t>(packet.size() - 10));
    // The address points into the buffer that was fed, so a callback sees the payload where it was
    // read, with the time stamp put together from both calls.
    EXPECT_THAT(deliveries(), testing::ElementsAre(Delivery{kRecord, 0, kData + 0x1000 + 4, 20, 90000, 0xABC}));
}

// The callbacks are registered as 2 and then 1, yet the deliveries come as 1 and then 2: the order
// goes by type and not by registration. Both name the same 30 bytes, so a reader that joins
// payloads must take one type only.
TEST_F(Libmpeg, AudioPacketsGoToBothAudioCallbackTypes) {
    addStreamCallback(2);
    addStreamCallback(1);
    const std::vector<uint8_t> packet = pesPacket(0xC0, bytesOf(30, 2), 3003);
    put(kData, packet.data(), packet.size());
    demux(kData, static_cast<uint32_t>(packet.size()));
    const auto got = deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 1);
    EXPECT_EQ(got[1].type, 2);
    for (const Delivery& d : got) {
        EXPECT_EQ(d.address, kData + 14);
        EXPECT_EQ(d.size, 30u);
        EXPECT_EQ(d.pts, 3003);
    }
}

// The end code follows the first packet in the same buffer. That packet is still delivered, while
// a complete packet fed afterwards is taken in silence.
TEST_F(Libmpeg, ProgramEndEndsTheStreamUntilTheNextCdStream) {
    addStreamCallback(0);
    std::vector<uint8_t> bytes = pesPacket(0xE0, bytesOf(8, 3), 1);
    const uint8_t end[] = {0, 0, 1, 0xB9};
    bytes.insert(bytes.end(), std::begin(end), std::end(end));
    const std::vector<uint8_t> later = pesPacket(0xE0, bytesOf(8, 4), 2);
    put(kData, bytes.data(), bytes.size());
    put(kData + 0x1000, later.data(), later.size());
    demux(kData, static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(deliveries().size(), 1u);
    demux(kData + 0x1000, static_cast<uint32_t>(later.size()));
    EXPECT_TRUE(deliveries().empty());

    // The comma operator fixes the order: the file must be on the disc before its name can be
    // resolved to a sector number.
    const uint32_t lsn = (folder.writeFile("M.PSS", 2048), resolveDiscFile("M.PSS")->lsn);
    const uint8_t mode[4] = {};
    put(0x1500, mode, 4);
    // What the stream start prints is captured and dropped to keep the test output readable.
    CaptureStderr();
    call(sceCdStStart, {lsn, 0x1500});
    GetCapturedStderr();
    // The same bytes as before the restart are now delivered, which shows that the callback
    // registration outlived the ended stream.
    demux(kData + 0x1000, static_cast<uint32_t>(later.size()));
    EXPECT_EQ(deliveries().size(), 1u);
}

// Packets of 0x200 and 0x100 bytes start 0x100 bytes before the end of a 0x1000-byte ring. The
// first is cut in two by the ring's end, and the second lies whole at kRing + 0x100.
TEST_F(Libmpeg, TheRingDemultiplexerWrapsAtTheRingEnd) {
    addStreamCallback(0);
    constexpr uint32_t kRing = 0x90000, kRingSize = 0x1000;
    std::vector<uint8_t> bytes = pesPacket(0xE0, bytesOf(0x200 - 14, 5), 7);
    const std::vector<uint8_t> second = pesPacket(0xE0, bytesOf(0x100 - 14, 6), 8);
    bytes.insert(bytes.end(), second.begin(), second.end());
    put(kRing + 0xF00, bytes.data(), 0x100);
    put(kRing, bytes.data() + 0x100, 0x200);
    EXPECT_EQ(call(sceMpegDemuxPssRing, {kRecord, kRing + 0xF00, 0x300, kRing, kRingSize}), 0x300);
    const auto got = deliveries();
    ASSERT_EQ(got.size(), 2u);
    // The cut payload is still one delivery with its full size of 0x1F2. Counted straight on from
    // 0xF0E it would reach 0x1100, beyond the ring, so the callback has to wrap while it reads.
    EXPECT_EQ(got[0].address, kRing + 0xF00 + 14);
    EXPECT_EQ(got[0].size, 0x200u - 14);
    EXPECT_EQ(got[1].address, kRing + 0x100 + 14);
    EXPECT_EQ(got[1].pts, 8);
}

// A picture request blocks until the demultiplexer has been given as many bytes as the CD stream
// has read, here one sector of 2048 in two halves, and then hands out a black picture.
TEST_F(Libmpeg, GetPictureWaitsForTheEndOfTheInputThenLeavesBlack) {
    call(sceMpegCreate, {kRecord, kWork, 0x400});
    // A one-sector movie on the disc, read through the CD stream.
    const uint32_t lsn = (folder.writeFile("M.PSS", 2048), resolveDiscFile("M.PSS")->lsn);
    const uint8_t mode[4] = {};
    put(0x1500, mode, 4);
    CaptureStderr();
    call(sceCdStStart, {lsn, 0x1500});
    // The scheduler's clock moves on by one tick between the start of the stream and the read,
    // which then delivers its one sector.
    inside(scheduler()).tick += 1;
    EXPECT_EQ(call(sceCdStRead, {1, kData, 0, 0x1600}), 1);
    GetCapturedStderr();

    onMainBlocking(sceMpegGetPicture, {kRecord, kPicture, 320 * 240 * 4});
    EXPECT_EQ(demux(kData, 1024), 1024);  // half the streamed bytes: the movie goes on
    EXPECT_FALSE(mainThread().resumeContinuation);
    // The fill covers the picture and 64 bytes behind it. The picture must be overwritten
    // completely, and the bytes behind it must keep their 0x11.
    std::memset(rdram + kPicture, 0x11, 320 * 240 * 4 + 64);
    // This completes the 2048 streamed bytes, which ends the input and wakes thread 1. Without the
    // wake, resume() would find no continuation.
    EXPECT_EQ(demux(kData + 1024, 1024), 1024);
    resume();
    EXPECT_EQ(main().gpr[2].s64[0], 0);
    EXPECT_EQ(word(kRecord), 320u);
    EXPECT_EQ(word(kRecord + 4), 240u);
    // Black here means zero colour with 0x80 in the top byte, the alpha, and not an all-zero word.
    for (uint32_t i = 0; i < 320 * 240; ++i)
        if (word(kPicture + 4 * i) != 0x8000'0000u) FAIL() << "pixel " << i;
    EXPECT_EQ(word(kPicture + 320 * 240 * 4), 0x1111'1111u);
    // The record's word at 0x40 leads to the work header, which remembers the picture address with
    // bit 29 set, the uncached view of the same memory: 0x80000 becomes 0x20080000.
    EXPECT_EQ(word(word(kRecord + 0x40) + 0xD8), kPicture | 0x2000'0000);
    EXPECT_EQ(call(sceMpegIsEnd, {kRecord}), 1);
    EXPECT_EQ(call(sceMpegGetPicture, {kRecord, kPicture, 0}), 0);  // the input is over: no more waits
}

// A reset clears the picture fields but neither the decode mode nor the mark that the program end
// code has left.
TEST_F(Libmpeg, ResetKeepsAnEndedStreamEnded) {
    call(sceMpegCreate, {kRecord, kWork, 0x400});
    EXPECT_EQ(call(sceMpegSetDecodeMode, {kRecord, 3}), 0);
    const uint8_t end[] = {0, 0, 1, 0xB9};
    put(kData, end, sizeof end);
    demux(kData, sizeof end);
    // Non-zero values are planted first, since zeros found after the reset would otherwise prove
    // nothing.
    store<uint32_t>(kRecord, 0x1234);
    store<uint32_t>(0x171904, 0x5678);
    call(sceMpegReset, {kRecord});
    EXPECT_EQ(word(kRecord), 0u);
    EXPECT_EQ(word(0x171904), 0u);
    EXPECT_EQ(word(kWork + 0x80), 0xFFFF'FFFFu);
    EXPECT_EQ(call(sceMpegGetDecodeMode, {kRecord}), 3);
    EXPECT_TRUE(mpegState().streams.at(kRecord).ended);

    // The word at 0x171800 points to a buffer record and the next one is null. Clearing follows
    // the pointer, zeroes the field at 0x28 and passes over the null, and it works with record 0.
    store<uint32_t>(0x171ABC + 0x28, 0x99);
    store<uint32_t>(0x171800, 0x171ABC);
    store<uint32_t>(0x171804, 0);
    EXPECT_EQ(call(sceMpegClearRefBuff, {0}), 1);
    EXPECT_EQ(word(0x171ABC + 0x28), 0u);
}

// A deletion must not leave a thread asleep on a record that is gone: it wakes the waiter, whose
// picture call then returns -425. The record was never created, which neither call needs here.
TEST_F(Libmpeg, DeletingAWaitingRecordEndsItsWait) {
    onMainBlocking(sceMpegGetPicture, {kRecord, kPicture, 0});
    call(sceMpegDelete, {kRecord});
    resume();
    EXPECT_EQ(main().gpr[2].s64[0], -425);
}

TEST_F(Libmpeg, TheMissingDecoderIsReportedOnce) {
    // The flag lives in state shared by the records, so an earlier test may have set it. It is
    // cleared for the one report to appear here.
    mpegState().noDecoderReported = false;
    const uint8_t sequence[] = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0, 0, 1, 0xB7};
    put(kData, sequence, sizeof sequence);
    CaptureStderr();
    EXPECT_EQ(call(sceMpegAddBs, {kRecord, kData, sizeof sequence}), static_cast<int32_t>(sizeof sequence));
    // A second record gets no second line. The comparison below takes the whole captured text, so
    // a repeated or additional message fails the test.
    call(sceMpegAddBs, {kRecord + 0x100, kData, sizeof sequence});
    const std::string err = GetCapturedStderr();
    const std::string line = "[MPEG] runtime built without FFmpeg; MPEG video decode is disabled.\n";
    EXPECT_EQ(err, line);
}

struct ProgramStreamCase {
    const char* name;
    const char* videoCodec;
    const char* container;
    const char* videoFormat;
};

class LibmpegAgainstFfmpeg : public Libmpeg, public testing::WithParamInterface<ProgramStreamCase> {};

std::vector<uint8_t> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ffmpeg makes two seconds of video and tone in a program stream and then copies each elementary
// stream out without re-encoding. The joined payloads of our deliveries must match those copies
// byte for byte.
TEST_P(LibmpegAgainstFfmpeg, PayloadsEqualTheElementaryStreams) {
    const ProgramStreamCase& c = GetParam();
    const fs::path dir = folder.dir().path();
    const auto ffmpeg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {FFMPEG_BIN, "-nostdin", "-loglevel", "error", "-y"});
        const auto r = testing_support::runProcess(args, dir);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=30", "-f", "lavfi", "-i", "sine=f=440", "-t", "2", "-c:v",
            c.videoCodec, "-c:a", "mp2", "-f", c.container, "t.ps"});
    ffmpeg({"-i", "t.ps", "-map", "0:v", "-c", "copy", "-f", c.videoFormat, "v.es"});
    ffmpeg({"-i", "t.ps", "-map", "0:a", "-c", "copy", "-f", "mp2", "a.es"});
    const std::vector<uint8_t> stream = readAll(dir / "t.ps");
    // The stream is loaded at 16 MB, and the guest's 32 MB of memory leave just as much room above
    // it.
    ASSERT_LT(stream.size(), 0x0100'0000u);
    constexpr uint32_t kStream = 0x0100'0000;
    put(kStream, stream.data(), stream.size());

    for (int type : {0, 1, 2}) addStreamCallback(type);
    // A fixed seed makes the cuts the same in each run. Pieces are 1 to 5000 bytes long, so over
    // the stream they can fall in start codes, headers and payloads, and the last one is shortened
    // to what is left.
    std::mt19937 random(40);
    std::vector<Delivery> got;
    for (uint32_t fed = 0; fed < stream.size();) {
        const uint32_t piece = std::min<uint32_t>(static_cast<uint32_t>(stream.size()) - fed, 1 + random() % 5000);
        EXPECT_EQ(demux(kStream + fed, piece), static_cast<int32_t>(piece));
        fed += piece;
        const auto more = deliveries();
        got.insert(got.end(), more.begin(), more.end());
    }
    std::vector<uint8_t> video, audio;
    size_t audioEvents = 0, timedEvents = 0;
    for (const Delivery& d : got) {
        std::vector<uint8_t>& to = d.type == 0 ? video : audio;
        // Type 2 repeats the payloads of type 1. Its deliveries are counted but not joined, or the
        // audio would appear twice.
        if (d.type == 2) {
            ++timedEvents;
            continue;
        }
        audioEvents += d.type == 1;
        // The bytes can be collected this late because the addresses point into the loaded stream,
        // which stays in guest memory unchanged.
        to.insert(to.end(), rdram + d.address, rdram + d.address + d.size);
    }
    // An unreadable file gives an empty vector, and two empty vectors are equal. These lower
    // limits keep the comparisons below from passing on nothing.
    EXPECT_GT(audioEvents, 0u);
    EXPECT_GT(video.size(), 10'000u);
    EXPECT_EQ(timedEvents, audioEvents);
    // The vectors are compared inside EXPECT_TRUE so that a mismatch prints a size and not
    // megabytes of bytes.
    EXPECT_TRUE(video == readAll(dir / "v.es")) << video.size() << " bytes of video";
    EXPECT_TRUE(audio == readAll(dir / "a.es")) << audio.size() << " bytes of audio";
}

INSTANTIATE_TEST_SUITE_P(Streams, LibmpegAgainstFfmpeg,
                         testing::Values(ProgramStreamCase{"Mpeg2Vob", "mpeg2video", "vob", "mpeg2video"},
                                         ProgramStreamCase{"Mpeg1", "mpeg1video", "mpeg", "mpeg1video"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The game's data holds 64 bytes for the intra matrix and then 16 for the other one. Filling them
// with 1 to 112 gives each byte its own value, so a wrong index shows up.
TEST_F(Libmpeg, IpuInitLoadsTheMatricesFromTheGamesData) {
    std::array<uint8_t, 0x70> tables{};
    for (size_t i = 0; i < tables.size(); ++i) tables[i] = static_cast<uint8_t>(i + 1);
    put(0x1721E0, tables.data(), tables.size());
    Ps2Ipu& ipu = runtime->memory().ipu;
    ipu.vqClut.fill(0x7777);
    EXPECT_EQ(call(sceIpuInit, {}), 0);
    const auto& zigzag = IpuTables::get().zigzag;
    // Entry i of the data goes to position zigzag[i] of the matrix. The non-intra matrix uses its
    // 16 bytes four times over: entry 17 takes tables[0x41], which is 66.
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(ipu.intraMatrix[zigzag[i]], tables[i]) << i;
        EXPECT_EQ(ipu.nonIntraMatrix[zigzag[i]], tables[0x40 + i % 16]) << i;
    }
    EXPECT_TRUE(ipu.input.empty());
    EXPECT_FALSE(ipu.busy);
    EXPECT_EQ(ipu.threshold0, 0u);
}

}  // namespace
