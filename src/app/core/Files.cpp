/*
 * Turns a game title into a folder on disk, reads files from outside under a size limit, and
 * replaces saved files whole. Reading runs from a descriptor checked after opening, through a
 * bounded loop, to the JSON parser. Writing runs from the dumped value into a synced temporary
 * beside the target, then a rename over it. The delete helper falls back on that same write path.
 */
#include "app/core/Files.h"

#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "platform/Folders.h"
#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qs {
namespace fs = std::filesystem;

namespace {

// Each failed try is followed by a wait, so a rename or delete that keeps failing holds the
// calling thread for at least 20 x 10 = 200 ms.
constexpr int kAttempts = 20;
constexpr auto kRetryWait = std::chrono::milliseconds(10);

// Looks at the path itself without following a link, so a dangling link counts as present. A
// status that can't be read at all (type none) counts as missing.
bool IsMissing(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return status.type() == fs::file_type::not_found || status.type() == fs::file_type::none;
}

// A rename moves the folder in one step but fails across file systems, so a recursive copy is the
// second try. After a copy the old folder stays where it is.
void MoveOldFolder(const fs::path& old, const fs::path& target) {
  std::error_code ec;
  // The rename needs the target's parent to exist. The error is not looked at here, because the
  // rename then fails and leads on to the copy.
  fs::create_directories(target.parent_path(), ec);
  fs::rename(old, target, ec);
  if (!ec) {
    Log("info ", "Moved the saves from %s to %s", old.c_str(), target.c_str());
    return;
  }
  std::error_code copyEc;
  fs::copy(old, target, fs::copy_options::recursive, copyEc);
  if (copyEc) {
    Log("warn ", "Could not move %s to %s: %s", old.c_str(), target.c_str(), copyEc.message().c_str());
    return;
  }
  Log("info ", "Moved the saves from %s to %s", old.c_str(), target.c_str());
}

// Writes all bytes to a new file and syncs it; false with errno set on any failure.
bool WriteAndSync(const fs::path& path, const std::string& bytes, bool& opened) {
  // Tells the caller whether the temporary was opened, and so whether a partial file has to be
  // removed.
  opened = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  opened = true;
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    // A signal came before any byte was written, so the same write is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so a full disk is reported for it. The value is saved
      // first because close may overwrite errno.
      int saved = n < 0 ? errno : ENOSPC;
      ::close(fd);
      errno = saved;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // EINVAL means the file doesn't support syncing, which is no reason to fail the write.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  // close can still report a delayed write error, so its result counts too.
  return ::close(fd) == 0;
}

// Syncs the folder entry, without which a finished rename could be lost in a power cut. Failures
// are ignored: the new file is already in place. A bare file name has an empty parent path, hence
// ".".
void SyncFolder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string UserFolderName(const std::string& title) {
  std::string name;
  name.reserve(title.size());
  for (unsigned char c : title) {
    // Judged byte by byte, so one UTF-8 letter may give several underscores: "Café" becomes
    // "Caf__".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '-' || c == '_';
    name += keep ? static_cast<char>(c) : '_';
  }
  // A file name holds at most 255 bytes; the cut leaves room for what the game puts beside it.
  if (name.size() > kMaxUserFolderName) name.resize(kMaxUserFolderName);
  return name.empty() ? "Game" : name;
}

fs::path UserFolder(const std::string& title) {
  const std::string name = UserFolderName(title);
  std::error_code ec;
  // An empty QS_USER_DIR counts as unset. With it set, no older folder is looked for.
  if (auto dir = platform::GetEnv("QS_USER_DIR"); dir && !dir->empty()) {
    fs::path target = fs::path(*dir) / name;
    fs::create_directories(target, ec);
    if (ec) Log("warn ", "Could not create the user folder %s: %s", target.c_str(), ec.message().c_str());
    return target;
  }
  fs::path base = platform::AppDataFolder();
  if (base.empty()) base = platform::TempFolder();
  fs::path target = base / "Emberwell" / name;
  fs::path old = base / "Quillstone" / name;
  // Must come before the target is created: once the target exists, the old folder is no longer
  // moved.
  if (IsMissing(target) && fs::is_directory(old, ec)) MoveOldFolder(old, target);
  fs::create_directories(target, ec);
  if (ec) Log("warn ", "Could not create the user folder %s: %s", target.c_str(), ec.message().c_str());
  return target;
}

namespace {

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

// What a file that isn't regular is, in the player's words; empty for a regular file.
const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
}

// The kind is tested before the size, since the size of a FIFO or device says nothing about what
// it would deliver. A file of exactly the limit passes: with 16 MiB, 16777216 bytes are accepted
// and one more gives "it is larger than 16 MB".
bool CheckStat(const struct stat& state, std::uint64_t limit, std::string* why) {
  if (const char* kind = KindOf(state.st_mode); *kind) return SetWhy(why, kind), false;
  if (static_cast<std::uint64_t>(state.st_size) > limit) {
    char text[96];
    std::snprintf(text, sizeof text, "it is larger than %llu MB", static_cast<unsigned long long>(limit / kMiB));
    return SetWhy(why, text), false;
  }
  return true;
}

// Reads into any byte container; the fd is opened non-blocking and checked before the first read.
template <typename Bytes>
bool ReadBounded(const fs::path& path, std::uint64_t limit, Bytes& out, std::string* why) {
  out.clear();
  const int fd = OpenOutsideFile(path, limit, why);
  if (fd < 0) return false;
  struct stat state {};
  bool ok = ::fstat(fd, &state) == 0;
  if (!ok) SetWhy(why, platform::ErrorText(errno));
  if (ok) {
    // The size the file reports in one piece; a file that grows meanwhile is read on in small
    // pieces up to the limit, never by a guess of its size.
    out.resize(static_cast<size_t>(state.st_size));
    size_t have = 0;
    char probe[4096];
    // First fills out in place, then reads through probe to find the end or any growth. A
    // 10000-byte file is read into out, then a probe read returns 0 and ends the loop. Appending
    // from probe grows out and have by the same amount, so the loop never returns to in-place
    // reading.
    for (;;) {
      const bool inPlace = have < out.size();
      const size_t room = inPlace ? out.size() - have : static_cast<size_t>(std::min<std::uint64_t>(sizeof probe, limit - have));
      if (room == 0) break;  // grown to its limit: read no further
      char* into = inPlace ? reinterpret_cast<char*>(out.data()) + have : probe;
      const ssize_t n = ::read(fd, into, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        SetWhy(why, platform::ErrorText(errno));
        ok = false;
        break;
      }
      if (n == 0) break;
      if (!inPlace) out.insert(out.end(), probe, probe + n);
      have += static_cast<size_t>(n);
    }
    // A file that shrank meanwhile ends early; this cuts off the zero bytes that were never
    // filled.
    out.resize(have);
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

int OpenOutsideFile(const fs::path& path, std::uint64_t limit, std::string* why) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the process's controlling one. Both matter because the kind is known only after
  // opening.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return SetWhy(why, platform::ErrorText(errno)), -1;
  struct stat state {};
  if (::fstat(fd, &state) != 0) {
    SetWhy(why, platform::ErrorText(errno));
    ::close(fd);
    return -1;
  }
  if (!CheckStat(state, limit, why)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool CheckOutsideFile(const fs::path& path, std::uint64_t limit, std::string* why) {
  struct stat state {};
  // Follows links and opens nothing. The answer holds only for this moment, so the reading
  // functions check again on their own descriptor.
  if (::stat(path.c_str(), &state) != 0) return SetWhy(why, platform::ErrorText(errno)), false;
  return CheckStat(state, limit, why);
}

bool ReadOutsideFile(const fs::path& path, std::uint64_t limit, std::string& out, std::string* why) {
  return ReadBounded(path, limit, out, why);
}

bool ReadOutsideFile(const fs::path& path, std::uint64_t limit, std::vector<std::uint8_t>& out, std::string* why) {
  return ReadBounded(path, limit, out, why);
}

nlohmann::json ReadFile(const fs::path& path) {
  std::string text, why;
  if (!ReadOutsideFile(path, kTextFileLimit, text, &why)) {
    // A missing file is an ordinary case and stays quiet; other read failures are logged.
    if (!IsMissing(path)) Log("warn ", "Could not read %s: %s", path.c_str(), why.c_str());
    return nlohmann::json::object();
  }
  nlohmann::json value = ParseOutsideJson(text, path.string());
  // Any value that parses is returned as it is, an array or a number too, so callers can't count
  // on an object.
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

nlohmann::json ReadFileKeepingDamaged(const fs::path& path) {
  std::string text, why;
  if (IsMissing(path)) return nlohmann::json::object();
  // A file that can't be read is not renamed, as nothing shows that its contents are damaged.
  if (!ReadOutsideFile(path, kTextFileLimit, text, &why)) {
    Log("warn ", "Could not read %s: %s", path.c_str(), why.c_str());
    return nlohmann::json::object();
  }
  nlohmann::json value = ParseOutsideJson(text, path.string());
  if (!value.is_discarded()) return value;
  fs::path broken = path;
  broken += ".broken";
  std::error_code ec;
  // If the rename fails, the damaged file stays under its own name and the caller still gets an
  // empty object.
  fs::rename(path, broken, ec);
  if (ec) Log("warn ", "%s is damaged and can't be kept as %s: %s", path.c_str(), broken.c_str(), ec.message().c_str());
  else Log("warn ", "%s is damaged; kept as %s", path.c_str(), broken.c_str());
  return nlohmann::json::object();
}

bool WriteBytesAtomic(const fs::path& path, const std::string& bytes) {
  // The temporary sits in the target's folder so that the rename stays on one file system and
  // replaces the target in one step. Its name is fixed, so two writers of one path would share it.
  fs::path temp = path;
  temp += ".tmp";
  bool opened = false;
  if (!WriteAndSync(temp, bytes, opened)) {
    if (!opened) {
      Log("warn ", "Could not write %s", path.c_str());
    } else {
      Log("warn ", "Could not write %s: %s", path.c_str(), platform::ErrorText(errno).c_str());
      std::error_code ec;
      fs::remove(temp, ec);  // a partial file is worth nothing; the old target stays as it was
    }
    return false;
  }
  int lastError = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (std::rename(temp.c_str(), path.c_str()) == 0) {
      SyncFolder(path.parent_path());
      return true;
    }
    // Saved at once, because the sleep may change errno before the failure is logged.
    lastError = errno;
    std::this_thread::sleep_for(kRetryWait);
  }
  Log("warn ", "Could not replace %s: %s", path.c_str(), platform::ErrorText(lastError).c_str());
  return false;  // the new bytes stay in the temporary: nothing written is lost
}

bool WriteFileAtomic(const fs::path& path, const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD instead of making dump
  // throw. Other non-ASCII text is written as plain UTF-8.
  return WriteBytesAtomic(path, value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace));
}

bool WriteFileAtomic(const fs::path& path, const nlohmann::ordered_json& value) {
  return WriteBytesAtomic(path,
                          value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace));
}

bool DeleteOrEmptyFile(const fs::path& path) {
  std::error_code ec;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Tested first because remove returns false both for an absent file and for a failure.
    if (IsMissing(path)) return true;
    if (fs::remove(path, ec)) return true;
    std::this_thread::sleep_for(kRetryWait);
  }
  Log("warn ", "Could not delete %s (%s); emptying it instead", path.c_str(), ec.message().c_str());
  // The fallback needs only a rename over the path, and ReadFile gives the same empty object for
  // "{}" as for a missing file.
  return WriteFileAtomic(path, nlohmann::json::object());
}

}  // namespace qs
