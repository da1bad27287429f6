// The hardware draw's shaders: the GS vertex stage with its expansions and the GS pixel pipeline, specialised by
// the VS_* and PS_* defines of the draw's keys. Colours run in the GS's integer domain: 0-255 per channel, with
// 128 meaning 1.0 for the texture function and the blend factors.

#define FMT_32 0
#define FMT_24 1
#define FMT_16 2

#ifdef VERTEX_SHADER

layout(std140, set = 0, binding = 0) uniform cb0
{
    vec2 vertex_scale;
    vec2 vertex_offset;
    vec2 texture_scale;
    vec2 texture_offset;
    vec2 point_size;
    uint max_depth;
    float line_aa1_width;
};

layout(location = 0) out VSOutput
{
    vec4 t;   // s, t, q (or u, v normalised)
    vec4 ti;  // u, v in texels (integer coordinates)
    #if VS_IIP != 0
        vec4 c;
    #else
        flat vec4 c;
    #endif
    float f;
    float cov;
} vsOut;

struct HWVertex
{
    vec2 st;
    uint rgba;
    float q;
    uint xy;
    uint z;
    uint uv;
    uint fog;
};

// xy * vertex_scale and vertex_offset, which holds the frame offset times the scale, are large and close: their
// difference in floats lost a few ten-thousandths of a pixel, enough to move a texel edge across a pixel centre.
// k, a multiple of 16 near the offset in 12.4 units, is taken off xy exactly first, and the rest of the offset
// without rounding: k has at most 13 significant bits and the upper part of the scale 11 (split off by multiplying
// by 2^13 + 1), so k * scaleHigh is exact and, being close to the offset, leaves an exact difference.
vec4 position_of(vec2 xy, uint z)
{
    precise vec2 k = round(vertex_offset / vertex_scale / 16.0) * 16.0;
    precise vec2 split = vertex_scale * 8193.0;
    precise vec2 scaleHigh = split - (split - vertex_scale);
    precise vec2 rest = (vertex_offset - k * scaleHigh) - k * (vertex_scale - scaleHigh);
    precise vec2 p = (xy - k) * vertex_scale - rest;
    float depth = float(min(z, max_depth)) * exp2(-32.0);
    return vec4(p, depth, 1.0);
}

void write_attributes(vec2 st, float q, uvec4 rgba, vec2 uv, float fog)
{
    #if VS_TME != 0
        #if VS_FST != 0
            vsOut.t = vec4(uv * texture_scale + texture_offset, 1.0, 1.0);
        #else
            vsOut.t = vec4(st, q, 1.0);
        #endif
    #else
        vsOut.t = vec4(0.0, 0.0, 1.0, 1.0);
    #endif
    vsOut.ti = vec4(uv, 0.0, 0.0);
    vsOut.c = vec4(rgba);
    vsOut.f = fog;
    vsOut.cov = 1.0;
}

#if VS_EXPAND == 0

layout(location = 0) in vec2 i_st;
layout(location = 1) in uvec4 i_c;
layout(location = 2) in float i_q;
layout(location = 3) in uvec2 i_p;
layout(location = 4) in uint i_z;
layout(location = 5) in uvec2 i_uv;
layout(location = 6) in vec4 i_f;

void main()
{
    gl_Position = position_of(vec2(i_p), i_z);
    write_attributes(i_st, i_q, i_c, vec2(i_uv), i_f.x);
    #if VS_POINT_SIZE != 0
        gl_PointSize = point_size.x;
    #endif
}

#else

layout(std430, set = 0, binding = 2) readonly buffer VertexBuffer
{
    HWVertex vertex_buffer[];
};

#if VS_EXPAND == 5
layout(std430, set = 0, binding = 3) readonly buffer IndexBuffer
{
    uint index_buffer[];  // 16-bit indices, two to a word
};
#endif

layout(push_constant) uniform PushConstants
{
    uint base_vertex;
    uint base_index;
};

HWVertex load_vertex(uint index)
{
    return vertex_buffer[base_vertex + index];
}

vec2 xy_of(HWVertex v)
{
    return vec2(float(v.xy & 0xFFFFu), float(v.xy >> 16));
}

vec2 uv_of(HWVertex v)
{
    return vec2(float(v.uv & 0xFFFFu), float(v.uv >> 16));
}

uvec4 rgba_of(HWVertex v)
{
    return uvec4(v.rgba & 0xFFu, (v.rgba >> 8) & 0xFFu, (v.rgba >> 16) & 0xFFu, v.rgba >> 24);
}

float fog_of(HWVertex v)
{
    return float(v.fog & 0xFFu) / 255.0;
}

void emit(HWVertex v, vec2 xy, vec2 uv, vec2 st)
{
    gl_Position = position_of(xy, v.z);
    write_attributes(st, v.q, rgba_of(v), uv, fog_of(v));
}

// The side of a widened line a corner lies on, as an offset in 12.4 units.
vec2 line_offset(vec2 from, vec2 to, float width, bool outer)
{
    vec2 d = to - from;
    float len = length(d);
    vec2 n = len > 0.0 ? vec2(-d.y, d.x) / len : vec2(0.0, 1.0);
    return n * (width * 0.5) * (outer ? 1.0 : -1.0);
}

