// The list of staged files and its check: the unpack records each file's size and digest, and an
// apply copies nothing until the staged tree matches it and is on the disk. A power cut can leave
// a renamed or a new file empty (a rename orders no data), so a staged tree is only trusted whole.
#include "launcher/Update.h"

#include "app/core/Files.h"
#include "app/core/Log.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

namespace qs::update {
namespace {

namespace fs = std::filesystem;

// Writes, reads and enforces the record of what an unpack put into the staged folder. The check
// walks the tree on disk, compares each file with its entry by size and digest, syncs it, and then
// looks for entries the walk never met, so both extra and missing files fail. Paths in the list
// are relative to the staged folder with forward slashes, and the check maps the walked names onto
// that form. The first failure ends the check with its reason.
bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// A read-only descriptor is enough for fsync. Folders are opened with O_DIRECTORY in flags, files
// with 0.
bool SyncPath(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The listed files by path; false when the list is missing or damaged.
bool ReadStagedList(const fs::path& gameFolder, std::map<std::string, StagedFile>& files) {
  const nlohmann::json list = ReadFile(StagedListPath(gameFolder));
  // On JSON that isn't an object find returns end(), so a list of the wrong shape falls out here
  // as damaged.
  const auto entries = list.find("files");
  if (entries == list.end() || !entries->is_array()) return false;
  for (const nlohmann::json& entry : *entries) {
    // The types are tested before any get, which would throw on a mismatch, and is_object comes
    // first because value() throws on anything else. A missing key yields null and fails its test;
    // a negative or fractional size fails too.
    if (!entry.is_object() || !entry.value("path", nlohmann::json()).is_string() ||
        !entry.value("size", nlohmann::json()).is_number_unsigned() ||
        !entry.value("sha512", nlohmann::json()).is_string())
      return false;
    StagedFile file{entry["path"].get<std::string>(), entry["size"].get<std::uint64_t>(),
                    entry["sha512"].get<std::string>()};
    files[file.path] = file;
  }
  return true;
}

}  // namespace

fs::path StagedListPath(const fs::path& gameFolder) { return gameFolder / "update" / "staged.json"; }

// The key names must stay those ReadStagedList asks for, or each later check calls the list
// damaged.
bool WriteStagedList(const fs::path& gameFolder, const std::vector<StagedFile>& files) {
  nlohmann::json entries = nlohmann::json::array();
  for (const StagedFile& file : files)
    entries.push_back({{"path", file.path}, {"size", file.size}, {"sha512", file.sha512}});
  return WriteFileAtomic(StagedListPath(gameFolder), nlohmann::json{{"files", std::move(entries)}});
}

// The outputs mean something only when this returns true: a read that fails midway still leaves
// the size and digest of the part read.
bool HashFile(const fs::path& path, std::uint64_t& size, std::string& sha512) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || sodium_init() < 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  crypto_hash_sha512_state hash;
  crypto_hash_sha512_init(&hash);
  size = 0;
  std::vector<std::uint8_t> piece(256 * 1024);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    crypto_hash_sha512_update(&hash, piece.data(), static_cast<unsigned long long>(n));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // 64 bytes of digest become 88 characters of base64. The check compares this text, so the list
  // must be written with the same encoder.
  std::vector<std::uint8_t> digest(crypto_hash_sha512_BYTES);
  crypto_hash_sha512_final(&hash, digest.data());
  sha512 = EncodeBase64(digest);
  return ok;
}

bool CheckStagedFiles(const fs::path& gameFolder, const fs::path& stagedRoot, std::string* why) {
  std::map<std::string, StagedFile> listed;
  if (!ReadStagedList(gameFolder, listed)) return Fail(why, "the list of staged files is missing or damaged");
  const fs::path staged = gameFolder / "update" / "staged";
  // The root may be a folder inside "staged", while the list counts from "staged" itself. With the
  // root at staged/game the prefix is "game/", and a walked "bin/a" is looked up as "game/bin/a".
  const std::string prefix = stagedRoot == staged ? "" : stagedRoot.lexically_relative(staged).generic_string() + "/";
  std::set<std::string> present;
  std::error_code ec;
  fs::recursive_directory_iterator it(stagedRoot, fs::directory_options::none, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // The link's own status is taken, not its target's, so a symbolic link is neither a folder nor
    // a regular file and can't pass as what it points to.
    const auto state = it->symlink_status(ec);
    if (ec) break;
    const std::string name = it->path().lexically_relative(stagedRoot).generic_string();
    if (fs::is_directory(state)) {
      // Syncing the folder puts the names in it on the disk; syncing a file covers only that
      // file's contents.
      if (!SyncPath(it->path(), O_DIRECTORY)) return Fail(why, name + " can't be written out to the disk");
      continue;
    }
    const auto entry = listed.find(prefix + name);
    if (entry == listed.end()) return Fail(why, name + " isn't one of the update's files");
    std::uint64_t size = 0;
    std::string digest;
    if (!fs::is_regular_file(state) || !HashFile(it->path(), size, digest)) return Fail(why, name + " can't be read");
    // The size goes first because it gives the more telling message, for instance for a file left
    // empty: 0 bytes of 5000.
    if (size != entry->second.size)
      return Fail(why, name + " holds " + std::to_string(size) + " bytes of " + std::to_string(entry->second.size));
    if (digest != entry->second.sha512) return Fail(why, name + " differs from the update's");
    if (!SyncPath(it->path(), 0)) return Fail(why, name + " can't be written out to the disk");
    present.insert(entry->first);
  }
  // This must come before the search for missing files, since a walk that broke off would make
  // unvisited files look missing.
  if (ec) return Fail(why, "the staged files can't be read (" + ec.message() + ")");
  // The walk visits what is inside the root but not the root itself.
  if (!SyncPath(stagedRoot, O_DIRECTORY)) return Fail(why, "the staged folder can't be written out to the disk");
  // Entries outside the prefix belong to other parts of the staged tree and are passed over. An
  // empty prefix matches each path.
  for (const auto& [path, file] : listed)
    if (path.compare(0, prefix.size(), prefix) == 0 && !present.count(path))
      return Fail(why, path.substr(prefix.size()) + " is missing");
  return true;
}

}  // namespace qs::update
