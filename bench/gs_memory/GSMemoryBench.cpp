// GS local-memory throughput: image upload and download per format on aligned and unaligned rectangles,
// each beside a plain memcpy of the same byte count in the same run.

#include <fmt/core.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs fn until at least 0.25 s have passed; returns bytes per second.
double throughput(size_t bytes, const std::function<void()>& fn) {
    fn();  // warm up
    int runs = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        fn();
        ++runs;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.25);
    return static_cast<double>(bytes) * runs / seconds;
}

struct Format {
    const char* name;
    uint32_t code;
    int bits;
};
struct Rect {
    const char* name;
    int left, top, width, height;
};

constexpr Format kFormats[] = {
    {"C_32", psm::C_32, 32}, {"C_16", psm::C_16, 16}, {"P_8", psm::P_8, 8}, {"P_4", psm::P_4, 4}};
// The unaligned rectangle keeps an even left edge so that P_4 rows start on source bytes.
constexpr Rect kRects[] = {{"aligned", 0, 0, 512, 512}, {"unaligned", 6, 3, 498, 497}};

void run(GSLocalMemory& mem, const char* path) {
    fmt::print("{:<6} {:<10} {:>9} {:>12} {:>12} {:>8} {:>12} {:>8}   [{}]\n", "format", "rect", "bytes", "memcpy MB/s",
               "upload MB/s", "ratio", "download", "ratio", path);
    std::mt19937 rng(1);
    for (const Format& f : kFormats)
        for (const Rect& r : kRects) {
            const size_t bytes = static_cast<size_t>(r.width) * r.height * f.bits / 8;
            std::vector<uint8_t> src(bytes), dst(bytes), copy(bytes);
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            const uint32_t bw = 8;  // 512 pixels
            const uint64_t bitbltbuf = uint64_t{0} << 32 | uint64_t{bw} << 48 | uint64_t{f.code} << 56 |
                                       uint64_t{bw} << 16 | uint64_t{f.code} << 24;
            const uint64_t trxpos = uint64_t(r.left) << 32 | uint64_t(r.left);
            const uint64_t trxreg = uint64_t(r.width) | uint64_t(r.height) << 32;
            const double copyRate = throughput(bytes, [&] {
                std::memcpy(copy.data(), src.data(), bytes);
                asm volatile("" : : "r"(copy.data()) : "memory");
            });
            const double up = throughput(bytes, [&] {
                GSTransferPosition pos;
                pos.x = r.left;
                pos.y = r.top;
                GSPixelFormatTable[f.code].writeImage(mem, pos, src.data(), static_cast<int>(bytes), bitbltbuf, trxpos,
                                                      trxreg);
            });
            const double down = throughput(bytes, [&] {
                int x = r.left, y = r.top;
                GSDownloadImage(mem, x, y, dst.data(), static_cast<int>(bytes), bitbltbuf, trxpos, trxreg);
            });
            if (dst != src) fmt::print("  (download differs from upload for {} {})\n", f.name, r.name);
            fmt::print("{:<6} {:<10} {:>9} {:>12.0f} {:>12.0f} {:>8.2f} {:>12.0f} {:>8.2f}\n", f.name, r.name, bytes,
                       copyRate / 1e6, up / 1e6, up / copyRate, down / 1e6, down / copyRate);
        }
}

// Texture reads with the palette applied, in texels per second, beside the C_32 upload of the same run.
void runTextures(GSLocalMemory& mem, const char* path) {
    constexpr int kSide = 512;
    std::vector<uint8_t> src(static_cast<size_t>(kSide) * kSide * 4), out(src.size());
    std::mt19937 rng(2);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    for (int i = 0; i < 256; ++i) mem.clut.palette32[i] = rng();
    const uint64_t upload = uint64_t{8} << 48 | uint64_t{psm::C_32} << 56;
    const double up = throughput(src.size(), [&] {
        GSTransferPosition pos;
        GSPixelFormatTable[psm::C_32].writeImage(mem, pos, src.data(), static_cast<int>(src.size()), upload, 0,
                                                 uint64_t{kSide} | uint64_t{kSide} << 32);
    });
    fmt::print("\ntexture reads, {}x{} texels [{}]; C_32 upload in the same run: {:.0f} MB/s = {:.0f} Mtexel/s\n",
               kSide, kSide, path, up / 1e6, up / 4 / 1e6);
    fmt::print("{:<6} {:>14} {:>10}\n", "format", "Mtexel/s", "vs upload");
    const size_t texels = static_cast<size_t>(kSide) * kSide;
    for (const Format& f : kFormats) {
        const GSBufferLayout layout = GSMakeBufferLayout(0, 8, f.code);
        const double rate = throughput(texels, [&] {
            GSPixelFormatTable[f.code].readTexture(mem, layout, GSRect{0, 0, kSide, kSide}, out.data(), kSide * 4,
                                                   0x80);
        });
        fmt::print("{:<6} {:>14.0f} {:>10.2f}\n", f.name, rate / 1e6, rate / (up / 4));
    }
}

}  // namespace

int main() {
    GSLocalMemory mem;
    const char* detected = GSLocalMemory::Kernels().path == GSKernelPath::Avx2 ? "AVX2 kernels" : "scalar kernels";
    const GSColumnKernels& chosen = GSLocalMemory::Kernels();
    run(mem, detected);
    GSLocalMemory::UseKernels(GSScalarColumnKernels());
    run(mem, "scalar kernels");
    GSLocalMemory::UseKernels(chosen);
    runTextures(mem, detected);
    GSLocalMemory::UseKernels(GSScalarColumnKernels());
    runTextures(mem, "scalar kernels");
    return 0;
}
