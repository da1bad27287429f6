// Contrast-adaptive sharpening of one pixel from its 3 x 3 neighbourhood (included by cas.glsl). Per channel:
// the weight of the four edge neighbours is sqrt(min(mn, 1 - mx) / mx) x sharp, where mn and mx are the
// neighbourhood's minimum and maximum and sharp (negative) comes from the sharpness option; the result is
// (centre + weight x the four) / (1 + 4 x weight), kept within [mn, mx].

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
