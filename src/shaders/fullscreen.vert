#version 450 core
// The OpenGL renderer's full-screen triangle: three vertices, no vertex buffer; uv runs 0..1 with
// (0, 0) at the bottom left as OpenGL's textures have it.

out vec2 vUv;

void main() {
  vUv = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
  gl_Position = vec4(vUv * 2.0 - 1.0, 0.0, 1.0);
}
