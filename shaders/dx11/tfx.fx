// The hardware draw's shaders: the GS vertex stage with its expansions (vs_main, vs_main_expand) and the GS pixel
// pipeline (ps_main), specialised by the VS_* and PS_* defines of the draw's keys. Colours run in the GS's integer
// domain: 0-255 per channel, with 128 meaning 1.0 for the texture function and the blend factors. The Vulkan
// device's tfx.glsl has the same meaning, step for step.
//
// Two register layouts: the Direct3D 11 device's by default (vertex constants b0, expansion constants b1, pixel
// constants b0), the Direct3D 12 device's with DX12 (b0 vertex, b1 pixel, b2 the expansion root constants). Both
// read the pixel resources at t0 (source, with s0), t1 (palette), t2 (target copy), t3 (primitive-id image) and
// t4 (depth copy), the storage targets at u0 and u1, and the pulled vertices and indices at t0 and t5.
//
// Written for the HLSL that every compiler of the devices accepts: no functions but the entries (macros stand in,
// and no macro passes a parameter on to another), no loops, no ternaries, no early returns, no signed remainders,
// no GetDimensions. What some compilers lack appears only under the defines whose meaning needs it: discard
// (alpha test with AFAIL 0, depth tests in the shader, DATE 3, 5 and 6, scan masks), SampleLevel (manual LOD),
// SampleGrad (anisotropic filtering), structured buffers (vs_main_expand), SV_PrimitiveID (DATE 1 to 3),
// rasterizer-ordered textures (ROV) and the conservative depth output (ZFLOOR with conservative depth). The
// Vulkan compiler defines VULKAN; text only it needs stays under that name.

#define FMT_32 0
#define FMT_24 1
#define FMT_16 2

// 2^32 and 2^-32 as literals: not every compiler has exp2.
#define TWO_POW_32 4294967296.0
#define TWO_POW_MINUS_32 2.3283064365386963e-10

#if DX12
#define VS_CB_REGISTER register(b0)
#define PS_CB_REGISTER register(b1)
#define EXPAND_CB_REGISTER register(b2)
#else
#define VS_CB_REGISTER register(b0)
#define PS_CB_REGISTER register(b0)
#define EXPAND_CB_REGISTER register(b1)
#endif

// The vertex stage's output and the pixel stage's input: the same members in the same order.
#ifdef VERTEX_SHADER
#define IIP VS_IIP
#else
#define IIP PS_IIP
#endif

struct VS_OUTPUT
{
	float4 p : SV_Position;
	float4 t : TEXCOORD0;   // s, t, q (or u, v normalised)
	float4 ti : TEXCOORD1;  // u, v in texels
#if IIP != 0
	float4 c : COLOR0;
#else
	nointerpolation float4 c : COLOR0;
#endif
	float f : TEXCOORD2;
	float cov : TEXCOORD3;
#if defined(VERTEX_SHADER) && defined(VULKAN)
	// Vulkan draws points of the size the shader writes (the Vulkan device's VS_POINT_SIZE asks for point_size);
	// Direct3D's are one pixel.
	[[vk::builtin("PointSize")]] float psize : PSIZE;
#endif
};

#ifdef VERTEX_SHADER

cbuffer cb0 : VS_CB_REGISTER
{
	float2 vertex_scale;
	float2 vertex_offset;
	float2 texture_scale;
	float2 texture_offset;
	float2 point_size;
	uint max_depth;
	float line_aa1_width;
};

// The clip position of a 12.4 position and a depth, y upwards. xy * vertex_scale and vertex_offset, which holds
// the frame offset times the scale, are large and close: their difference in floats lost a few ten-thousandths of
// a pixel, enough to move a texel edge across a pixel centre. k_, a multiple of 16 near the offset in 12.4 units,
// is taken off xy exactly first, and the rest of the offset without rounding: k_ has at most 13 significant bits
// and the upper part of the scale 11 (split off by multiplying by 2^13 + 1), so k_ * scale_high_ is exact and, being
// close to the offset, leaves an exact difference.
#define POSITION_OF(xy_, z_) \
	{ \
		precise float2 k_ = round(vertex_offset / vertex_scale / 16.0) * 16.0; \
		precise float2 split_ = vertex_scale * 8193.0; \
		precise float2 scale_high_ = split_ - (split_ - vertex_scale); \
		precise float2 rest_ = (vertex_offset - k_ * scale_high_) - k_ * (vertex_scale - scale_high_); \
		precise float2 p_ = ((xy_) - k_) * vertex_scale - rest_; \
		output.p = float4(p_.x, -p_.y, float(min((z_), max_depth)) * TWO_POW_MINUS_32, 1.0); \
	}

#if VS_TME != 0 && VS_FST != 0
#define WRITE_T output.t = float4(uv_ * texture_scale + texture_offset, 1.0, 1.0);
#elif VS_TME != 0
#define WRITE_T output.t = float4(st_, q_, 1.0);
#else
#define WRITE_T output.t = float4(0.0, 0.0, 1.0, 1.0);
#endif
#if defined(VULKAN) && VS_POINT_SIZE
#define WRITE_POINT_SIZE output.psize = point_size.x;
#elif defined(VULKAN)
#define WRITE_POINT_SIZE output.psize = 1.0;
#else
#define WRITE_POINT_SIZE
#endif

// The attributes of st_, q_, rgba_ (float4), uv_ and fog_.
#define WRITE_ATTRIBUTES \
	{ \
		WRITE_T \
		output.ti = float4(uv_, 0.0, 0.0); \
		output.c = rgba_; \
		output.f = fog_; \
		output.cov = 1.0; \
		WRITE_POINT_SIZE \
	}

#if VS_EXPAND == 0

struct VS_INPUT
{
	float2 st : TEXCOORD0;
	uint4 c : COLOR0;
	float q : TEXCOORD1;
	uint2 p : POSITION0;
	uint z : POSITION1;
	uint2 uv : TEXCOORD2;
	float4 f : COLOR1;
};

VS_OUTPUT vs_main(VS_INPUT input)
{
	VS_OUTPUT output;
	POSITION_OF(float2(input.p), input.z)
	float2 st_ = input.st;
	float q_ = input.q;
	float4 rgba_ = float4(input.c);
	float2 uv_ = float2(input.uv);
	float fog_ = input.f.x;
	WRITE_ATTRIBUTES
	return output;
}

#else

struct HWVertex
{
	float2 st;
	uint rgba;
	float q;
	uint xy;
	uint z;
	uint uv;
	uint fog;
};

StructuredBuffer<HWVertex> VertexBuffer : register(t0);
#if VS_EXPAND == 5
StructuredBuffer<uint> IndexBuffer : register(t5);  // 16-bit indices, two to a word
#endif

#if defined(VULKAN)
struct ExpandConstants
{
	uint base_vertex;
	uint base_index;
};
[[vk::push_constant]] ConstantBuffer<ExpandConstants> expand_constants;
#define BASE_VERTEX expand_constants.base_vertex
#define BASE_INDEX expand_constants.base_index
#else
cbuffer cb1 : EXPAND_CB_REGISTER
{
	uint base_vertex;
	uint base_index;
	uint2 expand_padding;
};
#define BASE_VERTEX base_vertex
#define BASE_INDEX base_index
#endif

