// Guest printf throughput: the sprintf service end to end (format read from guest memory, arguments
// from the registers and the stack, text written back to guest memory) against the host's snprintf
// with the same values, in formatted bytes per second, per format and as a ratio.

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/abi/R5900Context.h"
#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace {

// These guest addresses are used directly as offsets into the rdram array. The format, destination
// and name lie 64 KiB apart, so the short texts here cannot overlap.
constexpr uint32_t kFormat = 0x1'0000, kDest = 0x2'0000, kName = 0x3'0000, kStack = 0x1F0'0000;
constexpr double kSecondsPerCase = 0.4;

// The words and the host callback must describe the same values. main compares the two outputs
// before timing and stops on a difference.
struct Case {
    const char* label;
    const char* format;
    std::vector<uint32_t> words;             // a2 onwards (a0 = dest, a1 = format), then the stack
    std::function<int(char*, size_t)> host;  // the same text through the host's snprintf
};

// Together with hi this splits a double into the two words a guest argument occupies, low word
// first. 12.375 has the bits 0x4028C000'00000000, so lo gives 0 and hi gives 0x4028C000.
uint32_t lo(double d) {
    return static_cast<uint32_t>(std::bit_cast<uint64_t>(d));
}
uint32_t hi(double d) {
    return static_cast<uint32_t>(std::bit_cast<uint64_t>(d) >> 32);
}

// Calls once in batches of 256 so that clock reads cost little, and runs at least one batch. once
// must return the number of characters it formatted. The last batch may overrun the limit, but its
// bytes and its time are both counted.
template <typename Fn>
double bytesPerSecond(Fn&& once) {
    using Clock = std::chrono::steady_clock;
    uint64_t bytes = 0, rounds = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        for (int i = 0; i < 256; ++i) bytes += once();
        rounds += 256;
        now = Clock::now();
    } while (std::chrono::duration<double>(now - start).count() < kSecondsPerCase);
    return static_cast<double>(bytes) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
    std::unique_ptr<uint8_t[]> memory(new uint8_t[kRdramSize]());
    uint8_t* rdram = memory.get();
    std::strcpy(reinterpret_cast<char*>(rdram + kName), "PLAYER-ONE");

    // -0.0625 is an exact tie at three decimals, so the comparison with the host also covers
    // rounding.
    const double x = 12.375, y = -0.0625, z = 1234567.891;
    const std::vector<Case> cases = {
        {"integers",
         "frame %d score %08d lives %2d id %x",
         {1234, 987650, 3, 0xBEEF},
         [](char* b, size_t n) {
             return std::snprintf(b, n, "frame %d score %08d lives %2d id %x", 1234, 987650, 3, 0xBEEF);
         }},
        {"strings",
         "[%s] %-12s|%.4s",
         {kName, kName, kName},
         [](char* b, size_t n) {
             // The precision cuts the last name to "PLAY", and the width pads the middle one with
             // two spaces.
             return std::snprintf(b, n, "[%s] %-12s|%.4s", "PLAYER-ONE", "PLAYER-ONE", "PLAYER-ONE");
         }},
        {"floats",
         "pos=(%.3f, %.3f) z=%g e=%e",
         {lo(x), hi(x), lo(y), hi(y), lo(z), hi(z), lo(x), hi(x)},
         [=](char* b, size_t n) { return std::snprintf(b, n, "pos=(%.3f, %.3f) z=%g e=%e", x, y, z, x); }},
        {"64-bit",
         "%lld %llx %llu",
         {0xFFFF'FFFE, 0xFFFF'FFFF, 0xDEAD'BEEF, 0x1234, 0, 1},
         [](char* b, size_t n) {
             // Each value takes two words, low first: 0xFFFFFFFE and 0xFFFFFFFF form -2, and 0 and
             // 1 form 0x100000000. The six words exactly fill the argument registers.
             return std::snprintf(b, n, "%lld %llx %llu", -2LL, 0x1234DEADBEEFULL, 0x100000000ULL);
         }},
        {"text only",
         "The quick brown fox jumps over the lazy dog, twice over.",
         {},
         [](char* b, size_t n) {
             return std::snprintf(b, n, "The quick brown fox jumps over the lazy dog, twice over.");
         }},
    };

    std::printf("guest printf throughput (sprintf service) against host snprintf, formatted bytes per second\n");
    std::printf("%-10s %14s %14s %8s\n", "format", "guest MB/s", "host MB/s", "ratio");
    double guestTotal = 0, hostTotal = 0;
    for (const Case& c : cases) {
        std::strcpy(reinterpret_cast<char*>(rdram + kFormat), c.format);
        R5900Context ctx{};
        ctx.reset();
        ctx.gpr[29].u64[0] = kStack;
        ctx.gpr[4].u64[0] = kDest;
        ctx.gpr[5].u64[0] = kFormat;
        for (size_t i = 0; i < c.words.size(); ++i) {
            // Words 0 to 5 go to registers 6 to 11 and the rest to the stack from sp + 16. In the
            // floats case the eight words leave the final double at sp + 16 and sp + 20.
            if (i < 6)
                ctx.gpr[6 + i].u64[0] = c.words[i];
            else
                std::memcpy(rdram + kStack + 16 + (i - 6) * 4, &c.words[i], 4);
        }
        const R5900Context initial = ctx;

        char hostBuffer[256];
        const int hostLength = c.host(hostBuffer, sizeof hostBuffer);
        ps2_stubs::sprintf(rdram, &ctx, nullptr);
        // Both the text and the returned length in register 2 must agree, so the ratio compares
        // equal output.
        if (std::strcmp(reinterpret_cast<char*>(rdram + kDest), hostBuffer) != 0 || ctx.gpr[2].s32[0] != hostLength) {
            std::printf("%-10s MISMATCH: guest \"%s\" host \"%s\"\n", c.label, reinterpret_cast<char*>(rdram + kDest),
                        hostBuffer);
            return 1;
        }

        const double guest = bytesPerSecond([&] {
            // The call writes its result into the context, so each round starts from the saved
            // copy. That copy is part of the guest's measured time.
            ctx = initial;
            ps2_stubs::sprintf(rdram, &ctx, nullptr);
            return ctx.gpr[2].u32[0];
        });
        const double host =
            bytesPerSecond([&] { return static_cast<uint32_t>(c.host(hostBuffer, sizeof hostBuffer)); });
        guestTotal += guest;
        hostTotal += host;
        std::printf("%-10s %14.1f %14.1f %8.2f\n", c.label, guest / 1e6, host / 1e6, guest / host);
    }
    // The ratio divides the summed rates and is not the mean of the ratios above. Guest rates of
    // 10 and 300 against host rates of 100 and 400 give 310 / 500 = 0.62.
    std::printf("%-10s %14.1f %14.1f %8.2f\n", "mean", guestTotal / cases.size() / 1e6, hostTotal / cases.size() / 1e6,
                guestTotal / hostTotal);
    return 0;
}
