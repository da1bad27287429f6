/*
 * Turns hardware draws into tagged binary records, reads them back, replays them on a device and
 * reports how the resulting targets differ. Capture runs in two halves around the same draw:
 * CaptureBeforeDraw fills a CapturedDraw, CaptureAfterDraw adds the targets, and
 * AppendCapturedDraw then writes the record. Reader consumes fields in exactly the order Writer
 * put them, so the put and get functions must change together. ReplayCapturedDraw rebuilds the
 * textures and returns level 0 of the targets, which CompareReplayedTargets holds against
 * targetAfter and depthAfter. File problems are reported through return values and error strings.
 */
#include "tests/support/HWDrawCapture/HWDrawCapture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <sstream>
#include <type_traits>
#include <utility>

namespace testing_support {

namespace {

// Eight characters with no terminating null, so it is compared with memcmp by size. A change to
// the record's layout needs a new tag, or old files would pass the check and be parsed with the
// wrong fields.
constexpr char kTag[8] = {'H', 'W', 'D', 'R', 'A', 'W', '0', '1'};

// These structs are written as raw bytes, so their sizes are part of the file format. A size
// change would shift the fields after them, and it stops the build here instead.
static_assert(sizeof(PixelShaderKey) == 16 && sizeof(VertexShaderKey) == 1 && sizeof(BlendKey) == 4 &&
              sizeof(SamplerKey) == 1 && sizeof(DepthStencilKey) == 1);
static_assert(sizeof(VertexConstants) == 48 && sizeof(PixelConstants) == 272 && sizeof(GSVertexGuest) == 32);

// Builds a record in memory by appending raw bytes in the host's order. Packet members are put one
// by one, so padding between them does not reach the file.
class Writer {
public:
    template <typename T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&value, sizeof value);
    }
    void bytes(const void* data, size_t size) {
        if (size == 0) return;
        const auto* p = static_cast<const char*>(data);
        m_out.insert(m_out.end(), p, p + size);
    }
    template <typename T>
    void array(const std::vector<T>& values) {
        // The count is in elements, not bytes, and Reader::array expects the same.
        put(static_cast<uint32_t>(values.size()));
        bytes(values.data(), values.size() * sizeof(T));
    }
    const std::string& text() const { return m_out; }

private:
    std::string m_out;
};

// A bounds-checked cursor over the file's bytes. It keeps a reference, so the string must outlive
// it. A failed bytes() leaves both the cursor and the output as they were.
class Reader {
public:
    explicit Reader(const std::string& data) : m_data(data) {}
    template <typename T>
    bool get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return bytes(&value, sizeof value);
    }
    bool bytes(void* out, size_t size) {
        // m_at does not pass the end, so the subtraction cannot wrap. Comparing with what remains
        // also avoids overflow in m_at + size.
        if (m_data.size() - m_at < size) return false;
        if (size == 0) return true;
        std::memcpy(out, m_data.data() + m_at, size);
        m_at += size;
        return true;
    }
    template <typename T>
    bool array(std::vector<T>& values) {
        uint32_t count = 0;
        // The count is checked against the remaining bytes before the resize, so a damaged count
        // cannot ask for a huge allocation. Dividing avoids overflow: with 100 bytes left and
        // 32-byte elements, 3 fit and a count of 4 fails.
        if (!get(count) || (m_data.size() - m_at) / sizeof(T) < count) return false;
        values.resize(count);
        return bytes(values.data(), count * sizeof(T));
    }
    bool done() const { return m_at == m_data.size(); }

private:
    const std::string& m_data;
    size_t m_at = 0;
};

void putRect(Writer& w, const GSRect& r) {
    w.put(r.left), w.put(r.top), w.put(r.right), w.put(r.bottom);
}

bool getRect(Reader& r, GSRect& out) {
    return r.get(out.left) && r.get(out.top) && r.get(out.right) && r.get(out.bottom);
}

