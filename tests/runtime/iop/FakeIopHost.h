#pragma once
// An IopHost that answers every request with failure and records what is logged.

#include <string>
#include <utility>
#include <vector>

#include "runtime/iop/IopHost.h"

namespace iop_test {

class FakeIopHost : public orun::iop::IopHost {
public:
    std::vector<std::pair<int32_t, std::string>> logLines;

    bool readEeMemory(uint32_t, void*, size_t) override { return false; }
    bool writeEeMemory(uint32_t, const void*, size_t) override { return false; }
    bool zeroEeMemory(uint32_t, size_t) override { return false; }
    bool translateEeAddress(uint32_t, uint32_t& offset) override {
        offset = 0;
        return false;
    }
    bool readIopMemory(uint32_t, void*, size_t) override { return false; }
    bool writeIopMemory(uint32_t, const void*, size_t) override { return false; }
    bool zeroIopMemory(uint32_t, size_t) override { return false; }
    bool translateIopAddress(uint32_t, uint32_t& offset) override {
        offset = 0;
        return false;
    }
    uint32_t allocEeScratch(int32_t) override { return 0; }
    uint32_t allocEeHeap(uint32_t, uint32_t) override { return 0; }
    void freeEeHeap(uint32_t) override {}
    int32_t sdRemote(uint32_t, uint32_t, uint64_t, uint64_t) override { return 0; }
    void submitAudio(const int16_t*, size_t) override {}
    std::string hostDirectory(int32_t) override { return {}; }
    std::string resolveModulePath(std::string_view) override { return {}; }
    uint64_t openHostFile(std::string_view) override { return 0; }
    bool hostFileSize(uint64_t, uint64_t&) override { return false; }
    bool readHostFile(uint64_t, uint64_t, void*, size_t, size_t& bytesRead) override {
        bytesRead = 0;
        return false;
    }
    void closeHostFile(uint64_t) override {}
    int32_t runMcCommand(const orun::iop::McCommandRequest&) override { return -1; }
    bool hasRecompiledFunction(uint32_t) override { return false; }
    bool callRecompiledFunction(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t& result) override {
        result = 0;
        return false;
    }
    bool postSifCommand(uint32_t, const uint8_t*, uint32_t) override { return false; }
    void log(int32_t level, std::string_view text) override { logLines.emplace_back(level, std::string(text)); }
};

}  // namespace iop_test
