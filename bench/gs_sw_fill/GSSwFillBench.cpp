// The software renderer from converted vertices: the solid sprite fill against a memset of the same frame,
// and triangle lists drawn by one worker and by N workers, with DrawScanlineC and with generated scanline
// functions, beside the real GS's fill rates; then a game frame of many draws at 1 and N workers, for how
// the workers share a frame, and where the frame at N workers goes: the rows the band rasterizers repeat, the
// band work at once without the workers' queues, and the worker list itself.
//
// "gs_sw_fill game [runs [scene]]" measures the game frame only, over the given number of runs (5 by default),
// of every scene or of the one numbered (from 0, in the order of the table). "gs_sw_fill grid [runs [scene]]"
// measures the grid's generated code only, at 1 and N workers in turn, in the same way.
//
// The C figures come from a child process in which a USE_C_DRAW_SCANLINE file selects DrawScanlineC for
// every scene's key: the selection is read once per process, so one process cannot draw a key both ways.

#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchTiming.h"
#include "bench/SwMipTexture.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRasterizer.h"
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"
#include "moltra/GS/Renderers/SW/GSRingHeap.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;
using F = GSScanlineField;
using Handle = GSRingHeap::SharedPtr<isa_native::GSRasterizerData>;

constexpr int kWidth = 640, kHeight = 448;
constexpr double kGsUntexturedMpx = 2400.0;
constexpr double kGsTexturedMpx = 1200.0;
constexpr double kMinSeconds = 0.5;
constexpr int kLevels = bench::SwMipTexture::kLevels;
constexpr double kRunSeconds = 0.25;  // one run of the game frame at one worker count
constexpr int kRuns = 5;  // runs of the game frame unless the command line gives a count

constexpr int kTextureLog2 = bench::SwMipTexture::kTextureLog2, kRowLog2 = bench::SwMipTexture::kRowLog2;

struct Frame {
    Frame() {
        for (int i = 0; i < 64; ++i) dither[i] = static_cast<int16_t>(i % 8 - 4);
        k32 = constants(psm::C_32);
        k16 = constants(psm::C_16);
        k16.frame_mask = 0xFFFF0000u;
    }
    GSScanlineDrawConstants constants(uint32_t framePsm) {
        GSScanlineDrawConstants k{};
        const GSFrameDepthOffsets& rec = mem.FrameDepthPixelOffsets(10u << 16 | framePsm << 24, 300 | psm::Z_32 << 24);
        k.local_memory = mem.vm;
        k.row_offsets = rec.rows;
        k.column_offsets = rec.columns;
        k.frame_offset = GSMakeBufferLayout(0, 10, framePsm);
        k.depth_offset = GSMakeBufferLayout(300 * 32, 10, psm::Z_32);
        for (int l = 0; l < kLevels; ++l) k.texture_levels[l] = texture.level(l);
        for (int l = 0; l < 8; ++l) {
            k.uv_min[l] = (1 << kTextureLog2) - 1;
            k.uv_wrap_mask[l] = 0xFFFF;
        }
        // q is 1, so every pixel blends levels 0 and 1 half and half.
        for (int l = 0; l < 8; ++l) {
            k.lod_scale[l] = -65536.0f;
            k.lod_bias[l] = 0x8000;
            k.max_level[l] = 6 * 65536.0f - 1;
        }
        k.dither_rows = dither;
        return k;
    }
    GSLocalMemory mem;
    GSScanlineDrawConstants k32{}, k16{};
    bench::SwMipTexture texture;
    int16_t dither[64];
};

