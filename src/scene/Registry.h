// The entity registry: versioned 32-bit entity handles and one sparse-set storage per component type.
// A small library of its own (no engine dependency), holding only what the engine uses:
//
//   qs::Registry reg;
//   qs::Entity e = reg.Create();
//   reg.Emplace<Position>(e, 1.0f, 2.0f);
//   reg.View<Position, Velocity>().Each([](qs::Entity e, Position& p, Velocity& v) { ... });
//   reg.OnConstruct<Position>().Connect([](qs::Registry& r, qs::Entity e) { ... });
//
// Order rules the engine depends on: a storage is created on a type's first use and remembered in
// creation order; Emplace appends at the end of the storage; Remove moves the storage's last element
// into the freed place; Clear empties the storages in the reverse of their creation order. Views
// iterate the smallest of their storages from its last element to its first, so the entity at hand
// may be removed while iterating.
//
// Not thread-safe: one thread at a time. Reading or writing existing components from several
// threads is fine while no storage changes size.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/Entity.h"

namespace qs {

class Registry;

// Listeners of one component type's construct, update or destroy events: fn(registry, entity).
class Sink {
 public:
  using Listener = std::function<void(Registry&, Entity)>;

  // Adds a listener; returns an id for Disconnect.
  size_t Connect(Listener fn) {
    m_listeners.push_back({++m_lastId, std::move(fn)});
    return m_lastId;
  }
  // Removes the listener with that id; does nothing for an unknown id.
  void Disconnect(size_t id) {
    m_listeners.erase(std::remove_if(m_listeners.begin(), m_listeners.end(),
                                     [id](const Slot& s) { return s.id == id; }),
                      m_listeners.end());
  }
  bool Empty() const { return m_listeners.empty(); }
  // Calls every listener in connection order.
  void Publish(Registry& reg, Entity e) const {
    for (size_t i = 0; i < m_listeners.size(); ++i) m_listeners[i].fn(reg, e);
  }

 private:
  struct Slot {
    size_t id;
    Listener fn;
  };
  std::vector<Slot> m_listeners;
  size_t m_lastId = 0;
};

// What every storage offers without knowing its component type.
class StorageBase {
 public:
  static constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

  virtual ~StorageBase() = default;

  size_t Size() const { return m_dense.size(); }
  bool Empty() const { return m_dense.empty(); }
  // The entities in storage order (Emplace appends, Remove swaps the last one in).
  const Entity* Data() const { return m_dense.data(); }
  const std::vector<Entity>& Entities() const { return m_dense; }

  // Position of the entity in this storage, kNoIndex when it has no component here.
  uint32_t IndexOf(Entity e) const {
    const uint32_t index = EntityIndex(e);
    const uint32_t page = index / kPageSize;
    if (page >= m_sparse.size() || !m_sparse[page]) return kNoIndex;
    const uint32_t pos = m_sparse[page][index % kPageSize];
    return (pos != kNoIndex && m_dense[pos] == e) ? pos : kNoIndex;
  }
  bool Contains(Entity e) const { return IndexOf(e) != kNoIndex; }
  // Advances whenever an entity joins or leaves this storage, so a cache of dense positions can
  // tell whether it still holds.
  uint64_t StructureVersion() const { return m_structureVersion; }

  // Removes the entity's component (firing the destroy signal first); returns false when it had none.
  virtual bool Remove(Registry& reg, Entity e) = 0;
  // Removes every component, last element first, firing the destroy signal for each.
  virtual void Clear(Registry& reg) = 0;

  Sink& OnConstruct() { return m_onConstruct; }
  Sink& OnUpdate() { return m_onUpdate; }
  Sink& OnDestroy() { return m_onDestroy; }

 protected:
  static constexpr uint32_t kPageSize = 4096;

  void InsertIndex(Entity e) {
    const uint32_t index = EntityIndex(e);
    const uint32_t page = index / kPageSize;
    if (page >= m_sparse.size()) m_sparse.resize(page + 1);
    if (!m_sparse[page]) {
      m_sparse[page] = std::make_unique<uint32_t[]>(kPageSize);
      std::fill_n(m_sparse[page].get(), kPageSize, kNoIndex);
    }
    m_sparse[page][index % kPageSize] = static_cast<uint32_t>(m_dense.size());
    m_dense.push_back(e);
    ++m_structureVersion;
  }
  // Moves the last entity into pos and drops the last slot; the caller moves the value the same way.
  void SwapRemoveIndex(uint32_t pos) {
    const Entity removed = m_dense[pos];
    const Entity last = m_dense.back();
    m_dense[pos] = last;
    SparseSlot(last) = pos;
    SparseSlot(removed) = kNoIndex;
    m_dense.pop_back();
    ++m_structureVersion;
  }
  uint32_t& SparseSlot(Entity e) {
    const uint32_t index = EntityIndex(e);
    return m_sparse[index / kPageSize][index % kPageSize];
  }

