// Downloading an offered update: the archive streamed to "update/update.zip" and through SHA-512,
// held to the signed size and digest, unpacked into "update/staged", its executable checked; then
// the hand-over to the staged executable.
#include "launcher/Update.h"

#include "app/core/Log.h"
#include "platform/Process.h"

#include <sodium.h>

#include <cstdio>

namespace qs::update {
namespace {

namespace fs = std::filesystem;

// Without a signed size the download still stops somewhere: no update is this big.
constexpr std::uint64_t kUnsizedLimit = 4ull * 1024 * 1024 * 1024;

// Returns false, so a failing step can report and leave in one statement; a null error drops the
// text.
bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// The one folder an archive wraps the game in, else the "staged" folder itself.
fs::path StagedRootOf(const fs::path& staged) {
  std::error_code ec;
  fs::path only;
  int count = 0;
  for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
    only = it->path();
    ++count;
  }
  // One folder alone, say "staged/Game", is the root; that folder beside a readme makes "staged"
  // the root. symlink_status keeps a link to a folder from counting as one. IsStagedRootOf in the
  // apply accepts just these two shapes, so a deeper root would be turned down there.
  if (count == 1 && fs::is_directory(fs::symlink_status(only, ec))) return only;
  return staged;
}

}  // namespace

std::string Utf8Path(const fs::path& path) { return path.string(); }

std::string CheckSigner(const fs::path&) { return {}; }

// Blocks until the update is staged or has failed; the progress callback and the cancel flag are
// used from the sink, on the calling thread. The stagedRoot argument is set only on success and is
// what Handover needs next.
bool Download(const std::string& updateFeed, const Info& info, const fs::path& gameFolder, const fs::path& exePath,
              fs::path& stagedRoot, const ProgressFn& progress, const std::atomic<bool>& cancel, std::string* error) {
  const fs::path work = gameFolder / "update";
  const fs::path staged = work / "staged";
  std::error_code ec;
  // Clears whatever an earlier run left under "update", the apply's marker and log included. Its
  // own error is dropped: whether the folder can be used is decided by create_directories below.
  fs::remove_all(work, ec);
  ec.clear();
  fs::create_directories(staged, ec);
  if (ec) return Fail(error, "can't write to the game's folder (" + ec.message() + ")");

  const fs::path zip = work / "update.zip";
  std::FILE* file = std::fopen(zip.c_str(), "wb");
  if (!file) return Fail(error, "can't write to the game's folder");

  crypto_hash_sha512_state hash;
  // sodium_init answers 0 the first time and 1 when the library is already set up; only a negative
  // answer is a failure.
  const bool hashing = sodium_init() >= 0 && crypto_hash_sha512_init(&hash) == 0;
  const std::uint64_t limit = info.size > 0 ? info.size : kUnsizedLimit;
  std::uint64_t received = 0;
  bool writeFailed = false;
  // An overlong body also makes HttpGet fail, as a stopped sink. The flag is tested before the
  // fetch result, so the player reads of a damaged download and not of a cancelled one.
  bool overlong = false;
  auto sink = [&](const std::uint8_t* bytes, std::size_t count, std::uint64_t announced) {
    // Tested before the write, so the file never grows past the limit: with a limit of 1000 and
    // 900 received, a piece of 200 is refused whole.
    if (received + count > limit) {
      overlong = true;
      return false;
    }
    if (std::fwrite(bytes, 1, count, file) != count) {
      writeFailed = true;
      return false;
    }
    if (hashing) crypto_hash_sha512_update(&hash, bytes, count);
    received += count;
    // The server's announced length comes first, then the feed's size; with neither there is no
    // progress to report. The download fills the first 0.9 of the bar, so 50 of 100 MB shows 0.45,
    // and the rest is left for unpacking and checks.
    const std::uint64_t total = announced > 0 ? announced : info.size;
    if (total >= 1 && progress) progress(static_cast<float>(0.9 * static_cast<double>(received) / static_cast<double>(total)));
    return !cancel.load();
  };
  std::string fetchError;
  const bool fetched = HttpGet(JoinUrl(updateFeed, info.url), 30000, sink, &fetchError);
  std::uint8_t digest[crypto_hash_sha512_BYTES] = {};
  if (hashing) crypto_hash_sha512_final(&hash, digest);
  // fclose writes out what stdio still buffers, so a full disk may show only here. The file must
  // be closed before UnpackArchive opens it by its path.
  if (std::fclose(file) != 0) writeFailed = true;

  // The signature covers the size: a body longer or shorter than it is not the signed archive.
  if (overlong || (fetched && info.size > 0 && received != info.size))
    return Fail(error, "the download is damaged (its checksum doesn't match)");
  if (!fetched || writeFailed) return Fail(error, fetchError.empty() ? "the download failed" : fetchError);
  // Compared as base64 text, so the feed must use the same form as EncodeBase64. Nothing is
  // unpacked before this matches.
  if (EncodeBase64(std::vector<std::uint8_t>(digest, digest + sizeof digest)) != info.sha512)
    return Fail(error, "the download is damaged (its checksum doesn't match)");

  std::vector<StagedFile> files;
  std::string why;
  if (!UnpackArchive(zip, staged, &files, &why)) {
    fs::remove_all(work, ec);  // a full disk isn't left full by the half of an update
    return Fail(error, why.empty() ? "couldn't unpack the update" : "couldn't unpack the update (" + why + ")");
  }
  if (progress) progress(0.95f);
  fs::remove(zip, ec);
  // Records what the unpack wrote; ApplyAndRestart checks the staged files before it copies any.
  if (!WriteStagedList(gameFolder, files)) {
    fs::remove_all(work, ec);
    return Fail(error, "can't write to the game's folder");
  }

  const fs::path root = StagedRootOf(staged);
  const fs::path stagedExe = root / exePath.filename();
  const auto state = fs::symlink_status(stagedExe, ec);
  if (ec || !fs::exists(state)) return Fail(error, "the update has no " + Utf8Path(exePath.filename()));
  // Handover starts this file, and ReplaceFile carries its permissions over to the game folder, so
  // the execute bits are needed in both places. A link is left alone, since permissions would
  // change the file it points to.
  if (fs::is_regular_file(state)) fs::permissions(stagedExe, fs::perms(0755), ec);

  const std::string signer = CheckSigner(exePath);
  if (!signer.empty() && CheckSigner(stagedExe) != signer)
    return Fail(error, "the update isn't signed by this game's maker");

  if (progress) progress(1.0f);
  stagedRoot = root;
  return true;
}

// Starts the staged executable and returns at once. The caller then has to end this process: the
// new one waits for this process id, for up to 60 seconds, before it copies.
bool Handover(const fs::path& stagedRoot, const fs::path& gameFolder, const fs::path& exePath, std::string* error) {
  const fs::path stagedExe = stagedRoot / exePath.filename();
  // ApplyPendingUpdate reads these by position: 1 the flag, 2 the staged root, 3 the game folder,
  // 4 the process id, 5 the executable to replace. Change the order only on both sides.
  const std::vector<std::string> args = {stagedExe.string(), "--apply-update", stagedRoot.string(),
                                         gameFolder.string(), std::to_string(platform::ProcessId()),
                                         exePath.string()};
  if (platform::StartProcess(stagedExe, args, stagedRoot) < 0) return Fail(error, "couldn't start the new version");
  Log("info ", "Update: %s will replace this version when it closes", Utf8Path(stagedRoot).c_str());
  return true;
}

}  // namespace qs::update
