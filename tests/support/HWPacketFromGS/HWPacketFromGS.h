#pragma once

// A small translator from a GS draw to the hardware draw record at scale 1, for the devices' tests: the
// register state of context 1 and the vertices as the GS kicks them become the packet's keys, constants and
// geometry, and the texture the draw samples is read out of local memory for the test to upload. It covers
// the draws the device tests compare with the software renderer: sprites, triangles, lines and points; the
// texture functions with 32-, 24- and 16-bit and indexed textures, the wrap modes and the bilinear filter;
// fog; the alpha test that discards; the depth tests; the frame mask; blending in the shader; dithering and
// FBA; the scan mask.

#include <cstdint>
#include <utility>
#include <vector>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"

namespace gs_hw_test {

// One GS draw in context 1: the register values the GIF writes before it, and its vertices.
struct GSDraw {
    uint64_t prim = 6;                        // PRIM: type [2:0], IIP 3, TME 4, FGE 5, ABE 6, AA1 7, FST 8
    uint64_t frame = 1ull << 16;              // FRAME_1: 64 pixels wide at page 0, 32-bit, nothing masked
    uint64_t zbuf = 16 | uint64_t{1} << 32;   // ZBUF_1: page 16, Z_32, ZMSK set
    uint64_t test = 0;                        // TEST_1
    uint64_t alpha = 0;                       // ALPHA_1
    uint64_t tex0 = 0, tex1 = 0, clamp = 0;   // TEX0_1, TEX1_1, CLAMP_1
    uint64_t texa = 0;                        // TEXA
    uint64_t fogcol = 0;                      // FOGCOL
    uint64_t scissor = 63ull << 16 | 63ull << 48;  // SCISSOR_1: (0, 0)-(63, 63)
    uint64_t dthe = 0, dimx = 0, pabe = 0, colclamp = 1, fba = 0, scanmsk = 0;
    std::vector<GSVertexGuest> vertices;

    // The register writes, A+D, that give the GS this draw: the state, then each vertex (ST, RGBAQ, UV, FOG and
    // XYZ2, which kicks it).
    std::vector<std::pair<uint8_t, uint64_t>> Writes() const;
};

// The pixels the packet's source or palette texture must hold, row by row, as RGBA8 words.
struct HWTextureImage {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> texels;
    bool empty() const { return texels.empty(); }
};

struct HWPacketFromGS {
    GSHWDrawPacket packet;  // render_target, depth_buffer, source_texture and palette_texture left for the test
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;
    HWTextureImage texture;  // empty when the draw samples nothing
    HWTextureImage palette;  // 256 x 1 (16 x 1 for 4-bit indices), empty without a palette in the shader
    bool depth = false;      // the draw tests or writes depth: it needs a depth buffer

    // Points the packet at the vertices and indices held here (after a copy or a move).
    void Bind();
};

// Indexed textures: looked up in the palette on the CPU (PAL_FMT 0), or sampled as indices in the alpha byte
// with the palette looked up by the shader.
enum class PaletteIn { Cpu, Shader };

// The draw at scale 1 over a target of the frame's width and the given height; textures read from memory.
HWPacketFromGS TranslateGSDraw(const GSDraw& draw, const GSLocalMemory& memory, int32_t targetWidth,
                               int32_t targetHeight, PaletteIn palette = PaletteIn::Shader);

}  // namespace gs_hw_test
