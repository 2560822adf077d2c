// Unpacking the downloaded archive with libarchive, in process. Only regular files and folders are
// made, each named once by a plain relative path, so nothing an archive says can land outside
// "staged"; each is synced as it is made, since the apply's marker may soon name it.
#include "launcher/Update.h"

#include "app/core/Log.h"
#include "platform/Process.h"

#include <cerrno>
#include <set>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qs::update {
namespace {

// The entry's name as a relative path inside the folder, or empty with the reason set.
std::filesystem::path SafeRelativePath(const char* name, const char** reason) {
  // Callers must judge by the reason, which stays untouched when the name is accepted.
  if (!name || !*name) {
    *reason = "it has no name";
    return {};
  }
  const std::string text = name;
  // POSIX paths treat a backslash as an ordinary character, so the split on "/" below wouldn't see
  // it as a separator.
  if (text.find('\\') != std::string::npos) {
    *reason = "its name holds a backslash";
    return {};
  }
  if (text.front() == '/') {
    *reason = "its name is an absolute path";
    return {};
  }
  if (text.size() >= 2 && text[1] == ':') {
    *reason = "its name starts with a drive";
    return {};
  }
  // The unsigned type matters: as signed chars, the bytes of UTF-8 letters would be negative and
  // count as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) {
      *reason = "its name holds a control character";
      return {};
    }
  std::filesystem::path relative;
  std::size_t start = 0;
  // The name is rebuilt part by part, dropping empty parts and ".": "./data//a.txt" becomes
  // data/a.txt. Only a whole part of ".." is refused, so "a..b" passes. The <= lets a name ending
  // in "/" finish with one empty part.
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      *reason = "its name climbs out with \"..\"";
      return {};
    }
    if (!part.empty() && part != ".") relative /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Names such as "." or "./" have no parts left and are refused.
  if (relative.empty()) *reason = "its name names no file";
  return relative;
}

// Writes the entry's bytes and syncs them; false with error set to the system's code (0 when the
// archive itself broke off).
bool WriteEntryData(struct archive* reader, const std::filesystem::path& target, int& error) {
  error = 0;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, instead of
  // writing through it.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return false;
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here. The archive's own mode isn't used.
  bool ok = ::fchmod(fd, 0644) == 0;
  if (!ok) error = errno;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int result = archive_read_data_block(reader, &block, &size, &offset);
    if (result == ARCHIVE_EOF) break;
    // A failed fchmod also leaves here, before a byte is written and with its code kept. When the
    // archive is at fault the error stays 0, which tells UnpackArchive to use libarchive's text.
    if (result != ARCHIVE_OK || !ok) {
      ok = false;
      break;
    }
    // Blocks carry their own offset, and a sparse file's may leave gaps. Seeking past a gap makes
    // it read as zeros.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      error = errno;
      ok = false;
      break;
    }
    const auto* bytes = static_cast<const char*>(block);
    while (size > 0) {
      const ssize_t written = ::write(fd, bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // A write of 0 bytes sets no errno, so it is reported as a full disk rather than as no
        // error.
        error = written < 0 ? errno : ENOSPC;
        ok = false;
        break;
      }
      bytes += written;
      size -= static_cast<size_t>(written);
    }
    if (!ok) break;
  }
  if (ok && ::fsync(fd) != 0) {
    error = errno;
    ok = false;
  }
  // The close can fail as well, but an earlier error is the one to report.
  if (::close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  return ok;
}

// A new file's name lives in its folder, so syncing the file alone wouldn't make the name last.
bool SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Makes the folder and its missing parents, each synced into its own parent.
bool MakeFolders(const std::filesystem::path& root, const std::filesystem::path& relative, int& error) {
  std::filesystem::path at = root;
  // The root must already exist, since only the parts below it are made. An empty relative path,
  // the parent of a file at the top level, makes nothing and succeeds.
  for (const auto& part : relative) {
    const std::filesystem::path next = at / part;
    if (::mkdir(next.c_str(), 0755) == 0) {
      SyncFolder(at);
    } else if (errno != EEXIST) {
      error = errno;
      return false;
    }
    at = next;
  }
  return true;
}

