// The IPU's macroblock decoders: coefficient blocks with inverse quantisation and mismatch control, the inverse
// DCT, block decode (one macroblock into 16-bit samples) and intra decode (a whole intra slice into RGB pixels).
#include <algorithm>

#include "runtime/ee/IpuArithmetic.h"
#include "runtime/ee/IpuTables.h"
#include "runtime/ee/Ps2Ipu.h"

namespace {

// IPU_CTRL fields kept in the control word.
constexpr unsigned kAlternateScan = 20, kIntraVlcFormat = 21, kMpeg1 = 23;
constexpr uint32_t intraDcPrecision(uint32_t control) {
    return (control >> 16) & 3;
}
constexpr bool bit(uint32_t word, unsigned n) {
    return (word >> n) & 1;
}

// Block decode and intra decode operand bits.
constexpr unsigned kDctTypePresent = 24;   // intra decode: each macroblock carries its DCT type
constexpr unsigned kFieldDct = 25;         // block decode: the macroblock uses field DCT
constexpr unsigned kResetPredictors = 26;  // block decode: DC predictors start over
constexpr unsigned kDither = 26;           // intra decode
constexpr unsigned kIntraMacroblock = 27;  // block decode
constexpr unsigned kRgb16 = 27;            // intra decode

constexpr int32_t kCoefficientMin = -2048, kCoefficientMax = 2047;

// Where block i of a macroblock lands: its first sample and the distance between its rows, in samples of a
// raw macroblock (Y 16 x 16, then Cb and Cr 8 x 8).
struct BlockPlace {
    unsigned first;
    unsigned stride;
};
constexpr BlockPlace placeOf(unsigned block, bool field) {
    if (block == 4) return {256, 8};
    if (block == 5) return {320, 8};
    if (field) return {(block / 2) * 16 + (block % 2) * 8, 32};
    return {(block / 2) * 8 * 16 + (block % 2) * 8, 16};
}

template <typename Sample>
void placeBlock(const std::array<int32_t, 64>& samples, BlockPlace place, int32_t low, int32_t high, Sample* out) {
    for (unsigned y = 0; y < 8; ++y)
        for (unsigned x = 0; x < 8; ++x)
            out[place.first + y * place.stride + x] = static_cast<Sample>(std::clamp(samples[y * 8 + x], low, high));
}

}  // namespace

void ipuInverseDct(const IpuCoefficients& block, std::array<int32_t, 64>& samples) {
    const auto& c = IpuTables::get().cosine;
    double t[8][8] = {};
    for (unsigned v = 0; v < 8; ++v) {
        if (!(block.rows & (1u << v))) continue;
        for (unsigned u = 0; u < 8; ++u) {
            const double f = block.value[v * 8 + u];
            for (unsigned x = 0; x < 8; ++x) t[v][x] += f * c[x][u];
        }
    }
    for (unsigned y = 0; y < 8; ++y) {
        double s[8] = {};
        for (unsigned v = 0; v < 8; ++v) {
            if (!(block.rows & (1u << v))) continue;
            const double cv = c[y][v];
            for (unsigned x = 0; x < 8; ++x) s[x] += t[v][x] * cv;
        }
        for (unsigned x = 0; x < 8; ++x) {
            // s / 4 is exact, so the separate multiply and add round once, as a fused multiply-add would.
            const double r = std::clamp(s[x] * 0.25 + 0.5, -1024.0, 1024.0);
            const auto i = static_cast<int32_t>(r);
            samples[y * 8 + x] = i - (r < i ? 1 : 0);
        }
    }
}