void main()
{
    uint vid = uint(gl_VertexIndex);

    #if VS_EXPAND == 1
        // Point: a quad of point_size around the vertex.
        HWVertex v = load_vertex(vid >> 2);
        uint corner = vid & 3u;
        vec2 o = vec2((corner & 1u) != 0u ? 0.5 : -0.5, (corner & 2u) != 0u ? 0.5 : -0.5) * point_size;
        emit(v, xy_of(v) + o, uv_of(v), v.st);
    #elif VS_EXPAND == 2 || VS_EXPAND == 4
        // Line: corners 0-1 pair the vertex with the next one, corners 2-3 with the previous one.
        uint index = vid >> 2;
        uint corner = vid & 3u;
        HWVertex v = load_vertex(index);
        HWVertex other = load_vertex(corner < 2u ? index + 1u : index - 1u);
        vec2 a = xy_of(v), b = xy_of(other);
        vec2 from = corner < 2u ? a : b, to = corner < 2u ? b : a;
        #if VS_EXPAND == 4
            float width = line_aa1_width;
        #else
            float width = point_size.x;
        #endif
        emit(v, a + line_offset(from, to, width, (corner & 1u) != 0u), uv_of(v), v.st);
        #if VS_EXPAND == 4
            // 0 on one side, 2 on the other: the pixel stage's coverage 1 - |1 - cov| is 1 on the centre line and
            // falls to 0 at both sides.
            vsOut.cov = (corner & 1u) != 0u ? 2.0 : 0.0;
        #endif
    #elif VS_EXPAND == 3
        // Sprite: corner coordinates from the two vertices; colour, depth and fog from the second.
        uint sprite = vid >> 2;
        uint corner = vid & 3u;
        HWVertex v0 = load_vertex(sprite * 2u);
        HWVertex v1 = load_vertex(sprite * 2u + 1u);
        vec2 p0 = xy_of(v0), p1 = xy_of(v1);
        vec2 u0 = uv_of(v0), u1 = uv_of(v1);
        bool right = (corner & 1u) != 0u, bottom = (corner & 2u) != 0u;
        vec2 xy = vec2(right ? p1.x : p0.x, bottom ? p1.y : p0.y);
        vec2 uv = vec2(right ? u1.x : u0.x, bottom ? u1.y : u0.y);
        vec2 st = vec2(right ? v1.st.x : v0.st.x, bottom ? v1.st.y : v0.st.y);
        gl_Position = position_of(xy, v1.z);
        write_attributes(st, v1.q, rgba_of(v1), uv, fog_of(v1));
    #elif VS_EXPAND == 5
        // Triangle with a coverage band: 13 triangles (39 vertices) per triangle. Triangle 0 is the triangle;
        // then per edge two quads, the inner half of the band and the outer half.
        uint triangle = vid / 39u;
        uint local = vid % 39u;
        uint sub = local / 3u;
        uint k = local % 3u;
        uint first = base_index + triangle * 3u;
        uint ids[3];
        for (uint i = 0u; i < 3u; ++i)
        {
            uint word = index_buffer[(first + i) >> 1];
            ids[i] = ((first + i) & 1u) != 0u ? (word >> 16) : (word & 0xFFFFu);
        }
        HWVertex v;
        vec2 xy;
        float cov = 1.0;
        if (sub == 0u)
        {
            v = load_vertex(ids[k]);
            xy = xy_of(v);
        }
        else
        {
            uint edge = (sub - 1u) / 4u;
            uint part = (sub - 1u) % 4u;  // 0-1 inner quad, 2-3 outer quad
            HWVertex e0 = load_vertex(ids[edge]);
            HWVertex e1 = load_vertex(ids[(edge + 1u) % 3u]);
            HWVertex e2 = load_vertex(ids[(edge + 2u) % 3u]);
            vec2 a = xy_of(e0), b = xy_of(e1), c = xy_of(e2);
            vec2 n = line_offset(a, b, line_aa1_width, true);
            if (dot(n, c - a) > 0.0) n = -n;  // outward
            // The quad's corners: (edge end, level) with levels 0, 0.5 and 1 of the band.
            const uint ends[6] = uint[6](0u, 1u, 0u, 1u, 1u, 0u);
            const uint levels[6] = uint[6](0u, 0u, 1u, 0u, 1u, 1u);
            uint corner = (part & 1u) * 3u + k;
            uint end = ends[corner];
            float level = float(levels[corner] + (part >= 2u ? 1u : 0u)) * 0.5;
            v = end == 0u ? e0 : e1;
            xy = (end == 0u ? a : b) + n * (level * 2.0);
            cov = 1.0 - level;
        }
        emit(v, xy, uv_of(v), v.st);
        vsOut.cov = cov;
    #endif
}

#endif  // VS_EXPAND

#endif  // VERTEX_SHADER

#ifdef FRAGMENT_SHADER

// Whether the shader reads the target it draws into, and its depth: the device binds them by the same rules.
#define SW_BLEND_NEEDS_RT (((PS_BLEND_A != 0 || PS_BLEND_B != 0 || PS_BLEND_D != 0) && (PS_BLEND_A == 1 || PS_BLEND_B == 1 || PS_BLEND_C == 1 || PS_BLEND_D == 1)) || (PS_A_MASKED != 0 && PS_BLEND_C == 1))
#define NEEDS_RT (PS_TEX_IS_FB != 0 || PS_FBMASK != 0 || PS_DATE >= 5 || SW_BLEND_NEEDS_RT || PS_AFAIL == 2 || PS_AFAIL == 3 || PS_AFAIL == 5)
#define NEEDS_DEPTH (PS_ZTST >= 2 || PS_AFAIL == 1 || PS_AFAIL == 5 || PS_AA1 == 3)
// The blend is computed here when the fixed function takes no part in it.
#define SW_BLEND ((PS_BLEND_A != 0 || PS_BLEND_B != 0 || PS_BLEND_C != 0 || PS_BLEND_D != 0) && PS_NO_COLOR1 != 0 && PS_BLEND_HW == 0 && PS_BLEND_MIX == 0)