#define XY_OF(v) float2(float((v).xy & 0xFFFFu), float((v).xy >> 16))
#define UV_OF(v) float2(float((v).uv & 0xFFFFu), float((v).uv >> 16))
#define RGBA_OF(v) float4(uint4((v).rgba & 0xFFu, ((v).rgba >> 8) & 0xFFu, ((v).rgba >> 16) & 0xFFu, (v).rgba >> 24))
#define FOG_OF(v) (float((v).fog & 0xFFu) / 255.0)

// The attributes of vertex v_ at position xy_ with uv_ and st_.
#define EMIT \
	{ \
		POSITION_OF(xy_, v_.z) \
		float q_ = v_.q; \
		float4 rgba_ = RGBA_OF(v_); \
		float fog_ = FOG_OF(v_); \
		WRITE_ATTRIBUTES \
	}

// The side of a widened line from from_ to to_ that a corner lies on, as an offset n_ in 12.4 units of width_;
// outer_ picks the side.
#define LINE_OFFSET \
	{ \
		float2 d_ = to_ - from_; \
		float len_ = length(d_); \
		n_ = float2(0.0, 1.0); \
		if (len_ > 0.0) \
			n_ = float2(-d_.y, d_.x) / len_; \
		float side_ = -1.0; \
		if (outer_) \
			side_ = 1.0; \
		n_ = n_ * (width_ * 0.5) * side_; \
	}

VS_OUTPUT vs_main_expand(uint vid : SV_VertexID)
{
	VS_OUTPUT output;
#if VS_EXPAND == 1
	// Point: a quad of point_size around the vertex.
	HWVertex v_ = VertexBuffer[BASE_VERTEX + (vid >> 2)];
	uint corner = vid & 3u;
	float2 o = float2(-0.5, -0.5);
	if ((corner & 1u) != 0u)
		o.x = 0.5;
	if ((corner & 2u) != 0u)
		o.y = 0.5;
	float2 xy_ = XY_OF(v_) + o * point_size;
	float2 uv_ = UV_OF(v_);
	float2 st_ = v_.st;
	EMIT
#elif VS_EXPAND == 2 || VS_EXPAND == 4
	// Line: corners 0-1 pair the vertex with the next one, corners 2-3 with the previous one.
	uint index = vid >> 2;
	uint corner = vid & 3u;
	HWVertex v_ = VertexBuffer[BASE_VERTEX + index];
	uint other_index = index - 1u;
	if (corner < 2u)
		other_index = index + 1u;
	HWVertex other = VertexBuffer[BASE_VERTEX + other_index];
	float2 a = XY_OF(v_);
	float2 b = XY_OF(other);
	float2 from_ = b;
	float2 to_ = a;
	if (corner < 2u)
	{
		from_ = a;
		to_ = b;
	}
#if VS_EXPAND == 4
	float width_ = line_aa1_width;
#else
	float width_ = point_size.x;
#endif
	bool outer_ = (corner & 1u) != 0u;
	float2 n_;
	LINE_OFFSET
	float2 xy_ = a + n_;
	float2 uv_ = UV_OF(v_);
	float2 st_ = v_.st;
	EMIT
#if VS_EXPAND == 4
	// 0 on one side, 2 on the other: the pixel stage's coverage 1 - |1 - cov| is 1 on the centre line and falls to
	// 0 at both sides.
	output.cov = 0.0;
	if (outer_)
		output.cov = 2.0;
#endif
#elif VS_EXPAND == 3
	// Sprite: corner coordinates from the two vertices; colour, depth and fog from the second.
	uint sprite = vid >> 2;
	uint corner = vid & 3u;
	HWVertex v0 = VertexBuffer[BASE_VERTEX + sprite * 2u];
	HWVertex v_ = VertexBuffer[BASE_VERTEX + sprite * 2u + 1u];
	float2 p0 = XY_OF(v0);
	float2 p1 = XY_OF(v_);
	float2 u0 = UV_OF(v0);
	float2 u1 = UV_OF(v_);
	float2 xy_ = float2(p0.x, p0.y);
	float2 uv_ = float2(u0.x, u0.y);
	float2 st_ = float2(v0.st.x, v0.st.y);
	if ((corner & 1u) != 0u)
	{
		xy_.x = p1.x;
		uv_.x = u1.x;
		st_.x = v_.st.x;
	}
	if ((corner & 2u) != 0u)
	{
		xy_.y = p1.y;
		uv_.y = u1.y;
		st_.y = v_.st.y;
	}
	EMIT
#elif VS_EXPAND == 5
	// Triangle with a coverage band: 13 triangles (39 vertices) per triangle. Triangle 0 is the triangle; then per
	// edge two quads, the inner half of the band and the outer half.
	uint primitive = vid / 39u;
	uint local = vid % 39u;
	uint sub = local / 3u;
	uint k = local % 3u;
	uint first = BASE_INDEX + primitive * 3u;
	uint3 ids;
	uint word0 = IndexBuffer[first >> 1];
	uint word1 = IndexBuffer[(first + 1u) >> 1];
	uint word2 = IndexBuffer[(first + 2u) >> 1];
	ids.x = word0 & 0xFFFFu;
	if ((first & 1u) != 0u)
		ids.x = word0 >> 16;
	ids.y = word1 & 0xFFFFu;
	if (((first + 1u) & 1u) != 0u)
		ids.y = word1 >> 16;
	ids.z = word2 & 0xFFFFu;
	if (((first + 2u) & 1u) != 0u)
		ids.z = word2 >> 16;
	HWVertex v_;
	float2 xy_;
	float cov = 1.0;
	if (sub == 0u)
	{
		v_ = VertexBuffer[BASE_VERTEX + ids[k]];
		xy_ = XY_OF(v_);
	}
	else
	{
		uint edge = (sub - 1u) / 4u;
		uint part = (sub - 1u) % 4u;  // 0-1 inner quad, 2-3 outer quad
		HWVertex e0 = VertexBuffer[BASE_VERTEX + ids[edge]];
		HWVertex e1 = VertexBuffer[BASE_VERTEX + ids[(edge + 1u) % 3u]];
		HWVertex e2 = VertexBuffer[BASE_VERTEX + ids[(edge + 2u) % 3u]];
		float2 a = XY_OF(e0);
		float2 b = XY_OF(e1);
		float2 c = XY_OF(e2);
		float2 from_ = a;
		float2 to_ = b;
		float width_ = line_aa1_width;
		bool outer_ = true;
		float2 n_;
		LINE_OFFSET
		if (dot(n_, c - a) > 0.0)
			n_ = -n_;  // outward
		// The quad's corners: (edge end, level) with levels 0, 0.5 and 1 of the band; ends 0 1 0 | 1 1 0 and
		// levels 0 0 1 | 0 1 1 for corners 0-2 | 3-5.
		uint corner = (part & 1u) * 3u + k;
		uint end = 0u;
		if (corner == 1u || corner == 3u || corner == 4u)
			end = 1u;
		uint level_step = 0u;
		if (corner == 2u || corner == 4u || corner == 5u)
			level_step = 1u;
		if (part >= 2u)
			level_step = level_step + 1u;
		float level = float(level_step) * 0.5;
		v_ = e0;
		xy_ = a + n_ * (level * 2.0);
		if (end != 0u)
		{
			v_ = e1;
			xy_ = b + n_ * (level * 2.0);
		}
		cov = 1.0 - level;
	}
	float2 uv_ = UV_OF(v_);
	float2 st_ = v_.st;
	EMIT
	output.cov = cov;
#else
	output.p = float4(0.0, 0.0, 0.0, 1.0);
	output.t = float4(0.0, 0.0, 0.0, 0.0);
	output.ti = float4(0.0, 0.0, 0.0, 0.0);
	output.c = float4(0.0, 0.0, 0.0, 0.0);
	output.f = 0.0;
	output.cov = 0.0;
	WRITE_POINT_SIZE
#endif
	return output;
}