// FillSpriteRect over the whole frame against a memset of the frame's bytes; the ratio of the two rates.
double fillRatio(Frame& f) {
    isa_native::GSRasterizerData data;
    data.draw_constants = f.k32;
    data.draw_constants.key.set(F::Prim, 3).set(F::Tfx, 4).set(F::Atst, 1).set(F::Fwrite, 1);
    data.draw_constants.depth_mask = 0xFFFFFFFFu;
    GSScanlineLocalData local{};
    isa_native::GSDrawScanline::InitLocalForDraw(data, local);
    GSVertexSW v{};
    v.c = {200 * 128.0f, 100 * 128.0f, 50 * 128.0f, 128 * 128.0f};

    const size_t bytes = size_t{kWidth} * kHeight * 4;
    auto rate = [&](auto&& body) {
        body();
        uint64_t n = 0;
        const auto start = Clock::now();
        do body(), ++n;
        while (secondsSince(start) < kMinSeconds);
        return static_cast<double>(bytes) * n / secondsSince(start);
    };
    const double fill = rate([&] { isa_native::GSDrawScanline::FillSpriteRect({0, 0, kWidth, kHeight}, v, local); });
    const double set = rate([&] { std::memset(f.mem.vm, static_cast<int>(v.c.r) & 0xFF, bytes); });
    fmt::print("FillSpriteRect {:.2f} GB/s, memset {:.2f} GB/s\n", fill / 1e9, set / 1e9);
    return fill / set;
}

struct Scene {
    const char* name;
    GSScanlineKey key;
    bool textured;
};

std::vector<Scene> scenes() {
    GSScanlineKey flat;
    flat.set(F::Fwrite, 1).set(F::Atst, 1).set(F::Prim, 2).set(F::Tfx, 4);
    GSScanlineKey gouraud = flat;
    gouraud.set(F::Iip, 1).set(F::Ztest, 1).set(F::Ztst, 2).set(F::Zw, 1);
    GSScanlineKey textured = flat;
    textured.set(F::Tfx, 0)
        .set(F::Tcc, 1)
        .set(F::Iip, 1)
        .set(F::Tw, kRowLog2 - 3)
        .set(F::Ltf, 1)
        .set(F::Abe, 1)
        .set(F::Rfb, 1);
    textured.set(F::BlendA, 0).set(F::BlendB, 1).set(F::BlendC, 0).set(F::BlendD, 1);
    GSScanlineKey mip = textured;
    mip.set(F::Mmin, 2);
    GSScanlineKey dithered = flat;
    dithered.set(F::Fpsm, 2).set(F::Iip, 1).set(F::Dthe, 1);
    return {{"flat", flat, false},
            {"Gouraud, depth", gouraud, false},
            {"bilinear textured, blend", textured, true},
            {"two mip levels, bilinear, blend", mip, true},
            {"16-bit dithered", dithered, false}};
}

// A frame of triangles: a grid of 32 x 32 cells, two triangles each, drawn four times over.
std::vector<GSVertexSW> triangles(bool textured) {
    std::vector<GSVertexSW> out;
    auto vertex = [&](int x, int y, int pass) {
        GSVertexSW v{};
        v.p = {static_cast<float>(x), static_cast<float>(y), 1000.0 + 100.0 * pass + x};
        v.c = {static_cast<float>((x * 40) % 32640), static_cast<float>((y * 60) % 32640), 50 * 128.0f, 64 * 128.0f};
        v.t = {textured ? x * 0.5f : 0, textured ? y * 0.5f : 0, 1.0f, 0};
        return v;
    };
    for (int pass = 0; pass < 4; ++pass)
        for (int y = 0; y < kHeight; y += 32)
            for (int x = 0; x < kWidth; x += 32) {
                for (auto [px, py] : {std::pair{x, y}, {x + 32, y}, {x, y + 32}}) out.push_back(vertex(px, py, pass));
                for (auto [px, py] : {std::pair{x + 32, y}, {x + 32, y + 32}, {x, y + 32}})
                    out.push_back(vertex(px, py, pass));
            }
    return out;
}

// Mpixel/s of a scene's frames with the given worker count.
double measure(Frame& f, const Scene& s, int workers) {
    GSRingHeap heap;
    std::vector<GSVertexSW> vertices = triangles(s.textured);
    auto r = isa_native::GSRasterizerList::Create(workers);
    auto frame = [&] {
        Handle h = heap.MakeShared<isa_native::GSRasterizerData>();
        h->draw_constants = s.key.fpsm() == 2 ? f.k16 : f.k32;
        h->draw_constants.key = s.key;
        h->prim_class = 2;
        h->vertices = vertices.data();
        h->vertex_count = static_cast<int32_t>(vertices.size());
        h->scissor = h->bounds = {0, 0, kWidth, kHeight};
        r->Submit(h);
    };
    frame();
    r->WaitIdle();
    r->TakePixelCount(true);
    const auto start = Clock::now();
    do {
        frame();
        r->WaitIdle();
    } while (secondsSince(start) < kMinSeconds);
    return r->TakePixelCount(true) / secondsSince(start) / 1e6;
}

