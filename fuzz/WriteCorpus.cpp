// Writes the seed corpora with the project's own writers: the tests' level builder, the cooker, the
// replay recorder, the settings writer, the feed signer and packets a host and a client send each
// other on loopback.
//   fuzz_write_corpus <folder>    (tests/fuzz-corpus; each target's files go to <folder>/<target>/)
// Files already there (found inputs kept as regression files) stay; the seeds are overwritten.
#include <enet/enet.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzTarget.h"
#include "app/Settings.h"
#include "app/core/Camera.h"
#include "app/core/Files.h"
#include "app/core/InputMap.h"
#include "app/core/Window.h"
#include "audio/AudioSystem.h"
#include "bench/Replay.h"
#include "launcher/Update.h"
#include "net/Network.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "render/GraphicsSettings.h"
#include "render/VrGraphics.h"
#include "render/probe_file.h"
#include "scene/Cook.h"
#include "scene/Scene.h"
#include "scene/TestLevel.h"
#include "script/ScriptSystem.h"
#include "support/LevelBuilder.h"
#include "ui/Localisation.h"
#include "vk/PipelineCache.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace qs::fuzz {
namespace {

// Set once by main from its argument before the first writer runs. Put joins every target's folder
// to it.
fs::path g_out;
// Goes up by one for each call of Put, so a seed that replaces an older file of the same name
// counts too.
int g_written = 0;

// Every seed goes through here. The target's folder is made on demand, and opening with trunc
// makes a second run replace a seed rather than append to it. Two seeds of one target must not
// share a name, or the later one takes the earlier one's place.
void Put(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream(g_out / target / name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ++g_written;
}

// The text goes out byte for byte: no closing zero, no added newline, and no line-end conversion
// since Put opens the file as binary.
void PutText(const std::string& target, const std::string& name, const std::string& text) {
  Put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that can't be opened reads as an empty vector, the same as an empty file, so callers get
// no separate sign of failure.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- levels ----

using test::LevelBuilder;
using test::LevelFormat;

// A floor and bodies of every kind and shape over it, spread `apart` metres.
void BodiesLevel(LevelBuilder& level, float apart, const char* shape, const std::string& sceneExtras) {
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static"})"});
  // The index sets both kind and place: with apart 40 the dynamic body stands at x 0, the
  // kinematic one at 40, the static one at 80 and the trigger at 120.
  const char* kinds[] = {"dynamic", "kinematic", "static", "trigger"};
  for (int i = 0; i < 4; ++i)
    level.AddNode({.name = std::string("Body") + std::to_string(i), .mesh = cube,
                   .translation = {apart * static_cast<float>(i), 2.0f, 0},
                   .extras = std::string(R"({"qs_body": ")") + kinds[i] + R"(", "qs_shape": ")" + shape +
                             R"(", "qs_mass": 2.5, "qs_friction": 0.4})"});
  // An empty string leaves the scene without extras at all, which is a different input from extras
  // that hold an empty object.
  if (!sceneExtras.empty()) level.SetSceneExtras(sceneExtras);
}

void WriteLevels() {
  int n = 0;
  const char* shapes[] = {"box", "sphere", "capsule", "mesh", "convex"};
  const float spreads[] = {1.5f, 40.0f, 1000.0f};
  for (const char* shape : shapes)
    for (const float apart : spreads) {
      // Five shapes by three spreads give bodies-0 to bodies-14. The gravity override goes to the
      // odd numbers: n is tested here and only moves on in Put, so the box level at 40 metres (n
      // 1) has it and the one at 1.5 (n 0) does not.
      LevelBuilder level;
      BodiesLevel(level, apart, shape, n % 2 ? R"({"qs_gravity": 4})" : "");
      Put("level", "bodies-" + std::to_string(n++) + ".glb", level.Bytes(LevelFormat::Binary));
    }
  {  // walkers on a navigation mesh
    LevelBuilder level;
    BodiesLevel(level, 2.0f, "box", "");
    level.AddNode({.name = "Walker", .translation = {1, 0.1f, 1}, .extras = R"({"qs_ai_agent": true})"});
    // The same level goes out in both containers, so the binary and the text form of glTF each
    // have a seed with an agent in it.
    Put("level", "agents.glb", level.Bytes(LevelFormat::Binary));
    Put("level", "agents.gltf", level.Bytes(LevelFormat::Text));
  }
  {  // joints and a rope between two bodies
    LevelBuilder level;
    const int cube = level.AddMesh({test::CubePrimitive()});
    level.AddNode({.name = "A", .mesh = cube, .translation = {0, 3, 0}, .extras = R"({"qs_body": "dynamic"})"});
    level.AddNode({.name = "B", .mesh = cube, .translation = {2, 3, 0}, .extras = R"({"qs_body": "dynamic"})"});
    // The joint finds its bodies by node name, so these strings must match the names given to the
    // two nodes above.
    level.AddNode({.name = "Hinge", .translation = {1, 3, 0},
                   .extras = R"({"qs_joint": "hinge", "qs_joint_a": "A", "qs_joint_b": "B"})"});
    level.AddNode({.name = "Rope", .translation = {0, 6, 0}, .extras = R"({"qs_rope": "A", "qs_rope_points": 8})"});
    Put("level", "joints.glb", level.Bytes(LevelFormat::Binary));
  }
  {  // a vehicle
    LevelBuilder level;
    BodiesLevel(level, 3.0f, "box", "");
    // BodiesLevel keeps the index of its own cube to itself, so the car and its wheels need a mesh
    // added here.
    const int cube = level.AddMesh({test::CubePrimitive()});
    const int car = level.AddNode({.name = "Car", .mesh = cube, .translation = {0, 1, 5},
                                   .extras = R"({"qs_body": "dynamic", "qs_vehicle": true, "qs_mass": 800})"});
    // The wheels are children of the car, so their places are relative to it. Wheel 0 at (-1,
    // -0.5, 1.5) under a car at (0, 1, 5) ends up at (-1, 0.5, 6.5). The low bit of w picks the
    // side, and w below 2 picks the +z end.
    for (int w = 0; w < 4; ++w)
      level.AddNode({.name = "Wheel" + std::to_string(w), .mesh = cube, .parent = car,
                     .translation = {w % 2 ? 1.0f : -1.0f, -0.5f, w < 2 ? 1.5f : -1.5f},
                     .extras = R"({"qs_body": "dynamic", "qs_wheel": true})"});
    Put("level", "vehicle.glb", level.Bytes(LevelFormat::Binary));
  }
  {  // a cloth, a lamp and a textured material
    LevelBuilder level;
    const int image = level.AddEmbeddedImageTexture(test::SolidPng(4, 4, 200, 100, 50));
    const int m = level.AddMaterial({.name = "M", .base_color_texture = image});
    const int quad = level.AddMesh({test::QuadPrimitive(1.0f, m)});
    level.AddNode({.name = "Sheet", .mesh = quad, .translation = {0, 2, 0}, .extras = R"({"qs_cloth": true})"});
    level.AddLight("point", {1, 1, 1}, 5);
    // Index 0 is the point light added just above, the only one in this level. The light has no
    // place of its own until a node refers to it.
    level.AddNode({.name = "Lamp", .extensions = R"({"KHR_lights_punctual": {"light": 0}})"});
    Put("level", "cloth.glb", level.Bytes(LevelFormat::Binary));
  }
}

// ---- texture caches: a level with embedded images, cooked ----

void WriteTextureCaches() {
  // The cooker works on a level file by its path, so the levels are written to disk here first and
  // only the joined result goes to the corpus.
  const fs::path work = PrivateFolder() / "cook";
  fs::create_directories(work);
  int n = 0;
  for (const int size : {4, 8, 12, 16, 24, 32})
    for (const bool astc : {false, true}) {
      LevelBuilder level;
      const int colour = level.AddEmbeddedImageTexture(test::SolidPng(size, size, 200, 100, 50));
      // Half as wide as the colour image, so the two differ in shape. At size 4 it is 2 by 4
      // texels, narrower than one 4 by 4 block, and at size 12 it is 6 wide, a block and a half.
      const int data = level.AddEmbeddedImageTexture(test::SolidPng(size / 2, size, 128, 128, 255));
      const int m = level.AddMaterial({.name = "M", .base_color_texture = colour, .normal_texture = data});
      level.AddNode({.name = "Cube", .mesh = level.AddMesh({test::CubePrimitive(0.5f, m)})});
      // n moves on only after a seed is written, so a level that failed leaves its name to be used
      // again by the next one. The seed itself is named by format and size, not by n.
      const fs::path path = work / ("cooked" + std::to_string(n) + ".glb");
      if (!level.Write(path, LevelFormat::Binary)) continue;
      std::string error;
      // A cook that fails is reported and costs only its own seed; the other sizes and formats
      // still get theirs.
      if (!(astc ? cook::CookLevelAstc(path.string(), &error) : cook::CookLevel(path.string(), &error))) {
        std::fprintf(stderr, "cooking %s: %s\n", path.c_str(), error.c_str());
        continue;
      }
      const std::vector<uint8_t> levelBytes = ReadAll(path);
      const std::vector<uint8_t> cache = ReadAll(TextureCache::LevelCachePath(path.string(), astc));
      // The layout RunTextureCache takes apart: four bytes of level length, the level, then the
      // cache up to the end. A level of 1000 bytes starts with E8 03 00 00 on a little-endian
      // machine, and its cache begins at byte 1004.
      std::vector<uint8_t> input(4);
      const uint32_t length = static_cast<uint32_t>(levelBytes.size());
      std::memcpy(input.data(), &length, 4);
      input.insert(input.end(), levelBytes.begin(), levelBytes.end());
      input.insert(input.end(), cache.begin(), cache.end());
      Put("texture_cache", std::string(astc ? "astc-" : "bc7-") + std::to_string(size) + ".bin", input);
      ++n;
    }
}

// ---- replays: recorded as the player records them ----

void WriteReplays() {
  const fs::path work = PrivateFolder() / "replays";
  fs::create_directories(work);
  // One recording: levels is how many times a level is started, frames how many frames each of
  // them gets, dt the seconds of each frame, and game the JSON text handed over at each level
  // start.
  struct Run {
    const char* name;
    int levels;
    int frames;
    float dt;
    const char* game;
  };
  const Run runs[] = {{"walk", 1, 20, 1.0f / 60.0f, "{}"},        {"slow", 1, 12, 0.1f, R"({"coins":3})"},
                      {"stall", 1, 6, 0.35f, "{}"},                 {"two-levels", 2, 10, 1.0f / 30.0f, R"({"door":true})"},
                      {"jumps", 1, 30, 1.0f / 60.0f, "{}"},       {"long-steps", 3, 5, 0.25f, R"({"a":[1,2]})"},
                      {"one-frame", 1, 1, 1.0f / 60.0f, "{}"},    {"no-frames", 1, 0, 1.0f / 60.0f, "{}"},
                      {"uneven", 2, 16, 0.021f, R"({"n":null})"},  {"fast", 1, 40, 1.0f / 144.0f, "{}"},
                      {"four-levels", 4, 4, 0.05f, R"({"s":"x"})"}, {"zero-steps", 1, 8, 0.0f, "{}"}};
  for (const Run& run : runs) {
    const fs::path path = work / (std::string(run.name) + ".qsreplay");
    Replay replay;
    if (!replay.Record(path.string())) continue;
    Window window;
    InputMap input;
    for (int l = 0; l < run.levels; ++l) {
      // Each level starts its clock 1.5 seconds after the one before (0, 1.5, 3, 4.5), whatever
      // time the frames themselves add up to.
      float clock = 1.5f * static_cast<float>(l);
      replay.LevelStarted("/levels/level" + std::to_string(l) + ".glb", run.game, clock);
      for (int f = 0; f < run.frames; ++f) {
        Window::InputState state;
        // Up on frame 0, down on 1 and 2, up again on 3, so a recording holds presses and releases
        // and not just a held key.
        state.keys[87] = f % 3 != 0;            // W
        // A tap of a single frame, on frames 3, 10, 17 and so on. Runs of three frames or fewer
        // never have it.
        state.keys[32] = f % 7 == 3;            // space
        // Goes through -2, -1, 0, 1, 2 and starts over, so the look swings both ways and adds up
        // to nothing over five frames.
        state.mouse_dx = static_cast<float>(f % 5) - 2.0f;
        state.cursor_x = 100.0 + f;
        window.SetInputState(state);
        // A new copy for every frame: the run is const, and whatever the call does to this
        // variable can't carry over into the next frame.
        float dt = run.dt;
        replay.FrameInput(window, input, dt);
        input.Update(window);
        // Made-up values that count up from 0x1000 and start over with each level. No physics runs
        // here that could give real ones.
        replay.CheckSync(0x1000u + static_cast<uint64_t>(f));
        if (f % 4 == 0) replay.Note("score", std::to_string(f));
      }
    }
    // The recording is ended before its file is read back, so that the seed is the finished file.
    replay.Stop();
    Put("replay", std::string(run.name) + ".qsreplay", ReadAll(path));
  }
}

// ---- light probes, pipeline cache ----

void WriteLightProbes() {
  // Two versions by eight sizes give grid-0 to grid-15. The count runs on across the versions, so
  // the same size has another origin and spacing in version 2.
  int n = 0;
  for (const uint32_t version : {1u, 2u})
    for (const glm::ivec3 size : {glm::ivec3(1, 1, 1), glm::ivec3(2, 2, 2), glm::ivec3(4, 2, 3), glm::ivec3(3, 1, 5),
                                  glm::ivec3(1, 6, 1), glm::ivec3(2, 1, 2), glm::ivec3(5, 1, 1), glm::ivec3(2, 3, 2)}) {
      test::ProbeFile file;
      file.version = version;
      file.nx = size.x;
      file.ny = size.y;
      file.nz = size.z;
      // Origin and spacing both follow n, which Put moves on only at the end of the loop. Grid 3
      // starts at x -3 with probes 2 metres apart, and the spacing is never below 0.5.
      file.origin = {-1.0f * n, 0.5f, 2.0f};
      file.spacing = 0.5f + 0.5f * n;
      // Both arrays must get one entry per probe to agree with the size set above. A grid of 4 by
      // 2 by 3 has 24 probes, the last with a constant of 2.4 and a sixth distance of 23, so a
      // mix-up of probes shows in the values.
      for (int i = 0; i < size.x * size.y * size.z; ++i) {
        file.sh.push_back(test::ConstantSh(0.1f * static_cast<float>(i + 1)));
        file.distances.push_back({1, 2, 3, 4, 5, static_cast<float>(i)});
      }
      Put("light_probes", "grid-" + std::to_string(n++) + ".qslp", file.Bytes());
    }
}

// The driver's data as a driver hands it over.
class Driver : public vk::PipelineCacheDriver {
 public:
  explicit Driver(std::vector<uint8_t> data) : m_data(std::move(data)) {}
  // Reports the length of the very data that Data hands out, so a caller that asks for the size
  // first gets a matching answer.
  bool Size(size_t& size) override {
    size = m_data.size();
    return true;
  }
  bool Data(std::vector<uint8_t>& data) override {
    data = m_data;
    return true;
  }

