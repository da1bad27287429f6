// GS local-memory throughput: image upload and download per format on aligned and unaligned rectangles,
// each beside a plain memcpy of the same byte count in the same run, with the share of memcpy's rate that
// each format should reach on the AVX2 kernels. Beside them, the share that a copy made of 32-byte vector
// loads and stores reaches: memcpy moves blocks this large with string moves that write whole cache lines
// without reading them first, which no kernel made of vector stores can do. The C library on this host stops
// using string moves at 1 MiB, exactly the bytes of the aligned C_32 rectangle: that one memcpy runs a loop of
// vector moves about a fifth slower (47-50 GB/s against 58-61 for the 990,024 bytes of the unaligned one), so
// most of the gap between the aligned and the unaligned C_32 shares is memcpy's; the kernels' own rates differ
// by under a tenth. Last, the share that the same copy reaches with streamed stores (whole 64-byte lines past
// the caches, into a line-aligned buffer, fenced at the end): the rate a kernel that streams its columns could
// reach at best. After the table, the block walks: the 32- and 16-bit whole-block writers beside their block
// order alone.

#include <fmt/core.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSLocalMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

// The reference copy: 32-byte loads and stores, four at a time, the tail by memcpy.
__attribute__((target("avx2"))) void vectorCopy(uint8_t* dst, const uint8_t* src, size_t bytes) {
    size_t i = 0;
    for (; i + 128 <= bytes; i += 128) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32 * k));
        for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32 * k), v[k]);
    }
    std::memcpy(dst + i, src + i, bytes - i);
}

// The same with streamed stores; dst is 64-byte aligned.
__attribute__((target("avx2"))) void streamedCopy(uint8_t* dst, const uint8_t* src, size_t bytes) {
    size_t i = 0;
    for (; i + 128 <= bytes; i += 128) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32 * k));
        for (int k = 0; k < 4; ++k) _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i + 32 * k), v[k]);
    }
    std::memcpy(dst + i, src + i, bytes - i);
    _mm_sfence();
}

// The walk of the wide-row block writers without their permutation: a row of count blocks, each taking
// 32 bytes of eight rows pitch apart, written in two passes of four rows as the 32-bit writer writes them.
__attribute__((target("avx2"))) void plainBlockWalk(uint8_t* vm, int count, const uint8_t* src, int pitch) {
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < count; ++i) {
            uint8_t* block = vm + size_t{256} * i + 128 * pass;
            const uint8_t* s = src + 4 * pass * pitch + 32 * i;
            for (int r = 0; r < 4; ++r)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 32 * r),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + r * pitch)));
        }
}

// Bytes per second of fn, timed for at least 0.25 s after a warm-up run.
double throughput(size_t bytes, const std::function<void()>& fn) {
    return static_cast<double>(bytes) / bench::secondsPerRun(fn, 0.25);
}

// The fastest rate of each function over rounds that take turns: on a shared machine the load changes from
// moment to moment, and taking turns lets every function meet the same conditions before its best round is
// kept. Each round runs a function for about 5 ms.
std::vector<double> bestRates(size_t bytes, const std::vector<std::function<void()>>& fns) {
    constexpr int kRounds = 60;
    constexpr double kRoundSeconds = 0.005;
    std::vector<double> best(fns.size(), 0);
    std::vector<int> runsPerRound(fns.size(), 1);
    for (size_t i = 0; i < fns.size(); ++i) {
        const auto start = Clock::now();
        int runs = 0;
        do {
            fns[i]();
            ++runs;
        } while (std::chrono::duration<double>(Clock::now() - start).count() < kRoundSeconds);
        runsPerRound[i] = runs;
    }
    for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < fns.size(); ++i) {
            const auto start = Clock::now();
            for (int r = 0; r < runsPerRound[i]; ++r) fns[i]();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            best[i] = std::max(best[i], static_cast<double>(bytes) * runsPerRound[i] / seconds);
        }
    return best;
}

struct Format {
    const char* name;
    uint32_t code;
    int bits;
    double goal;  // upload and download rate wanted, as a share of memcpy's
};
struct Rect {
    const char* name;
    int left, top, width, height;
};

constexpr Format kFormats[] = {{"C_32", psm::C_32, 32, 0.70},
                               {"C_16", psm::C_16, 16, 0.50},
                               {"P_8", psm::P_8, 8, 0.35},
                               {"P_4", psm::P_4, 4, 0.25}};
