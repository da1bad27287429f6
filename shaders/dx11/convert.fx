// The convert shaders: one pixel entry per conversion between the texture kinds of the GS renderer (colour,
// depth, 16- and 32-bit words, stencil marks, primitive ids, palettes), and the quad vertex shader; the same
// meanings as the Vulkan device's convert shaders and the renderer's convert rules. Colours are the GS bytes as
// UNORM (0..1); a depth d stands for the 32-bit value z = trunc(d x 2^32) (at most 0xFFFFFFFF), and a value z
// is written as the depth z x 2^-32.
//
// The device compiles each entry with "__<entry>__" defined and the output switches of its row. Written for
// the HLSL that every compiler of the device accepts: no functions but the entries (macros stand in), no
// loops, no ternaries, no early returns. The DATM marks reject pixels with discard, which some compilers lack:
// set-up then leaves them out. The Direct3D 12 device (DX12) binds the same registers: the constants at b0
// (its root constants), the texture at t0, the sampler at s0.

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
#ifndef HAS_FLOAT32_OUTPUT
#define HAS_FLOAT32_OUTPUT 0
#endif

// The Vulkan device's quad gives position and coordinates only.
struct VS_INPUT
{
	float4 p : POSITION;
	float2 t : TEXCOORD0;
#if !defined(VULKAN)
	float4 c : COLOR;
#endif
};

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float2 t : TEXCOORD0;
};

#ifdef VERTEX_SHADER
VS_OUTPUT vs_main(VS_INPUT input)
{
	VS_OUTPUT output;
	output.p = input.p;
	output.t = input.t;
	return output;
}
#endif

#ifdef PIXEL_SHADER

// The 32 bytes some conversions take: the floats first, then the words; the Vulkan device pushes the words first.
#if defined(VULKAN)
struct ConvertConstants
{
	uint4 words_;
	float4 floats_;
};
[[vk::push_constant]] ConstantBuffer<ConvertConstants> convert_constants_;
#define U convert_constants_.words_
#define F convert_constants_.floats_
#else
cbuffer ConvertConstants : register(b0)
{
	float4 F;
	uint4 U;
};
#endif

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);

// What the entry writes: depth, one float, a word, or a colour (stencil marks write nothing).
#if HAS_DEPTH_OUTPUT
#define OUTPUT_DEPTH float o : SV_Depth
#elif HAS_FLOAT32_OUTPUT
#define OUTPUT_DEPTH float o : SV_Target0
#endif
#define OUTPUT_WORD uint o : SV_Target0
#define OUTPUT_COLOR float4 o : SV_Target0

#define SAMPLE_C Texture.Sample(TextureSampler, input.t)
// The GS bytes of a colour, rounded to nearest.
#define BYTES_OF(c) uint4(round(saturate(c) * 255.0))
#define COLOR_OF_BYTES(b) (float4(b) / 255.0)
#define DEPTH_OF_WORD(z) (float(z) * (1.0 / 4294967296.0))
// The word z of depth d.
#define DEPTH_WORD(d, z) \
	{ \
		float whole_ = floor((d) * 4294967296.0); \
		z = 0; \
		if (whole_ >= 4294967296.0) \
			z = 0xFFFFFFFF; \
		else if (whole_ > 0.0) \
			z = uint(whole_); \
	}
// The 5-5-5-1 word of colour bytes: each field from the top of its byte.
#define RGB5A1_OF(v) (((v).r >> 3) | (((v).g >> 3) << 5) | (((v).b >> 3) << 10) | (((v).a >> 7) << 15))
// The colour of a 5-5-5-1 word, each field at the top of its byte; alpha 0x80 for the bit.
#define COLOR_OF_RGB5A1(z) \
	(float4(((z) & 0x1F) << 3, (((z) >> 5) & 0x1F) << 3, (((z) >> 10) & 0x1F) << 3, (((z) >> 15) & 1) << 7) / 255.0)
