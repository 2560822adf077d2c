// Zip archives for the updater's tests, written with libarchive: files, folders and the entries a
// hostile archive holds (names that climb out, absolute names, links).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qs::test {

struct ArchiveEntry {
  enum Kind { File, Folder, Symlink } kind = File;
  std::string name;
  std::string content;  // a file's bytes, or a link's target
};

// Writes the entries as a zip archive; false when libarchive refused.
bool WriteZip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

}  // namespace qs::test

namespace qs::test {

// Lists every file under "<game>/update/staged" as an unpack would have (sizes and digests), for a
// test that stages an update by hand; false when the list can't be written.
bool ListStagedFiles(const std::filesystem::path& gameFolder);

}  // namespace qs::test
