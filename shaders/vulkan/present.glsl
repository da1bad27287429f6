// The present shaders: the output image into the swap chain's image (or a texture), plain, supersampled, or with
// one of five CRT-like filters of this renderer's own. Every one is deterministic: the time parameter is not
// read. Colours are UNORM.

#ifdef VERTEX_SHADER

layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec2 a_tex;
layout(location = 0) out vec2 v_tex;

void main()
{
    // Positions have y up the target (1 at its top row); Vulkan's clip space has y down it.
    gl_Position = vec4(a_pos.x, -a_pos.y, a_pos.z, a_pos.w);
    v_tex = a_tex;
}

#endif

#ifdef FRAGMENT_SHADER

layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 o_col;
layout(set = 0, binding = 0) uniform sampler2D samp0;

// The 96-byte block of a present.
layout(push_constant) uniform PresentConstants
{
    vec4 source_rect;               // normalised
    vec4 target_rect;               // pixels
    vec2 source_size;               // the source rectangle in texels
    vec2 target_size;               // the target rectangle in pixels
    vec2 target_resolution;         // the whole target
    vec2 rcp_target_resolution;
    vec2 source_resolution;         // the whole source texture
    vec2 rcp_source_resolution;
    vec4 time;
} pc;

// The source's normalised extent of one target pixel.
vec2 target_pixel_in_source()
{
    return (pc.source_rect.zw - pc.source_rect.xy) / pc.target_size;
}

ivec2 target_pixel()
{
    return ivec2(gl_FragCoord.xy);
}

#ifdef ps_copy
void ps_copy()
{
    o_col = texture(samp0, v_tex);
}
#endif

// Rows alternate full and dimmed, as the gaps between the beam's lines.
#ifdef ps_filter_scanlines
void ps_filter_scanlines()
{
    vec4 c = texture(samp0, v_tex);
    float row = (target_pixel().y & 1) == 0 ? 1.0 : 0.75;
    o_col = vec4(c.rgb * row, c.a);
}
#endif

// Every third diagonal of the target dimmed.
#ifdef ps_filter_diagonal
void ps_filter_diagonal()
{
    vec4 c = texture(samp0, v_tex);
    ivec2 p = target_pixel();
    float line = (p.x + p.y) % 3 == 0 ? 0.7 : 1.0;
    o_col = vec4(c.rgb * line, c.a);
}
#endif

// A triad of phosphors: each pixel lights one channel fully and dims the other two, the triads shifted on odd
// rows.
#ifdef ps_filter_triangular
void ps_filter_triangular()
{
    vec4 c = texture(samp0, v_tex);
    ivec2 p = target_pixel();
    int phase = (p.x + (p.y & 1) * 2) % 3;
    vec3 mask = vec3(0.75);
    mask[phase] = 1.0;
    o_col = vec4(c.rgb * mask, c.a);
}
#endif

// A soft horizontal beam (weights 1/4, 1/2, 1/4 over neighbouring texels) with dimmed odd rows.
#ifdef ps_filter_complex
void ps_filter_complex()
{
    vec2 dx = vec2(pc.rcp_source_resolution.x, 0.0);
    vec4 c = texture(samp0, v_tex) * 0.5 + (texture(samp0, v_tex - dx) + texture(samp0, v_tex + dx)) * 0.25;
    float row = (target_pixel().y & 1) == 0 ? 1.0 : 0.8;
    o_col = vec4(c.rgb * row, c.a);
}
#endif

// A shadow mask that lifts one channel and dims the others, over dimmed odd rows, clamped.
#ifdef ps_filter_lottes
void ps_filter_lottes()
{
    vec4 c = texture(samp0, v_tex);
    ivec2 p = target_pixel();
    vec3 mask = vec3(0.85);
    mask[p.x % 3] = 1.25;
    float row = (p.y & 1) == 0 ? 1.0 : 0.8;
    o_col = vec4(clamp(c.rgb * mask * row, 0.0, 1.0), c.a);
}
#endif

// The mean of four samples on a rotated grid (+-1/8, +-3/8 of a target pixel).
#ifdef ps_4x_rgss
void ps_4x_rgss()
{
    vec2 d = target_pixel_in_source();
    vec4 sum = texture(samp0, v_tex + d * vec2(0.125, 0.375));
    sum += texture(samp0, v_tex + d * vec2(0.375, -0.125));
    sum += texture(samp0, v_tex + d * vec2(-0.125, -0.375));
    sum += texture(samp0, v_tex + d * vec2(-0.375, 0.125));
    o_col = sum * 0.25;
}
#endif