// The order here is the file's and must match getPacket. Pointers and the vertex and index counts
// are left out, because the arrays follow the packet with counts of their own.
void putPacket(Writer& w, const GSHWDrawPacket& p) {
    putRect(w, p.scissor_rect), putRect(w, p.drawarea), putRect(w, p.samplearea);
    w.put(p.topology), w.put(p.ps), w.put(p.vs), w.put(p.blend), w.put(p.sampler);
    w.put(p.colormask), w.put(p.depth);
    w.put(p.require_one_barrier), w.put(p.require_full_barrier);
    w.put(p.tex_hazard), w.put(p.alpha_test_mode);
    w.put(p.destination_alpha), w.put(p.datm), w.put(p.line_expand);
    const SecondPassAlphaTest& a = p.alpha_second_pass;
    w.put(a.ps), w.put(a.flags), w.put(a.colormask), w.put(a.depth), w.put(a.ps_aref);
    w.put(p.blend_multi_pass.blend), w.put(p.blend_multi_pass.flags);
    w.put(p.cb_vs), w.put(p.cb_ps);
    w.put(p.colclip_mode);
    w.put(p.indices_per_primitive);
}

bool getPacket(Reader& r, GSHWDrawPacket& p) {
    SecondPassAlphaTest& a = p.alpha_second_pass;
    // The && chain reads from left to right, which gives the file's order, and stops at the first
    // field that does not fit. The packet may then be partly filled.
    return getRect(r, p.scissor_rect) && getRect(r, p.drawarea) && getRect(r, p.samplearea) && r.get(p.topology) &&
           r.get(p.ps) && r.get(p.vs) && r.get(p.blend) && r.get(p.sampler) && r.get(p.colormask) &&
           r.get(p.depth) && r.get(p.require_one_barrier) && r.get(p.require_full_barrier) && r.get(p.tex_hazard) &&
           r.get(p.alpha_test_mode) && r.get(p.destination_alpha) && r.get(p.datm) && r.get(p.line_expand) &&
           r.get(a.ps) && r.get(a.flags) && r.get(a.colormask) && r.get(a.depth) && r.get(a.ps_aref) &&
           r.get(p.blend_multi_pass.blend) && r.get(p.blend_multi_pass.flags) && r.get(p.cb_vs) && r.get(p.cb_ps) &&
           r.get(p.colclip_mode) && r.get(p.indices_per_primitive);
}

void putTexture(Writer& w, const CapturedTexture& t) {
    w.put(t.kind);
    // An absent or aliased texture is its kind byte alone. getTexture returns at the same point.
    if (t.kind != CapturedTexture::kContents) return;
    w.put(t.format), w.put(t.usage), w.put(t.width), w.put(t.height);
    // The level count is one byte, so a texture can have at most 255 levels here.
    w.put(static_cast<uint8_t>(t.levels.size()));
    for (const std::vector<uint8_t>& level : t.levels) w.array(level);
}

bool getTexture(Reader& r, CapturedTexture& t) {
    // kDepthBuffer is the highest kind, so a larger byte means the data is damaged or out of step.
    if (!r.get(t.kind) || t.kind > CapturedTexture::kDepthBuffer) return false;
    if (t.kind != CapturedTexture::kContents) return true;
    uint8_t levels = 0;
    // Zero levels are refused because the replay and the comparison take the first level of a
    // contents texture without checking that there is one.
    if (!r.get(t.format) || !r.get(t.usage) || !r.get(t.width) || !r.get(t.height) || !r.get(levels) || levels == 0)
        return false;
    t.levels.resize(levels);
    for (std::vector<uint8_t>& level : t.levels)
        if (!r.array(level)) return false;
    return true;
}