// Bit 7 of an alpha corrected for the RTA (0x80 stored as 0xFF).
#define CORRECTED_ALPHA_BIT7 (254.5 / 255.0)

// Wine's preprocessor does not pass a macro's parameters on into another macro: the macros below that call
// others read and write fixed names instead.

// The depth depth_ of the colour texel texel_ made of its bytes: all four (kind 0), three (1), two (2), or the
// 5-5-5-1 word (3).
#define DEPTH_OF_TEXEL \
	{ \
		uint4 b_ = uint4(round(saturate(texel_) * 255.0)); \
		uint z_ = RGB5A1_OF(b_); \
		if (kind == 0) \
			z_ = b_.r | (b_.g << 8) | (b_.b << 16) | (b_.a << 24); \
		else if (kind == 1) \
			z_ = b_.r | (b_.g << 8) | (b_.b << 16); \
		else if (kind == 2) \
			z_ = b_.r | (b_.g << 8); \
		depth_ = DEPTH_OF_WORD(z_); \
	}

// The converted depth of the sample into o. A bilinear conversion converts the four texels around the sample,
// then weights the depths (filtering the bytes first would blend the fields of the packed value); edges clamp.
// It needs the texture's size, which Wine's compiler cannot read (GetDimensions): there the nearest texel is
// converted.
#if HAS_BILN && defined(VULKAN)
#define CONVERTED_DEPTH \
	{ \
		uint w_, h_; \
		Texture.GetDimensions(w_, h_); \
		int2 top_ = int2(w_, h_) - int2(1, 1); \
		float2 coord_ = input.t * float2(w_, h_) - 0.5; \
		float2 base_ = floor(coord_); \
		float2 t_ = coord_ - base_; \
		int2 i_ = int2(base_); \
		float4 texel_; \
		float depth_; \
		texel_ = Texture.Load(int3(clamp(i_, int2(0, 0), top_), 0)); \
		DEPTH_OF_TEXEL \
		float d00_ = depth_; \
		texel_ = Texture.Load(int3(clamp(i_ + int2(1, 0), int2(0, 0), top_), 0)); \
		DEPTH_OF_TEXEL \
		float d10_ = depth_; \
		texel_ = Texture.Load(int3(clamp(i_ + int2(0, 1), int2(0, 0), top_), 0)); \
		DEPTH_OF_TEXEL \
		float d01_ = depth_; \
		texel_ = Texture.Load(int3(clamp(i_ + int2(1, 1), int2(0, 0), top_), 0)); \
		DEPTH_OF_TEXEL \
		o = lerp(lerp(d00_, d10_, t_.x), lerp(d01_, depth_, t_.x), t_.y); \
	}
#else
#define CONVERTED_DEPTH \
	{ \
		float4 texel_ = SAMPLE_C; \
		float depth_; \
		DEPTH_OF_TEXEL \
		o = depth_; \
	}
#endif

#ifdef __ps_copy__
void ps_copy(VS_OUTPUT input, out OUTPUT_COLOR)
{
	o = SAMPLE_C;
}
#endif

#ifdef __ps_depth_copy__
void ps_depth_copy(VS_OUTPUT input, out OUTPUT_DEPTH)
{
	o = SAMPLE_C.r;
}
#endif

#ifdef __ps_convert_rgb5a1_16bits__
void ps_convert_rgb5a1_16bits(VS_OUTPUT input, out OUTPUT_WORD)
{
	uint4 b = BYTES_OF(SAMPLE_C);
	o = RGB5A1_OF(b);
}
#endif

// The DATM marks: stencil 1 (written by the depth-stencil state) where the alpha passes the destination alpha
// test.
#ifdef __ps_datm1__
void ps_datm1(VS_OUTPUT input)
{
	if (BYTES_OF(SAMPLE_C).a < 128)
		discard;
}
#endif

#ifdef __ps_datm0__
void ps_datm0(VS_OUTPUT input)
{
	if (BYTES_OF(SAMPLE_C).a >= 128)
		discard;
}
#endif

