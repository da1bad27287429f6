/*
 * Gives the IOP tests three hosts, each derived from the one before: one that refuses, one with
 * files in memory, and one with EE memory as well. A service under test calls them through the
 * IopHost interface, and the overrides read or fill plain public containers. A test sets those
 * containers up before the call and inspects them afterwards. Nothing is cleared between calls, so
 * records pile up until the test empties them.
 */
#pragma once
// An IopHost that answers every request with failure and records what is logged.

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/iop/IopHost.h"

namespace iop_test {

// What a refusal looks like depends on the return type: false, 0, -1 or an empty string. A derived
// class therefore overrides just the calls its tests rely on.
class FakeIopHost : public orun::iop::IopHost {
public:
    std::vector<std::pair<int32_t, std::string>> logLines;

    bool readEeMemory(uint32_t, void*, size_t) override { return false; }
    bool writeEeMemory(uint32_t, const void*, size_t) override { return false; }
    bool zeroEeMemory(uint32_t, size_t) override { return false; }
    // The output is set even on failure, so a caller that ignores the return value does not read
    // an uninitialised offset.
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
    // The text is copied because a string_view may point at a buffer that is gone once the call
    // returns.
    void log(int32_t level, std::string_view text) override { logLines.emplace_back(level, std::string(text)); }
};

// A FakeIopHost whose host files live in memory: a guest path resolves to "host/" + the path, and the
// files map holds each host path's bytes.
class MemoryFileIopHost : public FakeIopHost {
public:
    // The transparent std::less<> lets find() take a string_view without building a string first.
    std::map<std::string, std::vector<uint8_t>, std::less<>> files;
    // Maps a handle to a path, not to bytes, so an open handle sees later changes to the file.
    // Erasing an opened file from the files map makes files.at() throw.
    std::map<uint64_t, std::string> openFiles;
    std::vector<int16_t> audio;

    std::string resolveModulePath(std::string_view guestPath) override { return "host/" + std::string(guestPath); }
    uint64_t openHostFile(std::string_view hostPath) override {
        // 0 can mean failure because handles count up from 1. They are not reused after a close,
        // so a stale handle finds nothing.
        if (files.find(hostPath) == files.end()) return 0;
        openFiles[m_nextHandle] = std::string(hostPath);
        return m_nextHandle++;
    }
    bool hostFileSize(uint64_t handle, uint64_t& size) override {
        const auto it = openFiles.find(handle);
        if (it == openFiles.end()) return false;
        size = files.at(it->second).size();
        return true;
    }
    bool readHostFile(uint64_t handle, uint64_t offset, void* destination, size_t length, size_t& bytesRead) override {
        bytesRead = 0;
        const auto it = openFiles.find(handle);
        if (it == openFiles.end()) return false;
        const std::vector<uint8_t>& bytes = files.at(it->second);
        // Reading at or past the end succeeds with 0 bytes, and a read across the end is cut
        // short: 16 bytes asked at offset 8 of a 10-byte file give 2.
        if (offset < bytes.size()) bytesRead = std::min<size_t>(length, bytes.size() - offset);
        // An empty vector's data() may be null, and memcpy must not be given a null pointer even
        // for a length of 0.
        if (bytesRead != 0) std::memcpy(destination, bytes.data() + offset, bytesRead);
        return true;
    }
    void closeHostFile(uint64_t handle) override { openFiles.erase(handle); }
    void submitAudio(const int16_t* samples, size_t frames) override {
        // A frame is two samples, so 100 frames append 200 values.
        audio.insert(audio.end(), samples, samples + 2 * frames);
    }

private:
    uint64_t m_nextHandle = 1;
};

// A MemoryFileIopHost with 4 MiB of EE memory at EE address 0, host folders the test names, and a record
// of the SIF commands posted to the EE.
class EeMemoryIopHost : public MemoryFileIopHost {
public:
    static constexpr size_t kEeBytes = 4 << 20;

    std::vector<uint8_t> ee = std::vector<uint8_t>(kEeBytes);
    std::map<int32_t, std::string> directories;
    std::vector<std::vector<uint8_t>> commands;
    // Clearing this fails readEeMemory only. Writes, zeroing and the two word helpers below go on
    // working, so a test can still see the reply.
    bool eeReadable = true;

    bool readEeMemory(uint32_t address, void* destination, size_t length) override {
        if (!eeReadable || !inside(address, length)) return false;
        std::memcpy(destination, ee.data() + address, length);
        return true;
    }
    bool writeEeMemory(uint32_t address, const void* source, size_t length) override {
        if (!inside(address, length)) return false;
        std::memcpy(ee.data() + address, source, length);
        return true;
    }
    bool zeroEeMemory(uint32_t address, size_t length) override {
        if (!inside(address, length)) return false;
        std::memset(ee.data() + address, 0, length);
        return true;
    }
    std::string hostDirectory(int32_t kind) override {
        const auto it = directories.find(kind);
        return it == directories.end() ? std::string() : it->second;
    }
    bool postSifCommand(uint32_t, const uint8_t* packet, uint32_t length) override {
        // The packet is copied, so the sender may reuse its buffer. The first argument is not
        // recorded.
        commands.emplace_back(packet, packet + length);
        return true;
    }

    // For the test's own use: it bypasses the range check and eeReadable, so the address must be
    // at most kEeBytes - 4. The memcpy allows unaligned addresses.
    uint32_t eeWord(uint32_t address) const {
        uint32_t value;
        std::memcpy(&value, ee.data() + address, 4);
        return value;
    }
    void setEeWord(uint32_t address, uint32_t value) { std::memcpy(ee.data() + address, &value, 4); }

private:
    // Checking the address first keeps the subtraction from wrapping, and address + length is
    // never formed. At 0x3FFFFC a length of 4 just fits and 5 does not; 0xFFFFFFF0 already fails
    // the first test.
    bool inside(uint32_t address, size_t length) const { return address <= kEeBytes && length <= kEeBytes - address; }
};

}  // namespace iop_test
