#pragma once

// A GS dump writer: the byte stream of GIF transfers and vsyncs that a dump file records. The writers
// derive from GSDumpBase and supply the two byte sinks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct GSFreezeRequest;
struct GSPrivilegedRegisters;

// A debug-dump file path: the printf pattern formatted with its arguments, in the hardware dump folder
// when a GPU renderer is in use and in the software one otherwise. The folder is not created.
std::string GSFormatDumpPath(const char* format, ...) __attribute__((format(printf, 1, 2)));

class GSDumpBase {
public:
    // The writers of ".gs", ".gs.xz" and ".gs.zst" files: base name, disc serial, CRC, the screenshot
    // (width x height RGBA8 pixels, or null), the frozen state and the register block. GS dump files are not
    // written on this system: no writer is made, and each answers null.
    static std::unique_ptr<GSDumpBase> CreateUncompressed(const std::string& baseName, const std::string& serial,
                                                          uint32_t crc, uint32_t width, uint32_t height,
                                                          const uint32_t* pixels, const GSFreezeRequest& state,
                                                          const GSPrivilegedRegisters* registers);
    static std::unique_ptr<GSDumpBase> CreateXz(const std::string& baseName, const std::string& serial, uint32_t crc,
                                                uint32_t width, uint32_t height, const uint32_t* pixels,
                                                const GSFreezeRequest& state, const GSPrivilegedRegisters* registers);
    static std::unique_ptr<GSDumpBase> CreateZst(const std::string& baseName, const std::string& serial, uint32_t crc,
                                                 uint32_t width, uint32_t height, const uint32_t* pixels,
                                                 const GSFreezeRequest& state, const GSPrivilegedRegisters* registers);

    virtual void WriteByte(uint8_t value) = 0;
    virtual void WriteBytes(const void* data, size_t size) = 0;
    virtual ~GSDumpBase();

    // One transfer record: type 0, the path index (0 path 1, 1 path 2, 2 path 3), the low 32 bits of the
    // byte count, then the bytes. Nothing is written for an empty transfer.
    void RecordTransfer(uint8_t path, const uint8_t* data, size_t size);
    // The register block (type 3) and the vsync (type 1) records; true when the dump is complete: an even
    // number of vsyncs after the frames to record ran out (lastFrame), or at once without a file.
    bool RecordVSync(uint8_t field, bool lastFrame, const GSPrivilegedRegisters* registers);

    std::FILE* file = nullptr;  // null when opening failed
    std::string fileName;
    int32_t vsyncCount = 0;
    int32_t framesLeft = 2;
};