#endif  // VS_EXPAND

#endif  // VERTEX_SHADER

#ifdef PIXEL_SHADER

// Whether the shader reads the target it draws into, and its depth: the devices bind copies by the same rules.
#define SW_BLEND_NEEDS_RT (((PS_BLEND_A != 0 || PS_BLEND_B != 0 || PS_BLEND_D != 0) && (PS_BLEND_A == 1 || PS_BLEND_B == 1 || PS_BLEND_C == 1 || PS_BLEND_D == 1)) || (PS_A_MASKED != 0 && PS_BLEND_C == 1))
#define NEEDS_RT (PS_TEX_IS_FB != 0 || PS_FBMASK != 0 || PS_DATE >= 5 || SW_BLEND_NEEDS_RT || PS_AFAIL == 2 || PS_AFAIL == 3 || PS_AFAIL == 5)
// The blend is computed here when the fixed function takes no part in it.
#define SW_BLEND ((PS_BLEND_A != 0 || PS_BLEND_B != 0 || PS_BLEND_C != 0 || PS_BLEND_D != 0) && PS_NO_COLOR1 != 0 && PS_BLEND_HW == 0 && PS_BLEND_MIX == 0)
#define WRITES_DEPTH (PS_ZCLAMP != 0 || PS_ZFLOOR != 0 || PS_AFAIL == 1 || PS_AFAIL == 5 || PS_AA1 == 3)
// The floored depth never exceeds the interpolated one, unless a failed alpha test writes the stored depth.
#define CONSERVATIVE_DEPTH (PS_HAS_CONSERVATIVE_DEPTH != 0 && PS_ZFLOOR != 0 && PS_AFAIL != 1 && PS_AFAIL != 5)
#define WRITES_COLOR (PS_ROV_COLOR == 0 && PS_NO_COLOR == 0)

cbuffer cb1 : PS_CB_REGISTER
{
	float4 FogColor_AREF;
	float4 WH;
	float4 TA_MaxDepth_Af;
	uint4 FbMask;
	float4 HalfTexel;
	float4 MinMax;
	float4 LODParams;
	float4 STRange;
	int4 ChannelShuffle;
	float2 ChannelShuffleOffset;
	float2 TCOffsetHack;
	float2 STScale;
	float2 padding0;
	float4 DitherMatrix[4];
	float4 ScaleFactor;
	float LineCovScale;
};

Texture2D Texture : register(t0);
SamplerState TextureSampler : register(s0);
Texture2D Palette : register(t1);
Texture2D RtSampler : register(t2);
Texture2D PrimMinTexture : register(t3);
Texture2D DepthSampler : register(t4);
// The storage targets of the rasterizer-ordered draws. The Vulkan compiler knows no ordered views: there they are
// plain storage images, whose order a driver with fragment-shader interlock would have to add.
#if defined(VULKAN)
#define ROV_TEXTURE2D(type_, format_) [[vk::image_format(format_)]] RWTexture2D<type_>
#else
#define ROV_TEXTURE2D(type_, format_) RasterizerOrderedTexture2D<type_>
#endif
#if PS_ROV_COLOR != 0
ROV_TEXTURE2D(float4, "rgba8") RovColor : register(u0);
#endif
#if PS_ROV_DEPTH != 0
ROV_TEXTURE2D(float, "r32f") RovDepth : register(u1);
#endif

struct PS_OUTPUT
{
#if WRITES_COLOR
	float4 c0 : SV_Target0;
#if PS_NO_COLOR1 == 0
	float4 c1 : SV_Target1;
#endif
#endif
#if WRITES_DEPTH && CONSERVATIVE_DEPTH
	float depth : SV_DepthLessEqual;
#elif WRITES_DEPTH
	float depth : SV_Depth;
#endif
};
#define HAS_OUTPUT (WRITES_COLOR || WRITES_DEPTH)

#define PIXEL int2(input.p.xy)
// The Vulkan device may bind the target and depth it draws into as input attachments (2 and 4), in the order
// the shader reads them.
#if defined(VULKAN) && defined(VULKAN_INPUT_ATTACHMENTS)
#define NEEDS_DEPTH (PS_ZTST >= 2 || PS_AFAIL == 1 || PS_AFAIL == 5 || PS_AA1 == 3)
#if NEEDS_RT
[[vk::input_attachment_index(0)]] SubpassInput RtInput : register(t6);
#define FETCH_RT RtInput.SubpassLoad()
#define DEPTH_INPUT_INDEX 1
#else
#define FETCH_RT float4(0.0, 0.0, 0.0, 0.0)
#define DEPTH_INPUT_INDEX 0
#endif
#if NEEDS_DEPTH && PS_ROV_DEPTH == 0
[[vk::input_attachment_index(DEPTH_INPUT_INDEX)]] SubpassInput DepthInput : register(t7);
#define DEPTH_INPUT DepthInput.SubpassLoad().r
#else
#define DEPTH_INPUT 0.0
#endif
#else
#define FETCH_RT RtSampler.Load(int3(PIXEL, 0))
#define DEPTH_INPUT DepthSampler.Load(int3(PIXEL, 0)).r
#endif

// The target's pixel rt_ as the GS holds it, into target_: 0-255 channels (the colour-clip target holds them
// unclamped).
#if PS_ROV_COLOR != 0
#define TARGET_RAW RovColor[PIXEL]
#else
#define TARGET_RAW FETCH_RT
#endif
#if PS_RTA_CORRECTION != 0
#define READ_TARGET_ALPHA target_.a = round(rt_.a * 128.0);
#else
#define READ_TARGET_ALPHA
#endif
#if PS_COLCLIP_HW != 0
// The colour-clip target holds colours in 1/65535 steps and the alpha as the frame does.
#define READ_TARGET_COLOR target_.rgb = round(rt_.rgb * 65535.0);
#else
#define READ_TARGET_COLOR
#endif
#define READ_TARGET \
	{ \
		float4 rt_ = TARGET_RAW; \
		target_ = round(rt_ * 255.0); \
		READ_TARGET_ALPHA \
		READ_TARGET_COLOR \
	}

