// The IPU against an independent MPEG decoder. Small intra-only MPEG-1 and MPEG-2 pictures are encoded with
// ffmpeg at test time; the test reads their sequence, picture and slice headers itself, programs the IPU the
// way a game's movie player does (bit-stream clear, slice data through the to-IPU channel, VDEC and FDEC for the
// macroblock header fields) and compares:
//   - block decode (command 2) with ffmpeg's own decode of the same picture, within +-1 per sample (the
//     accuracy an MPEG decoder's inverse DCT must meet);
//   - intra decode (command 1) of each slice, drained by the from-IPU channel, with the colour conversion of
//     those block-decode samples, exactly.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <string>

#include "runtime/ee/IpuTables.h"
#include "tests/runtime/ee/IpuTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ipu_test;
using testing_support::runProcess;
using testing_support::TempDir;

// A multiple of 32 lines, so that interlaced coding (field DCT, alternate scan) codes no rows beyond the picture.
constexpr int kWidth = 64, kHeight = 64;
constexpr int kMbWidth = kWidth / 16, kMbHeight = kHeight / 16;

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// MSB-first reader over header bytes.
class HeaderReader {
public:
    HeaderReader(const std::vector<uint8_t>& bytes, size_t at) : m_bytes(bytes), m_bit(8 * at) {}
    uint32_t get(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++m_bit) v = v << 1 | ((m_bytes.at(m_bit / 8) >> (7 - m_bit % 8)) & 1);
        return v;
    }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_bit;
};

struct Slice {
    size_t offset;  // of the slice header, just after its start code
    int row;        // slice_vertical_position - 1
};

struct Picture {
    bool mpeg2 = false;
    int width = 0, height = 0;
    std::vector<uint8_t> intraMatrix, nonIntraMatrix;  // in stream (zigzag) order
    uint32_t pictureType = 0;
    uint32_t dcPrecision = 0;
    bool framePredFrameDct = true;
    bool qScaleType = false, intraVlcFormat = false, alternateScan = false;
    std::vector<Slice> slices;

    uint32_t control() const {
        return dcPrecision << 16 | (alternateScan ? 1u << 20 : 0) | (intraVlcFormat ? 1u << 21 : 0) |
               (qScaleType ? 1u << 22 : 0) | (mpeg2 ? 0 : kMpeg1) | pictureType << 24;
    }
};

// The default intra matrix of both standards, in natural order.
constexpr uint8_t kDefaultIntraMatrix[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                             19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                             22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                             26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

Picture parsePicture(const std::vector<uint8_t>& s) {
    Picture p;
    const auto& zigzag = IpuTables::get().zigzag;
    for (size_t i = 0; i < 64; ++i) p.intraMatrix.push_back(kDefaultIntraMatrix[zigzag[i]]);
    p.nonIntraMatrix.assign(64, 16);
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        const uint8_t code = s[i + 3];
        HeaderReader r(s, i + 4);
        if (code == 0xB3) {  // sequence header
            p.width = static_cast<int>(r.get(12));
            p.height = static_cast<int>(r.get(12));
            r.get(4 + 4 + 18 + 1 + 10 + 1);
            if (r.get(1))
                for (auto& m : p.intraMatrix) m = static_cast<uint8_t>(r.get(8));
            if (r.get(1))
                for (auto& m : p.nonIntraMatrix) m = static_cast<uint8_t>(r.get(8));
        } else if (code == 0xB5) {  // extensions
            const uint32_t id = r.get(4);
            if (id == 1) p.mpeg2 = true;
            if (id == 8) {  // picture coding extension
                r.get(16);
                p.dcPrecision = r.get(2);
                EXPECT_EQ(r.get(2), 3u) << "frame pictures only";
                r.get(1);
                p.framePredFrameDct = r.get(1);
                r.get(1);
                p.qScaleType = r.get(1);
                p.intraVlcFormat = r.get(1);
                p.alternateScan = r.get(1);
            }
        } else if (code == 0x00) {  // picture header
            r.get(10);
            p.pictureType = r.get(3);
        } else if (code >= 0x01 && code <= 0xAF) {
            p.slices.push_back({i + 4, code - 1});
        }
    }
    return p;
}

