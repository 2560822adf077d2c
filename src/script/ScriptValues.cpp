// Values the host hands to scripts: entity handles and JSON data (the carried `game` table).
#include "script/ScriptSystemImpl.h"

#include <nlohmann/json.hpp>

namespace qs {

LuaRef ScriptSystem::Impl::MakeEntity(Entity entity) const {
  if (entity == NullEntity) return {};
  return lua->Make(Ent{static_cast<uint32_t>(entity)});
}

LuaRef ScriptSystem::Impl::JsonToLua(const nlohmann::json& value) const {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      LuaRef table = lua->NewTable();
      for (auto member = value.begin(); member != value.end(); ++member) {
        table.RawSet(member.key(), JsonToLua(member.value()));
      }
      return table;
    }
    case nlohmann::json::value_t::array: {
      LuaRef table = lua->NewTable();
      long long index = 1;
      for (const nlohmann::json& element : value) table.RawSet(index++, JsonToLua(element));
      return table;
    }
    case nlohmann::json::value_t::string: return lua->Make(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return lua->Make(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return lua->Make(value.get<long long>());
    case nlohmann::json::value_t::number_unsigned:
      return lua->Make(static_cast<long long>(value.get<unsigned long long>()));
    case nlohmann::json::value_t::number_float: return lua->Make(value.get<double>());
    default: return lua->Make(kLuaNil);
  }
}

}  // namespace qs
