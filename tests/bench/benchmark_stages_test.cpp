// The stage tables, the run's stage list with its ray-tracing variants and `--stage`, and the
// stages' per-frame hooks: camera paths, circling lamps and re-planning agents.
#include "bench/Benchmark.h"

#include "app/core/Camera.h"
#include "bench/BenchmarkScenes.h"
#include "nav/NavComponents.h"
#include "nav/Navigation.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"

#include <gtest/gtest.h>

#include <random>

namespace qs {
namespace {

// Calls the bench functions directly and checks what they return or move. The list tests flatten a
// stage list to its ids with this helper, so one comparison covers content, order and count. The
// hook tests fill a StageContext with scene, navigation, camera, frame index and time, call the
// hook once or twice and read back camera, lamp or agent state. Tests that build a scene switch
// glObjectsEnabled off first, and agents need updated world transforms and a built navigation
// before they can take targets.
std::vector<std::string> Ids(const std::vector<bench::Stage>& stages) {
  std::vector<std::string> ids;
  for (const bench::Stage& s : stages) ids.push_back(s.id);
  return ids;
}

TEST(BenchStages, TheTablesHoldTheirStagesInOrderWithTheirFlags) {
  const std::vector<bench::Stage> standard = bench::Stages();
  EXPECT_EQ(Ids(standard), (std::vector<std::string>{"instancing", "drawcalls", "lights", "physics", "ai", "particles"}));
  for (const bench::Stage& s : standard) {
    EXPECT_FALSE(s.gi || s.rt_shadows || s.rt_reflections || s.path_tracing) << s.id;
    // Table stages carry -1, no chosen mode; the copies made for a ray-tracing run carry 0 for
    // compute or 1 for RT cores.
    EXPECT_EQ(s.rt_mode, -1);
    EXPECT_TRUE(s.alias.empty());
    EXPECT_TRUE(s.build && s.update) << s.id;
  }
  EXPECT_EQ(standard[3].description, "2,000 dynamic boxes falling into a pit (Bullet, 60 Hz)");
  EXPECT_EQ(standard[4].name, "Navmesh AI");

  const std::vector<bench::Stage> rt = bench::RtxStages();
  EXPECT_EQ(Ids(rt), (std::vector<std::string>{"rt_gi", "rt_shadows", "rt_reflections", "path_tracing", "rt_all"}));
  // Rows stand in the order of the ids above, so a stage added to the table needs its row at the
  // same index. The last row, rt_all, turns on three effects but leaves path tracing off.
  struct Flags {
    bool gi, shadows, reflections, path;
  } flags[] = {{true, false, false, false}, {false, true, false, false}, {false, false, true, false},
               {false, false, false, true}, {true, true, true, false}};
  for (size_t i = 0; i < rt.size(); ++i) {
    SCOPED_TRACE(rt[i].id);
    EXPECT_EQ(rt[i].gi, flags[i].gi);
    EXPECT_EQ(rt[i].rt_shadows, flags[i].shadows);
    EXPECT_EQ(rt[i].rt_reflections, flags[i].reflections);
    EXPECT_EQ(rt[i].path_tracing, flags[i].path);
    EXPECT_EQ(rt[i].rt_mode, -1);
  }
}

TEST(BenchStages, ARayTracingRunMakesComputeCopiesAndRtCoreCopiesOnlyWithHardware) {
  const std::vector<bench::Stage> compute = bench::RunStageList(true, false);
  EXPECT_EQ(Ids(compute), (std::vector<std::string>{"rt_gi_compute", "rt_shadows_compute", "rt_reflections_compute",
                                                    "path_tracing_compute", "rt_all_compute"}));
  EXPECT_EQ(compute[1].name, "Ray-traced shadows (compute)");
  for (const bench::Stage& s : compute) EXPECT_EQ(s.rt_mode, 0);

  const std::vector<bench::Stage> both = bench::RunStageList(true, true);
  // Fatal, because indices up to 8 are read below. Stage i of the table gives copies 2i (RT cores)
  // and 2i + 1 (compute), so both[8] is the RT-core copy of stage 4, rt_all.
  ASSERT_EQ(both.size(), 10u);
  EXPECT_EQ(both[0].id, "rt_gi_rtcores");
  EXPECT_EQ(both[0].name, "Ray-traced GI (RT cores)");
  EXPECT_EQ(both[0].rt_mode, 1);
  EXPECT_EQ(both[1].id, "rt_gi_compute");
  EXPECT_TRUE(both[8].gi && both[8].rt_shadows && both[8].rt_reflections) << "copies keep the stage's flags";

  // With ray tracing off the hardware argument makes no difference: the standard stages come back
  // without suffixes.
  EXPECT_EQ(Ids(bench::RunStageList(false, true)), Ids(bench::Stages()));
}

TEST(BenchStages, StageTextSelectsByIdOrAliasAndNothingElse) {
  bench::Stage stage;
  stage.id = "rt_gi_compute";
  stage.alias = "gi";
  // Empty text selects the stage, as when no stage was asked for. Other text must equal the whole
  // id or alias, case included, so the prefix "rt_gi" fails.
  struct Case {
    const char* text;
    bool selected;
  } cases[] = {{"", true}, {"rt_gi_compute", true}, {"gi", true}, {"rt_gi", false}, {"RT_GI_COMPUTE", false}};
  for (const Case& c : cases) EXPECT_EQ(bench::IsSelected(stage, c.text), c.selected) << c.text;
  bench::Stage noAlias;
  noAlias.id = "physics";
  EXPECT_FALSE(bench::IsSelected(noAlias, "ai")) << "an empty alias matches no text but the empty one";
}

TEST(BenchStages, CamerasStandWhereThePathsPutThem) {
  Camera camera;
  // The arguments are time, centre, radius, height above the centre and angular speed. The orbit
  // angle is 0.6 + time * speed, so time 0 gives x = 70 cos 0.6 = 57.77 and z = 70 sin 0.6 =
  // 39.52. The call below reaches 0.6 + 10 * 0.15 = 2.1 at height 3 + 12 = 15.
  bench::OrbitCamera(camera, 0.0f, {0, 0, 0}, 70, 30, 0.12f);
  EXPECT_NEAR(camera.position.x, 57.77f, 0.01f);
  EXPECT_NEAR(camera.position.y, 30.0f, 1e-5f);
  EXPECT_NEAR(camera.position.z, 39.52f, 0.01f);
  // Both vectors have length 1 and the centre is the origin, so the dot product reaches 1 just
  // when the camera faces it.
  EXPECT_NEAR(glm::dot(camera.Forward(), glm::normalize(-camera.position)), 1.0f, 1e-5f) << "looking at the centre";

  bench::OrbitCamera(camera, 10.0f, {0, 3, 0}, 26, 12, 0.15f);
  EXPECT_NEAR(camera.position.x, std::cos(2.1f) * 26.0f, 1e-4f);
  EXPECT_NEAR(camera.position.y, 15.0f, 1e-5f);

  bench::StageContext context;
  context.camera = &camera;
  bench::PathTracingCamera(context);
  EXPECT_NEAR(camera.yaw, -48.65f, 0.01f);
  EXPECT_NEAR(camera.pitch, -4.81f, 0.01f);
  EXPECT_EQ(camera.position, glm::vec3(-9.0f, 3.2f, 9.5f));

  bench::DollyCamera(context);
  EXPECT_EQ(camera.position, glm::vec3(0.0f, 1.8f, 24.0f));
  context.time = 2.0f;
  bench::DollyCamera(context);
  // The dolly moves 3.2 along -z per second, which makes 6.4 after two seconds.
  EXPECT_NEAR(camera.position.z, 24.0f - 6.4f, 1e-5f);
  EXPECT_LT(camera.pitch, 0.0f) << "aimed 0.8 m lower, 6 m ahead";
}

TEST(BenchStages, MoveLampsCirclesOnlyTheShadowedLampsAndStillOrbitsWithoutThem) {
  glObjectsEnabled = false;
  Scene scene;
  bench::BuildLights(scene);
  Camera camera;
  bench::StageContext context{&scene, nullptr, &camera, 0, 2.0f};
  // Positions of the lamps without shadows, taken before the hook runs. No entity is added between
  // the two walks, so both lists can be compared element by element.
  std::vector<glm::vec3> plainBefore;
  scene.registry.View<Light, Transform>().Each([&](Light& l, Transform& t) {
    if (!l.cast_shadows) plainBefore.push_back(t.position);
  });
  bench::MoveLamps(context);
  std::vector<float> radii;
  std::vector<glm::vec3> plainAfter;
  scene.registry.View<Light, Transform>().Each([&](Light& l, Transform& t) {
    if (!l.cast_shadows) {
      plainAfter.push_back(t.position);
      return;
    }
    EXPECT_FLOAT_EQ(t.position.y, 2.2f);
    radii.push_back(glm::length(glm::vec2(t.position.x, t.position.z)));
  });
  EXPECT_EQ(plainAfter, plainBefore);
  ASSERT_EQ(radii.size(), 8u);
  // Lamp k circles at radius 10 + 3k, from 10 for the first to 31 for the eighth. The view has to
  // hand the lamps over in that order for the index to match.
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(radii[k], k * 3.0f + 10.0f, 1e-4f);

  Scene dark;
  // A scene without lamps still gets its camera moved, on a circle of radius 34 at height 9.
  bench::StageContext empty{&dark, nullptr, &camera, 0, 0.0f};
  bench::MoveLamps(empty);
  EXPECT_NEAR(glm::length(glm::vec2(camera.position.x, camera.position.z)), 34.0f, 1e-4f);
  EXPECT_FLOAT_EQ(camera.position.y, 9.0f);
}

// A floor and a few agents, the navigation built or not.
struct AgentField {
  // Leaves the navigation unbuilt so that a test can run the hook before there is a mesh. World
  // transforms are updated last, after the floor and the three agents exist, ready for Build.
  AgentField() {
    glObjectsEnabled = false;
    bench::AddFloor(scene, 40, bench::MakeMaterial({1, 1, 1}, 0, 0.9f));
    for (int i = 0; i < 3; ++i) {
      Transform t;
      t.position = {i * 2.0f, 0.0f, 0.0f};
      const Entity e = scene.CreateEntity("Agent", t);
      scene.registry.Emplace<NavAgent>(e);
    }
    scene.UpdateWorldTransforms();
  }
  std::vector<glm::vec3> Targets() {
    std::vector<glm::vec3> targets;
    scene.registry.View<NavAgent>().Each([&](NavAgent& a) { targets.push_back(a.target); });
    return targets;
  }
  Scene scene;
  Navigation navigation;
  Camera camera;
};

TEST(BenchStages, RetargetAgentsDrawsTwiceForEveryAgentEvenWhenMoveToFails) {
  AgentField field;
  // Frame 0 re-seeds with 7; no mesh yet, so every MoveTo fails but the draws are taken.
  bench::RetargetAgents({&field.scene, &field.navigation, &field.camera, 0, 0.0f});
  for (const glm::vec3& t : field.Targets()) EXPECT_EQ(t, glm::vec3(0.0f));
  ASSERT_TRUE(field.navigation.Build(field.scene, std::nullopt, {}));
  // A frame index other than 0 doesn't seed again, so the random stream goes on after the six
  // numbers frame 0 used up.
  bench::RetargetAgents({&field.scene, &field.navigation, &field.camera, 1, 1.0f / 60});

  std::mt19937 expected(7u);
  // Mirrors the hook's draw: the shift keeps the top 24 bits, which a float holds exactly, and
  // 1/16777216 scales them into [0, 1). The largest value, 16777215, stays just below 1.
  auto draw = [&] { return static_cast<float>(expected() >> 8) * (1.0f / 16777216.0f); };
  for (int i = 0; i < 6; ++i) draw();  // frame 0: two for each of the three agents
  for (const glm::vec3& target : field.Targets()) {
    // The order matters: the first number of a pair becomes z and the second x. Each maps to
    // -34..34, so 0.5 gives 0.
    const float u1 = draw(), u2 = draw();
    EXPECT_NEAR(target.x, u2 * 68.0f - 34.0f, 1e-3f);
    EXPECT_NEAR(target.z, u1 * 68.0f - 34.0f, 1e-3f);
  }
  EXPECT_NEAR(glm::length(glm::vec2(field.camera.position.x, field.camera.position.z)), 42.0f, 1e-3f);
  EXPECT_FLOAT_EQ(field.camera.position.y, 28.0f);
}

TEST(BenchStages, RetargetAgentsRepeatsItsTargetsFromEveryFrameZeroAndLeavesWalkersAlone) {
  AgentField field;
  ASSERT_TRUE(field.navigation.Build(field.scene, std::nullopt, {}));
  bench::RetargetAgents({&field.scene, &field.navigation, &field.camera, 0, 0.0f});
  const std::vector<glm::vec3> first = field.Targets();
  bench::RetargetAgents({&field.scene, &field.navigation, &field.camera, 1, 1.0f / 60});
  EXPECT_EQ(field.Targets(), first) << "agents walking to a target get no new one";

  // A second field in the same process gets the same targets, because frame 0 seeds again whatever
  // was drawn before.
  AgentField other;
  ASSERT_TRUE(other.navigation.Build(other.scene, std::nullopt, {}));
  bench::RetargetAgents({&other.scene, &other.navigation, &other.camera, 0, 0.0f});
  EXPECT_EQ(other.Targets(), first);
}

TEST(BenchStages, TheAiSceneFillsTheCrowdAndLeavesTheRestStanding) {
  glObjectsEnabled = false;
  Scene scene;
  bench::BuildAi(scene);
  scene.UpdateWorldTransforms();
  Navigation navigation;
  ASSERT_TRUE(navigation.Build(scene, std::nullopt, {}));
  Camera camera;
  bench::RetargetAgents({&scene, &navigation, &camera, 0, 0.0f});
  int inCrowd = 0, targeted = 0, outside = 0;
  scene.registry.View<NavAgent>().Each([&](NavAgent& a) {
    // An agent with a target but no crowd place would land in neither of the first two counts, so
    // 256 + 44 also proves that none of the 300 agents is in that state.
    if (a.crowd_index >= 0) ++inCrowd;
    else if (!a.has_target) ++outside;
    if (a.has_target) ++targeted;
  });
  EXPECT_EQ(inCrowd, 256);
  EXPECT_EQ(outside, 44);
  EXPECT_GT(targeted, 200) << "most random points lie on the mesh";
}

}  // namespace
}  // namespace qs
