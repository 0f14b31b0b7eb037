// The host platform of tarn_host_tests (in place of the emulated build's): CPU tensors are the device
// tensors, on a host with a second device that is current until a guard makes a tensor's device
// current. That other device fails the architecture check; every read of the device properties and
// of the stream records which device was current, so that the tests can tell a read made before the
// entry's device guard. (Both devices have 132 multiprocessors: a traced call, which has no device
// to guard, sizes its schedule by the current one.)
#pragma once

#include <optional>
#include <vector>

namespace tarn::host {

constexpr c10::DeviceType kDeviceType = c10::DeviceType::CPU;

namespace recording {
inline std::optional<c10::Device> current;  // none: the other device is current
inline std::vector<std::optional<c10::Device>> property_reads, stream_reads;
constexpr DeviceProperties kTensorsDevice{9, 0, 132};
constexpr DeviceProperties kOtherDevice{8, 0, 132};
}  // namespace recording

inline DeviceProperties current_device_properties() {
  recording::property_reads.push_back(recording::current);
  return recording::current ? recording::kTensorsDevice : recording::kOtherDevice;
}

class DeviceGuard {
 public:
  explicit DeviceGuard(c10::Device device) : previous_(recording::current) { recording::current = device; }
  ~DeviceGuard() { recording::current = previous_; }
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

 private:
  std::optional<c10::Device> previous_;
};

inline cudaStream_t current_stream() {
  recording::stream_reads.push_back(recording::current);
  return nullptr;
}

// The recording launchers run no kernel code.
class LaunchMemory {
 public:
  template <class... Tensors>
  explicit LaunchMemory(const Tensors&...) {}
};

}  // namespace tarn::host
