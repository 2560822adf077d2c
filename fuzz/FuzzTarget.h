// The fuzz targets: each takes one input's bytes the way the player takes them from outside (a file
// in a private folder, a packet, a datagram, a line) and carries on into what uses the numbers.
// The same entries run under libFuzzer (fuzz/Driver.cpp, `make fuzz`) and in the normal build, where
// tests/fuzz replays every corpus file once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::fuzz {

struct Target {
  const char* name;  // also the corpus folder: tests/fuzz-corpus/<name>/
  void (*start)();   // once per process, before the first input; null when there is nothing to set up
  void (*run)(std::span<const uint8_t> bytes);
};

// Every target, in the order `make fuzz` runs them.
std::span<const Target> Targets();
// The target of that name; null when there is none.
const Target* FindTarget(std::string_view name);

// What a player would see go wrong that no sanitizer sees (a world that stops, a pose that isn't a
// number): ends the process with the reason, so libFuzzer keeps the input. Tests may catch it.
[[noreturn]] void Fault(const char* what);
using FaultHandler = void (*)(const char* what);  // must not return
void SetFaultHandler(FaultHandler handler);

// This process's own empty folder (made on first use, removed at exit), for inputs that are files.
const std::filesystem::path& PrivateFolder();
// Writes the bytes to the file in the private folder; its path.
std::filesystem::path WriteInput(const std::string& name, std::span<const uint8_t> bytes);

// Puts this process in a network namespace of its own with only its loopback, once; false when the
// system refuses (the network targets then refuse to run rather than reach a real network).
bool OwnNetwork();

// The game the update feed target asks for, and the maker's key pair its feeds are checked with
// (fixed, so the corpus writer can sign feeds the target takes).
inline constexpr const char* kFeedGame = "quarry";
void FeedKeys(std::string& publicKey, std::vector<uint8_t>* secretKey);

}  // namespace qs::fuzz
