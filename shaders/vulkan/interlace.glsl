// The deinterlace shaders. Constants: c0 (the field, or for the adaptive pair the history index), 1/h, h and the
// motion threshold, h the height of the destination.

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

layout(location = 0) in vec2 v_tex;
layout(location = 0) out vec4 o_col;
layout(set = 0, binding = 0) uniform sampler2D samp0;

layout(push_constant) uniform InterlaceConstants
{
    vec4 ZrH;  // c0, 1/h, h, motion threshold
} cb;

int destination_row()
{
    return int(gl_FragCoord.y);
}

// Weave: only the rows of the current field are written.
#ifdef ps_main0
void ps_main0()
{
    if (((destination_row() ^ int(cb.ZrH.x)) & 1) != 0)
        discard;
    o_col = texture(samp0, v_tex);
}
#endif

// Bob: the field stretched over the frame, as the destination rectangle places it.
#ifdef ps_main1
void ps_main1()
{
    o_col = texture(samp0, v_tex);
}
#endif

// Blend: the mean of a row and the one below it.
#ifdef ps_main2
void ps_main2()
{
    o_col = (texture(samp0, v_tex) + texture(samp0, v_tex + vec2(0.0, cb.ZrH.y))) * 0.5;
}
#endif

// The adaptive mode's history: the frame copied into its half of the history.
#ifdef ps_main3
void ps_main3()
{
    o_col = texture(samp0, v_tex);
}
#endif

// Adaptive: the history holds the current frame in one half (the lower one for c0 2 and 3) and the previous one
// in the other. Rows of the current field (c0's low bit) come from the current frame; a missing row comes from
// the previous frame where that differs from the mean of the rows above and below by less than the threshold
// (nothing moved), else it is that mean.
#ifdef ps_main4
void ps_main4()
{
    int h = int(cb.ZrH.z);
    int y = destination_row();
    int x = int(gl_FragCoord.x);
    int index = int(cb.ZrH.x);
    int current = index >= 2 ? h : 0;
    int previous = h - current;
    ivec2 size = textureSize(samp0, 0);
    int lastX = size.x - 1;
    vec4 here = texelFetch(samp0, ivec2(min(x, lastX), current + y), 0);
    if (((y ^ index) & 1) == 0)
    {
        o_col = here;
        return;
    }
    vec4 above = texelFetch(samp0, ivec2(min(x, lastX), current + max(y - 1, 0)), 0);
    vec4 below = texelFetch(samp0, ivec2(min(x, lastX), current + min(y + 1, h - 1)), 0);
    vec4 mean = (above + below) * 0.5;
    vec4 before = texelFetch(samp0, ivec2(min(x, lastX), previous + y), 0);
    vec4 difference = abs(before - mean);
    bool still = max(max(difference.r, difference.g), difference.b) < cb.ZrH.w;
    o_col = still ? before : mean;
}
#endif

#endif
