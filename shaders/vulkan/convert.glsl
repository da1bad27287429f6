// The convert shaders: one fragment entry per conversion between the texture kinds of the GS renderer (colour,
// depth, 16- and 32-bit words, stencil marks, primitive ids, palettes), and the quad vertex shader the utility
// pipelines share. The device prepends its prologue, the stage define and "#define <entry> main"; only the entry
// so named is compiled. Colours are the GS bytes as UNORM (0..1); a depth d stands for the 32-bit value
// z = trunc(d x 2^32) (at most 0xFFFFFFFF), and a value z is written as the depth z x 2^-32.

#ifdef VERTEX_SHADER

layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec2 a_tex;
layout(location = 0) out vec2 v_tex;

void main()
{
    // Positions have y up the target (1 at its top row); Vulkan's clip space has y down it.
    gl_Position = vec4(a_pos.x, -a_pos.y, a_pos.z, a_pos.w);
    v_tex = a_tex;
}

#endif

#ifdef FRAGMENT_SHADER

#ifndef PRIMID_MAX
#define PRIMID_MAX 16777215
#endif
#ifndef PRIMID_MIN
#define PRIMID_MIN -1
#endif
#ifndef HAS_BILN
#define HAS_BILN 0
#endif
#ifndef HAS_STENCIL_OUTPUT
#define HAS_STENCIL_OUTPUT 0
#endif
#ifndef HAS_INTEGER_OUTPUT
#define HAS_INTEGER_OUTPUT 0
#endif
#ifndef HAS_DEPTH_OUTPUT
#define HAS_DEPTH_OUTPUT 0
#endif
#ifndef HAS_FLOAT32_INPUT
#define HAS_FLOAT32_INPUT 0
#endif
#ifndef HAS_FLOAT32_OUTPUT
#define HAS_FLOAT32_OUTPUT 0
#endif
#ifndef HAS_16BIT_OUTPUT
#define HAS_16BIT_OUTPUT 0
#endif

layout(location = 0) in vec2 v_tex;
layout(set = 0, binding = 0) uniform sampler2D samp0;

// The 32 bytes some conversions take: the words first, then the floats.
layout(push_constant) uniform ConvertConstants
{
    uvec4 u;
    vec4 f;
} cb;

// What the entry writes: depth (into the depth attachment, or as one float), a word, stencil marks (by
// discarding what it does not mark), or a colour.
#if HAS_DEPTH_OUTPUT
#define WRITE_DEPTH(d) gl_FragDepth = (d)
#elif HAS_FLOAT32_OUTPUT
layout(location = 0) out float o_depth;
#define WRITE_DEPTH(d) o_depth = (d)
#elif HAS_INTEGER_OUTPUT
layout(location = 0) out uint o_word;
#elif !HAS_STENCIL_OUTPUT
layout(location = 0) out vec4 o_col;
#endif

const float kTwoTo32 = 4294967296.0;
const float kTwoToMinus32 = 1.0 / 4294967296.0;
// Bit 7 of an alpha corrected for the RTA (0x80 stored as 0xFF).
const float kCorrectedAlphaBit7 = 254.5 / 255.0;

vec4 sample_c()
{
    return texture(samp0, v_tex);
}

// The GS bytes of a colour, rounded to nearest, ties to even.
uvec4 bytes_of(vec4 c)
{
    return uvec4(roundEven(clamp(c, 0.0, 1.0) * 255.0));
}

vec4 color_of_bytes(uvec4 b)
{
    return vec4(b) / 255.0;
}

uint depth_word(float d)
{
    float z = trunc(d * kTwoTo32);
    if (!(z > 0.0))
        return 0u;
    if (z >= kTwoTo32)
        return 0xFFFFFFFFu;
    return uint(z);
}

float depth_of_word(uint z)
{
    return float(z) * kTwoToMinus32;
}

// The 5-5-5-1 word of a colour: each field from the top of its byte.
uint rgb5a1_of(uvec4 b)
{
    return (b.r >> 3) | ((b.g >> 3) << 5) | ((b.b >> 3) << 10) | ((b.a >> 7) << 15);
}