  std::vector<std::unique_ptr<uint32_t[]>> m_sparse;
  std::vector<Entity> m_dense;
  uint64_t m_structureVersion = 0;
  Sink m_onConstruct, m_onUpdate, m_onDestroy;
};

// The components of one type, packed in the same order as their entities.
template <typename T>
class Storage final : public StorageBase {
 public:
  T& Get(Entity e) { return m_values[IndexOf(e)]; }
  const T& Get(Entity e) const { return m_values[IndexOf(e)]; }
  T* TryGet(Entity e) {
    const uint32_t pos = IndexOf(e);
    return pos == kNoIndex ? nullptr : &m_values[pos];
  }
  // The values in storage order, parallel to Data().
  T* Raw() { return m_values.data(); }
  const T* Raw() const { return m_values.data(); }
  T& At(size_t pos) { return m_values[pos]; }

  template <typename... Args>
  T& Emplace(Registry& reg, Entity e, Args&&... args) {
    InsertIndex(e);
    if constexpr (std::is_aggregate_v<T>) {
      m_values.push_back(T{std::forward<Args>(args)...});
    } else {
      m_values.emplace_back(std::forward<Args>(args)...);
    }
    m_onConstruct.Publish(reg, e);
    return m_values[IndexOf(e)];  // a listener may have added more
  }

  bool Remove(Registry& reg, Entity e) override {
    if (!Contains(e)) return false;
    m_onDestroy.Publish(reg, e);
    const uint32_t pos = IndexOf(e);  // a listener may have moved it
    if (pos == kNoIndex) return true;
    if (pos + 1 != m_values.size()) m_values[pos] = std::move(m_values.back());
    m_values.pop_back();
    SwapRemoveIndex(pos);
    return true;
  }

  void Clear(Registry& reg) override {
    while (!m_dense.empty()) Remove(reg, m_dense.back());
  }

 private:
  std::vector<T> m_values;
};

// Types listed in Exclude<...> keep entities that have them out of a view.
template <typename... T>
struct Exclude {};

namespace detail {
inline std::atomic<uint32_t> g_nextComponentId{0};
template <typename T>
uint32_t ComponentId() {
  static const uint32_t id = g_nextComponentId.fetch_add(1);
  return id;
}
}  // namespace detail

// Entities that have every type in Inc and none in Excl, found by walking the smallest Inc storage.
template <typename... Inc>
class View;

template <typename... Inc, typename... Excl>
class View<Exclude<Excl...>, Inc...> {
  static_assert(sizeof...(Inc) > 0, "a view needs at least one component type");

 public:
  View(Storage<Inc>&... get, Storage<Excl>&... excl) : m_get{&get...}, m_excl{&excl...} {
    const StorageBase* all[] = {&get...};
    m_lead = all[0];
    for (const StorageBase* s : all) m_lead = s->Size() < m_lead->Size() ? s : m_lead;
  }

  // Calls fn(entity, components...) or fn(components...) for every entity of the view, last first.
  // The body may remove components of the entity at hand or destroy it; it must not add or remove
  // components of the view's types on other entities.
  template <typename Fn>
  void Each(Fn&& fn) {
    // Blocks whose entities sit at the same positions in every storage (the usual case for
    // components added side by side) skip the sparse look-ups. What a block was found to be holds
    // while no storage of the view changes its entities, so a view kept from one pass to the next
    // compares each block once; a view of one block compares it every time.
    const bool record = m_lead->Size() > kBlock;
    if (record) {
      const Versions versions = StructureVersions(std::index_sequence_for<Inc...>{});
      if (m_alignedFor != versions || m_aligned.empty()) {
        m_alignedFor = versions;
        m_aligned.assign((m_lead->Size() + kBlock - 1) / kBlock, kUnknownBlock);
      }
    }
    size_t hi = m_lead->Size();
    while (hi > 0) {
      hi = std::min(hi, m_lead->Size());  // the body may have removed entities
      if (hi == 0) break;
      const size_t lo = hi > kBlock ? hi - kBlock : 0;
      const Entity* ents = m_lead->Data();
      bool aligned;
      // Unchanged storages give the same blocks as when the flags were recorded.
      if (record && m_alignedFor == StructureVersions(std::index_sequence_for<Inc...>{})) {
        uint8_t& flag = m_aligned[(hi - 1) / kBlock];
        if (flag == kUnknownBlock) flag = Aligned(lo, hi, std::index_sequence_for<Inc...>{}) ? 1 : 0;
        aligned = flag != 0;
      } else {
        aligned = Aligned(lo, hi, std::index_sequence_for<Inc...>{});
      }
      if (aligned) {
        auto raw = std::make_tuple(std::get<Storage<Inc>*>(m_get)->Raw()...);
        for (size_t i = hi; i-- > lo;) {
          const Entity e = ents[i];
          if (Excluded(e)) continue;
          CallRaw(fn, e, raw, i, std::index_sequence_for<Inc...>{});
        }
      } else {
        for (size_t i = hi; i-- > lo;) {
          if (i >= m_lead->Size()) continue;
          const Entity e = ents[i];
          uint32_t pos[sizeof...(Inc)];
          if (!Find(e, pos, std::index_sequence_for<Inc...>{})) continue;
          Call(fn, e, pos, std::index_sequence_for<Inc...>{});
        }
      }
      hi = lo;
    }
  }

