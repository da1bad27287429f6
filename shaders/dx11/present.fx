// The present shaders: the output image into the back buffer (or a texture), plain, supersampled, or with one of
// five CRT-like filters of this renderer's own; the same meanings as the Vulkan device's present shaders. Every
// one is deterministic: the time is not read. Written for the HLSL that every compiler of the device accepts:
// no functions but the entries, no loops, no ternaries, no early returns, and remainders of unsigned values
// only (Wine's compiler fails on a signed one). The Direct3D 12 device (DX12) binds
// the same registers: the constants at b0 (its root constants), the texture at t0, the sampler at s0.

struct VS_INPUT
{
	float4 p : POSITION;
	float2 t : TEXCOORD0;
#if !defined(VULKAN)
	float4 c : COLOR;  // the Vulkan device's quad has none
#endif
};

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

// The 96-byte block of a present, which the Vulkan device pushes.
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
	float4 SourceRect;  // normalised
	float4 TargetRect;  // pixels
	float2 SourceSize;  // the source rectangle in texels
	float2 TargetSize;  // the target rectangle in pixels
	float2 TargetResolution;
	float2 RcpTargetResolution;
	float2 SourceResolution;  // the whole source texture
	float2 RcpSourceResolution;
	float4 Time;
};
#endif

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

VS_OUTPUT vs_main(VS_INPUT input)
{
	VS_OUTPUT output;
	output.p = input.p;
	output.t = input.t;
	return output;
}

#define SAMPLE(uv) Texture.Sample(TextureSampler, (uv))
// The source's normalised extent of one target pixel.
#define TARGET_PIXEL_IN_SOURCE ((SourceRect.zw - SourceRect.xy) / TargetSize)

float4 ps_copy(VS_OUTPUT input) : SV_Target0
{
	return SAMPLE(input.t);
}

// Rows alternate full and dimmed, as the gaps between the beam's lines.
float4 ps_filter_scanlines(VS_OUTPUT input) : SV_Target0
{
	int2 p = int2(input.p.xy);
	float4 c = SAMPLE(input.t);
	float row = 1.0 - 0.25 * float(p.y & 1);
	return float4(c.rgb * row, c.a);
}

// Every third diagonal of the target dimmed.
float4 ps_filter_diagonal(VS_OUTPUT input) : SV_Target0
{
	uint2 p = uint2(input.p.xy);
	float4 c = SAMPLE(input.t);
	float line_ = 1.0;
	if (((p.x + p.y) % uint(3)) == 0)
		line_ = 0.7;
	return float4(c.rgb * line_, c.a);
}

// A triad of phosphors: each pixel lights one channel fully and dims the other two, the triads shifted on odd
// rows.
float4 ps_filter_triangular(VS_OUTPUT input) : SV_Target0
{
	uint2 p = uint2(input.p.xy);
	float4 c = SAMPLE(input.t);
	uint phase = (p.x + (p.y & 1) * 2) % uint(3);
	float3 mask = float3(0.75, 0.75, 0.75);
	if (phase == 0)
		mask.r = 1.0;
	else if (phase == 1)
		mask.g = 1.0;
	else
		mask.b = 1.0;
	return float4(c.rgb * mask, c.a);
}

// A soft horizontal beam (weights 1/4, 1/2, 1/4 over neighbouring texels) with dimmed odd rows.
float4 ps_filter_complex(VS_OUTPUT input) : SV_Target0
{
	int2 p = int2(input.p.xy);
	float2 dx = float2(RcpSourceResolution.x, 0.0);
	float4 c = SAMPLE(input.t) * 0.5 + (SAMPLE(input.t - dx) + SAMPLE(input.t + dx)) * 0.25;
	float row = 1.0 - 0.2 * float(p.y & 1);
	return float4(c.rgb * row, c.a);
}

