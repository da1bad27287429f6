// The CPU GS backend drawing 640 x 448 scenes in threaded mode, with 1 and with 8 raster threads: written pixels
// per second, as a ratio to the GS's fill rate (2.4 Gpixel/s untextured, 1.2 Gpixel/s textured), and the
// scaling from 1 to 8 threads. The goal is 0.5 with 8 raster threads. On a shared machine the wall-clock rates
// follow the load, so each run also gives its pixels per second of processor time (all threads of the process).

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include "runtime/gscpu/GSRasterBackend.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 448;
constexpr uint32_t kFramePage = 0, kDepthPage = 140, kTexturePage = 300, kClutBlock = 400 * 32;
constexpr double kUntexturedRate = 2.4e9, kTexturedRate = 1.2e9;  // GS pixels per second
constexpr double kGoal = 0.5;

GsVertex vertex(float x, float y, uint32_t rgba, double z = 0) {
    GsVertex v;
    v.x = x;
    v.y = y;
    v.z = z;
    v.r = static_cast<uint8_t>(rgba);
    v.g = static_cast<uint8_t>(rgba >> 8);
    v.b = static_cast<uint8_t>(rgba >> 16);
    v.a = static_cast<uint8_t>(rgba >> 24);
    return v;
}

GsPrimitiveRecord baseRecord(uint8_t type) {
    GsPrimitiveRecord r;
    r.prim.type = type;
    r.context.fbp = kFramePage;
    r.context.fbw = kWidth / 64;
    r.context.scax1 = kWidth - 1;
    r.context.scay1 = kHeight - 1;
    r.context.zbp = kDepthPage;
    r.context.zpsm = 0x30;
    r.context.zmsk = 1;
    r.context.test = uint64_t{1} << 17;  // ZTST ALWAYS
    r.textureWidth = r.textureHeight = 1;
    return r;
}

void textured(GsPrimitiveRecord& r, uint8_t psm) {
    r.prim.tme = 1;
    r.context.tex0.tbp0 = kTexturePage * 32;
    r.context.tex0.tbw = 4;
    r.context.tex0.psm = psm;
    r.context.tex0.tw = r.context.tex0.th = 8;
    r.context.tex0.tfx = 0;
    r.context.tex0.tcc = 1;
    r.context.tex0.cbp = kClutBlock;
    r.textureWidth = r.textureHeight = 256;
}

struct Scene {
    const char* name;
    bool textured;
    std::vector<GsPrimitiveRecord> primitives;  // one frame
};

