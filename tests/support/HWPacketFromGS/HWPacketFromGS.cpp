#include "tests/support/HWPacketFromGS/HWPacketFromGS.h"

#include <algorithm>
#include <cstring>

#include "moltra/GS/GSRegisters.h"
#include "moltra/GS/GSSwizzle.h"

namespace gs_hw_test {

namespace {

uint32_t field(uint64_t value, int lo, int width) {
    return static_cast<uint32_t>((value >> lo) & ((uint64_t{1} << width) - 1));
}

uint64_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

bool is16Bit(uint32_t psmCode) {
    return psmCode == psm::C_16 || psmCode == psm::C_16S;
}

// The GS alpha test as the shader's comparison and reference: NEVER and ALWAYS need none; LESS and GREATER
// move the reference by just under one so that the shader's LEQUAL and GEQUAL give them.
void alphaTestToShader(uint32_t atst, uint32_t aref, uint32_t& shaderTest, float& reference) {
    constexpr float e = 1.0f / 32768.0f;
    const float r = static_cast<float>(aref);
    switch (atst) {
        case 2: shaderTest = 1, reference = r - e; break;         // LESS
        case 3: shaderTest = 1, reference = r - e + 1.0f; break;  // LEQUAL
        case 4: shaderTest = 3, reference = r; break;             // EQUAL
        case 5: shaderTest = 2, reference = r - e; break;         // GEQUAL
        case 6: shaderTest = 2, reference = r - e + 1.0f; break;  // GREATER
        case 7: shaderTest = 4, reference = r; break;             // NOTEQUAL
        default: shaderTest = 0; break;
    }
}

// A 16-bit colour with its five-bit channels moved to the top of each byte and its alpha bit as 128.
uint32_t expand16(uint32_t v) {
    return ((v & 0x1F) << 3) | (((v >> 5) & 0x1F) << 11) | (((v >> 10) & 0x1F) << 19) | ((v & 0x8000) ? 0x80u << 24 : 0);
}

// The palette of an indexed TEX0 as RGBA8 words in index order. A 256-colour table lies in memory as 16 x 16
// pixels whose index bits 3 and 4 are swapped; a 16-colour table as 8 x 2 pixels in order.
std::vector<uint32_t> readPalette(const GSLocalMemory& memory, uint64_t tex0, uint32_t entries) {
    const uint32_t cbp = field(tex0, 37, 14);
    std::vector<uint32_t> palette(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        int x, y;
        if (entries == 256) {
            const uint32_t p = (i & ~0x18u) | ((i & 0x08u) << 1) | ((i & 0x10u) >> 1);
            x = static_cast<int>(p & 15), y = static_cast<int>(p >> 4);
        } else {
            x = static_cast<int>(i & 7), y = static_cast<int>(i >> 3);
        }
        palette[i] = GSPixelFormatTable[psm::C_32].readPixel(memory, x, y, cbp, 1);
    }
    return palette;
}

}  // namespace

std::vector<std::pair<uint8_t, uint64_t>> GSDraw::Writes() const {
    std::vector<std::pair<uint8_t, uint64_t>> out = {
        {gs_reg::PRMODECONT, 1},    {gs_reg::FRAME_1, frame},  {gs_reg::ZBUF_1, zbuf},     {gs_reg::TEST_1, test},
        {gs_reg::ALPHA_1, alpha},   {gs_reg::TEX1_1, tex1},    {gs_reg::CLAMP_1, clamp},   {gs_reg::TEXA, texa},
        {gs_reg::FOGCOL, fogcol},   {gs_reg::SCISSOR_1, scissor}, {gs_reg::XYOFFSET_1, 0}, {gs_reg::DTHE, dthe},
        {gs_reg::DIMX, dimx},       {gs_reg::PABE, pabe},      {gs_reg::COLCLAMP, colclamp}, {gs_reg::FBA_1, fba},
        {gs_reg::SCANMSK, scanmsk}, {gs_reg::TEX0_1, tex0},    {gs_reg::PRIM, prim}};
    for (const GSVertexGuest& v : vertices) {
        out.emplace_back(gs_reg::ST, floatBits(v.ST.S) | floatBits(v.ST.T) << 32);
        out.emplace_back(gs_reg::RGBAQ, uint64_t{v.RGBAQ.R} | uint64_t{v.RGBAQ.G} << 8 | uint64_t{v.RGBAQ.B} << 16 |
                                            uint64_t{v.RGBAQ.A} << 24 | floatBits(v.RGBAQ.Q) << 32);
        out.emplace_back(gs_reg::UV, uint64_t{v.UV.U} | uint64_t{v.UV.V} << 16);
        out.emplace_back(gs_reg::FOG, uint64_t{v.FOG & 0xFF} << 56);
        out.emplace_back(gs_reg::XYZ2, uint64_t{v.XYZ.X} | uint64_t{v.XYZ.Y} << 16 | uint64_t{v.XYZ.Z} << 32);
    }
    return out;
}

void HWPacketFromGS::Bind() {
    packet.vertex_array = vertices.data();
    packet.vertex_count = static_cast<uint32_t>(vertices.size());
    packet.index_array = indices.data();
    packet.index_count = static_cast<uint32_t>(indices.size());
}

HWPacketFromGS TranslateGSDraw(const GSDraw& draw, const GSLocalMemory& memory, int32_t targetWidth,
                               int32_t targetHeight, PaletteIn paletteIn) {
    HWPacketFromGS out;
    GSHWDrawPacket& p = out.packet;
    out.vertices = draw.vertices;

    const uint32_t primType = field(draw.prim, 0, 3);
    const bool iip = field(draw.prim, 3, 1), tme = field(draw.prim, 4, 1), fge = field(draw.prim, 5, 1),
               abe = field(draw.prim, 6, 1), fst = field(draw.prim, 8, 1);
    const uint32_t framePsm = field(draw.frame, 24, 6), fbmsk = field(draw.frame, 32, 32);
    const bool ate = field(draw.test, 0, 1), zte = field(draw.test, 16, 1), zmsk = field(draw.zbuf, 32, 1);
    const uint32_t atst = field(draw.test, 1, 3), aref = field(draw.test, 4, 8), ztst = field(draw.test, 17, 2);

    // Colours: constant when every vertex has the same word (a sprite takes its second vertex's).
    bool constantColor = true;
    uint32_t alphaMin = 255, alphaMax = 0;
    for (const GSVertexGuest& v : draw.vertices) {
        constantColor = constantColor && std::memcmp(&v.RGBAQ, &draw.vertices[0].RGBAQ, 4) == 0;
        alphaMin = std::min<uint32_t>(alphaMin, v.RGBAQ.A);
        alphaMax = std::max<uint32_t>(alphaMax, v.RGBAQ.A);
    }

    // Depth (the Z-buffer set-up): the fixed-function test and write, with a depth buffer only when used.
    const bool zWritten = !(ate && atst == 0 && field(draw.test, 12, 2) != 2) && !(zte && ztst == 0) && !zmsk && zte;
    out.depth = zte && (ztst >= 2 || zWritten);
    p.depth.set_ztst(out.depth ? ztst : 1);
    p.depth.set_zwe(out.depth && !zmsk);
    p.cb_vs.max_depth = 0xFFFFFFFF;
    bool constantZ = true;
    for (const GSVertexGuest& v : draw.vertices) constantZ = constantZ && v.XYZ.Z == draw.vertices[0].XYZ.Z;
    p.ps.set_zfloor(primType != 0 && primType != 6 && !constantZ && (zWritten || (zte && ztst == 3)));

    // The frame: its format class and the write mask; channels masked in part are merged by the shader.
    const uint32_t formatMask = is16Bit(framePsm) ? 0x80F8F8F8u : framePsm == psm::C_24 ? 0x00FFFFFFu : 0xFFFFFFFFu;
    p.ps.set_dst_fmt(is16Bit(framePsm) ? 2 : framePsm == psm::C_24 ? 1 : 0);
    const uint32_t m = formatMask & fbmsk;
    p.colormask = 0;
    bool partial = false;
    for (int c = 0; c < 4; ++c) {
        const uint32_t byte = (m >> (8 * c)) & 0xFF, formatByte = (formatMask >> (8 * c)) & 0xFF;
        if (byte != formatByte) p.colormask |= 1u << c;
        partial = partial || (byte != 0 && byte != formatByte);
    }
    if (p.ps.dst_fmt() == 1) p.colormask &= 0x7;
    if (partial) {
        p.ps.set_fbmask(1);
        for (int c = 0; c < 4; ++c) p.cb_ps.FbMask[c] = static_cast<int32_t>((m >> (8 * c)) & 0xFF);
        p.require_one_barrier = 1;
    }

    // The texture.
    p.ps.set_tfx(4);
    p.cb_ps.ScaleFactor[0] = 0.0625f;
    p.cb_ps.ScaleFactor[1] = p.cb_ps.ScaleFactor[2] = 1.0f;
    if (tme) {
        const uint64_t tex0 = draw.tex0;
        const uint32_t tbp = field(tex0, 0, 14), tbw = field(tex0, 14, 6), texPsm = field(tex0, 20, 6);
        const int32_t w = 1 << field(tex0, 26, 4), h = 1 << field(tex0, 30, 4);
        const uint32_t ta0 = field(draw.texa, 0, 8), ta1 = field(draw.texa, 32, 8);
        const bool aem = field(draw.texa, 15, 1);
        out.texture = {w, h, std::vector<uint32_t>(static_cast<size_t>(w * h))};
        const bool indexed = texPsm == psm::P_8 || texPsm == psm::P_4 || texPsm == psm::P_8H ||
                             texPsm == psm::P_4HL || texPsm == psm::P_4HH;
        const uint32_t entries = texPsm == psm::P_8 || texPsm == psm::P_8H ? 256 : 16;
        const std::vector<uint32_t> palette = indexed ? readPalette(memory, tex0, entries) : std::vector<uint32_t>{};
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint32_t& t = out.texture.texels[static_cast<size_t>(y * w + x)];
                if (!indexed) {
                    const uint32_t v = GSPixelFormatTable[texPsm].readPixel(memory, x, y, tbp, tbw);
                    t = is16Bit(texPsm) ? expand16(v) : texPsm == psm::C_24 ? v & 0xFFFFFF : v;
                    continue;
                }
                const uint32_t index = GSPixelFormatTable[texPsm].readPixel(memory, x, y, tbp, tbw);
                if (paletteIn == PaletteIn::Cpu) {
                    t = palette[index];
                } else if (texPsm == psm::P_4HL || texPsm == psm::P_4HH || texPsm == psm::P_8H) {
                    // The indices sit in the alpha byte of 32-bit words: the words are the texture.
                    t = GSPixelFormatTable[psm::C_32].readPixel(memory, x, y, tbp, tbw);
                } else {
                    t = index << 24;
                }
            }
        if (indexed && paletteIn == PaletteIn::Shader) {
            out.palette = {static_cast<int32_t>(entries), 1, palette};
            p.ps.set_pal_fmt(texPsm == psm::P_4HL ? 1 : texPsm == psm::P_4HH ? 2 : 3);
        }
        if (!indexed && (texPsm == psm::C_24 || is16Bit(texPsm))) {
            p.ps.set_aem_fmt(texPsm == psm::C_24 ? 1 : 2);
            p.ps.set_aem(aem);
            p.cb_ps.TA_MaxDepth_Af[0] = static_cast<float>(ta0) / 255.0f;
            p.cb_ps.TA_MaxDepth_Af[1] = static_cast<float>(ta1) / 255.0f;
        }

        // MODULATE by a constant 128 is DECAL.
        bool all128 = true;
        for (const GSVertexGuest& v : draw.vertices)
            all128 = all128 && v.RGBAQ.R == 128 && v.RGBAQ.G == 128 && v.RGBAQ.B == 128 && v.RGBAQ.A == 128;
        const uint32_t tfx = field(tex0, 35, 2);
        p.ps.set_tfx(tfx == 0 && all128 ? 1 : tfx);
        p.ps.set_tcc(field(tex0, 34, 1));

        // Wrap modes: a region that covers the whole texture is the plain mode; a region mode on either axis
        // needs the shader's sampling, which then takes both axes' modes. The sampler wraps the plain modes.
        uint32_t wm[2] = {field(draw.clamp, 0, 2), field(draw.clamp, 2, 2)};
        const uint32_t lo[2] = {field(draw.clamp, 4, 10), field(draw.clamp, 24, 10)};
        const uint32_t hi[2] = {field(draw.clamp, 14, 10), field(draw.clamp, 34, 10)};
        const int32_t size[2] = {w, h};
        for (int a = 0; a < 2; ++a) {
            if (wm[a] == 2 && lo[a] == 0 && hi[a] >= static_cast<uint32_t>(size[a] - 1)) wm[a] = 1;
            if (wm[a] == 3 && lo[a] == static_cast<uint32_t>(size[a] - 1) && hi[a] == 0) wm[a] = 0;
        }
        const bool shaderSampling = wm[0] >= 2 || wm[1] >= 2;
        const bool linear = field(draw.tex1, 5, 1);
        if (shaderSampling) {
            p.ps.set_wms(wm[0]);
            p.ps.set_wmt(wm[1]);
            // Region clamp bounds biased and divided by the texture size, region repeat's MSK and FIX as they are.
            for (int a = 0; a < 2; ++a) {
                const float bias[2] = {0.5f, 0.1f};
                const float n = wm[a] == 2 ? static_cast<float>(size[a]) : 1.0f;
                p.cb_ps.MinMax[a] = (static_cast<float>(lo[a]) + (wm[a] == 2 ? bias[0] : 0.0f)) / n;
                p.cb_ps.MinMax[a + 2] = (static_cast<float>(hi[a]) + (wm[a] == 2 ? bias[1] : 0.0f)) / n;
            }
        }
        p.ps.set_ltf(linear && shaderSampling);
        p.sampler.set_tau(wm[0] == 0);
        p.sampler.set_tav(wm[1] == 0);
        p.sampler.set_biln(linear);
        p.sampler.set_lodclamp(1);

        for (int a = 0; a < 2; ++a) {
            p.cb_ps.WH[a] = p.cb_ps.WH[a + 2] = static_cast<float>(size[a]);
            p.cb_ps.STScale[a] = 1.0f;
            p.cb_ps.HalfTexel[a] = -0.5f / static_cast<float>(size[a]);
            p.cb_ps.HalfTexel[a + 2] = 0.5f / static_cast<float>(size[a]);
            p.cb_vs.texture_scale[a] = 0.0625f / static_cast<float>(size[a]);
        }
        p.ps.set_fst(fst);
        p.vs.set_fst(fst);
        p.vs.set_tme(1);
    }

