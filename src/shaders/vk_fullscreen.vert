#version 450
// One triangle that covers the whole target, drawn with three vertices and no vertex buffer;
// uv runs 0..1 across the visible part, with (0, 0) at the top left as Vulkan's images have it.
// QS_FAR puts it on the far plane (the sky behind everything drawn).

layout(location = 0) out vec2 vUv;

void main() {
  vUv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
#ifdef QS_FAR
  gl_Position = vec4(vUv * 2.0 - 1.0, 1.0, 1.0);
#else
  gl_Position = vec4(vUv * 2.0 - 1.0, 0.0, 1.0);
#endif
}