// The mean of the source over the area of the target pixel, each texel weighted by how much of it the area
// covers (up to 16 texels each way).
#ifdef ps_automagical_supersampling
void ps_automagical_supersampling()
{
    const int kMaxTexels = 16;
    vec2 size = vec2(textureSize(samp0, 0));
    vec2 centre = v_tex * size;
    vec2 half_extent = 0.5 * target_pixel_in_source() * size;
    vec2 lo = centre - half_extent, hi = centre + half_extent;
    ivec2 first = ivec2(floor(lo));
    ivec2 top = ivec2(size) - 1;
    vec4 sum = vec4(0.0);
    float total = 0.0;
    for (int j = 0; j < kMaxTexels; j++)
    {
        int y = first.y + j;
        float wy = min(hi.y, float(y + 1)) - max(lo.y, float(y));
        if (wy <= 0.0)
            break;
        for (int i = 0; i < kMaxTexels; i++)
        {
            int x = first.x + i;
            float wx = min(hi.x, float(x + 1)) - max(lo.x, float(x));
            if (wx <= 0.0)
                break;
            sum += texelFetch(samp0, clamp(ivec2(x, y), ivec2(0), top), 0) * (wx * wy);
            total += wx * wy;
        }
    }
    o_col = total > 0.0 ? sum / total : texture(samp0, v_tex);
}
#endif

// The CRT look of the cabinet presets, compiled with seven integer parameters (0 when not given): CRT_WARP_X and
// CRT_WARP_Y bend the picture like a curved tube (thousandths of the distance squared from the centre); CRT_GLOW
// adds a soft halo of the neighbouring texels (percent of a quarter); CRT_BLEED pulls red from the left and blue
// from the right (thousandths of the width); CRT_SCANLINES dims odd rows (percent of 30 %); CRT_MASK dims two
// channels of each pixel's phosphor triad (percent of 20 %); CRT_VIGNETTE darkens towards the corners (percent of
// half the distance squared). Outside the bent picture is black. The same look as shaders/dx11/arcade-crt.fx.
#ifdef ps_arcade_crt
#ifndef CRT_WARP_X
#define CRT_WARP_X 0
#endif
#ifndef CRT_WARP_Y
#define CRT_WARP_Y 0
#endif
#ifndef CRT_GLOW
#define CRT_GLOW 0
#endif
#ifndef CRT_BLEED
#define CRT_BLEED 0
#endif
#ifndef CRT_SCANLINES
#define CRT_SCANLINES 0
#endif
#ifndef CRT_MASK
#define CRT_MASK 0
#endif
#ifndef CRT_VIGNETTE
#define CRT_VIGNETTE 0
#endif

void ps_arcade_crt()
{
    uvec2 p = uvec2(gl_FragCoord.xy);
    // Where the pixel lies in the picture (0..1 over the source rectangle), bent outwards from the centre.
    vec2 extent = pc.source_rect.zw - pc.source_rect.xy;
    vec2 q = (v_tex - pc.source_rect.xy) / extent;
    vec2 c = q * 2.0 - 1.0;
    vec2 bend = vec2(float(CRT_WARP_X), float(CRT_WARP_Y)) * 0.001;
    c = c * (1.0 + bend * vec2(c.y * c.y, c.x * c.x));
    q = c * 0.5 + 0.5;
    vec2 uv = pc.source_rect.xy + q * extent;

    vec2 dx = vec2(pc.rcp_source_resolution.x, 0.0);
    vec2 dy = vec2(0.0, pc.rcp_source_resolution.y);
    vec3 rgb = texture(samp0, uv).rgb;
    float bleed = float(CRT_BLEED) * 0.001 * extent.x;
    float bleedMix = 0.5 * clamp(float(CRT_BLEED) * 0.01, 0.0, 1.0);
    rgb.r = mix(rgb.r, texture(samp0, uv - vec2(bleed, 0.0)).r, bleedMix);
    rgb.b = mix(rgb.b, texture(samp0, uv + vec2(bleed, 0.0)).b, bleedMix);
    vec3 halo = (texture(samp0, uv - dx).rgb + texture(samp0, uv + dx).rgb + texture(samp0, uv - dy).rgb +
                 texture(samp0, uv + dy).rgb) * 0.25;
    rgb = rgb + halo * (float(CRT_GLOW) * 0.0025);

    rgb = rgb * (1.0 - float(CRT_SCANLINES) * 0.003 * float(p.y & 1u));
    uint phase = p.x % 3u;
    float dim = 1.0 - float(CRT_MASK) * 0.002;
    vec3 mask = vec3(dim);
    if (phase == 0u)
        mask.r = 1.0;
    else if (phase == 1u)
        mask.g = 1.0;
    else
        mask.b = 1.0;
    rgb = rgb * mask;
    rgb = rgb * clamp(1.0 - dot(c, c) * (float(CRT_VIGNETTE) * 0.005), 0.0, 1.0);

    float inside = (min(q.x, q.y) < 0.0 || max(q.x, q.y) > 1.0) ? 0.0 : 1.0;
    o_col = vec4(clamp(rgb, 0.0, 1.0) * inside, 1.0);
}
#endif

#endif
