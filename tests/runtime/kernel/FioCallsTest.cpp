/*
 * Drives the guest file calls from end to end: a path is placed in guest memory, the call runs
 * with register arguments, and the outcome is checked in the return value, guest memory and real
 * files. Device prefixes map to subfolders of the fixture's folder, so cdrom0: reads from disc and
 * host: from host. Many checks pin the exact console text, which makes the wording of messages
 * part of the tested behaviour. The final test follows sound bank bytes from fioRead into the
 * sound player.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/LogHistory.h"
#include "tests/runtime/kernel/SifTestSupport.h"

namespace fs = std::filesystem;
using namespace ps2_syscalls;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr uint32_t kPath = 0x2000;
constexpr uint32_t kBuffer = 0x3000;
constexpr uint32_t kOpenRead = 0x1, kOpenWrite = 0x2, kOpenCreate = 0x200;

class FioCalls : public SifRuntimeFixture {
protected:
    int32_t open(std::string_view path, uint32_t flags) {
        // The path buffer is shared, so each call overwrites the path of the one before.
        putText(kPath, path);
        return call(fioOpen, kPath, flags);
    }
    int32_t onPath(SifService* service, std::string_view path, uint32_t a1 = 0) {
        putText(kPath, path);
        return call(service, kPath, a1);
    }
};

TEST_F(FioCalls, OpenReadWriteSeekAndClose) {
    dir.write("disc/data/file.bin", "0123456789");
    // The lookup ignores case, takes backslashes as separators and drops the ;1 suffix, which
    // leads to disc/data/file.bin.
    const int32_t fd = open("cdrom0:\\DATA\\FILE.BIN;1", kOpenRead);
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(call(fioRead, fd, kBuffer, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rdram + kBuffer), 4), "0123");
    // Whence 2 counts from the end: 10 bytes minus 2 gives position 8, so the next read asks for
    // 100 bytes and gets the 2 that remain.
    EXPECT_EQ(call(fioLseek, fd, static_cast<uint32_t>(-2), 2), 8);
    EXPECT_EQ(call(fioRead, fd, kBuffer, 100), 2);
    EXPECT_EQ(call(fioWrite, fd, kBuffer, 1), -1);  // opened for reading
    EXPECT_EQ(call(fioClose, fd), 0);
    EXPECT_EQ(call(fioClose, fd), -1);

    const int32_t out = open("host:out.txt", kOpenWrite | kOpenCreate);
    // The new descriptor is 4 although 3 was closed just before: a closed number is not handed out
    // again at once.
    ASSERT_EQ(out, 4);
    putText(kBuffer, "written");
    EXPECT_EQ(call(fioWrite, out, kBuffer, 7), 7);
    EXPECT_EQ(call(fioWrite, out, kBuffer, 0), 0);
    EXPECT_EQ(call(fioClose, out), 0);
    // Read back after fioClose, so output still held in a buffer cannot be missed.
    std::ifstream in(dir / "host" / "out.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written");
}

TEST_F(FioCalls, ReportsBadAddressesAndDescriptors) {
    CaptureStderr();
    // Called directly to pass a null memory base; the result is then taken from v0, register 2.
    fioOpen(nullptr, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[2].s32[0], -1);
    // A buffer that runs past the end of RDRAM is refused whole.
    EXPECT_EQ(call(fioRead, 3, 0x01FF'FFF0, 0x20), -1);
    EXPECT_EQ(call(fioRead, 77, kBuffer, 0), 0);  // count 0 never looks at the descriptor
    EXPECT_EQ(call(fioRead, 77, kBuffer, 1), -1);
    // The buffer ends one byte past RDRAM and the descriptor is unknown too; the call fails
    // without a message.
    EXPECT_EQ(call(fioWrite, 77, 0x01FF'FFFF, 2), -1);
    EXPECT_EQ(call(fioLseek, 77, 0, 0), -1);
    // An unknown descriptor with a valid whence fails silently, but whence 3 is reported even
    // though descriptor 77 does not exist.
    EXPECT_EQ(call(fioLseek, 77, 0, 3), -1);
    EXPECT_EQ(open("host:../outside.bin", kOpenWrite | kOpenCreate), -1);
    EXPECT_EQ(open("C:\\outside.bin", kOpenWrite | kOpenCreate), -1);
    const std::string err = GetCapturedStderr();
    // The whole text is compared, so the failures above that are not listed here must stay silent.
    EXPECT_EQ(err,
              "fioOpen error: Invalid path address\n"
              "fioRead error: Invalid buffer address for fd 3\n"
              "fioLseek error: Invalid whence value 3 for fd 77\n");
    // This is where host:../outside.bin would land if the path could climb out of the host folder.
    EXPECT_FALSE(fs::exists(dir / "outside.bin"));
}

TEST_F(FioCalls, LargeSparseFilesStatAndSeekPast32Bits) {
    const fs::path big = dir / "host" / "big.bin";
    std::ofstream(big).close();
    // Growing the file writes no data, so on a file system with sparse files it takes up little
    // disk space.
    fs::resize_file(big, 5'000'000'000ull);
    ASSERT_EQ(onPath(fioGetstat, "host:BIG.BIN", kBuffer), 0);
    EXPECT_EQ(word(kBuffer + 0), 0x17u);
    EXPECT_EQ(word(kBuffer + 4), 0u);
    // The size is split in two: 5,000,000,000 = 1 * 4,294,967,296 + 705,032,704, with the low word
    // at offset 8 and the high word at offset 36.
    EXPECT_EQ(word(kBuffer + 8), 705'032'704u);
    EXPECT_EQ(word(kBuffer + 36), 1u);

    const int32_t fd = open("host:big.bin", kOpenRead);
    ASSERT_GE(fd, 3);
    CaptureStderr();
    // The end of the file is at 5,000,000,000, which a 32-bit result cannot hold. The descriptor
    // stays usable, and the seek below reaches the largest positive result.
    EXPECT_EQ(call(fioLseek, fd, 0, 2), -1);
    EXPECT_EQ(GetCapturedStderr(), "fioLseek warning: New position exceeds 32-bit for fd " + std::to_string(fd) + "\n");
    EXPECT_EQ(call(fioLseek, fd, 0x7FFF'FFFF, 0), 0x7FFF'FFFF);
}

TEST_F(FioCalls, GetstatModesAndTimes) {
    fs::create_directories(dir / "host" / "folder");
    dir.write("host/hundred.bin", std::string(100, 'x'));
    ASSERT_EQ(onPath(fioGetstat, "host:folder", kBuffer), 0);
    EXPECT_EQ(word(kBuffer), 0x27u);
    EXPECT_EQ(word(kBuffer + 8), 0u);
    // Taking away the owner's write permission clears bit 1 of the mode word: 0x27 becomes 0x25.
    fs::permissions(dir / "host" / "folder", fs::perms::owner_write, fs::perm_options::remove);
    ASSERT_EQ(onPath(fioGetstat, "host:folder", kBuffer), 0);
    EXPECT_EQ(word(kBuffer), 0x25u);
    fs::permissions(dir / "host" / "folder", fs::perms::owner_write, fs::perm_options::add);

    ASSERT_EQ(onPath(fioGetstat, "host:hundred.bin", kBuffer), 0);
    EXPECT_EQ(word(kBuffer + 8), 100u);
    // The time record starts at offset 28, with the month in byte 5 and the year in bytes 6 and 7,
    // low byte first: 2024 is stored as 0xE8, 0x07. The shift binds tighter than the OR, so it
    // applies to byte 7 alone.
    const uint16_t year = static_cast<uint16_t>(rdram[kBuffer + 28 + 6] | rdram[kBuffer + 28 + 7] << 8);
    EXPECT_GE(year, 2020);
    EXPECT_GE(rdram[kBuffer + 28 + 5], 1);
    EXPECT_LE(rdram[kBuffer + 28 + 5], 12);
    EXPECT_EQ(rdram[kBuffer + 28], 0);

    // This test creates no such file, yet the path has a size; its mode lacks the write bit 0x2
    // that ordinary files show as 0x17.
    ASSERT_EQ(onPath(fioGetstat, "rom0:ROMVER", kBuffer), 0);
    EXPECT_EQ(word(kBuffer), 0x15u);
    EXPECT_EQ(word(kBuffer + 8), 14u);

    // A marker value, to show that a failed call leaves the guest buffer as it was.
    setWord(kBuffer, 0xAAAA'AAAA);
    EXPECT_EQ(onPath(fioGetstat, "host:missing", kBuffer), -1);
    EXPECT_EQ(word(kBuffer), 0xAAAA'AAAAu);
    CaptureStderr();
    EXPECT_EQ(onPath(fioGetstat, "host:hundred.bin", 0x01FF'FFF0), -1);  // 40 bytes do not fit
    EXPECT_EQ(GetCapturedStderr(), "fioGetstat error: Invalid buffer addr\n");

    // Changing folder needs a folder: an existing file is refused, while FOLDER finds folder
    // whatever its case.
    EXPECT_EQ(onPath(fioChdir, "host:hundred.bin"), -1);
    EXPECT_EQ(onPath(fioChdir, "host:FOLDER"), 0);
}

TEST_F(FioCalls, FolderCallsPrintTheirLines) {
    const std::string made = (dir / "host" / "new").string();
    CaptureStdout();
    EXPECT_EQ(onPath(fioMkdir, "host:new"), 0);
    EXPECT_EQ(onPath(fioMkdir, "host:NEW"), 0);  // exists already (found ignoring case)
    // The messages end without a newline, so the two run together. The second names the existing
    // folder new, not the NEW that was asked for.
    EXPECT_EQ(GetCapturedStdout(),
              "fioMkdir: Created directory '" + made + "'fioMkdir: Created directory '" + made + "'");
    EXPECT_TRUE(fs::is_directory(made));
    // The line also goes to the log history, where back() is the latest entry; logging anything in
    // between would break this check.
    const auto history = logHistory().snapshot();
    ASSERT_FALSE(history.empty());
    EXPECT_THAT(history.back().text, HasSubstr("fioMkdir: Created directory"));

    CaptureStderr();
    // The folder no is absent, and missing parents are not created along the way.
    EXPECT_EQ(onPath(fioMkdir, "host:no/parent"), -1);
    EXPECT_EQ(onPath(fioRmdir, "host:absent"), -1);
    EXPECT_EQ(onPath(fioRemove, "host:../x"), -1);
    EXPECT_EQ(onPath(fioRmdir, "mc1:x"), -1);
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("fioMkdir error: create_directory failed for '" +
                               (dir / "host" / "no" / "parent").string() + "': "));
    EXPECT_THAT(err, HasSubstr("fioRmdir error: remove failed for '" + (dir / "host" / "absent").string() +
                               "': No such file or directory\n"));
    // A path that cannot be translated is worded differently by fioRemove and fioRmdir, and the
    // fioRemove text does not name the path.
    EXPECT_THAT(err, HasSubstr("fioRemove error: Path translate fail\n"));
    EXPECT_THAT(err, HasSubstr("fioRmdir error: Failed to translate path 'mc1:x'\n"));

    dir.write("host/gone.bin", "x");
    CaptureStdout();
    EXPECT_EQ(onPath(fioRemove, "host:GONE.BIN"), 0);
    EXPECT_EQ(onPath(fioRmdir, "host:new"), 0);
    EXPECT_EQ(GetCapturedStdout(), "fioRemove: Removed file '" + (dir / "host" / "gone.bin").string() +
                                       "'fioRmdir: Removed directory '" + made + "'");
}

TEST_F(FioCalls, TheRootsThemselvesAreNeverRemoved) {
    CaptureStderr();
    // "host:." and "host:a/.." are other ways of naming the root, so they must be refused just
    // like the bare prefix.
    for (const char* path : {"host:", "host:.", "host:a/..", "mc0:", "cdrom0:"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(onPath(fioRmdir, path), -1);
        EXPECT_EQ(onPath(fioRemove, path), -1);
    }
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("fioRmdir error: Failed to translate path 'host:'\n"));
    EXPECT_THAT(err, HasSubstr("fioRemove error: Path translate fail\n"));
    for (const char* root : {"host", "mc0", "disc"}) EXPECT_TRUE(fs::is_directory(dir / root)) << root;
}

// Makes a bank of exactly size bytes: the four-byte tag, then 0x11 in the header and sound data
// alike.
std::string vagBank(size_t size) {
    std::string bank(size, '\x11');
    bank.replace(0, 4, "VAGp");
    return bank;
}

TEST_F(FioCalls, VagBanksReadThroughFioReachTheSoundPlayer) {
    dir.write("host/se.vag", vagBank(200));
    int32_t fd = open("host:se.vag", kOpenRead);
    // The two reads go to different buffers but feed one capture, which is filed under the address
    // of the first.
    EXPECT_EQ(call(fioRead, fd, kBuffer, 16), 16);
    EXPECT_EQ(call(fioRead, fd, kBuffer + 0x100, 64), 64);
    EXPECT_EQ(call(fioClose, fd), 0);
    const std::optional<VagSample> sample = runtime->soundPlayer().registeredSample(kBuffer);
    ASSERT_TRUE(sample.has_value());
    // The 16 and 64 bytes read make 80; less the 48-byte header that leaves 32, or two 16-byte
    // blocks of 28 samples each, hence 56.
    EXPECT_EQ(sample->pcm.size(), 56u) << "the 80 bytes captured hold two whole blocks after the header";

    // At 40 bytes the file ends inside the 48-byte header, so nothing is registered although the
    // tag matches.
    dir.write("host/short.vag", vagBank(40));  // too short to be a bank
    fd = open("host:short.vag", kOpenRead);
    EXPECT_EQ(call(fioRead, fd, kBuffer + 0x1000, 100), 40);
    call(fioClose, fd);
    EXPECT_FALSE(runtime->soundPlayer().registeredSample(kBuffer + 0x1000).has_value());

    // A first read of 3 bytes starts nothing; a later read starts a capture only with its own tag.
    dir.write("host/late.vag", "VAG" + vagBank(100));
    fd = open("host:late.vag", kOpenRead);
    EXPECT_EQ(call(fioRead, fd, kBuffer + 0x2000, 3), 3);
    // The 3 bytes already read leave the position right at the VAGp tag, so this read opens a
    // capture under its own buffer address.
    EXPECT_EQ(call(fioRead, fd, kBuffer + 0x3000, 60), 60);
    call(fioClose, fd);
    EXPECT_FALSE(runtime->soundPlayer().registeredSample(kBuffer + 0x2000).has_value());
    const std::optional<VagSample> late = runtime->soundPlayer().registeredSample(kBuffer + 0x3000);
    // After the 48-byte header 12 bytes are left, less than one 16-byte block: the sample is
    // registered but holds no sound.
    ASSERT_TRUE(late.has_value()) << "60 bytes: a header and no whole block";
    EXPECT_TRUE(late->pcm.empty());
}

}  // namespace