// The unaligned rectangle keeps an even left edge so that P_4 rows start on source bytes.
constexpr size_t kCopyOffset = 2112;
constexpr Rect kRects[] = {{"aligned", 0, 0, 512, 512}, {"unaligned", 6, 3, 498, 497}};

// Rows of the tables to run: a format and a rectangle name, each empty for all.
struct Filter {
    std::string format, rect;
    bool takes(const Format& f, const Rect& r) const {
        return (format.empty() || format == f.name) && (rect.empty() || rect == r.name);
    }
};

// The goals hold for the AVX2 kernels; the scalar ones are shown without them.
void run(GSLocalMemory& mem, const char* path, bool goals, const Filter& filter) {
    fmt::print("{:<6} {:<10} {:>9} {:>12} {:>12} {:>7} {:>12} {:>7} {:>6} {:>7} {:>7}   [{}]\n", "format", "rect",
               "bytes", "memcpy MB/s", "upload MB/s", "ratio", "download", "ratio", goals ? "goal" : "",
               goals ? "vcopy" : "", goals ? "stream" : "", path);
    std::mt19937 rng(1);
    for (const Format& f : kFormats)
        for (const Rect& r : kRects) {
            if (!filter.takes(f, r)) continue;
            const size_t bytes = static_cast<size_t>(r.width) * r.height * f.bits / 8;
            // memcpy's target lies 2112 bytes further into its page than the source: with the two a whole
            // number of pages apart, stores alias loads in the 4 KiB window and slow memcpy down.
            std::vector<uint8_t> src(bytes), dst(bytes), copySpace(bytes + 4096 + kCopyOffset), lines(bytes + 64);
            uint8_t* const copyTarget =
                copySpace.data() + ((src.data() - copySpace.data()) & 4095) + kCopyOffset;
            uint8_t* const lineAligned = lines.data() + (-reinterpret_cast<uintptr_t>(lines.data()) & 63);
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            const uint32_t bw = 8;  // 512 pixels
            const uint64_t bitbltbuf = uint64_t{0} << 32 | uint64_t{bw} << 48 | uint64_t{f.code} << 56 |
                                       uint64_t{bw} << 16 | uint64_t{f.code} << 24;
            const uint64_t trxpos = uint64_t(r.left) << 32 | uint64_t(r.left);
            const uint64_t trxreg = uint64_t(r.width) | uint64_t(r.height) << 32;
            std::vector<std::function<void()>> fns = {
                [&] {
                    std::memcpy(copyTarget, src.data(), bytes);
                    asm volatile("" : : "r"(copyTarget) : "memory");
                },
                [&] {
                    GSTransferPosition pos;
                    pos.x = r.left;
                    pos.y = r.top;
                    GSPixelFormatTable[f.code].writeImage(mem, pos, src.data(), static_cast<int>(bytes), bitbltbuf,
                                                          trxpos, trxreg);
                },
                [&] {
                    int x = r.left, y = r.top;
                    GSDownloadImage(mem, x, y, dst.data(), static_cast<int>(bytes), bitbltbuf, trxpos, trxreg);
                }};
            if (goals) {
                fns.push_back([&] {
                    vectorCopy(copyTarget, src.data(), bytes);
                    asm volatile("" : : "r"(copyTarget) : "memory");
                });
                fns.push_back([&] {
                    streamedCopy(lineAligned, src.data(), bytes);
                    asm volatile("" : : "r"(lineAligned) : "memory");
                });
            }
            const auto rates = bestRates(bytes, fns);
            if (dst != src) fmt::print("  (download differs from upload for {} {})\n", f.name, r.name);
            const double up = rates[1] / rates[0], down = rates[2] / rates[0];
            fmt::print("{:<6} {:<10} {:>9} {:>12.0f} {:>12.0f} {:>7.2f} {:>12.0f} {:>7.2f}", f.name, r.name, bytes,
                       rates[0] / 1e6, rates[1] / 1e6, up, rates[2] / 1e6, down);
            if (goals)
                fmt::print(" {:>6.2f} {:>7.2f} {:>7.2f}{}", f.goal, rates[3] / rates[0], rates[4] / rates[0],
                           up >= f.goal && down >= f.goal ? "" : "   below the goal");
            fmt::print("\n");
        }
}