Scene flatSprites() {
    Scene s{"flat sprites 32x32", false, {}};
    for (int y = 0; y < kHeight; y += 32)
        for (int x = 0; x < kWidth; x += 32) {
            GsPrimitiveRecord r = baseRecord(6);
            r.vertices[0] = vertex(static_cast<float>(x), static_cast<float>(y), 0x8040'2010);
            r.vertices[1] = vertex(static_cast<float>(x + 32), static_cast<float>(y + 32), 0x8000'00FF + x);
            r.vertexCount = 2;
            s.primitives.push_back(r);
        }
    return s;
}

// Five layers of 64 x 64 sprites over the whole screen, each blended over the one before.
Scene overdraw() {
    Scene s{"flat blended sprites, 5x overdraw", false, {}};
    for (int layer = 0; layer < 5; ++layer)
        for (int y = 0; y < kHeight; y += 64)
            for (int x = 0; x < kWidth; x += 64) {
                GsPrimitiveRecord r = baseRecord(6);
                r.prim.abe = 1;
                r.context.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;  // (Cs - Cd) * As + Cd
                const uint32_t c = 0x4000'0000u | static_cast<uint32_t>(layer * 0x30 + x);
                r.vertices[0] = vertex(static_cast<float>(x), static_cast<float>(y), c);
                r.vertices[1] = vertex(static_cast<float>(x + 64), static_cast<float>(y + 64), c);
                r.vertexCount = 2;
                s.primitives.push_back(r);
            }
    return s;
}

Scene bilinearBlendedSprites() {
    Scene s{"bilinear blended sprites 64x64", true, {}};
    for (int y = 0; y < kHeight; y += 64)
        for (int x = 0; x < kWidth; x += 64) {
            GsPrimitiveRecord r = baseRecord(6);
            textured(r, kPsmCt32);
            r.prim.fst = 1;
            r.prim.abe = 1;
            r.context.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;  // (Cs - Cd) * As + Cd
            r.bilinear = 1;
            r.vertices[0] = vertex(static_cast<float>(x), static_cast<float>(y), 0x8080'8080);
            r.vertices[1] = vertex(static_cast<float>(x + 64), static_cast<float>(y + 64), 0x8080'8080);
            r.vertices[0].u = 8;
            r.vertices[0].v = 8;
            r.vertices[1].u = 8 + 200 * 16;
            r.vertices[1].v = 8 + 200 * 16;
            r.vertexCount = 2;
            s.primitives.push_back(r);
        }
    return s;
}

// Right triangles with legs of `leg` pixels spread over the screen.
Scene triangles(const char* name, int count, float leg, const std::function<void(GsPrimitiveRecord&)>& setup) {
    Scene s{name, false, {}};
    std::mt19937 rng(7);
    for (int i = 0; i < count; ++i) {
        GsPrimitiveRecord r = baseRecord(3);
        setup(r);
        const float x = static_cast<float>(rng() % static_cast<uint32_t>(kWidth - leg));
        const float y = static_cast<float>(rng() % static_cast<uint32_t>(kHeight - leg));
        const uint32_t c = static_cast<uint32_t>(rng()) | 0x8000'0000;
        r.vertices[0] = vertex(x, y, c, 1000);
        r.vertices[1] = vertex(x + leg, y, c >> 3 | 0x8000'0000, 2000);
        r.vertices[2] = vertex(x, y + leg, c << 2 | 0x8000'0000, 3000);
        r.vertices[1].u = 200 * 16;
        r.vertices[2].v = 200 * 16;
        r.vertexCount = 3;
        s.textured = r.prim.tme != 0;
        s.primitives.push_back(r);
    }
    return s;
}

struct Result {
    double pixelsPerSecond;
    double pixelsPerCpuSecond;
};

Result run(const Scene& scene, std::vector<uint8_t>& vram, uint32_t threads, double seconds) {
    GSCpuBackend backend;
    backend.SetRasterThreadOverride(threads);
    backend.AttachMemory(vram.data(), static_cast<uint32_t>(vram.size()));
    GsTex0 clut;
    clut.psm = kPsmT8;
    clut.cbp = kClutBlock;
    clut.cld = 1;
    backend.LoadClut(clut, {});
    // The pixels one frame writes, counted once on the same walkers.
    JobPixelStats stats;
    for (const GsPrimitiveRecord& p : scene.primitives) {
        BandJob job;
        job.stats = &stats;
        TexturePageCache cache;
        job.cache = &cache;
        backend.RasterizePrimitive(p, job);
    }
    backend.SetThreaded(true);
    uint64_t frames = 0;
    const std::clock_t cpuStart = std::clock();
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (const GsPrimitiveRecord& p : scene.primitives) backend.DrawPrimitive(p);
        backend.Sync(0);  // the frame is drawn
        ++frames;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds);
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double pixels = static_cast<double>(stats.written) * static_cast<double>(frames);
    return {pixels / elapsed.count(), pixels / cpu};
}

}  // namespace

// An argument keeps only the scenes whose names contain it; a second one runs only that raster thread count and a
// third for that many seconds instead of one (for profiling one scene, or for ORUN_GS_STATS, which prints every 5 s).
int main(int argc, char** argv) {
    const std::string_view only = argc > 1 ? argv[1] : "";
    const uint32_t onlyThreads = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
    const double seconds = argc > 3 ? std::max(std::strtod(argv[3], nullptr), 0.1) : 1.0;
    std::vector<uint8_t> vram(kGsLocalMemoryBytes);
    std::mt19937 rng(1);
    for (size_t a = kTexturePage * kGsPageBytes; a < vram.size(); ++a) vram[a] = static_cast<uint8_t>(rng());
    const Scene scenes[] = {
        flatSprites(),
        overdraw(),
        bilinearBlendedSprites(),
        triangles("Gouraud Z-tested triangles ~50 px", 4000, 10.0f,
                  [](GsPrimitiveRecord& r) {
                      r.prim.iip = 1;
                      r.context.test = uint64_t{2} << 17;  // GEQUAL
                      r.context.zmsk = 0;
                  }),
        triangles("PSMT8 textured triangles ~530 px", 600, 32.0f,
                  [](GsPrimitiveRecord& r) {
                      textured(r, kPsmT8);
                      r.prim.fst = 1;
                  }),
    };
    fmt::print("CPU GS backend, threaded mode, 640 x 448; ratios to the GS fill rate\n");
    fmt::print("{:<36} {:>12} {:>8} {:>12} {:>8} {:>8} {:>6} {:>14} {:>14}\n", "scene", "1 thr Mpx/s", "x GS",
               "8 thr Mpx/s", "x GS", "8/1", "goal", "1 thr Mpx/cpus", "8 thr Mpx/cpus");
    for (const Scene& scene : scenes) {
        if (std::string_view(scene.name).find(only) == std::string_view::npos) continue;
        if (onlyThreads != 0) {
            const Result r = run(scene, vram, onlyThreads, seconds);
            fmt::print("{:<36} {} thr {:>10.1f} Mpx/s {:>10.1f} Mpx/cpus\n", scene.name, onlyThreads,
                       r.pixelsPerSecond / 1e6, r.pixelsPerCpuSecond / 1e6);
            continue;
        }
        const Result one = run(scene, vram, 1, seconds);
        const Result eight = run(scene, vram, 8, seconds);
        const double rate = scene.textured ? kTexturedRate : kUntexturedRate;
        fmt::print("{:<36} {:>12.1f} {:>8.3f} {:>12.1f} {:>8.3f} {:>8.2f} {:>6.1f} {:>14.1f} {:>14.1f}\n", scene.name,
                   one.pixelsPerSecond / 1e6, one.pixelsPerSecond / rate, eight.pixelsPerSecond / 1e6,
                   eight.pixelsPerSecond / rate, eight.pixelsPerSecond / one.pixelsPerSecond, kGoal,
                   one.pixelsPerCpuSecond / 1e6, eight.pixelsPerCpuSecond / 1e6);
    }
    return 0;
}
