// The update check: the feed fetched (capped at 1 MiB), read into qs::update::Info, its version
// compared with the running one and its signatures checked against the maker's key.
#include "launcher/Update.h"

#include "app/core/Log.h"
#include "app/core/OutsideJson.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>

namespace qs::update {
namespace {

// Check's sink stops at this size, so a feed has to stay below it to be read at all.
constexpr std::size_t kFeedLimit = 1024 * 1024;

// A plain decimal-integer parse: leading blanks and a sign, digits up to the first other character.
std::int64_t ReadNumber(const std::string& piece) {
  errno = 0;
  // Text without leading digits counts as 0 and trailing text is dropped: "7-beta" gives 7, "beta"
  // gives 0.
  const long long value = std::strtoll(piece.c_str(), nullptr, 10);
  return static_cast<std::int64_t>(value);
}

// The feed's text fields must be strings; a key of another type refuses the feed.
bool ReadText(const nlohmann::json& feed, const char* key, std::string& out) {
  auto it = feed.find(key);
  // A missing key is no error: the field keeps what it had. ReadFeed tests for "version" and "url"
  // itself, as those two must be there.
  if (it == feed.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Fills info from the feed's JSON; false means a field that must be there is missing or one has
// the wrong type. Info may be half filled by then, which is why CheckFeed reads into a local one
// first.
bool ReadFeed(const nlohmann::json& feed, Info& info) {
  if (!feed.is_object() || !feed.contains("version") || !feed.contains("url")) return false;
  if (!ReadText(feed, "version", info.version) || !ReadText(feed, "url", info.url) ||
      !ReadText(feed, "sha512", info.sha512) || !ReadText(feed, "page", info.page) ||
      !ReadText(feed, "notes", info.notes) || !ReadText(feed, "sig", info.sig))
    return false;
  if (auto size = feed.find("size"); size != feed.end()) {
    // A negative number, a fraction or a number in quotes refuses the feed. Without the key,
    // info.size keeps its default, and Download takes a size of 0 as "not given".
    if (!size->is_number_unsigned()) return false;
    info.size = size->get<std::uint64_t>();
  }
  if (auto chain = feed.find("key_chain"); chain != feed.end() && chain->is_array()) {
    for (const auto& element : *chain) {
      KeyChange change;
      if (element.is_object() && element.contains("key") && element["key"].is_string() && element.contains("sig") &&
          element["sig"].is_string()) {
        change.key = element["key"].get<std::string>();
        change.sig = element["sig"].get<std::string>();
      }
      // An element of the wrong shape still goes in, as a KeyChange left at its defaults, so the
      // chain keeps the feed's length and order instead of closing up over the bad link.
      info.key_chain.push_back(std::move(change));
    }
  }
  return true;
}

}  // namespace

// Splits at the dots: "1.10.3" gives {1, 10, 3} and "1..2" gives {1, 0, 2}. A dot at the end adds
// no number, and an empty text gives an empty list.
std::vector<std::int64_t> ParseVersion(const std::string& text) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string::npos ? text.size() : dot;
    numbers.push_back(ReadNumber(text.substr(start, end - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// True only when a is strictly newer than b. Numbers are compared, not text, so "1.10" beats
// "1.9"; the shorter list is filled up with zeros, so "1.2" and "1.2.0" are equal and neither is
// newer.
bool CompareVersions(const std::string& a, const std::string& b) {
  std::vector<std::int64_t> left = ParseVersion(a);
  std::vector<std::int64_t> right = ParseVersion(b);
  const std::size_t count = std::max(left.size(), right.size());
  left.resize(count, 0);
  right.resize(count, 0);
  for (std::size_t i = 0; i < count; ++i)
    if (left[i] != right[i]) return left[i] > right[i];
  return false;
}

bool Check(const std::string& updateFeed, const std::string& id, const std::string& version,
           const std::string& updateKey, Info* info, int timeoutMs, std::string* error) {
  const std::string address = JoinUrl(updateFeed, id + ".json");
  std::string text;
  const bool fetched = HttpGet(
      address, timeoutMs,
      [&text](const std::uint8_t* bytes, std::size_t count, std::uint64_t) {
        // The piece is added before the size is tested, so text can pass the limit by part of one
        // piece. Stopping makes HttpGet return false, and a cut-off feed never reaches the parser.
        text.append(reinterpret_cast<const char*>(bytes), count);
        return text.size() < kFeedLimit;
      },
      error);
  if (!fetched) return false;
  return CheckFeed(text, address, id, version, updateKey, info, error);
}

// True only for a newer version whose chain verifies. A feed that is valid but not newer returns
// false and leaves error alone, which sets "up to date" apart from a failure. Info is filled as
// soon as the feed reads, before the version and signature tests, so callers must go by the return
// value and not by a filled info.
bool CheckFeed(const std::string& text, const std::string& address, const std::string& id, const std::string& version,
               const std::string& updateKey, Info* info, std::string* error) {
  const nlohmann::json feed = ParseOutsideJson(text, address);
  Info read;
  if (feed.is_discarded() || !ReadFeed(feed, read)) {
    if (error) *error = "the update feed isn't valid";
    return false;
  }
  if (info) *info = read;
  if (!CompareVersions(read.version, version)) return false;

  std::string reason;
  if (!VerifyChain(id, read, updateKey, &reason)) {
    Log("warn ", "Update %s not offered: %s", read.version.c_str(), reason.c_str());
    if (error) *error = reason;
    return false;
  }
  return true;
}

}  // namespace qs::update