#if PS_ROV_DEPTH != 0
#define READ_DEPTH RovDepth[PIXEL]
#else
#define READ_DEPTH DEPTH_INPUT
#endif

// ---------------------------------------------------------------------------------------------------------------
// Sampling.

// Texel integer coordinates wrapped as the GS does, for the level size size_: 1 clamp, 2 clamp to MinMax, 3 region
// repeat (MinMax holds MSK and FIX as they are). Mode 0 leaves the coordinate to the sampler, which repeats or
// clamps by the draw's sampler key. ORIGIN is the texture's first texel in the GS's coordinates (a source that
// holds only its region starts there).
#if PS_ADJS != 0
#define ORIGIN_X int(round(STRange.x * WH.x))
#else
#define ORIGIN_X 0
#endif
#if PS_ADJT != 0
#define ORIGIN_Y int(round(STRange.y * WH.y))
#else
#define ORIGIN_Y 0
#endif
#if PS_REGION_RECT != 0
// A source that views a rectangle of a target: cx_, cy_ are a texel of the GS's texture (2^TW x 2^TH, scaled: WH.zw),
// wrapped there (repeat inside it, region repeat's mask and fix on unscaled texels), then placed in the rectangle
// (STRange, in the target's texels, inclusive). The GS's texel 0 is the rectangle's first, and a region clamp's
// MinMax counts in the rectangle's size (REGION_SIZE, scaled; STRange ends at its last texel), which may be less
// than the GS's texture.
#define REGION_SCALE max(1, int(WH.z / WH.x))
#define REGION_SIZE round(STRange.zw - STRange.xy + WH.zw / WH.xy)
#if PS_WMS == 0
#define REGION_WRAPPED_X (((cx_ % int(WH.z)) + int(WH.z)) % int(WH.z))
#elif PS_WMS == 1
#define REGION_WRAPPED_X clamp(cx_, 0, int(WH.z) - 1)
#elif PS_WMS == 2
#define REGION_WRAPPED_X clamp(cx_, int(floor(MinMax.x * REGION_SIZE.x)), int(floor(MinMax.z * REGION_SIZE.x)))
#else
#define REGION_WRAPPED_X ((((cx_ / REGION_SCALE) & int(MinMax.x)) | int(MinMax.z)) * REGION_SCALE + cx_ % REGION_SCALE)
#endif
#if PS_WMT == 0
#define REGION_WRAPPED_Y (((cy_ % int(WH.w)) + int(WH.w)) % int(WH.w))
#elif PS_WMT == 1
#define REGION_WRAPPED_Y clamp(cy_, 0, int(WH.w) - 1)
#elif PS_WMT == 2
#define REGION_WRAPPED_Y clamp(cy_, int(floor(MinMax.y * REGION_SIZE.y)), int(floor(MinMax.w * REGION_SIZE.y)))
#else
#define REGION_WRAPPED_Y ((((cy_ / REGION_SCALE) & int(MinMax.y)) | int(MinMax.w)) * REGION_SCALE + cy_ % REGION_SCALE)
#endif
#define WRAPPED_XY clamp(int2(REGION_WRAPPED_X, REGION_WRAPPED_Y) + int2(STRange.xy), int2(STRange.xy), int2(STRange.zw))
#else
#if PS_WMS == 1
#define WRAP_X(c) clamp((c), 0, size_.x - 1)
#elif PS_WMS == 2
#define WRAP_X(c) clamp((c), int(floor(MinMax.x * float(size_.x))), int(floor(MinMax.z * float(size_.x))))
#elif PS_WMS == 3
#define WRAP_X(c) (((((c) + ORIGIN_X) & int(MinMax.x)) | int(MinMax.z)) - ORIGIN_X)
#else
#define WRAP_X(c) (c)
#endif
#if PS_WMT == 1
#define WRAP_Y(c) clamp((c), 0, size_.y - 1)
#elif PS_WMT == 2
#define WRAP_Y(c) clamp((c), int(floor(MinMax.y * float(size_.y))), int(floor(MinMax.w * float(size_.y))))
#elif PS_WMT == 3
#define WRAP_Y(c) (((((c) + ORIGIN_Y) & int(MinMax.y)) | int(MinMax.w)) - ORIGIN_Y)
#else
#define WRAP_Y(c) (c)
#endif
#define WRAPPED_XY int2(WRAP_X(cx_), WRAP_Y(cy_))
#endif

// The source's size at level 0 (from the half-texel constants, which the renderer derives from it; for a view of
// a target's rectangle, the target texture's size) and at the sampled level.
#define SIZE0 int2(round(0.5 / HalfTexel.zw))
#if PS_MANUAL_LOD != 0
#define LEVEL_SIZE max(SIZE0 >> level_, int2(1, 1))
#define SAMPLE_AT(uv) Texture.SampleLevel(TextureSampler, (uv), float(level_))
#else
#define LEVEL_SIZE SIZE0
#define SAMPLE_AT(uv) Texture.Sample(TextureSampler, (uv))
#endif

// One texel at cx_, cy_ (wrapped), read at its centre through the sampler so that an axis the shader does not wrap
// is wrapped there; at a texel centre the sampler's filter returns the texel itself.
#if PS_TEX_IS_FB != 0
#define FETCH_TEXEL texel_ = FETCH_RT;
#else
#define FETCH_TEXEL texel_ = SAMPLE_AT((float2(WRAPPED_XY) + 0.5) / float2(size_));
#endif

// Texel positions as the GS holds them, in fixed point: the interpolated coordinate rounded to 1/4096 of a texel
// (a view of a target's rectangle: in the GS's texture, placed by WRAPPED_XY).
#if PS_REGION_RECT != 0
#define GS_TEXEL_POSITION(uv) (round((uv) * WH.zw * 4096.0) / 4096.0)
#else
#define GS_TEXEL_POSITION(uv) (round((uv) * float2(size_) * 4096.0) / 4096.0)
#endif

// texel_ as 0-255 channels into conv_, with its palette and alpha expansion applied.
#if PS_PAL_FMT == 1
#define PALETTE_INDEX (uint(conv_.a) & 0xF)
#elif PS_PAL_FMT == 2
#define PALETTE_INDEX (uint(conv_.a) >> 4)
#else
#define PALETTE_INDEX uint(conv_.a)
#endif
#if PS_PAL_FMT != 0
#define CONVERT_PALETTE conv_ = round(Palette.Load(int3(int(PALETTE_INDEX), 0, 0)) * 255.0);
#else
#define CONVERT_PALETTE
#endif
#if PS_DEPTH_FMT == 1
// The bytes of a 32-bit depth.
#define CONVERT_DEPTH \
	{ \
		uint z_ = uint(texel_.r * TWO_POW_32); \
		conv_ = float4(float(z_ & 0xFF), float((z_ >> 8) & 0xFF), float((z_ >> 16) & 0xFF), float(z_ >> 24)); \
	}
