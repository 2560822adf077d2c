/*
 * Decides each frame whether a path tracer's samples are kept, cut down or dropped, by comparing
 * hashes of this frame's inputs with those the previous call stored. Every call overwrites the
 * stored values, so a change is reported once, on the frame it appears.
 */
#include "render/PathTraceAccumulator.h"

#include "render/RayScene.h"
#include "scene/ChangeStamp.h"

#include <algorithm>

namespace qs {

PathTraceAccumulator::Result PathTraceAccumulator::Update(bool restart, bool sceneChanged, uint64_t instanceCount,
                                                          const glm::mat4& viewProjection,
                                                          std::span<const GpuLight> lamps,
                                                          const glm::vec3& sunDirection, const glm::vec3& sunColor,
                                                          float skyIntensity, float ibl, int32_t bounces) {
  Result result;
  result.reset = restart || instanceCount != instance_count;
  instance_count = instanceCount;

  uint64_t stamp = RtHashFloats(kChangeStampStart, &viewProjection[0][0], 16, 100000.0f);
  result.reset = result.reset || stamp != view_stamp;
  view_stamp = stamp;

  // The light stamp runs on from the view's.
  static_assert(sizeof(GpuLight) == 20 * sizeof(float));
  // Because the stamp is seeded by the view's, a camera move also sets lightChanged; reset has to
  // win wherever both are tested. An empty span has no first lamp to point at.
  if (!lamps.empty()) stamp = RtHashFloats(stamp, &lamps[0].posRange.x, lamps.size() * 20, 1000.0f);
  stamp = RtHashFloats(stamp, &sunDirection.x, 3, 10000.0f);
  stamp = RtHashFloats(stamp, &sunColor.x, 3, 1000.0f);
  stamp = RtHashFloats(stamp, &skyIntensity, 1, 1000.0f);
  stamp = RtHashFloats(stamp, &ibl, 1, 1000.0f);
  const auto bounceBits = static_cast<uint32_t>(bounces);
  const unsigned char bytes[4] = {static_cast<unsigned char>(bounceBits), static_cast<unsigned char>(bounceBits >> 8),
                                  static_cast<unsigned char>(bounceBits >> 16),
                                  static_cast<unsigned char>(bounceBits >> 24)};
  stamp = ChangeStamp(bytes, 4, stamp);
  result.lightChanged = sceneChanged || stamp != light_stamp;
  light_stamp = stamp;

  // From 200 samples a light change leaves 16, counted as 17 with this frame; a reset leaves 1. A
  // sum of 5 is not cut.
  if (result.reset) samples = 0;
  else if (result.lightChanged) samples = std::min(samples, kLightHistory);
  samples += 1;
  frame += 1;
  return result;
}

}  // namespace qs
