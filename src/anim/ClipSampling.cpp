// Sampling one channel of a clip at a time. Key times come from the level file as they are, so a
// look-up never trusts them: the bracketing index and the blend factor are kept inside the keys
// and inside 0..1 even for unsorted, repeated or NaN times.
#include <algorithm>

#include <glm/gtc/quaternion.hpp>

#include "anim/AnimationOptions.h"
#include "scene/SceneAnimation.h"

namespace qs {

namespace {

constexpr float kMinKeyGap = 1e-6f;

// Where t falls between keys: a and b are key indices, u the factor from a to b.
struct KeySpan {
  size_t a = 0;
  size_t b = 0;
  float u = 0.0f;
};

KeySpan FindSpan(const std::vector<float>& times, size_t keys, float t, bool step) {
  KeySpan span;
  if (!(t > times[0])) return span;  // at or before the first key, and NaN
  if (t >= times[keys - 1]) {
    span.a = span.b = keys - 1;
    return span;
  }
  size_t i = static_cast<size_t>(std::upper_bound(times.begin(), times.begin() + keys, t) - times.begin());
  i = std::clamp<size_t>(i, 1, keys - 1);
  span.a = i - 1;
  span.b = i;
  if (step) {
    span.b = span.a;
    return span;
  }
  const float gap = times[i] - times[i - 1];
  const float u = (t - times[i - 1]) / (gap > kMinKeyGap ? gap : kMinKeyGap);
  span.u = u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f;
  return span;
}

glm::quat AsQuat(const glm::vec4& v) { return glm::quat(v.w, v.x, v.y, v.z); }

}  // namespace

glm::vec4 AnimationChannel::Sample(float t) const {
  const size_t keys = std::min(times.size(), values.size());
  if (keys == 0) return glm::vec4(0.0f);
  const KeySpan span = FindSpan(times, keys, t, step);
  const glm::vec4& a = values[span.a];
  if (span.a == span.b) return a;
  const glm::vec4& b = values[span.b];
  if (path == 1) {
    const glm::quat q = glm::slerp(AsQuat(a), AsQuat(b), span.u);
    return glm::vec4(q.x, q.y, q.z, q.w);
  }
  return (1.0f - span.u) * a + span.u * b;
}

void AnimationChannel::SampleWeights(float t, std::vector<float>& out) const {
  const size_t n = weights_per_key > 0 ? static_cast<size_t>(weights_per_key) : 0;
  out.assign(n, 0.0f);
  if (n == 0) return;
  const size_t keys = std::min(times.size(), weights.size() / n);
  if (keys == 0) return;
  const KeySpan span = FindSpan(times, keys, t, step);
  const float* a = &weights[span.a * n];
  const float* b = &weights[span.b * n];
  for (size_t j = 0; j < n; ++j) out[j] = (1.0f - span.u) * a[j] + span.u * b[j];
}

glm::vec4 SampleChannel(const AnimationChannel& channel, float t) { return channel.Sample(t); }

}  // namespace qs