layout(std140, set = 0, binding = 1) uniform cb1
{
    vec4 FogColor_AREF;
    vec4 WH;
    vec4 TA_MaxDepth_Af;
    uvec4 FbMask;
    vec4 HalfTexel;
    vec4 MinMax;
    vec4 LODParams;
    vec4 STRange;
    ivec4 ChannelShuffle;
    vec2 ChannelShuffleOffset;
    vec2 TCOffsetHack;
    vec2 STScale;
    vec2 padding0;
    mat4 DitherMatrix;
    vec4 ScaleFactor;
    float LineCovScale;
};

layout(location = 0) in VSOutput
{
    vec4 t;
    vec4 ti;
    #if PS_IIP != 0
        vec4 c;
    #else
        flat vec4 c;
    #endif
    float f;
    float cov;
} psIn;

#if PS_ROV_COLOR == 0 && PS_NO_COLOR == 0
layout(location = 0, index = 0) out vec4 o_col0;
#if PS_NO_COLOR1 == 0
layout(location = 0, index = 1) out vec4 o_col1;
#endif
#endif

layout(set = 1, binding = 0) uniform sampler2D Texture;
layout(set = 1, binding = 1) uniform texture2D Palette;
layout(set = 1, binding = 3) uniform texture2D PrimMinTexture;

#if !defined(DISABLE_TEXTURE_BARRIER) && !defined(HAS_FEEDBACK_LOOP_LAYOUT)
    #if NEEDS_RT
        layout(input_attachment_index = 0, set = 1, binding = 2) uniform subpassInput RtSampler;
        #define DEPTH_INPUT_INDEX 1
    #else
        #define DEPTH_INPUT_INDEX 0
    #endif
    #if NEEDS_DEPTH && PS_ROV_DEPTH == 0
        layout(input_attachment_index = DEPTH_INPUT_INDEX, set = 1, binding = 4) uniform subpassInput DepthSampler;
    #endif
    vec4 fetch_rt() {
        #if NEEDS_RT
            return subpassLoad(RtSampler);
        #else
            return vec4(0.0);
        #endif
    }
    float fetch_depth() {
        #if NEEDS_DEPTH && PS_ROV_DEPTH == 0
            return subpassLoad(DepthSampler).r;
        #else
            return 0.0;
        #endif
    }
#else
    layout(set = 1, binding = 2) uniform texture2D RtSampler;
    layout(set = 1, binding = 4) uniform texture2D DepthSampler;
    vec4 fetch_rt() { return texelFetch(RtSampler, ivec2(gl_FragCoord.xy), 0); }
    float fetch_depth() { return texelFetch(DepthSampler, ivec2(gl_FragCoord.xy), 0).r; }
#endif

#if PS_ROV_COLOR != 0 || PS_ROV_DEPTH != 0
    layout(pixel_interlock_ordered) in;
    layout(set = 1, binding = 5, rgba8) uniform coherent image2D RovColor;
    layout(set = 1, binding = 6, r32f) uniform coherent image2D RovDepth;
#endif

// The target's pixel as the GS holds it: 0-255 channels (the colour-clip target holds them unclamped).
vec4 read_target()
{
    #if PS_ROV_COLOR != 0
        vec4 rt = imageLoad(RovColor, ivec2(gl_FragCoord.xy));
    #else
        vec4 rt = fetch_rt();
    #endif
    vec4 c = round(rt * 255.0);
    #if PS_RTA_CORRECTION != 0
        c.a = round(rt.a * 128.0);
    #endif
    #if PS_COLCLIP_HW != 0
        // The colour-clip target holds colours in 1/65535 steps and the alpha as the frame does.
        c.rgb = round(rt.rgb * 65535.0);
    #endif
    return c;
}

float read_depth()
{
    #if PS_ROV_DEPTH != 0
        return imageLoad(RovDepth, ivec2(gl_FragCoord.xy)).r;
    #else
        return fetch_depth();
    #endif
}

// ---------------------------------------------------------------------------------------------------------------
// Coordinates and sampling.

vec2 texture_coordinates()
{
    #if PS_FST != 0
        vec2 uv = psIn.t.xy;
    #else
        vec2 uv = psIn.t.xy / psIn.t.z;
    #endif
    #if PS_TCOFFSETHACK != 0
        uv += TCOffsetHack;
    #endif
    // uv counts in 1 << TW by 1 << TH; the texture may be of another size (a target's, or a region's).
    #if PS_ADJS != 0
        uv.x = (uv.x - STRange.x) * STRange.z;
    #elif PS_REGION_RECT == 0
        uv.x *= STScale.x;
    #endif
    #if PS_ADJT != 0
        uv.y = (uv.y - STRange.y) * STRange.w;
    #elif PS_REGION_RECT == 0
        uv.y *= STScale.y;
    #endif
    return uv;
}

// Texel integer coordinates wrapped as the GS does: 1 clamp, 2 clamp to MinMax, 3 region repeat. Mode 0 leaves
// the coordinate to the sampler, which repeats or clamps by the draw's sampler key. origin is the texture's first
// texel in the GS's coordinates (a source that holds only its region starts there).
int wrap_axis(int c, int size, int wm, float minv, float maxv, int origin)
{
    if (wm == 0)
        return c;
    if (wm == 1)
        return clamp(c, 0, size - 1);
    if (wm == 2)
        return clamp(c, int(floor(minv * float(size))), int(floor(maxv * float(size))));
    // Region repeat: MinMax holds MSK and FIX as they are.
    int mask = int(minv);
    int fix = int(maxv);
    return (((c + origin) & mask) | fix) - origin;
}

