// Helpers of the sharpening pass (included by cas.glsl): its constant block's words as floats, and the texel
// reads of its source, nearest or bilinear at a texel-space position.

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
