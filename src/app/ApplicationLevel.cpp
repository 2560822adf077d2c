// Bringing a level into play: loading its file, starting it (every subsystem takes the scene in a
// fixed order, the scripts last), placing the player, level changes asked for by scripts, the pause
// menu or the network host, and the reload when the level file changes on disk.
#include "app/Application.h"

#include "anim/AnimComponents.h"
#include "app/core/Executable.h"
#include "app/core/Files.h"
#include "app/core/Log.h"
#include "scene/PreparedGltf.h"
#include "scene/TestLevel.h"

#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <cstdlib>

namespace qs {
namespace fs = std::filesystem;
namespace {

// LoadLevel, or UseTestLevel when it fails, fills the scene, and StartScene then resets and starts
// what depends on it; level changes and reloads follow that order. LoadLevel checks and prepares
// the file before stopping the scripts, so a file that is refused or can't be parsed leaves the
// running level alone, while scene_lost marks an import that failed after clearing it. SpawnPoint
// and ResetPlayer pick the start by the same precedence: checkpoint, named spawn, then a player
// start. WatchLevelFile compares level_stamp with the file on disk to decide on a reload.
constexpr float kWatchPeriod = 0.5f;
constexpr float kStatusSeconds = 3.0f;

// The file's last-write time as a number; false, with the system's reason, when the file system
// reports an error.
bool LevelFileStamp(const std::string& path, uint64_t& stamp, std::string* why = nullptr) {
  // The overload with an error code reports a missing file without throwing.
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) {
    if (why) *why = ec.message();
    return false;
  }
  // The clock's epoch and units are the library's own, so the number serves to tell two stamps
  // apart, not as a date.
  stamp = static_cast<uint64_t>(time.time_since_epoch().count());
  return true;
}

void LogLevelFailure(const std::string& path, const std::string& reason) {
  Log("error", "Could not load level %s: %s", path.c_str(), reason.c_str());
}

std::string Utf8(const fs::path& path) {
  // On Windows, string() would convert to the system's code page, while u8string gives UTF-8
  // everywhere. The copy is needed because char8_t text doesn't convert to std::string by itself.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// True when `path` is `root` or lies below it (both already made canonical).
bool IsInside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Compares whole path components, not text: with root /games/em, the path /games/ember fails at
  // "em" against "ember", though its text begins with the root's.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

bool Application::LoadLevel() {
  if (options.level_path.empty()) return false;
  uint64_t stamp = 0;
  std::string why;
  // The time is read before the contents, so a write during loading leaves a different time on
  // disk and the watcher loads the file again.
  if (!LevelFileStamp(options.level_path, stamp, &why)) {
    LogLevelFailure(options.level_path, why);
    return false;
  }
  // A failed file is looked at again only once it changes: the watcher's next look would otherwise
  // report the same failure as a failed reload.
  const uint64_t failedStamp = stamp;
  if (!CheckOutsideFile(options.level_path, kLevelFileLimit, &why)) {
    level_stamp = failedStamp;
    LogLevelFailure(options.level_path, why);
    return false;
  }
  // The scene is loaded in place, which clears it first; a file that doesn't even parse must leave
  // the running level untouched, so the file is prepared before the scene is touched.
  GltfParse parse = GltfParse::Ok;
  const std::shared_ptr<PreparedGltf> prepared = PrepareGltf(options.level_path, &parse, &why);
  if (!prepared) {
    level_stamp = failedStamp;
    LogGltfFailure(options.level_path, parse, why);
    LogLevelFailure(options.level_path, DescribeGltfFailure(parse, why));
    return false;
  }
  // The scripts stop only once the file is known to parse, yet before the scene they work on is
  // cleared.
  script_system.Stop();
  if (!scene.Load(*prepared)) {
    // Lets WatchLevelFile tell this failure from those that leave the old level running.
    scene_lost = true;  // the import failed after the scene was cleared
    LogLevelFailure(options.level_path, kImportFailure);
    return false;
  }
  level_stamp = stamp;
  window.SetTitle(options.game_build ? options.title : "Emberwell - " + scene.name);
  return true;
}

void Application::UseTestLevel() {
  script_system.Stop();
  scene_lost = false;
  BuildTestLevel(scene);
  Log("info ", "Playing the built-in test level");
  window.SetTitle(options.game_build ? options.title : "Emberwell - " + scene.name);
}

// The order matters: the seed comes before anything that may draw random numbers, the player
// entity before the body and character that use it, and physics before the player is placed.
void Application::StartScene() {
  Trace("StartScene");
  script_system.Stop();
  Trace("scripts stop");

  // The absolute path gives one key to a file whether it was named relatively or in full.
  level_key = options.level_path.empty() ? std::string() : Utf8(fs::absolute(fs::path(options.level_path)));
  context.level.level_seed = replay.LevelStarted(level_key, context.level.game_text, context.game_time);
  // The C generator and the navigation share the level's seed, so the same seed gives both the
  // same sequence again.
  std::srand(context.level.level_seed);
  navigation.SeedRandom(static_cast<uint32_t>(context.level.level_seed));
  Trace("seed");

  context.hud.looked_at = NullEntity;
  context.hud.hud_message.clear();
  context.hud.hud_title.clear();
  context.hud.hud_subtitle.clear();
  context.hud.hud_texts.clear();
  context.hud.hud_bars.clear();
  context.script_errors.clear();
  context.hud.hud_message_time = 0.0f;
  context.hud.hud_title_time = 0.0f;
  // The mount was an entity of the previous scene, so its handle must not outlive it.
  context.camera_requests.camera_mount = NullEntity;
  context.camera_requests.mount_offset = glm::vec3(0.0f);
  context.camera_requests.mount_lean = 1.0f;
  context.camera_requests.mount_pitch = 0.0f;
  context.camera_requests.mount_fov = 0.0f;
  context.camera_requests.mount_shake = 0.0f;
  context.camera_requests.mount_look = true;
  camera.roll = 0.0f;
  camera.fov_offset = 0.0f;
  context.time_scale = 1.0f;
  context.camera_requests.yaw_request = 0.0f;
  context.camera_requests.has_yaw_request = false;
  Trace("context reset");

  teleporters.Reset(context);
  Trace("teleporters");

  Entity playerEntity = scene.CreateEntity("Player", Transform{});
  scene.registry.Emplace<PlayerTag>(playerEntity);
  context.player = playerEntity;
  player.third_person = scene.settings.third_person;
  player.view_switch_allowed = scene.settings.view_switch;
  Trace("player entity");
  context.player_switches.seat_entity = NullEntity;
  context.player_switches.body_shown = true;
  CreatePlayerBody();
  Trace("player body");
  SetUpLevelVrHands(VrFrame(), using_vulkan, options.asset_root);
  Trace("vr hands");

  const WorldSettings& ws = scene.settings;
  grapple.settings.enabled = ws.grapple;
  grapple.settings.mode = ws.grapple_mode;
  grapple.settings.range = ws.grapple_range;
  grapple.settings.speed = ws.grapple_speed;
  grapple.settings.hook_speed = ws.grapple_extra;
  grapple.settings.pull_mass = ws.grapple_pull_mass;
  grapple.settings.width = ws.grapple_width;
  grapple.settings.color = ws.grapple_color;
  grapple.settings.hop = ws.grapple_hop;
  grapple.settings.hook = ws.grapple_hook;
  grapple.settings.fire_sound = ws.grapple_fire_sound;
  grapple.settings.catch_sound = ws.grapple_catch_sound;
  grapple.settings.volume = ws.grapple_volume;
  grapple.settings.vr_button = ws.grapple_vr_button;
  // Reset follows the copying of the settings above, so it starts with the new level's values.
  grapple.Reset(scene, physics, audio, options.asset_root);
  remote_ropes.Forget();  // their entities went with the old level
  grapple_controls.fired_by_input = false;
  mount_last = NullEntity;
  mount_yaw_offset = mount_pitch_offset = mount_idle = 0.0f;
  Trace("grapple");

  const bool fixedCameraOnly = ws.camera_given && !ws.player;
  // Streaming starts around the fixed camera if there is no player, else around the future spawn.
  // SpawnPoint reads only the context and the scene, so it works before the character exists.
  streaming.Init(scene, fixedCameraOnly ? ws.camera_position : SpawnPoint());
  cell_lighting.Reset(scene.settings);
  const std::vector<int32_t> loaded = LoadedCellList();
  cell_lighting.Update(scene.settings, loaded, static_cast<int32_t>(loaded.size()));
  Trace("streaming");

  ragdolls.Clear();
  ocean_entity = NullEntity;  // the new scene has no surface entity yet
  ocean_time = 0.0;
  ragdoll_step.Reset();
  Trace("ragdolls");
  physics.Build(scene);
  Trace("physics build");
  glm::vec3 boundsMin, boundsMax;
  // With streamed cells the navmesh gets their bounds and a test for which areas are loaded;
  // otherwise it is built without either.
  if (streaming.Bounds(boundsMin, boundsMax)) {
    Aabb bounds;
    bounds.min = boundsMin;
    bounds.max = boundsMax;
    navigation.Build(scene, bounds, [this](glm::vec3 a, glm::vec3 b) { return streaming.IsAreaLoaded(a, b); });
  } else {
    navigation.Build(scene, std::nullopt, {});
  }
  Trace("navigation build");

  if (using_vulkan) vk_renderer.NewLevel();
  else gl_renderer.NewLevel();
  Trace("renderer new level");

  ResetPlayer();
  Trace("reset player");
  // ResetPlayer has just set the camera's position and angles, so a camera given by the level must
  // be applied after it to win.
  PlaceCameraFromWorldSettings();
  Trace("camera");

  audio.StartLevel(scene);
  Trace("level sounds");

  ResetPlayerSwitches();
  // Kept before the scripts can change it; ServeLevelChange gives this text back on a restart.
  context.level.game_text_at_start = context.level.game_text;
  cinematics.Load(scene.cinematics_json);
  Trace("cinematics");
  LoadLevelStrings();
  Trace("strings");

  // Started once the player, physics, navigation and strings are in place. The switches were reset
  // earlier, so what a script sets at its start isn't overwritten.
  script_system.Start(context);
  Trace("scripts start");
  plugins.OnLevelLoaded(scene.name);
  Trace("plugins level");
  // The network gets the bare file name, without this machine's folders.
  const std::string levelFile =
      options.level_path.empty() ? std::string() : Utf8(fs::path(options.level_path).filename());
  network.StartLevel(scene, physics, script_system, levelFile, scene.name, options.asset_root);
  Trace("network level");
}

void Application::PlaceCameraFromWorldSettings() {
  const WorldSettings& ws = scene.settings;
  camera.ortho = ws.camera_ortho > 0.0f;
  if (camera.ortho) camera.ortho_size = ws.camera_ortho;
  if (ws.camera_given) {
    camera.position = ws.camera_position;
    const glm::vec3 d = ws.camera_target - ws.camera_position;
    const float distance = glm::length(d);
    // A target at the camera's own position gives no direction, so the old angles stay. An offset
    // of (3, 4, 0) has length 5, so up is 0.8, the pitch about 53 degrees and the yaw 0.
    if (distance > 1e-5f) {
      const float up = d.y / distance;
      camera.pitch = glm::degrees(std::asin(glm::clamp(up, -1.0f, 1.0f)));
      // Looking almost straight up or down leaves x and z near zero, where atan2 would give an
      // arbitrary yaw, so -90 (along -Z) is used.
      camera.yaw = std::fabs(up) >= 0.9999f ? -90.0f : glm::degrees(std::atan2(d.z, d.x));
    }
  }
  // A given camera takes the view even when the level also has a player.
  no_player = ws.camera_given || !ws.player;
}

void Application::ResetPlayerSwitches() {
  const WorldSettings& ws = scene.settings;
  context.player_switches.cursor_released = false;
  context.hud.hud_controls.clear();
  context.player_switches.script_move = false;
  context.player_switches.look_allowed = true;
  context.player_switches.respawn_key_enabled = true;
  context.player_switches.allow_fly = !options.game_build;
  context.player_switches.allow_crouch = true;
  context.player_switches.allow_flight = ws.flight;
  context.player_switches.flight_speed = ws.flight_speed;
  context.player_switches.flight_boost = ws.flight_boost;
  context.player_switches.allow_climb = ws.climb;
  context.player_switches.allow_glide = ws.glide;
  context.player_switches.flying = false;
  player.flying = false;
  context.player_switches.flying_request = -1;
  context.player_switches.crouch_held = false;
  context.player_switches.aim_requested = false;
  context.camera_requests.kick_recover[0] = context.camera_requests.kick_recover[1] = 0.0f;
  context.player_switches.aim_item.clear();
  context.level.pause_allowed = true;
  context.hud.fade_level = 1.0f;
  context.hud.fade_target = 0.0f;
  context.hud.fade_rate = 1.25f;
  context.hud.show_cursor = false;
  context.hud.crosshair = true;
  context.hud.use_prompt.clear();
  context.hud.use_target = NullEntity;
  context.player_switches.allow_carrying = true;
}

void Application::LoadLevelStrings() {
  const fs::path folder = options.level_path.empty() ? fs::path() : fs::path(options.level_path).parent_path();
  const std::string fonts = options.level_path.empty() ? std::string() : (folder / "fonts").string();
  // The insertion succeeds only the first time a folder is seen, so a restart doesn't read its
  // strings file again. The scene's own strings are loaded on every start.
  if (!options.level_path.empty() && seen_level_folders.insert(folder.string()).second)
    localisation.LoadFile(folder / "strings.json", fonts);
  if (!scene.strings_json.empty()) localisation.Load(scene.strings_json, fonts);
}

// Must keep the same precedence as ResetPlayer, or streaming would begin around a different place
// from where the player appears.
glm::vec3 Application::SpawnPoint() const {
  if (context.level.checkpoint_set) return context.level.checkpoint;
  auto worldPosition = [&](Entity e) { return glm::vec3(scene.registry.Get<WorldTransform>(e).world[3]); };
  const Entity named = context.level.next_spawn.empty() ? NullEntity : scene.FindByName(context.level.next_spawn);
  if (named != NullEntity && scene.registry.AllOf<WorldTransform>(named)) return worldPosition(named);
  const Entity start = LastPlayerStart();
  return start != NullEntity ? worldPosition(start) : glm::vec3(0.0f);
}

std::vector<glm::vec3> Application::StreamingFocusPoints() const {
  std::vector<glm::vec3> points = {camera.position};
  if (!no_player) points.push_back(physics.CharacterPosition());
  // The host also follows the other players, so the areas around them count as well as its own.
  if (network.IsHost()) {
    for (const NetPlayer& remote : network.Players())
      if (scene.registry.Valid(remote.entity)) points.push_back(remote.position);
  }
  return points;
}

std::vector<int32_t> Application::LoadedCellList() const {
  std::vector<int32_t> cells;
  for (size_t cell : streaming.LoadedCells()) cells.push_back(static_cast<int32_t>(cell));
  return cells;
}

Entity Application::LastPlayerStart() const {
  Entity last = NullEntity;
  // The view runs from the storage's last element to its first; "last" is the final one visited.
  // Views are only made on a mutable registry; this one reads.
  auto& registry = const_cast<Registry&>(scene.registry);
  // Each visit overwrites the last, so with starts stored as A, B, C the visits run C, B, A and A
  // is returned.
  registry.View<PlayerStart, WorldTransform>().Each([&](Entity e, PlayerStart&, WorldTransform&) { last = e; });
  return last;
}

void Application::ResetPlayer() {
  // A level without a player must not keep the character of the one before.
  if (!scene.settings.player) {
    physics.RemoveCharacter();
    return;
  }
  glm::vec3 spawn(0.0f);
  float yaw = -90.0f;
  auto placeAt = [&](Entity e) {
    const glm::mat4& world = scene.registry.Get<WorldTransform>(e).world;
    spawn = glm::vec3(world[3]);
    // The start's local Y axis gives the facing, and w = 0 leaves the translation out. An upright
    // start has almost no x or z here and keeps the default yaw; one tipped towards +X gives 0
    // degrees.
    const glm::vec3 up = glm::vec3(world * glm::vec4(0.0f, 1.0f, 0.0f, 0.0f));
    if (std::fabs(up.x) + std::fabs(up.z) > 0.001f) yaw = glm::degrees(std::atan2(up.z, up.x));
  };
  Entity named = context.level.next_spawn.empty() ? NullEntity : scene.FindByName(context.level.next_spawn);
  if (context.level.checkpoint_set) {
    spawn = context.level.checkpoint;
    // A checkpoint is only a position, so the view keeps its present yaw.
    yaw = camera.yaw;
  } else if (named != NullEntity && scene.registry.AllOf<WorldTransform>(named)) {
    placeAt(named);
  } else if (Entity start = LastPlayerStart(); start != NullEntity) {
    placeAt(start);
  }
  // Sets players side by side instead of inside each other. With id 3 and yaw -90, the offset is 2
  // * 1.2 along +X, or 2.4.
  if (network.IsConnected() && network.LocalId() > 1 && !context.level.checkpoint_set) {
    const float r = glm::radians(yaw);
    spawn += static_cast<float>(network.LocalId() - 1) * 1.2f * glm::vec3(-std::sin(r), 0.0f, std::cos(r));
  }
  physics.CreateCharacter(spawn, context.player);
  context.player_switches.crouching = false;
  player.crouched = false;
  player.crouch_offset = 0.0f;
  if (scene.registry.Valid(context.player))
    scene.registry.Patch<Transform>(context.player, [&](Transform& t) { t.position = spawn; });
  body_yaw = yaw;
  camera.pitch = 0.0f;
  camera.yaw = yaw;
  // Comes last because it works from the character and the angles set above.
  player.CameraPosition(camera, physics);
}

bool Application::ServeLevelChange() {
  if (!context.level.restart_requested && context.level.next_level.empty()) return false;
  // Without a next level this is a restart: the text returns to its value at the level's start and
  // the chosen spawn is dropped. If both were asked for, the next level wins.
  if (context.level.next_level.empty()) {
    context.level.game_text = context.level.game_text_at_start;
    context.level.next_spawn.clear();
  } else {
    fs::path next = context.level.next_level;
    // A relative name counts from the current level's folder: "b.glb" asked for in "levels/a"
    // becomes "levels/a/b.glb".
    if (next.is_relative() && !scene.level_folder.empty()) next = fs::path(scene.level_folder) / next;
    options.level_path = next.string();
    // The data has to be saved while the scripts still run, since LoadLevel stops them.
    context.level.game_text = script_system.SaveGameData();
  }
  // All three are cleared before StartScene, so the old checkpoint doesn't decide the new spawn
  // and a starting script can ask for another change.
  context.level.checkpoint_set = false;
  context.level.restart_requested = false;
  context.level.next_level.clear();
  // The frame loop returns right after this call and doesn't reach the drawing stage, so the open
  // UI frame is ended here.
  if (ui_started) EndUiFrame();
  context.hud.ui_frame_open = false;
  if (!LoadLevel()) UseTestLevel();
  StartScene();
  return true;
}

std::string Application::HostLevelPath(const std::string& requested) const {
  std::vector<fs::path> roots = {ExecutableFolder()};
  if (!options.asset_root.empty()) roots.push_back(options.asset_root);
  if (!scene.level_folder.empty()) roots.push_back(scene.level_folder);
  const std::string folder = scene.level_folder.empty() ? ExecutableFolder().string() : scene.level_folder;
  // The name counts from the current level's folder, but the result may lie in any of the roots.
  // An empty result means it was refused.
  std::string resolved = ResolveHostLevelPath(requested, folder, roots);
  if (resolved.empty())
    Log("warn ", "Network: the host's level \"%s\" is outside the game's folders; staying on this level",
        requested.c_str());
  return resolved;
}

std::string Application::ResolveHostLevelPath(const std::string& requested, const std::string& levelFolder,
                                              const std::vector<fs::path>& roots) {
  const fs::path path(requested);
  // A rooted name would replace the level folder when joined to it, so it is refused, as is a
  // Windows drive prefix.
  if (requested.empty() || path.has_root_path() || path.has_root_name()) return {};
  for (const fs::path& part : path)
    if (part == "..") return {};
  std::error_code ec;
  // weakly_canonical follows links in the part of the path that exists and accepts a missing rest,
  // so the comparison below uses the real location.
  const fs::path full = fs::weakly_canonical(fs::absolute(fs::path(levelFolder) / path, ec), ec);
  if (ec) return {};
  for (const fs::path& root : roots) {
    // Each root has its own error code, so one that can't be resolved is passed over and the
    // others are still tried.
    std::error_code rootEc;
    const fs::path canonicalRoot = fs::weakly_canonical(fs::absolute(root, rootEc), rootEc);
    if (!rootEc && !canonicalRoot.empty() && IsInside(full, canonicalRoot)) return full.string();
  }
  return {};
}

void Application::WatchLevelFile(double dt) {
  if (options.level_path.empty()) return;
  status_time -= static_cast<float>(dt);
  watch_countdown -= static_cast<float>(dt);
  if (watch_countdown > 0.0f) return;
  watch_countdown = kWatchPeriod;
  uint64_t stamp = 0;
  // Tests for a different time, not a newer one, so putting back an older copy also reloads.
  if (!LevelFileStamp(options.level_path, stamp) || stamp == level_stamp) return;

  // Saved before loading because StartScene respawns the player and resets the camera; a
  // successful reload puts both back.
  const glm::vec3 standing = physics.CharacterPosition();
  const Camera cameraCopy = camera;
  if (LoadLevel()) {
    StartScene();
    physics.TeleportCharacter(standing);
    camera = cameraCopy;
    status_text = "Reloaded " + scene.name;
  } else {
    // Remembers the failed file's time, so it isn't tried again until it changes.
    level_stamp = stamp;
    status_text = "Reload failed - see console";
    if (scene_lost) {
      // The file parsed but its import failed with the scene already cleared: nothing old is left
      // to keep running, so the built-in level stands in.
      UseTestLevel();
      StartScene();
    }
  }
  status_time = kStatusSeconds;
  Log("info ", "%s", status_text.c_str());
}

void Application::CreatePlayerBody() {
  PlayerBodyStart start;
  start.player = context.player;
  start.has_player = scene.settings.player;
  start.benchmark = options.benchmark;
  start.game_folder = ExecutableFolder();
  // StartScene calls this before ResetPlayer, so this is still the view's yaw from before the new
  // spawn was chosen.
  start.camera_yaw = camera.yaw;
  qs::CreatePlayerBody(player_body, scene, start, body_yaw);
}

}  // namespace qs
