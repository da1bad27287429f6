// The software JIT: a generated setup function beside the plain setup routine on the same primitives, the
// time to generate one setup and one scanline function, and that time beside one 640-pixel flat span of
// DrawScanlineC.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineC.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSSetupPrimCodeGenerator.h"
#include "tests/moltra/GS/Renderers/SW/GSSetupPrimC.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::secondsSince;
using F = GSScanlineField;

// Serves both as the space asked of the code area and as the size limit handed to each generator,
// so the two must stay equal. The report prints it beside the largest routine.
constexpr size_t kMaxBytes = 8192;
constexpr int kKeys = 1000;
constexpr int kPrimitives = 1024;

// Each bits(n) call masks one draw from rng to its low n bits, so a fixed seed gives the same keys
// on every run. Adding, removing or reordering a draw changes all the keys after it, and with them
// the medians.
GSScanlineKey randomKey(std::mt19937& rng) {
    auto bits = [&](int n) { return static_cast<uint32_t>(rng() & ((1u << n) - 1)); };
    GSScanlineKey k;
    const uint32_t tfx[] = {0, 1, 2, 3, 4};
    // Fpsm comes out as 0 or 2 and Ztst as 2 or 3. bits(2) % 3 maps 0, 1, 2, 3 to 0, 1, 2, 0, so
    // Zpsm is 0 about half the time.
    k.set(F::Fpsm, bits(1) * 2).set(F::Zpsm, bits(2) % 3).set(F::Ztst, 2 + bits(1)).set(F::Atst, bits(3));
    k.set(F::Iip, bits(1)).set(F::Tfx, tfx[rng() % 5]).set(F::Tcc, bits(1)).set(F::Fst, bits(1));
    k.set(F::Ltf, bits(1)).set(F::Fge, bits(1)).set(F::Fwrite, 1).set(F::Rfb, bits(1)).set(F::Zw, bits(1));
    k.set(F::Ztest, bits(1)).set(F::Zoverflow, bits(1)).set(F::Zclamp, bits(1)).set(F::Prim, bits(2));
    // Comparing three random bits with zero sets Notest, and separately Zequal, in about one key
    // of eight.
    k.set(F::Dthe, bits(1)).set(F::Notest, bits(3) == 0).set(F::Zequal, bits(3) == 0);
    return k;
}

using bench::median;

struct Generation {
    double medianSeconds;
    size_t largest;
};

// Runs generate once per key and keeps the median time, so a few slow keys don't move the figure.
// The routines are only emitted here, not called.
template <typename Generate>
Generation generationOver(const std::vector<GSScanlineKey>& keys, Generate generate) {
    std::vector<double> times;
    size_t largest = 0;
    for (const GSScanlineKey& key : keys) {
        // Reset and WritePtr come before the clock starts, so the time covers only generate:
        // constructing the generator, emitting the routine and reading its size.
        GSJitCodeArea::Reset();
        uint8_t* code = GSJitCodeArea::WritePtr(kMaxBytes);
        const auto start = Clock::now();
        const size_t size = generate(key, code);
        times.push_back(secondsSince(start));
        largest = std::max(largest, size);
    }
    return {median(times), largest};
}

// The setup of the full triangle key, generated and plain, on the same primitives.
void setupCalls() {
    GSScanlineKey key;
    key.set(F::Iip, 1).set(F::Tfx, 0).set(F::Tcc, 1).set(F::Fge, 1).set(F::Fwrite, 1).set(F::Zw, 1);
    key.set(F::Ztest, 1).set(F::Prim, 2);
    GSJitCodeArea::Reset();
    uint8_t* code = GSJitCodeArea::WritePtr(kMaxBytes);
    isa_native::GSSetupPrimCodeGenerator g(GSSetupPrimKeyOf(key.raw), code, kMaxBytes);
    g.EmitRoutine();
    // The entry point is the first byte of the buffer. The pointer is used only inside this
    // function; main calls generationOver, which resets the code area, after it returns.
    const auto generated = reinterpret_cast<GSSetupPrimFunction>(code);

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-200.0f, 200.0f);
    std::vector<GSVertexSW> gradients(kPrimitives);
    for (auto& gr : gradients) {
        // With d in -200 to 200, z spans about -20000 to 20000, while the texture gradients are
        // scaled down, the first two to within 12.5 of zero.
        gr.p.z = d(rng) * 100.0;
        gr.t = {d(rng) / 16, d(rng) / 16, d(rng) / 4096, d(rng) / 64};
        gr.c = {d(rng), d(rng), d(rng), d(rng)};
    }
    GSVertexSW vertices[3]{};
    const uint16_t index[3] = {0, 1, 2};
    GSScanlineDrawConstants constants{};
    constants.key = key;
    auto local = std::make_unique<GSScanlineLocalData>();
    // local keeps a pointer to constants, so constants must live until the last timed call.
    local->constants = &constants;

    // Both routines go through the same function pointer type and walk the same gradients, so the
    // call overhead is alike. The fastest of 20 rounds counts, since interruptions can only
    // lengthen a round.
    auto time = [&](GSSetupPrimFunction f) {
        double best = 1e9;
        for (int round = 0; round < 20; ++round) {
            const auto start = Clock::now();
            for (const GSVertexSW& gr : gradients) f(vertices, index, gr, *local);
            best = std::min(best, secondsSince(start));
        }
        return best / kPrimitives;
    };
    const double reference = time(&SetupPrimC);
    const double jit = time(generated);
    fmt::print("{:<44} {:>10.1f} ns\n", "setup, plain routine (full triangle key)", reference * 1e9);
    fmt::print("{:<44} {:>10.1f} ns   {} bytes\n", "setup, generated function", jit * 1e9, g.getSize());
    fmt::print("{:<44} {:>10.2f}      goal >= 1.0: {}\n", "plain / generated", reference / jit,
               reference / jit >= 1.0 ? "met" : "NOT met");
}

