// One explicit step of a free point under gravity (the substep is c.gravity.w).
void Integrate(uint i) {
  float h = c.gravity.w;
  previous[i] = x[i];
  vec4 v = velocities[i];
  v += vec4(c.gravity.xyz * Gradient(MaterialOf(i).gravity, rest[i].w) * h, 0.0);
  velocities[i] = v;
  x[i] = vec4(x[i].xyz + v.xyz * h, x[i].w);
}

// The velocity from the substep's move, steered by the grid, damped and capped.
void UpdateVelocity(uint i) {
  Material m = MaterialOf(i);
  float h = c.gravity.w;
  vec3 v = (x[i].xyz - previous[i].xyz) * (1.0 / h);
  float gridFactor = Gradient(m.gridFactor, rest[i].w);
  vec4 sampled = gridVelocity[i];
  if (gridFactor > 0.0 && sampled.w > 0.0) v += gridFactor * (sampled.xyz - v);
  v *= 1.0 / (1.0 + m.compliance.w * h);
  float speed = length(v);
  if (speed > m.limits.x) v *= m.limits.x / speed;
  velocities[i] = vec4(v, 0.0);
}
