// GIF parsing throughput of the GS front end into a backend that only counts, beside the GIF bus rate and a memcpy
// of the same bytes in the same run: PACKED triangle strips (ST, RGBAQ, XYZ2 per vertex, the XGKICK form of a
// VU1 transform program) and REGLIST data. Then the round trip of one VIF1 worker job and its barrier.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "runtime/ee/GsFrontEnd.h"
#include "runtime/ee/Vif1Worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// The GIF moves one 64-bit word per cycle of the 147.456 MHz GS bus.
constexpr double kGifBusBytesPerSecond = 147'456'000.0 * 8;

class CountingBackend final : public GSRasterBackend {
public:
    uint64_t primitives = 0, vertices = 0, transferBytes = 0;

    void AttachMemory(uint8_t*, uint32_t) override {}
    void Reset() override {}
    void DrawPrimitive(const GsPrimitiveRecord& prim) override {
        ++primitives;
        vertices += prim.vertexCount;
    }
    void LoadClut(const GsTex0&, const GsTexClut&) override {}
    void BeginTransfer(const GsTransferRegisters&) override {}
    void WriteTransfer(const uint8_t*, uint32_t size) override { transferBytes += size; }
    void Flush() override {}
    void TextureFlush() override {}
    void Sync(uint8_t) override {}
    GsDisplayFrame& ReadDisplayFrame(GsDisplayFrame& result, const GsDisplayRequest&) override { return result; }
    bool ClearFramebuffer(const GSContext&, uint32_t) override { return false; }
    uint32_t ReadTransfer(uint8_t*, uint32_t) override { return 0; }
    uint32_t ReadPixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    void WritePixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void CopyLocalMemory(std::vector<uint8_t>& out) override { out.clear(); }
    GsTransferState GetTransferState() override { return {}; }
};

void put(std::vector<uint8_t>& out, uint64_t low, uint64_t high) {
    const size_t at = out.size();
    out.resize(at + 16);
    std::memcpy(out.data() + at, &low, 8);
    std::memcpy(out.data() + at + 8, &high, 8);
}

uint64_t floatBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Strips of `perStrip` vertices, each under a PACKED tag with PRE (a Gouraud, textured strip) and the
// descriptors ST, RGBAQ, XYZ2.
std::vector<uint8_t> stripBuffer(uint32_t strips, uint32_t perStrip) {
    std::vector<uint8_t> out;
    constexpr uint64_t kPrimStrip = 4 | 1 << 3 | 1 << 4;
    for (uint32_t s = 0; s < strips; ++s) {
        put(out, perStrip | uint64_t{1} << 46 | kPrimStrip << 47 | uint64_t{3} << 60, 0x512);
        for (uint32_t v = 0; v < perStrip; ++v) {
            const uint32_t x = (100 + 8 * (v / 2)) * 16, y = (100 + 40 * (v % 2) + s % 200) * 16;
            put(out, floatBits(0.25f * v) | floatBits(0.5f) << 32, floatBits(1.0f));  // ST, Q
            put(out, 0x80 | uint64_t{0x40} << 32, 0x20 | uint64_t{0x80} << 32);       // RGBAQ
            put(out, x | uint64_t{y} << 32, 0x00FF'0000 + v);                         // XYZ2
        }
    }
    return out;
}

// REGLIST tags of `loops` loops of RGBAQ, XYZ2 (a point list).
std::vector<uint8_t> reglistBuffer(uint32_t tags, uint32_t loops) {
    std::vector<uint8_t> out;
    for (uint32_t t = 0; t < tags; ++t) {
        put(out, loops | uint64_t{1} << 46 | uint64_t{1} << 58 | uint64_t{2} << 60, 0x51);
        for (uint32_t i = 0; i < loops; ++i)
            put(out, 0x8040'2010 | floatBits(1.0f) << 32,
                uint64_t{(100 + i) * 16} | uint64_t{(100 + t % 300) * 16} << 16);
    }
    return out;
}

// Bytes per second of work and of a memcpy of the same bytes, in alternating trials of about 20 ms; the best of
// each counts.
struct Rates {
    double work = 0, copy = 0;
};
double trial(size_t bytes, const std::function<void()>& fn) {
    int runs = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        for (int i = 0; i < 8; ++i) fn();
        runs += 8;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.02);
    return static_cast<double>(bytes) * runs / seconds;
}
Rates measure(const std::vector<uint8_t>& source, const std::function<void()>& work) {
    std::vector<uint8_t> destination(source.size());
    const auto copy = [&] {
        std::memcpy(destination.data(), source.data(), source.size());
        asm volatile("" : : "r"(destination.data()) : "memory");
    };
    work();
    copy();
    Rates best;
    for (int i = 0; i < 25; ++i) {
        best.work = std::max(best.work, trial(source.size(), work));
        best.copy = std::max(best.copy, trial(source.size(), copy));
    }
    return best;
}

void row(const char* name, size_t bytes, Rates r, double goal) {
    const double bus = r.work / kGifBusBytesPerSecond;
    fmt::print("{:<30} {:>8} {:>10.0f} {:>12.0f} {:>8.2f} {:>9.2f} {:>6.2f}  {}\n", name, bytes, r.work / 1e6,
               r.copy / 1e6, bus, r.work / r.copy, goal,
               goal == 0     ? ""
               : bus >= goal ? "met"
                             : "MISSED");
}

}  // namespace

int main() {
    GsFrontEnd gs;
    auto owned = std::make_unique<CountingBackend>();
    CountingBackend* backend = owned.get();
    std::unique_ptr<GSRasterBackend> holder = std::move(owned);
    gs.attachCpuBackend(holder);

    fmt::print("{:<30} {:>8} {:>10} {:>12} {:>8} {:>9} {:>6}\n", "case", "bytes", "MB/s", "memcpy MB/s", "x bus",
               "x memcpy", "goal");
    const std::vector<uint8_t> strips = stripBuffer(256, 32);  // 8192 vertices, 7936 triangles, 400 KiB
    const Rates stripRates = measure(strips, [&] { gs.processGifPacket(strips.data(), uint32_t(strips.size())); });
    row("PACKED strips ST RGBAQ XYZ2", strips.size(), stripRates, 1.0);

    const std::vector<uint8_t> reglist = reglistBuffer(256, 32);  // 8192 points, 260 KiB
    const Rates reglistRates = measure(reglist, [&] { gs.processGifPacket(reglist.data(), uint32_t(reglist.size())); });
    row("REGLIST points RGBAQ XYZ2", reglist.size(), reglistRates, 0);
    if (backend->primitives == 0) return 1;

    // One VU1 task through the worker: queued from this thread, run there, waited for at the barrier.
    Vif1RuntimeHooks hooks;
    hooks.runRecompiledVu1 = [](uint32_t, uint32_t*, uint32_t, uint32_t, uint32_t) { return true; };
    setVif1WorkerMode(true, false, std::move(hooks));
    constexpr int kRoundTrips = 20'000;
    double best = 1e18;
    for (int trialIndex = 0; trialIndex < 5; ++trialIndex) {
        const auto start = Clock::now();
        for (int i = 0; i < kRoundTrips; ++i) ps2Vif1Mscal(0, 0, 0);
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRoundTrips);
    }
    stopVif1Worker();
    fmt::print("VIF1 worker job and barrier round trip: {:.0f} ns\n", best);
    return 0;
}
