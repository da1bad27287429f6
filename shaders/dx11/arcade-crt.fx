// The CRT look of the cabinet presets, a variant of the plain present compiled with seven integer parameters:
// CRT_WARP_X and CRT_WARP_Y bend the picture like a curved tube (thousandths of the distance squared from the
// centre); CRT_GLOW adds a soft halo of the neighbouring texels (percent of a quarter); CRT_BLEED pulls red from
// the left and blue from the right (thousandths of the width); CRT_SCANLINES dims odd rows (percent of 30 %);
// CRT_MASK dims two channels of each pixel's phosphor triad (percent of 20 %); CRT_VIGNETTE darkens towards the
// corners (percent of half the distance squared). Deterministic: the time is not read. Outside the bent
// picture is black. The Direct3D 12 device (DX12) binds the same registers (b0, t0, s0).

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

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

// The present block, which the Vulkan device pushes.
#if defined(VULKAN)
struct PresentConstants
{
	float4 SourceRect_;
	float4 TargetRect_;
	float2 SourceSize_;
	float2 TargetSize_;
	float2 TargetResolution_;
	float2 RcpTargetResolution_;
	float2 SourceResolution_;
	float2 RcpSourceResolution_;
	float4 Time_;
};
[[vk::push_constant]] ConstantBuffer<PresentConstants> present_constants_;
#define SourceRect present_constants_.SourceRect_
#define TargetRect present_constants_.TargetRect_
#define SourceSize present_constants_.SourceSize_
#define TargetSize present_constants_.TargetSize_
#define TargetResolution present_constants_.TargetResolution_
#define RcpTargetResolution present_constants_.RcpTargetResolution_
#define SourceResolution present_constants_.SourceResolution_
#define RcpSourceResolution present_constants_.RcpSourceResolution_
#define Time present_constants_.Time_
#else
cbuffer PresentConstants : register(b0)
{
	float4 SourceRect;
	float4 TargetRect;
	float2 SourceSize;
	float2 TargetSize;
	float2 TargetResolution;
	float2 RcpTargetResolution;
	float2 SourceResolution;
	float2 RcpSourceResolution;
	float4 Time;
};
#endif

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

#define SAMPLE(uv) Texture.Sample(TextureSampler, (uv))

float4 ps_arcade_crt(VS_OUTPUT input) : SV_Target0
{
	uint2 p = uint2(input.p.xy);
	// Where the pixel lies in the picture (0..1 over the source rectangle), bent outwards from the centre.
	float2 extent = SourceRect.zw - SourceRect.xy;
	float2 q = (input.t - SourceRect.xy) / extent;
	float2 c = q * 2.0 - 1.0;
	float2 bend = float2(float(CRT_WARP_X), float(CRT_WARP_Y)) * 0.001;
	c = c * (1.0 + bend * float2(c.y * c.y, c.x * c.x));
	q = c * 0.5 + 0.5;
	float2 uv = SourceRect.xy + q * extent;

	float2 dx = float2(RcpSourceResolution.x, 0.0);
	float2 dy = float2(0.0, RcpSourceResolution.y);
	float4 centre = SAMPLE(uv);
	float3 rgb = centre.rgb;
	float bleed = float(CRT_BLEED) * 0.001 * extent.x;
	rgb.r = lerp(rgb.r, SAMPLE(uv - float2(bleed, 0.0)).r, 0.5 * saturate(float(CRT_BLEED) * 0.01));
	rgb.b = lerp(rgb.b, SAMPLE(uv + float2(bleed, 0.0)).b, 0.5 * saturate(float(CRT_BLEED) * 0.01));
	float3 halo = (SAMPLE(uv - dx).rgb + SAMPLE(uv + dx).rgb + SAMPLE(uv - dy).rgb + SAMPLE(uv + dy).rgb) * 0.25;
	rgb = rgb + halo * (float(CRT_GLOW) * 0.0025);

	rgb = rgb * (1.0 - float(CRT_SCANLINES) * 0.003 * float(p.y & 1));
	uint phase = p.x % uint(3);
	float dim = 1.0 - float(CRT_MASK) * 0.002;
	float3 mask = float3(dim, dim, dim);
	if (phase == 0)
		mask.r = 1.0;
	else if (phase == 1)
		mask.g = 1.0;
	else
		mask.b = 1.0;
	rgb = rgb * mask;
	rgb = rgb * saturate(1.0 - dot(c, c) * (float(CRT_VIGNETTE) * 0.005));

	float inside = 1.0;
	if (min(q.x, q.y) < 0.0)
		inside = 0.0;
	if (max(q.x, q.y) > 1.0)
		inside = 0.0;
	return float4(saturate(rgb) * inside, 1.0);
}
