// Helpers of the sharpening pass (included by cas.glsl and cas.hlsl): its constant block's words as floats, and
// the texel reads of its source, nearest or bilinear at a texel-space position. CAS_HLSL selects the HLSL forms:
// macros over the texture "Texture" whose last texel is "top", the block read as floats where it holds them.

#if defined(CAS_HLSL)

#define cas_texel(q) Texture.Load(int3(clamp((q), int2(0, 0), top), 0)).rgb
// Bilinear at a position in texels (texel centres at whole numbers + 0.5).
#define CAS_BILINEAR(position, out_) \
	{ \
		float2 coord_ = (position) - 0.5; \
		float2 base_ = floor(coord_); \
		float2 t_ = coord_ - base_; \
		int2 i_ = int2(base_); \
		float3 top_ = lerp(cas_texel(i_), cas_texel(i_ + int2(1, 0)), t_.x); \
		float3 bottom_ = lerp(cas_texel(i_ + int2(0, 1)), cas_texel(i_ + int2(1, 1)), t_.x); \
		out_ = lerp(top_, bottom_, t_.y); \
	}

#else

float cas_float(uint bits)
{
    return uintBitsToFloat(bits);
}

vec3 cas_texel(sampler2D source, ivec2 p)
{
    return texelFetch(source, clamp(p, ivec2(0), textureSize(source, 0) - 1), 0).rgb;
}

// Bilinear at a position in texels (texel centres at whole numbers + 0.5).
vec3 cas_bilinear(sampler2D source, vec2 position)
{
    vec2 coord = position - 0.5;
    vec2 base = floor(coord);
    vec2 t = coord - base;
    ivec2 i = ivec2(base);
    vec3 top = mix(cas_texel(source, i), cas_texel(source, i + ivec2(1, 0)), t.x);
    vec3 bottom = mix(cas_texel(source, i + ivec2(0, 1)), cas_texel(source, i + ivec2(1, 1)), t.x);
    return mix(top, bottom, t.y);
}

#endif