#elif PS_DEPTH_FMT == 2
// A 16-bit depth as 5:5:5:1.
#define CONVERT_DEPTH \
	{ \
		uint z_ = uint(texel_.r * TWO_POW_32) & 0xFFFF; \
		conv_ = float4(float((z_ & 0x1F) << 3), float(((z_ >> 5) & 0x1F) << 3), float(((z_ >> 10) & 0x1F) << 3), 0.0); \
		if ((z_ & 0x8000) != 0) \
			conv_.a = 128.0; \
	}
#else
#define CONVERT_DEPTH
#endif
#if PS_AEM != 0
#define AEM_BLACK all(conv_.rgb == float3(0.0, 0.0, 0.0))
#else
#define AEM_BLACK false
#endif
#if PS_AEM_FMT == FMT_24
#define CONVERT_AEM \
	{ \
		float a_ = round(TA_MaxDepth_Af.x * 255.0); \
		if (AEM_BLACK) \
			a_ = 0.0; \
		conv_.a = a_; \
	}
#elif PS_AEM_FMT == FMT_16
#define CONVERT_AEM \
	{ \
		float a_ = round(TA_MaxDepth_Af.x * 255.0); \
		if (AEM_BLACK) \
			a_ = 0.0; \
		if (conv_.a >= 128.0) \
			a_ = round(TA_MaxDepth_Af.y * 255.0); \
		conv_.a = a_; \
	}
#else
#define CONVERT_AEM
#endif
#if PS_RTA_SRC_CORRECTION != 0
#define CONVERT_RTA conv_.a = round(texel_.a * 128.0);
#else
#define CONVERT_RTA
#endif
#define CONVERT_TEXEL \
	{ \
		conv_ = round(texel_ * 255.0); \
		CONVERT_PALETTE \
		CONVERT_DEPTH \
		CONVERT_AEM \
		CONVERT_RTA \
	}

// The sample of uv_ into sampled_.
#if PS_TEX_IS_FB != 0
#define SAMPLE_TEXTURE \
	{ \
		float4 texel_ = FETCH_RT; \
		float4 conv_; \
		CONVERT_TEXEL \
		sampled_ = conv_; \
	}
#elif PS_AUTOMATIC_LOD != 0
#define SAMPLE_TEXTURE \
	{ \
		float4 texel_ = Texture.Sample(TextureSampler, uv_); \
		float4 conv_; \
		CONVERT_TEXEL \
		sampled_ = conv_; \
	}
#elif PS_WMS < 2 && PS_WMT < 2 && PS_LTF == 0 && PS_REGION_RECT == 0 && PS_MANUAL_LOD == 0 && PS_ANISOTROPIC_FILTERING <= 1 && PS_PAL_FMT == 0 && PS_DEPTH_FMT == 0 && PS_AEM_FMT == 0
// No wrap or filter of the GS's own: the sampler's wrap and filter.
#define SAMPLE_TEXTURE \
	{ \
		int2 size_ = SIZE0; \
		float4 texel_ = Texture.Sample(TextureSampler, GS_TEXEL_POSITION(uv_) / float2(size_)); \
		float4 conv_; \
		CONVERT_TEXEL \
		sampled_ = conv_; \
	}
#elif PS_LTF != 0
// Four texels about the sample point, with 8-bit weights.
#define SAMPLE_TEXTURE \
	{ \
		int2 size_ = LEVEL_SIZE; \
		float2 pos_ = GS_TEXEL_POSITION(uv_) - 0.5; \
		int2 base_ = int2(floor(pos_)); \
		float2 w_ = floor((pos_ - floor(pos_)) * 256.0) / 256.0; \
		float4 texel_; \
		float4 conv_; \
		int cx_ = base_.x; \
		int cy_ = base_.y; \
		FETCH_TEXEL \
		CONVERT_TEXEL \
		float4 c00_ = conv_; \
		cx_ = base_.x + 1; \
		FETCH_TEXEL \
		CONVERT_TEXEL \
		float4 c10_ = conv_; \
		cx_ = base_.x; \
		cy_ = base_.y + 1; \
		FETCH_TEXEL \
		CONVERT_TEXEL \
		float4 c01_ = conv_; \
		cx_ = base_.x + 1; \
		FETCH_TEXEL \
		CONVERT_TEXEL \
		float4 c11_ = conv_; \
		float4 top_ = c00_ + floor((c10_ - c00_) * w_.x); \
		float4 bottom_ = c01_ + floor((c11_ - c01_) * w_.x); \
		sampled_ = top_ + floor((bottom_ - top_) * w_.y); \
	}
#elif PS_ANISOTROPIC_FILTERING > 1
// n samples along the major axis of the footprint, one tap per macro.
#define ANISO_TAP(i) \
	{ \
		float2 p_ = pos_ + axis_ * ((float(i) + 0.5) / float(PS_ANISOTROPIC_FILTERING) - 0.5); \
		int cx_ = int(floor(p_.x)); \
		int cy_ = int(floor(p_.y)); \
		float4 texel_; \
		FETCH_TEXEL \
		float4 conv_; \
		CONVERT_TEXEL \
		sum_ = sum_ + conv_; \
	}
#define SAMPLE_TEXTURE \
	{ \
		int2 size_ = LEVEL_SIZE; \
		float2 pos_ = GS_TEXEL_POSITION(uv_); \
		float2 dx_ = ddx(pos_); \
		float2 dy_ = ddy(pos_); \
		float2 axis_ = dy_; \
		if (dot(dx_, dx_) > dot(dy_, dy_)) \
			axis_ = dx_; \
		float4 sum_ = float4(0.0, 0.0, 0.0, 0.0); \
		ANISO_TAPS \
		sampled_ = floor(sum_ / float(PS_ANISOTROPIC_FILTERING)); \
	}
#else
#define SAMPLE_TEXTURE \
	{ \
		int2 size_ = LEVEL_SIZE; \
		float2 pos_ = GS_TEXEL_POSITION(uv_); \
		int cx_ = int(floor(pos_.x)); \
		int cy_ = int(floor(pos_.y)); \
		float4 texel_; \
		FETCH_TEXEL \
		float4 conv_; \
		CONVERT_TEXEL \
		sampled_ = conv_; \
	}
#endif

// The anisotropic taps: the sample reads through the gradient form only here.
#if PS_ANISOTROPIC_FILTERING > 1
#undef SAMPLE_AT
#if PS_MANUAL_LOD != 0
#define SAMPLE_AT(uv) Texture.SampleLevel(TextureSampler, (uv), float(level_))
#else
#define SAMPLE_AT(uv) Texture.SampleGrad(TextureSampler, (uv), float2(0.0, 0.0), float2(0.0, 0.0))
#endif
#endif
#define ANISO_TAPS_0_7 ANISO_TAP(0) ANISO_TAP(1)
#if PS_ANISOTROPIC_FILTERING > 2
#define ANISO_TAPS_2 ANISO_TAP(2)
#else
#define ANISO_TAPS_2
#endif
#if PS_ANISOTROPIC_FILTERING > 3
#define ANISO_TAPS_3 ANISO_TAP(3)
#else
#define ANISO_TAPS_3
#endif
#if PS_ANISOTROPIC_FILTERING > 4
#define ANISO_TAPS_4_7 ANISO_TAP(4) ANISO_TAP(5) ANISO_TAP(6) ANISO_TAP(7)
#else
#define ANISO_TAPS_4_7
#endif
#if PS_ANISOTROPIC_FILTERING > 8
#define ANISO_TAPS_8_15 ANISO_TAP(8) ANISO_TAP(9) ANISO_TAP(10) ANISO_TAP(11) ANISO_TAP(12) ANISO_TAP(13) ANISO_TAP(14) ANISO_TAP(15)
#else
#define ANISO_TAPS_8_15
#endif
#define ANISO_TAPS ANISO_TAPS_0_7 ANISO_TAPS_2 ANISO_TAPS_3 ANISO_TAPS_4_7 ANISO_TAPS_8_15