 private:
  std::vector<uint8_t> m_data;
};

void WritePipelineCaches() {
  int n = 0;
  for (const size_t size : {1u, 16u, 32u, 100u, 300u, 1000u, 2000u, 4000u}) {
    std::vector<uint8_t> data(size);
    // A pattern that differs from file to file through n and wraps at 256: in cache 0 the bytes
    // run 0, 7, 14, and byte 37 (259) comes out as 3.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + n);
    const fs::path path = PrivateFolder() / ("pipelines" + std::to_string(n) + ".bin");
    // every third made for other shaders, as an older build's would be
    vk::PipelineCacheFile file(path, vk::PipelineCacheKey() + (n % 3 == 2 ? 1 : 0));
    // Of the eight caches, numbers 2 and 5 (32 and 1000 bytes of data) were given the changed key
    // above; the other six carry the current one.
    Driver driver(data);
    file.Save(driver, false);
    // Takes the file as Save left it on disk rather than the raw data, since the file's own header
    // is part of what the target reads.
    Put("pipeline_cache", "cache-" + std::to_string(n++) + ".bin", ReadAll(path));
  }
}

// ---- outside JSON: settings, game.json, string tables, save data ----

void WriteOutsideJson() {
  int n = 0;
  // Puts the kind in front of the text as one raw byte: 0 for settings, 1 for game.json, 2 for a
  // string table, 3 for save data. It is the value and not the digit, so kind 0 starts the file
  // with a zero byte. The file numbers run on through all kinds.
  auto put = [&](int kind, const std::string& text) {
    std::string bytes(1, static_cast<char>(kind));
    PutText("outside_json", "file-" + std::to_string(n++) + ".txt", bytes + text);
  };
  {  // what the settings writer writes: defaults, then changed values
    InputMap input;
    AudioSystem audio;
    Camera camera;
    Localisation localisation;
    GraphicsSettings graphics;
    VrGraphicsChoice vr;
    bool smoothTurn = true;
    float turnSpeed = 120.0f;
    SettingsTargets targets{input, audio, camera, localisation, graphics, vr, smoothTurn, turnSpeed, nullptr};
    put(0, SettingsToSave(json::object(), targets).dump(2));
    camera.fov = 95.0f;
    // Starts from settings that already have a launcher section, where the first call started from
    // an empty object.
    put(0, SettingsToSave(json{{"launcher", {{"mode", "vr"}, {"remember", true}}}}, targets).dump(2));
    // Valid JSON with values of the wrong type: text for a number, a list for the bindings.
    put(0, R"({"fov": "wide", "graphics": {"quality": 7}, "bindings": [1, 2]})");
    // Here the trouble is the values: 1e300 parses as a double but is far beyond the largest float
    // (about 3.4e38), the volume is negative, and one number is null.
    put(0, R"({"fov": 1e300, "volume": -3, "language": "zz", "vr_turn_speed": null})");
    put(0, "{}");
    put(0, R"({"graphics": {}, "fullscreen": true})");
  }
  // Besides complete games there is one with an empty title and one whose root is a list, so code
  // that expects an object at the top is reached with something else.
  for (const std::string& game : {
           R"({"title": "Quarry", "id": "quarry", "version": "1.2.0", "level": "levels/start.glb"})",
           R"({"title": "Quarry", "update_feed": "https://example.invalid/feed", "update_key": "AAAA", "vr": true})",
           R"({"title": "", "fullscreen": true, "width": 1280, "height": 720})", R"([1, 2, 3])"})
    put(1, game);
  // The scripts are chosen for text of several bytes a letter and for right-to-left writing
  // (Arabic, Hebrew). The table with a number for a string and a list for a language, and the bare
  // list at the end, are valid JSON of the wrong shape.
  for (const std::string& table : {
           R"({"en": {"name": "English", "hello": "Hello", "bye": "Bye"}, "fr": {"name": "Français", "hello": "Bonjour"}})",
           R"({"ar": {"name": "العربية", "hello": "مرحبا"}, "ja": {"name": "日本語", "hello": "こんにちは"}})",
           R"({"en": {"hello": 3}, "de": []})", R"({"he": {"name": "עברית", "hello": "שלום"}, "en": {"name": "English"}})",
           R"({"zh": {"name": "中文", "hello": "你好", "long": "一二三四五六七八九十"}})", "[]"})
    put(2, table);
  {  // save data as WriteFileAtomic writes it
    const fs::path path = PrivateFolder() / "save.json";
    for (const json& value : {json{{"level", 3}, {"coins", 41}}, json{{"inventory", {"key", "map"}}, {"pos", {1.5, 0, -2}}},
                              json::object()}) {
      // All three values use the same path, so each has to be read back before the next write
      // replaces it.
      WriteFileAtomic(path, value);
      const std::vector<uint8_t> bytes = ReadAll(path);
      put(3, std::string(bytes.begin(), bytes.end()));
    }
  }
}

// ---- update feeds signed with the target's key ----

std::string Sign(const std::vector<uint8_t>& secret, const std::string& text) {
  // The signature is detached: it is sent beside the text, not wrapped around it. Ed25519 signing
  // is deterministic here, so the same key and text give the same signature, and a new run writes
  // the same feeds.
  std::vector<uint8_t> sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secret.data());
  return update::EncodeBase64(sig);
}

