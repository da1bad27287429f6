/*
 * Checks how an error record turns errno values, Win32 codes, HRESULTs and plain text into a kind
 * and a description, and how null records and overlong system messages are handled. Most tests
 * walk a table: each case builds a record or runs a failing file operation, and a loop compares
 * the outcome under a trace that names the case. Text for errno values comes from the C library at
 * run time, so its wording is not fixed here.
 */
#include "common/ErrorDesc.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/FsUtil.h"
#include "common/SharedLibrary.h"
#include "tests/support/TempDir.h"

TEST(ErrorDesc, NewRecordIsEmpty) {
    const ErrorDesc error;
    EXPECT_EQ(error.GetKind(), ErrorDesc::Kind::None);
    EXPECT_EQ(error.GetDescription(), "");
}

TEST(ErrorDesc, DescribesEachKindWithItsText) {
    struct Case {
        const char* why;
        // A plain function pointer, so only lambdas that capture nothing fit here.
        ErrorDesc (*make)();
        ErrorDesc::Kind kind;
        std::string description;
    };
    const std::string noent = std::strerror(ENOENT);
    const std::string denied = std::strerror(EACCES);
    // 0x80070005 holds facility 7 (Win32) and code 5 in its low 16 bits, so it must carry the same
    // text as Win32 code 5. 0x80004005 has facility 0 and ends up with the fallback text.
    const Case cases[] = {
        {"errno with prefix",
         [] {
             ErrorDesc e;
             ErrorDesc::AssignErrno(e, "open: ", ENOENT);
             return e;
         },
         ErrorDesc::Kind::Errno, "open: errno 2: " + noent},
        {"negative errno",
         [] {
             ErrorDesc e;
             ErrorDesc::SetErrno(&e, -1);
             return e;
         },
         ErrorDesc::Kind::Errno, "errno -1: " + std::string(std::strerror(-1))},
        {"known Win32 code", [] { return ErrorDesc::FromWin32(2); }, ErrorDesc::Kind::Win32, "Win32 Error 2: " + noent},
        {"unknown Win32 code", [] { return ErrorDesc::FromWin32(4000000000u); }, ErrorDesc::Kind::Win32,
         "Win32 Error 4000000000: <Could not resolve system error ID>"},
        {"Win32 with prefix",
         [] {
             ErrorDesc e;
             ErrorDesc::SetWin32(&e, "mkdir() failed: ", 5);
             return e;
         },
         ErrorDesc::Kind::Win32, "mkdir() failed: Win32 Error 5: " + denied},
        {"HRESULT of the Win32 facility", [] { return ErrorDesc::FromHResult(0x80070005u); }, ErrorDesc::Kind::HResult,
         "HRESULT 80070005: " + denied},
        {"unspecified failure", [] { return ErrorDesc::FromHResult(0x80004005u); }, ErrorDesc::Kind::HResult,
         "HRESULT 80004005: <Could not resolve system error ID>"},
        {"small HRESULT keeps 8 digits",
         [] {
             ErrorDesc e;
             // 0x1A has no facility bits, so the fallback text is expected, and the number is
             // padded with zeros to 0000001A.
             ErrorDesc::SetHResult(&e, "x: ", 0x1Au);
             return e;
         },
         ErrorDesc::Kind::HResult, "x: HRESULT 0000001A: <Could not resolve system error ID>"},
        {"plain text",
         [] {
             ErrorDesc e;
             ErrorDesc::SetText(&e, "Path is empty.");
             return e;
         },
         ErrorDesc::Kind::Text, "Path is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ErrorDesc e = c.make();
        EXPECT_EQ(e.GetKind(), c.kind);
        EXPECT_EQ(e.GetDescription(), c.description);
    }
}

TEST(ErrorDesc, AssignersReplaceAndAddPrefixPrepends) {
    ErrorDesc e = ErrorDesc::FromWin32(5);
    const std::string before = e.GetDescription();
    ErrorDesc::AddPrefix(&e, "Loading libx failed: ");
    EXPECT_EQ(e.GetDescription(), "Loading libx failed: " + before);
    EXPECT_EQ(e.GetKind(), ErrorDesc::Kind::Win32);
    // Drops the prefix together with the old text, unlike AddPrefix, which keeps what is there.
    ErrorDesc::SetText(&e, "File does not exist.");
    EXPECT_EQ(e.GetDescription(), "File does not exist.");
}

TEST(ErrorDesc, NullRecordsAreIgnored) {
    // These calls carry no expectation: this part passes if none of them dereferences the null
    // pointer.
    ErrorDesc::SetErrno(nullptr, ENOENT);
    ErrorDesc::SetErrno(nullptr, "p: ", ENOENT);
    ErrorDesc::SetWin32(nullptr, "p: ", 2);
    ErrorDesc::SetHResult(nullptr, "p: ", 0x80004005u);
    ErrorDesc::SetText(nullptr, "t");
    ErrorDesc::AddPrefix(nullptr, "p: ");

    // Operations report their failure by their result whether or not a record came with them.
    testing_support::TempDir dir;
    // The parent folder is missing too, so a non-recursive mkdir and an open both fail on this one
    // path.
    const std::string missing = (dir / "missing" / "file").string();
    struct Case {
        const char* why;
        // Holds a std::function because some cases capture the local path by reference.
        std::function<bool(ErrorDesc*)> fails;
        ErrorDesc::Kind kind;
    };
    const Case cases[] = {
        {"empty folder path", [](ErrorDesc* e) { return !FsUtil::CreateDirectory("", false, e); },
         ErrorDesc::Kind::Text},
        {"folder without its parent", [&](ErrorDesc* e) { return !FsUtil::CreateDirectory(missing.c_str(), false, e); },
         ErrorDesc::Kind::Errno},
        {"deleting a missing file", [&](ErrorDesc* e) { return !FsUtil::DeleteFile(missing.c_str(), e); },
         ErrorDesc::Kind::Text},
        {"opening a missing file", [&](ErrorDesc* e) { return FsUtil::OpenFile(missing.c_str(), "rb", e) == nullptr; },
         ErrorDesc::Kind::Errno},
        {"loading a missing library",
         [](ErrorDesc* e) {
             SharedLibrary library;
             return !library.Open("libcorvane-missing.so", e) && !library.IsOpen();
         },
         ErrorDesc::Kind::Text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each operation runs twice, first without and then with a record, so it must not leave
        // anything behind that would let the second run succeed.
        EXPECT_TRUE(c.fails(nullptr));
        ErrorDesc record;
        EXPECT_TRUE(c.fails(&record));
        EXPECT_EQ(record.GetKind(), c.kind);
        EXPECT_FALSE(record.GetDescription().empty());
    }
}

TEST(ErrorDesc, SystemMessagesLoseTrailingSpaceAndMustFit) {
    EXPECT_EQ(error_detail::FitSystemMessage("Access is denied.\r\n"), "Access is denied.");
    EXPECT_EQ(error_detail::FitSystemMessage(" \t\r\n"), "");
    // 127 characters is the longest message kept; one more gives an empty string, not a shortened
    // one.
    EXPECT_EQ(error_detail::FitSystemMessage(std::string(127, 'm')), std::string(127, 'm'));
    EXPECT_EQ(error_detail::FitSystemMessage(std::string(128, 'm')), "");  // too long for the table's buffer
}
