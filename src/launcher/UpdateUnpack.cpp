// Unpacking the downloaded archive with libarchive, in process. Only regular files and folders are
// made, each named by a plain relative path, so nothing an archive says can land outside "staged".
#include "launcher/Update.h"

#include "app/core/Log.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qs::update {
namespace {

// The entry's name as a relative path inside the folder, or empty with the reason set.
std::filesystem::path SafeRelativePath(const char* name, const char** reason) {
  if (!name || !*name) {
    *reason = "it has no name";
    return {};
  }
  const std::string text = name;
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
  std::filesystem::path relative;
  std::size_t start = 0;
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
  if (relative.empty()) *reason = "its name names no file";
  return relative;
}

bool WriteEntryData(struct archive* reader, const std::filesystem::path& target) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int result = archive_read_data_block(reader, &block, &size, &offset);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK || !ok) {
      ok = false;
      break;
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      ok = false;
      break;
    }
    const auto* bytes = static_cast<const char*>(block);
    while (size > 0) {
      const ssize_t written = ::write(fd, bytes, size);
      if (written <= 0) {
        ok = false;
        break;
      }
      bytes += written;
      size -= static_cast<size_t>(written);
    }
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

bool UnpackArchive(const std::filesystem::path& archivePath, const std::filesystem::path& folder) {
  struct archive* reader = archive_read_new();
  archive_read_support_format_all(reader);
  archive_read_support_filter_all(reader);
  if (archive_read_open_filename(reader, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Log("error", "Update: can't read %s: %s", Utf8Path(archivePath).c_str(), archive_error_string(reader));
    archive_read_free(reader);
    return false;
  }
  bool ok = true;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int result = archive_read_next_header(reader, &entry);
    if (result == ARCHIVE_EOF) break;
    if (result != ARCHIVE_OK) {
      Log("error", "Update: can't read %s: %s", Utf8Path(archivePath).c_str(), archive_error_string(reader));
      ok = false;
      break;
    }
    const char* name = archive_entry_pathname(entry);
    const char* reason = nullptr;
    const std::filesystem::path relative = SafeRelativePath(name, &reason);
    const auto type = archive_entry_filetype(entry);
    if (!reason && (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)))
      reason = "it is neither a file nor a folder";
    if (reason) {
      Log("error", "Update: the archive's entry \"%s\" is refused: %s", name ? name : "", reason);
      ok = false;
      break;
    }
    const std::filesystem::path target = folder / relative;
    std::error_code ec;
    if (type == AE_IFDIR) {
      std::filesystem::create_directories(target, ec);
    } else {
      std::filesystem::create_directories(target.parent_path(), ec);
      if (!ec && !WriteEntryData(reader, target)) ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
      Log("error", "Update: can't unpack \"%s\" into %s", name, Utf8Path(folder).c_str());
      ok = false;
      break;
    }
  }
  archive_read_free(reader);
  return ok;
}

}  // namespace qs::update