#ifdef __ps_datm1_rta_correction__
void ps_datm1_rta_correction(VS_OUTPUT input)
{
	if (SAMPLE_C.a < CORRECTED_ALPHA_BIT7)
		discard;
}
#endif

#ifdef __ps_datm0_rta_correction__
void ps_datm0_rta_correction(VS_OUTPUT input)
{
	if (SAMPLE_C.a >= CORRECTED_ALPHA_BIT7)
		discard;
}
#endif

// The colour-clip target holds each colour byte as a 16-bit value, so that sums past 255 survive until the resolve
// wraps them. Alpha, which the GS does not blend, stays as the frame holds it.
#ifdef __ps_colclip_init__
void ps_colclip_init(VS_OUTPUT input, out OUTPUT_COLOR)
{
	float4 c = SAMPLE_C;
	o = float4(c.rgb / 257.0, c.a);
}
#endif

#ifdef __ps_colclip_resolve__
void ps_colclip_resolve(VS_OUTPUT input, out OUTPUT_COLOR)
{
	float4 c = SAMPLE_C;
	uint4 wide = uint4(round(saturate(c) * 65535.0));
	o = float4(COLOR_OF_BYTES(wide & 0xFF).rgb, c.a);
}
#endif

#ifdef __ps_rta_correction__
void ps_rta_correction(VS_OUTPUT input, out OUTPUT_COLOR)
{
	float4 c = SAMPLE_C;
	o = float4(c.rgb, min(c.a * (255.0 / 128.0), 1.0));
}
#endif

#ifdef __ps_rta_decorrection__
void ps_rta_decorrection(VS_OUTPUT input, out OUTPUT_COLOR)
{
	float4 c = SAMPLE_C;
	o = float4(c.rgb, c.a * (128.0 / 255.0));
}
#endif

#ifdef __ps_filter_transparency__
void ps_filter_transparency(VS_OUTPUT input, out OUTPUT_COLOR)
{
	float4 c = SAMPLE_C;
	o = c;
	if (BYTES_OF(c).a == 0)
		o = float4(0.0, 0.0, 0.0, 0.0);
}
#endif

// 16-bit targets keep the low half of the word. Direct3D clamps a wider word written to a 16-bit integer
// target, so the device asks for the half with HAS_16BIT_OUTPUT there.
#ifndef HAS_16BIT_OUTPUT
#define HAS_16BIT_OUTPUT 0
#endif
#ifdef __ps_convert_depth32_32bits__
void ps_convert_depth32_32bits(VS_OUTPUT input, out OUTPUT_WORD)
{
	uint z;
	DEPTH_WORD(SAMPLE_C.r, z)
#if HAS_16BIT_OUTPUT
	z = z & 0xFFFF;
#endif
	o = z;
}
#endif

// Depth bytes as colour; the 24-bit form leaves alpha to the write mask.
#ifdef __ps_convert_depth32_rgba8__
void ps_convert_depth32_rgba8(VS_OUTPUT input, out OUTPUT_COLOR)
{
	uint z;
	DEPTH_WORD(SAMPLE_C.r, z)
	o = COLOR_OF_BYTES(uint4(z & 0xFF, (z >> 8) & 0xFF, (z >> 16) & 0xFF, z >> 24));
}
#endif

#ifdef __ps_convert_depth16_rgb5a1__
void ps_convert_depth16_rgb5a1(VS_OUTPUT input, out OUTPUT_COLOR)
{
	uint z;
	DEPTH_WORD(SAMPLE_C.r, z)
	z = z & 0xFFFF;
	o = COLOR_OF_RGB5A1(z);
}
#endif

#ifdef __ps_convert_rgba8_depth32__
void ps_convert_rgba8_depth32(VS_OUTPUT input, out OUTPUT_DEPTH)
{
	int kind = 0;
	CONVERTED_DEPTH
}
#endif

