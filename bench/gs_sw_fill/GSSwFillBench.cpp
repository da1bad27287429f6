// The software renderer from converted vertices: the solid sprite fill against a memset of the same frame,
// and triangle lists drawn by one worker and by N workers, beside the real GS's fill rates.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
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

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Frame {
    Frame() {
        const GSFrameDepthOffsets& rec = mem.FrameDepthPixelOffsets(10u << 16 | psm::C_32 << 24, 300 | psm::Z_32 << 24);
        k.local_memory = mem.vm;
        k.row_offsets = rec.rows;
        k.column_offsets = rec.columns;
        k.frame_offset = GSMakeBufferLayout(0, 10, psm::C_32);
        k.depth_offset = GSMakeBufferLayout(300 * 32, 10, psm::Z_32);
        texels.resize(256 * 256);
        for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<uint32_t>(i * 2654435761u) | 0x80000000u;
        k.texture_levels[0] = reinterpret_cast<const uint8_t*>(texels.data());
        for (int l = 0; l < 8; ++l) k.uv_max[l] = 255;
    }
    GSLocalMemory mem;
    GSScanlineDrawConstants k{};
    std::vector<uint32_t> texels;
};

// FillSpriteRect over the whole frame against a memset of the frame's bytes; the ratio of the two rates.
double fillRatio(Frame& f) {
    isa_native::GSRasterizerData data;
    data.draw_constants = f.k;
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
        h->draw_constants = f.k;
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

}  // namespace

int main() {
    auto frame = std::make_unique<Frame>();
    const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    fmt::print("gs_sw_fill: {} x {} 32-bit frame, N = {} workers\n", kWidth, kHeight, n);

    const double ratio = fillRatio(*frame);
    fmt::print("{:<36} {:>8.2f} {:>10}\n", "FillSpriteRect / memset", ratio, ">= 0.5");

    GSScanlineKey flat;
    flat.set(F::Fwrite, 1).set(F::Atst, 1).set(F::Prim, 2).set(F::Tfx, 4);
    GSScanlineKey gouraud = flat;
    gouraud.set(F::Iip, 1).set(F::Ztest, 1).set(F::Ztst, 2).set(F::Zw, 1);
    GSScanlineKey textured = flat;
    textured.set(F::Tfx, 0).set(F::Tcc, 1).set(F::Iip, 1).set(F::Tw, 5).set(F::Ltf, 1).set(F::Abe, 1).set(F::Rfb, 1);
    textured.set(F::BlendA, 0).set(F::BlendB, 1).set(F::BlendC, 0).set(F::BlendD, 1);
    const Scene scenes[] = {{"flat", flat, false}, {"Gouraud, depth", gouraud, false},
                            {"bilinear textured, blend", textured, true}};

    fmt::print("{:<26} {:>9} {:>8} {:>9} {:>8} {:>8} {:>10}\n", "triangles", "1 Mpx/s", "vs GS", "N Mpx/s", "vs GS",
               "N / 1", "goal");
    bool met = ratio >= 0.5;
    for (const Scene& s : scenes) {
        const double one = measure(*frame, s, 1), many = measure(*frame, s, n);
        const double gs = s.textured ? kGsTexturedMpx : kGsUntexturedMpx;
        const double scaling = many / one;
        met = met && scaling >= 0.6 * n;
        fmt::print("{:<26} {:>9.1f} {:>8.3f} {:>9.1f} {:>8.3f} {:>8.2f} {:>10}\n", s.name, one, one / gs, many, many / gs,
                   scaling, fmt::format(">= {:.1f}", 0.6 * n));
    }
    fmt::print("goals: {}\n", met ? "met" : "NOT met");
    return 0;
}
