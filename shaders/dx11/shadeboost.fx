// Shade boost: brightness b, contrast c, saturation s and gamma g (the option bytes x 0.02, so 50 is neutral).
// y = c (x b - 0.5) + 0.5, then the saturation mixes it with its luma, then the gamma; the same meaning as the
// Vulkan device's shade boost. The Direct3D 12 device (DX12) binds the same registers (b0, t0, s0).

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

// The Vulkan device pushes these constants.
#if defined(VULKAN)
struct ShadeBoostConstants
{
	float4 Factors_;
};
[[vk::push_constant]] ConstantBuffer<ShadeBoostConstants> shade_boost_constants_;
#define Factors shade_boost_constants_.Factors_
#else
cbuffer ShadeBoostConstants : register(b0)
{
	float4 Factors;  // brightness, contrast, saturation, gamma
};
#endif

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

float4 ps_main(VS_OUTPUT input) : SV_Target0
{
	float4 c = Texture.Sample(TextureSampler, input.t);
	float3 y = Factors.y * (c.rgb * Factors.x - 0.5) + 0.5;
	float luma = dot(y, float3(0.299, 0.587, 0.114));
	float3 saturated = saturate(lerp(float3(luma, luma, luma), y, Factors.z));
	float g = 1.0 / Factors.w;
	return float4(pow(saturated, float3(g, g, g)), c.a);
}