// The colour of a 5-5-5-1 word, each field at the top of its byte; alpha 0x80 for the bit.
vec4 color_of_rgb5a1(uint z)
{
    return color_of_bytes(uvec4((z & 0x1Fu) << 3, ((z >> 5) & 0x1Fu) << 3, ((z >> 10) & 0x1Fu) << 3,
                                ((z >> 15) & 1u) << 7));
}

bool alpha_bit7(vec4 c)
{
    return bytes_of(c).a >= 128u;
}

// The depths made of colour bytes: all four bytes, three, two, or the 5-5-5-1 word.
const int kDepthOfRgba8 = 0;
const int kDepthOfRgb8 = 1;
const int kDepthOfRg8 = 2;
const int kDepthOfRgb5a1 = 3;

float depth_of_color(int kind, vec4 c)
{
    uvec4 b = bytes_of(c);
    if (kind == kDepthOfRgba8)
        return depth_of_word(b.r | (b.g << 8) | (b.b << 16) | (b.a << 24));
    if (kind == kDepthOfRgb8)
        return depth_of_word(b.r | (b.g << 8) | (b.b << 16));
    if (kind == kDepthOfRg8)
        return depth_of_word(b.r | (b.g << 8));
    return depth_of_word(rgb5a1_of(b));
}

// A bilinear conversion converts the four texels around the sample, then weights the depths (filtering the bytes
// first would blend the fields of the packed value); edges clamp.
float converted_depth(int kind)
{
#if HAS_BILN
    ivec2 size = textureSize(samp0, 0);
    vec2 coord = v_tex * vec2(size) - 0.5;
    vec2 base = floor(coord);
    vec2 t = coord - base;
    ivec2 i0 = ivec2(base);
    ivec2 top = size - 1;
    float d00 = depth_of_color(kind, texelFetch(samp0, clamp(i0, ivec2(0), top), 0));
    float d10 = depth_of_color(kind, texelFetch(samp0, clamp(i0 + ivec2(1, 0), ivec2(0), top), 0));
    float d01 = depth_of_color(kind, texelFetch(samp0, clamp(i0 + ivec2(0, 1), ivec2(0), top), 0));
    float d11 = depth_of_color(kind, texelFetch(samp0, clamp(i0 + ivec2(1, 1), ivec2(0), top), 0));
    return mix(mix(d00, d10, t.x), mix(d01, d11, t.x), t.y);
#else
    return depth_of_color(kind, sample_c());
#endif
}

#ifdef ps_copy
void ps_copy()
{
    o_col = sample_c();
}
#endif

#ifdef ps_depth_copy
void ps_depth_copy()
{
    WRITE_DEPTH(sample_c().r);
}
#endif

#ifdef ps_convert_rgb5a1_16bits
void ps_convert_rgb5a1_16bits()
{
    o_word = rgb5a1_of(bytes_of(sample_c()));
}
#endif

// The DATM marks: stencil 1 (written by the pipeline) where the alpha passes the destination alpha test.
#ifdef ps_datm1
void ps_datm1()
{
    if (!alpha_bit7(sample_c()))
        discard;
}
#endif

#ifdef ps_datm0
void ps_datm0()
{
    if (alpha_bit7(sample_c()))
        discard;
}
#endif

#ifdef ps_datm1_rta_correction
void ps_datm1_rta_correction()
{
    if (sample_c().a < kCorrectedAlphaBit7)
        discard;
}
#endif

#ifdef ps_datm0_rta_correction
void ps_datm0_rta_correction()
{
    if (sample_c().a >= kCorrectedAlphaBit7)
        discard;
}
#endif

// The colour-clip target holds each colour byte as a 16-bit value, so that sums past 255 survive until the
// resolve wraps them. Alpha, which the GS does not blend, stays as the frame holds it, so that blend factors and
// destination-alpha tests read it unchanged.
#ifdef ps_colclip_init
void ps_colclip_init()
{
    vec4 c = sample_c();
    o_col = vec4(c.rgb / 257.0, c.a);
}
#endif

