// A player run with three skinned figures: one with a seven-part qs_ragdoll falls when pushed at
// the head, lies on the floor where rays find its bones, and gets up; one whose qs_ragdoll is no
// JSON and whose bones make no humanoid, and one whose definition names a missing bone, stay put
// with their warnings.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <tiny_gltf.h>

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace qs {
namespace {

// One bone of a test skeleton. The offset is measured from the parent bone, or from the figure's
// root node when parent is empty. In a list of bones a parent must stand ahead of its children,
// because AddFigure looks its node up while adding the child.
struct Bone {
  std::string name;
  std::string parent;
  glm::vec3 offset;
};

// Hips at 1 m, a spine and a head up to 1.6 m, two legs without feet; bone names take the prefix.
std::vector<Bone> LegsAndSpine(const std::string& p) {
  // Offsets add up along the parents: a shin sits at 1.0 - 0.05 - 0.45 = 0.5 m and the head at 1.0
  // + 0.2 + 0.4 = 1.6 m. SevenParts repeats these heights, so change both together.
  return {{p + "hips", "", {0, 1.0f, 0}},          {p + "spine", p + "hips", {0, 0.2f, 0}},
          {p + "head", p + "spine", {0, 0.4f, 0}},  {p + "thigh.L", p + "hips", {-0.1f, -0.05f, 0}},
          {p + "shin.L", p + "thigh.L", {0, -0.45f, 0}}, {p + "thigh.R", p + "hips", {0.1f, -0.05f, 0}},
          {p + "shin.R", p + "thigh.R", {0, -0.45f, 0}}};
}

// Adds a root node that carries the ragdoll definition and the script, hangs the bones below it
// and skins one box to them. The definition is any JSON value: a plain string such as "not json"
// still leaves the extras valid, and just the qs_ragdoll value is unreadable.
void AddFigure(test::LevelBuilder& level, const std::string& name, glm::vec3 at, const std::vector<Bone>& bones,
               const nlohmann::json& ragdoll, const std::string& script = "") {
  nlohmann::json extras = {{"qs_ragdoll", ragdoll}};
  if (!script.empty()) extras["qs_script"] = script;
  const int root = level.AddNode({.name = name, .translation = at, .extras = extras.dump()});
  std::map<std::string, int> nodes;
  std::vector<int> joints;
  for (const Bone& b : bones) {
    // at() throws on a parent that has not been added yet, where [] would put in a 0 and hang the
    // bone on the wrong node.
    nodes[b.name] = level.AddNode({.name = b.name, .parent = b.parent.empty() ? root : nodes.at(b.parent), .translation = b.offset});
    joints.push_back(nodes[b.name]);
  }
  test::PrimitiveSpec box = test::CubePrimitive(0.1f);
  // Joint numbers count in the skin's joint list, not in the level's nodes. Each vertex follows
  // entry 0, the first bone listed (the hips), with its full weight of 1; the other bones move no
  // vertices.
  box.joints.assign(box.positions.size(), glm::u16vec4(0, 0, 0, 0));
  box.weights.assign(box.positions.size(), glm::vec4(1, 0, 0, 0));
  const int skin = level.AddSkin(joints, false);
  level.AddNode({.name = name + "Body", .mesh = level.AddMesh({box}), .parent = root, .skin = skin});
}

// One entry of a qs_ragdoll definition. The points a and b are given in the standing figure's
// space, not from the bone: a thigh runs from 0.95 m down to 0.5 m, where the shin begins. An
// empty parent marks the part the others hang from.
nlohmann::json Part(const std::string& bone, const std::string& parent, glm::vec3 a, glm::vec3 b, double radius, double mass) {
  return {{"bone", bone}, {"parent", parent}, {"a", {a.x, a.y, a.z}}, {"b", {b.x, b.y, b.z}}, {"radius", radius}, {"mass", mass}};
}

// The bone names carry no prefix, so this definition fits LegsAndSpine("") and not the prefixed
// skeletons.
nlohmann::json SevenParts() {
  nlohmann::json head = Part("head", "spine", {0, 1.6f, 0}, {0, 1.8f, 0}, 0.1, 1.5);
  // The list below takes a copy of the head, so its extra keys have to be set before that.
  head["shape"] = "sphere";
  head["swing"] = 40;
  nlohmann::json parts = {Part("hips", "", {-0.12f, 1.0f, 0}, {0.12f, 1.0f, 0}, 0.1, 3),
                          Part("spine", "hips", {0, 1.2f, 0}, {0, 1.5f, 0}, 0.1, 4), head};
  for (const char* side : {"L", "R"}) {
    // The same sides as in LegsAndSpine: L at -0.1, R at +0.1.
    const float x = side[0] == 'L' ? -0.1f : 0.1f;
    parts.push_back(Part(std::string("thigh.") + side, "hips", {x, 0.95f, 0}, {x, 0.5f, 0}, 0.07, 1.5));
    nlohmann::json shin = Part(std::string("shin.") + side, std::string("thigh.") + side, {x, 0.5f, 0}, {x, 0.05f, 0}, 0.06, 1);
    shin["joint"] = "hinge";
    parts.push_back(shin);
  }
  return {{"parts", parts}, {"mass", 70}};
}

// The words after "lua: <tag> " on the first log line that has them.
std::vector<std::string> Words(const std::string& log, const std::string& tag) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The space after the tag keeps a tag from matching a longer word that begins with it.
    const size_t at = line.find("lua: " + tag + " ");
    if (at == std::string::npos) continue;
    // 6 is "lua: " (5) and the space after the tag: for "before" the words start 12 characters on.
    std::istringstream words(line.substr(at + 6 + tag.size()));
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  // With no such line the list is empty, so a comparison fails and at(0) throws instead of reading
  // past the end.
  return {};
}

int Count(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST(RagdollRun, APushedFigureFallsLiesWhereRaysFindItAndGetsUp) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  // A unit cube one metre thick, centred at -0.5, has its top at 0: heights in the log are heights
  // above the floor.
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // The script finds bones by name in the whole level. The prefixes of the other two figures leave
  // "head" and "hips" to Walker alone.
  AddFigure(level, "Walker", {0, 0, -6}, LegsAndSpine(""), SevenParts());
  AddFigure(level, "Broken", {3, 0, -6}, LegsAndSpine("B."), "not json");
  // This definition can be read and its first part names a real bone; the missing "tail" is what
  // gets it refused.
  AddFigure(level, "Tailless", {-3, 0, -6}, LegsAndSpine("C."),
            nlohmann::json{{"parts", {Part("C.hips", "", {0, 1, 0}, {0, 1.2f, 0}, 0.1, 1), Part("tail", "C.hips", {0, 1, 0}, {0, 0.8f, 0}, 0.05, 1)}}});
  ASSERT_TRUE(level.Write(dir / "ragdolls.glb"));

  // Script space is Z-up: +y there is the level's -Z, away from the camera.
  test::WriteText(dir / "watch.lua", R"lua(
local bones = {"hips", "spine", "head", "thigh.L", "shin.L", "thigh.R", "shin.R"}
after(0.5, function()
  local walker = find("Walker")
  print(string.format("before %.3f", find("head").position.z))
  print("start " .. tostring(walker:ragdoll{impulse = vec3(0, 25, 0), bone = "head"}) .. " " .. walker.ragdoll_state)
  local broken = find("Broken")
  print("broken " .. tostring(broken:ragdoll()) .. " " .. tostring(broken:ragdoll()) .. " " .. broken.ragdoll_state)
  print("tailless " .. tostring(find("Tailless"):ragdoll{}) .. " " .. find("Tailless").ragdoll_state)
  after(3, function()
    local lowest = 100
    for _, name in ipairs(bones) do lowest = math.min(lowest, find(name).position.z) end
    local h = find("hips").position
    local hit = raycast(vec3(h.x, h.y, h.z + 2), vec3(0, 0, -1), 5)
    print(string.format("fallen %.3f %.3f %s %s", find("head").position.z, lowest,
                        hit and hit.entity and hit.entity.name or "nothing", walker.ragdoll_state))
    print("get_up " .. tostring(walker:get_up()) .. " " .. walker.ragdoll_state)
    after(2, function()
      print("later " .. walker.ragdoll_state)
      quit()
    end)
  end)
end)
)lua");

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "watch.lua").string(), "--timeout", "120",
              (dir / "ragdolls.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;

  // Logged before the push, this shows that the head really started at 1.6 m, so the later fall
  // means something.
  EXPECT_NEAR(std::stod(Words(result.log, "before").at(0)), 1.6, 0.01) << result.log;
  // The script reads the state right after the call, in the same print, so the figure has to be
  // limp at once and not a frame later.
  EXPECT_EQ(Words(result.log, "start"), (std::vector<std::string>{"true", "limp"}));
  EXPECT_EQ(Words(result.log, "broken"), (std::vector<std::string>{"false", "false", "off"}));
  // The script asks Broken twice and is refused twice, yet each of its two warnings may come just
  // once.
  EXPECT_EQ(Count(result.log, "Ragdoll: the armature's qs_ragdoll can't be read; making one from its bones"), 1);
  EXPECT_EQ(Count(result.log, "Ragdoll: no ragdoll for this skeleton (give its armature one in Blender: Generate Ragdoll)"), 1);
  EXPECT_EQ(Words(result.log, "tailless"), (std::vector<std::string>{"false", "off"}));
  EXPECT_EQ(Count(result.log, "Ragdoll: no bone 'tail' in this skeleton"), 1);

  // Head height, lowest bone height, name of what the ray hit, and state. The size is asserted
  // first because the checks below index all four.
  const std::vector<std::string> fallen = Words(result.log, "fallen");
  ASSERT_EQ(fallen.size(), 4u) << result.log;
  EXPECT_LT(std::stod(fallen[0]), 0.9) << "the head came down";
  EXPECT_GT(std::stod(fallen[1]), -0.01) << "no bone below the floor";
  const std::vector<std::string> names = {"hips", "spine", "head", "thigh.L", "shin.L", "thigh.R", "shin.R"};
  // The ray falls from 2 m above the hips and meets whichever bone lies on top, which depends on
  // the fall. Any of the seven will do; "Floor" or "nothing" fails.
  EXPECT_NE(std::find(names.begin(), names.end(), fallen[2]), names.end()) << "the ray hit " << fallen[2];
  EXPECT_EQ(fallen[3], "limp");
  EXPECT_EQ(Words(result.log, "get_up"), (std::vector<std::string>{"true", "getting_up"}));
  // Two seconds after get_up the state must be back to off.
  EXPECT_EQ(Words(result.log, "later"), (std::vector<std::string>{"off"}));
}

// ragdoll{get_up = true}: limp, then once its bodies have rested 1.5 s it gets up by itself, its
// script hearing on_got_up once; getting_up in between, and not ragdolled then.
TEST(RagdollRun, AFigureToldToGetUpGetsUpByItselfOnceAtRest) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {40, 1, 40},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  // The figure's script logs time.now, as watch.lua does, so the times can be compared below.
  AddFigure(level, "Walker", {0, 0, -6}, LegsAndSpine(""), SevenParts(),
            "function on_got_up(self) print(string.format('got_up %.3f', time.now)) end");
  ASSERT_TRUE(level.Write(dir / "ragdolls.glb"));
  test::WriteText(dir / "watch.lua", R"lua(
local walker = find("Walker")
local state, settled, done
after(0.3, function()
  print("limp " .. tostring(walker:ragdoll{get_up = true}) .. " " .. walker.ragdoll_state .. " " ..
        tostring(walker.ragdolled) .. " " .. #walker:ragdoll_bones())
end)
function on_update(dt)
  if time.now < 0.3 then return end
  if walker.ragdoll_settled and not settled then
    settled = true
    print(string.format("settled %.3f", time.now))
  end
  if walker.ragdoll_state ~= state then
    state = walker.ragdoll_state
    print(string.format("state %s %s %.3f", state, tostring(walker.ragdolled), time.now))
    if state == "off" and not done then
      done = true
      after(0.5, quit)
    end
  end
end
after(25, quit)
)lua");

  test::PlayerRunOptions run;
  run.args = {"--opengl", "--size", "160", "120", "--script", (dir / "watch.lua").string(), "--timeout", "180",
              (dir / "ragdolls.glb").string()};
  run.env["QS_AUDIO_NULL"] = "1";
  run.timeLimitSeconds = 180;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;

  // The 7 is the number of ragdoll bones, one for each part of the definition.
  EXPECT_EQ(Words(result.log, "limp"), (std::vector<std::string>{"true", "limp", "true", "7"})) << result.log;
  // Words gives the first match alone, so the state lines are gathered here. The script logs one
  // when the state differs from the last frame's, each with state, ragdolled flag and time.
  std::vector<std::vector<std::string>> states;
  std::istringstream in(result.log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("lua: state ");
    if (at == std::string::npos) continue;
    // 11 is the length of "lua: state ".
    std::istringstream words(line.substr(at + 11));
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    states.push_back(w);
  }
  // Exactly three lines mean limp, getting_up and off with no falling back. The run goes on for
  // 0.5 s after off, so a further change in that time would show as a fourth.
  ASSERT_EQ(states.size(), 3u) << result.log;
  EXPECT_EQ(states[0][0], "limp");
  EXPECT_EQ(states[1][0], "getting_up");
  EXPECT_EQ(states[1][1], "false") << "not ragdolled while getting up";
  EXPECT_EQ(states[2][0], "off");
  const std::vector<std::string> settled = Words(result.log, "settled");
  ASSERT_EQ(settled.size(), 1u) << result.log;
  // Both times are taken by a look once a frame, hence the slack: at rest at 4.0 s, it may start
  // getting up between 3.75 + 1.5 and 4.25 + 1.5 s.
  EXPECT_NEAR(std::stod(states[1][2]) - std::stod(settled[0]), 1.5, 0.25) << "1.5 s after it came to rest";
  EXPECT_EQ(Count(result.log, "lua: got_up "), 1);
  const std::vector<std::string> gotUp = Words(result.log, "got_up");
  ASSERT_EQ(gotUp.size(), 1u);
  // on_got_up must not come before the figure was seen getting up; the same time is allowed.
  EXPECT_GE(std::stod(gotUp[0]), std::stod(states[1][2]));
}

}  // namespace
}  // namespace qs