// One draw of a game frame: its triangle list and its bounding rectangle (right and bottom exclusive).
struct Draw {
    std::vector<GSVertexSW> vertices;
    GSRect bounds;
};

// The record of one draw of a scene, as the renderer hands it to the rasterizers.
Handle drawRecord(GSRingHeap& heap, const Frame& f, const Scene& s, const Draw& d) {
    Handle h = heap.MakeShared<isa_native::GSRasterizerData>();
    h->draw_constants = s.key.fpsm() == 2 ? f.k16 : f.k32;
    h->draw_constants.key = s.key;
    h->prim_class = 2;
    h->vertices = const_cast<GSVertexSW*>(d.vertices.data());
    h->vertex_count = static_cast<int32_t>(d.vertices.size());
    h->scissor = {0, 0, kWidth, kHeight};
    h->bounds = d.bounds;
    return h;
}

// A game frame: a full-screen background pair, a ground mesh of 16-pixel cells over the lower half drawn one
// row of cells per draw, small models of 4 x 4 cells of 6 to 16 pixels at scattered places, and screen quads,
// in that order. Depth grows with the draw, so a later draw passes a greater-or-equal test.
std::vector<Draw> gameFrame(bool textured) {
    std::vector<Draw> frame;
    uint32_t seed = 12345;
    auto random = [&seed](int n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
    };
    auto vertex = [&](float x, float y) {
        GSVertexSW v{};
        const double z = 1000.0 + 16.0 * static_cast<double>(frame.size()) + x;
        v.p = {x, y, z};
        v.c = {std::fmod(x * 40, 32640.0f), std::fmod(y * 60, 32640.0f), 50 * 128.0f, 64 * 128.0f};
        v.t = {textured ? x * 0.5f : 0, textured ? y * 0.5f : 0, 1.0f, 0};
        return v;
    };
    // A grid of cols x rows cells of size w x h at (x, y), two triangles a cell.
    auto grid = [&](float x, float y, int cols, int rows, float w, float h) {
        Draw d;
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < cols; ++i) {
                const float l = x + i * w, t = y + j * h, r = l + w, b = t + h;
                for (auto [px, py] : {std::pair{l, t}, {r, t}, {l, b}, {r, t}, {r, b}, {l, b}})
                    d.vertices.push_back(vertex(px, py));
            }
        const float r = x + cols * w, b = y + rows * h;
        d.bounds = {std::clamp(static_cast<int>(std::ceil(x)), 0, kWidth),
                    std::clamp(static_cast<int>(std::ceil(y)), 0, kHeight),
                    std::clamp(static_cast<int>(std::floor(r)) + 1, 0, kWidth),
                    std::clamp(static_cast<int>(std::floor(b)) + 1, 0, kHeight)};
        frame.push_back(std::move(d));
    };
    grid(0, 0, 1, 1, kWidth, kHeight);
    for (int row = 0; row < 14; ++row) grid(0, kHeight / 2 + 16.0f * row, kWidth / 16, 1, 16, 16);
    for (int m = 0; m < 240; ++m) {
        const float cell = 6.0f + random(11);
        grid(random(kWidth - 64) + 0.5f, random(kHeight - 64) + 0.25f, 4, 4, cell, cell);
    }
    for (int q = 0; q < 40; ++q) {
        const float size = 24.0f + random(41);
        grid(random(kWidth - 64), random(kHeight - 64), 1, 1, size, size);
    }
    return frame;
}

struct FrameResult {
    double mpx;                // pixels drawn per second, in millions
    double producer;           // share of the time the submitting thread spent in Submit
    double frameMicroseconds;  // the median frame
};

