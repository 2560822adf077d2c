// A small compute interface for the hair simulation: a system makes buffers, shaders (by name)
// and queues; a queue records dispatches of a shader over bound buffers and read-backs from one
// buffer into another, then executes them and can be waited for. The CPU back end runs each shader
// as a C++ function (ComputeSystemCpu.h); a GPU back end runs the same stages on a device.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qs::compute {

enum class BufferKind : uint8_t {
  ReadWrite,  // shaders read and write it
  ReadBack,   // the CPU maps it for reading after a read-back into it
};

class Buffer {
 public:
  Buffer(BufferKind kind, size_t count, size_t stride) : m_kind(kind), m_count(count), m_stride(stride) {}
  virtual ~Buffer() = default;
  BufferKind Kind() const { return m_kind; }
  size_t Count() const { return m_count; }
  size_t Stride() const { return m_stride; }
  size_t Bytes() const { return m_count * m_stride; }
  // The CPU's view of the contents; null when it can't be mapped. Unmap after use.
  virtual void* Map() = 0;
  virtual void Unmap() = 0;
  // A buffer of the same size the CPU can map, for Queue::ScheduleReadback.
  std::shared_ptr<Buffer> ReadBackTwin() {
    if (!m_readBack) m_readBack = MakeReadBackTwin();
    return m_readBack;
  }

 protected:
  virtual std::shared_ptr<Buffer> MakeReadBackTwin() = 0;

 private:
  BufferKind m_kind;
  size_t m_count, m_stride;
  std::shared_ptr<Buffer> m_readBack;
};

class Shader {
 public:
  explicit Shader(std::string name) : m_name(std::move(name)) {}
  virtual ~Shader() = default;
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
};

class Queue {
 public:
  virtual ~Queue() = default;
  // The bindings of the next dispatch: buffers by slot (null unbinds) and a constant block.
  virtual void SetBuffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer) = 0;
  virtual void SetConstants(const void* data, size_t bytes) = 0;
  // Runs the shader once per thread, threads counted from 0, over the bindings as they are now.
  virtual void Dispatch(const Shader& shader, uint32_t threads) = 0;
  // Copies src into dst (same size) after the dispatches recorded before it.
  virtual void ScheduleReadback(const std::shared_ptr<Buffer>& dst, const std::shared_ptr<Buffer>& src) = 0;
  // Submits what was recorded; Wait returns once it has run. Execute with nothing recorded submits
  // nothing.
  virtual void Execute() = 0;
  virtual void Wait() = 0;
  // How many submissions Execute made (for the statistics and tests).
  uint64_t Submissions() const { return m_submissions; }

 protected:
  uint64_t m_submissions = 0;
};

class System {
 public:
  virtual ~System() = default;
  // A buffer of count elements of stride bytes, filled from data when given (else zeros); null with
  // error set when it can't be made.
  virtual std::shared_ptr<Buffer> CreateBuffer(BufferKind kind, size_t count, size_t stride, const void* data,
                                               std::string& error) = 0;
  // The named shader; null with error set when the system has none of that name.
  virtual std::shared_ptr<Shader> CreateShader(const std::string& name, std::string& error) = 0;
  virtual std::shared_ptr<Queue> CreateQueue(std::string& error) = 0;
};

}  // namespace qs::compute