// ---------------------------------------------------------------------------------------------------------------
// Blending.
//
// The GS computes Cv = ((A - B) * C >> 7) + D per channel, with A, B, D one of Cs, Cd, 0 and C one of As, Ad, Af
// (128 = 1.0), then clamps to 0-255 (COLCLAMP) or wraps (& 255). The shader path computes it in full; with the
// blend split between shader and fixed function (BLEND_HW, BLEND_MIX) the two outputs are chosen so that the
// fixed function's sum Cs' * Fs + Cd * Fd equals the GS result divided by 255.

#if PS_BLEND_A == 0
#define BLEND_TERM_A rgb
#elif PS_BLEND_A == 1
#define BLEND_TERM_A cd.rgb
#else
#define BLEND_TERM_A float3(0.0, 0.0, 0.0)
#endif
#if PS_BLEND_B == 0
#define BLEND_TERM_B rgb
#elif PS_BLEND_B == 1
#define BLEND_TERM_B cd.rgb
#else
#define BLEND_TERM_B float3(0.0, 0.0, 0.0)
#endif
#if PS_BLEND_D == 0
#define BLEND_TERM_D rgb
#elif PS_BLEND_D == 1
#define BLEND_TERM_D cd.rgb
#else
#define BLEND_TERM_D float3(0.0, 0.0, 0.0)
#endif
#if PS_FIXED_ONE_A != 0
#define BLEND_FACTOR 128.0
#elif PS_BLEND_C == 0
#define BLEND_FACTOR as
#elif PS_BLEND_C == 1
#define BLEND_FACTOR cd.a
#else
#define BLEND_FACTOR (TA_MaxDepth_Af.w * 128.0)
#endif
// C as a fraction: the constant, or As over 128.
#if PS_BLEND_C == 2
#define C_FACTOR TA_MaxDepth_Af.w
#else
#define C_FACTOR (as / 128.0)
#endif

// ---------------------------------------------------------------------------------------------------------------