#ifdef ps_colclip_resolve
void ps_colclip_resolve()
{
    vec4 c = sample_c();
    uvec3 wide = uvec3(roundEven(clamp(c.rgb, 0.0, 1.0) * 65535.0));
    o_col = vec4(color_of_bytes(uvec4(wide & 0xFFu, 0u)).rgb, c.a);
}
#endif

#ifdef ps_rta_correction
void ps_rta_correction()
{
    vec4 c = sample_c();
    o_col = vec4(c.rgb, min(c.a * (255.0 / 128.0), 1.0));
}
#endif

#ifdef ps_rta_decorrection
void ps_rta_decorrection()
{
    vec4 c = sample_c();
    o_col = vec4(c.rgb, c.a * (128.0 / 255.0));
}
#endif

#ifdef ps_filter_transparency
void ps_filter_transparency()
{
    vec4 c = sample_c();
    o_col = bytes_of(c).a == 0u ? vec4(0.0) : c;
}
#endif

// 16-bit targets keep the low half of the word: an integer attachment may saturate what does not fit.
#ifdef ps_convert_depth32_32bits
void ps_convert_depth32_32bits()
{
#if HAS_16BIT_OUTPUT
    o_word = depth_word(sample_c().r) & 0xFFFFu;
#else
    o_word = depth_word(sample_c().r);
#endif
}
#endif

// Depth bytes as colour; the 24-bit form leaves alpha to the write mask.
#ifdef ps_convert_depth32_rgba8
void ps_convert_depth32_rgba8()
{
    uint z = depth_word(sample_c().r);
    o_col = color_of_bytes(uvec4(z & 0xFFu, (z >> 8) & 0xFFu, (z >> 16) & 0xFFu, z >> 24));
}
#endif

#ifdef ps_convert_depth16_rgb5a1
void ps_convert_depth16_rgb5a1()
{
    o_col = color_of_rgb5a1(depth_word(sample_c().r) & 0xFFFFu);
}
#endif

#ifdef ps_convert_rgba8_depth32
void ps_convert_rgba8_depth32()
{
    WRITE_DEPTH(converted_depth(kDepthOfRgba8));
}
#endif

#ifdef ps_convert_rgba8_depth24
void ps_convert_rgba8_depth24()
{
    WRITE_DEPTH(converted_depth(kDepthOfRgb8));
}
#endif

#ifdef ps_convert_rgba8_depth16
void ps_convert_rgba8_depth16()
{
    WRITE_DEPTH(converted_depth(kDepthOfRg8));
}
#endif

#ifdef ps_convert_rgb5a1_depth16
void ps_convert_rgb5a1_depth16()
{
    WRITE_DEPTH(converted_depth(kDepthOfRgb5a1));
}
#endif

#ifdef ps_convert_depth32_depth24
void ps_convert_depth32_depth24()
{
    WRITE_DEPTH(depth_of_word(depth_word(sample_c().r) & 0xFFFFFFu));
}
#endif

// Primitive ids are whole numbers in a float; a negative one (no primitive) gives black.
#ifdef ps_convert_primid_rgba8
void ps_convert_primid_rgba8()
{
    float id = sample_c().r;
    if (!(id >= 0.0))
    {
        o_col = vec4(0.0);
        return;
    }
    uint n = uint(id);
    o_col = color_of_bytes(uvec4(n & 0xFFu, (n >> 8) & 0xFFu, (n >> 16) & 0xFFu, 255u));
}
#endif

// The mean of the factor x factor block of source texels under the destination pixel: u.xy the clamp minimum,
// u.z the factor, f.x the factor squared, f.y the stride between the texels read.
#ifdef ps_downsample_copy
void ps_downsample_copy()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    int factor = int(cb.u.z);
    int stride = int(cb.f.y);
    ivec2 low = ivec2(cb.u.xy);
    ivec2 top = textureSize(samp0, 0) - 1;
    ivec2 origin = p * factor;
    vec4 sum = vec4(0.0);
    for (int y = 0; y < factor; y++)
        for (int x = 0; x < factor; x++)
            sum += texelFetch(samp0, clamp(max(origin + ivec2(x, y) * stride, low), ivec2(0), top), 0);
    o_col = sum / cb.f.x;
}
#endif

