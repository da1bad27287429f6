/*
 * Runs the memory card file services with guest addresses and descriptors, then checks their
 * answers against real host files in a temporary folder. The fixture's wrappers turn C++ values
 * into register words and share one guest buffer for reads and writes. Most tests prepare a host
 * file, open it by its card path and pass the descriptor on to later calls. Descriptors and open
 * files are state kept by the stubs, so the order of calls within a test decides the numbers it
 * expects.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "tests/runtime/stubs/LibmcTestSupport.h"

namespace fs = std::filesystem;
using namespace ps2_stubs;

namespace {

constexpr uint32_t kRead = 1, kWrite = 2, kReadWrite = 3;
constexpr uint32_t kAppend = 0x100, kCreate = 0x200, kTruncate = 0x400;
constexpr uint32_t kData = 0x4000;

// Uses a host stream of its own, so it sees only bytes that have already left the service's
// buffers. A missing file also gives an empty string.
std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Listing the folder opens a descriptor that is counted too, so a count has meaning only when
// compared with another one taken the same way.
size_t openDescriptorCount() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class LibmcFiles : public MemoryCardMachine {
protected:
    int32_t open(std::string_view cardPath, uint32_t mode, uint32_t port = 0) {
        return mc(sceMcOpen, {port, 0, path(cardPath), mode});
    }
    int32_t write(int32_t fd, std::string_view bytes) {
        put(kData, bytes.data(), bytes.size());
        return mc(sceMcWrite, {static_cast<uint32_t>(fd), kData, static_cast<uint32_t>(bytes.size())});
    }
    // The buffer is cleared first, since an earlier write() leaves its bytes at the same address.
    // A negative result becomes text such as "error -4", so a failed comparison shows the code.
    std::string read(int32_t fd, uint32_t size) {
        std::memset(at(kData), 0, size);
        const int32_t got = mc(sceMcRead, {static_cast<uint32_t>(fd), kData, size});
        return got < 0 ? fmt::format("error {}", got) : std::string(reinterpret_cast<char*>(at(kData)), got);
    }
    // Negative offsets travel as two's complement register words: -10 is passed as 0xFFFFFFF6.
    int32_t seek(int32_t fd, int32_t offset, int32_t origin) {
        return mc(sceMcSeek, {static_cast<uint32_t>(fd), static_cast<uint32_t>(offset), static_cast<uint32_t>(origin)});
    }
    int32_t close(int32_t fd) { return mc(sceMcClose, {static_cast<uint32_t>(fd)}); }
};

TEST_F(LibmcFiles, DescriptorsCountUpFromOneAndAreNotReused) {
    dir.write("mc0/A", "a");
    EXPECT_EQ(open("A", kRead), 1);
    EXPECT_EQ(open("A", kRead), 2) << "the same file may be open twice";
    EXPECT_EQ(close(1), 0);
    EXPECT_EQ(open("A", kRead), 3);

    const MemoryCardSnapshot snapshot = snapshotMemoryCardState();
    // Descriptor 1 is closed by now, so the snapshot holds 2 and 3, in the order they were opened.
    ASSERT_EQ(snapshot.openFiles.size(), 2u);
    EXPECT_EQ(snapshot.openFiles[0].descriptor, 2);
    EXPECT_EQ(snapshot.openFiles[1].descriptor, 3);
    EXPECT_EQ(snapshot.openFiles[1].hostPath, dir / "mc0" / "A");
    EXPECT_EQ(snapshot.nextDescriptor, 4);
    EXPECT_EQ(snapshot.ports[1].hostFolder, dir / "mc1");

    call(sceMcInit, {});
    EXPECT_EQ(open("A", kRead), 1) << "sceMcInit closes everything and starts again";
}

TEST_F(LibmcFiles, OpenCreatesTruncatesOrRefusesByMode) {
    dir.write("mc0/OLD", "old contents");
    fs::create_directories(dir / "mc0" / "DIR");
    struct Case {
        const char* what;
        const char* path;
        uint32_t mode;
        int32_t result;  // 1: a descriptor
    };
    // The order matters: NEW has to be missing for the first two rows and is created by the sixth.
    // A result of 1 accepts any positive descriptor, because the number grows with each successful
    // open.
    const Case cases[] = {
        {"a missing file for reading", "NEW", kRead, -4},
        {"a missing file for writing", "NEW", kWrite, -4},
        {"the root", "/", kRead | kCreate, -5},
        {"a folder", "DIR", kRead, -5},
        {"a file in a missing folder", "NONE/NEW", kWrite | kCreate, -4},
        {"a new file", "NEW", kWrite | kCreate, 1},
        {"an existing file with truncation", "OLD", kWrite | kCreate | kTruncate, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t result = open(c.path, c.mode);
        if (c.result == 1) {
            EXPECT_GT(result, 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
    }
    EXPECT_TRUE(fs::exists(dir / "mc0" / "NEW"));
    EXPECT_EQ(fs::file_size(dir / "mc0" / "NEW"), 0u);
    EXPECT_EQ(fs::file_size(dir / "mc0" / "OLD"), 0u);
    // Creating a file does not create the folders above it.
    EXPECT_FALSE(fs::exists(dir / "mc0" / "NONE"));
}

TEST_F(LibmcFiles, AFullTableRefusesWithoutTouchingTheHost) {
    dir.write("mc0/KEEP", "keep");
    for (int i = 0; i < 32; ++i) ASSERT_EQ(open(fmt::format("F{}", i), kWrite | kCreate), i + 1);
    // Taken with 32 files open, so an equal count later shows that the two refused opens left no
    // host file behind.
    const size_t descriptors = openDescriptorCount();
    EXPECT_EQ(open("ONE.MORE", kWrite | kCreate), -7);
    // Truncation happens when the host file is opened, so the check for a free place has to come
    // before that.
    EXPECT_EQ(open("KEEP", kWrite | kTruncate), -7);
    EXPECT_EQ(openDescriptorCount(), descriptors) << "no host stream stays open";
    EXPECT_FALSE(fs::exists(dir / "mc0" / "ONE.MORE"));
    EXPECT_EQ(fileText(dir / "mc0" / "KEEP"), "keep") << "a refused open truncates nothing";
    EXPECT_EQ(close(32), 0);
    // The limit is on files open at once, not on the number: closing 32 frees a place, yet the
    // next descriptor is 33.
    EXPECT_EQ(open("ONE.MORE", kWrite | kCreate), 33);
}

TEST_F(LibmcFiles, CloseReadAndSeekResults) {
    dir.write("mc0/HUNDRED", std::string(100, 'h'));
    const int32_t fd = open("HUNDRED", kRead);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(fd), -4);
    EXPECT_EQ(mc(sceMcRead, {static_cast<uint32_t>(fd), kData, 0}), 0) << "size 0 looks at no descriptor";
    EXPECT_EQ(mc(sceMcRead, {static_cast<uint32_t>(fd), kData, 4}), -4);
    EXPECT_EQ(mc(sceMcWrite, {static_cast<uint32_t>(fd), kData, 4}), -4);
    EXPECT_EQ(mc(sceMcFlush, {static_cast<uint32_t>(fd)}), -4);
    EXPECT_EQ(seek(fd, 0, 0), -4);

    const int32_t again = open("HUNDRED", kRead);
    // 10 bytes before the end of 100 is position 90, so the read of 20 that follows gets only 10.
    EXPECT_EQ(seek(again, -10, 2), 90);
    EXPECT_EQ(read(again, 20), std::string(10, 'h'));
    EXPECT_EQ(read(again, 20), "") << "a read at the end of the file gives 0";
    // Origin 7 is treated as the start and gives 5. Origin 1 then adds 5 to that position and
    // gives 10, while a target before the start is refused with -5.
    EXPECT_EQ(seek(again, 5, 7), 5) << "any other origin seeks from the start";
    EXPECT_EQ(seek(again, 5, 1), 10);
    EXPECT_EQ(seek(again, -20, 0), -5);
    // Without the scratchpad, address 0x7000'0000 has no host memory behind it. The flush
    // afterwards shows that the failed read leaves the descriptor usable.
    unpublishScratchpad();
    EXPECT_EQ(mc(sceMcRead, {static_cast<uint32_t>(again), 0x7000'0000, 4}), -5) << "a buffer that does not convert";
    EXPECT_EQ(mc(sceMcFlush, {static_cast<uint32_t>(again)}), 0);
}

TEST_F(LibmcFiles, WritesReachTheHostAndReadsContinueAfterThem) {
    dir.write("mc0/DATA", std::string(32, '.'));
    const int32_t fd = open("DATA", kReadWrite);
    EXPECT_EQ(write(fd, "0123456789abcdef"), 16);
    // The file is still open here, so the text can match only if the write was flushed before it
    // returned.
    EXPECT_EQ(fileText(dir / "mc0" / "DATA"), "0123456789abcdef" + std::string(16, '.')) << "flushed at once";
    // The guest does not seek between these calls, so reads and writes must share one position: 16
    // after the write, 20 after the read. "XY" then fills bytes 20 and 21, leaving 10 of the 32
    // dots.
    EXPECT_EQ(read(fd, 4), "....");
    EXPECT_EQ(write(fd, "XY"), 2) << "a write after a read";
    EXPECT_EQ(fileText(dir / "mc0" / "DATA"), "0123456789abcdef....XY" + std::string(10, '.'));
}

TEST_F(LibmcFiles, AppendModeWritesAtTheEndWhateverThePosition) {
    dir.write("mc0/LOG", "abc");
    const int32_t fd = open("LOG", kReadWrite | kAppend);
    // Seeking still succeeds and reports the position asked for, but the writes ignore it: "abc"
    // grows to "abcde" and then "abcdef".
    EXPECT_EQ(seek(fd, 0, 0), 0);
    EXPECT_EQ(write(fd, "de"), 2);
    EXPECT_EQ(seek(fd, 1, 0), 1);
    EXPECT_EQ(write(fd, "f"), 1);
    EXPECT_EQ(fileText(dir / "mc0" / "LOG"), "abcdef");
    EXPECT_EQ(open("LOG2", kWrite | kAppend | kCreate) > 0, true) << "append creates a missing file";
}

TEST_F(LibmcFiles, TransfersStopAtTheEndOfTheBuffersMemory) {
    dir.write("mc0/BIG", std::string(100, 'b'));
    const int32_t fd = open("BIG", kReadWrite);
    constexpr uint32_t kNearEnd = 0x1FF'FFF0;  // 16 bytes below the end of RDRAM
    // 0x1FF'FFF0 + 16 is 0x200'0000, the end of RDRAM, so 16 of the 100 bytes are transferred and
    // the short count is a success.
    EXPECT_EQ(mc(sceMcRead, {static_cast<uint32_t>(fd), kNearEnd, 100}), 16);
    EXPECT_EQ(*at(kNearEnd + 15), 'b');
    EXPECT_EQ(*at(0), 0) << "nothing wraps to the start of RDRAM";
    EXPECT_EQ(seek(fd, 0, 0), 0);
    // The scratchpad ends at 0x7000'4000, 8 bytes further on. Eight 'S' bytes therefore replace
    // the start of the file and the rest stays 'b'.
    std::memset(at(0x7000'3FF8), 'S', 8);
    EXPECT_EQ(mc(sceMcWrite, {static_cast<uint32_t>(fd), 0x7000'3FF8, 64}), 8) << "nor past the scratchpad";
    EXPECT_EQ(fileText(dir / "mc0" / "BIG").substr(0, 10), "SSSSSSSSbb");
}

TEST_F(LibmcFiles, GuestNamesMatchHostNamesIgnoringCase) {
    dir.write("mc0/save/data.bin", "saved");
    const int32_t fd = open("SAVE/DATA.BIN", kRead);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(read(fd, 16), "saved");
    EXPECT_EQ(snapshotMemoryCardState().openFiles[0].hostPath, dir / "mc0" / "save" / "data.bin");
    EXPECT_GT(open("Save/New.Bin", kWrite | kCreate), 0);
    EXPECT_TRUE(fs::exists(dir / "mc0" / "save" / "New.Bin")) << "a new name keeps the guest's spelling";
    EXPECT_GT(open("Save/V;1", kWrite | kCreate), 0);
    EXPECT_TRUE(fs::exists(dir / "mc0" / "save" / "V;1")) << "a card name is no disc name with a version";
    EXPECT_EQ(open("SAVE/DATA.BIN", kRead, 1), -4) << "port 1 has its own folder";
}

TEST_F(LibmcFiles, FormatClosesTheFilesOfItsPortOnly) {
    dir.write("mc0/A", "a");
    dir.write("mc1/B", "b");
    EXPECT_EQ(open("A", kRead, 0), 1);
    EXPECT_EQ(open("B", kRead, 1), 2);
    EXPECT_EQ(mc(sceMcFormat, {0, 0}), 0);
    EXPECT_EQ(close(1), -4);
    EXPECT_EQ(close(2), 0);
}

// The card's folders are read-only to the caller, so nothing in them can be removed. A process running as root
// removes files whatever the folder allows: the child then gives up root for "nobody" first.
using LibmcFilesDeathTest = LibmcFiles;

TEST_F(LibmcFilesDeathTest, AFormatThatCannotEmptyTheCardFailsAndKeepsTheSaves) {
    dir.write("mc0/SAVE/GAME.DAT", "progress");
    dir.write("mc0/ICON.SYS", "icon");
    // Read and execute remain, so folders can still be entered and files opened; only adding and
    // removing entries is barred.
    constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    // The top folder must let others in, because the child may continue as another user.
    fs::permissions(dir.path(), kReadOnly | fs::perms::owner_write);
    fs::permissions(dir / "mc0" / "SAVE", kReadOnly);
    fs::permissions(dir / "mc0", kReadOnly);
    // The child runs the format, so its change of user and its card state never reach the parent.
    // It gives up the group before the user, as it could not change groups afterwards. Exit code 2
    // means root could not be given up, 1 a wrong result or a lost save.
    EXPECT_EXIT(
        {
            constexpr uid_t kNobody = 65534;
            if (geteuid() == 0 &&
                (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0))
                std::_Exit(2);
            const int32_t formatted = mc(sceMcFormat, {0, 0});
            const int32_t fd = open("SAVE/GAME.DAT", kRead);
            const std::string save = fd > 0 ? read(fd, 16) : "";
            fmt::print(stderr, "format {}, save '{}'\n", formatted, save);
            std::_Exit(formatted == -5 && save == "progress" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "format -5, save 'progress'");
    // Write permission comes back so that the folders can be emptied again after the test.
    fs::permissions(dir / "mc0", fs::perms::owner_all);
    fs::permissions(dir / "mc0" / "SAVE", fs::perms::owner_all);
    EXPECT_EQ(fileText(dir / "mc0" / "ICON.SYS"), "icon");
}

}  // namespace
