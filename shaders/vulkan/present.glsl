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

#endif
