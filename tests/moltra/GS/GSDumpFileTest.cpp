// GS dump files: the header, the transfer and vsync records, the end rule, and the three writers' files
// checked with xz and zstd.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/FsUtil.h"
#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using gs_test::LogCapture;
using testing_support::runProcess;
using testing_support::TempDir;

// Puts the value together from single bytes, lowest first, so the expected numbers hold whatever
// the host's byte order: 0A 00 00 00 reads as 10. It does not check the size; b must reach at
// least to at + 3.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// A failed read is only recorded as a failure and gives an empty vector, so a caller must assert
// the size before it indexes the result. The dump has to be destroyed first, so that what it still
// buffers is in the file.
std::vector<uint8_t> fileBytes(const std::filesystem::path& p) {
    auto bytes = FsUtil::ReadWholeFile(p.string().c_str());
    EXPECT_TRUE(bytes.has_value()) << p;
    return bytes.value_or(std::vector<uint8_t>{});
}

using Factory = std::unique_ptr<GSDumpBase> (*)(const std::string&, const std::string&, uint32_t, uint32_t, uint32_t,
                                                const uint32_t*, const GSFreezeRequest&, const GSPrivilegedRegisters*);

class GSDumpFileTest : public ::testing::Test {
protected:
    // state.data points into stateBytes, so the vector must not be resized while a test uses
    // state. Multiplying by the odd 7 makes all 40 bytes differ (the last, 39 * 7 = 273, wraps to
    // 17), so a shifted or repeated copy shows up in the comparison.
    void SetUp() override {
        regs.PMODE = 0x1234;
        regs.CSR = 0xABCD;
        for (size_t i = 0; i < stateBytes.size(); ++i) stateBytes[i] = static_cast<uint8_t>(i * 7);
        state.size = static_cast<int32_t>(stateBytes.size());
        state.data = stateBytes.data();
    }
    // base carries no extension; the writer adds .gs, .gs.xz or .gs.zst. The default 2 by 1
    // preview takes 8 bytes in the header.
    std::unique_ptr<GSDumpBase> create(Factory factory, const std::string& base, uint32_t w = 2, uint32_t h = 1,
                                       const uint32_t* pixels = kPreview) {
        return factory((dir / base).string(), "SLUS-12345", 0xC0FFEE, w, h, pixels, state, &regs);
    }
    // The same records in every writer: two transfers (one empty) and two vsyncs.
    static void scenario(GSDumpBase& dump, const GSPrivilegedRegisters& regs) {
        const uint8_t gif[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        dump.RecordTransfer(2, gif, sizeof gif);
        // The empty transfer sits between real records, so a writer that emitted a head for it
        // would shift everything after it.
        dump.RecordTransfer(0, gif, 0);
        EXPECT_FALSE(dump.RecordVSync(1, false, &regs));
        dump.RecordTransfer(1, gif, 16);
        EXPECT_FALSE(dump.RecordVSync(0, false, &regs));
    }

    static constexpr uint32_t kPreview[2] = {0x11223344, 0x55667788};
    TempDir dir;
    GSPrivilegedRegisters regs{};
    std::vector<uint8_t> stateBytes = std::vector<uint8_t>(40);
    GSFreezeRequest state;
    LogCapture log;
};

TEST_F(GSDumpFileTest, TheHeaderHoldsTheSizesSerialScreenshotStateAndRegisters) {
    const std::vector<uint32_t> preview(640 * 480, 0x01020304);
    // The temporary dump is destroyed at once, which completes the file: it then holds a header
    // and no records.
    create(&GSDumpBase::CreateUncompressed, "h", 640, 480, preview.data()).reset();
    const std::vector<uint8_t> b = fileBytes(dir / "h.gs");
    constexpr uint32_t kSerial = 10, kShot = 640 * 480 * 4;
    // 44 fixed bytes + 10 + 1228800 + 40 + 8192 = 1237086. This has to be an ASSERT, since the
    // reads below index the bytes unchecked.
    ASSERT_EQ(b.size(), 44 + kSerial + kShot + 40 + 8192);
    EXPECT_EQ(le32(b, 0), 0xFFFFFFFFu);
    // The size counts what follows the first two words up to the state block: the fixed fields
    // from byte 8 to 44, the serial and the screenshot.
    EXPECT_EQ(le32(b, 4), 1228846u);  // 36 + 10 + 1228800
    EXPECT_EQ(le32(b, 8), 9u);
    EXPECT_EQ(le32(b, 12), 40u);
    // Offsets count from byte 8, so 36 means byte 44, where the serial starts. The screenshot's
    // offset below is 36 + 10 = 46, which is byte 54.
    EXPECT_EQ(le32(b, 16), 36u);
    EXPECT_EQ(le32(b, 20), kSerial);
    EXPECT_EQ(le32(b, 24), 0xC0FFEEu);
    EXPECT_EQ(le32(b, 28), 640u);
    EXPECT_EQ(le32(b, 32), 480u);
    EXPECT_EQ(le32(b, 36), 36 + kSerial);
    EXPECT_EQ(le32(b, 40), kShot);
    EXPECT_EQ(std::string(b.begin() + 44, b.begin() + 54), "SLUS-12345");
    EXPECT_EQ(le32(b, 54), 0x01020304u);
    EXPECT_EQ(std::memcmp(b.data() + 54 + kShot, stateBytes.data(), 40), 0);
    EXPECT_EQ(std::memcmp(b.data() + 54 + kShot + 40, &regs, 8192), 0);

    // Without pixels the screenshot is absent and its size and extent say so.
    create(&GSDumpBase::CreateUncompressed, "n", 640, 480, nullptr).reset();
    const std::vector<uint8_t> n = fileBytes(dir / "n.gs");
    EXPECT_EQ(n.size(), 44 + kSerial + 40 + 8192);
    EXPECT_EQ(le32(n, 4), 36 + kSerial);
    EXPECT_EQ(le32(n, 28), 0u);
    EXPECT_EQ(le32(n, 40), 0u);
}

TEST_F(GSDumpFileTest, RecordsFollowTheHeaderAndAnEmptyTransferWritesNothing) {
    auto dump = create(&GSDumpBase::CreateUncompressed, "r");
    // 8294 bytes: the fixed part, the serial, the 8-byte preview, the state and the registers.
    const size_t header = 44 + 10 + 8 + 40 + 8192;
    dump->RecordTransfer(0, nullptr, 0);
    EXPECT_FALSE(dump->RecordVSync(1, false, &regs));
    const uint8_t gif[16] = {0xAA};
    dump->RecordTransfer(2, gif, sizeof gif);
    dump.reset();
    const std::vector<uint8_t> b = fileBytes(dir / "r.gs");
    // The vsync takes 8195 bytes and the transfer 22, so the file ends at 16511. One byte more
    // would mean that the empty transfer had left a trace.
    ASSERT_EQ(b.size(), header + (1 + 8192 + 2) + (2 + 4 + 16));
    // A vsync is two records: tag 3 with the whole register block, then tag 1 with one byte for
    // the field.
    EXPECT_EQ(b[header], 3);
    EXPECT_EQ(std::memcmp(b.data() + header + 1, &regs, 8192), 0);
    EXPECT_EQ(b[header + 8193], 1);
    EXPECT_EQ(b[header + 8194], 1);  // the field
    const size_t t = header + 8195;
    // A transfer is tag 0, the path byte, a four-byte size and then the payload, so the payload
    // starts 6 bytes in.
    EXPECT_EQ(b[t], 0);
    EXPECT_EQ(b[t + 1], 2);
    EXPECT_EQ(le32(b, t + 2), 16u);
    EXPECT_EQ(b[t + 6], 0xAA);
}

TEST_F(GSDumpFileTest, TheLastFramesEndOnAnEvenVsync) {
    auto dump = create(&GSDumpBase::CreateUncompressed, "e");
    EXPECT_FALSE(dump->RecordVSync(0, true, &regs));
    EXPECT_FALSE(dump->RecordVSync(1, true, &regs));
    EXPECT_FALSE(dump->RecordVSync(0, true, &regs));
    // The stop comes at the fourth vsync, when the count is even and framesLeft is already below
    // zero. The second vsync is even too, but does not end the dump.
    EXPECT_TRUE(dump->RecordVSync(1, true, &regs));
    EXPECT_EQ(dump->vsyncCount, 4);
    EXPECT_EQ(dump->framesLeft, -2);
}

TEST_F(GSDumpFileTest, TheThreeWritersWriteOneStream) {
    // All three share the base name and differ by extension. Each dump is destroyed at the end of
    // its pass, so the files are finished before xz and zstd read them.
    for (Factory f : {&GSDumpBase::CreateUncompressed, &GSDumpBase::CreateXz, &GSDumpBase::CreateZst}) {
        auto dump = create(f, "s");
        scenario(*dump, regs);
    }
    const auto xzTest = runProcess({XZ, "-t", (dir / "s.gs.xz").string()});
    EXPECT_EQ(xzTest.exitCode, 0) << xzTest.err;
    const auto zstdTest = runProcess({ZSTD, "-t", (dir / "s.gs.zst").string()});
    EXPECT_EQ(zstdTest.exitCode, 0) << zstdTest.err;

    const std::vector<uint8_t> plain = fileBytes(dir / "s.gs");
    const auto xz = runProcess({XZ, "-dc", (dir / "s.gs.xz").string()});
    const auto zst = runProcess({ZSTD, "-dc", (dir / "s.gs.zst").string()});
    // The uncompressed file is the reference. The strings are built from iterators, so the zero
    // bytes in the stream do not cut the comparison short.
    EXPECT_EQ(xz.out, std::string(plain.begin(), plain.end()));
    EXPECT_EQ(zst.out, std::string(plain.begin(), plain.end()));
}

TEST_F(GSDumpFileTest, ZstdCompressesOnceMoreThanAChunkIsBuffered) {
    auto owned = create(&GSDumpBase::CreateZst, "z");
    auto* dump = static_cast<GSDumpZst*>(owned.get());
    // Right after creation the header is still in the buffer, and its size is needed to fill the
    // buffer to an exact count.
    const size_t header = dump->PendingBytes();
    // Records up to exactly 0x100000 buffered bytes: the payload of the last one crosses 0xFFFFF.
    const std::vector<uint8_t> gif(0xFFFF8 - header - 6, 0x5A);
    // The record's own 6 bytes plus the payload bring the buffer to 0xFFFF8, just short of a
    // chunk, so nothing may have gone to the file yet.
    dump->RecordTransfer(0, gif.data(), gif.size());
    EXPECT_EQ(dump->PendingBytes(), 0xFFFF8u);
    EXPECT_EQ(std::ftell(dump->file), 0);
    const uint8_t small[2] = {1, 2};
    // The 6 head bytes lead to 0xFFFFE and the 2 payload bytes to 0x100000. That passes the limit,
    // so the buffer is compressed and emptied.
    dump->RecordTransfer(1, small, 2);
    EXPECT_EQ(dump->PendingBytes(), 0u);
    EXPECT_GT(std::ftell(dump->file), 0);
    owned.reset();
    const auto check = runProcess({ZSTD, "-t", (dir / "z.gs.zst").string()});
    EXPECT_EQ(check.exitCode, 0) << check.err;

    // A chunk compressed by the last write still gets its frame ended.
    auto last = create(&GSDumpBase::CreateZst, "y");
    // The payload alone exceeds the limit, so nothing is pending when the dump is destroyed and
    // only the end of the frame is left to write.
    const std::vector<uint8_t> big(0x100000);
    last->RecordTransfer(0, big.data(), big.size());
    EXPECT_EQ(static_cast<GSDumpZst*>(last.get())->PendingBytes(), 0u);
    last.reset();
    const auto ended = runProcess({ZSTD, "-t", (dir / "y.gs.zst").string()});
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
}

TEST_F(GSDumpFileTest, AnUnopenableFileIsReportedOnceAndEndsAtTheFirstVsync) {
    for (Factory f : {&GSDumpBase::CreateUncompressed, &GSDumpBase::CreateXz, &GSDumpBase::CreateZst}) {
        LogCapture::clear();
        auto dump = f((dir / "missing" / "d").string(), "S", 0, 0, 0, nullptr, state, &regs);
        // A factory returns an object even when its file cannot be opened. Callers learn of the
        // failure from the vsync's result, and transfers before that must be harmless.
        ASSERT_NE(dump, nullptr);
        EXPECT_EQ(dump->file, nullptr);
        const uint8_t gif[16] = {};
        dump->RecordTransfer(0, gif, sizeof gif);
        EXPECT_TRUE(dump->RecordVSync(0, false, &regs));
        dump.reset();
        int opens = 0;
        // rfind with position 0 matches only at the start of the line, and each match adds 1 to
        // the count.
        for (const std::string& line : LogCapture::lines())
            opens += line.rfind("GSDump: Error failed to open " + (dir / "missing" / "d").string(), 0) == 0;
        EXPECT_EQ(opens, 1);
        EXPECT_FALSE(LogCapture::has("Xz_Encode() failed"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
