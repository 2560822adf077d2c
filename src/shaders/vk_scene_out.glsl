// The scene pass's colour outputs: the colour alone on the single-target tier and for graded eye
// images, else colour, normal and motion, specular, reflection weight.
layout(location = 0) out vec4 outColor;
#if !defined(QS_SINGLE_TARGET) && !defined(QS_GRADE)
layout(location = 1) out vec4 outNormalMotion;
layout(location = 2) out vec4 outSpecular;
layout(location = 3) out vec4 outReflection;
#define QS_SCENE_TARGETS 1
#endif

// Grading inside the scene pass for an eye image (vk_common.glsl's Grade); the colour unchanged
// otherwise.
vec3 GradeInPass(vec3 c) {
#ifdef QS_GRADE
  return Grade(c, gl_FragCoord.xy, frame.params3.yz);
#else
  return c;
#endif
}
