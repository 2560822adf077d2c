// The scene pass's colour outputs: the colour alone on the single-target tier and for graded eye
// images, else colour, normal and motion, specular, reflection weight.
layout(location = 0) out vec4 outColor;
#if !defined(QS_SINGLE_TARGET) && !defined(QS_GRADE)
layout(location = 1) out vec4 outNormalMotion;
layout(location = 2) out vec4 outSpecular;
layout(location = 3) out vec4 outReflection;
#define QS_SCENE_TARGETS 1
#endif

// Grading inside the scene pass for an eye image: white balance and exposure, the display curve.
vec3 GradeInPass(vec3 c) {
#ifdef QS_GRADE
  c *= frame.gradeWB.rgb * frame.gradeWB.w;
  if (frame.grade.w > 0.5) c = clamp((c * (2.51 * c + 0.03)) / (c * (2.43 * c + 0.59) + 0.14), 0.0, 1.0);
  c = mix(vec3(qsLuminance(c)), c, frame.grade.x);
#endif
  return c;
}
