#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/LogHistory.h"
#include "runtime/iop/HostPaths.h"
#include "tests/runtime/stubs/StubTestSupport.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace ps2_stubs;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr uint32_t kPath = 0x1000, kMode = 0x1100, kBuffer = 0x2000, kFormat = 0x3000, kArgs = 0x3100;
constexpr uint32_t kStream = 0x4000, kStreamBuffer = 0x5000;

class LibcStdio : public GuestMachine {
protected:
    void SetUp() override {
        fs::create_directories(dir / "host");
        fs::create_directories(dir / "disc");
        HostPaths paths;
        paths.hostRoot = dir / "host";
        paths.discRoot = dir / "disc";
        paths.memoryCardFolder = dir / "mc0";
        paths.elfFolder = dir.path();
        storeHostPaths(paths);
    }

    uint32_t open(std::string_view path, std::string_view mode) {
        putString(kPath, path);
        putString(kMode, mode);
        call(fopen, {kPath, kMode});
        return static_cast<uint32_t>(v0());
    }

    testing_support::TempDir dir;
};

TEST_F(LibcStdio, HandlesCountUpAndAreNotReused) {
    dir.write("disc/data/a.bin", "abc");
    CaptureStdout();
    const size_t historyBefore = logHistory().snapshot().size();
    const uint32_t first = open("DATA\\A.BIN", "rb");
    const std::string out = GetCapturedStdout();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(out, fmt::format("ps2_stub fopen: path='DATA\\A.BIN', mode='rb'  -> handle=0x{:x}", first));
    const auto history = logHistory().snapshot();
    ASSERT_EQ(history.size(), historyBefore + 2);
    EXPECT_EQ(history.back().text, fmt::format("  -> handle=0x{:x}\n", first));

    const uint32_t second = open("host:new.txt", "w");
    EXPECT_EQ(second, first + 1);
    call(fclose, {first});
    EXPECT_EQ(v0s(), 0);
    EXPECT_EQ(open("cdrom0:data/a.bin", "r"), second + 1);
    EXPECT_TRUE(fs::exists(dir / "host" / "new.txt"));
}

TEST_F(LibcStdio, ReadsWritesSeeksAndFlushesHostFiles) {
    const uint32_t out = open("host:out.bin", "w+b");
    ASSERT_NE(out, 0u);
    putString(kBuffer, "abcdefgh");
    call(fwrite, {kBuffer, 2, 4, out});
    EXPECT_EQ(v0(), 4u);
    call(fflush, {out});
    EXPECT_EQ(v0s(), 0);
    call(ftell, {out});
    EXPECT_EQ(v0s(), 8);
    call(fseek, {out, static_cast<uint32_t>(-3), 2});
    EXPECT_EQ(v0s(), 0);
    call(fread, {kBuffer + 0x100, 1, 10, out});
    EXPECT_EQ(v0(), 3u);
    EXPECT_EQ(string(kBuffer + 0x100, 3), "fgh");

    putString(kFormat, "n=%d s=%s");
    putString(kArgs, "str");
    call(fprintf, {out, kFormat, 42, kArgs});
    EXPECT_EQ(v0s(), 10);
    call(fclose, {out});
    std::ifstream in(dir / "host" / "out.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdefghn=42 s=str");
}

TEST_F(LibcStdio, RefusesEscapesNativePathsAndNonStandardModes) {
    CaptureStderr();
    EXPECT_EQ(open("host:../escape.txt", "w"), 0u);
    EXPECT_EQ(open("C:\\escape.txt", "w"), 0u);
    EXPECT_EQ(open("host:ok.txt", "we"), 0u);
    EXPECT_EQ(open("host:ok.txt", "r+bb"), 0u);
    EXPECT_EQ(open("host:ok.txt", "x"), 0u);
    EXPECT_EQ(open("host:missing.txt", "r"), 0u);
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("ps2_stub fopen error: Failed to open 'host:../escape.txt' with mode 'w'. Error: "));
    EXPECT_THAT(err, HasSubstr("Failed to open 'host:missing.txt' with mode 'r'. Error: No such file or directory\n"));
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "host" / "ok.txt"));

    CaptureStderr();
    unpublishScratchpad();
    call(fopen, {0x7000'0000, kMode});
    EXPECT_EQ(v0(), 0u);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("fopen error: Invalid address provided for path or mode. Path: "
                                               "0x70000000 (host ptr valid: 0), Mode: 0x1100 (host ptr valid: 1)\n"));
}

TEST_F(LibcStdio, ReportsUnknownHandlesAndBadArguments) {
    CaptureStderr();
    call(fclose, {0});
    EXPECT_EQ(v0s(), 0);
    call(fclose, {0x999});
    EXPECT_EQ(v0s(), -1);
    const uint32_t file = open("host:f.bin", "w");
    call(fread, {kBuffer, 1, 0, file});
    EXPECT_EQ(v0(), 0u);
    call(fwrite, {0x01FF'FFF0, 1, 0x20, file});  // past the end of RDRAM
    EXPECT_EQ(v0(), 0u);
    call(fseek, {file, 0, 3});
    EXPECT_EQ(v0s(), -1);
    call(ftell, {0x999});
    call(fflush, {0x999});
    call(fprintf, {0x12345, kFormat});
    EXPECT_EQ(v0s(), -1);
    const std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("ps2_stub fclose error: Invalid file handle 0x999\n"));
    EXPECT_THAT(err, HasSubstr(fmt::format("fread error: Invalid arguments. Ptr: 0x2000 (host ptr valid: 1), Handle: "
                                           "0x{:x} (file valid: 1), Size: 1, Count: 0\n",
                                           file)));
    EXPECT_THAT(err, HasSubstr("fwrite error: Invalid arguments. Ptr: 0x1fffff0"));
    EXPECT_THAT(err, HasSubstr("fseek error: Invalid whence value: 3\n"));
    EXPECT_THAT(err, HasSubstr("ftell error: Invalid file handle 0x999\n"));
    EXPECT_THAT(err, HasSubstr("fflush error: Invalid file handle 0x999\n"));
    EXPECT_THAT(err, HasSubstr("fprintf error: Invalid file handle or format address. Handle: 0x12345 (file valid: 0), "
                               "Format: 0x3000\n"));
    call(fflush, {0});
    EXPECT_EQ(v0s(), 0);
}

TEST_F(LibcStdio, VfprintfFillsGuestStringStreams) {
    putString(kFormat, "hello %s!");
    putString(kArgs, "world");
    putWord(0x6000, kArgs);  // va_list: one 8-byte slot
    putWord(0x6004, 0);
    putWord(kStream + 0, kStreamBuffer);
    putWord(kStream + 8, 5);
    putWord(kStream + 12, 0x200);
    call(vfprintf, {kStream, kFormat, 0x6000});
    EXPECT_EQ(v0s(), 12);
    EXPECT_EQ(string(kStreamBuffer, 16), "hello");
    EXPECT_EQ(word(kStream), kStreamBuffer + 5);
    EXPECT_EQ(word(kStream + 8), 0u);

    putWord(kStream + 12, 0);  // not a string stream
    CaptureStderr();
    call(vfprintf, {kStream, kFormat, 0x6000});
    EXPECT_EQ(v0s(), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "vfprintf error: Invalid file handle or format address. Handle: 0x4000 (file "
              "valid: 0), Format: 0x3000\n");
}

}  // namespace
