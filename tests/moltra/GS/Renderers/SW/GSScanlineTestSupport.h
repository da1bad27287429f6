#pragma once

// A span to draw: the GS local memory, a frame and a depth buffer with the row and column tables of their
// real FrameDepthPixelOffsets record, the draw's constants and a local record, and textures as small linear
// arrays of pitch 2^(tw + 3). Pixels are read and written through the local memory's own pixel functions,
// so a test's expectations never come from the code under test.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSDrawScanline.h"
#include "moltra/GS/Renderers/SW/GSDrawScanlineC.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSScanlineTypes.h"

namespace gs_sw_test {

inline constexpr uint32_t kFbp = 0;    // frame at page 0
inline constexpr uint32_t kZbp = 200;  // depth at page 200
inline constexpr uint32_t kFbw = 10;   // 640 pixels

// Key field values of the formats.
inline uint32_t formatField(uint32_t psmCode) {
    return psmCode & 3;  // C_32/Z_32 0, C_24/Z_24 1, C_16/Z_16 2
}

class SpanBuilder {
public:
    explicit SpanBuilder(uint32_t framePsm = psm::C_32, uint32_t depthPsm = psm::Z_32) {
        setFormats(framePsm, depthPsm);
    }

    // Formats and masks of the frame and the depth buffer: every bit written but those the format
    // does not store.
    void setFormats(uint32_t framePsm, uint32_t depthPsm) {
        m_framePsm = framePsm;
        m_depthPsm = depthPsm;
        const GSFrameDepthOffsets& rec =
            mem.FrameDepthPixelOffsets(kFbp | kFbw << 16 | framePsm << 24, kZbp | depthPsm << 24);
        c().row_offsets = rec.rows;
        c().column_offsets = rec.columns;
        c().local_memory = mem.vm;
        c().frame_offset = GSMakeBufferLayout(kFbp * 32, kFbw, framePsm);
        c().depth_offset = GSMakeBufferLayout(kZbp * 32, kFbw, depthPsm);
        c().frame_mask = unstoredBits(framePsm);
        c().depth_mask = unstoredBits(depthPsm);
        key.set(GSScanlineField::Fpsm, formatField(framePsm)).set(GSScanlineField::Zpsm, formatField(depthPsm));
    }

    static uint32_t unstoredBits(uint32_t psmCode) {
        switch (formatField(psmCode)) {
            case 1:
                return 0xFF000000u;
            case 2:
                return 0xFFFF0000u;
            default:
                return 0;
        }
    }

    // The stored frame pixel in its format (32 bits, 24 bits or 16 bits).
    uint32_t frame(int x, int y) const { return GSPixelFormatTable[m_framePsm].readPixel(mem, x, y, kFbp * 32, kFbw); }
    // The whole stored 32-bit word of a frame pixel (a 24-bit pixel's top byte included).
    uint32_t frameWord(int x, int y) const {
        const uint32_t psm32 = formatField(m_framePsm) == 1 ? psm::C_32 : m_framePsm;
        return GSPixelFormatTable[psm32].readPixel(mem, x, y, kFbp * 32, kFbw);
    }
    void setFrame(int x, int y, uint32_t v) {
        const uint32_t psm32 = formatField(m_framePsm) == 1 ? psm::C_32 : m_framePsm;
        GSPixelFormatTable[psm32].writePixel(mem, x, y, v, kFbp * 32, kFbw);
    }
    void fillFrame(int x0, int x1, int y, uint32_t v) {
        for (int x = x0; x < x1; ++x) setFrame(x, y, v);
    }
    uint32_t depth(int x, int y) const {
        const uint32_t psm = formatField(m_depthPsm) == 1 ? psm::Z_32 : m_depthPsm;
        return GSPixelFormatTable[psm].readPixel(mem, x, y, kZbp * 32, kFbw);
    }
    void setDepth(int x, int y, uint32_t v) {
        const uint32_t psm = formatField(m_depthPsm) == 1 ? psm::Z_32 : m_depthPsm;
        GSPixelFormatTable[psm].writePixel(mem, x, y, v, kZbp * 32, kFbw);
    }

    // A texture level of 2^(tw + 3) x rows texels (32-bit, or 8-bit indices with tlu), zeroed.
    std::vector<uint32_t>& texture(int level, int rows = 8) {
        const size_t pitch = size_t{8} << key.tw();
        m_textures[level].assign(pitch * rows, 0);
        c().texture_levels[level] = reinterpret_cast<const uint8_t*>(m_textures[level].data());
        return m_textures[level];
    }
    // The texels of a level that texture() made.
    std::vector<uint32_t>& levelTexels(int level) { return m_textures[level]; }
    static constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
        return r | g << 8 | b << 16 | a << 24;
    }

    // Flat colour: x 128 with a texture, 8-bit channels without (as the setup function leaves it).
    void flatColor(int16_t r, int16_t g, int16_t b, int16_t a) {
        for (int j = 0; j < 8; ++j) {
            local.flat_rb[2 * j] = r;
            local.flat_rb[2 * j + 1] = b;
            local.flat_ga[2 * j] = g;
            local.flat_ga[2 * j + 1] = a;
        }
    }

    // Binds the local record to the draw and draws one span of the current key.
    void draw(int pixels, int left, int top) {
        c().key = key;
        isa_native::GSDrawScanline::InitLocalForDraw(data, local);
        DrawScanlineC(pixels, left, top, scan, local);
    }

    GSScanlineDrawConstants& c() { return data.draw_constants; }

    GSLocalMemory mem;
    isa_native::GSRasterizerData data;
    GSScanlineLocalData local{};
    GSVertexSW scan{};
    GSScanlineKey key{};

private:
    uint32_t m_framePsm = psm::C_32;
    uint32_t m_depthPsm = psm::Z_32;
    std::vector<uint32_t> m_textures[7];
};

}  // namespace gs_sw_test
