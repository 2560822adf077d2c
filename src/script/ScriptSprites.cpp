// The `Entity` members over an entity's sprite and particle emitter. They only write the two
// components: the sprite update plays the flip-books, the emitter update spawns the particles and
// the renderers draw both, later in the same frame.
#include "app/core/GameContext.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"
#include "script/ScriptFinite.h"
#include "script/ScriptRendering.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <glm/common.hpp>

namespace qs {

namespace {

int32_t ToInt32(long long v) { return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX)); }

long long FrameTotal(const Sprite& s) { return static_cast<long long>(s.grid.x) * static_cast<long long>(s.grid.y); }

// Keeps the animation's first frame and count inside the sheet, then restarts it.
void RestartSprite(Sprite& s, long long first, long long count) {
  const long long total = FrameTotal(s);
  first = std::clamp(first, 0LL, std::max(total - 1, 0LL));
  const long long left = std::max(total, 1LL) - first;
  count = count < 1 ? 1 : std::min(count, left);
  s.first_frame = ToInt32(first);
  s.frame_count = ToInt32(count);
  s.current_frame = s.first_frame;
  s.time = 0.0f;
  s.play = true;
}

// play_sprite(animation, count, fps, loop): a table of settings, a first frame counted from 1 with
// optional count, fps and loop, or nothing (a restart).
void PlaySprite(Sprite& s, LuaArgs& a, FiniteGate& gate) {
  long long first = s.first_frame;
  long long count = s.frame_count;
  auto setFps = [&s, &gate](std::optional<double> fps) {
    if (fps && gate.Check("play_sprite", {*fps})) s.fps = static_cast<float>(*fps);
  };
  if (a.Type(2) == LuaType::Table) {
    const LuaRef t = a.Any(2);
    if (std::optional<long long> f = t.Get("first").ToInteger()) first = *f - 1;
    if (std::optional<long long> n = t.Get("count").ToInteger()) count = *n;
    setFps(t.Get("fps").ToNumber());
    if (std::optional<bool> loop = t.Get("loop").ToBool()) s.loop = *loop;
  } else if (a.IsNumber(2)) {
    first = a.Integer(2) - 1;  // a float frame raises the binding's integer error
    if (std::optional<long long> n = a.OptInteger(3)) count = *n;
    setFps(a.OptNumber(4));
    if (std::optional<bool> loop = a.OptBool(5)) s.loop = *loop;
  }
  RestartSprite(s, first, count);
}

}  // namespace

void BindSpriteMembers(ScriptSystem::Impl& host) {
  ScriptSystem::Impl* h = &host;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  // The component after the handle test; null for an invalid handle or none.
  auto sprite = [h](const Ent& e) -> Sprite* {
    return h->EntValid(Id(e)) ? h->context->scene->registry.TryGet<Sprite>(Id(e)) : nullptr;
  };
  auto emitter = [h](const Ent& e) -> ParticleEmitter* {
    return h->EntValid(Id(e)) ? h->context->scene->registry.TryGet<ParticleEmitter>(Id(e)) : nullptr;
  };
  // A boolean sprite field as a read-write property.
  auto flag = [sprite](uint8_t Sprite::*field) {
    return std::pair{[sprite, field](const Ent& e) { const Sprite* s = sprite(e); return s && s->*field; },
                     [sprite, field](Ent& e, bool on) {
                       if (Sprite* s = sprite(e)) s->*field = on;
                     }};
  };
  // An integer sprite field as a read-write property; the setter takes only a Lua integer.
  auto whole = [sprite](int32_t Sprite::*field) {
    return std::pair{[sprite, field](const Ent& e) -> long long {
                       const Sprite* s = sprite(e);
                       return s ? s->*field : 0;
                     },
                     [sprite, field](Ent& e, long long value) {
                       if (Sprite* s = sprite(e)) s->*field = ToInt32(value);
                     }};
  };
  auto flipX = flag(&Sprite::flip_x), flipY = flag(&Sprite::flip_y), shadows = flag(&Sprite::shadows),
       lit = flag(&Sprite::lit), pixelated = flag(&Sprite::pixelated);
  auto layer = whole(&Sprite::layer), order = whole(&Sprite::order);

  LuaUsertype<Ent>::Of(host.lua->Get())
      .Property("sprite_frame",
                [sprite](const Ent& e) -> long long {
                  const Sprite* s = sprite(e);
                  return s ? s->current_frame + 1LL : 0LL;
                },
                [sprite](Ent& e, long long frame) {
                  Sprite* s = sprite(e);
                  if (!s) return;
                  s->current_frame = ToInt32(std::clamp(frame - 1, 0LL, std::max(FrameTotal(*s) - 1, 0LL)));
                  s->play = false;
                })
      .ReadOnly("sprite_playing", [sprite](const Ent& e) {
        const Sprite* s = sprite(e);
        return s && s->play;
      })
      .Method("play_sprite", [sprite, gate](Ent& e, LuaArgs& a) {
        if (Sprite* s = sprite(e)) PlaySprite(*s, a, *gate);
      })
      .Method("stop_sprite", [sprite](Ent& e, LuaArgs&) {
        if (Sprite* s = sprite(e)) s->play = false;
      })
      .Property("sprite_flip_x", flipX.first, flipX.second)
      .Property("sprite_flip_y", flipY.first, flipY.second)
      .Property("sprite_color",
                [sprite](const Ent& e) {
                  const Sprite* s = sprite(e);
                  return s ? ScriptVec3{s->color.r, s->color.g, s->color.b} : ScriptVec3{};
                },
                [sprite, gate](Ent& e, ScriptVec3 color) {
                  Sprite* s = sprite(e);
                  if (s && gate->Check("sprite_color", ToGlm(color)))
                    s->color = glm::vec4(glm::max(ToGlm(color), glm::vec3(0.0f)), s->color.a);
                })
      .Property("sprite_alpha",
                [sprite](const Ent& e) {
                  const Sprite* s = sprite(e);
                  return s ? s->color.a : 0.0f;
                },
                [sprite, gate](Ent& e, float alpha) {
                  Sprite* s = sprite(e);
                  if (s && gate->Check("sprite_alpha", {alpha})) s->color.a = std::clamp(alpha, 0.0f, 1.0f);
                })
      .Property("sprite_layer", layer.first, layer.second)
      .Property("sprite_order", order.first, order.second)
      .Property("sprite_shadows", shadows.first, shadows.second)
      .Property("sprite_lit", lit.first, lit.second)
      .Property("sprite_pixelated", pixelated.first, pixelated.second)
      .Property("emitting",
                [emitter](const Ent& e) {
                  const ParticleEmitter* p = emitter(e);
                  return p && p->emitting;
                },
                [emitter](Ent& e, bool on) {
                  if (ParticleEmitter* p = emitter(e)) p->emitting = on;
                })
      .Method("emit", [h, emitter](Ent& e, LuaArgs& a) {
        const long long count = a.OptInteger(2).value_or(20);  // a float or other value counts as absent
        if (emitter(e)) h->context->scene->BurstParticles(Id(e), count);
      })
      .ReadOnly("particle_count", [emitter](const Ent& e) -> long long {
        const ParticleEmitter* p = emitter(e);
        return p ? p->live : 0;
      });
}

}  // namespace qs