#if PS_REGION_RECT != 0
// A source that views a rectangle of a target: c is a texel of the GS's texture (2^TW x 2^TH, scaled: WH.zw),
// wrapped there (repeat inside it, region repeat's mask and fix on unscaled texels), then placed in the rectangle
// (STRange, in the target's texels, inclusive). The GS's texel 0 is the rectangle's first, and a region clamp's
// MinMax counts in the rectangle's size (region, scaled), which may be less than the GS's texture.
int region_wrap_axis(int c, int size, int region, int s, int wm, float minv, float maxv)
{
    if (wm == 0)
        return ((c % size) + size) % size;
    if (wm == 2)
        return clamp(c, int(floor(minv * float(region))), int(floor(maxv * float(region))));
    if (wm == 3)
        return (((c / s) & int(minv)) | int(maxv)) * s + c % s;
    return wrap_axis(c, size, wm, minv, maxv, 0);
}
#endif

ivec2 wrap(ivec2 c, ivec2 size)
{
    #if PS_REGION_RECT != 0
        ivec2 gs = ivec2(WH.zw);
        int s = max(1, int(WH.z / WH.x));
        // STRange ends at the rectangle's last texel: its size is one texel (the scale) more.
        ivec2 region = ivec2(round(STRange.zw - STRange.xy + WH.zw / WH.xy));
        ivec2 w = ivec2(region_wrap_axis(c.x, gs.x, region.x, s, PS_WMS, MinMax.x, MinMax.z),
                        region_wrap_axis(c.y, gs.y, region.y, s, PS_WMT, MinMax.y, MinMax.w));
        return clamp(w + ivec2(STRange.xy), ivec2(STRange.xy), ivec2(STRange.zw));
    #else
        ivec2 origin = ivec2(0);
        #if PS_ADJS != 0
            origin.x = int(round(STRange.x * WH.x));
        #endif
        #if PS_ADJT != 0
            origin.y = int(round(STRange.y * WH.y));
        #endif
        return ivec2(wrap_axis(c.x, size.x, PS_WMS, MinMax.x, MinMax.z, origin.x),
                     wrap_axis(c.y, size.y, PS_WMT, MinMax.y, MinMax.w, origin.y));
    #endif
}

// One texel, read at its centre through the sampler so that an axis the shader does not wrap is wrapped there;
// at a texel centre the sampler's filter returns the texel itself.
vec4 fetch_texel(ivec2 c, int level)
{
    #if PS_TEX_IS_FB != 0
        return fetch_rt();
    #else
        return textureLod(Texture, (vec2(c) + 0.5) / vec2(textureSize(Texture, level)), float(level));
    #endif
}

// Texel positions as the GS holds them, in fixed point: the interpolated coordinate rounded to 1/4096 of a texel,
// so that a position the GS has on a texel edge is not read a hair before it.
vec2 gs_texel_position(vec2 uv, ivec2 size)
{
    #if PS_REGION_RECT != 0
        return round(uv * WH.zw * 4096.0) / 4096.0;  // in the GS's texture, placed by wrap()
    #else
        return round(uv * vec2(size) * 4096.0) / 4096.0;
    #endif
}

// A texel as 0-255 channels, with its palette and alpha expansion applied.
vec4 convert_texel(vec4 t)
{
    vec4 c = round(t * 255.0);
    #if PS_PAL_FMT != 0
        uint a = uint(c.a);
        #if PS_PAL_FMT == 1
            uint index = a & 0xFu;
        #elif PS_PAL_FMT == 2
            uint index = a >> 4;
        #else
            uint index = a;
        #endif
        c = round(texelFetch(Palette, ivec2(int(index), 0), 0) * 255.0);
    #endif
    #if PS_DEPTH_FMT == 1
        // The bytes of a 32-bit depth.
        uint z = uint(t.r * exp2(32.0));
        c = vec4(float(z & 0xFFu), float((z >> 8) & 0xFFu), float((z >> 16) & 0xFFu), float(z >> 24));
    #elif PS_DEPTH_FMT == 2
        // A 16-bit depth as 5:5:5:1.
        uint z = uint(t.r * exp2(32.0)) & 0xFFFFu;
        c = vec4(float((z & 0x1Fu) << 3), float(((z >> 5) & 0x1Fu) << 3), float(((z >> 10) & 0x1Fu) << 3),
                 (z & 0x8000u) != 0u ? 128.0 : 0.0);
    #endif
    #if PS_AEM_FMT == FMT_24
        c.a = (PS_AEM != 0 && all(equal(c.rgb, vec3(0.0)))) ? 0.0 : round(TA_MaxDepth_Af.x * 255.0);
    #elif PS_AEM_FMT == FMT_16
        c.a = c.a >= 128.0 ? round(TA_MaxDepth_Af.y * 255.0)
                           : ((PS_AEM != 0 && all(equal(c.rgb, vec3(0.0)))) ? 0.0 : round(TA_MaxDepth_Af.x * 255.0));
    #endif
    #if PS_RTA_SRC_CORRECTION != 0
        c.a = round(t.a * 128.0);
    #endif
    return c;
}

int lod_level()
{
    #if PS_MANUAL_LOD != 0
        float q = PS_FST != 0 ? 1.0 : abs(psIn.t.z);
        float lod = LODParams.x + LODParams.y * log2(1.0 / max(q, 1e-30));
        return int(clamp(lod, LODParams.z, LODParams.w));
    #else
        return 0;
    #endif
}

