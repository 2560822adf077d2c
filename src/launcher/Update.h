// The self-updater: the signed update feed, the download held to its signed digest and size, the
// unpacking into "update/staged", and the hand-over in which the new executable copies itself over
// the game folder. Everything here is safe to call from any thread unless it says otherwise.
//
// How an update runs: the launcher asks Check; when it offers an update and the player accepts,
// Download fetches and stages it and Handover starts the staged executable with "--apply-update",
// after which the running game quits. The new process's main runs ApplyPendingUpdate first: it waits
// for the old process, copies the staged files in under a marker, and restarts the game with
// "--finish-update", which removes the "update" folder on a background thread that main waits for
// before any window opens. A start that finds the marker (the apply was killed or the power went)
// copies again before anything else, so a game is never left half old and half new.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qs::update {

// One change of the maker's key: the new key and its signature by the key before it (base64).
struct KeyChange {
  std::string key;
  std::string sig;
};

// The update feed's values (texts empty and size 0 when absent).
struct Info {
  std::string version;
  std::string url;
  std::string sha512;
  std::string page;
  std::string notes;
  std::string sig;
  std::vector<KeyChange> key_chain;
  std::uint64_t size = 0;
};

// Receives the body piece by piece with the length the server announced (0 when none); answers
// whether to carry on.
using BodySink = std::function<bool(const std::uint8_t* bytes, std::size_t count, std::uint64_t total)>;
// Receives the download's progress, 0 to 1.
using ProgressFn = std::function<void(float progress)>;

// ---- feed and check ----

// One GET over http or https (redirects followed, at most 5, never from https to http), the body
// handed to the sink in 64 KiB pieces once the status is known to be 200. The time-out bounds the
// connect and any stall of the transfer, not its length. False with the error text set otherwise.
bool HttpGet(const std::string& url, int timeoutMs, const BodySink& sink, std::string* error);

// The name unchanged when it holds "://", else base + "/" (unless base is empty or ends in "/") + name.
std::string JoinUrl(const std::string& base, const std::string& name);

// The dotted numbers of a version text ("2.0-beta" gives 2, 0; "" gives none).
std::vector<std::int64_t> ParseVersion(const std::string& text);
// True when version a is newer than version b (missing numbers count as 0).
bool CompareVersions(const std::string& a, const std::string& b);

// Fetches "<feed>/<id>.json" (at most 1 MiB) and answers whether it offers a newer version signed
// by the maker's key. The record gets the feed's values whenever the feed was valid; the error text
// the reason of a failure; a refused signature is also logged as "Update %s not offered: %s".
bool Check(const std::string& updateFeed, const std::string& id, const std::string& version,
           const std::string& updateKey, Info* info, int timeoutMs, std::string* error);
// What Check does with the fetched feed text (address names it in messages).
bool CheckFeed(const std::string& text, const std::string& address, const std::string& id, const std::string& version,
               const std::string& updateKey, Info* info, std::string* error);

// ---- signed texts ----

// Standard base64 with "=" padding.
std::string EncodeBase64(const std::vector<std::uint8_t>& bytes);
// False (and the list emptied) for characters outside the alphabet, letters after "=" or more than
// two "="; padding is optional.
bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>& bytes);

// The text the feed's "sig" signs.
std::string SignedText(const std::string& id, const Info& info);
// The text a key change's "sig" signs.
std::string KeyChangeText(const std::string& id, const KeyChange& change);
// Ed25519 (RFC 8032) check of a base64 signature over the message with a base64 public key; false
// for any key that isn't 32 bytes, signature that isn't 64 bytes or signature that doesn't verify.
bool VerifySignature(const std::string& publicKey, const std::string& signature, const std::string& message);
// True when the signatures lead from the configured key through the key chain to the update; else
// false with the reason in the text.
bool VerifyChain(const std::string& id, const Info& info, const std::string& configuredKey, std::string* reason);

// ---- download, hand-over and apply ----

