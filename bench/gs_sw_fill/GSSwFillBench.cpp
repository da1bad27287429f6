// The software renderer from converted vertices: the solid sprite fill against a memset of the same frame,
// and triangle lists drawn by one worker and by N workers, with DrawScanlineC and with generated scanline
// functions, beside the real GS's fill rates.
//
// The C figures come from a child process in which a USE_C_DRAW_SCANLINE file selects DrawScanlineC for
// every scene's key: the selection is read once per process, so one process cannot draw a key both ways.

#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRasterizerList.h"
#include "moltra/GS/Renderers/SW/GSRingHeap.h"

namespace {

using Clock = std::chrono::steady_clock;
using F = GSScanlineField;
using Handle = GSRingHeap::SharedPtr<isa_native::GSRasterizerData>;

constexpr int kWidth = 640, kHeight = 448;
constexpr double kGsUntexturedMpx = 2400.0;
constexpr double kGsTexturedMpx = 1200.0;
constexpr double kMinSeconds = 0.5;
constexpr int kLevels = 7;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Frame {
    Frame() {
        texels.resize(256 * 256);
        for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint32_t>(i * 2654435761u) | 0x80000000u;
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
        // A 256 x 256 texture that repeats, with its mip levels in the same texels.
        for (int l = 0; l < kLevels; ++l) k.texture_levels[l] = reinterpret_cast<const uint8_t*>(texels.data());
        for (int l = 0; l < 8; ++l) {
            k.uv_min[l] = 255;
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
    std::vector<uint32_t> texels;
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
        while (seconds(start) < kMinSeconds);
        return static_cast<double>(bytes) * n / seconds(start);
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
    textured.set(F::Tfx, 0).set(F::Tcc, 1).set(F::Iip, 1).set(F::Tw, 5).set(F::Ltf, 1).set(F::Abe, 1).set(F::Rfb, 1);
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
    } while (seconds(start) < kMinSeconds);
    return r->TakePixelCount(true) / seconds(start) / 1e6;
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

}  // namespace

int main() {
    auto frame = std::make_unique<Frame>();
    const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    fmt::print("gs_sw_fill: {} x {} frame, N = {} workers\n", kWidth, kHeight, n);

    // Before any worker thread exists and before this process reads a C selection.
    const std::vector<Scene> list = scenes();
    const std::vector<Figures> c = measureC(*frame, list, n);
    if (c.empty()) {
        std::fputs("gs_sw_fill: the DrawScanlineC figures could not be measured\n", stderr);
        return 1;
    }

    const double ratio = fillRatio(*frame);
    fmt::print("{:<32} {:>8.2f} {:>10}\n", "FillSpriteRect / memset", ratio, ">= 0.5");

    fmt::print("{:<32} {:>8} {:>8} {:>8} {:>8} {:>7} {:>7} {:>6}\n", "triangles, Mpx/s", "C 1", "gen 1", "C N", "gen N",
               "N vs GS", "gen/C N", "N/1");
    bool met = ratio >= 0.5, gsMet = true, speedMet = true;
    for (size_t i = 0; i < list.size(); ++i) {
        const Scene& s = list[i];
        const double one = measure(*frame, s, 1), many = measure(*frame, s, n);
        const double gs = s.textured ? kGsTexturedMpx : kGsUntexturedMpx;
        const double scaling = many / one;
        met = met && scaling >= 0.6 * n;
        gsMet = gsMet && many / gs >= 0.5;
        speedMet = speedMet && one / c[i].one >= 3.0 && many / c[i].many >= 3.0;
        fmt::print("{:<32} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>7.3f} {:>7.2f} {:>6.2f}\n", s.name, c[i].one, one,
                   c[i].many, many, many / gs, many / c[i].many, scaling);
    }
    fmt::print("GS: {:.0f} Mpx/s untextured, {:.0f} textured; gen/C N: generated over DrawScanlineC at N workers\n",
               kGsUntexturedMpx, kGsTexturedMpx);
    fmt::print("goal (fill >= 0.5 of memset, generated N/1 >= {:.1f}): {}\n", 0.6 * n, met ? "met" : "NOT met");
    fmt::print("goal (generated at N workers >= 0.5 of the GS): {}\n", gsMet ? "met" : "NOT met");
    fmt::print("goal (generated >= 3.0 x DrawScanlineC at 1 and N workers): {}\n", speedMet ? "met" : "NOT met");
    return 0;
}
