// Values the host exchanges with scripts: entity handles, the one pair of conversions between Lua
// and JSON (the carried `game` table, save data, network messages, entity properties, plug-in
// calls), the key names scripts write, and the `game` table carried to the next level.
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "scene/Scene.h"
#include "script/ScriptSystemImpl.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace qs {

namespace {

bool IsNumber(const nlohmann::json& value) { return value.is_number(); }

// An object of exactly the members x, y and z, each a number.
bool IsVec3Shape(const nlohmann::json& value) {
  if (value.size() != 3) return false;
  auto x = value.find("x"), y = value.find("y"), z = value.find("z");
  return x != value.end() && y != value.end() && z != value.end() && IsNumber(*x) && IsNumber(*y) && IsNumber(*z);
}

// The binding layer's message for a value that is not an integer, as scripts know it.
constexpr const char* kKeyNotInteger =
    "not a numeric type that fits exactly an integer (number maybe has significant decimals)";

}  // namespace

LuaRef ScriptSystem::Impl::MakeEntity(Entity entity) const {
  if (entity == NullEntity) return lua->Make(kLuaNil);
  return lua->Make(Ent{static_cast<uint32_t>(entity)});
}

LuaRef ScriptSystem::Impl::EntityValue(Entity entity) const {
  const bool held = context && context->scene && context->scene->registry.Valid(entity);
  return MakeEntity(held ? entity : NullEntity);
}

LuaRef ScriptSystem::Impl::JsonToLua(const nlohmann::json& value, int depth) const {
  if (depth > kMaxJsonToLuaDepth) return lua->Make(kLuaNil);
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (IsVec3Shape(value)) {
        return lua->Make(ScriptVec3{value["x"].get<float>(), value["y"].get<float>(), value["z"].get<float>()});
      }
      LuaRef table = lua->NewTable();
      for (auto member = value.begin(); member != value.end(); ++member) {
        table.RawSet(member.key(), JsonToLua(member.value(), depth + 1));
      }
      return table;
    }
    case nlohmann::json::value_t::array: {
      LuaRef table = lua->NewTable();
      long long index = 1;
      for (const nlohmann::json& element : value) table.RawSet(index++, JsonToLua(element, depth + 1));
      return table;
    }
    case nlohmann::json::value_t::string: return lua->Make(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return lua->Make(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return lua->Make(value.get<long long>());
    case nlohmann::json::value_t::number_unsigned: {
      // Past Lua's integers the value goes on as the nearest float rather than wrapping negative.
      const unsigned long long u = value.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return lua->Make(static_cast<double>(u));
      }
      return lua->Make(static_cast<long long>(u));
    }
    case nlohmann::json::value_t::number_float: return lua->Make(value.get<double>());
    default: return lua->Make(kLuaNil);
  }
}

nlohmann::json ScriptSystem::Impl::LuaToJson(const LuaRef& value, int depth) const {
  if (depth > kMaxLuaToJsonDepth) return nullptr;
  switch (value.Type()) {
    case LuaType::Boolean: return *value.ToBool();
    case LuaType::String: return *value.ToString();
    case LuaType::Number: {
      const double x = *value.ToNumber();
      if (x == std::floor(x) && std::fabs(x) < 9e15) return static_cast<long long>(x);
      return x;
    }
    case LuaType::Userdata: {
      if (const ScriptVec3* v = value.ToUser<ScriptVec3>()) {
        return nlohmann::json{{"x", static_cast<double>(v->x)}, {"y", static_cast<double>(v->y)},
                              {"z", static_cast<double>(v->z)}};
      }
      return nullptr;
    }
    case LuaType::Table: {
      const long long n = value.Length();
      long long m = 0;
      value.ForEach([&m](const LuaRef&, const LuaRef&) {
        ++m;
        return true;
      });
      if (n != 0 && n == m) {
        nlohmann::json array = nlohmann::json::array();
        for (long long i = 1; i <= n; ++i) array.push_back(LuaToJson(value.Get(i), depth + 1));
        return array;
      }
      nlohmann::json object = nlohmann::json::object();
      value.ForEach([&](const LuaRef& key, const LuaRef& member) {
        std::string name;
        if (std::optional<std::string> text = key.ToString()) {
          name = *text;
        } else if (std::optional<long long> index = key.ToInteger()) {
          name = std::to_string(*index);
        } else {
          throw std::runtime_error(kKeyNotInteger);
        }
        object[name] = LuaToJson(member, depth + 1);
        return true;
      });
      return object;
    }
    default: return nullptr;
  }
}

int ScriptSystem::Impl::ParseKeyName(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9'))) {
    return name[0];
  }
  static const std::unordered_map<std::string, int> kNamed = {
      {"SPACE", 32}, {"ENTER", 257}, {"TAB", 258}, {"BACKSPACE", 259}, {"RIGHT", 262}, {"LEFT", 263},
      {"DOWN", 264}, {"UP", 265},    {"F2", 291},  {"F3", 292},        {"F4", 293},    {"F6", 295},
      {"F7", 296},   {"F8", 297},    {"F9", 298},  {"SHIFT", 340},     {"CTRL", 341},  {"ALT", 342}};
  auto found = kNamed.find(name);
  return found == kNamed.end() ? -1 : found->second;
}

std::string ScriptSystem::SaveGameData() {
  Impl& s = *m_impl;
  if (!s.lua) return {};
  std::string text;
  std::string error;
  // The level change must go on whatever `game` holds: a table that can't be written is said in
  // the log and carried as nothing.
  const bool ok = s.lua->Protected([&] {
    LuaRef game = s.lua->Globals().Get("game");
    if (game.IsNil()) return;
    const nlohmann::json value = s.LuaToJson(game, 0);
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }, &error);
  if (!ok) {
    Log("warn ", "Scripts: the game table could not be carried to the next level: %s", error.c_str());
    return {};
  }
  return text;
}

}  // namespace qs
