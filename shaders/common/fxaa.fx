// Luma edge anti-aliasing of this renderer: a pixel whose cross of four neighbours shows a luma contrast above
// the threshold is blended towards the neighbour across the edge, by at most one half and by how far its own
// luma stands from the cross's mean. Only the pixels next to an edge change, a flat image stays as it is, and
// every result lies between the colours of the two sides. The Vulkan device compiles it with FXAA_GLSL_VK, the
// Direct3D devices with FXAA_HLSL (entry "main"; texture t0, sampler s0).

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

#if defined(FXAA_HLSL) && FXAA_HLSL

// In the HLSL every compiler of the device accepts: no functions but the entry, no ternaries, no early exits.
Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

struct FXAA_INPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

#define FXAA_LUMA(c) dot((c).rgb, float3(0.299, 0.587, 0.114))
// A full-screen source of the destination's size: the sample at the pixel's centre is its texel, and the
// clamping sampler keeps the neighbours of the edge texels inside.
#define FXAA_TEXEL(d) Texture.Sample(TextureSampler, input.t, d)

float4 main(FXAA_INPUT input) : SV_Target0
{
	float4 c = FXAA_TEXEL(int2(0, 0));
	float4 n = FXAA_TEXEL(int2(0, -1));
	float4 s = FXAA_TEXEL(int2(0, 1));
	float4 w = FXAA_TEXEL(int2(-1, 0));
	float4 e = FXAA_TEXEL(int2(1, 0));
	float lc = FXAA_LUMA(c);
	float ln = FXAA_LUMA(n);
	float ls = FXAA_LUMA(s);
	float lw = FXAA_LUMA(w);
	float le = FXAA_LUMA(e);
	float lmin = min(lc, min(min(ln, ls), min(lw, le)));
	float lmax = max(lc, max(max(ln, ls), max(lw, le)));
	float contrast = lmax - lmin;
	// The edge runs across the direction of the larger second difference; the pixel is blended towards the
	// neighbour on that axis that differs from it most.
	float4 a = w;
	float4 b = e;
	float la = lw;
	float lb = le;
	if (abs(ln + ls - 2.0 * lc) >= abs(lw + le - 2.0 * lc))
	{
		a = n;
		b = s;
		la = ln;
		lb = ls;
	}
	float4 other = b;
	if (abs(la - lc) >= abs(lb - lc))
		other = a;
	float mean = (ln + ls + lw + le) * 0.25;
	float amount = 0.5 * saturate(abs(mean - lc) / max(contrast, 1.0 / 65536.0));
	// Contrast below max(1/32, 1/8 of the brightest luma) is no edge.
	if (contrast < max(1.0 / 32.0, lmax * 0.125))
		amount = 0.0;
	return lerp(c, other, amount);
}

#endif