void WriteUpdateFeeds() {
  std::string publicKey;
  std::vector<uint8_t> secret;
  FeedKeys(publicKey, &secret);
  int n = 0;
  for (const char* version : {"1.1", "2.0", "1.0", "0.9", "1.0.1-beta"}) {
    update::Info info;
    info.version = version;
    info.url = std::string("quarry-") + version + ".zip";
    // As long as a SHA-512 in hex (128 digits) but the digest of no particular file, as no
    // download goes with the feed.
    info.sha512 = std::string(128, 'a');
    info.size = 4096;
    info.page = "https://example.invalid/notes";
    info.notes = "Fixes";
    // Signs the text made from info as it stands, so the fields above must be filled in first. The
    // JSON below has to repeat the same values, or the signature would no longer match them.
    info.sig = Sign(secret, update::SignedText(kFeedGame, info));
    json feed = {{"version", info.version}, {"url", info.url}, {"sha512", info.sha512}, {"size", info.size},
                 {"page", info.page},       {"notes", info.notes}, {"sig", info.sig}};
    PutText("update_feed", "feed-" + std::to_string(n++) + ".json", feed.dump(2));
    // a change to a new key, signed by the old one
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // n has already moved on past the plain feed, so it is 1, 3, 5, 7 and 9 here: a different new
    // key for each version, but the same one on every run.
    unsigned char seed[crypto_sign_SEEDBYTES] = {static_cast<unsigned char>(n)};
    crypto_sign_seed_keypair(pk, sk, seed);
    update::KeyChange change{update::EncodeBase64(std::vector<uint8_t>(pk, pk + sizeof pk)), ""};
    // Two signatures make the chain: the old key vouches for the new key here, and the new key
    // signs the feed on the next line. A reader who knows only the old key can check the first and
    // then use the new key for the second.
    change.sig = Sign(secret, update::KeyChangeText(kFeedGame, change));
    info.sig = Sign(std::vector<uint8_t>(sk, sk + sizeof sk), update::SignedText(kFeedGame, info));
    // Only the signature is replaced. The other fields stay as in the plain feed, since the new
    // key signed the same info.
    feed["sig"] = info.sig;
    feed["key_chain"] = json::array({{{"key", change.key}, {"sig", change.sig}}});
    PutText("update_feed", "feed-" + std::to_string(n++) + ".json", feed.dump(2));
  }
}

