#pragma once
// A guest machine whose memory cards live in a temporary folder: the memory-card folder is <temp>/mc0, the
// card state starts from sceMcInit, and mc() runs a card call and collects its result with sceMcSync.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "runtime/iop/HostPaths.h"
#include "tests/runtime/stubs/StubTestSupport.h"
#include "tests/support/TempDir.h"

class MemoryCardMachine : public GuestMachine {
protected:
    static constexpr uint32_t kPathA = 0x1000, kPathB = 0x1400, kOut = 0x1800, kTable = 0x2000;
    static constexpr uint32_t kSyncCommand = 0x1900, kSyncResult = 0x1904;

    void SetUp() override {
        useCardFolder(dir / "mc0");
        call(ps2_stubs::sceMcInit, {});
    }
    // Open files are closed before the folder goes.
    void TearDown() override { call(ps2_stubs::sceMcEnd, {}); }

    void useCardFolder(const std::filesystem::path& folder) {
        HostPaths paths;
        paths.elfFolder = dir / "elf";
        paths.hostRoot = dir / "host";
        paths.discRoot = dir / "disc";
        paths.memoryCardFolder = folder;
        storeHostPaths(paths);
    }

    uint32_t path(std::string_view text) {
        putString(kPathA, text);
        return kPathA;
    }
    uint32_t path2(std::string_view text) {
        putString(kPathB, text);
        return kPathB;
    }

    struct SyncResult {
        int32_t v0, command, result;
        friend bool operator==(const SyncResult&, const SyncResult&) = default;
        friend std::ostream& operator<<(std::ostream& out, const SyncResult& r) {
            return out << "{" << r.v0 << ", " << r.command << ", " << r.result << "}";
        }
    };
    SyncResult sync() {
        putWord(kSyncCommand, 0xDEAD);
        putWord(kSyncResult, 0xDEAD);
        call(ps2_stubs::sceMcSync, {0, kSyncCommand, kSyncResult});
        return {v0s(), static_cast<int32_t>(word(kSyncCommand)), static_cast<int32_t>(word(kSyncResult))};
    }

    // Runs a card call (v0 must be 0) and answers the result sceMcSync collects for it.
    int32_t mc(RecompiledFunction service, std::initializer_list<uint32_t> args) {
        call(service, args);
        EXPECT_EQ(v0(), 0u);
        const SyncResult r = sync();
        EXPECT_EQ(r.v0, 1);
        return r.result;
    }

    // Fields of entry i of the sceMcGetDir table at kTable.
    std::string entryName(int i) { return string(kTable + 64 * i + 32, 32); }
    uint32_t entrySize(int i) { return word(kTable + 64 * i + 16); }
    uint32_t entryAttributes(int i) { return word(kTable + 64 * i + 20) & 0xFFFF; }

    testing_support::TempDir dir;
};