  // The entities of the view, last first, gathered into a list.
  std::vector<Entity> Collect() {
    std::vector<Entity> out;
    Each([&out](Entity e, Inc&...) { out.push_back(e); });
    return out;
  }

  bool Contains(Entity e) const {
    uint32_t pos[sizeof...(Inc)];
    return Find(e, pos, std::index_sequence_for<Inc...>{});
  }
  // The entity's component of type T; the entity must be in the view.
  template <typename T>
  T& Get(Entity e) {
    return std::get<Storage<T>*>(m_get)->Get(e);
  }
  // The number of entities of the lead storage: an upper bound for the view's size.
  size_t SizeHint() const { return m_lead->Size(); }

 private:
  template <size_t... I>
  bool Aligned(size_t lo, size_t hi, std::index_sequence<I...>) const {
    const Entity* lead = m_lead->Data();
    auto same = [&](const StorageBase& s) {
      return &s == m_lead || (s.Size() >= hi && std::memcmp(lead + lo, s.Data() + lo,
                                                             (hi - lo) * sizeof(Entity)) == 0);
    };
    return (same(*std::get<I>(m_get)) && ...);
  }
  bool Excluded([[maybe_unused]] Entity e) const { return (std::get<Storage<Excl>*>(m_excl)->Contains(e) || ...); }
  template <typename Fn, typename Raw, size_t... I>
  void CallRaw(Fn& fn, Entity e, Raw& raw, size_t i, std::index_sequence<I...>) {
    if constexpr (std::is_invocable_v<Fn&, Entity, Inc&...>) {
      fn(e, std::get<I>(raw)[i]...);
    } else {
      fn(std::get<I>(raw)[i]...);
    }
  }
  template <size_t... I>
  bool Find(Entity e, uint32_t* pos, std::index_sequence<I...>) const {
    bool ok = ((pos[I] = std::get<I>(m_get)->IndexOf(e), pos[I] != StorageBase::kNoIndex) && ...);
    if (!ok) return false;
    return !(std::get<Storage<Excl>*>(m_excl)->Contains(e) || ...);
  }
  template <typename Fn, size_t... I>
  void Call(Fn& fn, Entity e, const uint32_t* pos, std::index_sequence<I...>) {
    if constexpr (std::is_invocable_v<Fn&, Entity, Inc&...>) {
      fn(e, std::get<I>(m_get)->At(pos[I])...);
    } else {
      fn(std::get<I>(m_get)->At(pos[I])...);
    }
  }

  static constexpr size_t kBlock = 1024;
  static constexpr uint8_t kUnknownBlock = 2;
  using Versions = std::array<uint64_t, sizeof...(Inc)>;
  template <size_t... I>
  Versions StructureVersions(std::index_sequence<I...>) const {
    return {std::get<I>(m_get)->StructureVersion()...};
  }

