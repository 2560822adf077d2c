/*
 * Builds what an updater test needs on disk. WriteZip packs entries into a zip with their names
 * and link targets unaltered, and stops at the first failure. ListStagedFiles hashes the files
 * already in the staged folder and hands their list to the updater's own writer, so it must run
 * after they are in place.
 */
#include "launcher/UpdateArchive.h"

#include "launcher/Update.h"

#include <archive.h>
#include <archive_entry.h>

namespace qs::test {

bool WriteZip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  struct archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  bool ok = archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK;
  for (const ArchiveEntry& e : entries) {
    if (!ok) break;
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == ArchiveEntry::Folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == ArchiveEntry::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0777);
      // The size has to be set before the header is written, and must match the bytes that follow.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    if (ok && e.kind == ArchiveEntry::File && !e.content.empty())
      ok = archive_write_data(writer, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so a failure here spoils an archive whose entries
  // all went well.
  if (archive_write_close(writer) != ARCHIVE_OK) ok = false;
  archive_write_free(writer);
  return ok;
}

}  // namespace qs::test

namespace qs::test {

bool ListStagedFiles(const std::filesystem::path& gameFolder) {
  const std::filesystem::path staged = gameFolder / "update" / "staged";
  std::vector<update::StagedFile> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(staged)) {
    if (!entry.is_regular_file()) continue;
    // Names are relative to the staged folder, with forward slashes.
    update::StagedFile file{entry.path().lexically_relative(staged).generic_string(), 0, {}};
    if (!update::HashFile(entry.path(), file.size, file.sha512)) return false;
    files.push_back(std::move(file));
  }
  return update::WriteStagedList(gameFolder, files);
}

}  // namespace qs::test
