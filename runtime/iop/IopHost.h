#pragma once
// Everything the IOP side needs from outside the IOP: EE memory, IOP memory as the EE runtime sees it,
// EE scratch buffers and heap, the sound library's remote hook, the audio sink, host folders and files,
// memory-card requests, SIF commands to the EE, and logging. The runtime implements it
// (PS2IopHostAdapter); tests put a fake in its place.
//
// Operations report failure through their results (false, 0, -1, an empty string) and do not throw.
// Addresses are 32-bit guest addresses; the slot order below is the interface's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orun::iop {

// Host folders by kind; any other kind is the ELF's folder.
enum class HostDirectoryKind : int32_t { DiscRoot = 1, CdImage = 2, HostRoot = 3, MemoryCard = 4 };

// Levels of IopHost::log.
enum class IopLogLevel : int32_t { Info = 1, Warning = 2, Error = 3 };

// A memory-card request of the IOP's memory-card server: type 0 to 14 selects the sceMc* call
// (0 Init, 1 GetInfo, 2 Open, 3 Close, 4 Seek, 5 Read, 6 Write, 7 Flush, 8 Chdir, 9 GetDir,
// 10 SetFileInfo, 11 Delete, 12 Format, 13 Unformat, 14 Mkdir), the arguments are that call's in order.
struct McCommandRequest {
    int32_t type = 0;
    int32_t args[5] = {};
};

// An EE buffer as the sound library's remote hook passes it: address in the low 32 bits, size in bytes
// in the high 32 bits.
constexpr uint64_t packEeBuffer(uint32_t address, uint32_t size) {
    return uint64_t{address} | (uint64_t{size} << 32);
}

class IopHost {
public:
    virtual ~IopHost() = default;

    // ---- EE memory ----
    virtual bool readEeMemory(uint32_t address, void* destination, size_t length) = 0;
    virtual bool writeEeMemory(uint32_t address, const void* source, size_t length) = 0;
    virtual bool zeroEeMemory(uint32_t address, size_t length) = 0;
    // The RDRAM offset of an EE address; false (offset 0) for the scratchpad.
    virtual bool translateEeAddress(uint32_t address, uint32_t& rdramOffset) = 0;

    // ---- IOP memory as the EE runtime sees it ----
    virtual bool readIopMemory(uint32_t address, void* destination, size_t length) = 0;
    virtual bool writeIopMemory(uint32_t address, const void* source, size_t length) = 0;
    virtual bool zeroIopMemory(uint32_t address, size_t length) = 0;
    virtual bool translateIopAddress(uint32_t address, uint32_t& iopRamOffset) = 0;

    // ---- EE scratch buffers and heap; 0 on failure ----
    virtual uint32_t allocEeScratch(int32_t kind) = 0;
    virtual uint32_t allocEeHeap(uint32_t size, uint32_t alignment) = 0;
    virtual void freeEeHeap(uint32_t address) = 0;

    // ---- Sound ----
    // The sound library's remote call; the buffers are packEeBuffer values. The result is not used.
    virtual int32_t sdRemote(uint32_t sid, uint32_t function, uint64_t sendBuffer, uint64_t receiveBuffer) = 0;
    // Interleaved 16-bit stereo frames at 48 kHz.
    virtual void submitAudio(const int16_t* samples, size_t frames) = 0;

    // ---- Host folders and files ----
    virtual std::string hostDirectory(int32_t kind) = 0;
    // The host path of a guest module path, empty when it resolves to nothing.
    virtual std::string resolveModulePath(std::string_view guestPath) = 0;
    // A handle (never 0) to a host file open for reading, 0 on failure.
    virtual uint64_t openHostFile(std::string_view hostPath) = 0;
    virtual bool hostFileSize(uint64_t handle, uint64_t& size) = 0;
    virtual bool readHostFile(uint64_t handle, uint64_t offset, void* destination, size_t length,
                              size_t& bytesRead) = 0;
    virtual void closeHostFile(uint64_t handle) = 0;

    // ---- Memory cards: the result the memory-card state recorded ----
    virtual int32_t runMcCommand(const McCommandRequest& request) = 0;

    // ---- Translated EE code ----
    virtual bool hasRecompiledFunction(uint32_t address) = 0;
    virtual bool callRecompiledFunction(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                        uint32_t a4, int32_t& result) = 0;

    // ---- SIF commands to the EE (16 to 112 bytes) ----
    virtual bool postSifCommand(uint32_t id, const uint8_t* packet, uint32_t length) = 0;

    // ---- Diagnostics: one line on standard error ----
    virtual void log(int32_t level, std::string_view text) = 0;

    // Reads a whole file of 1 byte to 64 MiB through the file operations above: the path is mapped with
    // resolveModulePath (itself when that answers nothing). False when it cannot be opened or read whole.
    bool readWholeFile(std::string_view path, std::vector<uint8_t>& bytes);
    // Writes min(size / 4, words) words to a packEeBuffer receive buffer through writeEeMemory; false when the
    // address is 0, nothing is to be written, or the words would run past 0xFFFFFFFF.
    bool writeEeWords(uint64_t receiveBuffer, const std::vector<uint32_t>& words);
};

}  // namespace orun::iop
