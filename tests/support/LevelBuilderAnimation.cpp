// The level builder's glTF animations: one sampler per channel, cubic-spline keys padded with
// zero tangents so the file is what an exporter writes.
#include <tiny_gltf.h>

#include "support/LevelBuilder.h"

namespace qs::test {

namespace {

size_t ElementSize(const ChannelSpec& channel) {
  if (channel.path == "rotation") return 4;
  if (channel.path == "weights") return channel.times.empty() ? 0 : channel.values.size() / channel.times.size();
  return 3;
}

}  // namespace

int LevelBuilder::AddAnimation(const AnimationSpec& spec) {
  tinygltf::Animation animation;
  animation.name = spec.name;
  for (const ChannelSpec& c : spec.channels) {
    const size_t element = ElementSize(c);
    const bool cubic = c.interpolation == "CUBICSPLINE";
    std::vector<float> values = c.values;
    if (cubic) {
      values.clear();
      for (size_t k = 0; element > 0 && k < c.values.size() / element; ++k) {
        values.insert(values.end(), element, 0.0f);
        values.insert(values.end(), c.values.begin() + k * element, c.values.begin() + (k + 1) * element);
        values.insert(values.end(), element, 0.0f);
      }
    }
    tinygltf::AnimationSampler sampler;
    sampler.input = AddFloatAccessor(c.times, 1);
    if (!c.times.empty()) AddBounds(sampler.input, c.times.data(), 1);
    // Weights are scalars, (keys x targets) of them; the others one VEC3 or VEC4 per key row.
    sampler.output = AddFloatAccessor(values, c.path == "weights" ? 1 : int(element));
    sampler.interpolation = c.interpolation;
    tinygltf::AnimationChannel channel;
    channel.sampler = static_cast<int>(animation.samplers.size());
    channel.target_node = c.node;
    channel.target_path = c.path;
    animation.samplers.push_back(sampler);
    animation.channels.push_back(channel);
  }
  m_model->animations.push_back(std::move(animation));
  return static_cast<int>(m_model->animations.size() - 1);
}

}  // namespace qs::test
