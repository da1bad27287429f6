// Luma edge anti-aliasing of this renderer: a pixel whose cross of four neighbours shows a luma contrast above
// the threshold is blended towards the neighbour across the edge, by at most one half and by how far its own
// luma stands from the cross's mean. Only the pixels next to an edge change, a flat image stays as it is, and
// every result lies between the colours of the two sides. The Vulkan device compiles it with FXAA_GLSL_VK.

#if defined(FXAA_GLSL_VK) && FXAA_GLSL_VK

layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 o_col;
layout(set = 0, binding = 0) uniform sampler2D samp0;

// Contrast below max(kEdgeMinimum, kEdgeShare x the brightest luma) is no edge.
const float kEdgeShare = 0.125;
const float kEdgeMinimum = 1.0 / 32.0;
const float kMaxBlend = 0.5;

float fxaa_luma(vec4 c)
{
    return dot(c.rgb, vec3(0.299, 0.587, 0.114));
}

void ps_main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    ivec2 top = textureSize(samp0, 0) - 1;
    vec4 c = texelFetch(samp0, clamp(p, ivec2(0), top), 0);
    vec4 n = texelFetch(samp0, clamp(p + ivec2(0, -1), ivec2(0), top), 0);
    vec4 s = texelFetch(samp0, clamp(p + ivec2(0, 1), ivec2(0), top), 0);
    vec4 w = texelFetch(samp0, clamp(p + ivec2(-1, 0), ivec2(0), top), 0);
    vec4 e = texelFetch(samp0, clamp(p + ivec2(1, 0), ivec2(0), top), 0);
    float lc = fxaa_luma(c), ln = fxaa_luma(n), ls = fxaa_luma(s), lw = fxaa_luma(w), le = fxaa_luma(e);
    float lmin = min(lc, min(min(ln, ls), min(lw, le)));
    float lmax = max(lc, max(max(ln, ls), max(lw, le)));
    float contrast = lmax - lmin;
    if (contrast < max(kEdgeMinimum, lmax * kEdgeShare))
    {
        o_col = c;
        return;
    }
    // The edge runs across the direction of the larger second difference; the pixel is blended towards the
    // neighbour on that axis that differs from it most.
    bool acrossRows = abs(ln + ls - 2.0 * lc) >= abs(lw + le - 2.0 * lc);
    vec4 a = acrossRows ? n : w, b = acrossRows ? s : e;
    float la = acrossRows ? ln : lw, lb = acrossRows ? ls : le;
    vec4 other = abs(la - lc) >= abs(lb - lc) ? a : b;
    float mean = (ln + ls + lw + le) * 0.25;
    float amount = kMaxBlend * clamp(abs(mean - lc) / contrast, 0.0, 1.0);
    o_col = mix(c, other, amount);
}

#endif
