/*
 * Keeps the table of fuzz targets and the services they can share: a private folder for input
 * files, a network namespace and fault reporting. A target is looked up by name; its start
 * function, if it has one, runs before its run function takes inputs. The folder and the network
 * are set up on first use, and the outcome is kept for later calls.
 */
#include "FuzzTarget.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qs::fuzz {

void StartLevel();
void RunLevel(std::span<const uint8_t>);
void StartReplay();
void RunReplay(std::span<const uint8_t>);
void StartTextureCache();
void RunTextureCache(std::span<const uint8_t>);
void RunLightProbes(std::span<const uint8_t>);
void RunPipelineCache(std::span<const uint8_t>);
void RunOutsideJson(std::span<const uint8_t>);
void RunUpdateFeed(std::span<const uint8_t>);
void StartLiveLink();
void RunLiveLink(std::span<const uint8_t>);
void StartNetSession();
void RunNetSession(std::span<const uint8_t>);
void StartLobby();
void RunLobby(std::span<const uint8_t>);

namespace {

// A null start means no setup, so callers test it before the call.
constexpr Target kTargets[] = {
    {"level", StartLevel, RunLevel},
    {"replay", StartReplay, RunReplay},
    {"texture_cache", StartTextureCache, RunTextureCache},
    {"light_probes", nullptr, RunLightProbes},
    {"pipeline_cache", nullptr, RunPipelineCache},
    {"outside_json", nullptr, RunOutsideJson},
    {"update_feed", nullptr, RunUpdateFeed},
    {"live_link", StartLiveLink, RunLiveLink},
    {"net_session", StartNetSession, RunNetSession},
    {"lobby", StartLobby, RunLobby},
};

FaultHandler g_faultHandler = nullptr;

}  // namespace

std::span<const Target> Targets() { return kTargets; }

const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets)
    if (name == t.name) return &t;
  return nullptr;
}

void Fault(const char* what) {
  // The handler goes first; if it returns, the message is printed and flushed, since abort need
  // not flush stdio.
  if (g_faultHandler) g_faultHandler(what);
  // stdout too: a fuzzing run closes stderr to keep the player's log lines out
  for (FILE* out : {stdout, stderr}) {
    std::fprintf(out, "fuzz fault: %s\n", what);
    std::fflush(out);
  }
  std::abort();
}

void SetFaultHandler(FaultHandler handler) { g_faultHandler = handler; }

const std::filesystem::path& PrivateFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qs-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `pattern` then holds the real name.
    if (!mkdtemp(pattern.data())) Fault("no private folder can be made");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(PrivateFolder(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Reusing a name replaces the previous input's file. The stream closes on return, before the
// caller can open the path.
std::filesystem::path WriteInput(const std::string& name, std::span<const uint8_t> bytes) {
  const std::filesystem::path path = PrivateFolder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Call before starting threads: unshare moves only the calling thread, and CLONE_NEWUSER fails in
// a multithreaded process.
bool OwnNetwork() {
  static const bool entered = [] {
    // without root, a user namespace of our own grants the right to make one
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    // A new namespace's loopback starts down. The flags are read first so that adding IFF_UP keeps
    // the others.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    return up;
  }();
  return entered;
}

}  // namespace qs::fuzz