vec4 sample_texture(vec2 uv)
{
    #if PS_TEX_IS_FB != 0
        return convert_texel(fetch_rt());
    #elif PS_AUTOMATIC_LOD != 0
        return convert_texel(texture(Texture, uv));
    #elif PS_WMS < 2 && PS_WMT < 2 && PS_LTF == 0 && PS_REGION_RECT == 0 && PS_MANUAL_LOD == 0 && PS_ANISOTROPIC_FILTERING <= 1 && PS_PAL_FMT == 0 && PS_DEPTH_FMT == 0 && PS_AEM_FMT == 0
        // No wrap or filter of the GS's own: the sampler's wrap and filter.
        ivec2 size0 = textureSize(Texture, 0);
        return convert_texel(texture(Texture, gs_texel_position(uv, size0) / vec2(size0)));
    #else
        int level = lod_level();
        ivec2 size = textureSize(Texture, level);
        vec2 pos = gs_texel_position(uv, size);
        #if PS_LTF != 0
            // Four texels about the sample point, with 8-bit weights.
            pos -= 0.5;
            ivec2 base = ivec2(floor(pos));
            vec2 w = floor(fract(pos) * 256.0) / 256.0;
            vec4 c00 = convert_texel(fetch_texel(wrap(base, size), level));
            vec4 c10 = convert_texel(fetch_texel(wrap(base + ivec2(1, 0), size), level));
            vec4 c01 = convert_texel(fetch_texel(wrap(base + ivec2(0, 1), size), level));
            vec4 c11 = convert_texel(fetch_texel(wrap(base + ivec2(1, 1), size), level));
            vec4 top = c00 + floor((c10 - c00) * w.x);
            vec4 bottom = c01 + floor((c11 - c01) * w.x);
            return top + floor((bottom - top) * w.y);
        #elif PS_ANISOTROPIC_FILTERING > 1
            // n samples along the major axis of the footprint.
            vec2 dx = dFdx(pos), dy = dFdy(pos);
            vec2 axis = dot(dx, dx) > dot(dy, dy) ? dx : dy;
            vec4 sum = vec4(0.0);
            for (int i = 0; i < PS_ANISOTROPIC_FILTERING; ++i)
            {
                vec2 p = pos + axis * ((float(i) + 0.5) / float(PS_ANISOTROPIC_FILTERING) - 0.5);
                sum += convert_texel(fetch_texel(wrap(ivec2(floor(p)), size), level));
            }
            return floor(sum / float(PS_ANISOTROPIC_FILTERING));
        #else
            return convert_texel(fetch_texel(wrap(ivec2(floor(pos)), size), level));
        #endif
    #endif
}

// The channel moves of the channel fetches and shuffles.
vec4 fetch_channel(vec2 uv)
{
    ivec2 size = textureSize(Texture, 0);
    vec4 c = round(fetch_texel(wrap(ivec2(floor(gs_texel_position(uv, size))), size), 0) * 255.0);
    #if PS_CHANNEL_FETCH == 1
        return c.rrrr;
    #elif PS_CHANNEL_FETCH == 2
        return c.gggg;
    #elif PS_CHANNEL_FETCH == 3
        return c.bbbb;
    #elif PS_CHANNEL_FETCH == 4
        return c.aaaa;
    #elif PS_CHANNEL_FETCH == 5
        return vec4(c.r, c.g, c.r, c.g);
    #else
        return vec4(c.b, c.a, c.b, c.a);
    #endif
}

// ---------------------------------------------------------------------------------------------------------------
// Texture function, fog and tests.

vec4 texture_function(vec4 t, vec4 c)
{
    vec4 r;
    #if PS_TFX == 0
        r.rgb = min(floor(t.rgb * c.rgb / 128.0), 255.0);
        r.a = PS_TCC != 0 ? min(floor(t.a * c.a / 128.0), 255.0) : c.a;
    #elif PS_TFX == 1
        r.rgb = t.rgb;
        r.a = PS_TCC != 0 ? t.a : c.a;
    #elif PS_TFX == 2
        r.rgb = min(floor(t.rgb * c.rgb / 128.0) + c.a, 255.0);
        r.a = PS_TCC != 0 ? min(t.a + c.a, 255.0) : c.a;
    #elif PS_TFX == 3
        r.rgb = min(floor(t.rgb * c.rgb / 128.0) + c.a, 255.0);
        r.a = PS_TCC != 0 ? t.a : c.a;
    #else
        r = c;
    #endif
    return r;
}

bool alpha_passes(float a)
{
    float aref = FogColor_AREF.a;
    #if PS_ATST == 1
        return a <= aref;
    #elif PS_ATST == 2
        return a >= aref;
    #elif PS_ATST == 3
        return abs(a - aref) < 0.5;
    #elif PS_ATST == 4
        return abs(a - aref) >= 0.5;
    #else
        return true;
    #endif
}

// ---------------------------------------------------------------------------------------------------------------
// Blending.
//
// The GS computes Cv = ((A - B) * C >> 7) + D per channel, with A, B, D one of Cs, Cd, 0 and C one of As, Ad, Af
// (128 = 1.0), then clamps to 0-255 (COLCLAMP) or wraps (& 255). The shader path computes it in full. With the
// blend split between shader and fixed function (BLEND_HW, BLEND_MIX), the two outputs o_col0 (source, factor
// one) and o_col1.a (the second source's alpha, read by the factor SRC1_ALPHA) are chosen so that the fixed
// function's sum Cs' * Fs + Cd * Fd equals the GS result divided by 255:
//   BLEND_HW 1-6 without BLEND_MIX: see the forms at the blend below, each derived from its row's fixed function
//     (4-6 are first passes of the two-pass blends).
//   BLEND_MIX 1/2: see the mixed blend below; 2 rounds the source term down before the sum.
// The alpha output (o_col0.a) is the source alpha the blend factors read.