// Everything a failed unpack made goes, so a full disk isn't left full.
void RemovePartialTree(const std::filesystem::path& folder) {
  std::error_code ec;
  // The folder itself goes too, with anything that was in it before the unpack, so callers must
  // hand over a folder used for nothing else.
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

// Takes the entries in archive order: check the name and kind, make the folders, write and sync
// the file, then record it. One bad entry fails the whole archive, which removes the folder and
// empties the list, so the list is never left half filled.
bool UnpackArchive(const std::filesystem::path& archivePath, const std::filesystem::path& folder,
                   std::vector<StagedFile>* files, std::string* why) {
  if (files) files->clear();
  struct archive* reader = archive_read_new();
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  // A failure to open returns before the folder is touched, so there is nothing to remove.
  if (archive_read_open_filename(reader, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Log("error", "Update: can't read %s: %s", Utf8Path(archivePath).c_str(), archive_error_string(reader));
    if (why) *why = archive_error_string(reader) ? archive_error_string(reader) : "the archive can't be read";
    archive_read_free(reader);
    return false;
  }
  bool ok = true;
  // Holds the cleaned paths, so "./a" and "a" count as one name. Only files are entered; a folder
  // may be listed again.
  std::set<std::filesystem::path> seen;
  std::string reasonText;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int result = archive_read_next_header(reader, &entry);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK) {
      Log("error", "Update: can't read %s: %s", Utf8Path(archivePath).c_str(), archive_error_string(reader));
      reasonText = archive_error_string(reader) ? archive_error_string(reader) : "the archive is damaged";
      ok = false;
      break;
    }
    const char* name = archive_entry_pathname(entry);
    const char* reason = nullptr;
    const std::filesystem::path relative = SafeRelativePath(name, &reason);
    const auto type = archive_entry_filetype(entry);
    // A hard link is asked for separately because its entry may carry the type of a regular file.
    if (!reason && (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)))
      reason = "it is neither a file nor a folder";
    // A second entry of one name would silently win over the first, whichever the signer meant.
    if (!reason && type == AE_IFREG && !seen.insert(relative).second) reason = "its name appears twice";
    if (reason) {
      std::string shown = name ? name : "";
      // The name comes from the archive, so control characters are masked before it reaches the
      // log.
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      Log("error", "Update: the archive's entry \"%s\" is refused: %s", shown.c_str(), reason);
      ok = false;
      break;
    }
    const std::filesystem::path target = folder / relative;
    int error = 0;
    // The parents are made even when the archive lists no entry for them. The && keeps a failed
    // folder from being followed by a write.
    bool made = type == AE_IFDIR ? MakeFolders(folder, relative, error)
                                 : MakeFolders(folder, relative.parent_path(), error) &&
                                       WriteEntryData(reader, target, error);
    if (made && type == AE_IFREG) {
      made = SyncFolder(target.parent_path());
      StagedFile listed{relative.generic_string(), 0, {}};
      // The digest is taken from the file on disk after writing, so the list describes what was
      // really staged.
      if (made && files && !HashFile(target, listed.size, listed.sha512)) made = false;
      if (made && files) files->push_back(std::move(listed));
    }
    if (!made) {
      const char* archiveText = archive_error_string(reader);
      // A system error code comes first, then libarchive's message, then a fixed text. It is
      // copied into a string because libarchive's text belongs to the reader, which is freed
      // before the reason is handed out.
      reasonText = error ? platform::ErrorText(error) : archiveText ? archiveText : "the archive broke off";
      Log("error", "Update: can't unpack \"%s\" into %s: %s", relative.c_str(), Utf8Path(folder).c_str(),
          reasonText.c_str());
      ok = false;
      break;
    }
  }
  archive_read_free(reader);
  if (!ok) {
    RemovePartialTree(folder);
    if (files) files->clear();
    if (why) *why = reasonText;
  }
  return ok;
}

}  // namespace qs::update
