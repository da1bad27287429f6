#pragma once

// A GS dump writer: the byte stream of GIF transfers and vsyncs that a dump file records. The writers
// derive from GSDumpBase and supply the two byte sinks: straight to the file (".gs"), into one buffer
// compressed as an xz stream when the writer is destroyed (".gs.xz"), or compressed as zstd frames while
// recording (".gs.zst").

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct GSFreezeRequest;
struct GSPrivilegedRegisters;

// A debug-dump file path: the printf pattern formatted with its arguments, in the hardware dump folder
// when a GPU renderer is in use and in the software one otherwise. The folder is not created.
std::string GSFormatDumpPath(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

class GSDumpBase {
public:
    // The writers of ".gs", ".gs.xz" and ".gs.zst" files: base name, disc serial, CRC, the screenshot
    // (width x height RGBA8 pixels, or null), the frozen state and the register block. The header is
    // written before the writer is returned.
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

    GSDumpBase() = default;
    // Opens fileName for writing; a failure is logged once and leaves file null.
    explicit GSDumpBase(std::string fileName);
    GSDumpBase(const GSDumpBase&) = delete;
    GSDumpBase& operator=(const GSDumpBase&) = delete;
    virtual void WriteByte(uint8_t value) = 0;
    virtual void WriteBytes(const void* data, size_t size) = 0;
    // Finishes and closes the file.
    virtual ~GSDumpBase();

    // The header: marker, sizes, serial, screenshot, the frozen state and the register block.
    void WriteHeader(const std::string& serial, uint32_t crc, uint32_t width, uint32_t height, const uint32_t* pixels,
                     const GSFreezeRequest& state, const GSPrivilegedRegisters* registers);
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

protected:
    // Writes bytes to the file (nothing without one); a short write is logged and recording goes on.
    void WriteToFile(const void* data, size_t size);
};

class GSDumpUncompressed : public GSDumpBase {
public:
    explicit GSDumpUncompressed(std::string fileName) : GSDumpBase(std::move(fileName)) {}
    void WriteByte(uint8_t value) override;
    void WriteBytes(const void* data, size_t size) override;
};

// Keeps the whole stream in memory, 1 MiB reserved at first and doubled as it grows.
class GsDumpBuffered : public GSDumpBase {
public:
    explicit GsDumpBuffered(std::string fileName);
    void WriteByte(uint8_t value) override;
    void WriteBytes(const void* data, size_t size) override;

protected:
    std::vector<uint8_t> buffer;
};

class GSDumpXz : public GsDumpBuffered {
public:
    using GsDumpBuffered::GsDumpBuffered;
    // Encodes the buffered stream as one xz stream into the file.
    ~GSDumpXz() override;
};

class GSDumpZst : public GSDumpBase {
public:
    explicit GSDumpZst(std::string fileName);
    // Ends the last frame.
    ~GSDumpZst() override;
    void WriteByte(uint8_t value) override;
    void WriteBytes(const void* data, size_t size) override;

    // Bytes buffered but not yet compressed.
    size_t PendingBytes() const { return input.size(); }

private:
    enum class Directive { Continue, End };
    void Compress(Directive directive);
    void CompressIfFull();

    struct StreamFree {
        void operator()(void* stream) const;
    };
    std::unique_ptr<void, StreamFree> stream;  // the zstd compression stream
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
};