// With alias set, a texture that is also the draw's render target or depth buffer is recorded as a
// reference to it, so the replay samples the very texture it draws to. The targets themselves are
// captured with alias off, since each would otherwise match itself and lose its contents. A null
// texture gives kNone.
CapturedTexture captured(GSTexture* texture, const GSHWDrawPacket& p, const TextureReader& read, bool alias) {
    CapturedTexture out;
    if (!texture) return out;
    if (alias && texture == p.render_target) {
        out.kind = CapturedTexture::kRenderTarget;
    } else if (alias && texture == p.depth_buffer) {
        out.kind = CapturedTexture::kDepthBuffer;
    } else {
        out.kind = CapturedTexture::kContents;
        out.format = texture->format;
        out.usage = texture->usage;
        out.width = texture->width;
        out.height = texture->height;
        // A mipLevels of 0 still reads level 0.
        for (int32_t level = 0; level < std::max(texture->mipLevels, 1); ++level)
            out.levels.push_back(read(*texture, level));
    }
    return out;
}

// Bytes per texel of the level-0 rows a reader gives: depth as 32-bit floats.
uint32_t texelBytes(uint8_t format) {
    return format == gs_texture_format::kDepthStencil ? 4 : GSTexture::GetCompressedBytesPerBlock(format);
}

}  // namespace

// Must run before the draw, since read takes the textures' contents as they are at the call.
// Everything the packet points to is copied into the vectors and textures of the result.
CapturedDraw CaptureBeforeDraw(const GSHWDrawPacket& packet, const TextureReader& read, std::string name) {
    CapturedDraw draw;
    draw.name = std::move(name);
    draw.packet = packet;
    // The copied pointers would dangle once the caller's textures and arrays are gone, so they are
    // cleared. The lines below use the original packet, whose pointers still hold.
    draw.packet.render_target = draw.packet.depth_buffer = draw.packet.source_texture = draw.packet.palette_texture =
        nullptr;
    draw.packet.vertex_array = nullptr;
    draw.packet.index_array = nullptr;
    draw.packet.batch_sizes = nullptr;
    draw.packet.batch_bounds = nullptr;
    if (packet.vertex_array) draw.vertices.assign(packet.vertex_array, packet.vertex_array + packet.vertex_count);
    if (packet.index_array) draw.indices.assign(packet.index_array, packet.index_array + packet.index_count);
    if (packet.batch_sizes) draw.batchSizes = *packet.batch_sizes;
    if (packet.batch_bounds) draw.batchBounds = *packet.batch_bounds;
    draw.target = captured(packet.render_target, packet, read, false);
    draw.depth = captured(packet.depth_buffer, packet, read, false);
    draw.source = captured(packet.source_texture, packet, read, true);
    draw.palette = captured(packet.palette_texture, packet, read, true);
    return draw;
}

// Needs the caller's own packet again: draw.packet has null targets and would record none.
void CaptureAfterDraw(const GSHWDrawPacket& packet, const TextureReader& read, CapturedDraw& draw) {
    draw.targetAfter = captured(packet.render_target, packet, read, false);
    draw.depthAfter = captured(packet.depth_buffer, packet, read, false);
}

bool AppendCapturedDraw(const std::string& path, const CapturedDraw& draw, std::string* error) {
    Writer w;
    // The whole record is assembled in memory first and then goes out in one write, in append
    // mode, so earlier records stay in place.
    w.bytes(kTag, sizeof kTag);
    w.put(static_cast<uint32_t>(draw.name.size()));
    w.bytes(draw.name.data(), draw.name.size());
    putPacket(w, draw.packet);
    w.array(draw.vertices);
    w.array(draw.indices);
    w.array(draw.batchSizes);
    w.put(static_cast<uint32_t>(draw.batchBounds.size()));
    for (const GSRect& r : draw.batchBounds) putRect(w, r);
    for (const CapturedTexture* t :
         {&draw.target, &draw.depth, &draw.source, &draw.palette, &draw.targetAfter, &draw.depthAfter})
        putTexture(w, *t);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(w.text().data(), static_cast<std::streamsize>(w.text().size()));
    // The stream buffers, so a failed write may show only at the flush. A file that did not open
    // has already set the fail state and ends here too.
    if (out.flush()) return true;
    if (error) *error = "cannot write " + path;
    return false;
}

