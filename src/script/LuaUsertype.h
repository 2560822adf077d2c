// A C++ value type made visible to scripts: a userdata holding a T, with methods (called with a
// colon), read-only and read-write properties (read with a dot), metamethods, and a global type
// table that may be called as a constructor or refuse construction.
//
//   LuaUsertype<Vec3> v(state, "vec3");
//   v.Constructor([](LuaArgs& a) { return a.Return(Vec3{}); })        // vec3(...)
//    .Property("x", [](const Vec3& p) { return p.x; }, [](Vec3& p, float x) { p.x = x; })
//    .Method("length", [](Vec3& p, LuaArgs& a) { return a.Return(Length(p)); })
//    .Meta("__add", [](LuaArgs& a) { return a.Return(a.User<Vec3>(1) + a.User<Vec3>(2)); });
//
// Methods are int(T& self, LuaArgs&); their own arguments start at index 2. A call without an
// object of this type first (e.move(1) instead of e:move(1)) raises "sol: received nil for 'self'
// argument (...)". Getters are R(const T&) (the value pushed) or int(T&, LuaArgs&); setters are
// void(T&, V) (V read strictly by its C++ type, lua_detail::Read) or void(T&, LuaArgs&) (the value
// at index 3). Writing a property without a setter raises "sol: cannot write to a readonly
// property"; writing an unknown name raises "sol: cannot set (new_index) into this object: no
// defined new_index operation on usertype"; reading an unknown name gives nil.
// Metamethods (__eq, __tostring, __add, ...) are plain int(LuaArgs&) functions: their operands may
// be of other types (2 * v), so they test them with Is/User. Members may be added at any time, also
// to a finished type (LuaUsertype<T>::Of). One registration per type and state; T is copied in and
// out by value and destroyed by the garbage collector.
#pragma once

#include "script/LuaFunction.h"
#include "script/LuaRef.h"
#include "script/LuaValue.h"

#include <string_view>
#include <type_traits>
#include <utility>

namespace qs {

class LuaState;

namespace lua_detail {

// The non-template half: the metatable, the member tables and the type table of one usertype.
class UsertypeCore {
 public:
  // Registers a new type (metatable, __index, __newindex, __gc when destroy is set, global type
  // table); replaces an earlier registration of the same key in this state.
  UsertypeCore(lua_State* L, const void* metatableKey, const void* membersKey, std::string_view name,
               void (*destroy)(void*));
  // Finds the registration of a key; Valid() is false when there is none.
  UsertypeCore(lua_State* L, const void* metatableKey, const void* membersKey);
  bool Valid() const { return !m_metatable.Empty(); }

  // Each pops a bound userdata (PushBound) and stores it under the name.
  void AddMethod(std::string_view name);
  void AddGetter(std::string_view name);
  void AddSetter(std::string_view name);
  void AddMeta(std::string_view name);
  void AddStatic(std::string_view name);
  void AddConstructor();
  void AddNoConstructor();

  lua_State* State() const { return m_L; }
  const LuaRef& TypeTable() const { return m_type; }
  const LuaRef& Metatable() const { return m_metatable; }

 private:
  void OwnTop() const;
  lua_State* m_L = nullptr;
  LuaRef m_metatable;
  LuaRef m_methods;
  LuaRef m_getters;
  LuaRef m_setters;
  // The index table, what instances read: each method's function and each getter under its name,
  // and each getter's name under the getter.
  LuaRef m_index;
  LuaRef m_type;
};

template <class F>
struct SecondArg;
template <class C, class R, class A, class B>
struct SecondArg<R (C::*)(A, B) const> {
  using type = B;
};
template <class C, class R, class A, class B>
struct SecondArg<R (C::*)(A, B)> {
  using type = B;
};
template <class R, class A, class B>
struct SecondArg<R (*)(A, B)> {
  using type = B;
};
template <class F>
using SetterValue = typename std::conditional_t<std::is_class_v<F>, SecondArg<decltype(&F::operator())>,
                                                SecondArg<F>>::type;

template <class T, class Fn>
int InvokeMethod(void* callable, void* self, LuaArgs& args) {
  Fn& f = *static_cast<Fn*>(callable);
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&, T&, LuaArgs&>>) {
    f(*static_cast<T*>(self), args);
    return 0;
  } else {
    return f(*static_cast<T*>(self), args);
  }
}

template <class T, class Fn>
int InvokeGetter(void* callable, void* self, LuaArgs& args) {
  Fn& f = *static_cast<Fn*>(callable);
  if constexpr (std::is_invocable_v<Fn&, T&, LuaArgs&>) {
    return f(*static_cast<T*>(self), args);
  } else {
    return args.Return(f(*static_cast<T*>(self)));
  }
}

template <class T, class Fn>
int InvokeSetter(void* callable, void* self, LuaArgs& args) {
  Fn& f = *static_cast<Fn*>(callable);
  if constexpr (std::is_invocable_v<Fn&, T&, LuaArgs&>) {
    f(*static_cast<T*>(self), args);
  } else {
    f(*static_cast<T*>(self), Read<SetterValue<Fn>>(args, 3));
  }
  return 0;
}

template <class T>
void DestroyValue(void* value) {
  static_cast<T*>(value)->~T();
}

}  // namespace lua_detail