// The game frame's pixel rate with the given worker count: every frame submits its draws one by one, as the
// renderer does, then waits for the workers as a frame's read-out would.
FrameResult measureFrame(Frame& f, const Scene& s, const std::vector<Draw>& draws, int workers) {
    GSRingHeap heap;
    auto r = isa_native::GSRasterizerList::Create(workers);
    double submitting = 0;
    auto frame = [&] {
        const auto start = Clock::now();
        for (const Draw& d : draws) {
            Handle h = drawRecord(heap, f, s, d);
            r->Submit(h);
        }
        submitting += secondsSince(start);
        r->WaitIdle();
    };
    frame();
    r->TakePixelCount(true);
    submitting = 0;
    std::vector<double> frames;
    const auto start = Clock::now();
    do {
        const auto begun = Clock::now();
        frame();
        frames.push_back(secondsSince(begun) * 1e6);
    } while (secondsSince(start) < kRunSeconds);
    const double elapsed = secondsSince(start);
    std::sort(frames.begin(), frames.end());
    return {static_cast<uint32_t>(r->TakePixelCount(true)) / elapsed / 1e6, submitting / elapsed,
            frames[frames.size() / 2]};
}

using bench::median;

// Where the N-worker frame goes, in microseconds per frame (medians): one rasterizer that owns every band; the
// band rasterizers of an N-worker list one after another on this thread (the work the bands repeat); the same
// band rasterizers at once on N threads, each drawing the draws of the rasterizers its worker owns in the list,
// every frame, with no queue and no waiting (the slowest thread); and the worker list. The records are prepared
// once and drawn every frame.
struct FrameParts {
    double one = 0, inTurn = 0, atOnce = 0, list = 0;
};

FrameParts frameParts(Frame& f, const Scene& s, const std::vector<Draw>& draws, int n) {
    FrameParts parts;
    {
        GSRingHeap heap;
        isa_native::GSDrawScanline drawer;  // alone: a drawer discards the code of every drawer before it
        std::vector<Handle> records;
        for (const Draw& d : draws) {
            Handle h = drawRecord(heap, f, s, d);
            drawer.PrepareDraw(*h);
            records.push_back(h);
        }
        // The draws a band rasterizer gets: those whose bounds reach one of its bands, as the list hands them out.
        const int shift = isa_native::GSRasterizer::BandShiftOption();
        auto reaches = [&](const GSRect& b, int id, int threads) {
            for (int band = b.top >> shift; band < (b.bottom + (1 << shift) - 1) >> shift; ++band)
                if (band % threads == id) return true;
            return false;
        };
        // Rasterizer i belongs to the worker i mod n, as in the list.
        const int count = isa_native::GSRasterizerList::RingCount(n);
        std::vector<std::unique_ptr<isa_native::GSRasterizer>> bands;
        for (int i = 0; i < count; ++i)
            bands.push_back(std::make_unique<isa_native::GSRasterizer>(&drawer, i, count));
        isa_native::GSRasterizer whole(&drawer, 0, 1);
        auto drawAll = [&](isa_native::GSRasterizer& r, int id, int threads) {
            for (size_t k = 0; k < records.size(); ++k)
                if (reaches(draws[k].bounds, id, threads)) r.RenderData(*records[k]);
        };
        auto timed = [](int frames, auto&& body) {
            body();
            std::vector<double> t;
            for (int k = 0; k < frames; ++k) {
                const auto start = Clock::now();
                body();
                t.push_back(secondsSince(start) * 1e6);
            }
            return median(t);
        };
        parts.one = timed(40, [&] { drawAll(whole, 0, 1); });
        parts.inTurn = timed(40, [&] {
            for (int i = 0; i < count; ++i) drawAll(*bands[i], i, count);
        });
        std::vector<double> rings(n);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < n) std::this_thread::yield();
                rings[i] = timed(200, [&] {
                    for (int b = i; b < count; b += n) drawAll(*bands[b], b, count);
                });
            });
        for (std::thread& t : threads) t.join();
        parts.atOnce = *std::max_element(rings.begin(), rings.end());
    }
    const FrameResult list = measureFrame(f, s, draws, n);
    parts.list = list.frameMicroseconds;
    return parts;
}

struct Figures {
    double one = 0, many = 0;
};