// ---- live link lines, as the add-on sends them ----

void WriteLiveLink() {
  // The names come from the built test level, so the lines speak of objects by names that level
  // really has.
  Scene scene;
  BuildTestLevel(scene);
  std::vector<std::string> names;
  // The walk visits every named entity; past ten names the callback just ignores the rest.
  scene.registry.View<NameComponent>().Each([&](Entity, NameComponent& n) {
    if (names.size() < 10) names.push_back(n.name);
  });
  int n = 0;
  for (const std::string& name : names) {
    std::string lines;
    // An identity matrix with the translation in elements 12 to 14 counted from 0, so the object
    // goes to (x, 2, 3). The three places include a negative one and one far out.
    for (const float x : {1.0f, -4.0f, 250.0f})
      lines += json{{"op", "transform"}, {"name", name},
                    {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 2, 3, 1}}}.dump() + "\n";
    lines += json{{"op", "light"}, {"name", name}, {"color", {1.0, 0.5, 0.2}}, {"energy", 40.0},
                  {"size", {0.5, 0.5}}, {"angle", 0.6}}.dump() + "\n";
    lines += json{{"op", "visible"}, {"name", name}, {"value", n % 2 == 0}}.dump() + "\n";
    PutText("live_link", "lines-" + std::to_string(n++) + ".txt", lines);
    // The second file of each name drops the first line and so begins with the move to x -4: the
    // same messages in a shorter run.
    const size_t first = lines.find('\n') + 1;
    PutText("live_link", "lines-" + std::to_string(n++) + ".txt", lines.substr(first));
  }
}

