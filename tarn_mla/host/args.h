// Tensor arguments of the host entries, as their checks and allocations read them, for the two kinds
// of call an entry serves:
//
// - a device call (the build's dispatch key): the kernels run on the tensors' data;
// - a traced call (the Meta key: FakeTensor, torch.compile, torch.export, or plain meta tensors): the
//   same checks and allocations run on meta tensors, so a tracer refuses what the device call would
//   refuse, with the same exception, and gets outputs of the real layouts. Nothing is launched, and
//   nothing asks a device for anything but the multiprocessor count the schedule is sized by.
//
// A traced tensor's sizes and strides may be symbols of the tracer's shape environment, so every
// size an entry reads is a c10::SymInt: a plain integer in a device call. Comparing a symbol decides
// it with a guard, so a traced graph is kept only for the sizes that pass the same checks.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <ATen/core/Tensor.h>
#include <c10/core/SymInt.h>
#include <torch/types.h>

#include "tarn_mla/host/check.h"
#include "tarn_mla/host/platform.h"

namespace tarn::host {

enum class Target { kDevice, kMeta };

using Int = c10::SymInt;

// Sizes are narrowed to 32 bits, as the kernels take them; a symbol stands for a size the tracer
// only sees through the checks, and stays as it is.
inline Int narrowed(const Int &v) {
  if (const std::optional<int64_t> c = v.maybe_as_int()) return Int(static_cast<int32_t>(*c));
  return v;
}

// One tensor argument of a call, or a tensor the entry made for it. Only what the entries read is
// offered, each in a form that holds for a traced call too: at::Tensor's plain size accessors refuse
// a tensor with symbolic sizes, and its data pointers a meta tensor. So a check reads its tensors
// through this class (a helper of the checks takes a const Arg &): the tensor itself is handed out
// only on request (tensor()), never converted to silently.
class Arg {
 public:
  Arg(at::Tensor tensor, Target target) : tensor_(std::move(tensor)), target_(target) {}

  const at::Tensor &tensor() const { return tensor_; }
  Target target() const { return target_; }

  // On the device of this call: the build's device type, or meta in a traced call (a fake tensor is
  // meta inside the kernel, whatever device the tracer shows for it).
  bool on_device() const {
    return target_ == Target::kMeta ? tensor_.is_meta() : tensor_.device().type() == kDeviceType;
  }

  caffe2::TypeMeta dtype() const { return tensor_.dtype(); }
  c10::Device device() const { return tensor_.device(); }
  int64_t dim() const { return tensor_.dim(); }
  int64_t element_size() const { return tensor_.element_size(); }
  Int size(int64_t d) const { return tensor_.sym_size(d); }
  Int stride(int64_t d) const { return tensor_.sym_stride(d); }
  c10::SymIntArrayRef sizes() const { return tensor_.sym_sizes(); }
  c10::SymIntArrayRef strides() const { return tensor_.sym_strides(); }
  Int numel() const { return tensor_.sym_numel(); }
  Int storage_offset() const { return tensor_.sym_storage_offset(); }
  bool is_contiguous() const { return tensor_.is_contiguous(); }
  at::TensorOptions options() const { return tensor_.options(); }

  Arg view(c10::SymIntArrayRef sizes) const { return {tensor_.view_symint(sizes), target_}; }
  Arg transpose(int64_t dim0, int64_t dim1) const { return {tensor_.transpose(dim0, dim1), target_}; }
  Arg reshape(c10::SymIntArrayRef sizes) const { return {tensor_.reshape_symint(sizes), target_}; }

  // The data address. A traced tensor has none: its offset in bytes into its storage stands in
  // (storages start at least 16-byte aligned, so alignments come out as on the device). The typed
  // form checks the element type as a device tensor's does.
  void *data_ptr() const {
    if (target_ == Target::kMeta) return offset_address();
    return tensor_.data_ptr();
  }
  template <class T>
  T *data_ptr() const {
    if (target_ == Target::kMeta) {
      (void)at::empty({0}, tensor_.options()).data_ptr<T>();  // the element type check, on no data
      return static_cast<T *>(offset_address());
    }
    return tensor_.data_ptr<T>();
  }

 private:
  void *offset_address() const {
    const int64_t bytes = tensor_.sym_storage_offset().guard_int(__FILE__, __LINE__) * element_size();
    return reinterpret_cast<void *>(static_cast<uintptr_t>(bytes));
  }

  at::Tensor tensor_;
  Target target_;
};

// The current device's properties, for a device call; a traced call has no device to ask.
inline std::optional<DeviceProperties> device_properties(Target target) {
  if (target == Target::kMeta) return std::nullopt;
  return current_device_properties();
}

// A fresh contiguous tensor for the call (a meta one for a traced call: its options are a meta tensor's).
inline Arg empty(c10::SymIntArrayRef sizes, const at::TensorOptions &options, Target target) {
  return {torch::empty_symint(sizes, options), target};
}
inline Arg zeros(c10::SymIntArrayRef sizes, const at::TensorOptions &options, Target target) {
  return {torch::zeros_symint(sizes, options), target};
}

// The device guard of a device call, taken before anything asks the device for its properties or its
// stream (the caller's current device may be another one). A traced call has no device to make
// current, and a tensor on another device type leaves the current device as it is: its own device
// check refuses it.
class CallGuard {
 public:
  explicit CallGuard(const Arg &tensor) {
    if (tensor.target() == Target::kDevice && tensor.on_device()) guard_.emplace(tensor.device());
  }

 private:
  std::optional<DeviceGuard> guard_;
};

// Why `bytes`-wide vector accesses to a tensor's elements would be misaligned: its data address, or
// the stride of a dimension the accesses step along that is not a multiple of `bytes`. The accesses
// run densely along the last dimension (the entries require it dense and its length a multiple of
// the vector); an index into a dimension of length 1 is always 0, so its stride does not count.
// Empty when every access is aligned.
inline std::string misalignment(const Arg &t, int64_t bytes) {
  if (t.numel() == 0) return {};
  const auto address = reinterpret_cast<std::uintptr_t>(t.data_ptr());
  if (address % bytes != 0) {
    std::ostringstream s;
    s << ": data address 0x" << std::hex << address << std::dec << " is " << address % bytes
      << " bytes past a multiple of " << bytes;
    return s.str();
  }
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    const Int stride_bytes = t.stride(d) * t.element_size();
    if (t.size(d) > 1 && stride_bytes % bytes != 0)
      return c10::str(": stride ", t.stride(d), " of dimension ", d, " is ", stride_bytes, " bytes, not a multiple of ",
                      bytes);
  }
  return {};
}

}  // namespace tarn::host

// Tensor arguments live on this build's device type (CUDA, or CPU for the emulated build).
#define CHECK_DEVICE(place, x) TARN_CHECK(place, x.on_device(), #x " must be on CUDA")
// ("contiguous" is PyTorch's contiguity test.)
#define CHECK_CONTIGUOUS(place, x) TARN_CHECK(place, x.is_contiguous(), #x " must be contiguous")

// The kernels move the data of x in `bytes`-wide accesses (16-byte copies, 16-byte loads of a row).
#define CHECK_ALIGNED(place, x, bytes)                                                              \
  do {                                                                                              \
    if (const std::string why_ = ::tarn::host::misalignment(x, bytes); !why_.empty())               \
      TARN_CHECK(place, false, #x, why_, " (the kernels access it in ", bytes, "-byte vectors)");   \
  } while (0)