// One 640-pixel span of an untextured flat draw through DrawScanlineC.
double flatSpanSeconds() {
    auto mem = std::make_unique<GSLocalMemory>();
    auto data = std::make_unique<isa_native::GSRasterizerData>();
    // A frame width of 10 units of 64 pixels gives 640, exactly the length of the span drawn
    // below.
    const GSFrameDepthOffsets& rec = mem->FrameDepthPixelOffsets(10u << 16 | psm::C_32 << 24, 300 | psm::Z_32 << 24);
    GSScanlineDrawConstants& k = data->draw_constants;
    k.key.set(F::Fwrite, 1).set(F::Atst, 1).set(F::Prim, 2).set(F::Tfx, 4);
    k.local_memory = mem->vm;
    k.row_offsets = rec.rows;
    k.column_offsets = rec.columns;
    auto local = std::make_unique<GSScanlineLocalData>();
    // Comes after the key, memory and offsets are filled in, so the local data is prepared from
    // the finished draw constants.
    isa_native::GSDrawScanline::InitLocalForDraw(*data, *local);
    GSVertexSW scan{};
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
        const auto start = Clock::now();
        // One span is short against the clock, so 64 rows are timed together and the sum is
        // divided by 64.
        for (int y = 0; y < 64; ++y) DrawScanlineC(640, 0, y, scan, *local);
        best = std::min(best, secondsSince(start) / 64);
    }
    return best;
}

}  // namespace

int main() {
    fmt::print("gs_jit: the software renderer's code generators\n");
    setupCalls();

    // Both generators get this one list of keys, so their medians cover the same draws.
    std::mt19937 rng(2);
    std::vector<GSScanlineKey> keys;
    for (int i = 0; i < kKeys; ++i) keys.push_back(randomKey(rng));
    const Generation setup = generationOver(keys, [](GSScanlineKey key, uint8_t* code) {
        isa_native::GSSetupPrimCodeGenerator g(GSSetupPrimKeyOf(key.raw), code, kMaxBytes);
        g.EmitRoutine();
        return g.getSize();
    });
    const Generation scanline = generationOver(keys, [](GSScanlineKey key, uint8_t* code) {
        // The vector ISA selection happens inside the timed call, so it counts towards the
        // scanline generation time.
        isa_native::GSDrawScanlineCodeGenerator g(key.raw, code, kMaxBytes, mqgsSelectVectorIsa());
        g.EmitRoutine();
        return g.getSize();
    });
    const double span = flatSpanSeconds();
    fmt::print("{:<44} {:>10.2f} us   largest {} bytes (limit {})\n", "setup generation, median of 1000 keys",
               setup.medianSeconds * 1e6, setup.largest, kMaxBytes);
    fmt::print("{:<44} {:>10.2f} us   largest {} bytes (limit {})\n", "scanline generation, median of 1000 keys",
               scanline.medianSeconds * 1e6, scanline.largest, kMaxBytes);
    fmt::print("{:<44} {:>10.2f} us\n", "one 640-pixel flat span of DrawScanlineC", span * 1e6);
    // Expresses generation as the number of flat spans that take as long: 100 us against a 2 us
    // span would be 50 spans, which just meets the goal.
    const double setupSpans = setup.medianSeconds / span, scanlineSpans = scanline.medianSeconds / span;
    fmt::print("{:<44} {:>10.2f} spans   goal <= 50: {}\n", "setup generation", setupSpans,
               setupSpans <= 50 ? "met" : "NOT met");
    fmt::print("{:<44} {:>10.2f} spans   goal <= 50: {}\n", "scanline generation", scanlineSpans,
               scanlineSpans <= 50 ? "met" : "NOT met");
    // The goals affect only the printed text; a missed one still exits with 0.
    return 0;
}