struct Planes {
    std::vector<int> y, cb, cr;  // kWidth x kHeight and half size
};

class IpuOracle : public IpuFixture {
protected:
    static constexpr uint32_t kSliceBuffer = 0x10'0000, kOutputBuffer = 0x20'0000;

    // Encodes one intra picture and decodes it back with ffmpeg; false (with a failure) when ffmpeg fails.
    bool makeClip(const char* codec, const std::vector<std::string>& options) {
        const auto stream = m_dir / "clip.mpg";
        const auto raw = m_dir / "clip.yuv";
        std::vector<std::string> encode = {FFMPEG_BIN,
                                           "-hide_banner",
                                           "-loglevel",
                                           "error",
                                           "-y",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "testsrc2=size=64x64:rate=25",
                                           "-frames:v",
                                           "1",
                                           "-c:v",
                                           codec,
                                           "-g",
                                           "1"};
        encode.insert(encode.end(), options.begin(), options.end());
        encode.insert(encode.end(), {"-f", codec, stream.string()});
        const auto e = runProcess(encode);
        EXPECT_EQ(e.exitCode, 0) << e.err;
        const auto d = runProcess({FFMPEG_BIN, "-hide_banner", "-loglevel", "error", "-y", "-i", stream.string(), "-f",
                                   "rawvideo", "-pix_fmt", "yuv420p", raw.string()});
        EXPECT_EQ(d.exitCode, 0) << d.err;
        m_stream = readFile(stream);
        const auto yuv = readFile(raw);
        if (e.exitCode != 0 || d.exitCode != 0 || yuv.size() != kWidth * kHeight * 3 / 2) return false;
        m_reference.y.assign(yuv.begin(), yuv.begin() + kWidth * kHeight);
        m_reference.cb.assign(yuv.begin() + kWidth * kHeight, yuv.begin() + kWidth * kHeight * 5 / 4);
        m_reference.cr.assign(yuv.begin() + kWidth * kHeight * 5 / 4, yuv.end());
        return true;
    }

    void setUpIpu(const Picture& p) {
        fresh();
        writeControl(p.control());
        std::vector<uint8_t> tables = p.intraMatrix;
        tables.insert(tables.end(), p.nonIntraMatrix.begin(), p.nonIntraMatrix.end());
        feed(tables);
        writeCommand(command(5));
        writeCommand(command(5, 1u << 27));
        writeCommand(command(9, 0x40 << 16 | 0x10));  // alpha thresholds, so that all three alphas can occur
        ASSERT_TRUE(ipu().input.empty());
    }