    // The alpha test, in its single-pass forms: a test that always passes is none; failing pixels discarded.
    p.ps.set_no_color1(1);
    if (ate && atst != 1) {
        uint32_t shaderTest = 0;
        alphaTestToShader(atst, aref, shaderTest, p.cb_ps.FogColor_AREF[3]);
        p.ps.set_atst(shaderTest);
        p.alpha_test_mode = 1;
    }

    // Blending, computed by the shader from the target it reads (the form a device with framebuffer fetch is
    // given): the equation's inputs, the wrap without COLCLAMP, PABE where some source alpha is below 128.
    const bool blendSkipped = (field(draw.pabe, 0, 1) && alphaMax < 128 && !(tme && p.ps.tcc())) || !abe ||
                              (fbmsk & 0xFFFFFF) == (is16Bit(framePsm) ? 0xF8F8F8u : 0xFFFFFFu);
    if (!blendSkipped) {
        p.ps.set_blend_a(field(draw.alpha, 0, 2));
        p.ps.set_blend_b(field(draw.alpha, 2, 2));
        p.ps.set_blend_c(field(draw.alpha, 4, 2));
        p.ps.set_blend_d(field(draw.alpha, 6, 2));
        p.ps.set_colclip(!field(draw.colclamp, 0, 1));
        p.ps.set_pabe(field(draw.pabe, 0, 1) && (alphaMin < 128 || (tme && p.ps.tcc())));
        p.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(field(draw.alpha, 32, 8)) * 0.0078125f;
        p.require_full_barrier = 1;
    }

