// The `camera` table: reads and writes the game camera, the scripted, mounted and followed camera
// switches of the game context, the player controller's view settings, and projections of points
// to the screen. Vectors cross in the script frame (Z up).
#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "app/core/Window.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace qs {

namespace {

// Multiplying turns radians into degrees, as camera.set does; dividing turns degrees into radians,
// as camera.view_size does.
constexpr double kDegreesPerRadian = 57.29578;

// The way out to scripts; ZUpToYUp(ToGlm(v)) is the way in. A position or direction returned
// without it would have its axes mixed up.
ScriptVec3 ToScript(const glm::vec3& engine) { return FromGlm(YUpToZUp(engine)); }

// Width over height, a height below 1 counting as 1; a framebuffer without width (no window, a
// minimised one) counts as square, so projections stay finite.
float Aspect(const GameContext& c) {
  const glm::ivec2 size = c.window ? c.window->FramebufferSize() : glm::ivec2(1, 1);
  if (size.x <= 0) return 1.0f;
  // Both sides are cast before the division, because whole numbers would cut 1920 / 1080 down to 1
  // instead of about 1.78.
  return static_cast<float>(size.x) / static_cast<float>(std::max(size.y, 1));
}

std::string ViewName(const GameContext& c) {
  // Without a player controller the answer is "first".
  return c.player_controller && c.player_controller->third_person ? "third" : "first";
}

}  // namespace

// A view mode text: "third" or "first", anything else reported under "camera.view".
void ScriptSystem::Impl::SetViewMode(const std::string& mode) {
  if (mode == "third" || mode == "first") {
    // With no player controller a valid mode is dropped without a report; only an unknown text is
    // an error.
    if (context->player_controller) context->player_controller->third_person = mode == "third";
    return;
  }
  ReportScriptError("camera.view", "use \"first\" or \"third\", not \"" + mode + "\"");
}

