// The per-game user data folder and the small file helpers every saved file goes through.
// The helpers keep no state and take no lock: callers writing one file from two threads serialise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qs {

// The longest user folder name: a file name's 255 bytes less room for a suffix.
inline constexpr std::size_t kMaxUserFolderName = 200;

// The folder name made from a title: bytes other than ASCII letters, digits, ' ', '-' and '_'
// become '_', cut to kMaxUserFolderName bytes; "Game" when nothing is left.
std::string UserFolderName(const std::string& title);

// The game's user data folder (QS_USER_DIR/<name>, else <app data>/Emberwell/<name>), created on
// return; moves an older "Quillstone" folder of the same game there once, logging the move.
std::filesystem::path UserFolder(const std::string& title);

// The file's JSON value; an empty object when the file can't be opened, doesn't parse, or nests
// too deep (ParseOutsideJson, which logs the path).
nlohmann::json ReadFile(const std::filesystem::path& path);

// The file's JSON value (an empty object when it is missing); a file that is there and damaged (no
// JSON, or nested too deep) is kept beside as
// "<path>.broken" (replacing an older one) with the one warning "%s is damaged; kept as %s", so
// the next write doesn't silently replace what it held.
nlohmann::json ReadFileKeepingDamaged(const std::filesystem::path& path);

// Writes the value (2-blank indent) to "<path>.tmp", syncs it, then renames it over path (20
// attempts, 10 ms apart). False, with "Could not write %s" or "Could not replace %s: %s" logged,
// when the file does not now hold the value; the old file is then untouched.
bool WriteFileAtomic(const std::filesystem::path& path, const nlohmann::json& value);
// The same for a value whose object keys keep their insertion order (written in that order).
bool WriteFileAtomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The most a file of each kind the player reads from outside may hold; a larger one is refused
// rather than read into memory.
inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kLevelFileLimit = 2048 * kMiB;   // a glTF level, a cell, a level's buffer
inline constexpr std::uint64_t kImageFileLimit = 512 * kMiB;    // an image, a decal, a sprite sheet
inline constexpr std::uint64_t kCacheFileLimit = 4096 * kMiB;   // a texture cache
inline constexpr std::uint64_t kReplayFileLimit = 256 * kMiB;
inline constexpr std::uint64_t kScriptFileLimit = 16 * kMiB;
inline constexpr std::uint64_t kFontFileLimit = 64 * kMiB;
inline constexpr std::uint64_t kTextFileLimit = 16 * kMiB;      // settings, saves, game.json, strings

// True when path names a regular file (after links) of at most limit bytes; else false with why set
// to what it is ("it is a FIFO", "it is a device", "it is a folder", "it is larger than %llu MB",
// the system's message). Never blocks on a FIFO or a device.
bool CheckOutsideFile(const std::filesystem::path& path, std::uint64_t limit, std::string* why = nullptr);

// A descriptor open for reading when the file passes CheckOutsideFile, checked on the opened
// descriptor so a file swapped for a FIFO after a check can't block; -1 with why set otherwise. The
// caller closes it and reads no further than limit.
int OpenOutsideFile(const std::filesystem::path& path, std::uint64_t limit, std::string* why = nullptr);

// The whole file when it passes CheckOutsideFile; opened without blocking and read no further than
// limit bytes, whatever the file does meanwhile. False with out emptied and why set otherwise.
bool ReadOutsideFile(const std::filesystem::path& path, std::uint64_t limit, std::string& out,
                     std::string* why = nullptr);
bool ReadOutsideFile(const std::filesystem::path& path, std::uint64_t limit, std::vector<std::uint8_t>& out,
                     std::string* why = nullptr);

// The same for raw bytes (a report, a screenshot, a replay): the bytes synced under "<path>.tmp",
// then renamed over path; false with the failure logged as WriteFileAtomic logs it.
bool WriteBytesAtomic(const std::filesystem::path& path, const std::string& bytes);

// Removes the file (20 attempts); when it stays, logs and empties it to "{}" instead.
// True when the file is gone, was never there, or was emptied.
bool DeleteOrEmptyFile(const std::filesystem::path& path);

}  // namespace qs
