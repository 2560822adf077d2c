// Driving the nodes of every animation graph: motion parameters from the character's own travel,
// one transition per layer, state times at the weighted clip length, the dominant clip's events,
// blend spaces, cross-fades and the composition of the layers over the first.
#include "anim/AnimGraphDef.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "anim/AnimationInternal.h"
#include "anim/AnimationOptions.h"
#include "scene/Scene.h"

namespace qs {
namespace {

using Pose = AnimGraph::Pose;

// Eases a linear fade factor so a cross-fade starts and ends with zero slope: 0.25 becomes
// 0.15625, 0.5 stays 0.5.
float Smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

// A zero-length sum, as from opposite rotations cancelling out, becomes the identity instead of a
// division by zero.
glm::quat NormalisedOrIdentity(const glm::quat& q) {
  const float len = std::sqrt(glm::dot(q, q));
  return len > 0.0f ? q / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// Shorter-arc mix, component-wise when the two are nearly equal.
glm::quat Mix(const glm::quat& a, glm::quat b, float t) {
  float d = glm::dot(a, b);
  // q and -q are the same rotation, so flipping one when the dot is negative makes the mix take
  // the shorter way round.
  if (d < 0.0f) {
    b = -b;
    d = -d;
  }
  glm::quat r;
  // Here sin(angle) is close to zero and the division below would blow up, so a plain weighted sum
  // takes over.
  if (d > 0.9999999f) {
    r = a * (1.0f - t) + b * t;
  } else {
    const float angle = std::acos(std::min(d, 1.0f));
    r = (a * std::sin((1.0f - t) * angle) + b * std::sin(t * angle)) / std::sin(angle);
  }
  return NormalisedOrIdentity(r);
}

// floor rounds down for negative times too, so -0.25 wraps to 0.75.
float Fraction(float t) { return t - std::floor(t); }

// Tests one parameter value against a condition. Equal and NotEqual share a tolerance of 1e-4;
// Trigger reads like True here, and UpdateGraph resets it once a transition has used it.
bool Holds(const AnimGraphDef::Condition& c, float w) {
  switch (c.op) {
    case AnimConditionOp::Greater: return w > c.value;
    case AnimConditionOp::Less: return w < c.value;
    case AnimConditionOp::GreaterEqual: return w >= c.value;
    case AnimConditionOp::LessEqual: return w <= c.value;
    case AnimConditionOp::Equal: return std::abs(w - c.value) < 1e-4f;
    case AnimConditionOp::NotEqual: return std::abs(w - c.value) >= 1e-4f;
    case AnimConditionOp::True:
    case AnimConditionOp::Trigger: return !(w == 0.0f);
    case AnimConditionOp::False: return w == 0.0f;
  }
  return false;
}

// An index outside the values, such as -1, reads as 0 rather than failing.
float Value(const AnimGraph& graph, int32_t param) {
  return param >= 0 && size_t(param) < graph.values.size() ? graph.values[param] : 0.0f;
}

// The clip a blend point plays, or -1.
int32_t PointClip(const AnimGraph& graph, const AnimGraphDef::BlendPoint& point) {
  // Two lookups: the name gives a slot in the graph's own clip list, and clip_index turns that
  // slot into an index into scene.clips, which can itself be negative.
  const int32_t i = graph.FindClip(point.clip);
  return i < 0 ? -1 : graph.clip_index[i];
}

// The state's normalised time after dt: the weighted length of its resolved clips is one unit.
float Advance(const Scene& scene, const AnimGraph& graph, const AnimGraphDef::State& state, float t, float dt,
              std::vector<float>& weights) {
  // The caller's buffer is left holding this state's blend weights, and UpdateGraph reads them
  // right after the call to find the dominant clip.
  BlendSpaceWeights(state.motion, graph, weights);
  float sum = 0.0f, weighted = 0.0f;
  for (size_t p = 0; p < weights.size(); ++p) {
    const int32_t c = PointClip(graph, state.motion.points[p]);
    // Clips that did not resolve stay out of both sums, so they do not pull the average length
    // down.
    if (weights[p] <= 0.0f || c < 0) continue;
    sum += weights[p];
    weighted += weights[p] * scene.clips[c].duration;
  }
  // A 1 s clip at weight 0.75 and a 2 s clip at 0.25 give 1.25 s, so 0.1 s at speed 1 advances the
  // state by 0.08. The floor prevents a division by zero, and a state with no resolved clip counts
  // as one second long.
  const float d = sum > 0.0f ? std::max(weighted / sum, 0.001f) : 1.0f;
  t += dt * state.speed / d;
  // Looping time is not wrapped: it keeps counting past 1, so an exit time of 2.5 means two and a
  // half cycles. Other states stop at 1.
  return state.loop ? t : std::min(t, 1.0f);
}

// The layer's pose with its running cross-fade, as shown.
void LayerPose(const Scene& scene, const AnimGraph& graph, const AnimGraphDef::Layer& def,
               const AnimGraph::LayerState& L, Pose& out, std::vector<AnimGraph::SampledClip>* sampled) {
  SampleGraphState(scene, graph, def.states[L.current], L.time, out, sampled);
  if (L.blend >= 1.0f) return;
  Pose source;
  // A negative previous means the fade started from a frozen pose, not from a state that can still
  // be sampled.
  if (L.previous >= 0)
    SampleGraphState(scene, graph, def.states[L.previous], L.previous_time, source, nullptr);
  else
    source = L.frozen_pose;
  BlendPoses(source, out, Smoothstep(L.blend));
  out = std::move(source);
}

void Compose(const AnimGraph& graph, const AnimGraphDef::Layer& def, const AnimGraph::LayerState& L,
             const Pose& layer, Pose& output) {
  // Mixes one upper layer into the pose built so far, node by node, with the layer weight times
  // the node's mask value. Nodes beyond the shortest of the arrays keep what the lower layers gave
  // them.
  const float weight = std::clamp(L.weight, 0.0f, 1.0f);
  const size_t n = std::min({output.size(), layer.size(), L.mask.size(), graph.rest_pose.size()});
  for (size_t i = 0; i < n; ++i) {
    const float w = weight * L.mask[i];
    if (w <= 0.0f) continue;
    Transform& o = output[i];
    if (!def.additive) {
      o.position = o.position * (1.0f - w) + layer[i].position * w;
      o.scale = o.scale * (1.0f - w) + layer[i].scale * w;
      o.rotation = Mix(o.rotation, layer[i].rotation, w);
      continue;
    }
    const Transform& rest = graph.rest_pose[i];
    // Dividing the conjugate by the squared length gives a true inverse even when the rest
    // rotation is not unit length.
    const glm::quat inverse = glm::conjugate(rest.rotation) / glm::dot(rest.rotation, rest.rotation);
    glm::quat q = inverse * layer[i].rotation;
    if (q.w < 0.0f) q = -q;
    // An additive layer adds only its difference from the rest pose, scaled by w: the rotation
    // delta is applied in the node's local frame and the position delta is summed. Scale is left
    // as the lower layers set it.
    o.rotation = NormalisedOrIdentity(o.rotation * Mix(glm::quat(1.0f, 0.0f, 0.0f, 0.0f), q, w));
    o.position += (layer[i].position - rest.position) * w;
  }
}

// Derives speed, heading and turn rate from how the topmost ancestor moved since the last frame,
// then writes them to the parameters bound to them. Needs dt above zero, which UpdateAnimGraphs
// ensures.
void UpdateMotion(Scene& scene, Entity entity, AnimGraph& graph, float dt) {
  Registry& registry = scene.registry;
  Entity source = entity;
  for (int links = 0; links < anim::kMaxChainEntities; ++links) {
    const Entity parent = anim::LiveParent(registry, source);
    // A streaming cell's root is not part of the character, so the climb stops just below it.
    if (parent == NullEntity || registry.AllOf<StreamCellRoot>(parent)) break;
    source = parent;
  }
  const glm::mat4 m = scene.WorldMatrix(source);
  const glm::vec3 p(m[3]);
  // Forward is the local -Z axis flattened onto the ground. When it points straight up or down
  // nothing is left to normalise, and world -Z stands in.
  glm::vec3 f(-m[2][0], 0.0f, -m[2][2]);
  const float len = glm::length(f);
  f = len > 1e-5f ? f / len : glm::vec3(0.0f, 0.0f, -1.0f);
  // Heading is 0 along -Z and grows toward +X.
  const float heading = std::atan2(f.x, -f.z);
  if (graph.has_motion_sample) {
    const glm::vec3 v = (p - graph.previous_position) / dt;
    // A jump of 50 units per second or more is treated as a teleport: the smoothed values hold for
    // this frame, while the new position is still stored below, so the next frame measures
    // normally.
    if (glm::length(v) < 50.0f) {
      // Exponential smoothing: at dt 0.016 each frame closes about 13% of the gap. The cap at 1
      // stops long frames from overshooting.
      const float g = std::min(8.0f * dt, 1.0f);
      graph.velocity += (v - graph.velocity) * g;
      // remainder takes the short way across the wrap: from 179 to -179 degrees is a turn of 2,
      // not -358. The result is in degrees per second.
      const float turn = std::remainder(heading - graph.previous_heading, 6.2831855f) * 57.29578f / dt;
      graph.turn_rate += (turn - graph.turn_rate) * g;
    }
  }
  graph.previous_position = p;
  graph.previous_heading = heading;
  graph.has_motion_sample = true;
  // Airborne is judged from vertical speed alone, not ground contact. The InAir parameter needs
  // more than 0.12 s of it, so a brief bump does not set it.
  graph.air_time = std::abs(graph.velocity.y) > 1.5f ? graph.air_time + dt : 0.0f;

  const AnimGraphDef& def = *graph.definition;
  const glm::vec3& v = graph.velocity;
  for (size_t i = 0; i < def.params.size() && i < graph.values.size(); ++i) {
    // A value set through SetParam wins over the measured one.
    if (i < graph.set_by_script.size() && graph.set_by_script[i]) continue;
    float& value = graph.values[i];
    switch (def.params[i].source) {
      case AnimParamSource::Script: break;
      case AnimParamSource::Speed: value = std::sqrt(v.x * v.x + v.z * v.z); break;
      case AnimParamSource::Forward: value = f.x * v.x + f.z * v.z; break;
      // (-f.z, f.x) is the character's right on the ground: facing -Z, movement toward +X is
      // positive.
      case AnimParamSource::Side: value = -f.z * v.x + f.x * v.z; break;
      case AnimParamSource::Vertical: value = v.y; break;
      case AnimParamSource::InAir: value = graph.air_time > 0.12f ? 1.0f : 0.0f; break;
      case AnimParamSource::Turn: value = graph.turn_rate; break;
    }
  }
}

void UpdateGraph(Scene& scene, Entity entity, AnimGraph& graph, float dt) {
  UpdateMotion(scene, entity, graph, dt);
  const AnimGraphDef& def = *graph.definition;
  // Used triggers are only marked here and reset after the layer loop, so one trigger can start a
  // transition in several layers in the same frame.
  std::vector<bool> consumed(def.params.size(), false);
  std::vector<float> weights;
  Pose output, pose;
  for (size_t i = 0; i < def.layers.size() && i < graph.layers.size(); ++i) {
    const AnimGraphDef::Layer& D = def.layers[i];
    AnimGraph::LayerState& L = graph.layers[i];
    if (L.current < 0 || size_t(L.current) >= D.states.size()) L.current = 0;

    for (const AnimGraphDef::Transition& t : D.transitions) {
      // A negative from matches any state but the target itself, which keeps such a transition
      // from restarting its own state every frame.
      if (t.from < 0 ? t.to == L.current : t.from != L.current) continue;
      // Compared with normalised time, not seconds; a negative exit time switches the test off.
      if (t.exit_time >= 0.0f && L.time < t.exit_time) continue;
      bool all = true;
      // With no conditions this stays true, so the transition fires on its exit time alone. The
      // first match in the list wins, which makes list order the priority.
      for (const AnimGraphDef::Condition& c : t.conditions) all = all && Holds(c, Value(graph, c.param));
      if (!all) continue;
      for (const AnimGraphDef::Condition& c : t.conditions)
        if (c.op == AnimConditionOp::Trigger && size_t(c.param) < consumed.size()) consumed[c.param] = true;
      // The pose has to be taken before EnterState changes the layer, because an interrupted fade
      // continues from exactly what was on screen.
      LayerPose(scene, graph, D, L, pose, nullptr);
      graph.EnterState(int32_t(i), t.to, t.duration, &pose);
      break;
    }

    // Read after the transitions, so a newly entered state already advances in this frame.
    const AnimGraphDef::State& state = D.states[L.current];
    const float t0 = L.time;
    L.time = Advance(scene, graph, state, L.time, dt, weights);
    L.seconds += dt;

    // Events come from the base layer, or from an upper layer at half weight or more, and only
    // once the fade into the state is at least half done.
    if ((i == 0 || L.weight >= 0.5f) && L.blend >= 0.5f && !state.motion.points.empty()) {
      // The strict comparison below gives a tie to the earlier point.
      size_t dominant = 0;
      for (size_t p = 1; p < weights.size(); ++p)
        if (weights[p] > weights[dominant]) dominant = p;
      const int32_t c = PointClip(graph, state.motion.points[dominant]);
      if (c >= 0) {
        const float duration = scene.clips[c].duration;
        auto norm = [&](float t) { return state.loop ? Fraction(t) : std::min(1.0f, t); };
        // A state that has just started uses -1 so that an event at exactly 0 s lies after the
        // start of the span. In a loop the end can lie before the start: on a 2 s clip, 0.95 to
        // 1.05 becomes 1.9 to 0.1.
        const float from = t0 <= 0.0f ? -1.0f : norm(t0) * duration;
        scene.FireClipEvents(c, from, norm(L.time) * duration, state.loop, 1.0f, entity);
      }
    }

    // The outgoing state keeps playing during the fade. This reuses the weights buffer, so it must
    // come after the events above have read it.
    if (L.blend < 1.0f) {
      if (L.previous >= 0 && size_t(L.previous) < D.states.size())
        L.previous_time = Advance(scene, graph, D.states[L.previous], L.previous_time, dt, weights);
      L.blend = L.blend_duration > 0.0f ? std::min(1.0f, L.blend + dt / L.blend_duration) : 1.0f;
    }

    LayerPose(scene, graph, D, L, pose, &L.sampled_clips);
    // The first layer is the base and is copied whole; its weight and mask are not applied.
    if (i == 0)
      output = pose;
    else
      Compose(graph, D, L, pose, output);
  }
  // Reset only now, so every layer saw the same trigger values.
  for (size_t p = 0; p < consumed.size() && p < graph.values.size(); ++p)
    if (consumed[p]) graph.values[p] = 0.0f;

  for (size_t n = 0; n < graph.nodes.size() && n < output.size(); ++n) {
    // Nodes can be destroyed while the graph lives on, so each is checked before its local
    // transform is written.
    if (!scene.registry.Valid(graph.nodes[n])) continue;
    if (Transform* t = scene.registry.TryGet<Transform>(graph.nodes[n])) *t = output[n];
  }
}

}  // namespace

int32_t AnimGraph::FindClip(const std::string& name) const {
  for (size_t i = 0; i < clip_names.size(); ++i)
    if (clip_names[i] == name) return int32_t(i);
  return -1;
}

// Until the value array matches the definition in size, the definition's default is returned. An
// unknown name gives 0.
float AnimGraph::GetParam(const std::string& name) const {
  if (!definition) return 0.0f;
  const int32_t i = definition->FindParam(name);
  if (i < 0) return 0.0f;
  return size_t(i) < values.size() && values.size() == definition->params.size() ? values[i]
                                                                                 : definition->params[i].default_value;
}

bool AnimGraph::SetParam(const std::string& name, float value) {
  if (!definition) return false;
  const int32_t i = definition->FindParam(name);
  if (i < 0) return false;
  // Fills in the defaults first, so setting one parameter before the arrays are sized leaves the
  // others at their proper values.
  if (values.size() != definition->params.size()) {
    values.clear();
    for (const AnimGraphDef::Param& p : definition->params) values.push_back(p.default_value);
    set_by_script.assign(definition->params.size(), false);
  }
  values[i] = value;
  // From now on UpdateMotion leaves this parameter alone.
  set_by_script[i] = true;
  return true;
}

int32_t AnimGraph::FindLayer(const std::string& name) const {
  if (!definition) return -1;
  if (name.empty()) return 0;
  for (size_t i = 0; i < definition->layers.size(); ++i)
    if (definition->layers[i].name == name) return int32_t(i);
  return -1;
}

bool AnimGraph::GoTo(const std::string& state, float blend, int32_t layer) {
  if (!definition || layer < 0 || size_t(layer) >= definition->layers.size()) return false;
  const std::vector<AnimGraphDef::State>& states = definition->layers[layer].states;
  for (size_t s = 0; s < states.size(); ++s) {
    if (states[s].name != state) continue;
    // Returns true whenever the definition has the state, even if the layer has no runtime entry
    // yet and nothing is entered.
    if (size_t(layer) < layers.size()) EnterState(layer, int32_t(s), blend, nullptr);
    return true;
  }
  return false;
}

void AnimGraph::EnterState(int32_t layer, int32_t state, float duration, const Pose* pose) {
  if (layer < 0 || size_t(layer) >= layers.size()) return;
  LayerState& L = layers[layer];
  // A running fade already mixes two sources, and a layer can hold only one besides its current
  // state, so the shown mix is frozen and becomes the source of the new fade.
  if (L.blend < 1.0f && pose) {
    L.previous = -1;
    L.frozen_pose = *pose;
  } else {
    L.previous = L.current;
    L.previous_time = L.time;
  }
  L.current = state;
  L.blend_duration = duration;
  L.time = 0.0f;
  L.seconds = 0.0f;
  // A duration of 0 or less skips the fade: blend starts at 1 and LayerPose shows only the new
  // state.
  L.blend = duration > 0.0f ? 0.0f : 1.0f;
  state_changes.push_back({layer, state});
}

// Gives each blend point a weight from the graph's current parameters. Blend1D expects its points
// in ascending x.
void BlendSpaceWeights(const AnimGraphDef::Motion& motion, const AnimGraph& graph, std::vector<float>& out) {
  const std::vector<AnimGraphDef::BlendPoint>& pts = motion.points;
  out.assign(pts.size(), 0.0f);
  if (pts.empty()) return;
  if (motion.type == AnimMotionType::Clip || pts.size() == 1) {
    out[0] = 1.0f;
    return;
  }
  if (motion.type == AnimMotionType::Blend1D) {
    const float p = Value(graph, motion.x_param);
    if (p <= pts.front().x) {
      out.front() = 1.0f;
    } else if (p >= pts.back().x) {
      out.back() = 1.0f;
    } else {
      for (size_t i = 0; i + 1 < pts.size(); ++i) {
        if (pts[i].x <= p && p <= pts[i + 1].x) {
          // With points at 0 and 2 and a parameter of 0.5, a is 0.25 and the weights are 0.75 and
          // 0.25. Two points at the same x give all to the first, avoiding a division by zero.
          const float a = pts[i + 1].x > pts[i].x ? (p - pts[i].x) / (pts[i + 1].x - pts[i].x) : 0.0f;
          out[i] = 1.0f - a;
          out[i + 1] = a;
          break;
        }
      }
    }
    return;
  }
  const glm::vec2 P(Value(graph, motion.x_param), Value(graph, motion.y_param));
  float sum = 0.0f;
  for (size_t i = 0; i < pts.size(); ++i) {
    const glm::vec2 pi(pts[i].x, pts[i].y);
    float w = 1.0f;
    for (size_t j = 0; j < pts.size(); ++j) {
      if (j == i) continue;
      const glm::vec2 d = glm::vec2(pts[j].x, pts[j].y) - pi;
      const float d2 = glm::dot(d, d);
      // Points in the same place do not limit each other, so they end up with equal weights.
      if (d2 < 1e-8f) continue;
      // A point's weight falls linearly to zero on the way to each other point, and the smallest
      // result counts. With points (0,0) and (1,0) and P at (0.25,0) the weights are 0.75 and
      // 0.25.
      w = std::min(w, std::clamp(1.0f - glm::dot(P - pi, d) / d2, 0.0f, 1.0f));
    }
    out[i] = w;
    sum += w;
  }
  if (sum > 1e-6f) {
    for (float& w : out) w /= sum;
    return;
  }
  // No point kept any weight, so the nearest one takes it all.
  size_t nearest = 0;
  float best = 0.0f;
  for (size_t i = 0; i < pts.size(); ++i) {
    const glm::vec2 d = glm::vec2(pts[i].x, pts[i].y) - P;
    const float d2 = glm::dot(d, d);
    if (i == 0 || d2 < best) {
      best = d2;
      nearest = i;
    }
  }
  std::fill(out.begin(), out.end(), 0.0f);
  out[nearest] = 1.0f;
}

void SampleGraphState(const Scene& scene, const AnimGraph& graph, const AnimGraphDef::State& state, float time,
                      Pose& out, std::vector<AnimGraph::SampledClip>* sampled) {
  std::vector<float> w;
  BlendSpaceWeights(state.motion, graph, w);
  const std::vector<AnimGraphDef::BlendPoint>& pts = state.motion.points;
  // Lists every point, including those with zero weight or an unresolved clip.
  if (sampled) {
    sampled->clear();
    for (size_t p = 0; p < pts.size(); ++p) sampled->push_back({pts[p].clip, w[p]});
  }
  // One normalised time drives all clips, so a walk and a run of different lengths stay in step.
  const float st = state.loop ? Fraction(time) : std::clamp(time, 0.0f, 1.0f);
  const size_t n = graph.rest_pose.size();
  std::vector<glm::vec3> pos(n, glm::vec3(0.0f)), scale(n, glm::vec3(0.0f));
  std::vector<glm::quat> rot(n, glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
  float W = 0.0f;
  Pose pointPose;
  for (size_t p = 0; p < pts.size(); ++p) {
    if (w[p] <= 1e-4f) continue;
    const int32_t name = graph.FindClip(pts[p].clip);
    if (name < 0 || graph.clip_index[name] < 0) continue;
    const AnimationClip& clip = scene.clips[graph.clip_index[name]];
    const std::vector<int32_t>& targets = graph.channel_nodes[name];
    // Starting from the rest pose lets nodes this clip has no channel for add their rest transform
    // to the average.
    pointPose = graph.rest_pose;
    const float t = st * clip.duration;
    for (size_t c = 0; c < clip.channels.size() && c < targets.size(); ++c) {
      const int32_t node = targets[c];
      if (node < 0 || size_t(node) >= n) continue;
      const glm::vec4 v = SampleChannel(clip.channels[c], t);
      switch (clip.channels[c].path) {
        case 0: pointPose[node].position = glm::vec3(v); break;
        // The channel stores x, y, z, w, while the glm constructor takes w first.
        case 1: pointPose[node].rotation = glm::quat(v.w, v.x, v.y, v.z); break;
        case 2: pointPose[node].scale = glm::vec3(v); break;
        default: break;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      pos[i] += w[p] * pointPose[i].position;
      scale[i] += w[p] * pointPose[i].scale;
      glm::quat q = pointPose[i].rotation;
      // Flipped to the side of the running sum, since opposite signs of one rotation would cancel.
      // The first clip has no sum to compare with.
      if (W > 0.0f && glm::dot(q, rot[i]) < 0.0f) q = -q;
      rot[i] += q * w[p];
    }
    W += w[p];
  }
  out = graph.rest_pose;
  // With no usable clip the result stays the rest pose. Otherwise dividing by W makes up for the
  // weights that were skipped.
  if (W <= 0.0f) return;
  for (size_t i = 0; i < n; ++i) {
    out[i].position = pos[i] / W;
    out[i].scale = scale[i] / W;
    out[i].rotation = NormalisedOrIdentity(rot[i]);
  }
}

// Moves a toward b in place: t of 0 keeps a, 1 gives b. Nodes beyond the shorter pose stay as they
// are in a.
void BlendPoses(Pose& a, const Pose& b, float t) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    a[i].position = a[i].position * (1.0f - t) + b[i].position * t;
    a[i].scale = a[i].scale * (1.0f - t) + b[i].scale * t;
    a[i].rotation = Mix(a[i].rotation, b[i].rotation, t);
  }
}

void UpdateAnimGraphs(Scene& scene, float dt) {
  // Written this way round so that NaN is rejected along with zero and negative steps;
  // UpdateMotion divides by dt.
  if (!(dt > 0.0f)) return;
  scene.registry.View<AnimGraph, WorldTransform>().Each([&](Entity e, AnimGraph& graph, WorldTransform&) {
    if (!graph.enabled) return;
    if (!graph.bound && !LoadAnimGraph(scene, e, graph)) return;
    if (!graph.definition) return;
    UpdateGraph(scene, e, graph, dt);
  });
}

// Searches the entity and then its descendants breadth-first, so a graph nearer the entity wins
// over a deeper one.
AnimGraph* FindAnimGraph(Scene& scene, Entity entity, Entity* found) {
  Registry& registry = scene.registry;
  if (!registry.Valid(entity)) return nullptr;
  std::deque<Entity> queue{entity};
  std::vector<std::pair<Entity, Entity>> links;  // (parent, child), gathered once
  bool gathered = false;
  // The limit also ends the search when the parent links form a cycle.
  for (int examined = 0; !queue.empty() && examined < 4096; ++examined) {
    const Entity e = queue.front();
    queue.pop_front();
    if (AnimGraph* graph = registry.TryGet<AnimGraph>(e)) {
      if (found) *found = e;
      return graph;
    }
    // The scan over all Parent components waits until the entity itself turns out to have no
    // graph.
    if (!gathered) {
      registry.View<Parent>().Each([&](Entity child, Parent& p) { links.push_back({p.parent, child}); });
      gathered = true;
    }
    for (const auto& [parent, child] : links)
      if (parent == e && registry.Valid(child)) queue.push_back(child);
  }
  return nullptr;
}

}  // namespace qs