    // Stops the to-IPU channel, clears the bit stream and points the channel at a copy of the stream from the
    // slice header on.
    void startSlice(const Slice& slice) {
        memory.write32(0x1000'B400, 0);
        writeCommand(command(0));
        std::vector<uint8_t> bytes(m_stream.begin() + static_cast<std::ptrdiff_t>(slice.offset), m_stream.end());
        bytes.insert(bytes.end(), {0, 0, 1, 0xB7});  // the sequence end code the one-picture stream leaves out
        bytes.resize((bytes.size() + 64 + 15) / 16 * 16, 0);
        std::memcpy(memory.rdram + kSliceBuffer, bytes.data(), bytes.size());
        memory.write32(0x1000'B410, kSliceBuffer);
        memory.write32(0x1000'B420, static_cast<uint32_t>(bytes.size() / 16));
        memory.write32(0x1000'B400, 0x100);
    }

    uint32_t run(uint32_t commandWord) {
        writeCommand(commandWord);
        EXPECT_FALSE(ipu().busy) << std::hex << commandWord;
        return memory.read32(kIpuCmd);
    }

    // The slice header's quantiser scale code; the first macroblock's column comes from its address increment.
    uint32_t readSliceHeader(int& column) {
        const uint32_t top = run(command(4));

        EXPECT_EQ((top >> 26) & 1, 0u) << "no extra slice information";
        uint32_t skip = 6;
        uint32_t increment = 0;
        for (;;) {
            const uint32_t d = run(command(3, skip));
            skip = 0;
            EXPECT_FALSE(ipu().errorFlag);
            if ((d & 0xFFFF) == kIpuMacroblockEscape) {
                increment += 33;
            } else if ((d & 0xFFFF) != kIpuMacroblockStuffing) {
                increment += d & 0xFFFF;
                break;
            }
        }
        column = static_cast<int>(increment) - 1;
        return top >> 27;
    }

    // Every macroblock by block decode, into planes of 0..255 samples.
    Planes blockDecodeAll(const Picture& p) {
        Planes out{std::vector<int>(kWidth * kHeight, -1), std::vector<int>(kWidth * kHeight / 4, -1),
                   std::vector<int>(kWidth * kHeight / 4, -1)};
        for (const Slice& slice : p.slices) {
            startSlice(slice);
            int column = 0;
            uint32_t qsc = readSliceHeader(column);
            int address = slice.row * kMbWidth + column;
            for (bool first = true;; first = false) {
                if (!first) {
                    const uint32_t d = run(command(3));
                    EXPECT_EQ(d & 0xFFFF, 1u) << "intra pictures code every macroblock";
                    ++address;
                }
                const uint32_t type = run(command(3, 1u << 26)) & 0xFFFF;

                EXPECT_TRUE(type & kIpuMbIntra);
                uint32_t skip = 0;
                bool field = false;
                if (!p.framePredFrameDct) {
                    field = run(command(4)) >> 31;
                    m_fieldMacroblocks += field;
                    skip = 1;
                }
                if (type & kIpuMbQuant) {
                    qsc = run(command(4, skip)) >> 27;
                    skip += 5;
                }
                writeCommand(blockDecode(qsc, true, first, field) | skip);
                EXPECT_FALSE(ipu().busy);
                EXPECT_FALSE(ipu().errorFlag) << "macroblock " << address;
                memory.advanceTimers(64);
                std::vector<int16_t> samples(384);
                for (int q = 0; q < 48; ++q) {
                    const uint128_t v = memory.read128(kIpuOutFifo);
                    std::memcpy(samples.data() + 8 * q, &v, 16);
                }
                const int mbx = address % kMbWidth, mby = address / kMbWidth;
                if (mby >= kMbHeight) {
                    ADD_FAILURE() << "macroblock past the picture";
                    return out;
                }
                for (int i = 0; i < 256; ++i) out.y[(mby * 16 + i / 16) * kWidth + mbx * 16 + i % 16] = samples[i];
                for (int i = 0; i < 64; ++i) {
                    out.cb[(mby * 8 + i / 8) * (kWidth / 2) + mbx * 8 + i % 8] = samples[256 + i];
                    out.cr[(mby * 8 + i / 8) * (kWidth / 2) + mbx * 8 + i % 8] = samples[320 + i];
                }
                if (ipu().startCodeFlag) break;
            }
        }
        return out;
    }

    // The colour conversion the IPU is specified to apply, written out here for the comparison.
    static std::vector<uint8_t> expectedRgb(const Planes& planes, int mbx, int mby) {
        std::vector<uint8_t> rgba;
        for (int row = 0; row < 16; ++row) {
            for (int column = 0; column < 16; ++column) {
                const int Y = planes.y[(mby * 16 + row) * kWidth + mbx * 16 + column];
                const int chroma = (mby * 8 + row / 2) * (kWidth / 2) + mbx * 8 + column / 2;
                const int cb = planes.cb[chroma] - 128, cr = planes.cr[chroma] - 128;
                const int y = (Y - 16) * 149;
                const int r = std::clamp((204 * cr + y) >> 7, 0, 255);
                const int g = std::clamp((y - 50 * cb - 104 * cr) >> 7, 0, 255);
                const int b = std::clamp((258 * cb + y) >> 7, 0, 255);
                const int alpha = (r < 0x10 && g < 0x10 && b < 0x10)   ? 0
                                  : (r < 0x40 && g < 0x40 && b < 0x40) ? 0x40
                                                                       : 0x80;
                rgba.insert(rgba.end(), {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b),
                                         static_cast<uint8_t>(alpha)});
            }
        }
        return rgba;
    }

    void checkPicture(const Picture& p) {
        ASSERT_EQ(p.width, kWidth);
        ASSERT_EQ(p.height, kHeight);
        ASSERT_EQ(p.pictureType, 1u);
        ASSERT_FALSE(p.slices.empty());
        setUpIpu(p);
        const Planes decoded = blockDecodeAll(p);
        if (HasFailure()) return;  // the intra decode pass compares with these samples
        const auto near = [](const std::vector<int>& got, const std::vector<int>& want, const char* plane) {
            ASSERT_EQ(got.size(), want.size());
            int worst = 0;
            for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
            EXPECT_LE(worst, 1) << plane;
        };
        near(decoded.y, m_reference.y, "Y");
        near(decoded.cb, m_reference.cb, "Cb");
        near(decoded.cr, m_reference.cr, "Cr");

        // Intra decode of each slice, drained into RDRAM by the from-IPU channel.
        for (const Slice& slice : p.slices) {
            startSlice(slice);
            int column = 0;
            const uint32_t qsc = readSliceHeader(column);
            ASSERT_TRUE(column >= 0 && column < kMbWidth && slice.row < kMbHeight);
            const int macroblocks = kMbWidth - column;  // one slice per row here
            memory.write32(0x1000'B010, kOutputBuffer);
            memory.write32(0x1000'B020, 64 * macroblocks);
            memory.write32(0x1000'B000, 0x100);
            writeCommand(command(1, qsc << 16 | (p.framePredFrameDct ? 0 : 1u << 24)));
            EXPECT_FALSE(ipu().busy);
            EXPECT_FALSE(ipu().errorFlag);
            EXPECT_TRUE(ipu().startCodeFlag);
            memory.advanceTimers(64);
            EXPECT_EQ(memory.read32(0x1000'B000) & 0x100, 0u) << "the from-IPU channel took every pixel";
            for (int m = 0; m < macroblocks; ++m) {
                SCOPED_TRACE(testing::Message() << "row " << slice.row << " macroblock " << column + m);
                const uint8_t* got = memory.rdram + kOutputBuffer + 1024 * m;
                EXPECT_EQ(std::vector<uint8_t>(got, got + 1024), expectedRgb(decoded, column + m, slice.row));
            }
        }
    }

    TempDir m_dir;
    int m_fieldMacroblocks = 0;
    std::vector<uint8_t> m_stream;
    Planes m_reference;
};

struct ClipCase {
    const char* what;
    const char* codec;
    std::vector<std::string> options;
    bool fieldDct = false;  // some macroblocks must use field DCT
};

class IpuOracleClips : public IpuOracle, public testing::WithParamInterface<ClipCase> {};

TEST_P(IpuOracleClips, MatchesTheReferenceDecoder) {
    const ClipCase& c = GetParam();
    ASSERT_TRUE(makeClip(c.codec, c.options));
    const Picture p = parsePicture(m_stream);
    EXPECT_EQ(p.mpeg2, std::string(c.codec) == "mpeg2video");
    checkPicture(p);
    if (c.fieldDct) {
        EXPECT_GT(m_fieldMacroblocks, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, IpuOracleClips,
                         testing::Values(ClipCase{"Mpeg1", "mpeg1video", {"-q:v", "3"}},
                                         ClipCase{"Mpeg1FineQuantiser", "mpeg1video", {"-qmin", "1", "-qmax", "1"}},
                                         ClipCase{"Mpeg2", "mpeg2video", {"-q:v", "3"}},
                                         ClipCase{"Mpeg2FineQuantiser", "mpeg2video", {"-qmin", "1", "-qmax", "1"}},
                                         ClipCase{"Mpeg2TableOneAlternateScanNonLinear",
                                                  "mpeg2video",
                                                  {"-q:v", "4", "-qmax", "28", "-intra_vlc", "1", "-alternate_scan",
                                                   "1", "-non_linear_quant", "1", "-dc", "10"}},
                                         ClipCase{
                                             "Mpeg2AlternateScan", "mpeg2video", {"-q:v", "3", "-alternate_scan", "1"}},
                                         ClipCase{"Mpeg2FieldDct",
                                                  "mpeg2video",
                                                  {"-q:v", "3", "-flags", "+ildct", "-dc", "9", "-vf",
                                                   "geq=lum='lum(X,Y)+if(mod(Y,2),40,-40)':cb='cb(X,Y)':cr='cr(X,Y)'"},
                                                  true}),
                         [](const testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.what); });

}  // namespace