#if HAS_OUTPUT
PS_OUTPUT ps_main(VS_OUTPUT input
#else
void ps_main(VS_OUTPUT input
#endif
#if PS_DATE >= 1 && PS_DATE <= 3
	, uint primitive_id : SV_PrimitiveID
#endif
	)
{
#if HAS_OUTPUT
	PS_OUTPUT output;
#endif

#if PS_SCANMSK == 2
	if ((int(input.p.y) & 1) == 0)
		discard;
#elif PS_SCANMSK == 3
	if ((int(input.p.y) & 1) != 0)
		discard;
#endif

#if PS_DATE == 3
	// The primitive-id main pass: a pixel is drawn up to the primitive that set its alpha.
	float limit = PrimMinTexture.Load(int3(PIXEL, 0)).r;
	if (float(primitive_id) > limit)
		discard;
#endif

	float4 target_ = float4(0.0, 0.0, 0.0, 0.0);
#if PS_DATE >= 5
	// The target's alpha bit 7 must equal DATM.
	READ_TARGET
	float dest_alpha = target_.a;
#if PS_RTA_CORRECTION != 0
	bool bit7 = dest_alpha >= 128.0 * 128.0 / 255.0 + 0.5;
#else
	bool bit7 = dest_alpha >= 128.0;
#endif
#if PS_SHUFFLE != 0 && PS_WRITE_RG != 0
	// Each half is a GS pixel of its own: the red-green half's alpha bit is bit 7 of green. A half whose bit fails
	// keeps the target's bytes (below); the pixel is dropped when both fail.
	bool rg_bit7 = target_.g >= 128.0;
#if PS_DATE == 5
	bool rg_fails = rg_bit7;
	bool ba_fails = bit7;
#else
	bool rg_fails = !rg_bit7;
	bool ba_fails = !bit7;
#endif
	if (rg_fails && ba_fails)
		discard;
#elif PS_DATE == 5
	if (bit7)
		discard;
#else
	if (!bit7)
		discard;
#endif
#endif

	float4 c = input.c;
#if PS_IIP != 0
	c = floor(c);
#endif

	// Texture coordinates.
#if PS_FST != 0
	float2 uv_ = input.t.xy;
#else
	float2 uv_ = input.t.xy / input.t.z;
#endif
#if PS_TCOFFSETHACK != 0
	uv_ += TCOffsetHack;
#endif
	// uv_ counts in 1 << TW by 1 << TH; the texture may be of another size (a target's, or a region's).
#if PS_ADJS != 0
	uv_.x = (uv_.x - STRange.x) * STRange.z;
#elif PS_REGION_RECT == 0
	uv_.x *= STScale.x;
#endif
#if PS_ADJT != 0
	uv_.y = (uv_.y - STRange.y) * STRange.w;
#elif PS_REGION_RECT == 0
	uv_.y *= STScale.y;
#endif

#if PS_MANUAL_LOD != 0
#if PS_FST != 0
	float lod_q = 1.0;
#else
	float lod_q = abs(input.t.z);
#endif
	float lod = LODParams.x + LODParams.y * log2(1.0 / max(lod_q, 1e-30));
	int level_ = int(clamp(lod, LODParams.z, LODParams.w));
#else
	int level_ = 0;
#endif

	float4 color;
#if PS_CHANNEL_FETCH != 0
	// The channel moves of the channel fetches.
	{
		int2 size_ = SIZE0;
		float2 pos_ = GS_TEXEL_POSITION(uv_);
		int cx_ = int(floor(pos_.x));
		int cy_ = int(floor(pos_.y));
		float4 texel_;
		FETCH_TEXEL
		float4 ch = round(texel_ * 255.0);
#if PS_CHANNEL_FETCH == 1
		color = ch.rrrr;
#elif PS_CHANNEL_FETCH == 2
		color = ch.gggg;
#elif PS_CHANNEL_FETCH == 3
		color = ch.bbbb;
#elif PS_CHANNEL_FETCH == 4
		color = ch.aaaa;
#elif PS_CHANNEL_FETCH == 5
		color = float4(ch.r, ch.g, ch.r, ch.g);
#else
		color = float4(ch.b, ch.a, ch.b, ch.a);
#endif
	}
#elif PS_BRASKEN_HLE != 0 || PS_QUORLETH_HLE != 0
	color = round(Texture.Load(int3(PIXEL, 0)) * 255.0).rrrr;
#elif PS_TFX != 4
	float4 sampled_;
	SAMPLE_TEXTURE
	// The texture function.
	float4 t = sampled_;
#if PS_TFX == 0
	color.rgb = min(floor(t.rgb * c.rgb / 128.0), 255.0);
#if PS_TCC != 0
	color.a = min(floor(t.a * c.a / 128.0), 255.0);
#else
	color.a = c.a;
#endif
#elif PS_TFX == 1
	color.rgb = t.rgb;
#if PS_TCC != 0
	color.a = t.a;
#else
	color.a = c.a;
#endif
#elif PS_TFX == 2
	color.rgb = min(floor(t.rgb * c.rgb / 128.0) + c.a, 255.0);
#if PS_TCC != 0
	color.a = min(t.a + c.a, 255.0);
#else
	color.a = c.a;
#endif
#elif PS_TFX == 3
	color.rgb = min(floor(t.rgb * c.rgb / 128.0) + c.a, 255.0);
#if PS_TCC != 0
	color.a = t.a;
#else
	color.a = c.a;
#endif
#else
	color = c;
#endif
#else
	color = c;
#endif

#if PS_SHUFFLE != 0
	// 16-bit channel moves. The target holds each pair of the GS's 16-bit pixels as one pixel: its red-green half
	// and its blue-alpha half. PROCESS_RG and PROCESS_BA name the halves read (bit 0) and written (bit 1); with one
	// half read every written channel takes from it, else SHUFFLE_ACROSS swaps the halves.
	{
		float4 t16 = color;
#if PS_READ16_SRC != 0 || PS_SHUFFLE_SAME != 0
		// A real 16-bit texel, or a 32-bit texel as the GS writes it into a 16-bit frame: the 16-bit value (5:5:5:1,
		// red at the bottom) in both halves.
		uint v16 = (uint(t16.r) >> 3) | ((uint(t16.g) >> 3) << 5) | ((uint(t16.b) >> 3) << 10);
		if (t16.a >= 128.0)
			v16 = v16 | 0x8000;
		t16 = float4(float(v16 & 0xFF), float(v16 >> 8), float(v16 & 0xFF), float(v16 >> 8));
#endif
#if (PS_PROCESS_RG & 1) != 0 && (PS_PROCESS_BA & 1) == 0
		color = t16.rgrg;
#elif (PS_PROCESS_BA & 1) != 0 && (PS_PROCESS_RG & 1) == 0
		color = t16.baba;
#elif PS_SHUFFLE_ACROSS != 0
		color = t16.barg;
#else
		color = t16;
#endif
		int4 shuffle_mask = ChannelShuffle.xyzw;
		if (ChannelShuffle.w == 0)
			shuffle_mask = shuffle_mask | int4(0xFF, 0xFF, 0xFF, 0xFF);
		color = float4(uint4(color) & uint4(shuffle_mask));
	}
#endif

#if PS_FOG != 0
	// The colour moves from the fog colour towards its own by F / 256, rounded down.
	float fog = round(input.f * 255.0);
	color.rgb = FogColor_AREF.rgb + floor((color.rgb - FogColor_AREF.rgb) * fog / 256.0);
#endif

	// The alpha test.
	float aref = FogColor_AREF.a;
#if PS_ATST == 1
	bool atst_pass = color.a <= aref;
#elif PS_ATST == 2
	bool atst_pass = color.a >= aref;
#elif PS_ATST == 3
	bool atst_pass = abs(color.a - aref) < 0.5;
#elif PS_ATST == 4
	bool atst_pass = abs(color.a - aref) >= 0.5;
#else
	bool atst_pass = true;
#endif
#if PS_AFAIL == 0 && PS_ATST != 0
	if (!atst_pass)
		discard;
#endif

#if PS_AA1 != 0
	// Coverage from the expanded band: 1 - |1 - cov| (a triangle's band runs 1 to 0, a line's 0 to 2).
	color.a = round((1.0 - abs(1.0 - input.cov)) * 128.0);
#endif

	float4 cd = float4(0.0, 0.0, 0.0, 0.0);
#if NEEDS_RT
	READ_TARGET
	cd = target_;
#endif

	// Depth tests against the read depth, and the depth written.
	float z = input.p.z;
#if PS_ZCLAMP != 0
	z = min(z, TA_MaxDepth_Af.z);
#endif
#if PS_ZFLOOR != 0
	z = floor(z * TWO_POW_32) * TWO_POW_MINUS_32;
#endif
#if PS_ZTST == 2
	if (z < READ_DEPTH)
		discard;
#elif PS_ZTST == 3
	if (z <= READ_DEPTH)
		discard;
#endif

	// Blending.
	float3 rgb = color.rgb;
	float as = color.a;
#if SW_BLEND
#if PS_PABE != 0
	if (as >= 128.0)
#endif
	{
		float3 blended = floor((BLEND_TERM_A - BLEND_TERM_B) * BLEND_FACTOR / 128.0) + BLEND_TERM_D;
#if PS_COLCLIP != 0 || PS_COLCLIP_HW != 0
		rgb = blended;
#else
		rgb = clamp(blended, 0.0, 255.0);
#endif
	}
#endif
#if PS_COLCLIP != 0 && PS_COLCLIP_HW == 0
	rgb = float3(int3(rgb) & 0xFF);
#endif

	// The forms of the hardware-only blend (outputs in 0-255 here; the fixed function reads them over 255, and
	// clamps every source, factor and constant to 1). A source that multiplies Cd is a factor, not a colour: on the
	// colour-clip target, whose colours are 1/65535 steps, it is scaled by 257 to stay the same factor.
#if PS_COLCLIP_HW != 0
#define SOURCE_FACTOR_SCALE 257.0
#else
#define SOURCE_FACTOR_SCALE 1.0
#endif
#if PS_BLEND_MIX == 0 && PS_BLEND_HW == 1
	// Cd x (1 + C) from (add, Cd, C): Cs' x Cd + Cd x C with Cs' = 1.
	rgb = float3(1.0, 1.0, 1.0) * (255.0 * SOURCE_FACTOR_SCALE);
	float blend_alpha = C_FACTOR;
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 2
	// Cd x C with C up to 2: Cs' x Cd + Cd x As1 with As1 = min(C, 1) and Cs' = C - As1.
	float c_factor = C_FACTOR;
	float blend_alpha = min(c_factor, 1.0);
	rgb = float3(1.0, 1.0, 1.0) * (255.0 * SOURCE_FACTOR_SCALE * (c_factor - blend_alpha));
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 3
	// Cs x Ad against a target alpha stored as Ad / 255: Cs' = Cs x 255 / 128.
	rgb = rgb * (255.0 / 128.0);
	float blend_alpha = as / 128.0;
	// The first passes of the two-pass blends, each giving half the GS result for the doubling second pass.
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 4
	// Cd x (1 - Ad) from (subtract, Cd, Ad): Cs' = 1/2.
	rgb = float3(127.5, 127.5, 127.5);
	float blend_alpha = as / 128.0;
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 5
	// (Cs - Cd) x C + Cd with C above one, from (subtract, one, As1): Cs' = Cs x C / 2, As1 = (C - 1) / 2.
	float c_factor = C_FACTOR;
	rgb = rgb * c_factor * 0.5;
	float blend_alpha = (c_factor - 1.0) * 0.5;
#elif PS_BLEND_MIX == 0 && PS_BLEND_HW == 6
	// (Cd - Cs) x C + Cs with C above one, from (reverse subtract, one, As1): Cs' = Cs x (C - 1) / 2, As1 = C / 2.
	float c_factor = C_FACTOR;
	rgb = rgb * (c_factor - 1.0) * 0.5;
	float blend_alpha = c_factor * 0.5;
#elif PS_BLEND_HW == 1 || PS_BLEND_HW == 3
	float blend_alpha = as / 128.0;
#else
	float blend_alpha = as / 128.0;
#endif
#if PS_BLEND_MIX != 0
	// The mixed blend: the shader's source is (A - B) x C + D over inputs that are Cs or zero; the fixed function
	// adds the row's destination term, and o_col1 carries C.
	{
		float mix_factor = C_FACTOR;
#if PS_BLEND_A == 0
		float3 mix_a = rgb;
#else
		float3 mix_a = float3(0.0, 0.0, 0.0);
#endif
#if PS_BLEND_B == 0
		float3 mix_b = rgb;
#else
		float3 mix_b = float3(0.0, 0.0, 0.0);
#endif
#if PS_BLEND_D == 0
		float3 mix_d = rgb;
#else
		float3 mix_d = float3(0.0, 0.0, 0.0);
#endif
		float3 mix_term = (mix_a - mix_b) * mix_factor;
#if PS_BLEND_MIX == 2
		rgb = floor(mix_term) + mix_d;
#else
		rgb = mix_term + mix_d;
#endif
		// BLEND_HW 1, (Cs - Cd) x C + Cd with C above one, from (subtract, one, Cs1): Cs x C - Cd x (C - 1), so
		// the second output carries C - 1.
#if PS_BLEND_HW == 1
		blend_alpha = mix_factor - 1.0;
#else
		blend_alpha = mix_factor;
#endif
	}
#endif
#if PS_ROUND_INV != 0
	rgb = -floor(-rgb);
#endif

	// Dithering before the 16-bit truncation; the matrix row and column by an if chain.
#if PS_DITHER != 0
	{
#if PS_DITHER == 2
		// The matrix over the GS's own pixels: the target's pixels divided by its scale.
		int2 fpos = int2(input.p.xy / ScaleFactor.z);
#else
		int2 fpos = int2(input.p.xy);
#endif
		int dither_row = fpos.y & 3;
		int dither_column = fpos.x & 3;
		float4 dither_values = DitherMatrix[0];
		if (dither_row == 1)
			dither_values = DitherMatrix[1];
		else if (dither_row == 2)
			dither_values = DitherMatrix[2];
		else if (dither_row == 3)
			dither_values = DitherMatrix[3];
		float dither = dither_values.x;
		if (dither_column == 1)
			dither = dither_values.y;
		else if (dither_column == 2)
			dither = dither_values.z;
		else if (dither_column == 3)
			dither = dither_values.w;
#if PS_DITHER_ADJUST != 0
		dither *= max(blend_alpha, 0.0);
#endif
#if PS_COLCLIP != 0 && PS_COLCLIP_HW == 0
		// COLCLAMP off: the dithered channel wraps.
		rgb = float3(int3(rgb + dither) & 0xFF);
#else
		rgb = clamp(rgb + dither, 0.0, 255.0);
#endif
	}
#endif

	float alpha = as;
#if PS_FBA != 0
	alpha = float(uint(alpha) | 0x80);
#endif
#if PS_DST_FMT == FMT_16
	// 5:5:5:1: the alpha bit is 1.0 (128) or 0.
	rgb = float3(uint3(rgb) & 0xF8);
	float alpha_bit = 0.0;
	if (alpha >= 128.0)
		alpha_bit = 128.0;
	alpha = alpha_bit;
#endif

	// Alpha-test failures that keep part of the pixel.
	bool keep_rgb = false;
	bool keep_alpha = false;
#if PS_AFAIL == 2
	keep_rgb = !atst_pass;
	keep_alpha = !atst_pass;
#elif PS_AFAIL == 3 || PS_AFAIL == 5
	keep_alpha = !atst_pass;
#endif
#if PS_AFAIL == 1 || PS_AFAIL == 5
	if (!atst_pass)
		z = READ_DEPTH;
#endif
#if PS_DST_FMT == FMT_24
	keep_alpha = true;
#endif

	float4 result = float4(rgb, alpha);
#if PS_FBMASK != 0
	uint4 mask = FbMask;
	result = float4((uint4(result) & ~mask) | (uint4(cd) & mask));
#endif
#if NEEDS_RT
	if (keep_rgb)
		result.rgb = cd.rgb;
	if (keep_alpha)
		result.a = cd.a;
#endif
#if PS_DATE >= 5 && PS_SHUFFLE != 0 && PS_WRITE_RG != 0
	if (rg_fails)
		result.rg = cd.rg;
	if (ba_fails)
		result.ba = cd.ba;
#endif

#if PS_RTA_CORRECTION != 0
	float4 out_color = float4(result.rgb / 255.0, result.a / 128.0);
#else
	float4 out_color = result / 255.0;
#endif
#if PS_COLCLIP_HW != 0
	out_color.rgb = result.rgb / 65535.0;
#endif
#if PS_SHUFFLE == 0 && PS_DST_FMT != FMT_16
#if PS_RTA_CORRECTION != 0
	out_color.a = min(out_color.a, 1.0);
#else
	out_color.a = min(out_color.a, 255.0);
#endif
#endif

#if PS_DATE == 1 || PS_DATE == 2
	// The primitive-id image: the id of the first primitive after which the alpha fails DATM. The image is
	// blended with MIN, so a pixel that sets nothing writes the largest float.
#if PS_DATE == 1
	bool fails_after = as >= 128.0;
#else
	bool fails_after = as < 128.0;
#endif
	float primitive_value = 3.402823466e+38;
	if (fails_after)
		primitive_value = float(primitive_id);
	out_color = float4(primitive_value, primitive_value, primitive_value, primitive_value);
#endif

#if PS_ROV_COLOR != 0
	RovColor[PIXEL] = out_color;
#endif
#if PS_ROV_DEPTH == 1
	RovDepth[PIXEL] = z;
#endif

#if WRITES_COLOR
	output.c0 = out_color;
#if PS_NO_COLOR1 == 0
#if PS_AFAIL == 4
	// The colour factor as always; the alpha factor 1 where the test passes, 0 where only RGB is written.
	float pass_alpha1 = 0.0;
	if (atst_pass)
		pass_alpha1 = 1.0;
	output.c1 = float4(blend_alpha, blend_alpha, blend_alpha, pass_alpha1);
#else
	output.c1 = float4(blend_alpha, blend_alpha, blend_alpha, blend_alpha);
#endif
#endif
#endif

#if WRITES_DEPTH
	output.depth = z;
#endif
#if HAS_OUTPUT
	return output;
#endif
}

#endif  // PIXEL_SHADER
