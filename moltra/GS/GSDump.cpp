/*
 * Writes a GS dump: a header with serial, optional screenshot, saved state and registers, followed
 * by a stream of tagged transfer, register and vsync records. The base class lays out the format
 * once and sends every byte through WriteByte and WriteBytes, which the writers implement as
 * direct output, as one xz stream or as a zstd stream fed in chunks. All of them end in
 * WriteToFile, which drops the data when the file did not open. The header has to come before any
 * record, and a compressed dump is complete only once its object is destroyed, because the
 * destructors finish the stream.
 */
#include "moltra/GS/GSDump.h"

#include <lzma.h>
#include <zstd.h>

#include <cstdarg>
#include <cstring>

#include "common/Console.h"
#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "common/TextUtil.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/GSState.h"

namespace {

constexpr uint8_t kTransferRecord = 0;
constexpr uint8_t kVSyncRecord = 1;
constexpr uint8_t kRegistersRecord = 3;
constexpr uint32_t kDumpMarker = 0xFFFFFFFF;
constexpr uint32_t kHeaderFieldBytes = 36;  // the header fields from offset 8 on
constexpr size_t kBufferReserve = 0x100000;
// A buffer filled byte by byte is compressed on reaching 1048576 bytes, which is exactly
// kBufferReserve, so single-byte writes never outgrow the reservation; a large WriteBytes can.
constexpr size_t kZstdChunk = 0xFFFFF;  // more than this buffered is compressed
constexpr size_t kZstdOutputBytes = 0x100000;
constexpr int kZstdLevel = 6;
constexpr size_t kXzOutputBytes = 0x10000;

// Stores the low byte first whatever the host order, so 0x01020304 becomes 04 03 02 01. It
// overwrites four bytes at out and does not advance it.
void appendLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename Writer>
std::unique_ptr<GSDumpBase> createDump(const std::string& fileName, const std::string& serial, uint32_t crc,
                                       uint32_t width, uint32_t height, const uint32_t* pixels,
                                       const GSFreezeRequest& state, const GSPrivilegedRegisters* registers) {
    // The header is written after construction because it goes through the writer's own
    // WriteBytes, which a base constructor could not reach.
    auto dump = std::make_unique<Writer>(fileName);
    dump->WriteHeader(serial, crc, width, height, pixels, state, registers);
    return dump;
}

}  // namespace

std::string GSFormatDumpPath(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string name = TextUtil::PrintfToStringV(format, args);
    va_end(args);
    // The folder is chosen on each call from the renderer then in use, so a path formatted before
    // a renderer switch keeps the old folder.
    const std::string& folder =
        GSUsesGpuRenderer() ? ActiveGSOptions.HardwareDumpDirectory : ActiveGSOptions.SoftwareDumpDirectory;
    return PathUtil::Join(folder, name);
}

// A failed open is only logged and leaves file null; the object stays usable, its output is
// discarded and RecordVSync returns true at once.
GSDumpBase::GSDumpBase(std::string name) : fileName(std::move(name)) {
    file = FsUtil::OpenFile(fileName.c_str(), "wb");
    if (!file) ConsoleWriteFormatted(kLevelInfo, kColorError, "GSDump: Error failed to open {}", fileName);
}

// Runs after the derived destructor, so the compressed writers can still put out their last bytes
// before the file is closed.
GSDumpBase::~GSDumpBase() {
    if (file) std::fclose(file);
}

void GSDumpBase::WriteToFile(const void* data, size_t size) {
    if (!file || size == 0) return;
    if (std::fwrite(data, 1, size, file) != size) ConsoleErrorf("GSDump: Error failed to write data");
}

