// Mutations for the corpus tests: random JSON values of every awkward kind, one field replaced,
// removed or added somewhere in an object, and bytes flipped, inserted, deleted or cut.
#pragma once

#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace qs::test {

using Json = nlohmann::json;

inline Json RandomValue(std::mt19937& rng, int depth = 0) {
  switch (rng() % 16) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return -1;
    case 3:
      return 0;
    case 4:
      return 1e308;
    case 5:
      return -1e308;
    case 6:
      return 4294967296ull;
    case 7:
      return 18446744073709551615ull;
    case 8:
      return -9223372036854775807ll - 1;
    case 9:
      return 0.5;
    case 10:
      return std::string("\xC3\xA9 ../x:/\\", 11);
    case 11:
      return std::string(rng() % 200, 'w');
    case 12:
      return Json::array();
    case 13:
      return Json::object();
    case 14: {
      Json list = Json::array();
      const int n = static_cast<int>(rng() % 8);
      for (int i = 0; i < n; ++i)
        list.push_back(depth < 3 ? RandomValue(rng, depth + 1) : Json(static_cast<int>(rng() % 7)));
      return list;
    }
    default: {
      Json object = Json::object();
      for (const char* key : {"p", "blend", "break", "x"})
        if (rng() % 2) object[key] = depth < 3 ? RandomValue(rng, depth + 1) : Json(1);
      return object;
    }
  }
}

// Replaces, removes or adds one field somewhere in the message (nested objects included).
template <size_t N>
void MutateStructure(Json& message, std::mt19937& rng, const char* const (&keys)[N]) {
  Json* target = &message;
  for (int hop = 0; hop < 3 && target->is_object() && !target->empty() && rng() % 2; ++hop) {
    auto it = std::next(target->begin(), static_cast<long>(rng() % target->size()));
    if (!it->is_object()) break;
    target = &*it;
  }
  if (!target->is_object()) return;
  const char* key = keys[rng() % N];
  if (rng() % 5 == 0) {
    target->erase(key);
  } else {
    (*target)[key] = RandomValue(rng);
  }
}

// Flips, inserts, deletes or cuts bytes of the text.
inline void MutateBytes(std::string& text, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0:
        text[at] = static_cast<char>(rng() % 256);
        break;
      case 1:
        text.insert(at, 1, "{}[]\",:0-e\\"[rng() % 11]);
        break;
      case 2:
        text.erase(at, 1);
        break;
      default:
        text.resize(at);
        break;
    }
  }
}

}  // namespace qs::test