// ---- network packets: what a host and a client send each other ----

// A bare ENet end that keeps every packet it receives.
struct Catcher {
  // Made and destroyed by whoever uses the Catcher. While it is null, Service does nothing.
  ENetHost* host = nullptr;
  // On the joining side this is set at once from enet_host_connect, before the link is up; on the
  // listening side the connect event fills it in.
  ENetPeer* peer = nullptr;
  std::vector<std::vector<uint8_t>> packets;
  // With a timeout of 0 this takes whatever has arrived and returns without waiting, so it has to
  // be called again and again. Waiting here would hold up the other end, which runs on the same
  // thread.
  void Service() {
    ENetEvent event{};
    while (host && enet_host_service(host, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) peer = event.peer;
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        // Copied first, because a received packet belongs to the receiver, who must destroy it,
        // and its data goes with it.
        packets.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
        enet_packet_destroy(event.packet);
      }
    }
  }
  // Only queues the bytes, which leave when the host is next serviced. Without a peer they are
  // dropped. ENet copies the buffer, so the caller's vector may go away at once.
  void Send(const std::vector<uint8_t>& bytes) {
    if (!peer) return;
    enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
  }
};

struct Player {
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  // Declared last so that it is destroyed first, while the scene, physics and scripts it was given
  // at StartLevel still exist.
  Network network;
  // The order matters: physics is built from the filled scene, and the network starts its level
  // with both of them ready.
  Player() {
    BuildTestLevel(scene);
    physics.Build(scene);
    network.StartLevel(scene, physics, scripts, "test.glb", "Test", PrivateFolder().string());
  }
  // One turn of a player who stands still: incoming packets first, then the local state, then
  // physics without any character input. The events are taken and dropped, as no game is here to
  // act on them.
  void Frame(float dt) {
    network.Poll(dt);
    network.Update(dt, LocalPlayerState{.has_player = true, .position = {1.0f, 1.0f, 2.0f}, .yaw = 30.0f, .speed = 2.0f});
    PhysicsWorld::CharacterInput input;
    physics.Step(dt, scene, input);
    (void)network.TakeEvents();
  }
};

