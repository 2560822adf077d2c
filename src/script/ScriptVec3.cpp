// The `vec3` script type: three floats for every position, direction, rotation, scale and colour
// that crosses the script border. A value type: every operation makes a new vector.
#include "script/ScriptSystemImpl.h"

#include <cmath>
#include <cstdio>

namespace qs {

namespace {

ScriptVec3 Add(const ScriptVec3& a, const ScriptVec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
ScriptVec3 Sub(const ScriptVec3& a, const ScriptVec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
ScriptVec3 Scale(const ScriptVec3& a, float n) { return {a.x * n, a.y * n, a.z * n}; }
// The plain Euclidean length, which length, normalized and distance share: (3, 4, 0) gives 5.
float Length(const ScriptVec3& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

}  // namespace

void ScriptSystem::Impl::BindVec3() {
  // Arguments count from 1. In a method the vector itself is argument 1, so the script's first
  // argument is read at 2; in the constructor it is read at 1.
  LuaUsertype<ScriptVec3>(lua->Get(), "vec3")
      .Constructor([](LuaArgs& a) {
        if (a.Count() == 0) return a.Return(ScriptVec3{});
        // One number fills all three components, so vec3(2) is (2, 2, 2).
        if (a.Count() == 1 && a.IsNumber(1)) {
          const float n = static_cast<float>(a.Number(1));
          return a.Return(ScriptVec3{n, n, n});
        }
        if (a.Count() == 3 && a.IsNumber(1) && a.IsNumber(2) && a.IsNumber(3)) {
          return a.Return(ScriptVec3{static_cast<float>(a.Number(1)), static_cast<float>(a.Number(2)),
                                     static_cast<float>(a.Number(3))});
        }
        // Only no arguments, one number or three numbers get a vector; two numbers, for example,
        // end here.
        a.NoMatchingOverload();
      })
      .Static("new", [](LuaArgs& a) {
        // Unlike the constructor above, vec3.new takes no arguments and gives only the default
        // vector.
        if (a.Count() != 0) a.NoMatchingOverload();
        return a.Return(ScriptVec3{});
      })
      .Property("x", [](const ScriptVec3& v) { return v.x; }, [](ScriptVec3& v, float x) { v.x = x; })
      .Property("y", [](const ScriptVec3& v) { return v.y; }, [](ScriptVec3& v, float y) { v.y = y; })
      .Property("z", [](const ScriptVec3& v) { return v.z; }, [](ScriptVec3& v, float z) { v.z = z; })
      .Method("length", [](ScriptVec3& v, LuaArgs& a) { return a.Return(Length(v)); })
      .Method("normalized", [](ScriptVec3& v, LuaArgs& a) {
        const float length = Length(v);
        // The threshold keeps a zero or tiny vector from being divided by its length; it comes
        // back unchanged. (3, 0, 4) has length 5 and gives (0.6, 0, 0.8).
        return a.Return(length > 1e-8f ? ScriptVec3{v.x / length, v.y / length, v.z / length} : v);
      })
      .Method("dot", [](ScriptVec3& v, LuaArgs& a) {
        const ScriptVec3& b = a.User<ScriptVec3>(2);
        return a.Return(v.x * b.x + v.y * b.y + v.z * b.z);
      })
      .Method("cross", [](ScriptVec3& v, LuaArgs& a) {
        const ScriptVec3& b = a.User<ScriptVec3>(2);
        // The order of the operands matters: (1, 0, 0) cross (0, 1, 0) gives (0, 0, 1), and
        // swapping them flips the sign.
        return a.Return(ScriptVec3{v.y * b.z - v.z * b.y, v.z * b.x - v.x * b.z, v.x * b.y - v.y * b.x});
      })
      .Method("distance", [](ScriptVec3& v, LuaArgs& a) { return a.Return(Length(Sub(a.User<ScriptVec3>(2), v))); })
      .Method("lerp", [](ScriptVec3& v, LuaArgs& a) {
        const ScriptVec3 b = a.User<ScriptVec3>(2);
        const float t = static_cast<float>(a.Number(3));
        // t is not clamped. From (0, 0, 0) to (10, 0, 0), a t of 0.25 gives x = 2.5, and 1.5 runs
        // past the end to x = 15.
        return a.Return(Add(Scale(v, 1.0f - t), Scale(b, t)));
      })
      .Meta("__add", [](LuaArgs& a) { return a.Return(Add(a.User<ScriptVec3>(1), a.User<ScriptVec3>(2))); })
      .Meta("__sub", [](LuaArgs& a) { return a.Return(Sub(a.User<ScriptVec3>(1), a.User<ScriptVec3>(2))); })
      .Meta("__mul", [](LuaArgs& a) {
        // Lua calls __mul when either operand has it and keeps their order, so v * 2 and 2 * v
        // arrive differently and each needs its own branch.
        if (a.Is<ScriptVec3>(1) && a.IsNumber(2)) {
          return a.Return(Scale(a.User<ScriptVec3>(1), static_cast<float>(a.Number(2))));
        }
        if (a.IsNumber(1) && a.Is<ScriptVec3>(2)) {
          return a.Return(Scale(a.User<ScriptVec3>(2), static_cast<float>(a.Number(1))));
        }
        // Two vectors multiply component by component, not as a dot product: (1, 2, 3) * (4, 5, 6)
        // is (4, 10, 18).
        if (a.Is<ScriptVec3>(1) && a.Is<ScriptVec3>(2)) {
          const ScriptVec3& p = a.User<ScriptVec3>(1);
          const ScriptVec3& q = a.User<ScriptVec3>(2);
          return a.Return(ScriptVec3{p.x * q.x, p.y * q.y, p.z * q.z});
        }
        a.NoMatchingOverload();
      })
      .Meta("__div", [](LuaArgs& a) {
        const ScriptVec3& v = a.User<ScriptVec3>(1);
        const float n = static_cast<float>(a.Number(2));
        return a.Return(ScriptVec3{v.x / n, v.y / n, v.z / n});
      })
      .Meta("__unm", [](LuaArgs& a) {
        const ScriptVec3& v = a.User<ScriptVec3>(1);
        return a.Return(ScriptVec3{-v.x, -v.y, -v.z});
      })
      .Meta("__eq", [](LuaArgs& a) {
        // An operand that is not a vec3 makes the answer false. The comparison is exact, without a
        // tolerance, so vectors that print alike can still differ.
        const ScriptVec3* p = a.OptUser<ScriptVec3>(1);
        const ScriptVec3* q = a.OptUser<ScriptVec3>(2);
        return a.Return(p && q && p->x == q->x && p->y == q->y && p->z == q->z);
      })
      .Meta("__tostring", [](LuaArgs& a) {
        const ScriptVec3& v = a.User<ScriptVec3>(1);
        char text[128];
        std::snprintf(text, sizeof text, "vec3(%.3f, %.3f, %.3f)", v.x, v.y, v.z);
        return a.Return(std::string(text));
      });
}

}  // namespace qs
