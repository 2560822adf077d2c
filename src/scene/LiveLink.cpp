// The live link's listener, line cutting and the three message kinds. Blender works Z-up: its
// matrices are turned into the engine's Y-up space before they are applied.
#include "scene/LiveLink.h"

#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <nlohmann/json.hpp>

#include "app/core/FiniteGate.h"
#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "scene/Scene.h"

namespace qs {
namespace {

using Json = nlohmann::json;

// No scene Blender makes reaches this far (metres) or scales this much; a matrix beyond it is junk,
// and a body sent there would leave the physics world's precision for good.
constexpr double kMaxMatrixValue = 1.0e6;

bool Usable(double value) { return FiniteAsFloat(value) && std::abs(value) <= kMaxMatrixValue; }

// The -90 degree turn about X that takes Blender's Z-up space to the engine's Y-up space.
glm::mat4 BlenderToEngine() {
  const float half = -0.25f * 3.14159265358979f;
  return glm::mat4_cast(glm::quat(std::cos(half), std::sin(half), 0.0f, 0.0f));
}

std::string StringField(const Json& message, const char* key) {
  const auto it = message.find(key);
  return (it != message.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Reads the first `count` elements of an optional number array; false when the field is present
// but is not an array of at least `count` numbers.
bool ReadNumbers(const Json& message, const char* key, size_t count, float* out, bool& present) {
  const auto it = message.find(key);
  present = it != message.end();
  if (!present) return true;
  if (!it->is_array() || it->size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!(*it)[i].is_number() || !FiniteAsFloat((*it)[i].get<double>())) return false;
    out[i] = (*it)[i].get<float>();
  }
  return true;
}

bool ReadNumber(const Json& message, const char* key, float& out, bool& present) {
  const auto it = message.find(key);
  present = it != message.end();
  if (!present) return true;
  if (!it->is_number() || !FiniteAsFloat(it->get<double>())) return false;
  out = it->get<float>();
  return true;
}

bool ApplyTransform(const Json& message, Entity entity, Scene& scene, const LiveLink::MoveBody& moveBody) {
  const auto it = message.find("matrix");
  if (it == message.end() || !it->is_array() || it->size() != 16) return false;
  glm::mat4 blender(1.0f);
  for (int i = 0; i < 16; ++i) {
    const Json& value = (*it)[i];
    if (!value.is_number() || !Usable(value.get<double>())) return false;
    blender[i / 4][i % 4] = value.get<float>();  // column by column
  }
  const glm::mat4 turn = BlenderToEngine();
  glm::mat4 world = turn * blender * glm::inverse(turn);
  // Lamps shine along their own -Z in Blender and in the engine alike: their axes are not re-based.
  if (scene.registry.AllOf<Light>(entity)) world = world * turn;
  scene.SetWorldMatrix(entity, world);
  if (moveBody) moveBody(entity, glm::vec3(world[3]), RotationOf(world));
  return true;
}

bool ApplyLight(const Json& message, Entity entity, Scene& scene) {
  Light* light = scene.registry.TryGet<Light>(entity);
  if (!light) return false;
  float color[3], size[2], energy = 0.0f, angle = 0.0f;
  bool hasColor, hasSize, hasEnergy, hasAngle;
  if (!ReadNumbers(message, "color", 3, color, hasColor) || !ReadNumbers(message, "size", 2, size, hasSize) ||
      !ReadNumber(message, "energy", energy, hasEnergy) || !ReadNumber(message, "angle", angle, hasAngle)) {
    return false;
  }
  if (hasColor) light->color = glm::vec3(color[0], color[1], color[2]);
  if (hasEnergy) light->intensity = energy;
  if (hasAngle) light->sun_angle = angle;
  if (hasSize) {
    light->area_width = size[0];
    light->area_height = size[1];
  }
  return true;
}

bool ApplyVisible(const Json& message, Entity entity, Scene& scene) {
  MeshRenderer* renderer = scene.registry.TryGet<MeshRenderer>(entity);
  if (!renderer) return false;
  const auto it = message.find("value");
  if (it == message.end()) return true;
  if (!it->is_boolean()) return false;
  renderer->visible = it->get<bool>();
  return true;
}

}  // namespace

bool LiveLink::Start() {
  using Result = platform::LoopbackSocket::ListenResult;
  const Result result = m_listener.Listen(m_port, 1);
  if (result == Result::kNoSocket) return false;
  if (result == Result::kAddressBusy) {
    Log("warn ", "Live link: port %d is busy (another engine running?) - live link disabled", static_cast<int>(m_port));
    return false;
  }
  Log("info ", "Live link listening on 127.0.0.1:%d", static_cast<int>(Port()));
  return true;
}

void LiveLink::Disconnect() {
  m_client.Close();
  Log("info ", "Live link: Blender disconnected");
}

int LiveLink::Poll(Scene& scene, const MoveBody& moveBody) {
  if (!m_listener.IsOpen()) return 0;
  if (!m_client.IsOpen()) {
    m_client = m_listener.Accept();
    if (!m_client.IsOpen()) return 0;
    m_buffer.clear();
    Log("info ", "Live link: Blender connected");
  }

  // Reading stops once a line's worth is held, so a fast sender can't keep one poll busy.
  using Received = platform::LoopbackSocket::Received;
  bool lost = false;
  while (m_buffer.size() <= kMaxLineBytes) {
    const size_t held = m_buffer.size();
    m_buffer.resize(held + kReceiveChunk);
    size_t bytes = 0;
    const Received received = m_client.Receive(&m_buffer[held], kReceiveChunk, bytes);
    m_buffer.resize(held + bytes);
    if (received == Received::kData) continue;
    lost = received != Received::kNothingYet;
    break;
  }

  int applied = 0;
  bool tooLong = false;
  size_t start = 0;
  for (size_t end; (end = m_buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end - start > kMaxLineBytes) {
      tooLong = true;
      break;
    }
    ApplyMessage(m_buffer.substr(start, end - start), scene, moveBody, applied);
  }
  m_buffer.erase(0, start);
  if (tooLong || m_buffer.size() > kMaxLineBytes) {
    Log("warn ", "Live link: a message longer than %zu bytes - dropping the connection", kMaxLineBytes);
    m_buffer.clear();
    lost = true;
  }
  if (lost) Disconnect();
  return applied;
}

void LiveLink::ApplyMessage(const std::string& line, Scene& scene, const MoveBody& moveBody, int& applied) {
  // Junk lines are ignored without a word: one warning a line would let a sender flood the log.
  if (JsonNestingDepth(line.data(), line.size()) > kMaxOutsideJsonDepth) return;
  const Json message = ParseOutsideJson(line, "Live link");
  if (!message.is_object()) return;
  const std::string op = StringField(message, "op");
  const Entity entity = scene.FindByName(StringField(message, "name"));
  if (!scene.registry.Valid(entity)) return;
  bool changed = false;
  if (op == "transform") changed = ApplyTransform(message, entity, scene, moveBody);
  else if (op == "light") changed = ApplyLight(message, entity, scene);
  else if (op == "visible") changed = ApplyVisible(message, entity, scene);
  if (changed) ++applied;
}

}  // namespace qs
