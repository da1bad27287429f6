#pragma once

// Hardware-draw captures: one GSHWDrawPacket with everything it reads and the targets it leaves, so that any
// device can replay the draw and its targets be compared with the device's that drew it first.
//
// A capture file is a sequence of draw records, each (little-endian, no padding):
//   "HWDRAW01"                               8 bytes: the record's tag and format version
//   name                                     u32 byte count, then the bytes (the test and the draw's number)
//   the packet's value fields, in declaration order:
//     scissor_rect, drawarea, samplearea     4 x i32 each (left, top, right, bottom)
//     topology                               u8
//     ps, vs, blend, sampler                 the keys' bytes: 16, 1, 4, 1
//     colormask, depth                       u8, u8 (the depth key's bits)
//     require_one_barrier, require_full_barrier   u8, u8
//     tex_hazard, alpha_test_mode            u32, u32
//     destination_alpha, datm, line_expand   u8 each
//     alpha_second_pass                      ps 16 bytes, flags u8, colormask u8, depth u8, ps_aref f32
//     blend_multi_pass                       blend 4 bytes, flags u8
//     cb_vs, cb_ps                           48 and 272 bytes (VertexConstants, PixelConstants)
//     colclip_mode                           u8
//     indices_per_primitive                  u32
//   vertices                                 u32 count, then 32-byte GSVertexGuest records
//   indices                                  u32 count, then u16 each
//   batches                                  u32 count, then u64 sizes; u32 count, then bounds (4 x i32 each)
//   before the draw                          textures: render_target, depth_buffer, source_texture, palette_texture
//   after the draw                           textures: render_target, depth_buffer
// A texture: u8 kind (0 none, 1 contents follow, 2 the render target's, 3 the depth buffer's); for kind 1,
// u8 format (gs_texture_format), u8 usage (gs_texture_usage), i32 width, i32 height, u8 level count, then for
// each level u32 byte count and its texels row by row without padding, a depth buffer's as 32-bit floats.
// Left out: the colour-clip texture a device keeps between draws (colclip_frame, colclip_update_area); draws made
// while one is live are not recorded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"

namespace testing_support {

struct CapturedTexture {
    enum Kind : uint8_t { kNone = 0, kContents = 1, kRenderTarget = 2, kDepthBuffer = 3 };
    uint8_t kind = kNone;
    uint8_t format = 0;
    uint8_t usage = 0;
    int32_t width = 0, height = 0;
    std::vector<std::vector<uint8_t>> levels;
};

struct CapturedDraw {
    std::string name;
    GSHWDrawPacket packet;  // texture and array pointers null
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;
    std::vector<uint64_t> batchSizes;
    std::vector<GSRect> batchBounds;
    CapturedTexture target, depth, source, palette;  // before the draw
    CapturedTexture targetAfter, depthAfter;
};

// One level of a texture, rows without padding; a depth buffer's as 32-bit floats. Each device's tests give
// their own.
using TextureReader = std::function<std::vector<uint8_t>(GSTexture& texture, int32_t level)>;

// The packet and what it reads, before the draw.
CapturedDraw CaptureBeforeDraw(const GSHWDrawPacket& packet, const TextureReader& read, std::string name);
// The targets after it.
void CaptureAfterDraw(const GSHWDrawPacket& packet, const TextureReader& read, CapturedDraw& draw);

// Appends the record to the file (made when absent); false with the reason when it cannot be written.
bool AppendCapturedDraw(const std::string& path, const CapturedDraw& draw, std::string* error = nullptr);
// Every record of a file; none with the reason when the file cannot be read or a record is cut short.
std::optional<std::vector<CapturedDraw>> ReadCapturedDraws(const std::string& path, std::string* error = nullptr);
// Every record of the folder's ".hwdraws" files, in file-name order; the reasons of files that cannot be read go
// to errors.
std::vector<CapturedDraw> ReadCapturedDrawFolder(const std::string& folder, std::vector<std::string>& errors);

// Whether the packet samples a texture but leaves out the texture-size constants (HalfTexel) the renderer always
// sets: the Direct3D shader reads the size from them, so such a draw is not one its devices can be given.
bool LacksTextureSizeConstants(const CapturedDraw& draw);

// Whether the draw filters bilinearly or blends: the replay rule allows one step per 8-bit channel then, and none
// otherwise.
bool FiltersOrBlends(const GSHWDrawPacket& packet);

// Why a recorded draw is not one the hardware renderer makes for the device, or null. The recording device's
// rasterizer draws wide points and lines and takes the last vertex's flat colour, where the renderer expands points
// and lines and reorders vertices for a device without those features; the antialiased lines' and triangles'
// expansions are made only for a device with coverage alpha; and some draw tests' packets leave out the texture-size constants
// the renderer sets.
const char* OutsideDevice(const CapturedDraw& draw, const GSDevice& device);

// Whether the depth buffer before the draw holds one value throughout (false without one), and which.
bool UniformDepthBefore(const CapturedDraw& draw, float* value = nullptr);

struct ReplayedTargets {
    std::vector<uint8_t> target, depth;  // empty when the draw has none
};

struct ReplayOptions {
    // A depth buffer of one value is given it by a deferred clear in place of the sampling DEPTH_COPY draw.
    bool clearUniformDepth = false;
    // Usage bits the textures are made without (a device without texture barriers reads no bound target, and
    // may refuse textures for it).
    uint8_t withoutUsage = 0;
};

// Makes textures of the recorded formats and sizes, uploads their contents (depth through DEPTH_COPY from a
// 32-bit float texture), runs ExecuteHWDraw on the recorded packet and reads the targets back.
ReplayedTargets ReplayCapturedDraw(GSDevice& device, const CapturedDraw& draw, const TextureReader& read,
                                   const ReplayOptions& options = {});

// Empty when the replayed targets equal the recorded ones: RGBA8 colour within the tolerance per 8-bit channel
// (other colour formats exact), depth within depthUlps of the recorded float (apart as bit patterns); else how
// many texels differ and the first (with depth, the largest distance).
std::string CompareReplayedTargets(const CapturedDraw& draw, const ReplayedTargets& replayed, int tolerance,
                                   uint32_t depthUlps = 0);

}  // namespace testing_support
