// The UI overlay: vertex colour times the texture, positions in display pixels taken into clip space by the
// projection at b0. The Direct3D 12 device (DX12) binds the same registers (b0, t0, s0); the Vulkan device
// (VULKAN) pushes the scale and translation into its own clip space (y down) alone, from which the matrix is
// built, y negated into this shader's clip space (y up).

#if defined(VULKAN)
struct ImGuiConstants
{
	float2 scale;
	float2 translate;
};
[[vk::push_constant]] ConstantBuffer<ImGuiConstants> imgui_constants_;
#define ProjectionMatrix float4x4(imgui_constants_.scale.x, 0.0, 0.0, imgui_constants_.translate.x, \
	0.0, -imgui_constants_.scale.y, 0.0, -imgui_constants_.translate.y, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)
#else
cbuffer Projection : register(b0)
{
	float4x4 ProjectionMatrix;
};
#endif

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

struct VS_INPUT
{
	float2 p : POSITION;
	float2 t : TEXCOORD0;
	float4 c : COLOR;
};

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
	float4 c : COLOR;
};

VS_OUTPUT vs_main(VS_INPUT input)
{
	VS_OUTPUT output;
	output.p = mul(ProjectionMatrix, float4(input.p, 0.0, 1.0));
	output.t = input.t;
	output.c = input.c;
	return output;
}

float4 ps_main(VS_OUTPUT input) : SV_Target0
{
	return input.c * Texture.Sample(TextureSampler, input.t);
}
