/*
 * Checks a virtual ISO-9660 disc that is served sector by sector from a directory tree on the
 * host. A test prepares a temporary directory, calls start() to create the emulator around the
 * file host, and then reaches the disc either directly, through build, findEntry and the sector
 * reads, or as a guest would, through call() and the cdvdman imports. File contents come through
 * handles that DiskFileIopHost hands out and counts, so a test can also see when host files are
 * opened and closed. The disc pointer is null until start() has run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/iop/IopLibraryTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace orun::iop::detail;
using iop_test::IopLibraryTest;
using iop_test::libraryCase;
using testing::HasSubstr;

// An EE-memory host whose host files are the real files of this machine.
class DiskFileIopHost : public iop_test::EeMemoryIopHost {
public:
    ~DiskFileIopHost() override {
        // Handles still open when a test ends are closed here, since nothing else owns the FILE
        // pointers.
        for (auto& [handle, file] : m_files) std::fclose(file);
    }
    uint64_t openHostFile(std::string_view hostPath) override {
        // A string_view need not end in a NUL, which fopen requires, hence the temporary string.
        std::FILE* file = std::fopen(std::string(hostPath).c_str(), "rb");
        if (!file) return 0;
        m_files[m_next] = file;
        ++opened;
        return m_next++;
    }
    bool hostFileSize(uint64_t handle, uint64_t& size) override {
        const auto it = m_files.find(handle);
        if (it == m_files.end()) return false;
        // Measuring moves the file position to the end, which is harmless because readHostFile
        // seeks to its own offset before every read.
        std::fseek(it->second, 0, SEEK_END);
        size = static_cast<uint64_t>(std::ftell(it->second));
        return true;
    }
    bool readHostFile(uint64_t handle, uint64_t offset, void* destination, size_t length, size_t& bytesRead) override {
        bytesRead = 0;
        const auto it = m_files.find(handle);
        if (it == m_files.end() || std::fseek(it->second, static_cast<long>(offset), SEEK_SET) != 0) return false;
        // A read across the end of the file still succeeds and reports fewer bytes: 2048 asked at
        // offset 2048 of a 3000-byte file gives 952.
        bytesRead = std::fread(destination, 1, length, it->second);
        return true;
    }
    void closeHostFile(uint64_t handle) override {
        if (const auto it = m_files.find(handle); it != m_files.end()) {
            std::fclose(it->second);
            m_files.erase(it);
        }
    }
    size_t openCount() const { return m_files.size(); }
    // Counts successful opens and never goes down, unlike openCount(), so an unchanged value
    // proves that no file was reopened.
    int opened = 0;

private:
    std::map<uint64_t, std::FILE*> m_files;
    // Handles start at 1 because openHostFile returns 0 for failure.
    uint64_t m_next = 1;
};

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the function returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // 31 * 256 is a multiple of 256, so without the i >> 8 term the bytes would repeat every 256
    // and two sectors would look alike. With seed 1, byte 0 is 1 and byte 2048 is 9, so a read of
    // the wrong sector shows.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return bytes;
}

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Member order matters: root is built from dir, and host is declared before owned so that the
// emulator is destroyed while the host it uses still exists.
struct VirtualDiscTest : testing::Test {
    static constexpr uint32_t kDestination = 0x2'0000;
    testing_support::TempDir dir;
    fs::path root = dir / "disc";
    DiskFileIopHost host;
    std::unique_ptr<iop_test::ProbeEmulator> owned;
    VirtualDisc* disc = nullptr;

    VirtualDiscTest() {
        fs::create_directories(root);
        // Directory 1 is where the disc takes its tree from; a test may replace it before start().
        host.directories[1] = root.string();
    }
    // Kept out of the constructor so that a test can first write its files and settle the host's
    // directories. The disc belongs to the emulator, so the pointer is valid only as long as owned
    // holds it.
    void start() {
        owned = std::make_unique<iop_test::ProbeEmulator>(host);
        disc = &owned->cdvdman;
    }
    std::vector<uint8_t> sector(uint32_t number) {
        // The 0xCC fill makes bytes that readSector leaves unwritten stand out, where a zeroed
        // buffer would pass them as padding.
        std::vector<uint8_t> bytes(VirtualDisc::kSectorBytes, 0xCC);
        EXPECT_TRUE(disc->readSector(number, bytes.data())) << number;
        return bytes;
    }
    static uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
        // The top byte is widened before its shift because a uint8_t promotes to int, where a
        // value from 0x80 up would reach the sign bit. Bytes B8 0B 00 00 give 3000.
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    }
    const VirtualDiscEntry& entry(std::string_view path) {
        // A failed lookup is reported but falls back to entry 0, the root, because a function that
        // returns a value cannot use ASSERT. The result refers into disc->entries, so tests can
        // compare addresses to show that two paths name the same entry.
        const auto found = disc->findEntry(path);
        EXPECT_TRUE(found) << path;
        return disc->entries.at(found.value_or(0));
    }
    // Goes through the import dispatcher as guest code would, with arguments in a0 to a2 and the
    // result taken from v0. The gp value matters when a callback is registered, since it is kept
    // along with it.
    int32_t call(uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t gp = 0) {
        IopCpuState s = IopLibraryTest::caller(a0, a1, a2);
        s.gpr[kGprGp] = gp;
        owned->dispatchImport({"cdvdman", index, 0x101}, s);
        return static_cast<int32_t>(s.gpr[kGprV0]);
    }
};

TEST_F(VirtualDiscTest, AOneFileRootGivesTheSmallestVolume) {
    const std::vector<uint8_t> readme = pattern(3000, 1);
    writeFile(root / "readme.txt", readme);
    start();
    ASSERT_TRUE(disc->build());
    // The data ends in sector 22, yet the volume is 32 sectors long; the rest reads as zeros.
    EXPECT_EQ(disc->volumeSectors, 32u);

    const std::vector<uint8_t> pvd = sector(16);
    EXPECT_EQ(pvd[0], 1);
    EXPECT_EQ(std::string(pvd.begin() + 1, pvd.begin() + 6), "CD001");
    EXPECT_EQ(std::string(pvd.begin() + 40, pvd.begin() + 72), "ORUN VIRTUAL DISC               ");
    EXPECT_EQ(le32(pvd, 80), 32u);
    // The root's directory record sits at byte 156 of the volume descriptor: its extent is at
    // offset 2 and its flags are at offset 25, where 2 marks a directory.
    EXPECT_EQ(le32(pvd, 156 + 2), 20u) << "the root directory at sector 20";
    EXPECT_EQ(pvd[156 + 25], 2);
    EXPECT_EQ(pvd[881], 1);
    const std::vector<uint8_t> terminator = sector(17);
    EXPECT_EQ(terminator[0], 255);
    EXPECT_EQ(std::string(terminator.begin() + 1, terminator.begin() + 6), "CD001");

    const std::vector<uint8_t> rootSector = sector(20);
    // The "." and ".." records take 34 bytes each, so the first file's record starts at 68. Its
    // length is 33 fixed bytes plus 12 for the name, and one pad byte to make 45 even.
    EXPECT_EQ(rootSector[68], 33 + 12 + 1);
    EXPECT_EQ(le32(rootSector, 68 + 2), 21u) << "README.TXT;1 at sector 21";
    EXPECT_EQ(le32(rootSector, 68 + 10), 3000u);
    EXPECT_EQ(std::string(rootSector.begin() + 68 + 33, rootSector.begin() + 68 + 45), "README.TXT;1");

    EXPECT_TRUE(std::equal(readme.begin(), readme.begin() + 2048, sector(21).begin()));
    const std::vector<uint8_t> last = sector(22);
    EXPECT_TRUE(std::equal(readme.begin() + 2048, readme.end(), last.begin())) << "952 bytes of data";
    EXPECT_TRUE(std::all_of(last.begin() + 952, last.end(), [](uint8_t b) { return b == 0; })) << "then zeros";
    for (const uint32_t empty : {18u, 19u, 23u, 31u}) {
        const std::vector<uint8_t> zeros = sector(empty);
        EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](uint8_t b) { return b == 0; })) << empty;
    }
    std::vector<uint8_t> beyond(2048);
    EXPECT_FALSE(disc->readSector(32, beyond.data()));
    EXPECT_EQ(host.openCount(), 1u) << "the file's handle is kept";
    owned->reset();
    EXPECT_EQ(host.openCount(), 0u) << "an IOP reset closes it";
}

TEST_F(VirtualDiscTest, ARecordNeverCrossesASectorBoundary) {
    // Each name gives a 46-byte record. After the 68 bytes of "." and "..", 43 records fit in the
    // first sector (68 + 43 * 46 = 2046) and the other 17 go into the second, so the directory's
    // size is two whole sectors, 4096.
    for (int i = 0; i < 60; ++i) writeFile(root / fmt::format("file{:02}.txt", i), {});
    start();
    ASSERT_TRUE(disc->build());
    const VirtualDiscEntry& rootEntry = disc->entries[0];
    EXPECT_EQ(rootEntry.size, 4096u);
    const std::vector<uint8_t> first = sector(20);
    EXPECT_EQ(first[68 + 42 * 46], 46) << "the 43rd record ends at 2046";
    EXPECT_EQ(first[2046], 0);
    const std::vector<uint8_t> second = sector(21);
    EXPECT_EQ(second[0], 46);
    EXPECT_EQ(std::string(second.begin() + 33, second.begin() + 45), "FILE43.TXT;1") << "the 44th at 2048";
    EXPECT_EQ(le32(second, 2), 22u) << "empty files share the first free sector";
}

TEST_F(VirtualDiscTest, PathsAreFoundBeneathTheRootOnly) {
    writeFile(root / "readme.txt", pattern(10, 2));
    writeFile(root / "Sub" / "data.bin", pattern(5000, 3));
    writeFile(root / "Sub" / "caf\xc3\xa9.txt", pattern(3, 4));
    writeFile(dir / "outside.txt", pattern(10, 5));
    fs::create_symlink(dir / "outside.txt", root / "link.txt");
    fs::create_directory_symlink(dir.path(), root / "up");
    start();
    // Nothing here calls build(), so the lookup itself has to bring the volume up.
    const VirtualDiscEntry& readme = entry("cdrom0:\\README.TXT;1");
    EXPECT_EQ(&entry("cdrom0:readme.txt"), &readme);
    EXPECT_EQ(&entry("readme.txt"), &readme);
    EXPECT_FALSE(disc->findEntry("cdrom0:\\..\\x"));
    EXPECT_FALSE(disc->findEntry("cdrom0:\\LINK.TXT")) << "links are not followed";
    EXPECT_FALSE(disc->findEntry("cdrom0:\\UP\\OUTSIDE.TXT"));
    EXPECT_FALSE(disc->findEntry("host0:readme.txt"));
    EXPECT_EQ(entry("cdrom0:\\SUB\\DATA.BIN;1").size, 5000u);
    // The accented letter is two bytes in UTF-8 and therefore becomes two underscores. The path
    // also shows that forward slashes, a "." component and a missing version are accepted.
    EXPECT_EQ(entry("cdrom0:/sub/./caf__.txt").isoName, "CAF__.TXT;1") << "bytes from 0x80 become '_'";
    EXPECT_EQ(&entry("cdrom0:"), &disc->entries[0]);

    constexpr uint32_t kRecordAddress = 0x3000;
    constexpr uint32_t kName = 0x3100;
    // The lengths given to writeBlock include the terminating NUL: 15 characters and one more
    // here.
    owned->bus.writeBlock(kName, "\\SUB\\DATA.BIN;1", 16);
    EXPECT_EQ(call(10, kRecordAddress, kName), 1);
    EXPECT_EQ(owned->bus.read32(kRecordAddress), entry("cdrom0:\\SUB\\DATA.BIN").extentStart);
    EXPECT_EQ(owned->bus.read32(kRecordAddress + 4), 5000u);
    // The record carries the bare file name, without its directory or the ";1" version.
    EXPECT_EQ(owned->bus.readGuestString(kRecordAddress + 8, 16), "DATA.BIN");
    EXPECT_EQ(owned->bus.read8(kRecordAddress + 24), 0);
    owned->bus.writeBlock(kName, "\\SUB", 5);
    EXPECT_EQ(call(10, kRecordAddress, kName), 1);
    // Byte 24 tells the kinds apart: 0 for the file above, 2 for a directory.
    EXPECT_EQ(owned->bus.read8(kRecordAddress + 24), 2);
    owned->bus.writeBlock(kName, "\\NONE", 6);
    EXPECT_EQ(call(10, kRecordAddress, kName), 0);
}

TEST_F(VirtualDiscTest, SectorReadsCheckTheirCountAndDestination) {
    writeFile(root / "readme.txt", pattern(3000, 6));
    start();
    // The destination must have been written before a read is accepted, so two sectors' worth is
    // zeroed first.
    owned->bus.zeroBlock(kDestination, 2 * 2048);
    EXPECT_EQ(call(6, 21, 0, kDestination), 1);
    EXPECT_EQ(call(8), 0);
    // 1025 sectors are 2,099,200 bytes, more than the 2 MiB of IOP memory. Import 8 then reports
    // error 48, where a success leaves 0.
    EXPECT_EQ(call(6, 21, 1025, kDestination), 0);
    EXPECT_EQ(call(8), 48);
    EXPECT_EQ(call(6, 21, 1, 0x6'0000), 0) << "IOP memory never written";
    EXPECT_EQ(call(8), 48);
    EXPECT_EQ(call(6, 21, 2, kDestination), 1);
    EXPECT_EQ(owned->bus.read8(kDestination + 2047), pattern(3000, 6)[2047]);
    EXPECT_EQ(call(6, 40, 1, kDestination), 0) << "beyond the volume";
    EXPECT_EQ(call(8), 48);
    EXPECT_EQ(call(7, 21), 1);
    EXPECT_EQ(call(8), 0);
    EXPECT_EQ(disc->lastSeek, 21u);

    EXPECT_EQ(call(24, 0x3000), 1);
    const uint8_t month = owned->bus.read8(0x3006);
    // The low digit is tested as well because 0x0A to 0x0F lie inside the range but are not BCD.
    EXPECT_TRUE(month >= 0x01 && month <= 0x12 && (month & 0xF) <= 9) << "BCD month " << int(month);
    // The month byte alone would land at 0x200002, past the end of IOP memory, so the call is
    // refused.
    EXPECT_EQ(call(24, 0x1F'FFFC), 0);
}

TEST_F(VirtualDiscTest, ACallbackIsPendingAfterAReadAndRunsLater) {
    writeFile(root / "readme.txt", pattern(3000, 7));
    start();
    // The callback registered below is guest code that really runs, so it has to be in IOP memory
    // first.
    owned->bus.writeBlock(iop_fixture::kLibraryCasesBase, iop_fixture::kLibraryCasesWords,
                          sizeof iop_fixture::kLibraryCasesWords);
    owned->bus.zeroBlock(kDestination, 2048);
    EXPECT_EQ(call(37, 0x5000, 0, 0, 0x11), 0);
    EXPECT_EQ(call(37, libraryCase("return_0"), 0, 0, 0x22), 0x5000) << "the previous callback";
    owned->clock = 500;
    EXPECT_EQ(call(6, 21, 1, kDestination), 1);
    EXPECT_FALSE(disc->pendingCallback.pending) << "the dispatcher took it";
    ASSERT_EQ(owned->timedCallbacks.size(), 1u);
    EXPECT_EQ(owned->timedCallbacks.begin()->first, 628u) << "128 cycles later";
    EXPECT_EQ(owned->timedCallbacks.begin()->second.argument, 1u) << "reason 1: a read";
    EXPECT_EQ(owned->timedCallbacks.begin()->second.gp, 0x22u);
    // Runs the clock from 500 to 700, past the callback due at 628, which leaves the queue empty
    // for the seek further down.
    owned->runCycles(200);
    EXPECT_TRUE(owned->timedCallbacks.empty());

    const int32_t flag = call(50, static_cast<uint32_t>(-11));
    EXPECT_EQ(call(50, static_cast<uint32_t>(-11)), flag) << "made once";
    // Cleared so that the bits seen next can only come from the seek.
    owned->kernel.eventFlags.at(flag).bits = 0;
    call(7, 30);
    EXPECT_EQ(owned->kernel.eventFlags.at(flag).bits, 0x29u);
    EXPECT_EQ(owned->timedCallbacks.begin()->second.argument, 4u) << "reason 4: a seek";
    EXPECT_EQ(call(4, 0), 1);
    EXPECT_EQ(call(37, 0), 0) << "initialising forgot the callback";

    owned->bus.write8(0x3000, 0x30);
    // Selector -2 takes a value from the given address and returns it; selector 1 then writes the
    // same value out as a word.
    EXPECT_EQ(call(50, static_cast<uint32_t>(-2), 0x3000), 0x30);
    EXPECT_EQ(call(50, 1, 0x3004), 1);
    EXPECT_EQ(owned->bus.read32(0x3004), 0x30u);
    EXPECT_EQ(call(50, static_cast<uint32_t>(-17)), 5000);
    EXPECT_EQ(call(12), 0x14);
}

// The volume as other ISO-9660 readers see it, and a raw image the host names in its place.
TEST_F(VirtualDiscTest, OtherReadersSeeTheHostTree) {
    const std::map<std::string, std::vector<uint8_t>> files = {{"readme.txt", pattern(3000, 8)},
                                                               {"MOVIES/intro.pss", pattern(70'000, 9)},
                                                               {"MOVIES/empty.dat", {}},
                                                               {"data/deep/level.bin", pattern(2048, 10)}};
    for (const auto& [name, bytes] : files) writeFile(root / name, bytes);
    start();
    ASSERT_TRUE(disc->build());
    const fs::path volume = dir / "volume.iso";
    {
        // The inner scope closes the stream, so the whole image is on disk before the external
        // readers open it.
        std::ofstream out(volume, std::ios::binary);
        for (uint32_t s = 0; s < disc->volumeSectors; ++s) {
            const std::vector<uint8_t> bytes = sector(s);
            out.write(reinterpret_cast<const char*>(bytes.data()), 2048);
        }
    }

    const auto isoinfo = testing_support::runProcess({"/usr/bin/isoinfo", "-l", "-i", volume.string()});
    ASSERT_EQ(isoinfo.exitCode, 0) << isoinfo.err;
    EXPECT_THAT(isoinfo.out, HasSubstr("Directory listing of /MOVIES/"));
    EXPECT_THAT(isoinfo.out, HasSubstr("Directory listing of /DATA/DEEP/"));
    EXPECT_THAT(isoinfo.out, testing::ContainsRegex("70000 .*INTRO.PSS;1"));
    EXPECT_THAT(isoinfo.out, testing::ContainsRegex(" 3000 .*README.TXT;1"));

    const auto found = testing_support::runProcess({"/usr/bin/xorriso", "-indev", volume.string(), "-find", "/"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    for (const char* path : {"'/README.TXT'", "'/MOVIES/INTRO.PSS'", "'/MOVIES/EMPTY.DAT'", "'/DATA/DEEP/LEVEL.BIN'"})
        EXPECT_THAT(found.out, HasSubstr(path));

    const fs::path extracted = dir / "extracted";
    // xorriso copies files out to the disk only with osirrox switched on.
    const auto extract = testing_support::runProcess(
        {"/usr/bin/xorriso", "-osirrox", "on", "-indev", volume.string(), "-extract", "/", extracted.string()});
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    EXPECT_EQ(readFile(extracted / "README.TXT"), files.at("readme.txt"));
    EXPECT_EQ(readFile(extracted / "MOVIES" / "INTRO.PSS"), files.at("MOVIES/intro.pss"));
    EXPECT_EQ(readFile(extracted / "DATA" / "DEEP" / "LEVEL.BIN"), files.at("data/deep/level.bin"));
    EXPECT_TRUE(readFile(extracted / "MOVIES" / "EMPTY.DAT").empty());

    // A raw image made by another tool: readSectors hands out its sectors.
    const fs::path image = dir / "made.iso";
    const auto made = testing_support::runProcess(
        {"/usr/bin/xorriso", "-as", "mkisofs", "-V", "MADE", "-o", image.string(), (root / "MOVIES").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Directory 2 names the raw image, which takes precedence although the volume from the tree is
    // already built.
    host.directories[2] = image.string();
    const std::vector<uint8_t> bytes = readFile(image);
    owned->bus.zeroBlock(kDestination, 2 * 2048);
    ASSERT_TRUE(disc->readSectors(16, 2, kDestination));
    EXPECT_TRUE(std::equal(bytes.begin() + 16 * 2048, bytes.begin() + 18 * 2048, owned->bus.ram() + kDestination));
    // The label differs from the virtual volume's own, so the match above cannot come from the
    // host tree.
    EXPECT_EQ(std::string(bytes.begin() + 16 * 2048 + 40, bytes.begin() + 16 * 2048 + 44), "MADE");
    const int opened = host.opened;
    ASSERT_TRUE(disc->readSectors(16, 1, kDestination));
    EXPECT_EQ(host.opened, opened) << "the image stays open";
}

TEST_F(VirtualDiscTest, AMissingRootFailsEveryAccessOnce) {
    host.directories[1] = (dir / "missing").string();
    start();
    EXPECT_FALSE(disc->build());
    fs::create_directories(dir / "missing");
    EXPECT_FALSE(disc->build()) << "the failed build is not retried";
    // With the destination made acceptable, the failing read can only be due to the disc.
    owned->bus.zeroBlock(kDestination, 2048);
    EXPECT_EQ(call(6, 16, 1, kDestination), 0);
    EXPECT_EQ(call(8), 48);
    EXPECT_FALSE(disc->findEntry("readme.txt"));
}

}  // namespace
