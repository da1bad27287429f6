// The circuit merge: the first circuit blended over what the destination holds, by its own alpha (MMOD 0, 0x80
// standing for 1) or the fixed ALP of the background colour (MMOD 1); the same meanings as the Vulkan device's
// merge shaders. The Direct3D 12 device (DX12) binds the same registers (b0, t0, s0).

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

// The Vulkan device pushes the background colour alone.
#if defined(VULKAN)
struct MergeConstants
{
	float4 BackgroundColor_;
};
[[vk::push_constant]] ConstantBuffer<MergeConstants> merge_constants_;
#define BackgroundColor merge_constants_.BackgroundColor_
#else
cbuffer MergeConstants : register(b0)
{
	float4 BackgroundColor;  // its alpha is ALP / 255
	uint EMODA;
	uint EMODC;
	uint2 Padding;
};
#endif

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

float4 ps_main0(VS_OUTPUT input) : SV_Target0
{
	float4 c = Texture.Sample(TextureSampler, input.t);
	return float4(c.rgb, min(c.a * (255.0 / 128.0), 1.0));
}

float4 ps_main1(VS_OUTPUT input) : SV_Target0
{
	return float4(Texture.Sample(TextureSampler, input.t).rgb, BackgroundColor.a);
}
