// The UI overlay: vertex colour times the texture, positions in display pixels taken into clip space by the
// projection at b0. The Direct3D 12 device (DX12) binds the same registers (b0, t0, s0).

cbuffer Projection : register(b0)
{
	float4x4 ProjectionMatrix;
};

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
