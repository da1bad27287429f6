// Shade boost: brightness b, contrast c, saturation s and gamma g (the option bytes x 0.02, so 50 is neutral).
// y = c (x b - 0.5) + 0.5, then the saturation mixes it with its luma, then the gamma.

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

layout(push_constant) uniform ShadeBoostConstants
{
    vec4 factors;  // brightness, contrast, saturation, gamma
} cb;

void main()
{
    vec4 c = texture(samp0, v_tex);
    vec3 y = cb.factors.y * (c.rgb * cb.factors.x - 0.5) + 0.5;
    float luma = dot(y, vec3(0.299, 0.587, 0.114));
    vec3 saturated = clamp(mix(vec3(luma), y, cb.factors.z), 0.0, 1.0);
    o_col = vec4(pow(saturated, vec3(1.0 / cb.factors.w)), c.a);
}

#endif