// A shadow mask that lifts one channel and dims the others, over dimmed odd rows, clamped.
float4 ps_filter_lottes(VS_OUTPUT input) : SV_Target0
{
	uint2 p = uint2(input.p.xy);
	float4 c = SAMPLE(input.t);
	uint phase = p.x % uint(3);
	float3 mask = float3(0.85, 0.85, 0.85);
	if (phase == 0)
		mask.r = 1.25;
	else if (phase == 1)
		mask.g = 1.25;
	else
		mask.b = 1.25;
	float row = 1.0 - 0.2 * float(p.y & 1);
	return float4(saturate(c.rgb * mask * row), c.a);
}

// The mean of four samples on a rotated grid (+-1/8, +-3/8 of a target pixel).
float4 ps_4x_rgss(VS_OUTPUT input) : SV_Target0
{
	float2 d = TARGET_PIXEL_IN_SOURCE;
	float4 sum = SAMPLE(input.t + d * float2(0.125, 0.375));
	sum += SAMPLE(input.t + d * float2(0.375, -0.125));
	sum += SAMPLE(input.t + d * float2(-0.125, -0.375));
	sum += SAMPLE(input.t + d * float2(-0.375, 0.125));
	return sum * 0.25;
}

// The mean of the source over the area of the target pixel, each texel weighted by how much of it the area
// covers (up to 16 texels each way), unrolled: a texel the area does not reach has no weight.
#define AREA_TAP(i, j) \
	w = max(min(hi.x, first.x + (i) + 1.0) - max(lo.x, first.x + (i)), 0.0) * \
	    max(min(hi.y, first.y + (j) + 1.0) - max(lo.y, first.y + (j)), 0.0); \
	sum += Texture.Load(int3(clamp(int2(first) + int2(i, j), int2(0, 0), top), 0)) * w; \
	total += w;
