// The deinterlace shaders; the same meanings as the Vulkan device's. Constants: c0 (the field, or for the
// adaptive pair the history index), 1/h, h and the motion threshold, h the height of the destination. The
// weave rejects the rows of the other field with discard, which some HLSL compilers lack: the device compiles
// each entry alone ("__<entry>__" defined) and then leaves that one out. The Direct3D 12 device (DX12) binds the same registers (b0, t0, s0).

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

// The Vulkan device pushes these constants.
#if defined(VULKAN)
struct InterlaceConstants
{
	float4 ZrH_;
};
[[vk::push_constant]] ConstantBuffer<InterlaceConstants> interlace_constants_;
#define ZrH interlace_constants_.ZrH_
#else
cbuffer InterlaceConstants : register(b0)
{
	float4 ZrH;  // c0, 1/h, h, motion threshold
};
#endif

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

// Weave: only the rows of the current field are written.
#ifdef __ps_main0__
float4 ps_main0(VS_OUTPUT input) : SV_Target0
{
	if (((int(input.p.y) ^ int(ZrH.x)) & 1) != 0)
		discard;
	return Texture.Sample(TextureSampler, input.t);
}
#endif

// Bob: the field stretched over the frame, as the destination rectangle places it.
float4 ps_main1(VS_OUTPUT input) : SV_Target0
{
	return Texture.Sample(TextureSampler, input.t);
}

// Blend: the mean of a row and the one below it.
float4 ps_main2(VS_OUTPUT input) : SV_Target0
{
	return (Texture.Sample(TextureSampler, input.t) + Texture.Sample(TextureSampler, input.t + float2(0.0, ZrH.y))) * 0.5;
}

// The adaptive mode's history: the frame copied into its half of the history.
float4 ps_main3(VS_OUTPUT input) : SV_Target0
{
	return Texture.Sample(TextureSampler, input.t);
}

// Adaptive: the history holds the current frame in one half (the lower one for c0 2 and 3) and the previous one
// in the other. Rows of the current field (c0's low bit) come from the current frame; a missing row comes from
// the previous frame where that differs from the mean of the rows above and below by less than the threshold
// (nothing moved), else it is that mean. Each load takes its column from the position itself: in the
// Direct3D 12 device's build of this shader, a column held in a local gave the right texel in the first load only.
float4 ps_main4(VS_OUTPUT input) : SV_Target0
{
	int h = int(ZrH.z);
	int y = int(input.p.y);
	int index = int(ZrH.x);
	int current = 0;
	if (index >= 2)
		current = h;
	int previous = h - current;
	float4 here = Texture.Load(int3(int(input.p.x), current + y, 0));
	float4 above = Texture.Load(int3(int(input.p.x), current + max(y - 1, 0), 0));
	float4 below = Texture.Load(int3(int(input.p.x), current + min(y + 1, h - 1), 0));
	float4 mean = (above + below) * 0.5;
	float4 before = Texture.Load(int3(int(input.p.x), previous + y, 0));
	float4 difference = abs(before - mean);
	float4 result = mean;
	if (max(max(difference.r, difference.g), difference.b) < ZrH.w)
		result = before;
	if (((y ^ index) & 1) == 0)
		result = here;
	return result;
}