float blend_factor(float as, float ad)
{
    #if PS_BLEND_C == 0
        return as;
    #elif PS_BLEND_C == 1
        return ad;
    #else
        return TA_MaxDepth_Af.w * 128.0;
    #endif
}

vec3 blend_term(int sel, vec3 cs, vec3 cd)
{
    return sel == 0 ? cs : (sel == 1 ? cd : vec3(0.0));
}

vec3 sw_blend(vec3 cs, float as, vec4 cd)
{
    float c = blend_factor(as, cd.a);
    #if PS_FIXED_ONE_A != 0
        c = 128.0;
    #endif
    vec3 a = blend_term(PS_BLEND_A, cs, cd.rgb);
    vec3 b = blend_term(PS_BLEND_B, cs, cd.rgb);
    vec3 d = blend_term(PS_BLEND_D, cs, cd.rgb);
    vec3 r = floor((a - b) * c / 128.0) + d;
    #if PS_COLCLIP != 0 || PS_COLCLIP_HW != 0
        return r;
    #else
        return clamp(r, 0.0, 255.0);
    #endif
}

// ---------------------------------------------------------------------------------------------------------------

void main()
{
    #if PS_SCANMSK == 2
        if ((int(gl_FragCoord.y) & 1) == 0)
            discard;
    #elif PS_SCANMSK == 3
        if ((int(gl_FragCoord.y) & 1) != 0)
            discard;
    #endif

    #if PS_DATE == 3
        // The primitive-id main pass: a pixel is drawn up to the primitive that set its alpha.
        float limit = texelFetch(PrimMinTexture, ivec2(gl_FragCoord.xy), 0).r;
        if (float(gl_PrimitiveID) > limit)
            discard;
    #endif

    #if PS_DATE >= 5
        // The target's alpha bit 7 must equal DATM.
        float dest_alpha = read_target().a;
        #if PS_RTA_CORRECTION != 0
            bool bit7 = dest_alpha >= 128.0 * 128.0 / 255.0 + 0.5;
        #else
            bool bit7 = dest_alpha >= 128.0;
        #endif
        #if PS_SHUFFLE != 0 && PS_WRITE_RG != 0
            // Each half is a GS pixel of its own: the red-green half's alpha bit is bit 7 of green. A half whose bit
            // fails keeps the target's bytes (below); the pixel is dropped when both fail.
            bool rg_bit7 = read_target().g >= 128.0;
            bool rg_fails = PS_DATE == 5 ? rg_bit7 : !rg_bit7;
            bool ba_fails = PS_DATE == 5 ? bit7 : !bit7;
            if (rg_fails && ba_fails) discard;
        #elif PS_DATE == 5
            if (bit7) discard;
        #else
            if (!bit7) discard;
        #endif
    #endif

    vec4 c = psIn.c;
    #if PS_IIP != 0
        c = floor(c);
    #endif

    vec4 color;
    #if PS_CHANNEL_FETCH != 0 || PS_BRASKEN_HLE != 0 || PS_QUORLETH_HLE != 0
        #if PS_CHANNEL_FETCH != 0
            color = fetch_channel(texture_coordinates());
        #else
            color = round(texelFetch(Texture, ivec2(gl_FragCoord.xy), 0) * 255.0).rrrr;
        #endif
    #elif PS_TFX != 4
        color = texture_function(sample_texture(texture_coordinates()), c);
    #else
        color = c;
    #endif

    #if PS_SHUFFLE != 0
        // 16-bit channel moves. The target holds each pair of the GS's 16-bit pixels as one pixel: its red-green
        // half and its blue-alpha half. PROCESS_RG and PROCESS_BA name the halves read (bit 0) and written (bit 1);
        // with one half read every written channel takes from it, else SHUFFLE_ACROSS swaps the halves.
        {
            vec4 t = color;
            #if PS_READ16_SRC != 0 || PS_SHUFFLE_SAME != 0
                // A real 16-bit texel (channels at the top of their bytes, bit 15 as 128), or a 32-bit texel as the
                // GS writes it into a 16-bit frame: the 16-bit value (5:5:5:1, red at the bottom) in both halves.
                uint v = (uint(t.r) >> 3) | ((uint(t.g) >> 3) << 5) | ((uint(t.b) >> 3) << 10) | (t.a >= 128.0 ? 0x8000u : 0u);
                t = vec4(float(v & 0xFFu), float(v >> 8), float(v & 0xFFu), float(v >> 8));
            #endif
            #if (PS_PROCESS_RG & 1) != 0 && (PS_PROCESS_BA & 1) == 0
                color = t.rgrg;
            #elif (PS_PROCESS_BA & 1) != 0 && (PS_PROCESS_RG & 1) == 0
                color = t.baba;
            #elif PS_SHUFFLE_ACROSS != 0
                color = t.barg;
            #else
                color = t;
            #endif
            color = vec4((uvec4(color) & uvec4(ChannelShuffle.xyzw | ivec4(ChannelShuffle.w == 0 ? 0xFF : 0))));
        }
    #endif

    #if PS_FOG != 0
        // The colour moves from the fog colour towards its own by F / 256, rounded down.
        float fog = round(psIn.f * 255.0);
        color.rgb = FogColor_AREF.rgb + floor((color.rgb - FogColor_AREF.rgb) * fog / 256.0);
    #endif

    // The alpha test.
    bool atst_pass = alpha_passes(color.a);
    #if PS_AFAIL == 0
        if (!atst_pass)
            discard;
    #endif

    #if PS_AA1 != 0
        // Coverage from the expanded band: 1 - |1 - cov| (a triangle's band runs 1 to 0, a line's 0 to 2).
        color.a = round((1.0 - abs(1.0 - psIn.cov)) * 128.0);
    #endif

    vec4 cd = vec4(0.0);
    #if NEEDS_RT
        cd = read_target();
    #endif

    // Depth tests against the read depth, and the depth written.
    float z = gl_FragCoord.z;
    #if PS_ZCLAMP != 0
        z = min(z, TA_MaxDepth_Af.z);
    #endif
    #if PS_ZFLOOR != 0
        z = floor(z * exp2(32.0)) * exp2(-32.0);
    #endif
    #if PS_ZTST == 2 || PS_ZTST == 3
        float zd = read_depth();
        #if PS_ZTST == 2
            if (z < zd) discard;
        #else
            if (z <= zd) discard;
        #endif
    #endif

    // Blending.
    vec3 rgb = color.rgb;
    float as = color.a;
    #if PS_ABE != 0 || SW_BLEND
        #if PS_PABE != 0
            bool blend_on = as >= 128.0;
        #else
            bool blend_on = true;
        #endif
        #if SW_BLEND
            if (blend_on)
                rgb = sw_blend(rgb, as, cd);
        #endif
    #endif
    #if PS_COLCLIP != 0 && PS_COLCLIP_HW == 0
        rgb = vec3(ivec3(rgb) & 0xFF);
    #endif

    // The forms of the hardware-only blend (outputs in 0-255 here; the fixed function reads them over 255, and
    // clamps every source, factor and constant to 1). A source that multiplies Cd is a factor, not a colour: on the
    // colour-clip target, whose colours are 1/65535 steps, it is scaled by 257 to stay the same factor.
    #define SOURCE_FACTOR_SCALE (PS_COLCLIP_HW != 0 ? 257.0 : 1.0)
    #if PS_BLEND_MIX == 0 && PS_BLEND_HW == 1
        // Cd x (1 + C) from (add, Cd, C): Cs' x Cd + Cd x C with Cs' = 1; C is As1 here, Ad or the constant.
        rgb = vec3(255.0 * SOURCE_FACTOR_SCALE);
        float blend_alpha = PS_BLEND_C == 2 ? TA_MaxDepth_Af.w : as / 128.0;
    #elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 2
        // Cd x C with C up to 2 from (add, Cd, As1 or the constant): Cs' x Cd + Cd x As1 with As1 = min(C, 1) and
        // Cs' = C - As1.
        float c_factor = PS_BLEND_C == 2 ? TA_MaxDepth_Af.w : as / 128.0;
        float blend_alpha = min(c_factor, 1.0);
        rgb = vec3(255.0 * SOURCE_FACTOR_SCALE * (c_factor - blend_alpha));
    #elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 3
        // Cs x Ad against a target alpha stored as Ad / 255 (not corrected) from (op, Ad, ...): Cs' = Cs x 255 / 128
        // makes Cs' x Ad / 255 the GS's Cs x Ad / 128.
        rgb = rgb * (255.0 / 128.0);
        float blend_alpha = as / 128.0;
    // The first pass of a two-pass blend whose second pass (add, Cd, one) with a source of one doubles it, so that
    // each first pass gives half the GS result:
    #elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 4
        // Cd x (1 - Ad) against an uncorrected Ad / 255, from (subtract, Cd, Ad): Cs' = 1/2 gives Cd / 2 - Cd x Ad / 255.
        rgb = vec3(127.5);
        float blend_alpha = as / 128.0;
    #elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 5
        // (Cs - Cd) x C + Cd = Cs x C - Cd x (C - 1) with C above one, from (subtract, one, As1): Cs' = Cs x C / 2,
        // As1 = (C - 1) / 2.
        float c_factor = PS_BLEND_C == 2 ? TA_MaxDepth_Af.w : as / 128.0;
        rgb = rgb * c_factor * 0.5;
        float blend_alpha = (c_factor - 1.0) * 0.5;
    #elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 6
        // (Cd - Cs) x C + Cs = Cd x C - Cs x (C - 1) with C above one, from (reverse subtract, one, As1):
        // Cs' = Cs x (C - 1) / 2, As1 = C / 2.
        float c_factor = PS_BLEND_C == 2 ? TA_MaxDepth_Af.w : as / 128.0;
        rgb = rgb * (c_factor - 1.0) * 0.5;
        float blend_alpha = c_factor * 0.5;
    #elif PS_BLEND_HW == 1 || PS_BLEND_HW == 3
        float blend_alpha = as / 128.0;
    #else
        float blend_alpha = as / 128.0;
    #endif
    #if PS_BLEND_MIX != 0
        // The mixed blend: the shader's source is (A - B) x C + D over inputs that are Cs or zero (the renderer
        // moves every Cd term to the fixed function), and the fixed function adds the row's destination term:
        // (Cs, 0, 0) gives Cs x C, (Cs, 0, Cs) Cs x (1 + C), (0, Cs, Cs) Cs x (1 - C); o_col1 carries C.
        // BLEND_HW 1, (Cs - Cd) x C + Cd with C above one, from (subtract, one, Cs1): Cs x C - Cd x (C - 1), so o_col1
        // carries C - 1 (exact while Cs x C stays within 255, where the source saturates).
        // BLEND_HW 2, (Cd - Cs) x C + Cd = Cd x (1 + C) - Cs x C, from (reverse subtract, one, one): Cd - Cs x C is
        // the nearest the fixed function gives without the target; it lacks Cd x C.
        float mix_factor = PS_BLEND_C == 2 ? TA_MaxDepth_Af.w : as / 128.0;
        vec3 mix_a = PS_BLEND_A == 0 ? rgb : vec3(0.0);
        vec3 mix_b = PS_BLEND_B == 0 ? rgb : vec3(0.0);
        vec3 mix_d = PS_BLEND_D == 0 ? rgb : vec3(0.0);
        vec3 mix_term = (mix_a - mix_b) * mix_factor;
        rgb = (PS_BLEND_MIX == 2 ? floor(mix_term) : mix_term) + mix_d;
        blend_alpha = PS_BLEND_HW == 1 ? mix_factor - 1.0 : mix_factor;
    #endif
    #if PS_ROUND_INV != 0
        rgb = ceil(rgb);
    #endif

    // Dithering before the 16-bit truncation.
    #if PS_DITHER != 0
        ivec2 fpos = ivec2(gl_FragCoord.xy);
        #if PS_DITHER == 2
            // The matrix over the GS's own pixels: the target's pixels divided by its scale.
            fpos = ivec2(gl_FragCoord.xy / ScaleFactor.z);
        #endif
        float dither = DitherMatrix[fpos.y & 3][fpos.x & 3];
        #if PS_DITHER_ADJUST != 0
            dither *= max(blend_alpha, 0.0);
        #endif
        #if PS_COLCLIP != 0 && PS_COLCLIP_HW == 0
            // COLCLAMP off: the dithered channel wraps.
            rgb = vec3(ivec3(rgb + dither) & 0xFF);
        #else
            rgb = clamp(rgb + dither, 0.0, 255.0);
        #endif
    #endif

    float alpha = as;
    #if PS_FBA != 0
        alpha = float(uint(alpha) | 0x80u);
    #endif
    #if PS_DST_FMT == FMT_16
        // 5:5:5:1: the alpha bit is 1.0 (128) or 0.
        rgb = vec3(uvec3(rgb) & 0xF8u);
        alpha = alpha >= 128.0 ? 128.0 : 0.0;
    #endif

    // Alpha-test failures that keep part of the pixel.
    bool keep_rgb = false, keep_alpha = false;
    #if PS_AFAIL == 2
        keep_rgb = !atst_pass;
        keep_alpha = !atst_pass;
    #elif PS_AFAIL == 3 || PS_AFAIL == 5
        keep_alpha = !atst_pass;
    #endif
    #if PS_AFAIL == 1 || PS_AFAIL == 5
        if (!atst_pass)
            z = read_depth();
    #endif
    #if PS_DST_FMT == FMT_24
        keep_alpha = true;
    #endif

    vec4 result = vec4(rgb, alpha);
    #if PS_FBMASK != 0
        uvec4 mask = FbMask;
        result = vec4((uvec4(result) & ~mask) | (uvec4(cd) & mask));
    #endif
    #if NEEDS_RT
        if (keep_rgb) result.rgb = cd.rgb;
        if (keep_alpha) result.a = cd.a;
    #endif
    #if PS_DATE >= 5 && PS_SHUFFLE != 0 && PS_WRITE_RG != 0
        if (rg_fails) result.rg = cd.rg;
        if (ba_fails) result.ba = cd.ba;
    #endif

    // Over 255 as the product with the nearest float to 1/255, which is what an optimising compiler makes of the
    // division: an unoptimised compile gives the same outputs.
    #if PS_RTA_CORRECTION != 0
        vec4 out_color = vec4(result.rgb * (1.0 / 255.0), result.a / 128.0);
    #else
        vec4 out_color = result * (1.0 / 255.0);
    #endif
    #if PS_COLCLIP_HW != 0
        out_color.rgb = result.rgb / 65535.0;
    #endif
    #if PS_SHUFFLE == 0 && PS_DST_FMT != FMT_16
        out_color.a = min(out_color.a, PS_RTA_CORRECTION != 0 ? 1.0 : 255.0);
    #endif

    #if PS_DATE == 1 || PS_DATE == 2
        // The primitive-id image: the id of the first primitive after which the alpha fails DATM.
        #if PS_DATE == 1
            bool fails_after = as >= 128.0;
        #else
            bool fails_after = as < 128.0;
        #endif
        if (!fails_after)
            discard;
        out_color = vec4(float(gl_PrimitiveID));
    #endif

    #if PS_ROV_COLOR != 0
        beginInvocationInterlockARB();
        imageStore(RovColor, ivec2(gl_FragCoord.xy), out_color);
        #if PS_ROV_DEPTH == 1
            imageStore(RovDepth, ivec2(gl_FragCoord.xy), vec4(z));
        #endif
        endInvocationInterlockARB();
    #elif PS_ROV_DEPTH == 1
        beginInvocationInterlockARB();
        imageStore(RovDepth, ivec2(gl_FragCoord.xy), vec4(z));
        endInvocationInterlockARB();
    #endif

    #if PS_ROV_COLOR == 0 && PS_NO_COLOR == 0
        o_col0 = out_color;
        #if PS_NO_COLOR1 == 0
            #if PS_AFAIL == 4
                // The colour factor as always; the alpha factor 1 where the test passes, 0 where only RGB is
                // written.
                o_col1 = vec4(vec3(blend_alpha), atst_pass ? 1.0 : 0.0);
            #else
                o_col1 = vec4(blend_alpha);
            #endif
        #endif
    #endif

    #if PS_ZCLAMP != 0 || PS_ZFLOOR != 0 || PS_AFAIL == 1 || PS_AFAIL == 5 || PS_AA1 == 3
        gl_FragDepth = z;
    #endif
}

#endif  // FRAGMENT_SHADER