float4 ps_automagical_supersampling(VS_OUTPUT input) : SV_Target0
{
	float2 size = SourceResolution;
	float2 centre = input.t * size;
	float2 halfExtent = 0.5 * TARGET_PIXEL_IN_SOURCE * size;
	float2 lo = centre - halfExtent;
	float2 hi = centre + halfExtent;
	float2 first = floor(lo);
	int2 top = int2(size) - int2(1, 1);
	float4 sum = float4(0.0, 0.0, 0.0, 0.0);
	float total = 0.0;
	float w = 0.0;
	AREA_TAP(0, 0)
	AREA_TAP(1, 0)
	AREA_TAP(2, 0)
	AREA_TAP(3, 0)
	AREA_TAP(4, 0)
	AREA_TAP(5, 0)
	AREA_TAP(6, 0)
	AREA_TAP(7, 0)
	AREA_TAP(8, 0)
	AREA_TAP(9, 0)
	AREA_TAP(10, 0)
	AREA_TAP(11, 0)
	AREA_TAP(12, 0)
	AREA_TAP(13, 0)
	AREA_TAP(14, 0)
	AREA_TAP(15, 0)
	AREA_TAP(0, 1)
	AREA_TAP(1, 1)
	AREA_TAP(2, 1)
	AREA_TAP(3, 1)
	AREA_TAP(4, 1)
	AREA_TAP(5, 1)
	AREA_TAP(6, 1)
	AREA_TAP(7, 1)
	AREA_TAP(8, 1)
	AREA_TAP(9, 1)
	AREA_TAP(10, 1)
	AREA_TAP(11, 1)
	AREA_TAP(12, 1)
	AREA_TAP(13, 1)
	AREA_TAP(14, 1)
	AREA_TAP(15, 1)
	AREA_TAP(0, 2)
	AREA_TAP(1, 2)
	AREA_TAP(2, 2)
	AREA_TAP(3, 2)
	AREA_TAP(4, 2)
	AREA_TAP(5, 2)
	AREA_TAP(6, 2)
	AREA_TAP(7, 2)
	AREA_TAP(8, 2)
	AREA_TAP(9, 2)
	AREA_TAP(10, 2)
	AREA_TAP(11, 2)
	AREA_TAP(12, 2)
	AREA_TAP(13, 2)
	AREA_TAP(14, 2)
	AREA_TAP(15, 2)
	AREA_TAP(0, 3)
	AREA_TAP(1, 3)
	AREA_TAP(2, 3)
	AREA_TAP(3, 3)
	AREA_TAP(4, 3)
	AREA_TAP(5, 3)
	AREA_TAP(6, 3)
	AREA_TAP(7, 3)
	AREA_TAP(8, 3)
	AREA_TAP(9, 3)
	AREA_TAP(10, 3)
	AREA_TAP(11, 3)
	AREA_TAP(12, 3)
	AREA_TAP(13, 3)
	AREA_TAP(14, 3)
	AREA_TAP(15, 3)
	AREA_TAP(0, 4)
	AREA_TAP(1, 4)
	AREA_TAP(2, 4)
	AREA_TAP(3, 4)
	AREA_TAP(4, 4)
	AREA_TAP(5, 4)
	AREA_TAP(6, 4)
	AREA_TAP(7, 4)
	AREA_TAP(8, 4)
	AREA_TAP(9, 4)
	AREA_TAP(10, 4)
	AREA_TAP(11, 4)
	AREA_TAP(12, 4)
	AREA_TAP(13, 4)
	AREA_TAP(14, 4)
	AREA_TAP(15, 4)
	AREA_TAP(0, 5)
	AREA_TAP(1, 5)
	AREA_TAP(2, 5)
	AREA_TAP(3, 5)
	AREA_TAP(4, 5)
	AREA_TAP(5, 5)
	AREA_TAP(6, 5)
	AREA_TAP(7, 5)
	AREA_TAP(8, 5)
	AREA_TAP(9, 5)
	AREA_TAP(10, 5)
	AREA_TAP(11, 5)
	AREA_TAP(12, 5)
	AREA_TAP(13, 5)
	AREA_TAP(14, 5)
	AREA_TAP(15, 5)
	AREA_TAP(0, 6)
	AREA_TAP(1, 6)
	AREA_TAP(2, 6)
	AREA_TAP(3, 6)
	AREA_TAP(4, 6)
	AREA_TAP(5, 6)
	AREA_TAP(6, 6)
	AREA_TAP(7, 6)
	AREA_TAP(8, 6)
	AREA_TAP(9, 6)
	AREA_TAP(10, 6)
	AREA_TAP(11, 6)
	AREA_TAP(12, 6)
	AREA_TAP(13, 6)
	AREA_TAP(14, 6)
	AREA_TAP(15, 6)
	AREA_TAP(0, 7)
	AREA_TAP(1, 7)
	AREA_TAP(2, 7)
	AREA_TAP(3, 7)
	AREA_TAP(4, 7)
	AREA_TAP(5, 7)
	AREA_TAP(6, 7)
	AREA_TAP(7, 7)
	AREA_TAP(8, 7)
	AREA_TAP(9, 7)
	AREA_TAP(10, 7)
	AREA_TAP(11, 7)
	AREA_TAP(12, 7)
	AREA_TAP(13, 7)
	AREA_TAP(14, 7)
	AREA_TAP(15, 7)
	AREA_TAP(0, 8)
	AREA_TAP(1, 8)
	AREA_TAP(2, 8)
	AREA_TAP(3, 8)
	AREA_TAP(4, 8)
	AREA_TAP(5, 8)
	AREA_TAP(6, 8)
	AREA_TAP(7, 8)
	AREA_TAP(8, 8)
	AREA_TAP(9, 8)
	AREA_TAP(10, 8)
	AREA_TAP(11, 8)
	AREA_TAP(12, 8)
	AREA_TAP(13, 8)
	AREA_TAP(14, 8)
	AREA_TAP(15, 8)
	AREA_TAP(0, 9)
	AREA_TAP(1, 9)
	AREA_TAP(2, 9)
	AREA_TAP(3, 9)
	AREA_TAP(4, 9)
	AREA_TAP(5, 9)
	AREA_TAP(6, 9)
	AREA_TAP(7, 9)
	AREA_TAP(8, 9)
	AREA_TAP(9, 9)
	AREA_TAP(10, 9)
	AREA_TAP(11, 9)
	AREA_TAP(12, 9)
	AREA_TAP(13, 9)
	AREA_TAP(14, 9)
	AREA_TAP(15, 9)
	AREA_TAP(0, 10)
	AREA_TAP(1, 10)
	AREA_TAP(2, 10)
	AREA_TAP(3, 10)
	AREA_TAP(4, 10)
	AREA_TAP(5, 10)
	AREA_TAP(6, 10)
	AREA_TAP(7, 10)
	AREA_TAP(8, 10)
	AREA_TAP(9, 10)
	AREA_TAP(10, 10)
	AREA_TAP(11, 10)
	AREA_TAP(12, 10)
	AREA_TAP(13, 10)
	AREA_TAP(14, 10)
	AREA_TAP(15, 10)
	AREA_TAP(0, 11)
	AREA_TAP(1, 11)
	AREA_TAP(2, 11)
	AREA_TAP(3, 11)
	AREA_TAP(4, 11)
	AREA_TAP(5, 11)
	AREA_TAP(6, 11)
	AREA_TAP(7, 11)
	AREA_TAP(8, 11)
	AREA_TAP(9, 11)
	AREA_TAP(10, 11)
	AREA_TAP(11, 11)
	AREA_TAP(12, 11)
	AREA_TAP(13, 11)
	AREA_TAP(14, 11)
	AREA_TAP(15, 11)
	AREA_TAP(0, 12)
	AREA_TAP(1, 12)
	AREA_TAP(2, 12)
	AREA_TAP(3, 12)
	AREA_TAP(4, 12)
	AREA_TAP(5, 12)
	AREA_TAP(6, 12)
	AREA_TAP(7, 12)
	AREA_TAP(8, 12)
	AREA_TAP(9, 12)
	AREA_TAP(10, 12)
	AREA_TAP(11, 12)
	AREA_TAP(12, 12)
	AREA_TAP(13, 12)
	AREA_TAP(14, 12)
	AREA_TAP(15, 12)
	AREA_TAP(0, 13)
	AREA_TAP(1, 13)
	AREA_TAP(2, 13)
	AREA_TAP(3, 13)
	AREA_TAP(4, 13)
	AREA_TAP(5, 13)
	AREA_TAP(6, 13)
	AREA_TAP(7, 13)
	AREA_TAP(8, 13)
	AREA_TAP(9, 13)
	AREA_TAP(10, 13)
	AREA_TAP(11, 13)
	AREA_TAP(12, 13)
	AREA_TAP(13, 13)
	AREA_TAP(14, 13)
	AREA_TAP(15, 13)
	AREA_TAP(0, 14)
	AREA_TAP(1, 14)
	AREA_TAP(2, 14)
	AREA_TAP(3, 14)
	AREA_TAP(4, 14)
	AREA_TAP(5, 14)
	AREA_TAP(6, 14)
	AREA_TAP(7, 14)
	AREA_TAP(8, 14)
	AREA_TAP(9, 14)
	AREA_TAP(10, 14)
	AREA_TAP(11, 14)
	AREA_TAP(12, 14)
	AREA_TAP(13, 14)
	AREA_TAP(14, 14)
	AREA_TAP(15, 14)
	AREA_TAP(0, 15)
	AREA_TAP(1, 15)
	AREA_TAP(2, 15)
	AREA_TAP(3, 15)
	AREA_TAP(4, 15)
	AREA_TAP(5, 15)
	AREA_TAP(6, 15)
	AREA_TAP(7, 15)
	AREA_TAP(8, 15)
	AREA_TAP(9, 15)
	AREA_TAP(10, 15)
	AREA_TAP(11, 15)
	AREA_TAP(12, 15)
	AREA_TAP(13, 15)
	AREA_TAP(14, 15)
	AREA_TAP(15, 15)
	float4 result = SAMPLE(input.t);
	if (total > 0.0)
		result = sum / total;
	return result;
}