// One bad record fails the whole file: the draws read before it are dropped with the result.
std::optional<std::vector<CapturedDraw>> ReadCapturedDraws(const std::string& path, std::string* error) {
    const auto fail = [&](const std::string& why) -> std::optional<std::vector<CapturedDraw>> {
        if (error) *error = path + ": " + why;
        return std::nullopt;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open");
    std::stringstream all;
    // An empty file leaves data empty, so the loop does not run and the result is an empty list
    // rather than an error.
    all << in.rdbuf();
    const std::string data = all.str();
    Reader r(data);
    std::vector<CapturedDraw> draws;
    while (!r.done()) {
        // The entry is added before parsing, so draws.size() is the record's number counted from 1
        // in the messages below.
        CapturedDraw& d = draws.emplace_back();
        char tag[sizeof kTag];
        if (!r.bytes(tag, sizeof tag) || std::memcmp(tag, kTag, sizeof tag) != 0)
            return fail("record " + std::to_string(draws.size()) + " has no HWDRAW01 tag");
        uint32_t nameSize = 0;
        // A name length of 4096 or more is refused before the resize. From here on, whole stays
        // false once a step has failed, and the later reads are skipped.
        bool whole = r.get(nameSize) && nameSize < 4096;
        if (whole) {
            d.name.resize(nameSize);
            whole = r.bytes(d.name.data(), nameSize) && getPacket(r, d.packet) && r.array(d.vertices) &&
                    r.array(d.indices) && r.array(d.batchSizes);
        }
        uint32_t bounds = 0;
        // The bounds count is held to one more than the batch sizes, so 3 batches allow up to 4
        // bounds. A damaged count is caught before the loop.
        whole = whole && r.get(bounds) && bounds <= d.batchSizes.size() + 1;
        for (uint32_t i = 0; whole && i < bounds; ++i) whole = getRect(r, d.batchBounds.emplace_back());
        // The same six textures in the same order as AppendCapturedDraw writes them.
        for (CapturedTexture* t : {&d.target, &d.depth, &d.source, &d.palette, &d.targetAfter, &d.depthAfter})
            whole = whole && getTexture(r, *t);
        if (!whole) return fail("record " + std::to_string(draws.size()) + " is cut short");
    }
    return draws;
}

bool LacksTextureSizeConstants(const CapturedDraw& draw) {
    constexpr uint32_t kNoTexture = 4;  // PS_TFX 4
    const GSHWDrawPacket& p = draw.packet;
    // HalfTexel[2] and [3] hold half a texel as a fraction of the width and height.
    // TranslateGSDraw sets 0.5 / size, so a width of 256 gives 0.001953125; exact zeros in both
    // mean they were not set.
    return draw.source.kind != CapturedTexture::kNone && p.ps.tfx() != kNoTexture && p.cb_ps.HalfTexel[2] == 0.0f &&
           p.cb_ps.HalfTexel[3] == 0.0f;
}

std::vector<CapturedDraw> ReadCapturedDrawFolder(const std::string& folder, std::vector<std::string>& errors) {
    std::vector<std::filesystem::path> files;
    std::error_code failure;
    // Given an error code, a folder that cannot be opened yields the end iterator instead of
    // throwing. The loop is skipped and the reason is reported below.
    for (const auto& entry : std::filesystem::directory_iterator(folder, failure))
        if (entry.path().extension() == ".hwdraws") files.push_back(entry.path());
    if (failure) errors.push_back(folder + ": " + failure.message());
    // Directory order is unspecified; sorting gives the corpus the same order on each run.
    std::sort(files.begin(), files.end());
    std::vector<CapturedDraw> corpus;
    for (const auto& file : files) {
        std::string error;
        std::optional<std::vector<CapturedDraw>> draws = ReadCapturedDraws(file.string(), &error);
        // An unreadable file adds its reason and the remaining files are still read.
        if (!draws) errors.push_back(error);
        if (draws) std::move(draws->begin(), draws->end(), std::back_inserter(corpus));
    }
    return corpus;
}

bool FiltersOrBlends(const GSHWDrawPacket& p) {
    // Blending can sit in the shader key, the fixed-function key or the second blend pass, so one
    // hit in any of them is enough.
    return p.ps.ltf() || p.ps.abe() || p.blend.enable() || p.ps.blend_hw() || p.ps.blend_mix() ||
           (p.blend_multi_pass.flags & 1);
}

namespace {

// VertexShaderKey::expand: the antialiased line's and triangle's expansions.
constexpr uint32_t kExpandLineAA1 = 4, kExpandTriangleAA1 = 5;

// Whether a primitive of a flat-shaded draw has vertices of different colours.
bool flatColoursDiffer(const CapturedDraw& draw) {
    // At least 1, so that the loop below advances. With one index per primitive there is nothing
    // to compare, and points give false.
    const uint32_t n = std::max<uint32_t>(draw.packet.indices_per_primitive, 1);
    const auto colour = [&](size_t i) {
        // An index past the vertices wraps round instead of reading outside them: with 4 vertices,
        // index 6 reads vertex 2.
        const GSVertexGuest& v = draw.vertices[draw.indices[i] % std::max<size_t>(draw.vertices.size(), 1)];
        return std::array<uint8_t, 4>{v.RGBAQ.R, v.RGBAQ.G, v.RGBAQ.B, v.RGBAQ.A};
    };
    if (draw.vertices.empty()) return false;
    // Leftover indices that do not fill a primitive are ignored: 7 indices in threes make 2
    // primitives.
    for (size_t first = 0; first + n <= draw.indices.size(); first += n)
        for (size_t i = first + 1; i < first + n; ++i)
            if (colour(i) != colour(first)) return true;
    return false;
}

}  // namespace

// The first reason that applies is returned, as a string literal that the caller must not free.
const char* OutsideDevice(const CapturedDraw& draw, const GSDevice& device) {
    const GSHWDrawPacket& p = draw.packet;
    // Points (topology 0) that the vertex stage does not expand. The key's point_size bit counts
    // by itself, even with a size of 1.
    const bool widePoints = p.topology == 0 && !p.vs.expand() && (p.vs.point_size() || p.cb_vs.point_size[0] > 1.0f);
    if (widePoints && !device.HasFeature(gs_device_feature::kPointExpand)) return "rasterizer point size";
    if (p.line_expand && !device.HasFeature(gs_device_feature::kLineExpand)) return "rasterizer line width";
    // Which vertex gives the flat colour matters only when a primitive's vertices differ, so the
    // draw's colours are searched last, after the two cheap tests.
    if (!p.vs.iip() && !device.HasFeature(gs_device_feature::kProvokingVertexLast) && flatColoursDiffer(draw))
        return "last vertex's flat colour";
    const uint32_t expand = p.vs.expand();
    if ((expand == kExpandLineAA1 || expand == kExpandTriangleAA1) &&
        !device.HasFeature(gs_device_feature::kCoverageAlpha))
        return "coverage alpha";
    if (LacksTextureSizeConstants(draw)) return "no texture-size constants";
    return nullptr;
}

bool UniformDepthBefore(const CapturedDraw& draw, float* value) {
    const CapturedTexture& d = draw.depth;
    // On every false return, value is left untouched.
    if (d.kind != CapturedTexture::kContents || d.levels.empty() || d.levels[0].size() < 4) return false;
    const std::vector<uint8_t>& bytes = d.levels[0];
    // The first texel is the reference, so the scan starts at the second. Bits are compared, not
    // numbers: 0.0 and -0.0 count as different.
    for (size_t at = 4; at + 4 <= bytes.size(); at += 4)
        if (std::memcmp(&bytes[at], bytes.data(), 4) != 0) return false;
    if (value) std::memcpy(value, bytes.data(), 4);
    return true;
}

ReplayedTargets ReplayCapturedDraw(GSDevice& device, const CapturedDraw& draw, const TextureReader& read,
                                   const ReplayOptions& options) {
    // Owns the textures made below until the function returns, which is after the draw and both
    // reads.
    std::vector<std::unique_ptr<GSTexture>> made;
    const auto make = [&](const CapturedTexture& t) -> GSTexture* {
        if (t.kind != CapturedTexture::kContents) return nullptr;
        const auto levels = static_cast<int32_t>(t.levels.size());
        // Clears the unwanted bits and keeps the rest: usage 5 without 4 becomes 1.
        GSTexture* texture = device.AllocateTexture(static_cast<uint8_t>(t.usage & ~options.withoutUsage), t.width,
                                                    t.height, levels, t.format);
        if (!texture) return nullptr;
        made.emplace_back(texture);
        const GSRect whole{0, 0, t.width, t.height};
        if (t.format != gs_texture_format::kDepthStencil) {
            for (int32_t level = 0; level < levels; ++level) {
                // Each level halves the size but stays at least 1: 8 x 2 goes to 4 x 1, 2 x 1 and
                // 1 x 1. The rows are unpadded, so the pitch is the level's width times the texel
                // size.
                const int32_t w = std::max(t.width >> level, 1), h = std::max(t.height >> level, 1);
                texture->UploadRect({0, 0, w, h}, t.levels[level].data(),
                                    static_cast<uint32_t>(w) * texelBytes(t.format), level);
            }
            texture->mipmapsPending = false;  // every level is the record's
            return texture;
        }
        // The address comparison limits the clear to the depth buffer as it was before the draw;
        // another depth-format texture takes the upload path below.
        if (float value = 0.0f; options.clearUniformDepth && &t == &draw.depth && UniformDepthBefore(draw, &value)) {
            device.DeferDepthClear(texture, value);
            return texture;
        }
        // Depth goes in through a draw: the recorded floats are uploaded to a colour-format
        // texture, which is then copied over the whole depth texture. The source rectangle runs
        // from 0 to 1, the destination is in texels.
        GSTexture* depths = device.AllocateTexture(gs_texture_usage::kSampled, t.width, t.height, 1,
                                                   gs_texture_format::kFloat32);
        if (!depths) return texture;
        made.emplace_back(depths);
        depths->UploadRect(whole, t.levels[0].data(), static_cast<uint32_t>(t.width) * 4, 0);
        device.StretchCopy(depths, GSRectF{0, 0, 1, 1}, texture,
                           GSRectF{0, 0, static_cast<float>(t.width), static_cast<float>(t.height)},
                           MakeConvertShaderDescriptor(shader_convert::kDepthCopy, 0xF, true, false), false);
        return texture;
    };
    // A colour-clip texture left live by an earlier draw would take this draw's colour.
    const auto dropColourClip = [&] {
        // The exchange clears the device's pointer before the texture goes back to the pool, so
        // the device does not keep one to a returned texture.
        if (device.colclipTarget) device.ReturnTextureToPool(std::exchange(device.colclipTarget, nullptr));
    };
    dropColourClip();
    GSHWDrawPacket packet = draw.packet;
    // The targets come first, because an aliased source or palette below takes its pointer from
    // them.
    packet.render_target = make(draw.target);
    packet.depth_buffer = make(draw.depth);
    const auto aliasOrMake = [&](const CapturedTexture& t) {
        return t.kind == CapturedTexture::kRenderTarget ? packet.render_target
               : t.kind == CapturedTexture::kDepthBuffer ? packet.depth_buffer
                                                          : make(t);
    };
    packet.source_texture = aliasOrMake(draw.source);
    packet.palette_texture = aliasOrMake(draw.palette);
    packet.vertex_array = draw.vertices.data();
    packet.index_array = draw.indices.data();
    // The counts come from the vectors, since a packet read from a file does not carry them.
    packet.vertex_count = static_cast<uint32_t>(draw.vertices.size());
    packet.index_count = static_cast<uint32_t>(draw.indices.size());
    // An empty list becomes null again, as a null list was captured as empty.
    packet.batch_sizes = draw.batchSizes.empty() ? nullptr : &draw.batchSizes;
    packet.batch_bounds = draw.batchBounds.empty() ? nullptr : &draw.batchBounds;
    device.ExecuteHWDraw(packet);
    dropColourClip();
    ReplayedTargets out;
    // Read while made still holds the textures. A draw without a target leaves its vector empty.
    if (packet.render_target) out.target = read(*packet.render_target, 0);
    if (packet.depth_buffer) out.depth = read(*packet.depth_buffer, 0);
    return out;
}

std::string CompareReplayedTargets(const CapturedDraw& draw, const ReplayedTargets& replayed, int tolerance,
                                   uint32_t depthUlps) {
    std::string report;
    // tolerance: per byte of RGBA8 texels, else per texel as a float's bits (depth).
    const auto compare = [&](const char* what, const CapturedTexture& recorded, const std::vector<uint8_t>& got,
                             uint32_t allowed) {
        // Without recorded contents there is nothing to hold the replay to, so the target is
        // passed over.
        if (recorded.kind != CapturedTexture::kContents) return;
        const std::vector<uint8_t>& bytes = recorded.levels.front();
        // The loop below indexes both arrays together, so unequal sizes are reported and end the
        // comparison. A target the replay did not return shows up here as 0 bytes.
        if (got.size() != bytes.size()) {
            report += std::string(what) + ": " + std::to_string(got.size()) + " bytes, recorded " +
                      std::to_string(bytes.size()) + "; ";
            return;
        }
        const uint32_t texel = texelBytes(recorded.format);
        const bool bytewise = recorded.format == gs_texture_format::kColor;
        const bool depth = recorded.format == gs_texture_format::kDepthStencil;
        size_t differing = 0, first = 0;
        uint32_t largest = 0;
        for (size_t i = 0; i < got.size(); i += texel) {
            uint32_t distance = 0;
            if (bytewise || !depth) {
                // The texel's distance is its largest channel difference: 10, 20, 30, 255 against
                // 12, 20, 29, 255 gives 2.
                for (size_t c = 0; c < texel; ++c)
                    distance = std::max<uint32_t>(distance, static_cast<uint32_t>(std::abs(int(got[i + c]) - int(bytes[i + c]))));
                if (!bytewise && distance != 0) distance = UINT32_MAX;  // other formats: exact
            } else {
                int32_t g = 0, r = 0;
                std::memcpy(&g, &got[i], 4);
                std::memcpy(&r, &bytes[i], 4);
                // Neighbouring floats of the same sign have bit patterns one apart: 1.0 is
                // 3f800000 and the float just below it 3f7fffff, a distance of 1. The 64-bit
                // subtraction cannot overflow.
                distance = static_cast<uint32_t>(std::abs(int64_t{g} - int64_t{r}));
            }
            largest = std::max(largest, distance);
            // The count rises only past the allowance, and the first such texel is kept. The
            // largest distance above covers the texels within it too.
            if (distance > allowed && differing++ == 0) first = i / texel;
        }
        if (differing == 0) return;
        char words[64] = {};
        uint32_t g = 0, r = 0;
        // Up to four bytes are shown as one word; a smaller texel leaves the upper digits zero. On
        // a little-endian host the bytes 11 22 33 44 print as 44332211.
        std::memcpy(&g, &got[first * texel], std::min<uint32_t>(texel, 4));
        std::memcpy(&r, &bytes[first * texel], std::min<uint32_t>(texel, 4));
        std::snprintf(words, sizeof words, "%08x, recorded %08x", g, r);
        const int32_t width = std::max(recorded.width, 1);
        // The texel's index becomes x,y: in a target 640 wide, texel 645 is printed as 5,1.
        report += std::string(what) + ": " + std::to_string(differing) + " texels differ, first at " +
                  std::to_string(first % width) + "," + std::to_string(first / width) + ": " + words +
                  (depth ? ", at most " + std::to_string(largest) + " apart" : "") + "; ";
    };
    // The tolerance must not be negative, as the cast would turn it into a huge allowance.
    compare("colour", draw.targetAfter, replayed.target, static_cast<uint32_t>(tolerance));
    compare("depth", draw.depthAfter, replayed.depth, depthUlps);
    return report;
}

}  // namespace testing_support
