// The `grapple` table over the application's one grapple: switching it on and setting it up,
// firing from the camera, attaching, reeling and releasing on a script's behalf, and reading the
// hook's state. Points cross in the script frame (Z up). Without a grapple in the context every
// function does nothing and the queries give their neutral answers.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "anim/Grapple.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptFrame.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"

namespace qs {

namespace {

// A null grapple counts as not attached, so code behind this test may use the pointer without a
// null check of its own.
bool Attached(const Grapple* g) { return g && g->state == Grapple::kAttached; }

}  // namespace

void ScriptSystem::Impl::BindGrapple() {
  Impl* host = this;
  // The functions below keep this context pointer as it stands at binding, but read c->grapple
  // through it on every call, so a grapple that is set or cleared later is noticed.
  GameContext* c = context;
  // All closures of the table share this one gate, and the shared pointer keeps it alive as long
  // as any of them exists.
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  LuaRef grapple = lua->NewTable();
  lua->Globals().Set("grapple", grapple);

  // A number setting: taken when the entry is a finite number, clamped; else it stays.
  auto number = [gate](const LuaRef& options, const char* key, float& setting, float lo, float hi) {
    const std::optional<double> v = options.Get(key).ToNumber();
    // The finite check comes first because a clamp does not repair NaN. The clamp then runs in
    // double before the narrowing, so a finite 1e300 ends at the upper bound instead of
    // overflowing the float.
    if (v && gate->Check("grapple.enable", {*v})) setting = static_cast<float>(std::clamp(*v, double(lo), double(hi)));
  };
  // Stands for no practical bound while staying below the largest float, about 3.4e38, so a
  // clamped setting is still finite.
  constexpr float kNoLimit = 3.0e38f;

  // Takes a boolean as a plain switch; any other argument, or none, switches the grapple on, and a
  // table also changes settings. Keys that are absent or rejected leave their setting as it was,
  // so successive calls add up.
  grapple.Set("enable", lua->Function([host, c, number, gate](LuaArgs& a) {
    Grapple* g = c->grapple;
    if (!g) return;
    GrappleSettings& s = g->settings;
    if (a.IsBool(1)) {
      s.enabled = a.Bool(1);
    } else {
      s.enabled = true;
      if (a.IsTable(1)) {
        const LuaRef o = a.Table(1);
        if (std::optional<std::string> mode = o.Get("mode").ToString()) {
          if (*mode == "swing" || *mode == "pull") {
            s.mode = *mode;
          } else {
            host->ReportScriptError("grapple.enable", "mode is \"swing\" or \"pull\", not \"" + *mode + "\"");
          }
        }
        number(o, "range", s.range, 1.0f, kNoLimit);
        number(o, "speed", s.speed, 0.0f, kNoLimit);
        number(o, "pull_mass", s.pull_mass, 0.0f, kNoLimit);
        // The bounds are tight here: a width of 0 becomes 0.002 and a width of 2 becomes 0.5.
        number(o, "width", s.width, 0.002f, 0.5f);
        number(o, "hop", s.hop, -kNoLimit, kNoLimit);
        const ScriptVec3* color = o.Get("color").ToUser<ScriptVec3>();
        // A color travels in the vector type but is no point, so it is stored without the change
        // of axes.
        if (color && gate->Check("grapple.enable", ToGlm(*color))) s.color = ToGlm(*color);
        if (std::optional<bool> hook = o.Get("hook").ToBool()) s.hook = *hook;
        number(o, "volume", s.volume, 0.0f, kNoLimit);
        if (std::optional<std::string> button = o.Get("vr_button").ToString()) {
          if (*button == "trigger" || *button == "grip") {
            s.vr_button = *button;
          } else {
            host->ReportScriptError("grapple.enable", "vr_button is \"trigger\" or \"grip\", not \"" + *button + "\"");
          }
        }
        // Each key is paired with the setting it fills. An empty string clears the sound, any
        // other string goes through ScriptFilePath, and a missing key keeps the present sound.
        for (auto [key, sound] : {std::pair{"fire_sound", &s.fire_sound}, std::pair{"catch_sound", &s.catch_sound}}) {
          if (std::optional<std::string> path = o.Get(key).ToString()) {
            *sound = path->empty() ? std::string() : ScriptFilePath(*c, "grapple.enable", *path);
          }
        }
      }
    }
    // Checked after either form of the call, so switching off also releases the hook.
    if (!s.enabled) g->Release(false);
  }));
  grapple.Set("enabled", lua->Function([c](LuaArgs& a) { return a.Return(c->grapple && c->grapple->settings.enabled); }));
  grapple.Set("attach", lua->Function([host, c, gate](LuaArgs& a) {
    const glm::vec3 point = ZUpToYUp(ToGlm(a.User<ScriptVec3>(1)));
    const Ent* e = a.OptUser<Ent>(2);
    // A missing or no longer valid entity becomes NullEntity, and the attach still goes ahead at
    // the bare point.
    const Entity entity = e && host->EntValid(static_cast<Entity>(e->id)) ? static_cast<Entity>(e->id) : NullEntity;
    if (c->grapple && gate->Check("grapple.attach", point)) c->grapple->Attach(point, entity, -1);
  }));
  grapple.Set("fire", lua->Function([c, gate](LuaArgs& a) {
    if (!c->grapple || !c->camera) return a.Return(false);
    const ScriptVec3* given = a.OptUser<ScriptVec3>(1);
    // A direction from the script is converted to Y up, while the camera's is in that frame
    // already. The shot starts at the camera in both cases.
    const glm::vec3 direction = given ? ZUpToYUp(ToGlm(*given)) : c->camera->Forward();
    if (!gate->Check("grapple.fire", direction)) return a.Return(false);
    return a.Return(c->grapple->Fire(c->camera->position, direction, -1));
  }));
  grapple.Set("release", lua->Function([c](LuaArgs& a) {
    // The flag is optional and counts as false when left out.
    if (c->grapple) c->grapple->Release(a.OptBool(1).value_or(false));
  }));
  grapple.Set("holding", lua->Function([c](LuaArgs& a) { return a.Return(Attached(c->grapple)); }));
  grapple.Set("point", lua->Function([c](LuaArgs& a) {
    if (!Attached(c->grapple)) return a.Return(kLuaNil);
    return a.Return(FromGlm(YUpToZUp(c->grapple->hook_point)));
  }));
  // Returns a fresh table on each call, numbered from 1 in the order of rope_points; it is empty,
  // not nil, when nothing is attached.
  grapple.Set("path", lua->Function([c](LuaArgs& a) {
    LuaRef path = a.NewTable();
    if (Attached(c->grapple)) {
      long long n = 0;
      for (const glm::vec3& p : c->grapple->rope_points) path.RawSet(++n, FromGlm(YUpToZUp(p)));
    }
    return a.Return(path);
  }));
  grapple.Set("caught", lua->Function([host, c](LuaArgs& a) {
    if (!Attached(c->grapple)) return a.Return(kLuaNil);
    return a.Return(host->EntityValue(c->grapple->hit_entity));
  }));
  // Getter and setter in one: a finite number is applied first, then the length is read back from
  // the physics world, so the script gets the length held there. Without an attached hook or a
  // physics world the answer is 0 and nothing is set.
  grapple.Set("length", lua->Function([c, gate](LuaArgs& a) {
    PhysicsWorld* physics = c->physics;
    if (!Attached(c->grapple) || !physics) return a.Return(0.0);
    if (a.IsNumber(1) && gate->Check("grapple.length", {a.Number(1)})) {
      physics->SetGrappleLength(static_cast<float>(a.Number(1)));
    }
    return a.Return(static_cast<double>(physics->GrappleLength()));
  }));
  grapple.Set("reel", lua->Function([c, gate](LuaArgs& a) {
    const double speed = a.Number(1);
    if (c->grapple && gate->Check("grapple.reel", {speed})) c->grapple->Reel(static_cast<float>(speed));
  }));
}

}  // namespace qs
