/*
 * Binds draws to the setup, scanline and edge functions that their keys select, and resets the
 * code cache when it is full. PrepareDraw looks the functions up in the two maps and stores the
 * pointers in the draw; InitLocalForDraw then gives a rasterizer's local record what those
 * functions read. When PrepareDraw fails, the caller has to let the workers finish, call
 * ResetJitCache and prepare the draw again. The rest decides between C and generated code,
 * describes keys as text and prints statistics.
 */
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/Console.h"
#include "common/Sanitizers.h"
#include "common/Timer.h"
#include "moltra/GS/Renderers/SW/GSCScanlineSelection.h"
#include "moltra/GS/Renderers/SW/GSJitCodeArea.h"

namespace isa_native {

namespace {

// Per cent of the covered pixels that were not drawn; an entry that counted no covered pixels has none.
double overdraw(uint64_t covered, uint64_t drawn) {
    // The division is done in integers, so the result is a whole number: 300 covered and 200 drawn
    // give 10000 / 300 = 33. The values are unsigned, so drawn must not exceed covered.
    return covered == 0 ? 0.0 : static_cast<double>(100 * (covered - drawn) / covered);
}

}  // namespace

GSDrawScanline::GSDrawScanline() {
    GSJitCodeArea::Reset();
}

GSDrawScanline::~GSDrawScanline() {
    if (const uint64_t used = GSJitCodeArea::UsedBytes(); used != 0)
        ConsoleDevf("SW JIT generated %zu bytes of code", static_cast<size_t>(used));
}

// A failure can leave the draw with some pointers filled and others old, so it must not be drawn
// before a later call succeeds.
bool GSDrawScanline::PrepareDraw(GSRasterizerData& data) {
    const uint64_t key = data.draw_constants.key.raw;

    data.scanline_fn = m_ds_map.Lookup(key);
    if (!data.scanline_fn) return false;

    if (data.draw_constants.key.aa1()) {
        data.edge_fn = m_ds_map.Lookup(GSEdgeKeyOf(key));
        if (!data.edge_fn) return false;
    } else {
        // Cleared so that a draw without antialiasing does not keep an edge function from an
        // earlier use of the record.
        data.edge_fn = nullptr;
    }

    data.setup_fn = m_sp_map.Lookup(GSSetupPrimKeyOf(key));
    return data.setup_fn != nullptr;
}

void GSDrawScanline::ResetJitCache() {
    ConsoleWarningf("GS Software JIT cache overflow, resetting.");
    // The maps hold pointers into the code area, so they are emptied before it is rewound;
    // otherwise a lookup could return an address where other code is written later. Draws prepared
    // earlier hold such pointers too and need preparing again.
    m_sp_map.Clear();
    m_ds_map.Clear();
    GSJitCodeArea::Reset();
}

void GSDrawScanline::InitLocalForDraw(const GSRasterizerData& data, GSScanlineLocalData& local) {
    const GSScanlineDrawConstants& c = data.draw_constants;
    // Only the address is kept, so the draw's data must outlive every span drawn with this record.
    local.constants = &c;
    // The bounds below are worked out once per draw, which is possible only when the key has a
    // fixed level; without mipmapping they are not filled.
    if (!c.key.lcm() || c.key.mmin() == 0) return;

    const uint32_t shift = static_cast<uint32_t>(c.fixed_level[0]);
    // Each level halves the bounds: 255 at level 2 becomes 63. Shifts of 16 or more would leave
    // nothing of a 16-bit value and from 32 on would be undefined, so they give 0; a negative
    // level becomes a huge unsigned shift and ends there too.
    auto level = [shift](uint16_t bound) { return shift >= 16 ? uint16_t{0} : static_cast<uint16_t>(bound >> shift); };
    const uint16_t uMin = level(c.uv_bounds[0]), vMin = level(c.uv_bounds[1]);
    const uint16_t uMax = level(c.uv_bounds[2]), vMax = level(c.uv_bounds[3]);
    // Each half of eight lanes holds four copies of the u bound and then four of the v bound, with
    // the minima in row 0 and the maxima in row 1.
    for (int half = 0; half < 2; ++half)
        for (int i = 0; i < 4; ++i) {
            local.scratch.level_uv_bounds[0][8 * half + i] = uMin;
            local.scratch.level_uv_bounds[0][8 * half + 4 + i] = vMin;
            local.scratch.level_uv_bounds[1][8 * half + i] = uMax;
            local.scratch.level_uv_bounds[1][8 * half + 4 + i] = vMax;
        }
}

bool GSDrawScanline::UseCDrawScanlineFor(uint64_t key) {
    // ThreadSanitizer sees no memory access that generated code makes: its build draws every span with the C
    // implementation, so that the pixels the workers read and write are checked.
    return GSCScanlineSelection::Process().UseCFor(key) || kThreadSanitizerBuild;
}

std::string GSDrawScanline::DescribeScanlineKey(uint64_t raw) {
    const GSScanlineKey k{raw};
    auto field = [&k](GSScanlineField f) { return static_cast<int>(k.get(f)); };
    char text[1024];
    // The arguments must keep the order of the names in the format string. Two entries are
    // composed: fb has fwrite in bit 0 and ftest in bit 1, and zb has zw and ztest likewise, so a
    // depth that is tested but not written shows zb:2 and zw:0.
    std::snprintf(text, sizeof(text),
                  "fpsm:%d zpsm:%d ztst:%d ztest:%d atst:%d afail:%d iip:%d rfb:%d fb:%d zb:%d zw:%d tfx:%d tcc:%d "
                  "fst:%d ltf:%d tlu:%d wms:%d wmt:%d mmin:%d lcm:%d tw:%d fba:%d cclamp:%d date:%d datm:%d "
                  "prim:%d abe:%d %d%d%d%d fge:%d dthe:%d notest:%d pabe:%d aa1:%d fwrite:%d ftest:%d "
                  "zoverflow:%d zequal:%d zclamp:%d edge:%d",
                  field(GSScanlineField::Fpsm), field(GSScanlineField::Zpsm), field(GSScanlineField::Ztst),
                  field(GSScanlineField::Ztest), field(GSScanlineField::Atst), field(GSScanlineField::Afail),
                  field(GSScanlineField::Iip), field(GSScanlineField::Rfb),
                  field(GSScanlineField::Fwrite) | field(GSScanlineField::Ftest) << 1,
                  field(GSScanlineField::Zw) | field(GSScanlineField::Ztest) << 1, field(GSScanlineField::Zw),
                  field(GSScanlineField::Tfx), field(GSScanlineField::Tcc), field(GSScanlineField::Fst),
                  field(GSScanlineField::Ltf), field(GSScanlineField::Tlu), field(GSScanlineField::Wms),
                  field(GSScanlineField::Wmt), field(GSScanlineField::Mmin), field(GSScanlineField::Lcm),
                  field(GSScanlineField::Tw), field(GSScanlineField::Fba), field(GSScanlineField::Cclamp),
                  field(GSScanlineField::Date), field(GSScanlineField::Datm), field(GSScanlineField::Prim),
                  field(GSScanlineField::Abe), field(GSScanlineField::BlendA), field(GSScanlineField::BlendB),
                  field(GSScanlineField::BlendC), field(GSScanlineField::BlendD), field(GSScanlineField::Fge),
                  field(GSScanlineField::Dthe), field(GSScanlineField::Notest), field(GSScanlineField::Pabe),
                  field(GSScanlineField::Aa1), field(GSScanlineField::Fwrite), field(GSScanlineField::Ftest),
                  field(GSScanlineField::Zoverflow), field(GSScanlineField::Zequal), field(GSScanlineField::Zclamp),
                  field(GSScanlineField::Edge));
    return text;
}

void GSDrawScanline::DumpDrawStats(const GSFunctionMap<uint64_t, GSDrawScanlineFunction>& map) {
    auto entries = map.Entries();
    uint64_t total = 0;
    // The total includes entries that the table leaves out below, so the printed percentages may
    // add up to less than 100.
    for (const auto& [key, e] : entries) total += e.ticks;
    const uint64_t f = TimerTicksPerSecond();

    std::printf("GS stats\n");
    std::printf("       key       | frames | prims |       runtime       |          pixels\n");
    std::printf("                 |        |  #/f  |   pct   ms/f  ns/px |    #/f   #/prim overdraw\n");

    // The most expensive functions come first.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.second.ticks > b.second.ticks; });
    for (const auto& [key, e] : entries) {
        // Frames and pixels are divisors in the row below.
        if (e.frames == 0 || e.pixels == 0) continue;
        // With 1e9 ticks per second, 3,000,000 ticks over 2 frames and 30,000 pixels print as 1.5
        // ms per frame and 100 ns per pixel. Counts per frame and per primitive are integer
        // divisions and drop the remainder.
        std::printf("%016llx | %6llu | %5llu | %5.2f%% %5.1f %6.1f | %8llu %6llu %5.2f%%\n",
                    static_cast<unsigned long long>(key), static_cast<unsigned long long>(e.frames),
                    static_cast<unsigned long long>(e.prims / e.frames), 100.0 * e.ticks / total,
                    static_cast<double>(e.ticks / e.frames) * 1000 / f,
                    static_cast<double>(e.ticks) * 1e9 / f / e.pixels,
                    static_cast<unsigned long long>(e.pixels / e.frames),
                    static_cast<unsigned long long>(e.pixels / std::max<uint64_t>(e.prims, 1)),
                    overdraw(e.pixels_covered, e.pixels));
    }
    std::fflush(stdout);
}

}  // namespace isa_native
