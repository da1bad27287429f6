// The GS front end's vertex kicks and primitive records, the full-screen blend detection, the display latch and
// the replacement of the backend.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "runtime/ee/GsFrontEnd.h"

namespace {

// Types from kNoPrimitive up have no entry in kVerticesNeeded, so vertexKick has to turn them away
// before it indexes the table.
constexpr uint8_t kSprite = 6, kNoPrimitive = 7;
// Vertices a primitive of each PRIM type takes: point, line, line strip, triangle, strip, fan, sprite.
constexpr uint32_t kVerticesNeeded[7] = {1, 2, 2, 3, 3, 3, 2};
constexpr uint8_t kLineStrip = 2, kTriangleStrip = 4, kTriangleFan = 5;

// The screen a full-screen pass covers.
constexpr int32_t kScreenRight = 639, kScreenBottom = 447;
// The low byte holds four two-bit selectors from the bottom up: 0x64 is 01 10 01 00, so A = 0, B =
// 1, C = 2 and D = 1, which blends as (Cs - Cd) * FIX / 128 + Cd.
constexpr uint64_t kBlendCsCdFixCd = 0x64;  // ALPHA: A = Cs, B = Cd, C = FIX, D = Cd

}  // namespace

// The caller must have stored the new vertex in m_queue before the kick, because the record is
// built from slots 0 to needed - 1. Strips and fans then keep the vertices the next primitive
// shares, so a triangle strip of 5 vertices yields 3 triangles: one at the third vertex and one at
// each later vertex.
void GsFrontEnd::vertexKick(bool draw) {
    ++m_vertexCount;
    const uint8_t type = m_regs.drawPrim.type;
    if (type >= kNoPrimitive) return;
    const uint32_t needed = kVerticesNeeded[type];
    if (m_vertexCount < needed) return;

    // A kick that does not draw skips only the record. The queue below still moves on, so a strip
    // or fan keeps its place and later vertices join the right neighbours.
    if (draw && m_backend && !m_ringOpen) {
        buildPrimitiveRecord(m_record, needed);
        // Drawing into the frame the noted blend went to makes that note stale. This has to run
        // before detectFrameBlend, or a blend found for this very primitive would be dropped at
        // once.
        if (m_blend.valid && m_blend.targetFbp == m_record.context.fbp) m_blend.valid = 0;
        detectFrameBlend(m_record);
        m_backend->DrawPrimitive(m_record);
    }

    switch (type) {
        case kLineStrip:
            m_queue[0] = m_queue[1];
            m_vertexCount = 1;
            break;
        case kTriangleStrip:
            m_queue[0] = m_queue[1];
            m_queue[1] = m_queue[2];
            m_vertexCount = 2;
            break;
        case kTriangleFan:  // slot 0 stays the fan's centre
            m_queue[1] = m_queue[2];
            m_vertexCount = 2;
            break;
        default:
            // Points, lines, triangles and sprites share no vertices with the next primitive, so
            // the queue starts over.
            m_vertexCount = 0;
            break;
    }
}

