// Reading the members of lobby replies and LAN answers with their defaults, and IPv4 addresses as
// dotted text, for the lobby client and the discovery (network folder only).
#pragma once

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qs::netfields {

// Every lobby datagram starts with these bytes, in both directions.
inline constexpr char kLobbyPrefix[] = "QSLB1 ";
inline constexpr size_t kLobbyPrefixBytes = 6;

// A text member; empty when missing or of another type.
inline std::string Text(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integer member; the fallback when missing or of another type.
inline int64_t Integer(const nlohmann::json& message, const char* key, int64_t fallback = 0) {
  auto it = message.find(key);
  if (it == message.end() || !(it->is_number_integer() || it->is_number_unsigned())) return fallback;
  return it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                  : it->get<int64_t>();
}

// An integer member clamped into an int.
inline int Int(const nlohmann::json& message, const char* key, int64_t fallback = 0) {
  return static_cast<int>(std::clamp<int64_t>(Integer(message, key, fallback), INT_MIN, INT_MAX));
}

// The text elements of an array member.
inline std::vector<std::string> Texts(const nlohmann::json& message, const char* key) {
  std::vector<std::string> out;
  auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return out;
  for (const nlohmann::json& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// A dotted-quad IPv4 address, never a name look-up.
inline bool ParseDottedQuad(const std::string& text, enet_uint32& host) {
  in_addr parsed{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  host = parsed.s_addr;
  return true;
}

inline std::string DottedQuad(enet_uint32 host) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = host;
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

inline bool SameAddress(const ENetAddress& a, const ENetAddress& b) { return a.host == b.host && a.port == b.port; }

}  // namespace qs::netfields