void GSDumpBase::WriteHeader(const std::string& serial, uint32_t crc, uint32_t width, uint32_t height,
                             const uint32_t* pixels, const GSFreezeRequest& state,
                             const GSPrivilegedRegisters* registers) {
    // Without pixels the screenshot is absent, so its size and extent are 0 and the offsets stay true.
    if (!pixels) width = height = 0;
    const auto serialSize = static_cast<uint32_t>(serial.size());
    const uint32_t screenshotSize = width * height * 4;
    // A size without data, or data without a size, counts as no state, so the size in the header
    // matches the bytes that follow.
    const uint32_t stateSize = state.size > 0 && state.data ? static_cast<uint32_t>(state.size) : 0;
    uint8_t header[8 + kHeaderFieldBytes];
    // The second field counts the bytes from offset 8 up to the state, and the offsets are also
    // relative to 8. With a 10-byte serial and a 640x448 screenshot the serial is at 36, the
    // screenshot at 46 (byte 54 of the file), its size is 1146880 and the second field is 1146926.
    const uint32_t fields[] = {kDumpMarker,
                               kHeaderFieldBytes + serialSize + screenshotSize,
                               kGSSavestateVersion,
                               stateSize,
                               kHeaderFieldBytes,
                               serialSize,
                               crc,
                               width,
                               height,
                               kHeaderFieldBytes + serialSize,
                               screenshotSize};
    // Eleven fields of four bytes make 44, equal to 8 + 36; adding a field without raising
    // kHeaderFieldBytes stops the build here.
    static_assert(sizeof fields == sizeof header);
    for (size_t i = 0; i < std::size(fields); ++i) appendLe32(header + 4 * i, fields[i]);
    WriteBytes(header, sizeof header);
    WriteBytes(serial.data(), serialSize);
    if (pixels) WriteBytes(pixels, screenshotSize);
    if (stateSize) WriteBytes(state.data, stateSize);
    // The register block has no length in the file, so a null pointer still writes a full-sized
    // block to keep what follows in place.
    static const GSPrivilegedRegisters kNoRegisters{};
    WriteBytes(registers ? registers : &kNoRegisters, sizeof(GSPrivilegedRegisters));
}

// The record is the tag, the path, a 32-bit little-endian size and then the data, 6 + size bytes
// in all. An empty transfer leaves no record.
void GSDumpBase::RecordTransfer(uint8_t path, const uint8_t* data, size_t size) {
    if (size == 0) return;
    WriteByte(kTransferRecord);
    WriteByte(path);
    uint8_t le[4];
    appendLe32(le, static_cast<uint32_t>(size));
    WriteBytes(le, sizeof le);
    WriteBytes(data, size);
}

// Writes the registers ahead of the vsync record they belong to, then tells whether the dump is
// complete. Without a file it returns true before counting anything, the same answer as for a
// finished dump.
bool GSDumpBase::RecordVSync(uint8_t field, bool lastFrame, const GSPrivilegedRegisters* registers) {
    if (!file) return true;
    static const GSPrivilegedRegisters kNoRegisters{};
    WriteByte(kRegistersRecord);
    WriteBytes(registers ? registers : &kNoRegisters, sizeof(GSPrivilegedRegisters));
    WriteByte(kVSyncRecord);
    WriteByte(field);
    if (lastFrame) --framesLeft;
    ++vsyncCount;
    // The dump ends only on an even vsync count, so fields stay in pairs. With framesLeft 0,
    // vsyncCount 0 and lastFrame set on both calls, the first gives -1 and 1 and returns false,
    // the second -2 and 2 and returns true.
    return vsyncCount % 2 == 0 && lastFrame && framesLeft < 0;
}

std::unique_ptr<GSDumpBase> GSDumpBase::CreateUncompressed(const std::string& baseName, const std::string& serial,
                                                           uint32_t crc, uint32_t width, uint32_t height,
                                                           const uint32_t* pixels, const GSFreezeRequest& state,
                                                           const GSPrivilegedRegisters* registers) {
    return createDump<GSDumpUncompressed>(baseName + ".gs", serial, crc, width, height, pixels, state, registers);
}

std::unique_ptr<GSDumpBase> GSDumpBase::CreateXz(const std::string& baseName, const std::string& serial, uint32_t crc,
                                                 uint32_t width, uint32_t height, const uint32_t* pixels,
                                                 const GSFreezeRequest& state, const GSPrivilegedRegisters* registers) {
    return createDump<GSDumpXz>(baseName + ".gs.xz", serial, crc, width, height, pixels, state, registers);
}