// Downloads the offered archive into "<game>/update/update.zip" (at most its signed size), checks
// its SHA-512 against the signed digest, unpacks it into "update/staged", lists the staged files and
// checks the staged executable. True with the staged root filled; else false with the player's
// sentence in the text ("couldn't unpack the update (No space left on device)": the work folder
// is then removed).
// Runs on the launcher's download thread; stops at the next piece once the cancel flag is set.
bool Download(const std::string& updateFeed, const Info& info, const std::filesystem::path& gameFolder,
              const std::filesystem::path& exePath, std::filesystem::path& stagedRoot,
              const ProgressFn& progress, const std::atomic<bool>& cancel, std::string* error);

// One unpacked file: its path below the "staged" folder ('/' between names), size and SHA-512.
struct StagedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha512;  // base64
};

// Unpacks an archive (zip, tar, ...) into the folder: regular files (mode 0644) and folders only,
// each named once by a relative path without "..", control characters or a drive that lands inside
// the folder; every file and folder is on the disk (synced) on return, and each file is listed in
// files when given. False, with the refused entry or the archive's fault logged, the reason in why
// (the system's message, "No space left on device") and the folder removed, for anything else.
bool UnpackArchive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                   std::vector<StagedFile>* files = nullptr, std::string* why = nullptr);

// The list of the staged files the unpack wrote, "update/staged.json": what an apply checks the
// staged tree against before it copies anything.
std::filesystem::path StagedListPath(const std::filesystem::path& gameFolder);
// Writes the list (synced); false with "Could not write ..." logged.
bool WriteStagedList(const std::filesystem::path& gameFolder, const std::vector<StagedFile>& files);
// The file's size and SHA-512 (base64); false when it can't be read.
bool HashFile(const std::filesystem::path& path, std::uint64_t& size, std::string& sha512);
// True when every file of the list that lies under the staged root is there with its size and
// digest, nothing else is, and all of it (files and folders) is on the disk; else false with the
// first fault in why ("data/f3.bin holds 0 bytes of 3120", "the list of staged files is missing").
bool CheckStagedFiles(const std::filesystem::path& gameFolder, const std::filesystem::path& stagedRoot,
                      std::string* why);

// The display name of an executable's code-signing certificate; always empty here (Linux has no
// code signatures), so the digest's signature is the update's only anchor.
std::string CheckSigner(const std::filesystem::path& exe);

// Starts the staged executable with "--apply-update"; true when it started (the caller must then
// quit), else false with "couldn't start the new version".
bool Handover(const std::filesystem::path& stagedRoot, const std::filesystem::path& gameFolder,
              const std::filesystem::path& exePath, std::string* error);

// The first step of main. Returns -1 to go on with the normal start, else the exit code to end
// with: "--apply-update <staged> <game> <pid> <exe>" copies the staged files in and restarts the
// game (0, or 1 when a file couldn't be replaced or the folders aren't this game's update). Any
// other start but the finish step's that finds the apply's marker beside its executable logs
// "Update: finishing an interrupted update", copies and restarts the same way (a marker whose
// staged root is gone is removed with a warning, and the start goes on). "--finish-update" starts
// removing the "update" folder in the background and returns -1.
int ApplyPendingUpdate();

// Same, for the given arguments (argument 0 the program); what ApplyPendingUpdate calls.
int ApplyPendingUpdate(const std::vector<std::string>& args);

// Removes the folder, retrying for about 10 s; the body of a detached thread.
void RemoveFolderLater(std::filesystem::path folder);

// Waits until the "--finish-update" removal has ended (at once when none was started): the folder
// is gone, or left for the next download after its 40 tries, never cut off half-way because the
// game ended. Main thread.
void WaitForFolderRemoval();

// The apply's marker in the game's work folder: it names the staged root, relative to the game
// folder, while files are copied.
std::filesystem::path ApplyMarkerPath(const std::filesystem::path& gameFolder);

// The path as UTF-8 text, for messages.
std::string Utf8Path(const std::filesystem::path& path);

}  // namespace qs::update