void GsFrontEnd::buildPrimitiveRecord(GsPrimitiveRecord& record, uint32_t count) const {
    // The record has three vertex slots, which the loop below fills whatever the count is.
    count = std::min<uint32_t>(count, 3);
    // Fixed-size copies: this runs once per primitive.
    static_assert(std::is_trivially_copyable_v<GsVertex>);
    // Slots beyond the count are filled from this default vertex. vertexKick reuses one record, so
    // without it a sprite would still carry the third vertex of an earlier triangle.
    static const GsVertex kFresh{};
    const GsVertex* const from[3] = {&m_queue[0], count > 1 ? &m_queue[1] : &kFresh, count > 2 ? &m_queue[2] : &kFresh};
    for (uint32_t i = 0; i < 3; ++i) std::memcpy(&record.vertices[i], from[i], sizeof(GsVertex));
    record.vertexCount = static_cast<uint8_t>(count);
    const GsRegisterState& r = m_regs;
    const GSContext& ctx = r.contexts[r.drawPrim.ctxt ? 1 : 0];
    record.context = ctx;
    record.prim = r.drawPrim;
    record.texa = r.texa;
    record.texclut = r.texclut;
    record.pabe = r.pabe;
    record.scanmsk = r.scanmsk;
    record.dimx = r.dimx;
    record.dthe = r.dthe;
    record.colclamp = r.colclamp;
    record.fogcol = r.fogcol;
    // The size field is a power of two, so tw = 8 gives 256 texels. The cap at 10 limits the
    // result to 1024.
    record.textureWidth = static_cast<uint16_t>(1u << std::min<uint8_t>(ctx.tex0.tw, 10));
    record.textureHeight = static_cast<uint16_t>(1u << std::min<uint8_t>(ctx.tex0.th, 10));
    const uint64_t tex1 = ctx.tex1;
    // MMAG is bit 5 of TEX1 and MMIN bits 6 to 8. Linear filtering is MMIN 1 without mipmaps and 4
    // or 5 with them, and bit 8 is what tells 4 and 5 apart from 2 and 3. One flag serves both
    // directions, so a linear setting in either turns it on.
    const bool mmag = (tex1 >> 5) & 1;
    const uint64_t mmin = (tex1 >> 6) & 7;
    record.bilinear = (mmag || mmin == 1 || (tex1 >> 8) & 1) ? 1 : 0;
}

// A sprite that blends a texture over the whole 640 x 448 screen at a fixed ratio, drawn with context 2: the
// display read-back takes its source texture into account.
void GsFrontEnd::detectFrameBlend(const GsPrimitiveRecord& record) {
    const GsPrim& p = record.prim;
    const GSContext& ctx = record.context;
    if (p.type != kSprite || record.vertexCount != 2) return;
    if (!p.tme || !p.abe || !p.fst || !p.ctxt) return;
    if (ctx.tex0.tbp0 == ctx.fbp) return;
    if ((ctx.alpha & 0xFF) != kBlendCsCdFixCd) return;
    // FIX counts in 128ths: 0x60 gives the source a weight of 96/128, or 75 %, and 0x80 the full
    // weight.
    const uint64_t fix = (ctx.alpha >> 32) & 0xFF;
    if (fix != 0x60 && fix != 0x80) return;

    // The offsets are in sixteenths of a pixel, so 28672 becomes 1792 whole pixels.
    const int32_t ofx = ctx.ofx / 16, ofy = ctx.ofy / 16;
    const int32_t x0 = static_cast<int32_t>(record.vertices[0].x) - ofx;
    const int32_t x1 = static_cast<int32_t>(record.vertices[1].x) - ofx;
    const int32_t y0 = static_cast<int32_t>(record.vertices[0].y) - ofy;
    const int32_t y1 = static_cast<int32_t>(record.vertices[1].y) - ofy;
    // The far edge of a sprite is exclusive: one from 0 to 640 covers pixels 0 to 639 and passes,
    // while one from 0 to 639 ends at 638 and does not. The corners may come in either order.
    const int32_t right = x0 != x1 ? std::max(x0, x1) - 1 : x0;
    const int32_t bottom = y0 != y1 ? std::max(y0, y1) - 1 : y0;
    if (std::min(x0, x1) > 0 || std::min(y0, y1) > 0 || right < kScreenRight || bottom < kScreenBottom) return;

    m_blend.tbp0 = ctx.tex0.tbp0;
    m_blend.tbw = ctx.tex0.tbw;
    m_blend.psm = ctx.tex0.psm;
    m_blend.targetFbp = ctx.fbp;
    m_blend.valid = 1;
}

// ---- Display latch ----

