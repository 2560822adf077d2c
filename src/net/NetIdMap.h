// A table keyed by net id: an ordered map that counts the changes to its set of keys, so a dense
// index holding pointers to its values (which never move while their key stays) can tell whether
// it still holds without looking anything up.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <type_traits>
#include <utility>

namespace qs {

// With kValuesCount, a value given through [] counts as a change too, and the table hands out its
// values read-only otherwise, so an index may copy them.
template <typename V, bool kValuesCount = false>
class NetIdMap : public std::map<uint32_t, V> {
  using Base = std::map<uint32_t, V>;

 public:
  using typename Base::const_iterator;
  NetIdMap() = default;
  NetIdMap(std::initializer_list<typename Base::value_type> items) : Base(items) {}
  NetIdMap(const NetIdMap& other) : Base(other) {}
  NetIdMap& operator=(const NetIdMap& other) {
    Base::operator=(other);
    ++m_shape;
    return *this;
  }
  NetIdMap& operator=(std::initializer_list<typename Base::value_type> items) {
    Base::operator=(items);
    ++m_shape;
    return *this;
  }

  // Advances whenever a key joins or leaves (values changed in place leave it alone).
  uint64_t Shape() const { return m_shape; }

  V& operator[](uint32_t id) {
    auto [at, added] = Base::try_emplace(id);
    if (added || kValuesCount) ++m_shape;
    return at->second;
  }
  const_iterator find(uint32_t id) const { return Base::find(id); }
  const_iterator begin() const { return Base::begin(); }
  const_iterator end() const { return Base::end(); }
  auto find(uint32_t id) -> std::conditional_t<kValuesCount, const_iterator, typename Base::iterator> {
    return Base::find(id);
  }
  auto begin() -> std::conditional_t<kValuesCount, const_iterator, typename Base::iterator> { return Base::begin(); }
  auto end() -> std::conditional_t<kValuesCount, const_iterator, typename Base::iterator> { return Base::end(); }
  template <typename... A>
  auto erase(A&&... args) {
    ++m_shape;
    return Base::erase(std::forward<A>(args)...);
  }
  template <typename... A>
  auto insert(A&&... args) {
    ++m_shape;
    return Base::insert(std::forward<A>(args)...);
  }
  template <typename... A>
  auto emplace(A&&... args) {
    ++m_shape;
    return Base::emplace(std::forward<A>(args)...);
  }
  template <typename... A>
  auto try_emplace(A&&... args) {
    ++m_shape;
    return Base::try_emplace(std::forward<A>(args)...);
  }
  template <typename... A>
  auto insert_or_assign(A&&... args) {
    ++m_shape;
    return Base::insert_or_assign(std::forward<A>(args)...);
  }
  void clear() {
    ++m_shape;
    Base::clear();
  }
  void swap(NetIdMap& other) {
    ++m_shape;
    ++other.m_shape;
    Base::swap(other);
  }
  // Splicing nodes in and out would pass by the count.
  void extract() = delete;
  void merge() = delete;

 private:
  uint64_t m_shape = 0;
};

}  // namespace qs
