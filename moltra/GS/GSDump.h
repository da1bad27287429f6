#pragma once

// A GS dump writer: the byte stream of GIF transfers and vsyncs that a dump file records. The writers
// derive from GSDumpBase and supply the two byte sinks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// A debug-dump file path: the printf pattern formatted with its arguments, in the hardware dump folder
// when a GPU renderer is in use and in the software one otherwise. The folder is not created.
std::string GSFormatDumpPath(const char* format, ...) __attribute__((format(printf, 1, 2)));

class GSDumpBase {
public:
    virtual void WriteByte(uint8_t value) = 0;
    virtual void WriteBytes(const void* data, size_t size) = 0;
    virtual ~GSDumpBase();

    // One transfer record: type 0, the path index (0 path 1, 1 path 2, 2 path 3), the low 32 bits of the
    // byte count, then the bytes. Nothing is written for an empty transfer.
    void RecordTransfer(uint8_t path, const uint8_t* data, size_t size);

    std::FILE* file = nullptr;  // null when opening failed
    std::string fileName;
    int32_t vsyncCount = 0;
    int32_t framesLeft = 2;
};
