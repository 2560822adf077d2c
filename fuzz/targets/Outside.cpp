// Text from outside the program: settings, game.json, string tables and save data as their readers
// take them and hand them on, the update feed with its signed texts, and the live link's lines.
#include <sodium.h>

#include <string>

#include <nlohmann/json.hpp>

#include "FuzzTarget.h"
#include "app/GameJson.h"
#include "app/Settings.h"
#include "app/core/Camera.h"
#include "app/core/Files.h"
#include "app/core/InputMap.h"
#include "audio/AudioSystem.h"
#include "launcher/Update.h"
#include "physics/PhysicsWorld.h"
#include "render/GlObjects.h"
#include "render/GraphicsSettings.h"
#include "render/VrGraphics.h"
#include "scene/LiveLink.h"
#include "scene/Scene.h"
#include "scene/TestLevel.h"
#include "ui/Localisation.h"

namespace qs::fuzz {
namespace {

std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

void RunOutsideJson(std::span<const uint8_t> bytes) {
  // The first byte says which file the rest is.
  if (bytes.empty()) return;
  const std::span<const uint8_t> body = bytes.subspan(1);
  switch (bytes[0] % 4) {
    case 0: {  // settings.json, applied and written back
      const std::filesystem::path path = WriteInput("settings.json", body);
      InputMap input;
      AudioSystem audio;
      Camera camera;
      Localisation localisation;
      GraphicsSettings graphics;
      VrGraphicsChoice vr;
      bool smoothTurn = false;
      float turnSpeed = 90.0f;
      SettingsTargets targets{input, audio, camera, localisation, graphics, vr, smoothTurn, turnSpeed, nullptr};
      const nlohmann::json value = ReadSettingsFile(path);
      ApplySettings(value, targets, 1, "fuzz");
      (void)SettingsToSave(ReadFile(path), targets).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      break;
    }
    case 1: {  // game.json beside the executable
      WriteInput("game.json", body);
      AppOptions options;
      launcher::Game game;
      ReadGameJsonIn(PrivateFolder(), PrivateFolder() / "player", options, game);
      break;
    }
    case 2: {  // a level's string table, then each language chosen in turn
      Localisation localisation;
      if (!localisation.Load(Text(body), PrivateFolder().string())) break;
      for (const auto& [code, name] : localisation.languages) {
        localisation.SetLanguage(code);
        (void)localisation.Find(name);
      }
      break;
    }
    default: {  // save.json: read, one key set, written back, as the scripts' save does
      nlohmann::json data = ReadFile(WriteInput("save.json", body));
      if (!data.is_object()) data = nlohmann::json::object();
      data["fuzz"] = 1;
      (void)data.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    }
  }
}

void FeedKeys(std::string& publicKey, std::vector<uint8_t>* secretKey) {
  if (sodium_init() < 0) Fault("libsodium does not start");
  unsigned char seed[crypto_sign_SEEDBYTES] = {'q', 's', '-', 'f', 'u', 'z', 'z'};
  std::vector<uint8_t> pk(crypto_sign_PUBLICKEYBYTES), sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed);
  publicKey = update::EncodeBase64(pk);
  if (secretKey) *secretKey = sk;
}

void RunUpdateFeed(std::span<const uint8_t> bytes) {
  static const std::string key = [] {
    std::string k;
    FeedKeys(k, nullptr);
    return k;
  }();
  update::Info info;
  std::string error;
  const bool offered = update::CheckFeed(Text(bytes), "feed/" + std::string(kFeedGame) + ".json", kFeedGame, "1.0",
                                         key, &info, &error);
  if (offered && !update::CompareVersions(info.version, "1.0")) Fault("an update not newer than this one is offered");
  if (offered && !update::VerifyChain(kFeedGame, info, key, nullptr)) Fault("an update offered whose signature fails");
}

void StartLiveLink() { glObjectsEnabled = false; }

void RunLiveLink(std::span<const uint8_t> bytes) {
  // The editor's lines, one message each, into the built-in level with its bodies: one running
  // scene, as the editor's session keeps one.
  static Scene& scene = *[] {
    Scene* made = new Scene;
    BuildTestLevel(*made);
    return made;
  }();
  static PhysicsWorld& physics = *[] {
    PhysicsWorld* made = new PhysicsWorld;
    made->Build(scene);
    return made;
  }();
  const LiveLink::MoveBody moveBody = [](Entity e, glm::vec3 position, glm::quat rotation) {
    physics.SetBodyTransform(e, position, rotation);
  };
  const std::string text = Text(bytes);
  int applied = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    LiveLink::ApplyMessage(text.substr(start, end - start), scene, moveBody, applied);
    start = end + 1;
  }
  if (applied > 0) scene.UpdateWorldTransforms();
  PhysicsWorld::CharacterInput input;
  physics.Step(1.0f / 60.0f, scene, input);
}

}  // namespace qs::fuzz
