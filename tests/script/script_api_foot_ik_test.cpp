// The Entity foot_ik member: any value but nil or false turns foot placement on, a table also sets
// (or resets) the weight and the step, and the call leaves a CharacterIK on the entity.
#include "script_system_fixture.h"

#include "anim/CharacterIK.h"

namespace qs::test {
namespace {

class FootIkMember : public ScriptSystemTest {};

TEST_F(FootIkMember, OnOffAndOptionsAsTheScriptGivesThem) {
  const Entity hero = AddScripted("Hero", R"(
function on_start(self)
  self:foot_ik({weight = 0.5, max_step = 0.3})
end
function on_update(self, dt)
  step = (step or 0) + 1
  if step == 1 then self:foot_ik(false)
  elseif step == 2 then self:foot_ik(true)
  elseif step == 3 then self:foot_ik({})
  elseif step == 4 then self:foot_ik()
  elseif step == 5 then self:foot_ik(0) end
end)");
  scripts.Start(context);
  ASSERT_TRUE(scene.registry.AllOf<CharacterIK>(hero)) << "the first call adds the component";
  const auto state = [&] {
    const CharacterIK& ik = scene.registry.Get<CharacterIK>(hero);
    return std::tuple<bool, float, float>(ik.feet_enabled, ik.feet_weight, ik.max_step);
  };
  EXPECT_EQ(state(), std::make_tuple(true, 0.5f, 0.3f));
  Frame();
  EXPECT_EQ(state(), std::make_tuple(false, 0.5f, 0.3f));
  Frame();
  EXPECT_EQ(state(), std::make_tuple(true, 0.5f, 0.3f)) << "true keeps the stored weight and step";
  Frame();
  EXPECT_EQ(state(), std::make_tuple(true, 1.0f, 0.5f)) << "an empty table resets them";
  Frame();
  EXPECT_FALSE(std::get<0>(state())) << "no argument";
  Frame();
  EXPECT_TRUE(std::get<0>(state())) << "0 is neither nil nor false";
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
}  // namespace qs::test
