// Compute on the CPU: each dispatch calls its stage function once per thread, in thread order.
#include "physics/ComputeSystemCpu.h"

#include <cstring>
#include <vector>

#include <glm/vec4.hpp>

#include "physics/HairStages.h"

namespace qs::compute {

namespace {

// Plain host memory. Shaders and the caller see the same bytes, so Map copies nothing and Unmap
// has nothing to send.
class CpuBuffer final : public Buffer {
 public:
  // The size is rounded up to whole vec4s and one more is added: 3 elements of 12 bytes are 36
  // bytes, which gives 3 + 1 vec4s, or 64 bytes. A count of 0 still gets one, so Map has storage
  // to point at.
  CpuBuffer(BufferKind kind, size_t count, size_t stride, const void* data)
      : Buffer(kind, count, stride), m_data((count * stride + 15) / 16 + 1, glm::vec4(0.0f)) {
    if (data) std::memcpy(m_data.data(), data, count * stride);
  }
  void* Map() override { return m_data.data(); }
  void Unmap() override {}
  void* Data() { return m_data.data(); }

 protected:
  std::shared_ptr<Buffer> MakeReadBackTwin() override {
    return std::make_shared<CpuBuffer>(BufferKind::ReadBack, Count(), Stride(), nullptr);
  }

 private:
  std::vector<glm::vec4> m_data;  // 16-byte aligned, never empty
};

class CpuShader final : public Shader {
 public:
  CpuShader(std::string name, hair::StageFn fn) : Shader(std::move(name)), m_fn(fn) {}
  hair::StageFn Fn() const { return m_fn; }

 private:
  hair::StageFn m_fn;
};

// Keeps the current bindings apart from the recorded commands: Dispatch takes a snapshot of them,
// Execute runs the snapshots in order, and the bindings stay in place for the next dispatch.
class CpuQueue final : public Queue {
 public:
  void SetBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer) override {
    if (slot < m_bound.size()) m_bound[slot] = buffer;
  }
  void SetConstants(const void* data, size_t bytes) override {
    m_constants.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
  }
  void Dispatch(const Shader& shader, uint32_t threads) override {
    Command c;
    // The cast is unchecked, so the shader must come from a CPU system's CreateShader.
    c.fn = static_cast<const CpuShader&>(shader).Fn();
    c.threads = threads;
    // Copying the pointers keeps the buffers alive until Execute, and later SetBuffer calls don't
    // change this command.
    c.buffers = m_bound;
    c.constants.resize((sizeof(hair::HairConstants) + 15) / 16, glm::vec4(0.0f));
    // The stage gets a full HairConstants whatever size was set: a shorter block leaves zeros at
    // its end and a longer one is cut.
    std::memcpy(c.constants.data(), m_constants.data(), std::min(m_constants.size(), sizeof(hair::HairConstants)));
    m_commands.push_back(std::move(c));
  }
  void ScheduleReadback(const std::shared_ptr<Buffer>& dst, const std::shared_ptr<Buffer>& src) override {
    Command c;
    c.readbackDst = dst;
    c.readbackSrc = src;
    m_commands.push_back(std::move(c));
  }
  void Execute() override {
    if (m_commands.empty()) return;
    ++m_submissions;
    // Commands run one after the other inside this call, so each one sees what those before it
    // wrote, and Wait can be empty.
    for (Command& c : m_commands) Run(c);
    m_commands.clear();
  }
  void Wait() override {}

 private:
  struct Command {
    hair::StageFn fn = nullptr;
    uint32_t threads = 0;
    std::array<std::shared_ptr<Buffer>, hair::kSlotCount> buffers;
    std::vector<glm::vec4> constants;
    std::shared_ptr<Buffer> readbackDst, readbackSrc;
  };
  static void Run(Command& c) {
    if (c.readbackDst && c.readbackSrc) {
      const size_t bytes = std::min(c.readbackDst->Bytes(), c.readbackSrc->Bytes());
      std::memcpy(c.readbackDst->Map(), c.readbackSrc->Map(), bytes);
      return;
    }
    hair::HairBindings bindings;
    // A slot without a buffer reaches the stage as a null pointer.
    for (size_t s = 0; s < c.buffers.size(); ++s) bindings.slots[s] = c.buffers[s] ? c.buffers[s]->Map() : nullptr;
    bindings.constants = reinterpret_cast<const hair::HairConstants*>(c.constants.data());
    // One call gets the whole thread count; going through the threads is the stage function's job.
    c.fn(bindings, 0, c.threads);
  }

  std::array<std::shared_ptr<Buffer>, hair::kSlotCount> m_bound;
  std::vector<uint8_t> m_constants;
  std::vector<Command> m_commands;
};

class CpuSystem final : public System {
 public:
  std::shared_ptr<Buffer> CreateBuffer(BufferKind kind, size_t count, size_t stride, const void* data,
                                       std::string&) override {
    return std::make_shared<CpuBuffer>(kind, count, stride, data);
  }
  std::shared_ptr<Shader> CreateShader(const std::string& name, std::string& error) override {
    const hair::StageEntry* stage = hair::FindStage(name);
    if (!stage) {
      error = "no CPU stage " + name;
      return nullptr;
    }
    return std::make_shared<CpuShader>(name, stage->fn);
  }
  std::shared_ptr<Queue> CreateQueue(std::string&) override { return std::make_shared<CpuQueue>(); }
};

}  // namespace

std::shared_ptr<System> CreateCpuSystem() { return std::make_shared<CpuSystem>(); }

}  // namespace qs::compute