std::unique_ptr<GSDumpBase> GSDumpBase::CreateZst(const std::string& baseName, const std::string& serial, uint32_t crc,
                                                  uint32_t width, uint32_t height, const uint32_t* pixels,
                                                  const GSFreezeRequest& state,
                                                  const GSPrivilegedRegisters* registers) {
    return createDump<GSDumpZst>(baseName + ".gs.zst", serial, crc, width, height, pixels, state, registers);
}

void GSDumpUncompressed::WriteByte(uint8_t value) {
    WriteToFile(&value, 1);
}

void GSDumpUncompressed::WriteBytes(const void* data, size_t size) {
    WriteToFile(data, size);
}

GsDumpBuffered::GsDumpBuffered(std::string name) : GSDumpBase(std::move(name)) {
    buffer.reserve(kBufferReserve);
}

void GsDumpBuffered::WriteByte(uint8_t value) {
    buffer.push_back(value);
}

void GsDumpBuffered::WriteBytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    buffer.insert(buffer.end(), bytes, bytes + size);
}

// The whole dump is compressed here in one go, so until then it is held in memory and the file
// stays empty.
GSDumpXz::~GSDumpXz() {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret result = lzma_easy_encoder(&strm, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64);
    if (result == LZMA_OK) {
        uint8_t out[kXzOutputBytes];
        strm.next_in = buffer.data();
        strm.avail_in = buffer.size();
        do {
            strm.next_out = out;
            strm.avail_out = sizeof out;
            // All input is supplied up front, so LZMA_FINISH is right from the first call. LZMA_OK
            // means more output is pending, and LZMA_STREAM_END leaves the loop as the one
            // successful result.
            result = lzma_code(&strm, LZMA_FINISH);
            WriteToFile(out, sizeof out - strm.avail_out);
        } while (result == LZMA_OK);
    }
    lzma_end(&strm);
    if (result != LZMA_STREAM_END) ConsoleWriteFormatted(kLevelInfo, kColorError, "Xz_Encode() failed: {}", +result);
    std::vector<uint8_t>().swap(buffer);
}

void GSDumpZst::StreamFree::operator()(void* s) const {
    ZSTD_freeCStream(static_cast<ZSTD_CStream*>(s));
}

GSDumpZst::GSDumpZst(std::string name) : GSDumpBase(std::move(name)), stream(ZSTD_createCStream()) {
    // In zstd a CStream and a CCtx are the same type, so one pointer serves both kinds of call.
    if (stream) ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(stream.get()), ZSTD_c_compressionLevel, kZstdLevel);
    input.reserve(kBufferReserve);
    output.resize(kZstdOutputBytes);
}

// Closes the frame while the stream, the buffers and the base's file still exist.
GSDumpZst::~GSDumpZst() {
    Compress(Directive::End);
}

void GSDumpZst::WriteByte(uint8_t value) {
    input.push_back(value);
    CompressIfFull();
}

void GSDumpZst::WriteBytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    input.insert(input.end(), bytes, bytes + size);
    CompressIfFull();
}

void GSDumpZst::CompressIfFull() {
    if (input.size() > kZstdChunk) Compress(Directive::Continue);
}

void GSDumpZst::Compress(Directive directive) {
    // The end runs also with nothing buffered: a frame that earlier chunks began must still be closed.
    if (!stream || (input.empty() && directive == Directive::Continue)) return;
    auto* cctx = static_cast<ZSTD_CCtx*>(stream.get());
    const ZSTD_EndDirective mode = directive == Directive::End ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        const size_t left = ZSTD_compressStream2(cctx, &out, &in, mode);
        if (ZSTD_isError(left)) {
            ConsoleWriteFormatted(kLevelInfo, kColorError, "GSDumpZstd: Error {}", ZSTD_getErrorName(left));
            return;
        }
        WriteToFile(output.data(), out.pos);
        // Ending repeats until zstd reports nothing left to flush; continuing stops once the input
        // is consumed, though zstd may still hold part of it for a later call.
        if (directive == Directive::End ? left == 0 : in.pos == in.size) break;
    }
    // Clearing keeps the capacity, so the next chunk reuses the same memory.
    input.clear();
}