#ifdef __ps_convert_rgba8_depth24__
void ps_convert_rgba8_depth24(VS_OUTPUT input, out OUTPUT_DEPTH)
{
	int kind = 1;
	CONVERTED_DEPTH
}
#endif

#ifdef __ps_convert_rgba8_depth16__
void ps_convert_rgba8_depth16(VS_OUTPUT input, out OUTPUT_DEPTH)
{
	int kind = 2;
	CONVERTED_DEPTH
}
#endif

#ifdef __ps_convert_rgb5a1_depth16__
void ps_convert_rgb5a1_depth16(VS_OUTPUT input, out OUTPUT_DEPTH)
{
	int kind = 3;
	CONVERTED_DEPTH
}
#endif

#ifdef __ps_convert_depth32_depth24__
void ps_convert_depth32_depth24(VS_OUTPUT input, out OUTPUT_DEPTH)
{
	uint z;
	DEPTH_WORD(SAMPLE_C.r, z)
	o = DEPTH_OF_WORD(z & 0xFFFFFF);
}
#endif

// Primitive ids are whole numbers in a float; a negative one (no primitive) gives black.
#ifdef __ps_convert_primid_rgba8__
void ps_convert_primid_rgba8(VS_OUTPUT input, out OUTPUT_COLOR)
{
	float id = SAMPLE_C.r;
	uint n = uint(max(id, 0.0));
	o = COLOR_OF_BYTES(uint4(n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, 255));
	if (!(id >= 0.0))
		o = float4(0.0, 0.0, 0.0, 0.0);
}
#endif

// The mean of the factor x factor block (at most 8 x 8) of source texels under the destination pixel: U.xy the
// clamp minimum, U.z the factor, F.x the factor squared, F.y the stride between the texels read. The block lies
// inside the source (the source is the destination's size times the factor).
#define DOWNSAMPLE_TAP(x, y) \
	if ((x) < factor && (y) < factor) \
		sum += Texture.Load(int3(max(origin + int2(x, y) * stride, low), 0));
