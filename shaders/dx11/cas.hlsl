// Contrast-adaptive sharpening, with scaling unless CAS_SHARPEN_ONLY; the same meaning as the Vulkan device's.
// The 48-byte block: the source extent per output pixel (x, y) and the offset that maps output pixel centres to
// source texels (x, y) as floats; the sharpness (negative) as a float, two halves and the extent times 8; the
// source rectangle's left and top. The device puts the two headers in place of the includes. The Direct3D 12
// device (DX12) binds the same registers (b0, t0, s0).

#ifndef CAS_SHARPEN_ONLY
#define CAS_SHARPEN_ONLY 0
#endif
#define CAS_HLSL 1

#if defined(VULKAN)
struct CasConstants
{
	float4 Const0_;
	float4 Const1_;
	int2 SourceOffset_;
	int2 Padding_;
};
[[vk::push_constant]] ConstantBuffer<CasConstants> cas_constants_;
#define Const0 cas_constants_.Const0_
#define Const1 cas_constants_.Const1_
#define SourceOffset cas_constants_.SourceOffset_
#else
cbuffer CasConstants : register(b0)
{
	float4 Const0;
	float4 Const1;
	int2 SourceOffset;
	int2 Padding;
};
#endif

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

#include "ffx_a.h"
#include "ffx_cas.h"

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

float4 ps_main(VS_OUTPUT input) : SV_Target0
{
#if defined(VULKAN)
	uint width, height;
	Texture.GetDimensions(width, height);
	int2 top = int2(width, height) - int2(1, 1);
#else
	// Wine's compiler cannot read the size (GetDimensions): reads past the edge give zero there.
	int2 top = int2(0x7FFFFFFF, 0x7FFFFFFF);
#endif
	int2 p = int2(input.p.xy);
#if CAS_SHARPEN_ONLY
	int2 centre = p + SourceOffset;
#else
	// The output pixel's centre in source texels, as a bilinear position.
	float2 centre = float2(p) * Const0.xy + Const0.zw + float2(SourceOffset) + 0.5;
#endif
	float3 t0, t1, t2, t3, t4, t5, t6, t7, t8;
#if CAS_SHARPEN_ONLY
	t0 = cas_texel(centre + int2(-1, -1));
	t1 = cas_texel(centre + int2(0, -1));
	t2 = cas_texel(centre + int2(1, -1));
	t3 = cas_texel(centre + int2(-1, 0));
	t4 = cas_texel(centre + int2(0, 0));
	t5 = cas_texel(centre + int2(1, 0));
	t6 = cas_texel(centre + int2(-1, 1));
	t7 = cas_texel(centre + int2(0, 1));
	t8 = cas_texel(centre + int2(1, 1));
#else
	CAS_BILINEAR(centre + float2(-1, -1), t0)
	CAS_BILINEAR(centre + float2(0, -1), t1)
	CAS_BILINEAR(centre + float2(1, -1), t2)
	CAS_BILINEAR(centre + float2(-1, 0), t3)
	CAS_BILINEAR(centre + float2(0, 0), t4)
	CAS_BILINEAR(centre + float2(1, 0), t5)
	CAS_BILINEAR(centre + float2(-1, 1), t6)
	CAS_BILINEAR(centre + float2(0, 1), t7)
	CAS_BILINEAR(centre + float2(1, 1), t8)
#endif
	float3 sharpened;
	CAS_SHARPEN(Const1.x, sharpened)
	return float4(sharpened, 1.0);
}
