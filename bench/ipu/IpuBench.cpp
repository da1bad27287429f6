// Intra decode (command 1, 32-bit RGB output) of a 640-pixel-wide intra slice, as macroblocks per second and as a
// ratio to the 33,600 a 640 x 448 picture at 30 frames a second needs.
#include <fmt/format.h>

#include <chrono>
#include <random>
#include <string_view>
#include <vector>

#include "runtime/ee/Ps2Ipu.h"
#include "tests/support/BitWriter.h"

namespace {

constexpr int kSliceMacroblocks = 40;
constexpr double kNeededMacroblocksPerSecond = 33'600;
constexpr double kGoal = 4;

// Macroblocks with about ten coefficients per block, in table-zero codes of small runs and levels.
std::vector<uint8_t> intraSlice() {
    std::mt19937 random(33);
    static constexpr std::string_view kCoefficients[] = {"11", "0100", "0101", "011", "00101", "00111", "00110"};
    testing_support::BitWriter w;
    for (int m = 0; m < kSliceMacroblocks; ++m) {
        if (m > 0) w.code("1");  // address increment 1
        w.code("1");             // intra
        for (int b = 0; b < 6; ++b) {
            w.code(b < 4 ? "00" : "01");  // DC size 1 (luminance) or 1 (chrominance)
            w.bits(random() % 2, 1);
            for (int c = 0; c < 10; ++c) {
                w.code(kCoefficients[random() % std::size(kCoefficients)]);
                w.bits(random() % 2, 1);
            }
            w.code("10");  // end of block
        }
    }
    w.alignToByte();
    for (uint8_t b : {0, 0, 1, 1}) w.byte(b);  // the next slice's start code
    return w.quadwords(w.bitCount() / 8 + 64);
}

}  // namespace

int main() {
    const std::vector<uint8_t> slice = intraSlice();
    Ps2Ipu ipu;
    const uint32_t command = 1u << 28 | 8u << 16;  // intra decode, quantiser scale code 8, RGB32
    const auto decodeOnce = [&] {
        ipu.input = slice;
        ipu.bitPosition = 0;
        ipu.output.clear();
        ipu.writeCommand(command);
    };
    decodeOnce();
    if (ipu.busy || ipu.errorFlag || !ipu.startCodeFlag || ipu.output.size() != 1024u * kSliceMacroblocks) {
        fmt::print(stderr, "ipu bench: the slice did not decode (busy {}, error {}, {} bytes)\n", ipu.busy,
                   ipu.errorFlag, ipu.output.size());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    int slices = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration{};
    while (elapsed < std::chrono::seconds(1)) {
        for (int i = 0; i < 20; ++i) decodeOnce();
        slices += 20;
        elapsed = Clock::now() - start;
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double perSecond = slices * kSliceMacroblocks / seconds;
    fmt::print("ipu intra decode, RGB32: {:.0f} macroblocks/s, {:.2f}x the 33,600 of 640x448 at 30 fps (goal >= {})\n",
               perSecond, perSecond / kNeededMacroblocksPerSecond, kGoal);
    return 0;
}
