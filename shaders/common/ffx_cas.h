// Contrast-adaptive sharpening of one pixel from its 3 x 3 neighbourhood (included by cas.glsl and cas.hlsl).
// Per channel: the weight of the four edge neighbours is sqrt(min(mn, 1 - mx) / mx) x sharp, where mn and mx are the
// neighbourhood's minimum and maximum and sharp (negative) comes from the sharpness option; the result is
// (centre + weight x the four) / (1 + 4 x weight), kept within [mn, mx].

#if defined(CAS_HLSL)

// t0 ... t8 the neighbourhood row by row (t4 the centre), sharp the weight factor; the result into out_.
#define CAS_PER_CHANNEL(ch) \
	if (mx.ch > 0.0) \
		amount.ch = pow(saturate(room.ch / mx.ch), 0.5);
#define CAS_SHARPEN(sharp, out_) \
	{ \
		float3 mn = min(min(min(t0, t1), min(t2, t3)), min(min(t4, t5), min(min(t6, t7), t8))); \
		float3 mx = max(max(max(t0, t1), max(t2, t3)), max(max(t4, t5), max(max(t6, t7), t8))); \
		float3 room = min(mn, 1.0 - mx); \
		float3 amount = float3(0.0, 0.0, 0.0); \
		CAS_PER_CHANNEL(r) CAS_PER_CHANNEL(g) CAS_PER_CHANNEL(b) \
		float3 weight = amount * (sharp); \
		float3 result = (t4 + weight * (t1 + t3 + t5 + t7)) / (1.0 + 4.0 * weight); \
		out_ = clamp(result, mn, mx); \
	}

#else

vec3 cas_sharpen(vec3 t[9], float sharp)
{
    vec3 mn = t[0], mx = t[0];
    for (int i = 1; i < 9; i++)
    {
        mn = min(mn, t[i]);
        mx = max(mx, t[i]);
    }
    vec3 room = min(mn, 1.0 - mx);
    vec3 amount = vec3(0.0);
    for (int c = 0; c < 3; c++)
        amount[c] = mx[c] > 0.0 ? sqrt(clamp(room[c] / mx[c], 0.0, 1.0)) : 0.0;
    vec3 weight = amount * sharp;
    // t[4] is the centre, t[1], t[3], t[5], t[7] the edge neighbours.
    vec3 result = (t[4] + weight * (t[1] + t[3] + t[5] + t[7])) / (1.0 + 4.0 * weight);
    return clamp(result, mn, mx);
}

#endif