void ScriptSystem::Impl::BindCamera() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  GameContext* c = context;
  // Being static, it is shared by every call made without a camera, so what one of them writes a
  // later one reads back.
  static Camera fallback;  // a context without a camera reads a default one
  // Looked up again on each call, so the functions follow the context when its camera is replaced
  // or removed.
  auto cam = [c]() -> Camera& { return c->camera ? *c->camera : fallback; };
  LuaRef camera = lua->NewTable();
  lua->Globals().Set("camera", camera);

  camera.Set("position", lua->Function([cam](LuaArgs& a) { return a.Return(ToScript(cam().position)); }));
  camera.Set("forward", lua->Function([cam](LuaArgs& a) { return a.Return(ToScript(cam().Forward())); }));
  camera.Set("up", lua->Function([cam](LuaArgs& a) { return a.Return(ToScript(cam().Up())); }));
  camera.Set("aim", lua->Function([c, cam](LuaArgs& a) {
    int hand = c->vr.vr_aim_hand;
    // Only the text "left" picks hand 0; any other text picks 1. Without a text the hand set in
    // the context is used.
    if (std::optional<std::string> name = a.OptString(1)) hand = *name == "left" ? 0 : 1;
    // Keeps the index within the two hands even when the context holds another number.
    hand = std::clamp(hand, 0, 1);
    // An inactive hand falls through to the camera, so the script gets a position and a direction
    // either way.
    if (c->vr.vr_active && c->vr.vr_hands[hand].active)
      return a.Return(ToScript(c->vr.vr_hands[hand].aim_position), ToScript(c->vr.vr_hands[hand].aim_forward));
    return a.Return(ToScript(cam().position), ToScript(cam().Forward()));
  }));
  camera.Set("set", lua->Function([host, c, cam, gate](LuaArgs& a) {
    const glm::vec3 position = ZUpToYUp(ToGlm(a.User<ScriptVec3>(1)));
    const ScriptVec3* target = a.OptUser<ScriptVec3>(2);
    const std::optional<double> roll = a.OptNumber(3);
    const Ent* follow = a.OptUser<Ent>(4);
    // Every number is checked before the first write, so one bad argument leaves the camera and
    // the requests as they were.
    if (!gate->Check("camera.set", position) || (target && !gate->Check("camera.set", ToGlm(*target))) ||
        (roll && !gate->Check("camera.set", {*roll})))
      return;
    const glm::vec3 placed = gate->Clamp("camera.set", position, -kScriptReach, kScriptReach);
    c->camera_requests.camera_scripted = true;
    // A new placement ends an earlier mount or follow; the follow is set again below only for a
    // valid entity in a scene.
    c->camera_requests.camera_mount = NullEntity;
    c->camera_requests.camera_follow = NullEntity;
    if (follow && host->EntValid(static_cast<Entity>(follow->id)) && c->scene) {
      const Entity e = static_cast<Entity>(follow->id);
      c->camera_requests.camera_follow = e;
      // Column 3 of the world matrix is its translation, so this records where the entity stands
      // as the follow begins.
      if (const WorldTransform* world = c->scene->registry.TryGet<WorldTransform>(e))
        c->camera_requests.camera_follow_from = glm::vec3(world->world[3]);
    }
    Camera& camera = cam();
    camera.fov_offset = 0.0f;
    camera.position = placed;
    camera.roll = static_cast<float>(roll.value_or(0.0));
    // Without a target the new position and roll are in place, and pitch and yaw keep their
    // values.
    if (!target) return;
    // The target gets the same limits as the position, then the difference is taken in the engine
    // frame, which the angles below need.
    const glm::vec3 d = ZUpToYUp(gate->Clamp("camera.set", ToGlm(*target), -kScriptReach, kScriptReach)) - placed;
    const float length = glm::length(d);
    if (!(length > 0.0f)) return;  // the target at the position: the angles stay
    const glm::vec3 n = d / length;
    // Y is up in the engine frame, so n.y is the sine of the pitch: 0.5 gives 30 degrees. The
    // clamp stops rounding just past 1 from making asin return NaN.
    camera.pitch = static_cast<float>(std::asin(std::clamp(n.y, -1.0f, 1.0f)) * kDegreesPerRadian);
    // Within about 0.8 degrees of straight up or down, x and z are too small to give a steady
    // heading, so yaw is fixed at -90. That is also the yaw of a view along -Z: atan2(-1, 0).
    camera.yaw = std::fabs(n.y) >= 0.9999f ? -90.0f : static_cast<float>(std::atan2(n.z, n.x) * kDegreesPerRadian);
  }));
  camera.Set("mount", lua->Function([host, c, gate](LuaArgs& a) {
    const Ent& entity = a.User<Ent>(1);
    const ScriptVec3* offset = a.OptUser<ScriptVec3>(2);
    const LuaRef options = a.OptTable(3);
    if (!host->EntValid(static_cast<Entity>(entity.id)) || (offset && !gate->Check("camera.mount", ToGlm(*offset))))
      return;
    c->camera_requests.camera_mount = static_cast<Entity>(entity.id);
    // The offset is stored without the ZUpToYUp turn that camera.set gives its position.
    c->camera_requests.mount_offset = offset ? ToGlm(*offset) : glm::vec3(0.0f);
    // The defaults are written even when no options follow, so nothing carries over from an
    // earlier mount.
    c->camera_requests.mount_lean = 1.0f;
    c->camera_requests.mount_pitch = c->camera_requests.mount_fov = c->camera_requests.mount_shake = 0.0f;
    c->camera_requests.mount_look = true;
    if (!options.IsNil()) {
      // An option that is not finite counts as absent.
      auto number = [&](const char* key, double fallback) {
        const std::optional<double> v = options.Get(key).ToNumber();
        return v && gate->Check("camera.mount", {*v}) ? *v : fallback;
      };
      // Values out of range are pulled to the limit, so a pitch of 100 becomes 80. Clamping as
      // double comes before the cast to float.
      c->camera_requests.mount_lean = static_cast<float>(std::clamp(number("lean", 1.0), 0.0, 1.0));
      c->camera_requests.mount_pitch = static_cast<float>(std::clamp(number("pitch", 0.0), -80.0, 80.0));
      c->camera_requests.mount_fov = static_cast<float>(std::clamp(number("fov", 0.0), -40.0, 40.0));
      c->camera_requests.mount_shake = static_cast<float>(std::max(number("shake", 0.0), 0.0));
      // Anything but a boolean false leaves look on.
      c->camera_requests.mount_look = options.Get("look").ToBool().value_or(true);
    }
    c->camera_requests.camera_scripted = true;
  }));
  // Position, pitch, yaw and fov are not put back, so the view goes on from where the script left
  // it.
  camera.Set("release", lua->Function([c, cam](LuaArgs&) {
    c->camera_requests.camera_scripted = false;
    c->camera_requests.camera_mount = NullEntity;
    cam().roll = 0.0f;
    cam().fov_offset = 0.0f;
  }));
  camera.Set("view", lua->Function([host, c, gate](LuaArgs& a) {
    PlayerController* player = c->player_controller;
    // A text sets the mode alone; a table may set the mode and the player's other view settings.
    // With neither, the call only reads.
    if (std::optional<std::string> mode = a.OptString(1)) {
      host->SetViewMode(*mode);
    } else if (a.Type(1) == LuaType::Table) {
      const LuaRef options = a.Table(1);
      if (std::optional<std::string> mode = options.Get("mode").ToString()) host->SetViewMode(*mode);
      // The settings below write to the controller directly, while SetViewMode makes its own check
      // for a missing one.
      if (player) {
        std::optional<double> distance = options.Get("distance").ToNumber();
        if (distance && gate->Check("camera.view", {*distance}))
          player->third_person_distance = std::max(static_cast<float>(*distance), 0.5f);
        std::optional<double> shoulder = options.Get("shoulder").ToNumber();
        if (shoulder && gate->Check("camera.view", {*shoulder}))
          player->third_person_side = static_cast<float>(*shoulder);
        if (std::optional<bool> on = options.Get("switch").ToBool()) player->view_switch_allowed = *on;
      }
    }
    return a.Return(ViewName(*c));
  }));
  camera.Set("fov", lua->Function([cam, gate](LuaArgs& a) {
    const double fov = a.Number(1);
    if (gate->Check("camera.fov", {fov})) cam().fov = static_cast<float>(fov);
  }));
  camera.Set("cut", lua->Function([cam](LuaArgs&) { cam().cut = true; }));
  camera.Set("kick", lua->Function([c, cam, gate](LuaArgs& a) {
    const double pitch = a.Number(1), yaw = a.OptNumber(2).value_or(0.0), recover = a.OptNumber(3).value_or(0.6);
    // The three values are checked together, so one bad number drops the whole kick.
    if (!gate->Check("camera.kick", {pitch, yaw, recover})) return;
    // A kick is at most a turn: two of 3e38 degrees would add up past a float.
    const float p = gate->Clamp("camera.kick", pitch, -360.0, 360.0);
    const float w = gate->Clamp("camera.kick", yaw, -360.0, 360.0);
    const float r = static_cast<float>(std::clamp(recover, 0.0, 1.0));
    Camera& camera = cam();
    camera.pitch = std::clamp(camera.pitch + p, -89.0f, 89.0f);
    // Yaw is subtracted here and in the recovery below, so the two signs have to change together.
    camera.yaw -= w;
    // Adds up over several kicks: pitch 2, yaw 1 and recover 0.6 add 1.2 to the first element and
    // -0.6 to the second.
    c->camera_requests.kick_recover[0] += r * p;
    c->camera_requests.kick_recover[1] -= r * w;
  }));
  camera.Set("ortho", lua->Function([cam, gate](LuaArgs& a) {
    Camera& camera = cam();
    if (a.Type(1) == LuaType::Table) {
      const LuaRef options = a.Table(1);
      std::optional<double> size = options.Get("size").ToNumber();
      // In a table a bad size counts as absent: ortho still turns on with the current size. A bad
      // plain number, in the next branch, changes nothing.
      if (size && !gate->Check("camera.ortho", {*size})) size.reset();
      camera.ortho_size = std::max(static_cast<float>(size.value_or(camera.ortho_size)), 0.01f);
      camera.ortho = true;
    } else if (std::optional<double> size = a.OptNumber(1)) {
      if (gate->Check("camera.ortho", {*size})) {
        camera.ortho_size = std::max(static_cast<float>(*size), 0.01f);
        camera.ortho = true;
      }
    } else if (std::optional<bool> on = a.OptBool(1)) {
      // Switching by boolean leaves ortho_size alone, so false and then true returns to the same
      // size.
      camera.ortho = *on;
    }
    if (camera.ortho) return a.Return(static_cast<double>(camera.ortho_size));
    return a.Return(kLuaNil);
  }));
  camera.Set("view_size", lua->Function([c, cam, gate](LuaArgs& a) {
    const Camera& camera = cam();
    double distance = a.OptNumber(1).value_or(1.0);
    if (!gate->Check("camera.view_size", {distance})) distance = 1.0;
    // The visible height is twice the tangent of half the angle, times the distance: 90 degrees at
    // distance 10 gives 2 * 1 * 10 = 20. In ortho the distance plays no part.
    const double height = camera.ortho ? camera.ortho_size
                                       : 2.0 * std::tan((camera.fov + camera.fov_offset) / 2.0 / kDegreesPerRadian) * distance;
    return a.Return(Aspect(*c) * height, height);
  }));
  camera.Set("perspective", lua->Function([cam, gate](LuaArgs& a) {
    // Comes before the fov check, so a bad fov still leaves ortho mode.
    cam().ortho = false;
    if (std::optional<double> fov = a.OptNumber(1); fov && gate->Check("camera.perspective", {*fov}))
      cam().fov = static_cast<float>(*fov);
  }));
  camera.Set("to_screen", lua->Function([c, cam, gate](LuaArgs& a) {
    const glm::vec3 point = ZUpToYUp(ToGlm(a.User<ScriptVec3>(1)));
    if (!gate->Check("camera.to_screen", point)) return a.Return(kLuaNil, kLuaNil);
    const Camera& camera = cam();
    const glm::vec4 clip = camera.Projection(Aspect(*c)) * camera.View() * glm::vec4(point, 1.0f);
    // A perspective w is not positive for points level with or behind the camera, where the
    // division would fail or mirror the point. The negated test also catches NaN.
    if (!(clip.w > 1e-5f)) return a.Return(kLuaNil, kLuaNil);
    // Maps -1..1 to 0..1, so the centre is 0.5. A point outside the view gives a number outside
    // 0..1, not nil.
    const double x = clip.x / clip.w * 0.5 + 0.5;
    // Y is flipped as well: 1 becomes 0 and -1 becomes 1.
    const double y = 0.5 - clip.y / clip.w * 0.5;
    return a.Return(x, y);
  }));
}

}  // namespace qs
