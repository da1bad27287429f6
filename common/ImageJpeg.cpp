#include "common/ImageCodecs.h"

#include "common/Console.h"

#include <jerror.h>
#include <jpeglib.h>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

// libjpeg reports fatal errors through error_exit, which must not return. Ours logs the library's
// text and long-jumps back to the setjmp of the codec call in progress. The functions that set
// one keep every C++ object in their caller, so the jump skips no destructor, and the caller
// releases the codec on every path, however the call ended.

namespace {

constexpr size_t kJpegBufferSize = 16384;

// Files with several scans (progressive ones among them) are decoded through coefficient buffers for the
// whole image, 128 bytes a block, taken before any scan is read. The scan that first codes a component
// spends at least one Huffman code bit on each of its blocks, so a file describes no more than 8 blocks
// per byte of its data; buffers within the base size are always allowed.
constexpr uint64_t kJpegCoefficientBytesPerBlock = 64 * sizeof(JCOEF);
constexpr uint64_t kJpegBlocksPerDataByte = 8;
constexpr uint64_t kJpegCoefficientBaseBytes = uint64_t{64} << 20;

struct JpegErrorRecord {
    jpeg_error_mgr manager;
    alignas(16) std::jmp_buf resume;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
    char message[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, message);
    ConsoleWriteFormatted(kLevelInfo, kColorError, "libjpeg fatal error: {}", message);
    std::longjmp(reinterpret_cast<JpegErrorRecord*>(info->err)->resume, 1);
}

void installErrorRecord(JpegErrorRecord& record, jpeg_error_mgr*& slot) {
    slot = jpeg_std_error(&record.manager);
    record.manager.error_exit = JpegErrorExit;
}

// Source: the open file through a fixed buffer. The library asks for more only before it has reached
// the end-of-image marker, so running out of file is a premature end of the data: a fatal error, which
// refuses the file before any further row is decoded.
struct JpegFileSource {
    jpeg_source_mgr base;
    std::FILE* file;
    bool atEnd;
    JOCTET buffer[kJpegBufferSize];

    static JpegFileSource& of(j_decompress_ptr info) { return *reinterpret_cast<JpegFileSource*>(info->src); }

    static void init(j_decompress_ptr) {}
    static void term(j_decompress_ptr) {}

    static boolean fill(j_decompress_ptr info) {
        JpegFileSource& self = of(info);
        size_t count = 0;
        if (!self.atEnd) {
            count = std::fread(self.buffer, 1, kJpegBufferSize, self.file);
            if (count < kJpegBufferSize) self.atEnd = true;
        }
        if (count == 0) ERREXIT(info, JERR_INPUT_EOF);
        self.base.next_input_byte = self.buffer;
        self.base.bytes_in_buffer = count;
        return TRUE;
    }

    static void skip(j_decompress_ptr info, long count) {
        if (count <= 0) return;
        JpegFileSource& self = of(info);
        const auto wanted = static_cast<size_t>(count);
        if (wanted <= self.base.bytes_in_buffer) {
            self.base.next_input_byte += wanted;
            self.base.bytes_in_buffer -= wanted;
            return;
        }
        const auto rest = static_cast<long>(wanted - self.base.bytes_in_buffer);
        self.base.bytes_in_buffer = 0;
        if (std::fseek(self.file, rest, SEEK_CUR) != 0) self.atEnd = true;
    }

    void attach(j_decompress_ptr info, std::FILE* input) {
        base = {};
        base.init_source = init;
        base.fill_input_buffer = fill;
        base.skip_input_data = skip;
        base.resync_to_restart = jpeg_resync_to_restart;
        base.term_source = term;
        file = input;
        atEnd = false;
        info->src = &base;
    }
};

// Destination: the open file through a fixed buffer; the first short write marks the save failed
// and later writes are skipped.
struct JpegFileDestination {
    jpeg_destination_mgr base;
    std::FILE* file;
    bool failed;
    JOCTET buffer[kJpegBufferSize];

    static JpegFileDestination& of(j_compress_ptr info) { return *reinterpret_cast<JpegFileDestination*>(info->dest); }

    void write(size_t count) {
        if (!failed && count != 0 && std::fwrite(buffer, 1, count, file) != count) failed = true;
        base.next_output_byte = buffer;
        base.free_in_buffer = kJpegBufferSize;
    }

    static void init(j_compress_ptr info) { of(info).write(0); }
    static boolean empty(j_compress_ptr info) {
        of(info).write(kJpegBufferSize);
        return TRUE;
    }
    static void term(j_compress_ptr info) {
        JpegFileDestination& self = of(info);
        self.write(kJpegBufferSize - self.base.free_in_buffer);
    }

