// Values the host exchanges with scripts: entity handles, the one pair of conversions between Lua
// and JSON (the carried `game` table, save data, network messages, entity properties, plug-in
// calls), the key names scripts write, and the `game` table carried to the next level.
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "platform/Process.h"
#include "scene/Scene.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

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
constexpr const char* kJsonTooLarge = "value too large to save (more than 4 MiB as JSON)";
constexpr const char* kJsonCycle = "value can't be saved: a table holds itself";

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
  bool cut = false;
  LuaRef result = ReadJson(value, depth, cut);
  if (cut) Log("warn ", "Scripts: JSON nested deeper than %d levels; the deeper values read as nil", kMaxJsonToLuaDepth);
  return result;
}

LuaRef ScriptSystem::Impl::ReadJson(const nlohmann::json& value, int depth, bool& cut) const {
  if (depth > kMaxJsonToLuaDepth) {
    cut = cut || !value.is_null();
    return lua->Make(kLuaNil);
  }
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (IsVec3Shape(value)) {
        return lua->Make(ScriptVec3{value["x"].get<float>(), value["y"].get<float>(), value["z"].get<float>()});
      }
      LuaRef table = lua->NewTable();
      for (auto member = value.begin(); member != value.end(); ++member) {
        table.RawSet(member.key(), ReadJson(member.value(), depth + 1, cut));
      }
      return table;
    }
    case nlohmann::json::value_t::array: {
      LuaRef table = lua->NewTable();
      long long index = 1;
      for (const nlohmann::json& element : value) table.RawSet(index++, ReadJson(element, depth + 1, cut));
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

// The text a value writes as compact JSON counts against kMaxLuaToJsonBytes as it is made, so a
// table shared many times over (a tree whose levels hold the one below twice, a doubly linked
// list) stops long before it would fill the memory; a table met again below itself stops at once.
struct ScriptSystem::Impl::JsonWrite {
  std::vector<const void*> path;  // the tables from the top value down to the one being written
  std::size_t bytes = 0;

  void Count(std::size_t n) {
    bytes += n;
    if (bytes > kMaxLuaToJsonBytes) throw std::runtime_error(kJsonTooLarge);
  }
};

nlohmann::json ScriptSystem::Impl::LuaToJson(const LuaRef& value, int depth) const {
  JsonWrite write;
  try {
    return WriteJson(value, depth, write);
  } catch (...) {
    if (write.bytes > kMaxLuaToJsonBytes / 4) platform::ReturnFreeHeap();  // what the refused value took
    throw;
  }
}

nlohmann::json ScriptSystem::Impl::WriteJson(const LuaRef& value, int depth, JsonWrite& write) const {
  if (depth > kMaxLuaToJsonDepth) {
    write.Count(4);
    return nullptr;
  }
  switch (value.Type()) {
    case LuaType::Boolean: write.Count(5); return *value.ToBool();
    case LuaType::String: {
      std::string text = *value.ToString();
      write.Count(text.size() + 2);
      return text;
    }
    case LuaType::Number: {
      write.Count(24);
      const double x = *value.ToNumber();
      if (x == std::floor(x) && std::fabs(x) < 9e15) return static_cast<long long>(x);
      return x;
    }
    case LuaType::Userdata: {
      if (const ScriptVec3* v = value.ToUser<ScriptVec3>()) {
        write.Count(80);
        return nlohmann::json{{"x", static_cast<double>(v->x)}, {"y", static_cast<double>(v->y)},
                              {"z", static_cast<double>(v->z)}};
      }
      write.Count(4);
      return nullptr;
    }
    case LuaType::Table: {
      const void* table = value.Identity();
      if (std::find(write.path.begin(), write.path.end(), table) != write.path.end()) {
        throw std::runtime_error(kJsonCycle);
      }
      write.path.push_back(table);
      write.Count(2);
      nlohmann::json result = WriteTable(value, depth, write);
      write.path.pop_back();
      return result;
    }
    default: write.Count(4); return nullptr;
  }
}

nlohmann::json ScriptSystem::Impl::WriteTable(const LuaRef& value, int depth, JsonWrite& write) const {
  const long long n = value.Length();
  // One raw traversal both counts the entries and holds them for an object.
  std::vector<std::pair<LuaRef, LuaRef>> entries;
  value.ForEach([&entries](const LuaRef& key, const LuaRef& member) {
    entries.emplace_back(key, member);
    return true;
  });
  if (n != 0 && n == static_cast<long long>(entries.size())) {
    entries.clear();
    nlohmann::json array = nlohmann::json::array();
    for (long long i = 1; i <= n; ++i) {
      write.Count(1);
      array.push_back(WriteJson(value.Get(i), depth + 1, write));
    }
    return array;
  }
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, member] : entries) {
    std::string name;
    if (std::optional<std::string> text = key.ToString()) {
      name = *text;
    } else if (std::optional<long long> index = key.ToInteger()) {
      name = std::to_string(*index);
    } else {
      throw std::runtime_error(kKeyNotInteger);
    }
    write.Count(name.size() + 4);
    object[name] = WriteJson(member, depth + 1, write);
  }
  return object;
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