bool Ps2Ipu::decodeIntraBlock(unsigned component, IpuCoefficients& block) {
    const IpuTables& tables = IpuTables::get();
    const auto& sizes = component == 0 ? tables.dcSizeLuminance : tables.dcSizeChrominance;
    const IpuVlcEntry size = sizes[peekBits(IpuTables::kDcSizeBits)];
    if (size.length == 0) return false;
    skipBits(size.length);
    int32_t difference = 0;
    if (size.value > 0) {
        difference = static_cast<int32_t>(getBits(size.value));
        if (difference < (1 << (size.value - 1))) difference += 1 - (1 << size.value);
    }
    // The predictor wraps like the 32-bit register it is; only a broken stream gets that far.
    const auto predictor = static_cast<uint32_t>(dcPredictor[component]) + static_cast<uint32_t>(difference);
    dcPredictor[component] = static_cast<int32_t>(predictor);
    block = IpuCoefficients{};
    block.value[0] = static_cast<int32_t>(predictor << (3 - intraDcPrecision(control)));
    if (block.value[0] != 0) block.rows = 1;
    return decodeCoefficients(block, 0, true);
}

// The AC coefficients of an intra block (from `position` 0, the DC) or all of a non-intra block (from -1, so that
// the first coefficient can land on position 0).
bool Ps2Ipu::decodeCoefficients(IpuCoefficients& block, int position, bool intra) {
    const IpuTables& tables = IpuTables::get();
    const bool mpeg1 = bit(control, kMpeg1);
    const auto& table = intra && bit(control, kIntraVlcFormat) && !mpeg1 ? tables.dctTableOne : tables.dctTableZero;
    const auto& scan = bit(control, kAlternateScan) ? tables.alternateScan : tables.zigzag;
    const auto& matrix = intra ? intraMatrix : nonIntraMatrix;
    bool first = !intra;
    for (;;) {
        int32_t run = 0;
        int32_t level = 0;
        if (first && peekBits(1) == 1) {
            skipBits(1);
            level = getBits(1) ? -1 : 1;
        } else {
            const IpuDctEntry e = table[peekBits(IpuTables::kDctBits)];
            switch (e.kind) {
                case IpuDctKind::RunLevel:
                    skipBits(e.length);
                    run = e.run;
                    level = getBits(1) ? -int32_t{e.level} : int32_t{e.level};
                    break;
                case IpuDctKind::Escape:
                    skipBits(e.length);
                    run = static_cast<int32_t>(getBits(6));
                    if (!mpeg1) {
                        level = static_cast<int32_t>(getBits(12));
                        if (level & 0x800) level -= 0x1000;
                    } else {
                        level = static_cast<int8_t>(getBits(8));
                        if (level == 0)
                            level = static_cast<int32_t>(getBits(8));
                        else if (level == -128)
                            level = static_cast<int32_t>(getBits(8)) - 256;
                    }
                    break;
                case IpuDctKind::EndOfBlock: {
                    skipBits(e.length);
                    if (!mpeg1) {
                        int64_t sum = 0;
                        for (int32_t v : block.value) sum += v;
                        if ((sum & 1) == 0) {
                            block.value[63] ^= 1;
                            block.rows |= 1u << 7;
                        }
                    }
                    return true;
                }
                case IpuDctKind::Invalid:
                    return false;
            }
        }
        first = false;
        position += run + 1;
        if (position > 63) return false;
        const unsigned at = scan[static_cast<unsigned>(position)];
        const int32_t magnitude = level < 0 ? -level : level;
        int32_t r = 0;
        if (intra) {
            const int32_t v = magnitude * matrix[at] * quantiserScale;
            r = v >> 4;
        } else {
            const int32_t v = (2 * magnitude + 1) * matrix[at] * quantiserScale;
            r = v >> 5;
        }
        if (mpeg1 && r != 0 && (r & 1) == 0) --r;
        if (level < 0) r = -r;
        block.value[at] = std::clamp(r, kCoefficientMin, kCoefficientMax);
        if (block.value[at] != 0) block.rows |= 1u << (at / 8);
    }
}