// The scenes drawn with DrawScanlineC at 1 and n workers, measured in a child process; empty on failure.
std::vector<Figures> measureC(Frame& f, const std::vector<Scene>& list, int n) {
    char path[] = "/tmp/gs_sw_fill_c_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string selection;
    for (const Scene& s : list) selection += fmt::format("{:016X} Y\n", s.key.raw);
    const bool written = write(fd, selection.data(), selection.size()) == static_cast<ssize_t>(selection.size());
    close(fd);
    int out[2];
    if (!written || pipe(out) != 0) {
        unlink(path);
        return {};
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        setenv("USE_C_DRAW_SCANLINE", path, 1);
        std::string figures;
        for (const Scene& s : list) figures += fmt::format("{} {}\n", measure(f, s, 1), measure(f, s, n));
        const bool sent = write(out[1], figures.data(), figures.size()) == static_cast<ssize_t>(figures.size());
        _exit(sent ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; pid > 0 && (got = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, got);
    close(out[0]);
    int status = 0;
    const bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    unlink(path);
    std::vector<Figures> result(list.size());
    const char* p = text.c_str();
    for (Figures& r : result) {
        char* end = nullptr;
        r.one = std::strtod(p, &end);
        r.many = std::strtod(end, &end);
        if (end == p) return {};
        p = end;
    }
    return ok ? result : std::vector<Figures>{};
}

// The game frame of every scene at 1 and n workers in turn; true when every median N/1 reaches 0.6 n.
bool gameFrames(Frame& frame, const std::vector<Scene>& list, int n, int runs) {
    bool met = true;
    const std::vector<Draw> plain = gameFrame(false), mapped = gameFrame(true);
    size_t triangles = 0;
    for (const Draw& d : plain) triangles += d.vertices.size() / 3;
    fmt::print(
        "\ngame frame: {} draws, {} triangles: a background pair, a ground mesh drawn a row of 16-pixel cells per\n"
        "draw, 240 models of 32 triangles of 6-16 pixels, 40 screen quads; one wait a frame. Generated code,\n"
        "{} runs of {} s at 1 and N workers in turn: medians, [best]\n",
        plain.size(), triangles, runs, kRunSeconds);
    fmt::print("{:<32} {:>8} {:>8} {:>13} {:>8} {:>9}\n", "game frame, Mpx/s", "gen 1", "gen N", "N/1", "goal",
               "producer");
    for (const Scene& s : list) {
        const std::vector<Draw>& draws = s.textured ? mapped : plain;
        std::vector<double> one, many, scaling, producer;
        for (int run = 0; run < runs; ++run) {
            const FrameResult a = measureFrame(frame, s, draws, 1), b = measureFrame(frame, s, draws, n);
            one.push_back(a.mpx);
            many.push_back(b.mpx);
            scaling.push_back(b.mpx / a.mpx);
            producer.push_back(b.producer);
        }
        const double ms = median(scaling);
        met = met && ms >= 0.6 * n;
        fmt::print("{:<32} {:>8.1f} {:>8.1f} {:>5.2f} [{:>5.2f}] {:>8} {:>8.0f}%\n", s.name, median(one), median(many),
                   ms, *std::max_element(scaling.begin(), scaling.end()), fmt::format(">= {:.1f}", 0.6 * n),
                   100 * median(producer));
    }
    fmt::print("producer: share of the time the submitting thread spends submitting at N workers\n");

    fmt::print("\nwhere the frame at N goes, us per frame (medians): one rasterizer; the band rasterizers of the N-worker\n"
               "list in turn on one thread; the same at once on N threads, a worker's own on each, without queue or\n"
               "waiting (slowest); the worker list\n");
    fmt::print("{:<32} {:>7} {:>15} {:>18} {:>15}\n", "game frame", "one", "in turn", "at once", "list");
    for (const Scene& s : list) {
        const FrameParts p = frameParts(frame, s, s.textured ? mapped : plain, n);
        fmt::print("{:<32} {:>7.0f} {:>7.0f} ({:.2f}x) {:>7.0f} (one/{:.2f}) {:>6.0f} (one/{:.2f})\n", s.name, p.one,
                   p.inTurn, p.inTurn / p.one, p.atOnce, p.one / p.atOnce, p.list, p.one / p.list);
    }
    return met;
}

// The grid's generated code of every scene at 1 and n workers in turn, over the given number of runs.
void gridOnly(Frame& frame, const std::vector<Scene>& list, int n, int runs) {
    fmt::print("grid, generated code, {} runs at 1 and N workers in turn: medians, [best]\n", runs);
    fmt::print("{:<32} {:>16} {:>16} {:>7}\n", "triangles, Mpx/s", "gen 1", "gen N", "N vs GS");
    for (const Scene& s : list) {
        std::vector<double> one, many;
        for (int run = 0; run < runs; ++run) {
            one.push_back(measure(frame, s, 1));
            many.push_back(measure(frame, s, n));
        }
        const double gs = s.textured ? kGsTexturedMpx : kGsUntexturedMpx;
        fmt::print("{:<32} {:>7.1f} [{:>6.1f}] {:>7.1f} [{:>6.1f}] {:>7.3f}\n", s.name, median(one),
                   *std::max_element(one.begin(), one.end()), median(many),
                   *std::max_element(many.begin(), many.end()), median(many) / gs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto frame = std::make_unique<Frame>();
    const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    fmt::print("gs_sw_fill: {} x {} frame, N = {} workers\n", kWidth, kHeight, n);
    const bool game = argc > 1 && std::strcmp(argv[1], "game") == 0;
    if (game || (argc > 1 && std::strcmp(argv[1], "grid") == 0)) {
        const int runs = argc > 2 ? std::max(std::atoi(argv[2]), 1) : kRuns;
        std::vector<Scene> list = scenes();
        if (argc > 3) {
            const size_t only = static_cast<size_t>(std::atoi(argv[3]));
            if (only >= list.size()) {
                std::fprintf(stderr, "gs_sw_fill: scene %s does not exist (0 to %zu)\n", argv[3], list.size() - 1);
                return 2;
            }
            list = {list[only]};
        }
        if (!game) {
            gridOnly(*frame, list, n, runs);
            return 0;
        }
        const bool met = gameFrames(*frame, list, n, runs);
        fmt::print("goal (game frame N/1 >= {:.1f}): {}\n", 0.6 * n, met ? "met" : "NOT met");
        return 0;
    }

    // Before any worker thread exists and before this process reads a C selection.
    const std::vector<Scene> list = scenes();
    const std::vector<Figures> c = measureC(*frame, list, n);
    if (c.empty()) {
        std::fputs("gs_sw_fill: the DrawScanlineC figures could not be measured\n", stderr);
        return 1;
    }

    const double ratio = fillRatio(*frame);
    fmt::print("{:<32} {:>8.2f} {:>10}\n", "FillSpriteRect / memset", ratio, ">= 0.5");

    fmt::print(
        "grid: one draw of 32 x 32-pixel cells, two triangles each, over the frame four times (2240 triangles)\n");
    fmt::print("{:<32} {:>8} {:>8} {:>8} {:>8} {:>7} {:>7} {:>6}\n", "triangles, Mpx/s", "C 1", "gen 1", "C N", "gen N",
               "N vs GS", "gen/C N", "N/1");
    bool met = ratio >= 0.5, gsMet = true, speedMet = true;
    for (size_t i = 0; i < list.size(); ++i) {
        const Scene& s = list[i];
        const double one = measure(*frame, s, 1), many = measure(*frame, s, n);
        const double gs = s.textured ? kGsTexturedMpx : kGsUntexturedMpx;
        const double scaling = many / one;
        gsMet = gsMet && many / gs >= 0.5;
        speedMet = speedMet && one / c[i].one >= 3.0 && many / c[i].many >= 3.0;
        fmt::print("{:<32} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>7.3f} {:>7.2f} {:>6.2f}\n", s.name, c[i].one, one,
                   c[i].many, many, many / gs, many / c[i].many, scaling);
    }
    fmt::print("GS: {:.0f} Mpx/s untextured, {:.0f} textured; gen/C N: generated over DrawScanlineC at N workers\n",
               kGsUntexturedMpx, kGsTexturedMpx);

    met = gameFrames(*frame, list, n, kRuns) && met;
    fmt::print("goal (fill >= 0.5 of memset, game frame N/1 >= {:.1f}): {}\n", 0.6 * n, met ? "met" : "NOT met");
    fmt::print("goal (generated at N workers >= 0.5 of the GS): {}\n", gsMet ? "met" : "NOT met");
    fmt::print("goal (generated >= 3.0 x DrawScanlineC at 1 and N workers): {}\n", speedMet ? "met" : "NOT met");
    return 0;
}