  std::tuple<Storage<Inc>*...> m_get;
  std::tuple<Storage<Excl>*...> m_excl;
  const StorageBase* m_lead = nullptr;
  // Per block of the lead storage (from its start): 1 when every storage holds the same entities
  // at the same positions, 0 when not, kUnknownBlock before the first look; valid for m_alignedFor.
  std::vector<uint8_t> m_aligned;
  Versions m_alignedFor{};
};

// Values stored once per registry, one per type (the engine keeps its decal pool there).
class RegistryContext {
 public:
  // Makes (or replaces) the value of type T.
  template <typename T, typename... Args>
  T& Emplace(Args&&... args) {
    const uint32_t id = detail::ComponentId<T>();
    if (id >= m_values.size()) m_values.resize(id + 1);
    m_values[id] = std::shared_ptr<void>(new T{std::forward<Args>(args)...},
                                         [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(m_values[id].get());
  }
  // The value of type T, or null when none was made.
  template <typename T>
  T* Find() {
    const uint32_t id = detail::ComponentId<T>();
    return id < m_values.size() ? static_cast<T*>(m_values[id].get()) : nullptr;
  }
  template <typename T>
  bool Contains() {
    return Find<T>() != nullptr;
  }
  // Drops the value of type T; false when there was none.
  template <typename T>
  bool Erase() {
    const uint32_t id = detail::ComponentId<T>();
    if (id >= m_values.size() || !m_values[id]) return false;
    m_values[id].reset();
    return true;
  }

 private:
  std::vector<std::shared_ptr<void>> m_values;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Frees everything without firing destroy signals: listeners may already be gone. Call Clear
  // first where they must hear of it.
  ~Registry() = default;

  // Makes a new entity, reusing the most recently released index with its next version.
  Entity Create() {
    if (m_freeHead != kNoFree) {
      const uint32_t index = m_freeHead;
      m_freeHead = EntityIndex(m_entities[index]);
      const Entity e = MakeEntity(index, EntityVersion(m_entities[index]));
      m_entities[index] = e;
      ++m_alive;
      return e;
    }
    const uint32_t index = static_cast<uint32_t>(m_entities.size());
    if (index >= kEntityIndexMask) return NullEntity;  // every index in use
    const Entity e = MakeEntity(index, 0);
    m_entities.push_back(e);
    ++m_alive;
    return e;
  }

  // True while the entity exists with this version.
  bool Valid(Entity e) const {
    const uint32_t index = EntityIndex(e);
    return e != NullEntity && index < m_entities.size() && m_entities[index] == e;
  }

  // Removes every component of the entity (storages in reverse creation order) and releases it;
  // does nothing for an entity that doesn't exist.
  void Destroy(Entity e) {
    if (!Valid(e)) return;
    for (size_t i = m_order.size(); i-- > 0;) m_order[i]->Remove(*this, e);
    Release(e);
  }

  // Empties every storage, in the reverse of creation order, then releases every entity.
  // The storages themselves, their listeners and the context stay.
  void Clear() {
    for (size_t i = m_order.size(); i-- > 0;) m_order[i]->Clear(*this);
    for (uint32_t i = 0; i < m_entities.size(); ++i) {
      if (EntityIndex(m_entities[i]) == i) Release(m_entities[i]);
    }
  }

  // Number of live entities.
  size_t Alive() const { return m_alive; }

  // Calls fn(entity) for every live entity, in index order.
  template <typename Fn>
  void EachEntity(Fn&& fn) const {
    for (uint32_t i = 0; i < m_entities.size(); ++i) {
      if (EntityIndex(m_entities[i]) == i) fn(m_entities[i]);
    }
  }

  // Adds a component (the entity must not have one of this type); fires the construct signal.
  template <typename T, typename... Args>
  T& Emplace(Entity e, Args&&... args) {
    return Assure<T>().Emplace(*this, e, std::forward<Args>(args)...);
  }

  // Replaces the component when there is one (update signal), else adds it (construct signal).
  template <typename T, typename... Args>
  T& EmplaceOrReplace(Entity e, Args&&... args) {
    Storage<T>& s = Assure<T>();
    if (T* existing = s.TryGet(e)) {
      if constexpr (std::is_aggregate_v<T>) {
        *existing = T{std::forward<Args>(args)...};
      } else {
        *existing = T(std::forward<Args>(args)...);
      }
      s.OnUpdate().Publish(*this, e);
      return *s.TryGet(e);
    }
    return s.Emplace(*this, e, std::forward<Args>(args)...);
  }

  // Replaces the existing component (the entity must have one); fires the update signal.
  template <typename T, typename... Args>
  T& Replace(Entity e, Args&&... args) {
    Storage<T>& s = Assure<T>();
    if constexpr (std::is_aggregate_v<T>) {
      s.Get(e) = T{std::forward<Args>(args)...};
    } else {
      s.Get(e) = T(std::forward<Args>(args)...);
    }
    s.OnUpdate().Publish(*this, e);
    return s.Get(e);
  }

  // Edits the existing component in place with fn(component&); fires the update signal.
  template <typename T, typename Fn>
  T& Patch(Entity e, Fn&& fn) {
    Storage<T>& s = Assure<T>();
    fn(s.Get(e));
    s.OnUpdate().Publish(*this, e);
    return s.Get(e);
  }

  // Removes the component when there is one; returns how many were removed (0 or 1).
  template <typename T>
  size_t Remove(Entity e) {
    Storage<T>* s = FindStorage<T>();
    return (s && s->Remove(*this, e)) ? 1 : 0;
  }

  // The entity's component; the entity must have one.
  template <typename T>
  T& Get(Entity e) {
    return FindStorage<T>()->Get(e);
  }
  template <typename T>
  const T& Get(Entity e) const {
    return FindStorage<T>()->Get(e);
  }
  // The entity's component, or null when it has none.
  template <typename T>
  T* TryGet(Entity e) {
    Storage<T>* s = FindStorage<T>();
    return s ? s->TryGet(e) : nullptr;
  }
  template <typename T>
  const T* TryGet(Entity e) const {
    const Storage<T>* s = FindStorage<T>();
    return s ? const_cast<Storage<T>*>(s)->TryGet(e) : nullptr;
  }
  // True when the entity has a component of every listed type.
  template <typename... T>
  bool AllOf(Entity e) const {
    return (HasOne<T>(e) && ...);
  }
  // True when the entity has a component of at least one listed type.
  template <typename... T>
  bool AnyOf(Entity e) const {
    return (HasOne<T>(e) || ...);
  }

  // The storage of T, created on first use.
  template <typename T>
  Storage<T>& Assure() {
    const uint32_t id = detail::ComponentId<T>();
    if (id >= m_byId.size()) m_byId.resize(id + 1, nullptr);
    if (!m_byId[id]) {
      m_order.push_back(std::make_unique<Storage<T>>());
      m_byId[id] = m_order.back().get();
    }
    return *static_cast<Storage<T>*>(m_byId[id]);
  }
  // The storage of T, or null when the type was never used with this registry.
  template <typename T>
  Storage<T>* FindStorage() {
    const uint32_t id = detail::ComponentId<T>();
    return id < m_byId.size() ? static_cast<Storage<T>*>(m_byId[id]) : nullptr;
  }
  template <typename T>
  const Storage<T>* FindStorage() const {
    const uint32_t id = detail::ComponentId<T>();
    return id < m_byId.size() ? static_cast<const Storage<T>*>(m_byId[id]) : nullptr;
  }
  // Every storage in creation order.
  const std::vector<std::unique_ptr<StorageBase>>& Storages() const { return m_order; }

  // A view over entities with all of Get (creates the storages it names).
  template <typename... Get>
  qs::View<Exclude<>, Get...> View() {
    return qs::View<Exclude<>, Get...>(Assure<Get>()...);
  }
  // A view over entities with all of Get and none of Excl.
  template <typename... Get, typename... Excl>
  qs::View<Exclude<Excl...>, Get...> View(Exclude<Excl...>) {
    return qs::View<Exclude<Excl...>, Get...>(Assure<Get>()..., Assure<Excl>()...);
  }

  // Signals of one component type; listeners run right after a component is added or replaced,
  // and right before one is removed.
  template <typename T>
  Sink& OnConstruct() {
    return Assure<T>().OnConstruct();
  }
  template <typename T>
  Sink& OnUpdate() {
    return Assure<T>().OnUpdate();
  }
  template <typename T>
  Sink& OnDestroy() {
    return Assure<T>().OnDestroy();
  }

  RegistryContext& Ctx() { return m_context; }

 private:
  static constexpr uint32_t kNoFree = kEntityIndexMask;

  template <typename T>
  bool HasOne(Entity e) const {
    const Storage<T>* s = FindStorage<T>();
    return s && s->Contains(e);
  }

  // The released slot keeps its next version and links to the previous free index.
  void Release(Entity e) {
    const uint32_t index = EntityIndex(e);
    uint32_t version = (EntityVersion(e) + 1) & kEntityVersionMask;
    if (version == kEntityVersionMask) version = 0;  // all-ones version is kept for the null entity
    m_entities[index] = MakeEntity(m_freeHead, version);
    m_freeHead = index;
    --m_alive;
  }

  std::vector<Entity> m_entities;  // live: own index; released: next free index and next version
  uint32_t m_freeHead = kNoFree;
  size_t m_alive = 0;
  std::vector<std::unique_ptr<StorageBase>> m_order;
  std::vector<StorageBase*> m_byId;
  RegistryContext m_context;
};

}  // namespace qs