// Command 2: one macroblock into 768 bytes of 16-bit samples; uncoded blocks stay 0.
void Ps2Ipu::blockDecode() {
    skipBits(command & 0x3F);
    errorFlag = startCodeFlag = false;
    quantiserScale = quantiserScaleFromCode(command >> 16);
    if (bit(command, kResetPredictors)) dcPredictor.fill(1 << (intraDcPrecision(control) + 7));
    const bool intra = bit(command, kIntraMacroblock);
    uint32_t pattern = 0x3F;
    if (!intra) {
        const IpuVlcEntry e = IpuTables::get().codedBlockPattern[peekBits(IpuTables::kCodedBlockPatternBits)];
        pattern = e.value;
        if (e.length != 0)
            skipBits(e.length);
        else
            pattern = 0;
    }
    const bool field = bit(command, kFieldDct);
    int16_t samples[kIpuRawMacroblockBytes] = {};
    IpuCoefficients block;
    std::array<int32_t, 64> spatial;
    for (unsigned i = 0; i < 6; ++i) {
        if (!(pattern & (32u >> i))) continue;
        block = IpuCoefficients{};
        const bool ok = intra ? decodeIntraBlock(i < 4 ? 0 : i - 3, block) : decodeCoefficients(block, -1, false);
        if (!ok) {
            errorFlag = true;
            return;
        }
        ipuInverseDct(block, spatial);
        placeBlock(spatial, placeOf(i, field), intra ? 0 : -256, 255, samples);
    }
    uint8_t bytes[2 * kIpuRawMacroblockBytes];
    for (unsigned i = 0; i < kIpuRawMacroblockBytes; ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<uint8_t>(v);
        bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    output.insert(output.end(), bytes, bytes + sizeof bytes);

    // Zero bits after the macroblock: a start code follows, or the stream is broken.
    if (peekBits(8) != 0) return;
    skipBits((8 - (bitPosition & 7)) & 7);
    while (peekBits(24) == 0) skipBits(8);
    if (peekBits(24) == 1)
        startCodeFlag = true;
    else
        errorFlag = true;
}

// Command 1: the intra macroblocks of a slice, from the first macroblock's type to the next start code, into RGB
// pixels.
void Ps2Ipu::intraDecode() {
    skipBits(command & 0x3F);
    errorFlag = startCodeFlag = false;
    quantiserScale = quantiserScaleFromCode(command >> 16);
    dcPredictor.fill(1 << (intraDcPrecision(control) + 7));
    const IpuColourFormat format{bit(command, kRgb16), bit(command, kDither), threshold0, threshold1};
    const bool dctTypePresent = bit(command, kDctTypePresent);
    const IpuTables& tables = IpuTables::get();
    uint8_t raw[kIpuRawMacroblockBytes];
    uint8_t pixels[kIpuRgb32MacroblockBytes];
    IpuCoefficients block;
    std::array<int32_t, 64> spatial;
    for (;;) {
        bool quant = false;
        if (getBits(1) == 0) {
            if (getBits(1) == 0) {
                errorFlag = true;
                return;
            }
            quant = true;
        }
        const bool field = dctTypePresent && getBits(1) == 1;
        if (quant) quantiserScale = quantiserScaleFromCode(getBits(5));
        for (unsigned i = 0; i < 6; ++i) {
            if (!decodeIntraBlock(i < 4 ? 0 : i - 3, block)) {
                errorFlag = true;
                return;
            }
            ipuInverseDct(block, spatial);
            placeBlock(spatial, placeOf(i, field), 0, 255, raw);
        }
        const unsigned n = ipuColourConvert(raw, format, pixels);
        output.insert(output.end(), pixels, pixels + n);

        if (peekBits(23) == 0) {
            skipBits((8 - (bitPosition & 7)) & 7);
            while (peekBits(24) != 1) skipBits(8);
            startCodeFlag = true;
            return;
        }
        uint32_t increment = 0;
        for (;;) {
            const IpuVlcEntry e = tables.addressIncrement[peekBits(IpuTables::kAddressIncrementBits)];
            if (e.length == 0) {
                errorFlag = true;
                return;
            }
            skipBits(e.length);
            if (e.value == kIpuMacroblockEscape) {
                increment += 33;
            } else if (e.value != kIpuMacroblockStuffing) {
                increment += e.value;
                break;
            }
        }
        if (increment != 1) {
            errorFlag = true;
            return;
        }
    }
}