    p.ps.set_iip(iip && !constantColor);
    p.vs.set_iip(iip);
    p.ps.set_fba(field(draw.fba, 0, 1));
    if (fge) {
        p.ps.set_fog(1);
        for (int c = 0; c < 3; ++c) p.cb_ps.FogColor_AREF[c] = static_cast<float>(field(draw.fogcol, 8 * c, 8));
    }
    // Dithering on 16-bit frames, at the default level 2: the matrix from DIMX, signed 3-bit entries.
    if (field(draw.dthe, 0, 1) && p.ps.dst_fmt() == 2) {
        p.ps.set_dither(2);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                const int32_t v = static_cast<int32_t>(field(draw.dimx, 16 * r + 4 * c, 3));
                p.cb_ps.DitherMatrix[r][c] = static_cast<float>(v >= 4 ? v - 8 : v);
            }
    }
    p.ps.set_scanmsk(field(draw.scanmsk, 0, 2));

    // Rectangles: the scissor, and the draw's bounding box inside it.
    const GSRect scissor = {static_cast<int32_t>(field(draw.scissor, 0, 11)),
                            static_cast<int32_t>(field(draw.scissor, 32, 11)),
                            std::min(static_cast<int32_t>(field(draw.scissor, 16, 11)) + 1, targetWidth),
                            std::min(static_cast<int32_t>(field(draw.scissor, 48, 11)) + 1, targetHeight)};
    p.scissor_rect = scissor;
    int32_t x0 = 1 << 20, y0 = 1 << 20, x1 = -(1 << 20), y1 = -(1 << 20);
    for (const GSVertexGuest& v : draw.vertices) {
        x0 = std::min<int32_t>(x0, v.XYZ.X >> 4);
        y0 = std::min<int32_t>(y0, v.XYZ.Y >> 4);
        x1 = std::max<int32_t>(x1, (v.XYZ.X + 15) >> 4);
        y1 = std::max<int32_t>(y1, (v.XYZ.Y + 15) >> 4);
    }
    p.drawarea = {std::max(x0, scissor.left), std::max(y0, scissor.top), std::min(x1 + 1, scissor.right),
                  std::min(y1 + 1, scissor.bottom)};

    // Positions at scale 1: 12.4 units to the target, the GS's pixel centres on the rasterizer's.
    for (int a = 0; a < 2; ++a) {
        const float extent = static_cast<float>(a == 0 ? targetWidth : targetHeight);
        p.cb_vs.vertex_scale[a] = 2.0f / (16.0f * extent);
        p.cb_vs.vertex_offset[a] = 1.0f - 1.0f / extent;
    }

    // Geometry: the index list the GS's vertex kick makes, and the vertex stage's expansion of sprites.
    const auto n = static_cast<uint16_t>(out.vertices.size());
    switch (primType) {
        case 0:
            p.topology = 0;
            p.indices_per_primitive = 1;
            p.vs.set_point_size(1);
            p.cb_vs.point_size[0] = p.cb_vs.point_size[1] = 1.0f;
            for (uint16_t i = 0; i < n; ++i) out.indices.push_back(i);
            break;
        case 1:
        case 2:
            p.topology = 1;
            p.indices_per_primitive = 2;
            for (uint16_t i = 0; i + 1 < n; i = static_cast<uint16_t>(i + (primType == 1 ? 2 : 1)))
                out.indices.insert(out.indices.end(), {i, static_cast<uint16_t>(i + 1)});
            break;
        case 3:
        case 4:
        case 5:
            p.topology = 2;
            p.indices_per_primitive = 3;
            for (uint16_t i = 0; i + 2 < n; i = static_cast<uint16_t>(i + (primType == 3 ? 3 : 1))) {
                const uint16_t first = primType == 5 ? 0 : i;
                out.indices.insert(out.indices.end(),
                                   {first, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(i + 2)});
            }
            break;
        default:
            p.topology = 2;
            p.indices_per_primitive = 6;
            p.vs.set_expand(3);
            out.indices.assign(static_cast<size_t>(n / 2 * 2) * 3, 0);
            break;
    }
    out.Bind();
    return out;
}

}  // namespace gs_hw_test
