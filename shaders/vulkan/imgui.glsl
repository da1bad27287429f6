// The UI overlay: vertex colour times the texture, positions in display pixels scaled and moved into clip space
// by the pushed scale and translation.

#ifdef VERTEX_SHADER

layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_tex;
layout(location = 2) in vec4 a_col;
layout(location = 0) out vec2 v_tex;
layout(location = 1) out vec4 v_col;

layout(push_constant) uniform ImGuiConstants
{
    vec2 scale;
    vec2 translate;
} pc;

void vs_main()
{
    gl_Position = vec4(a_pos * pc.scale + pc.translate, 0.0, 1.0);
    v_tex = a_tex;
    v_col = a_col;
}

#endif

#ifdef FRAGMENT_SHADER

layout(location = 0) in vec2 v_tex;
layout(location = 1) in vec4 v_col;
layout(location = 0) out vec4 o_col;
layout(set = 0, binding = 0) uniform sampler2D samp0;

void ps_main()
{
    o_col = v_col * texture(samp0, v_tex);
}

#endif