    void attach(j_compress_ptr info, std::FILE* output) {
        base = {};
        base.init_destination = init;
        base.empty_output_buffer = empty;
        base.term_destination = term;
        file = output;
        failed = false;
        info->dest = &base;
    }
};

// Whether the data left in the file can describe the whole-image buffers a multi-scan file needs.
bool coefficientBuffersFit(const jpeg_decompress_struct& info, int64_t dataBytes) {
    uint64_t blocks = 0;
    for (int c = 0; c < info.num_components; ++c)
        blocks += uint64_t{info.comp_info[c].width_in_blocks} * info.comp_info[c].height_in_blocks;
    if (blocks * kJpegCoefficientBytesPerBlock <= kJpegCoefficientBaseBytes) return true;
    return dataBytes >= 0 && blocks <= uint64_t(dataBytes) * kJpegBlocksPerDataByte;
}

bool jpegDecode(jpeg_decompress_struct& info, JpegErrorRecord& error, JpegFileSource& source, std::FILE* file,
                std::vector<JSAMPLE>& row, std::vector<uint32_t>& pixels, RgbaImage& image) {
    installErrorRecord(error, info.err);
    if (setjmp(error.resume)) return false;
    jpeg_create_decompress(&info);
    source.attach(&info, file);

    const int header = jpeg_read_header(&info, TRUE);
    if (header != JPEG_HEADER_OK) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "jpeg_read_header() returned {}", header);
        return false;
    }
    if (info.image_width == 0 || info.image_height == 0 || info.num_components < 3 ||
        uint64_t{info.image_width} * info.image_height > kMaxRgbaImagePixels) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "Invalid image dimensions: {}x{}x{}", info.image_width,
                              info.image_height, info.num_components);
        return false;
    }
    if (jpeg_has_multiple_scans(&info)) {
        const int64_t left = ImageFileBytesLeft(file);
        const int64_t dataBytes = left < 0 ? -1 : left + static_cast<int64_t>(info.src->bytes_in_buffer);
        if (!coefficientBuffersFit(info, dataBytes)) {
            ConsoleWriteFormatted(kLevelInfo, kColorError, "JPEG data too short for {}x{} pixels", info.image_width,
                                  info.image_height);
            return false;
        }
    }

    info.out_color_space = JCS_RGB;
    if (!jpeg_start_decompress(&info) || info.output_components != 3) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "jpeg_start_decompress() returned failure");
        return false;
    }

    // Rows are taken as they decode, so a file that ends early never holds memory for the rows it lacks.
    const uint32_t width = info.output_width;
    const uint32_t height = info.output_height;
    row.resize(size_t{width} * 3);
    for (uint32_t y = 0; y < height; ++y) {
        JSAMPROW rowPointer = row.data();
        if (jpeg_read_scanlines(&info, &rowPointer, 1) != 1) {
            ConsoleWriteFormatted(kLevelInfo, kColorError, "jpeg_read_scanlines() failed at row {}", y);
            return false;
        }
        // Capacity doubles, never past the whole image.
        const size_t needed = size_t{y + 1} * width;
        if (needed > pixels.capacity())
            pixels.reserve(std::min(size_t{width} * height, std::max(needed, 2 * pixels.capacity())));
        pixels.resize(needed);
        uint32_t* out = pixels.data() + size_t{y} * width;
        for (uint32_t x = 0; x < width; ++x)
            out[x] =
                uint32_t{row[3 * x]} | uint32_t{row[3 * x + 1]} << 8 | uint32_t{row[3 * x + 2]} << 16 | 0xFF000000u;
    }

    jpeg_finish_decompress(&info);
    image.TakePixels(width, height, std::move(pixels));
    return true;
}

bool jpegEncode(jpeg_compress_struct& info, JpegErrorRecord& error, JpegFileDestination& destination, std::FILE* file,
                std::vector<JSAMPLE>& row, const RgbaImage& image, uint8_t quality) {
    installErrorRecord(error, info.err);
    if (setjmp(error.resume)) return false;
    jpeg_create_compress(&info);
    destination.attach(&info, file);

    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);

    row.resize(size_t{image.width} * 3);
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint32_t* in = image.pixels.data() + size_t{y} * image.width;
        for (uint32_t x = 0; x < image.width; ++x) {
            row[3 * x] = static_cast<JSAMPLE>(in[x]);
            row[3 * x + 1] = static_cast<JSAMPLE>(in[x] >> 8);
            row[3 * x + 2] = static_cast<JSAMPLE>(in[x] >> 16);
        }
        JSAMPROW rowPointer = row.data();
        if (jpeg_write_scanlines(&info, &rowPointer, 1) != 1) {
            ConsoleWriteFormatted(kLevelInfo, kColorError, "jpeg_write_scanlines() failed at row {}", y);
            return false;
        }
    }

    jpeg_finish_compress(&info);
    return !destination.failed;
}

}  // namespace

bool JpegLoadFile(RgbaImage& image, std::FILE* file) {
    jpeg_decompress_struct info{};
    JpegErrorRecord error{};
    auto source = std::make_unique<JpegFileSource>();
    std::vector<JSAMPLE> row;
    std::vector<uint32_t> pixels;
    const bool decoded = jpegDecode(info, error, *source, file, row, pixels, image);
    jpeg_destroy_decompress(&info);
    return decoded;
}

bool JpegSaveFile(const RgbaImage& image, std::FILE* file, uint8_t quality) {
    if (!ImagePixelsMatchSize(image)) return false;
    jpeg_compress_struct info{};
    JpegErrorRecord error{};
    auto destination = std::make_unique<JpegFileDestination>();
    std::vector<JSAMPLE> row;
    const bool encoded = jpegEncode(info, error, *destination, file, row, image, quality);
    jpeg_destroy_compress(&info);
    return encoded;
}