// GS local memory, from address 0: pages of 8 KiB, blocks of 256 bytes, in the arrangement of each pixel format.
// Buffer widths are in units of 64 pixels.

// Block (bx, by) of a page of 8 x 4 blocks (PSMCT32 and PSMT8).
uint block_of_32(uint bx, uint by)
{
    return (bx & 1u) | ((by & 1u) << 1) | (((bx >> 1) & 1u) << 2) | (((by >> 1) & 1u) << 3) | (((bx >> 2) & 1u) << 4);
}

// The byte address of PSMT8 pixel (x, y): pages of 128 x 64, blocks of 16 x 16 whose four-row columns swap
// their 4-pixel halves between row pairs, alternating by column.
uint psmt8_address(uint x, uint y, uint bw)
{
    uint page = (y >> 6) * (bw >> 1) + (x >> 7);
    uint block = block_of_32((x >> 4) & 7u, (y >> 4) & 3u);
    uint bxp = x & 15u, byp = y & 15u;
    uint c = byp >> 2, r = byp & 3u;
    uint xs = (((r >> 1) ^ (c & 1u)) != 0u) ? (bxp ^ 4u) : bxp;
    uint inBlock = 64u * c + 8u * (r & 1u) + (r >> 1) + 2u * ((bxp >> 3) & 1u) + 4u * (xs & 1u) + 16u * ((xs >> 1) & 3u);
    return page * 8192u + block * 256u + inBlock;
}

// The PSMCT32 pixel holding word w: pages of 64 x 32, blocks of 8 x 8.
ivec2 psmct32_pixel(uint w, uint bw)
{
    uint page = w >> 11, o = w & 2047u;
    uint b = o >> 6, col = o & 63u;
    uint bx = (b & 1u) | (((b >> 2) & 1u) << 1) | (((b >> 4) & 1u) << 2);
    uint by = ((b >> 1) & 1u) | (((b >> 3) & 1u) << 1);
    uint cx = (col & 1u) | (((col >> 2) & 3u) << 1);
    uint cy = ((col >> 1) & 1u) | (((col >> 4) & 3u) << 1);
    return ivec2((page % bw) * 64u + bx * 8u + cx, (page / bw) * 32u + by * 8u + cy);
}

// The PSMCT16 (or PSMCT16S) pixel holding 16-bit unit h: pages of 64 x 64, blocks of 16 x 8.
ivec2 psmct16_pixel(uint h, uint bw, bool s)
{
    uint page = h >> 12, o = h & 4095u;
    uint b = o >> 7, col = o & 127u;
    uint bx = s ? (((b >> 1) & 1u) | (((b >> 4) & 1u) << 1)) : (((b >> 1) & 1u) | (((b >> 3) & 1u) << 1));
    uint by = s ? ((b & 1u) | (((b >> 3) & 1u) << 1) | (((b >> 2) & 1u) << 2))
                : ((b & 1u) | (((b >> 2) & 1u) << 1) | (((b >> 4) & 1u) << 2));
    uint cx = ((col >> 1) & 1u) | (((col >> 3) & 3u) << 1) | ((col & 1u) << 3);
    uint cy = ((col >> 2) & 1u) | (((col >> 5) & 3u) << 1);
    return ivec2((page % bw) * 64u + bx * 16u + cx, (page / bw) * 64u + by * 8u + cy);
}

// The source texel of a pixel of the frame, which the source holds upscaled by f.x.
vec4 frame_texel(ivec2 pixel)
{
    return texelFetch(samp0, ivec2(vec2(pixel) * cb.f.x), 0);
}

