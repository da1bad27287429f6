// The Windows forms of the common library's system halves.

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "common/ErrorDesc.h"
#include "common/FsUtil.h"
#include "common/SharedLibrary.h"
#include "common/Threading.h"
#include "tests/support/TempDir.h"

// Exercises files, folders, library loading, error texts and threads against real Windows
// behaviour rather than fakes. The cases share no state: each one that touches the disk makes its
// own temporary folder, and error records are handed in by the caller and read after the failing
// call. Expected texts are compared in full where the library words them and by their start where
// the system supplies the rest.
TEST(FsUtilWin32, AFileOpenForWritingRefusesASecondWriterWithEacces) {
    const testing_support::TempDir folder;
    const std::string path = (folder / "index.idx").string();
    ASSERT_TRUE(FsUtil::WriteWholeFile(path.c_str(), "1234", 4));

    std::FILE* first = FsUtil::OpenFile(path.c_str(), "r+b");
    ASSERT_NE(first, nullptr);
    // Cleared so that EACCES below can only come from the second open.
    errno = 0;
    ErrorDesc error;
    EXPECT_EQ(FsUtil::OpenFile(path.c_str(), "r+b", &error), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(error.GetKind(), ErrorDesc::Kind::Errno);
    // Readers are not kept out.
    const auto bytes = FsUtil::ReadWholeFile(path.c_str());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 4u);
    std::fclose(first);
    // With the first handle closed the same open succeeds, so the refusal came from sharing and
    // not from the file itself.
    std::FILE* again = FsUtil::OpenFile(path.c_str(), "r+b");
    EXPECT_NE(again, nullptr);
    if (again) std::fclose(again);
}

TEST(FsUtilWin32, FoldersFilesAndListings) {
    const testing_support::TempDir folder;
    const std::string nested = (folder / "a" / "b" / "c").string();
    // The folder is new, so passing true has to make a and a/b on the way to c.
    ASSERT_TRUE(FsUtil::CreateDirectory(nested.c_str(), true));
    EXPECT_TRUE(FsUtil::DirectoryExists(nested.c_str()));
    const std::string file = (folder / "a" / "Notes.TXT").string();
    ASSERT_TRUE(FsUtil::WriteWholeFile(file.c_str(), "hello", 5));
    EXPECT_TRUE(FsUtil::FileExists(file.c_str()));
    EXPECT_FALSE(FsUtil::FileExists(nested.c_str()));

    std::FILE* open = FsUtil::OpenFile(file.c_str(), "rb");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(FsUtil::GetOpenFileSize(open), 5);
    EXPECT_EQ(FsUtil::FSeek64(open, 3, SEEK_SET), 0);
    EXPECT_EQ(FsUtil::FTell64(open), 3);
    std::fclose(open);

    std::vector<FsFindData> found;
    // The lower-case pattern must match Notes.TXT, so case is ignored. The search also enters b
    // and c, but only files are listed, which leaves one result.
    ASSERT_TRUE(FsUtil::FindFiles((folder / "a").string().c_str(), "*.txt",
                                  FindRecurse | FindListFiles | FindRelativeNames, found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].fileName, "Notes.TXT");
    EXPECT_EQ(found[0].size, 5u);

    ErrorDesc error;
    EXPECT_TRUE(FsUtil::DeleteFile(file.c_str(), &error));
    // The file is already gone, so the second delete fails and fills the record.
    EXPECT_FALSE(FsUtil::DeleteFile(file.c_str(), &error));
    EXPECT_EQ(error.GetDescription(), "File does not exist.");
}

TEST(SharedLibraryWin32, LoadsFromTheSystemFolderOnly) {
    SharedLibrary kernel;
    ASSERT_TRUE(kernel.Open("kernel32.dll", nullptr));
    EXPECT_NE(kernel.GetSymbol("GetTickCount"), nullptr);
    EXPECT_EQ(kernel.GetSymbol("NoSuchExport"), nullptr);

    SharedLibrary absent;
    ErrorDesc error;
    EXPECT_FALSE(absent.Open("corvane_absent.dll", &error));
    EXPECT_TRUE(error.GetDescription().starts_with("Loading corvane_absent.dll failed: Win32 Error 126"))
        << error.GetDescription();
    EXPECT_EQ(SharedLibrary::GetVersionedFilename("dxcompiler"), "dxcompiler.dll");
}

TEST(ErrorDescWin32, SystemTextsComeFromTheMessageTable) {
    EXPECT_TRUE(ErrorDesc::FromHResult(0x80070005).GetDescription().starts_with("HRESULT 80070005: Access"))
        << ErrorDesc::FromHResult(0x80070005).GetDescription();
    EXPECT_EQ(ErrorDesc::FromHResult(0x80FFFFFF).GetDescription(),
              "HRESULT 80FFFFFF: <Could not resolve system error ID>");
    ErrorDesc record;
    ErrorDesc::SetErrno(&record, ENOENT);
    EXPECT_EQ(record.GetDescription(), "errno 2: No such file or directory");
}

TEST(ThreadingWin32, ThreadsRunSleepAndPin) {
    Threading::Thread thread;
    thread.SetStackSize(1);  // raised to the system's smallest
    // The thread writes both flags through references; they may be read only after Join.
    bool slept = false, pinned = false;
    ASSERT_TRUE(thread.Start([&] {
        Threading::NameCurrentThread("a name longer than fifteen bytes");
        slept = Threading::SleepOnMonotonicClock(1'000'000);
        pinned = Threading::OwnedThreadHandle::OpenCallingThread().PinToProcessors(0);
    }));
    thread.Join();
    EXPECT_TRUE(slept);
    EXPECT_TRUE(pinned);
    // Even a request of one byte comes back as at least a 4096-byte page.
    EXPECT_GE(Threading::detail::RoundedStackSize(1), 4096u);
}