// What the block order itself costs the 32- and 16-bit writers: whole blocks written over consecutive block
// numbers, 64 blocks to a block row, beside the same walk with plain 32-byte copies in place of the permutation
// (the walk reads eight source rows a block), the vector copy and memcpy of the same bytes. At 256 KiB the data
// stay in a core's own second-level cache, at 1 MiB they reach the shared one. A kernel cannot run faster than
// its walk, so where walk and kernel meet, the permutation is no longer what the writer waits for.
void runWalks(const GSColumnKernels& kernels) {
    constexpr int kBlocksPerRow = 64, kPitch = kBlocksPerRow * 32 + 64;
    fmt::print("\nblock walks, {} blocks a block row, shares of memcpy [AVX2 kernels]\n", kBlocksPerRow);
    fmt::print("{:>9} {:>12} {:>7} {:>7} {:>7} {:>7}\n", "bytes", "memcpy MB/s", "vcopy", "walk", "C_32", "C_16");
    std::mt19937 rng(3);
    for (const size_t bytes : {size_t{256} << 10, size_t{1} << 20}) {
        const int blockRows = static_cast<int>(bytes / (256 * kBlocksPerRow));
        std::vector<uint8_t> src(static_cast<size_t>(kPitch) * 8 * blockRows), vm(bytes), copySpace(bytes);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        std::vector<uint32_t> blocks(kBlocksPerRow * blockRows);
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint32_t>(i);
        const auto pack = [&](GSColumnFamily family) {
            for (int r = 0; r < blockRows; ++r)
                kernels.packBlocks[static_cast<int>(family)](vm.data(), blocks.data() + r * kBlocksPerRow,
                                                             kBlocksPerRow, src.data() + size_t{8} * kPitch * r,
                                                             kPitch);
            asm volatile("" : : "r"(vm.data()) : "memory");
        };
        const auto rates = bestRates(
            bytes, {[&] {
                        std::memcpy(copySpace.data(), vm.data(), bytes);
                        asm volatile("" : : "r"(copySpace.data()) : "memory");
                    },
                    [&] {
                        vectorCopy(copySpace.data(), vm.data(), bytes);
                        asm volatile("" : : "r"(copySpace.data()) : "memory");
                    },
                    [&] {
                        for (int r = 0; r < blockRows; ++r)
                            plainBlockWalk(vm.data() + bytes / blockRows * r, kBlocksPerRow,
                                           src.data() + size_t{8} * kPitch * r, kPitch);
                        asm volatile("" : : "r"(vm.data()) : "memory");
                    },
                    [&] { pack(GSColumnFamily::Bits32); }, [&] { pack(GSColumnFamily::Bits16); }});
        fmt::print("{:>9} {:>12.0f} {:>7.2f} {:>7.2f} {:>7.2f} {:>7.2f}\n", bytes, rates[0] / 1e6, rates[1] / rates[0],
                   rates[2] / rates[0], rates[3] / rates[0], rates[4] / rates[0]);
    }
    fmt::print("\n");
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

// Arguments: an optional format name (C_32, C_16, P_8, P_4) and rectangle name (aligned, unaligned) run those
// rows of the detected kernels' table alone, for a profiler to look at one case.
int main(int argc, char** argv) {
    const Filter filter{argc > 1 ? argv[1] : "", argc > 2 ? argv[2] : ""};
    GSLocalMemory mem;
    const char* detected = GSLocalMemory::Kernels().path == GSKernelPath::Avx2 ? "AVX2 kernels" : "scalar kernels";
    const GSColumnKernels& chosen = GSLocalMemory::Kernels();
    run(mem, detected, GSLocalMemory::Kernels().path == GSKernelPath::Avx2, filter);
    if (argc > 1) return 0;
    if (const GSColumnKernels* avx2 = GSAvx2ColumnKernels()) runWalks(*avx2);
    GSLocalMemory::UseKernels(GSScalarColumnKernels());
    run(mem, "scalar kernels", false, filter);
    GSLocalMemory::UseKernels(chosen);
    runTextures(mem, detected);
    GSLocalMemory::UseKernels(GSScalarColumnKernels());
    runTextures(mem, "scalar kernels");
    return 0;
}