// The byte a PSMT8 read of pixel (x, y) of the destination width (u.y) sees in the 32-bit frame of the source
// width (u.x), in every channel.
#ifdef ps_convert_rgba_8i
void ps_convert_rgba_8i()
{
    uvec2 p = uvec2(gl_FragCoord.xy);
    uint address = psmt8_address(p.x, p.y, cb.u.y);
    uvec4 b = bytes_of(frame_texel(psmct32_pixel(address >> 2, cb.u.x)));
    uint lane = address & 3u;
    o_col = vec4(float(lane == 0u ? b.r : lane == 1u ? b.g : lane == 2u ? b.b : b.a) / 255.0);
}
#endif

// The same in a 16-bit frame (u.z the source format: PSMCT16S has its own block order).
#ifdef ps_convert_rgb5a1_8i
void ps_convert_rgb5a1_8i()
{
    uvec2 p = uvec2(gl_FragCoord.xy);
    uint address = psmt8_address(p.x, p.y, cb.u.y);
    uint half16 = rgb5a1_of(bytes_of(frame_texel(psmct16_pixel(address >> 1, cb.u.x, cb.u.z == 0xAu))));
    o_col = vec4(float((half16 >> ((address & 1u) * 8u)) & 0xFFu) / 255.0);
}
#endif

// Palettes: entry i of a CSM1 arrangement at offset (u.x, u.y) of the frame. 16 entries lie in 8 x 2; 256 in
// 16 x 16 with bits 3 and 4 of the entry exchanged, and start at the destination offset u.z (in entries) as a
// 256-entry CLUT read at that offset does. A fresh 16-entry palette needs no offset: it sits where it is read.
ivec2 clut_origin()
{
    return ivec2(int(cb.u.x), int(cb.u.y));
}

#ifdef ps_convert_clut_4
void ps_convert_clut_4()
{
    uint i = uint(gl_FragCoord.x);
    o_col = frame_texel(clut_origin() + ivec2(i & 7u, i >> 3));
}
#endif

#ifdef ps_convert_clut_8
void ps_convert_clut_8()
{
    uint i = uint(gl_FragCoord.x);
    uint e = min(cb.u.z + (i & 0xF0u), 240u) + (i & 15u);
    uint m = (e & ~0x18u) | ((e & 8u) << 1) | ((e & 16u) >> 1);
    o_col = frame_texel(clut_origin() + ivec2(m & 15u, m >> 4));
}
#endif

// The external write's colour: u.x EMODA, u.y EMODC.
#ifdef ps_yuv
void ps_yuv()
{
    vec4 c = sample_c();
    float y = dot(c.rgb, vec3(0.299, 0.587, 0.114));
    float cb_ = dot(c.rgb, vec3(-0.168736, -0.331264, 0.5)) + 0.5;
    float cr = dot(c.rgb, vec3(0.5, -0.418688, -0.081312)) + 0.5;
    uint emoda = cb.u.x & 3u, emodc = cb.u.y & 3u;
    vec3 rgb = emodc == 0u ? c.rgb : emodc == 1u ? vec3(y) : emodc == 2u ? vec3(y, cb_, cr) : vec3(c.a);
    float a = emoda == 0u ? c.a : emoda == 1u ? y : emoda == 2u ? y * 0.5 : 0.0;
    o_col = vec4(rgb, a);
}
#endif

// The primitive-id image before the draw: PRIMID_MAX where the stored alpha passes the test of DATM j, else
// PRIMID_MIN.
vec4 primid_init(bool passes)
{
    return vec4(float(passes ? PRIMID_MAX : PRIMID_MIN));
}

#ifdef ps_primid_image_init_0
void ps_primid_image_init_0()
{
    o_col = primid_init(!alpha_bit7(sample_c()));
}
#endif

#ifdef ps_primid_image_init_1
void ps_primid_image_init_1()
{
    o_col = primid_init(alpha_bit7(sample_c()));
}
#endif

#ifdef ps_primid_image_init_2
void ps_primid_image_init_2()
{
    o_col = primid_init(sample_c().a < kCorrectedAlphaBit7);
}
#endif

#ifdef ps_primid_image_init_3
void ps_primid_image_init_3()
{
    o_col = primid_init(sample_c().a >= kCorrectedAlphaBit7);
}
#endif

#endif