#ifdef __ps_downsample_copy__
void ps_downsample_copy(VS_OUTPUT input, out OUTPUT_COLOR)
{
	int2 p = int2(input.p.xy);
	int factor = int(U.z);
	int stride = int(F.y);
	int2 low = int2(U.xy);
	int2 origin = p * factor;
	float4 sum = float4(0.0, 0.0, 0.0, 0.0);
	DOWNSAMPLE_TAP(0, 0)
	DOWNSAMPLE_TAP(1, 0)
	DOWNSAMPLE_TAP(2, 0)
	DOWNSAMPLE_TAP(3, 0)
	DOWNSAMPLE_TAP(4, 0)
	DOWNSAMPLE_TAP(5, 0)
	DOWNSAMPLE_TAP(6, 0)
	DOWNSAMPLE_TAP(7, 0)
	DOWNSAMPLE_TAP(0, 1)
	DOWNSAMPLE_TAP(1, 1)
	DOWNSAMPLE_TAP(2, 1)
	DOWNSAMPLE_TAP(3, 1)
	DOWNSAMPLE_TAP(4, 1)
	DOWNSAMPLE_TAP(5, 1)
	DOWNSAMPLE_TAP(6, 1)
	DOWNSAMPLE_TAP(7, 1)
	DOWNSAMPLE_TAP(0, 2)
	DOWNSAMPLE_TAP(1, 2)
	DOWNSAMPLE_TAP(2, 2)
	DOWNSAMPLE_TAP(3, 2)
	DOWNSAMPLE_TAP(4, 2)
	DOWNSAMPLE_TAP(5, 2)
	DOWNSAMPLE_TAP(6, 2)
	DOWNSAMPLE_TAP(7, 2)
	DOWNSAMPLE_TAP(0, 3)
	DOWNSAMPLE_TAP(1, 3)
	DOWNSAMPLE_TAP(2, 3)
	DOWNSAMPLE_TAP(3, 3)
	DOWNSAMPLE_TAP(4, 3)
	DOWNSAMPLE_TAP(5, 3)
	DOWNSAMPLE_TAP(6, 3)
	DOWNSAMPLE_TAP(7, 3)
	DOWNSAMPLE_TAP(0, 4)
	DOWNSAMPLE_TAP(1, 4)
	DOWNSAMPLE_TAP(2, 4)
	DOWNSAMPLE_TAP(3, 4)
	DOWNSAMPLE_TAP(4, 4)
	DOWNSAMPLE_TAP(5, 4)
	DOWNSAMPLE_TAP(6, 4)
	DOWNSAMPLE_TAP(7, 4)
	DOWNSAMPLE_TAP(0, 5)
	DOWNSAMPLE_TAP(1, 5)
	DOWNSAMPLE_TAP(2, 5)
	DOWNSAMPLE_TAP(3, 5)
	DOWNSAMPLE_TAP(4, 5)
	DOWNSAMPLE_TAP(5, 5)
	DOWNSAMPLE_TAP(6, 5)
	DOWNSAMPLE_TAP(7, 5)
	DOWNSAMPLE_TAP(0, 6)
	DOWNSAMPLE_TAP(1, 6)
	DOWNSAMPLE_TAP(2, 6)
	DOWNSAMPLE_TAP(3, 6)
	DOWNSAMPLE_TAP(4, 6)
	DOWNSAMPLE_TAP(5, 6)
	DOWNSAMPLE_TAP(6, 6)
	DOWNSAMPLE_TAP(7, 6)
	DOWNSAMPLE_TAP(0, 7)
	DOWNSAMPLE_TAP(1, 7)
	DOWNSAMPLE_TAP(2, 7)
	DOWNSAMPLE_TAP(3, 7)
	DOWNSAMPLE_TAP(4, 7)
	DOWNSAMPLE_TAP(5, 7)
	DOWNSAMPLE_TAP(6, 7)
	DOWNSAMPLE_TAP(7, 7)
	o = sum / F.x;
}
#endif

// GS local memory, from address 0: pages of 8 KiB, blocks of 256 bytes, in the arrangement of each pixel format.
// Buffer widths come in pixels; a buffer is a whole number of 64-pixel units wide.

// Block (bx, by) of a page of 8 x 4 blocks (PSMCT32 and PSMT8).
#define BLOCK_OF_32(bx, by) \
	(((bx) & 1) | (((by) & 1) << 1) | ((((bx) >> 1) & 1) << 2) | ((((by) >> 1) & 1) << 3) | ((((bx) >> 2) & 1) << 4))

// The byte address of PSMT8 pixel (x, y): pages of 128 x 64, blocks of 16 x 16 whose four-row columns swap
// their 4-pixel halves between row pairs, alternating by column.
#define PSMT8_ADDRESS(x, y, bw, address) \
	{ \
		uint page_ = ((y) >> 6) * ((bw) >> 1) + ((x) >> 7); \
		uint bx_ = ((x) >> 4) & 7; \
		uint by_ = ((y) >> 4) & 3; \
		uint block_ = BLOCK_OF_32(bx_, by_); \
		uint bxp_ = (x) & 15; \
		uint byp_ = (y) & 15; \
		uint c_ = byp_ >> 2; \
		uint r_ = byp_ & 3; \
		uint xs_ = bxp_ ^ (4 * ((r_ >> 1) ^ (c_ & 1))); \
		uint in_ = 64 * c_ + 8 * (r_ & 1) + (r_ >> 1) + 2 * ((bxp_ >> 3) & 1) + 4 * (xs_ & 1) + 16 * ((xs_ >> 1) & 3); \
		address = page_ * 8192 + block_ * 256 + in_; \
	}

