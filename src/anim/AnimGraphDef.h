// An animation graph as parsed from its JSON text, the loader that binds it to the scene's clips
// and nodes, and the runtime that drives the nodes from it every frame. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "anim/AnimComponents.h"

namespace qs {

class Scene;

enum class AnimParamType : int32_t { Float = 0, Bool = 1, Trigger = 2 };
enum class AnimParamSource : int32_t { Script = 0, Speed = 1, Forward = 2, Side = 3, Vertical = 4, InAir = 5, Turn = 6 };
enum class AnimConditionOp : int32_t {
  Greater = 0, Less = 1, GreaterEqual = 2, LessEqual = 3, Equal = 4, NotEqual = 5, True = 6, False = 7, Trigger = 8
};
enum class AnimMotionType : int32_t { Clip = 0, Blend1D = 1, Blend2D = 2 };

struct AnimGraphDef {
  struct Param {
    std::string name;
    AnimParamType type = AnimParamType::Float;
    float default_value = 0.0f;
    AnimParamSource source = AnimParamSource::Script;
  };
  struct BlendPoint {
    std::string clip;
    float x = 0.0f;
    float y = 0.0f;
  };
  struct Motion {
    AnimMotionType type = AnimMotionType::Clip;
    int32_t x_param = -1;
    int32_t y_param = -1;
    std::vector<BlendPoint> points;
  };
  struct State {
    std::string name;
    Motion motion;
    float speed = 1.0f;
    bool loop = true;
  };
  struct Condition {
    int32_t param = -1;
    AnimConditionOp op = AnimConditionOp::Greater;
    float value = 0.0f;
  };
  struct Transition {
    int32_t from = -1;  // -1: any state
    int32_t to = 0;
    float duration = 0.2f;
    float exit_time = -1.0f;  // negative: none
    std::vector<Condition> conditions;
  };
  struct Layer {
    std::string name = "Layer";
    float weight = 1.0f;
    bool additive = false;
    std::vector<std::string> mask;
    bool mask_children = true;
    std::vector<State> states;
    int32_t start = 0;
    std::vector<Transition> transitions;
  };

  std::vector<Param> params;
  std::vector<Layer> layers;

  int32_t FindParam(const std::string& name) const;
};

// Fills def from the graph's JSON; false with the reason (when given) on the first error. A key of
// the wrong JSON type counts as missing.
bool ParseAnimGraph(const nlohmann::json& json, AnimGraphDef& def, std::string* reason = nullptr);
bool ParseMotion(const nlohmann::json& json, const AnimGraphDef& def, AnimGraphDef::Motion& motion,
                 std::string* reason = nullptr);
// Parses (once) and binds the graph to the clips that affect the entity; true when bound.
bool LoadAnimGraph(Scene& scene, Entity entity, AnimGraph& graph);

// Advances every enabled graph and writes its pose into the nodes' Transforms; nothing at dt <= 0.
void UpdateAnimGraphs(Scene& scene, float dt);
void SampleGraphState(const Scene& scene, const AnimGraph& graph, const AnimGraphDef::State& state, float time,
                      AnimGraph::Pose& out, std::vector<AnimGraph::SampledClip>* sampled);
void BlendSpaceWeights(const AnimGraphDef::Motion& motion, const AnimGraph& graph, std::vector<float>& out);
// Moves a toward b by t, node by node over the shorter list.
void BlendPoses(AnimGraph::Pose& a, const AnimGraph::Pose& b, float t);

// The graph on the entity or the first below it breadth-first (4096 entities at most); null when none.
AnimGraph* FindAnimGraph(Scene& scene, Entity entity, Entity* found = nullptr);

// Locomotion without a graph: clips chosen by the node's speed, and a horse's gaits.
void UpdateCharacterAnimation(Scene& scene, float dt);
void UpdateGait(Scene& scene, float dt);
// Pitches the horse's direct children by its lean about a point 1 m above its origin.
void ApplyGaitLean(Scene& scene, Entity entity, GaitAnimation& gait);

}  // namespace qs
