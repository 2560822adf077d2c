// The per-game user data folder and the small file helpers every saved file goes through.
// The helpers keep no state and take no lock: callers writing one file from two threads serialise.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qs {

// The folder name made from a title: bytes other than ASCII letters, digits, ' ', '-' and '_'
// become '_'; "Game" when nothing is left.
std::string UserFolderName(const std::string& title);

// The game's user data folder (QS_USER_DIR/<name>, else <app data>/Emberwell/<name>), created on
// return; moves an older "Quillstone" folder of the same game there once, logging the move.
std::filesystem::path UserFolder(const std::string& title);

// The file's JSON value; an empty object when the file can't be opened, doesn't parse, or nests
// too deep (ParseOutsideJson, which logs the path).
nlohmann::json ReadFile(const std::filesystem::path& path);

// Writes the value (2-blank indent) to "<path>.tmp", syncs it, then renames it over path (20
// attempts, 10 ms apart). False, with "Could not write %s" or "Could not replace %s: %s" logged,
// when the file does not now hold the value; the old file is then untouched.
bool WriteFileAtomic(const std::filesystem::path& path, const nlohmann::json& value);
// The same for a value whose object keys keep their insertion order (written in that order).
bool WriteFileAtomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Removes the file (20 attempts); when it stays, logs and empties it to "{}" instead.
// True when the file is gone, was never there, or was emptied.
bool DeleteOrEmptyFile(const std::filesystem::path& path);

}  // namespace qs
