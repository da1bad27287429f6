// The circuit merge: the first circuit blended over what the destination holds, by its own alpha (MMOD 0, 0x80
// standing for 1) or the fixed ALP of the pushed background colour (MMOD 1).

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

layout(push_constant) uniform MergeConstants
{
    vec4 background;  // the background colour; its alpha is ALP / 255
} cb;

#ifdef ps_main0
void ps_main0()
{
    vec4 c = texture(samp0, v_tex);
    o_col = vec4(c.rgb, min(c.a * (255.0 / 128.0), 1.0));
}
#endif

#ifdef ps_main1
void ps_main1()
{
    o_col = vec4(texture(samp0, v_tex).rgb, cb.background.a);
}
#endif

#endif