// The PSMCT32 pixel holding word w: pages of 64 x 32, blocks of 8 x 8.
#define PSMCT32_PIXEL(w, bw, pixel) \
	{ \
		uint page_ = (w) >> 11; \
		uint o_ = (w) & 2047; \
		uint b_ = o_ >> 6; \
		uint col_ = o_ & 63; \
		uint bx_ = (b_ & 1) | (((b_ >> 2) & 1) << 1) | (((b_ >> 4) & 1) << 2); \
		uint by_ = ((b_ >> 1) & 1) | (((b_ >> 3) & 1) << 1); \
		uint cx_ = (col_ & 1) | (((col_ >> 2) & 3) << 1); \
		uint cy_ = ((col_ >> 1) & 1) | (((col_ >> 4) & 3) << 1); \
		pixel = int2((page_ % (bw)) * 64 + bx_ * 8 + cx_, (page_ / (bw)) * 32 + by_ * 8 + cy_); \
	}

// The PSMCT16 (or PSMCT16S) pixel holding 16-bit unit h: pages of 64 x 64, blocks of 16 x 8.
#define PSMCT16_PIXEL(h, bw, s, pixel) \
	{ \
		uint page_ = (h) >> 12; \
		uint o_ = (h) & 4095; \
		uint b_ = o_ >> 7; \
		uint col_ = o_ & 127; \
		uint bx_ = ((b_ >> 1) & 1) | (((b_ >> 3) & 1) << 1); \
		uint by_ = (b_ & 1) | (((b_ >> 2) & 1) << 1) | (((b_ >> 4) & 1) << 2); \
		if (s) \
		{ \
			bx_ = ((b_ >> 1) & 1) | (((b_ >> 4) & 1) << 1); \
			by_ = (b_ & 1) | (((b_ >> 3) & 1) << 1) | (((b_ >> 2) & 1) << 2); \
		} \
		uint cx_ = ((col_ >> 1) & 1) | (((col_ >> 3) & 3) << 1) | ((col_ & 1) << 3); \
		uint cy_ = ((col_ >> 2) & 1) | (((col_ >> 5) & 3) << 1); \
		pixel = int2((page_ % (bw)) * 64 + bx_ * 16 + cx_, (page_ / (bw)) * 64 + by_ * 8 + cy_); \
	}

// The source texel of a pixel of the frame, which the source holds upscaled by F.x.
#define FRAME_TEXEL(pixel) Texture.Load(int3(int2(float2(pixel) * F.x), 0))

// The byte a PSMT8 read of pixel (x, y) of the destination width (U.y) sees in the 32-bit frame of the source
// width (U.x), in every channel. The Direct3D devices give the widths in pixels, the Vulkan device in 64-pixel
// units.
#if defined(VULKAN)
#define WIDTH_UNIT 1
#else
#define WIDTH_UNIT 64
#endif
#ifdef __ps_convert_rgba_8i__
void ps_convert_rgba_8i(VS_OUTPUT input, out OUTPUT_COLOR)
{
	uint2 p = uint2(input.p.xy);
	uint address;
	PSMT8_ADDRESS(p.x, p.y, U.y / WIDTH_UNIT, address)
	int2 pixel;
	PSMCT32_PIXEL(address >> 2, U.x / WIDTH_UNIT, pixel)
	uint4 b = BYTES_OF(FRAME_TEXEL(pixel));
	uint lane = address & 3;
	uint value = b.a;
	if (lane == 0)
		value = b.r;
	else if (lane == 1)
		value = b.g;
	else if (lane == 2)
		value = b.b;
	o = float4(value, value, value, value) / 255.0;
}
#endif

// The same in a 16-bit frame (U.z the source format: PSMCT16S, 0xA, has its own block order).
#ifdef __ps_convert_rgb5a1_8i__
void ps_convert_rgb5a1_8i(VS_OUTPUT input, out OUTPUT_COLOR)
{
	uint2 p = uint2(input.p.xy);
	uint address;
	PSMT8_ADDRESS(p.x, p.y, U.y / WIDTH_UNIT, address)
	int2 pixel;
	PSMCT16_PIXEL(address >> 1, U.x / WIDTH_UNIT, U.z == 10, pixel)
	uint4 b = BYTES_OF(FRAME_TEXEL(pixel));
	uint half16 = RGB5A1_OF(b);
	uint value = (half16 >> ((address & 1) * 8)) & 0xFF;
	o = float4(value, value, value, value) / 255.0;
}
#endif

