// The CRT look of the cabinet presets, a variant of the plain present compiled with seven integer parameters:
// CRT_WARP_X and CRT_WARP_Y bend the picture like a curved tube (thousandths of the distance squared from the
// centre); CRT_GLOW adds a soft halo of the neighbouring texels (percent of a quarter); CRT_BLEED pulls red from
// the left and blue from the right (thousandths of the width); CRT_SCANLINES dims odd rows (percent of 30 %);
// CRT_MASK dims two channels of each pixel's phosphor triad (percent of 20 %); CRT_VIGNETTE darkens towards the
// corners (percent of half the distance squared). Deterministic: the time is not read. Outside the bent
// picture is black. The same look as shaders/dx11/arcade-crt.fx, with the present's vertex stage and its
// 96-byte block of constants.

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