// Runs for the whole time given and has no early way out. With the 5 ms sleep, one second allows
// at most about 200 calls, each of which the sessions below count as 0.01 seconds of game time.
void Pump(const std::function<void()>& frame, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Joins packets into one input: a direction byte (1 to the client, 0 to the host), the length in
// two bytes with the low one first, then the packet. 300 bytes for the client start with 01 2C 01.
// Two length bytes reach up to 65535.
std::vector<uint8_t> Framed(const std::vector<std::pair<bool, std::vector<uint8_t>>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& [toClient, bytes] : packets) {
    out.push_back(toClient ? 1 : 0);
    out.push_back(static_cast<uint8_t>(bytes.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A zero byte followed by the JSON text. The session below uses the same leading zero to pick the
// messages out of the packets it caught.
std::vector<uint8_t> Message(const json& message) {
  const std::string text = message.dump();
  std::vector<uint8_t> bytes(1, 0);
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

void WriteNetSession() {
  glObjectsEnabled = false;
  // The host's side: a bare client joins a real host on loopback and keeps what it is sent.
  std::vector<std::vector<uint8_t>> fromHost;
  {
    Player host;
    int port = 0;
    // A port may be in use, so up to 20 are tried, 37 apart from 30000 to 30703. The loop stops at
    // the first that opens, which leaves its number in port for the client.
    for (int attempt = 0; attempt < 20 && !host.network.IsHost(); ++attempt) {
      port = 30000 + attempt * 37;
      host.network.Host(port, 8);
    }
    Catcher client;
    client.host = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    client.peer = enet_host_connect(client.host, &address, 2, 0);
    bool hello = false;
    Pump([&] {
      host.Frame(0.01f);
      client.Service();
      // The peer exists as soon as connecting begins, so its state has to be checked as well. The
      // flag keeps the hello to a single send, though this runs on every turn.
      if (!hello && client.peer && client.peer->state == ENET_PEER_STATE_CONNECTED) {
        client.Send(Message({{"t", "hello"}, {"name", "Two"}, {"look", ""}}));
        hello = true;
      }
    }, 1.0);
    fromHost = client.packets;
    enet_host_destroy(client.host);
  }
  // The client's side: a real client joins a bare host, which answers with the host's welcome.
  std::vector<std::vector<uint8_t>> fromClient;
  {
    Catcher host;
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    // Port 0 lets the system pick a free one; it is read back from the socket below so that the
    // client knows where to join.
    address.port = 0;
    host.host = enet_host_create(&address, 4, 2, 0, 0);
    ENetAddress bound{};
    enet_socket_get_address(host.host->socket, &bound);
    Player client;
    client.network.Join("127.0.0.1", bound.port);
    bool welcomed = false;
    Pump([&] {
      client.Frame(0.01f);
      host.Service();
      // The peer appears when Service sees the connect event. Only then are the caught messages
      // that start with a zero byte sent on, once; the host's other packets are left out.
      if (!welcomed && host.peer) {
        for (const std::vector<uint8_t>& p : fromHost)
          if (!p.empty() && p[0] == 0) host.Send(p);
        welcomed = true;
      }
    }, 1.0);
    fromClient = host.packets;
    enet_host_destroy(host.host);
  }
  // The counts depend on timing and may differ from run to run. A zero tells that a session gave
  // no packets.
  std::fprintf(stderr, "net_session: %zu packets from the host, %zu from the client\n", fromHost.size(),
               fromClient.size());
  int n = 0;
  // Each packet alone, then runs of them as they came.
  for (size_t i = 0; i < fromHost.size() && n < 16; ++i) Put("net_session", "host-" + std::to_string(n++) + ".bin", Framed({{true, fromHost[i]}}));
  // The limit of 32 counts the host's files too: after 5 of those, up to 27 client packets follow,
  // starting at client-5.
  for (size_t i = 0; i < fromClient.size() && n < 32; ++i) Put("net_session", "client-" + std::to_string(n++) + ".bin", Framed({{false, fromClient[i]}}));
  std::vector<std::pair<bool, std::vector<uint8_t>>> both;
  // Takes up to six of the newest packets from each side, newest first, a host's and a client's in
  // turn: of ten packets, numbers 9 down to 4. The size checks keep the unsigned index from going
  // below zero on a short list.
  for (size_t i = 0; i < 6; ++i) {
    if (i < fromHost.size()) both.push_back({true, fromHost[fromHost.size() - 1 - i]});
    if (i < fromClient.size()) both.push_back({false, fromClient[fromClient.size() - 1 - i]});
  }
  Put("net_session", "both.bin", Framed(both));
  // The messages either side sends in play.
  const json messages[] = {
      {{"t", "name"}, {"id", 2}, {"name", "Two"}, {"look", "a.gltf"}},
      {{"t", "state"}, {"key", "door"}, {"value", {{"open", true}}}},
      {{"t", "msg"}, {"name", "chat"}, {"value", {1, "two", {{"three", 3}}}}, {"to", 0}, {"from", 2}},
      {{"t", "level"}, {"file", "next.glb"}, {"seq", 5}},
      {{"t", "take"}, {"id", 5}},
      {{"t", "return"}, {"id", 5}, {"p", {1, 2, 3}}, {"q", {0, 0, 0, 1}}, {"v", {0, 1, 0}}, {"w", {0, 0, 1}}},
      {{"t", "break"}, {"id", 5}, {"p", {0, 0, 0}}, {"force", 100}},
      {{"t", "rope"}, {"id", 2}, {"pts", {0, 0, 0, 1, 1, 1, 2, 2, 2}}},
      {{"t", "owner"}, {"id", 5}, {"owner", 2}, {"touch", true}},
      {{"t", "spawn"}, {"id", 0x100001}, {"level", 1}, {"source", "Crate"}, {"parts", {0x100002, 0}},
       {"p", {1, 2, 3}}, {"q", {0, 0, 0, 1}}},
  };
  // Each message goes in both directions, so either side also meets messages that normally only
  // the other one gets. The numbers go on from those of the packets and so shift with how many
  // were caught.
  for (const json& m : messages) {
    Put("net_session", "message-" + std::to_string(n++) + ".bin", Framed({{false, Message(m)}}));
    Put("net_session", "message-" + std::to_string(n++) + ".bin", Framed({{true, Message(m)}}));
  }
}

void WriteLobby() {
  const json replies[] = {
      {{"op", "cookie"}, {"cookie", "c1"}},
      {{"op", "hosted"}, {"id", "g1"}, {"public", "127.0.0.1:5000"}},
      {{"op", "intro"}, {"addr", "127.0.0.1"}, {"port", 5001}, {"local", {"127.0.0.2"}}, {"lport", 5002}},
      {{"op", "relay"}, {"port", 5003}, {"token", "t1"}},
      {{"op", "relayed"}, {"port", 5004}, {"token", "t1"}},
      {{"op", "norelay"}, {"id", "g1"}},
      {{"op", "peer"}, {"addr", "127.0.0.1"}, {"port", 5005}, {"local", {"127.0.0.3"}}, {"lport", 5006},
       {"you", "127.0.0.1"}},
      {{"op", "gone"}, {"id", "g1"}},
      {{"op", "games"},
       {"games", {{{"id", "g1"}, {"host", "Ann"}, {"players", 2}, {"max", 8}, {"info", {{"game", "Quarry"}}}}}}},
  };
  // One count for both kinds of name: the lobby files take 0 to 15 and the lan files 16 to 19.
  int n = 0;
  for (const json& r : replies) PutText("lobby", "lobby-" + std::to_string(n++) + ".txt", "QSLB1 " + r.dump());
  json games = json::array();
  // The list is kept between turns, so the four files hold one, two, three and four games.
  for (int g = 0; g < 4; ++g) {
    games.push_back({{"id", "g" + std::to_string(g)}, {"host", "Host " + std::to_string(g)}, {"players", g + 1},
                     {"max", 8}, {"info", {{"game", "Quarry"}, {"map", g}}}});
    PutText("lobby", "lobby-" + std::to_string(n++) + ".txt", "QSLB1 " + json{{"op", "games"}, {"games", games}}.dump());
  }
  for (int port : {5001, 27960, 65535})
    PutText("lobby", "lobby-" + std::to_string(n++) + ".txt",
            "QSLB1 " + json{{"op", "hosted"}, {"id", "g" + std::to_string(port)}, {"public", "127.0.0.1:" + std::to_string(port)}}.dump());
  // These carry the LAN prefix, which unlike the lobby's has no space before the JSON. Each key
  // starts with the game's port, and the second game has an empty name, empty info and the
  // smallest numbers.
  for (const json& a : {json{{"host", "Cy"}, {"info", {{"game", "Quarry"}, {"mode", "race"}}}, {"key", "7000-3"}, {"max", 16},
                             {"players", 9}, {"port", 7000}},
                        json{{"host", ""}, {"info", json::object()}, {"key", "1-1"}, {"max", 1}, {"players", 0}, {"port", 1}},
                        json{{"host", "Ann"}, {"info", {{"game", "Quarry"}}}, {"key", "5000-1"}, {"max", 8},
                             {"players", 1}, {"port", 5000}},
                        json{{"host", "Bo"}, {"info", json::object()}, {"key", "6000-2"}, {"max", 2}, {"players", 2},
                             {"port", 6000}}})
    PutText("lobby", "lan-" + std::to_string(n++) + ".txt", "QSLAN!1" + a.dump());
}

}  // namespace
}  // namespace qs::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  using namespace qs::fuzz;
  g_out = argv[1];
  // Turned off before any writer runs, as the texture cache target does before its first input.
  qs::glObjectsEnabled = false;
  // Each writer fills one target's folder and reads nothing another has written, so one can be
  // added or left out without touching the rest.
  WriteLevels();
  WriteTextureCaches();
  WriteReplays();
  WriteLightProbes();
  WritePipelineCaches();
  WriteOutsideJson();
  WriteUpdateFeeds();
  WriteLiveLink();
  WriteNetSession();
  WriteLobby();
  std::printf("%d seed files written under %s\n", g_written, g_out.c_str());
  return 0;
}
