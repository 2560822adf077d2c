// The Entity montage members: the options table as play_montage reads it, the montage and
// montage_time properties, stop_montage, and what an unknown clip gives.
#include "script_system_fixture.h"

#include "anim/AnimComponents.h"

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

class MontageMembers : public ScriptSystemTest {
 protected:
  // "Rig" (scripted) -> "Bone" -> "Tip"; the clip "bow" (1 s) moves the bone and the tip.
  void MakeRig(const std::string& script) {
    // Only the rig has a script. The bone and the tip are found from it through their Parent
    // components, which is how a mask can name them.
    const Entity rig = AddScripted("Rig", script);
    bone = scene.CreateEntity("Bone");
    scene.registry.Emplace<Parent>(bone, rig);
    tip = scene.CreateEntity("Tip");
    scene.registry.Emplace<Parent>(tip, bone);
    AnimationClip bow;
    bow.name = "bow";
    bow.duration = 1.0f;
    // The bone's channel is added before the tip's, and a montage's mask has one flag per channel
    // in this order. Both move x from 0 to 1 over the clip's second, so a position reads as the
    // time played.
    for (Entity target : {bone, tip}) {
      AnimationChannel c;
      c.target = target;
      c.times = {0, 1};
      c.values = {glm::vec4(0), glm::vec4(1, 0, 0, 0)};
      bow.channels.push_back(c);
    }
    scene.clips.push_back(bow);
  }
  Entity bone = NullEntity;
  Entity tip = NullEntity;
};

TEST_F(MontageMembers, PlayMontageReadsItsOptionsAndThePropertiesFindIt) {
  // An unknown clip returns false, while a second argument that is no table is treated as no
  // options. After stop_montage the property reads nil at once, although the montage is still in
  // the scene's list, blending out.
  MakeRig(R"(
function on_start(self)
  print(self:play_montage('bow', {mask = {'Tip', 7}, children = false, blend_in = 0.3, blend_out = 'x',
                                   speed = 2, start = 0.5}))
  print(self.montage, self.montage_time)
  print(self:play_montage('nothing'), self:play_montage('bow', 'not a table'))
  self:stop_montage()
  print(self.montage, self.montage_time)
end)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"true", "bow  0.5", "false  true", "nil  0.0"}));
  // The streamed text is evaluated just on failure, so Errors()[0] isn't touched while the list is
  // empty.
  EXPECT_TRUE(Errors().empty()) << Errors()[0];
  ASSERT_EQ(scene.montages.size(), 2u);
  const Montage& first = scene.montages[0];
  EXPECT_EQ(first.mask, (std::vector<bool>{false, true})) << "only string names; children off";
  EXPECT_FLOAT_EQ(first.blend_in, 0.3f);
  EXPECT_FLOAT_EQ(first.blend_out, 0.2f) << "a wrongly typed value keeps its default";
  EXPECT_FLOAT_EQ(first.speed, 2.0f);
  EXPECT_FLOAT_EQ(first.time, 0.5f);
  const Montage& second = scene.montages[1];
  EXPECT_EQ(second.mask, (std::vector<bool>{true, true})) << "no options: every channel";
  EXPECT_FLOAT_EQ(second.blend_in, 0.15f);
  EXPECT_TRUE(second.stopping);
  EXPECT_FLOAT_EQ(second.blend_out_length, 0.2f) << "stop_montage's default blend-out";
}

TEST_F(MontageMembers, TheEndOfAMontageReachesTheScript) {
  // A mask may be a single name instead of a list. Blends of 0 keep the pose at full weight, so
  // the tip's position can be compared exactly.
  MakeRig(R"(
function on_start(self) self:play_montage('bow', {mask = 'Bone', blend_in = 0, blend_out = 0}) end
function on_montage_end(self, clip, interrupted) print('end', clip, interrupted) end)");
  scripts.Start(context);
  // Five steps of 0.25 s pass the end of the one-second clip. The third puts the tip at 0.75; the
  // fourth ends the montage without writing a pose, so 0.75 is what remains.
  for (int f = 0; f < 5; ++f) {
    scene.UpdateMontages(0.25f);
    // Takes the list and leaves an empty one behind, so one end reaches the script once, and a
    // handler that changes the scene's list doesn't disturb this loop.
    for (const MontageEnd& end : std::exchange(scene.montage_ends, {}))
      scripts.OnMontageEnd(end.entity, end.clip_name, end.interrupted);
  }
  EXPECT_EQ(Printed(), (Lines{"end  bow  false"}));
  EXPECT_EQ(scene.registry.Get<Transform>(tip).position.x, 0.75f) << "children on: the tip is driven too";
}

}  // namespace
}  // namespace qs::test
