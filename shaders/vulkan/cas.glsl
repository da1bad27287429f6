// Contrast-adaptive sharpening, with scaling unless CAS_SHARPEN_ONLY. The 48-byte block: the source extent per
// output pixel (x, y) and the offset that maps output pixel centres to source texels (x, y) as float bits; the
// sharpness (negative) as float bits, two halves and the extent times 8; the source rectangle's left and top.

#ifndef CAS_SHARPEN_ONLY
#define CAS_SHARPEN_ONLY 0
#endif

#ifdef FRAGMENT_SHADER

layout(location = 0) out vec4 o_col;
layout(set = 0, binding = 0) uniform sampler2D samp0;

layout(push_constant) uniform CasConstants
{
    uvec4 const0;
    uvec4 const1;
    ivec2 source_offset;
} cb;

#include "ffx_a.h"
#include "ffx_cas.h"

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec3 t[9];
#if CAS_SHARPEN_ONLY
    ivec2 centre = p + cb.source_offset;
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++)
            t[j * 3 + i] = cas_texel(samp0, centre + ivec2(i - 1, j - 1));
#else
    vec2 scale = vec2(cas_float(cb.const0.x), cas_float(cb.const0.y));
    vec2 offset = vec2(cas_float(cb.const0.z), cas_float(cb.const0.w));
    // The output pixel's centre in source texels, as a bilinear position.
    vec2 centre = vec2(p) * scale + offset + vec2(cb.source_offset) + 0.5;
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++)
            t[j * 3 + i] = cas_bilinear(samp0, centre + vec2(i - 1, j - 1));
#endif
    o_col = vec4(cas_sharpen(t, cas_float(cb.const1.x)), 1.0);
}

#endif