template <class T>
class LuaUsertype {
 public:
  // Registers T under the script name (the global type table and the name in argument errors).
  LuaUsertype(lua_State* L, std::string_view name)
      : m_core(L, &lua_detail::TypeKey<T>::metatable, &lua_detail::TypeKey<T>::members, name,
               std::is_trivially_destructible_v<T> ? nullptr : &lua_detail::DestroyValue<T>) {}
  // The registration of T in L, to add members to a finished type; Valid() false when none.
  static LuaUsertype Of(lua_State* L) { return LuaUsertype(L); }
  bool Valid() const { return m_core.Valid(); }

  // A method, int(T& self, LuaArgs&) or void(T&, LuaArgs&).
  template <class F>
  LuaUsertype& Method(std::string_view name, F&& f) {
    lua_detail::PushBound(m_core.State(), std::forward<F>(f), &lua_detail::InvokeMethod<T, std::decay_t<F>>);
    m_core.AddMethod(name);
    return *this;
  }
  // A property that can only be read.
  template <class G>
  LuaUsertype& ReadOnly(std::string_view name, G&& getter) {
    lua_detail::PushBound(m_core.State(), std::forward<G>(getter), &lua_detail::InvokeGetter<T, std::decay_t<G>>);
    m_core.AddGetter(name);
    return *this;
  }
  // A property that can be read and assigned.
  template <class G, class S>
  LuaUsertype& Property(std::string_view name, G&& getter, S&& setter) {
    ReadOnly(name, std::forward<G>(getter));
    lua_detail::PushBound(m_core.State(), std::forward<S>(setter), &lua_detail::InvokeSetter<T, std::decay_t<S>>);
    m_core.AddSetter(name);
    return *this;
  }
  // A metamethod of the instances (not __index, __newindex or __gc, which the type owns).
  template <class F>
  LuaUsertype& Meta(std::string_view name, F&& f) {
    lua_detail::PushBound(m_core.State(), std::forward<F>(f), &lua_detail::InvokeFree<std::decay_t<F>>);
    m_core.AddMeta(name);
    return *this;
  }
  // A plain function in the type table (Type.name(...)), e.g. "new".
  template <class F>
  LuaUsertype& Static(std::string_view name, F&& f) {
    lua_detail::PushBound(m_core.State(), std::forward<F>(f), &lua_detail::InvokeFree<std::decay_t<F>>);
    m_core.AddStatic(name);
    return *this;
  }
  // Calling the type table (Type(...)) runs f with the call's arguments from index 1.
  template <class F>
  LuaUsertype& Constructor(F&& f) {
    lua_detail::PushBound(m_core.State(), std::forward<F>(f), &lua_detail::InvokeFree<std::decay_t<F>>);
    m_core.AddConstructor();
    return *this;
  }
  // Type.new raises "sol: cannot call this constructor (tagged as non-constructible)".
  LuaUsertype& NotConstructible() {
    m_core.AddNoConstructor();
    return *this;
  }
  // The global type table.
  const LuaRef& TypeTable() const { return m_core.TypeTable(); }

 private:
  explicit LuaUsertype(lua_State* L)
      : m_core(L, &lua_detail::TypeKey<T>::metatable, &lua_detail::TypeKey<T>::members) {}
  lua_detail::UsertypeCore m_core;
};

}  // namespace qs
