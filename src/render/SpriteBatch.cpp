/*
 * Puts the sprite records into draw order, cuts that order into runs that share a picture and
 * flags, and packs each record for the shader. Sort first: a run only grows over neighbouring
 * records, so like sprites that lie apart form separate runs. The records only point at their
 * sprites, which must stay alive throughout.
 */
#include "render/SpriteBatch.h"

#include <algorithm>
#include <functional>

#include "render/SpriteMath.h"
#include "scene/SceneComponents.h"

namespace qs {

void SortSprites(std::vector<SpriteDrawRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const SpriteDrawRecord& a, const SpriteDrawRecord& b) {
    const Sprite& x = *a.sprite;
    const Sprite& y = *b.sprite;
    if (x.layer != y.layer) return x.layer < y.layer;
    if (x.order != y.order) return x.order < y.order;
    if (bool(x.cutout) != bool(y.cutout)) return bool(x.cutout);
    if (x.cutout && x.texture.get() != y.texture.get())
      return std::less<const void*>()(x.texture.get(), y.texture.get());
    // Equal depths keep their incoming order, as the sort is stable.
    return a.view_depth > b.view_depth;
  });
}

size_t SpriteRunEnd(const std::vector<SpriteDrawRecord>& records, size_t i) {
  const Sprite& first = *records[i].sprite;
  size_t j = i + 1;
  while (j < records.size()) {
    const Sprite& s = *records[j].sprite;
    if (s.texture.get() != first.texture.get() || bool(s.cutout) != bool(first.cutout) ||
        bool(s.pixelated) != bool(first.pixelated) || bool(s.lit) != bool(first.lit))
      break;
    ++j;
  }
  return j;
}

SpriteInstance MakeSpriteInstance(const SpriteDrawRecord& record) {
  const Sprite& sprite = *record.sprite;
  const SpriteFrameUv frame = SpriteFrame(sprite);
  SpriteInstance out;
  out.model = record.model;
  out.prev = record.previous;
  out.uv = frame.transform;
  out.clamp = frame.clamp;
  out.color = sprite.color;
  // An unlit sprite of brightness 0 gets 0.0001, because exactly 0 means lit.
  out.params = glm::vec4(sprite.lit ? 0.0f : std::max(1e-4f, sprite.brightness), 0.0f, 0.0f, 0.0f);
  return out;
}

}  // namespace qs
