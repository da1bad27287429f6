// Display readout: the framebuffer a read circuit shows, read out of local memory with the wrap of the
// 2048 x 2048 space into the output buffer, and uploaded into a device texture.

#include <algorithm>

#include "moltra/GS/GSDisplayCircuits.h"
#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSFormats.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Common/GSTexture.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"

namespace isa_native {

namespace {

constexpr int32_t kPitch = 4096;  // bytes per row of the output buffer
constexpr int32_t kRows = 1024;
constexpr int32_t kSpace = 2048;  // the GS address space wraps at 2048 pixels both ways

int32_t roundDown(int32_t v, int32_t m) {
    return v / m * m;
}
int32_t roundUp(int32_t v, int32_t m) {
    return (v + m - 1) / m * m;
}

}  // namespace

GSTexture* GSRendererSW::FetchDisplayTexture(int circuit, float& scale, int32_t&) {
    Sync();
    const int slot = circuit < 0 ? 1 : circuit;
    const GSDisplayCircuit& c = displayCircuits.circuits[slot];
    const GSRect read = displayCircuits.CircuitFramebufferRect(circuit);
    const GSSize size = displayCircuits.FramebufferSize(circuit);
    if (read.right <= read.left || read.bottom <= read.top || c.fbw == 0 || size.width < 0 || size.height < 0)
        return nullptr;

    const int32_t w = 64 * c.fbw, h = size.height;
    if (ActiveGSDevice && ActiveGSDevice->ResizeTexture(&m_texture[slot], w, h, false, false) && m_output) {
        const GSPixelFormatInfo& f = GSPixelFormatTable[c.psm & 63];
        const int32_t bx = f.blockSize.width, by = f.blockSize.height;
        const int32_t ox = read.left & 0x7FF, oy = read.top & 0x7FF;
        GSRect r{roundDown(ox, bx), roundDown(oy, by), roundUp(ox, bx) + w, roundUp(oy, by) + h};
        GSRect rw = r, rh = r;
        rw.right &= 0x7FF;
        rh.bottom &= 0x7FF;
        displayCircuits.StripFramebufferOffset(circuit);

        const bool wrapY = r.bottom >= kSpace, wrapX = r.right >= kSpace;
        if (wrapY) r.bottom = rw.bottom = kSpace, rh.top = 0;
        if (wrapX) r.right = rh.right = kSpace, rw.left = 0;

        // The texture readers write 4 bytes a pixel for every format and read whole blocks: a part that
        // ends inside a block row reads that whole row, the rows past the frame landing below it. Every
        // part is cut to what the buffer holds (1024 rows of 4096 bytes).
        const uint64_t texa = (c.psm == 0x01 || c.psm == 0x12 ? 0x80u : 0u) | uint64_t{0x80} << 32;
        const GSBufferLayout layout = GSMakeBufferLayout(static_cast<uint32_t>(c.fbp) * 32, c.fbw, c.psm);
        auto readPart = [&](GSRect part, int32_t x0, int32_t y0) {
            part.bottom = roundUp(part.bottom, by);
            part.right = std::min(part.right, part.left + roundDown(kPitch / 4 - x0, bx));
            part.bottom = std::min(part.bottom, part.top + roundDown(kRows - y0, by));
            if (part.right <= part.left || part.bottom <= part.top) return;
            f.readTexture(localMemory, layout, part, m_output + static_cast<size_t>(y0) * kPitch + 4 * x0, kPitch,
                          texa);
        };
        const int32_t left = r.right - r.left, top = r.bottom - r.top;
        readPart(r, 0, 0);
        if (wrapX) readPart(rw, left, 0);
        if (wrapY) readPart(rh, 0, top);
        if (wrapX && wrapY) readPart({rw.left, rh.top, rw.right, rh.bottom}, left, top);

        const GSRect upload{0, 0, std::min(w, kPitch / 4), std::min(h, kRows)};
        m_texture[slot]->UploadRect(upload, m_output, kPitch, 0);

        const GSRenderOptions& o = ActiveGSOptions;
        const int64_t draw = static_cast<int64_t>(drawCounter);
        const int64_t frame = static_cast<int64_t>(GSGlobalPerfCounters.frameNumber);
        if (o.DumpDisplayFrames && o.InDumpRange(draw, frame))
            m_texture[slot]->WriteImageFile(GSFormatDumpPath("%05lld_f%05lld_fr%d_%05x_%s.bmp",
                                                             static_cast<long long>(draw), static_cast<long long>(frame),
                                                             circuit, c.fbp * 32, GSPsmName(c.psm)));
    }
    scale = 1.0f;
    return m_texture[slot];
}

GSTexture* GSRendererSW::FetchFeedbackTexture(float& scale) {
    if (!privRegs) return nullptr;
    const uint32_t exbp = static_cast<uint32_t>(privRegs->EXTBUF) & 0x3FFF;
    const uint64_t dispfb[2] = {privRegs->DISPFB1, privRegs->DISPFB2};
    for (int n = 0; n < 2; ++n) {
        if (GSRegDISPFB{dispfb[n]}.fbp() * 32 == exbp) {
            int32_t discarded = 0;
            return FetchDisplayTexture(n, scale, discarded);
        }
    }
    return nullptr;
}

}  // namespace isa_native