void GsFrontEnd::latchDisplayFrame() {
    // The registers are copied under m_stateLock, the picture is read under m_backendLock and
    // published under m_frameLock, so a reader of the latched frame does not wait for the
    // read-back.
    GsDisplayRequest request;
    {
        std::lock_guard state(m_stateLock);
        if (!m_backend || !m_privileged) {
            std::lock_guard frame(m_frameLock);
            m_latched.pixels.clear();
            m_latched.valid = 0;
            m_latched.width = m_latched.height = 0;
            return;
        }
        const PrivilegedSlots& slots = *m_privileged;
        const auto slot = [&](size_t i) { return slots[i].load(std::memory_order_acquire); };
        request.pmode = slot(PS2Memory::kGsPmode);
        request.smode2 = slot(PS2Memory::kGsSmode2);
        request.dispfb1 = slot(PS2Memory::kGsDispfb1);
        request.display1 = slot(PS2Memory::kGsDisplay1);
        request.dispfb2 = slot(PS2Memory::kGsDispfb2);
        request.display2 = slot(PS2Memory::kGsDisplay2);
        request.bgcolor = slot(PS2Memory::kGsBgcolor);
        request.frameTick = slot(PS2Memory::kGsVblankCount);  // the slot after CSR, copied as it is
        const auto frameOf = [](const GSContext& c) { return GsFrameFields{c.fbp, c.fbw, c.psm, c.fbmsk}; };
        request.frame1 = frameOf(m_regs.contexts[0]);
        request.frame2 = frameOf(m_regs.contexts[1]);
        request.blendSource = m_blend;
    }

    // The parser goes on while the backend composes the picture; backendLock keeps the backend in place.
    GsDisplayFrame read;
    GsDisplayFrame* result = nullptr;
    {
        std::lock_guard backend(m_backendLock);
        m_backend->Flush();
        m_backend->Sync(2);
        result = &m_backend->ReadDisplayFrame(read, request);
    }
    // This has to be settled before the move below, which takes the pixels out of the result.
    const bool valid = !result->pixels.empty() && result->width != 0 && result->height != 0;
    std::lock_guard frame(m_frameLock);
    m_latched.pixels = std::move(result->pixels);
    m_latched.width = result->width;
    m_latched.height = result->height;
    m_latched.sourceWord0 = result->sourceWord0;
    m_latched.sourceWord1 = result->sourceWord1;
    m_latched.sourceFlag = result->sourceFlag;
    m_latched.valid = valid ? 1 : 0;
}

// The callback runs with m_frameLock held, so a latch that wants to publish waits until it
// returns. It must not call back into either function.
void GsFrontEnd::readLatchedFrame(const std::function<void(const GsDisplayFrame&)>& read) {
    std::lock_guard frame(m_frameLock);
    read(m_latched);
}

// ---- Backend replacement ----

void GsFrontEnd::attachCpuBackend(std::unique_ptr<GSRasterBackend>& holder) {
    // An empty holder gets a new CPU backend; a filled one is used up. Either way the holder is
    // empty when the function returns.
    if (!holder) holder = std::make_unique<GSCpuBackend>();
    std::lock_guard state(m_stateLock);
    // latchDisplayFrame tests the pointer under the state lock and uses it under the backend lock,
    // so the swap holds both.
    std::lock_guard backend(m_backendLock);
    if (m_backend) {
        m_backend->Flush();
        m_backend->Sync(4);
        if (m_localMemory != nullptr) {
            // The new backend starts with the old one's picture.
            std::vector<uint8_t> copy;
            m_backend->CopyLocalMemory(copy);
            if (!copy.empty())
                std::memcpy(m_localMemory, copy.data(), std::min<size_t>(m_localMemorySize, copy.size()));
        }
    }
    std::unique_ptr<GSRasterBackend> old = std::move(m_backend);
    m_backend = std::move(holder);
    old.reset();
    m_backend->AttachMemory(m_localMemory, m_localMemorySize);
}
