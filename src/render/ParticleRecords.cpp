// The particle curve rows.
#include "render/ParticleRecords.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>

#include "render/RenderComponents.h"

namespace qs {

namespace {

template <typename T>
T Sample(const std::vector<T>& points, float t) {
  if (points.empty()) return T(0.0f);
  const size_t last = points.size() - 1;
  const float position = t * static_cast<float>(last);
  const size_t i = std::min(last, static_cast<size_t>(std::max(0.0f, std::floor(position))));
  const float f = position - static_cast<float>(i);
  return (1.0f - f) * points[i] + f * points[std::min(last, i + 1)];
}

}  // namespace

glm::vec4 SampleCurve(const std::vector<glm::vec4>& points, float t) { return Sample(points, t); }
float SampleCurve(const std::vector<float>& points, float t) { return Sample(points, t); }

int32_t AppendCurveRows(const ParticleEmitter& emitter, std::vector<glm::vec4>& rows) {
  const int32_t colorRow = static_cast<int32_t>(rows.size() / kCurveRowLength);
  rows.resize(static_cast<size_t>(colorRow) * kCurveRowLength);  // whole rows only
  for (int k = 0; k < kCurveRowLength; ++k) {
    const float t = static_cast<float>(k) / (kCurveRowLength - 1);
    rows.push_back(emitter.color_curve.empty() ? glm::mix(emitter.start_color, emitter.end_color, t)
                                               : SampleCurve(emitter.color_curve, t));
  }
  for (int k = 0; k < kCurveRowLength; ++k) {
    const float t = static_cast<float>(k) / (kCurveRowLength - 1);
    const float size = emitter.size_curve.empty() ? glm::mix(emitter.start_size, emitter.end_size, t)
                                                  : SampleCurve(emitter.size_curve, t);
    rows.push_back(glm::vec4(size, 0.0f, 0.0f, 0.0f));
  }
  return colorRow;
}

}  // namespace qs