// Palettes: entry i of a CSM1 arrangement at offset (U.x, U.y) of the frame. 16 entries lie in 8 x 2; 256 in
// 16 x 16 with bits 3 and 4 of the entry exchanged, and start at the destination offset U.z (in entries) as a
// 256-entry CLUT read at that offset does.
#ifdef __ps_convert_clut_4__
void ps_convert_clut_4(VS_OUTPUT input, out OUTPUT_COLOR)
{
	uint i = uint(input.p.x);
	o = FRAME_TEXEL(int2(U.xy) + int2(i & 7, i >> 3));
}
#endif

#ifdef __ps_convert_clut_8__
void ps_convert_clut_8(VS_OUTPUT input, out OUTPUT_COLOR)
{
	uint i = uint(input.p.x);
	uint e = min(U.z + (i & 0xF0), 240) + (i & 15);
	uint m = (e & ~0x18) | ((e & 8) << 1) | ((e & 16) >> 1);
	o = FRAME_TEXEL(int2(U.xy) + int2(m & 15, m >> 4));
}
#endif

// The external write's colour: U.x EMODA, U.y EMODC, from the merge constants (the background colour in F).
#ifdef __ps_yuv__
void ps_yuv(VS_OUTPUT input, out OUTPUT_COLOR)
{
	float4 c = SAMPLE_C;
	float y = dot(c.rgb, float3(0.299, 0.587, 0.114));
	float cb = dot(c.rgb, float3(-0.168736, -0.331264, 0.5)) + 0.5;
	float cr = dot(c.rgb, float3(0.5, -0.418688, -0.081312)) + 0.5;
	uint emoda = U.x & 3;
	uint emodc = U.y & 3;
	float3 rgb = float3(c.a, c.a, c.a);
	if (emodc == 0)
		rgb = c.rgb;
	else if (emodc == 1)
		rgb = float3(y, y, y);
	else if (emodc == 2)
		rgb = float3(y, cb, cr);
	float a = 0.0;
	if (emoda == 0)
		a = c.a;
	else if (emoda == 1)
		a = y;
	else if (emoda == 2)
		a = y * 0.5;
	o = float4(rgb, a);
}
#endif

// The primitive-id image before the draw: PRIMID_MAX where the stored alpha passes the test of DATM j, else
// PRIMID_MIN.
#define PRIMID_INIT(passes) \
	o = float4(PRIMID_MIN, PRIMID_MIN, PRIMID_MIN, PRIMID_MIN); \
	if (passes) \
		o = float4(PRIMID_MAX, PRIMID_MAX, PRIMID_MAX, PRIMID_MAX);

#ifdef __ps_primid_image_init_0__
void ps_primid_image_init_0(VS_OUTPUT input, out OUTPUT_COLOR)
{
	PRIMID_INIT(BYTES_OF(SAMPLE_C).a < 128)
}
#endif

#ifdef __ps_primid_image_init_1__
void ps_primid_image_init_1(VS_OUTPUT input, out OUTPUT_COLOR)
{
	PRIMID_INIT(BYTES_OF(SAMPLE_C).a >= 128)
}
#endif

#ifdef __ps_primid_image_init_2__
void ps_primid_image_init_2(VS_OUTPUT input, out OUTPUT_COLOR)
{
	PRIMID_INIT(SAMPLE_C.a < CORRECTED_ALPHA_BIT7)
}
#endif

#ifdef __ps_primid_image_init_3__
void ps_primid_image_init_3(VS_OUTPUT input, out OUTPUT_COLOR)
{
	PRIMID_INIT(SAMPLE_C.a >= CORRECTED_ALPHA_BIT7)
}
#endif

#endif
