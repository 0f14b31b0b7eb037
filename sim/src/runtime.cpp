// The emulated CUDA runtime: device properties, kernel attributes, errors (last and sticky), and
// launches, whose blocks are spread over a pool of host worker threads.
#include "tarn_sim/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "tarn_sim/tma.h"

namespace tarn::sim {
namespace {

using detail::Launch;

struct KernelAttributes {
  int max_dynamic_smem = 49152;
  bool non_portable_cluster = false;  // cudaFuncAttributeNonPortableClusterSizeAllowed
  std::size_t static_smem = 0;  // the most static shared memory a launch of the kernel has used so far
};

struct DeviceState {
  std::mutex mu;
  cudaError_t sticky = cudaSuccess;
  std::string last_failure;
  std::unordered_map<const void*, KernelAttributes> kernels;
};

DeviceState& device() {
  static DeviceState* d = new DeviceState;  // never destroyed: usable from any static destructor
  return *d;
}

// The last error is the host thread's, as the runtime keeps it: a call on another thread neither
// sees nor clears it. The sticky error is the device's.
thread_local cudaError_t t_last = cudaSuccess;

std::mutex& launch_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Records a non-sticky error as the last error; returns what the call returns.
cudaError_t set_last(cudaError_t e) {
  DeviceState& d = device();
  std::lock_guard<std::mutex> lock(d.mu);
  if (d.sticky != cudaSuccess) return d.sticky;
  if (e != cudaSuccess) t_last = e;
  return e;
}

cudaError_t sticky_error() {
  DeviceState& d = device();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.sticky;
}

bool parse_int(const char* s, long lo, long hi, long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

unsigned worker_count() {
  long n = 0;
  const char* env = std::getenv("TARN_SIM_THREADS");
  if (env && parse_int(env, 1, 4096, &n)) return unsigned(n);
  if (env) std::fprintf(stderr, "tarn_sim: ignoring TARN_SIM_THREADS=%s (a positive number)\n", env);
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

// ---- workers ----------------------------------------------------------------------------------------
void work(Launch& L) {
  for (;;) {
    unsigned long long u = L.next_unit.fetch_add(1, std::memory_order_relaxed);
    if (u >= L.unit_count || L.stopping(u)) return;
    if (L.cluster_size > 1) detail::run_cluster(L, u);
    else detail::run_block(L, u);
  }
}

// Helper threads live for the whole process (each keeps its fiber stacks and shared memory for
// reuse); the launching thread works too.
class Pool {
 public:
  void run(Launch& L, unsigned workers) {
    const unsigned helpers = workers - 1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (threads_.size() < helpers) {
        const unsigned idx = unsigned(threads_.size());
        threads_.emplace_back([this, idx, seen = generation_] { main(idx, seen); });
      }
      job_ = &L;
      job_helpers_ = helpers;
      running_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
    work(L);
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
  }

 private:
  void main(unsigned idx, unsigned long long seen) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (idx >= job_helpers_) continue;
      Launch* L = job_;
      lock.unlock();
      work(*L);
      lock.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  unsigned long long generation_ = 0;
  Launch* job_ = nullptr;
  unsigned job_helpers_ = 0;
  unsigned running_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: its threads wait until the process ends
  return *p;
}

bool valid_config(dim3 grid, dim3 block) {
  if (!grid.x || !grid.y || !grid.z || !block.x || !block.y || !block.z) return false;
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
  if (std::size_t(block.x) * block.y * block.z > detail::kMaxBlockThreads) return false;
  if (grid.x > 0x7fffffffu || grid.y > 65535 || grid.z > 65535) return false;
  return true;
}

}  // namespace

// ---- device properties -------------------------------------------------------------------------------
// Read at every query, so that a test can configure the emulated platform per process.
const DeviceProperties& device_properties() {
  thread_local DeviceProperties p;
  p = DeviceProperties{};
  long v = 0;
  if (const char* s = std::getenv("TARN_SIM_SM_COUNT")) {
    if (parse_int(s, 1, 100000, &v)) p.multiprocessor_count = int(v);
    else std::fprintf(stderr, "tarn_sim: ignoring TARN_SIM_SM_COUNT=%s (a positive number)\n", s);
  }
  if (const char* s = std::getenv("TARN_SIM_CC")) {
    int major = 0, minor = 0;
    char tail = 0;
    if (std::sscanf(s, "%d.%d%c", &major, &minor, &tail) == 2 && major > 0 && minor >= 0 && minor < 10) {
      p.major = major;
      p.minor = minor;
    } else {
      std::fprintf(stderr, "tarn_sim: ignoring TARN_SIM_CC=%s (like 9.0)\n", s);
    }
  }
  return p;
}

bool checks_enabled() {
  const char* s = std::getenv("TARN_SIM_CHECKS");
  if (!s || std::strcmp(s, "1") == 0) return true;
  if (std::strcmp(s, "0") == 0) return false;
  std::fprintf(stderr, "tarn_sim: ignoring TARN_SIM_CHECKS=%s (0 or 1)\n", s);
  return true;
}

namespace rt {

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (cudaError_t e = sticky_error()) return e;
  if (!func) return set_last(cudaErrorInvalidDeviceFunction);
  const DeviceProperties& props = device_properties();
  DeviceState& d = device();
  std::unique_lock<std::mutex> lock(d.mu);
  KernelAttributes& k = d.kernels[func];
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      // The kernel's static shared memory becomes known when it first runs; before that the check
      // can only count what earlier launches showed (the launch repeats the check with what it sees).
      if (value < 0 || std::size_t(value) + k.static_smem > std::size_t(props.max_shared_memory_per_block_optin)) break;
      k.max_dynamic_smem = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) break;
      return cudaSuccess;
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
      if (value != 0 && value != 1) break;
      k.non_portable_cluster = value == 1;
      return cudaSuccess;
    default:
      break;
  }
  lock.unlock();
  return set_last(cudaErrorInvalidValue);
}

cudaError_t cudaGetLastError() {
  DeviceState& d = device();
  std::lock_guard<std::mutex> lock(d.mu);
  if (d.sticky != cudaSuccess) return d.sticky;
  const cudaError_t e = t_last;
  t_last = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() {
  DeviceState& d = device();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.sticky != cudaSuccess ? d.sticky : t_last;
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorMisalignedAddress: return "misaligned address";
    case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorInvalidClusterSize: return "a kernel launch error has occurred due to cluster misconfiguration";
    default: return "unrecognized error code";
  }
}

cudaError_t cudaDeviceSynchronize() { return sticky_error(); }

cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** func, unsigned int version,
                                             unsigned long long flags, cudaDriverEntryPointQueryResult* status) {
  if (cudaError_t e = sticky_error()) return e;
  if (!symbol || !func || flags > cudaEnablePerThreadDefaultStream || version > tma_detail::kDriverVersion)
    return set_last(cudaErrorInvalidValue);
  // Every driver function the emulator has dates from CUDA 12.0 (the tensor maps).
  void* f = tma_detail::driver_entry_point(symbol);
  const bool recent_enough = version >= 12000;
  *func = f && recent_enough ? f : nullptr;
  if (status)
    *status = !f ? cudaDriverEntryPointSymbolNotFound
                 : recent_enough ? cudaDriverEntryPointSuccess : cudaDriverEntryPointVersionNotSufficent;
  return cudaSuccess;
}

cudaError_t cudaGetDriverEntryPoint(const char* symbol, void** func, unsigned long long flags,
                                    cudaDriverEntryPointQueryResult* status) {
  return rt::cudaGetDriverEntryPointByVersion(symbol, func, tma_detail::kDriverVersion, flags, status);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device_id) {
  if (cudaError_t e = sticky_error()) return e;
  if (!value) return set_last(cudaErrorInvalidValue);
  if (device_id != 0) return set_last(cudaErrorInvalidDevice);
  const DeviceProperties& p = device_properties();
  switch (attr) {
    case cudaDevAttrMultiProcessorCount: *value = p.multiprocessor_count; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; return cudaSuccess;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = p.max_shared_memory_per_block_optin; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = p.shared_memory_per_block; return cudaSuccess;
    case cudaDevAttrReservedSharedMemoryPerBlock: *value = p.reserved_shared_memory_per_block; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
      *value = p.max_shared_memory_per_block_optin + p.reserved_shared_memory_per_block;
      return cudaSuccess;
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrWarpSize: *value = 32; return cudaSuccess;
    default: return set_last(cudaErrorInvalidValue);
  }
}

}  // namespace rt

// ---- launch --------------------------------------------------------------------------------------------
cudaError_t read_launch_attributes(const cudaLaunchConfig_t& config, LaunchOptions* options) {
  if (cudaError_t e = sticky_error()) return e;
  if (config.numAttrs > 0 && !config.attrs) return set_last(cudaErrorInvalidValue);
  for (unsigned i = 0; i < config.numAttrs; ++i) {
    const cudaLaunchAttribute& a = config.attrs[i];
    switch (a.id) {
      case cudaLaunchAttributeClusterDimension:
        options->cluster = dim3(a.val.clusterDim.x, a.val.clusterDim.y, a.val.clusterDim.z);
        options->explicit_cluster = true;
        break;
      case cudaLaunchAttributeProgrammaticStreamSerialization:
        options->programmatic = a.val.programmaticStreamSerializationAllowed != 0;
        break;
      default:
        return set_last(cudaErrorNotSupported);
    }
  }
  return cudaSuccess;
}

cudaError_t launch(const void* func, const char* name, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t /*stream: launches complete in order before returning*/, const LaunchOptions& options,
                   const std::function<void()>& body) {
  if (detail::inside_block()) {
    std::fprintf(stderr, "tarn_sim: kernel %s launched from kernel code\n", name);
    std::abort();
  }
  std::lock_guard<std::mutex> serial(launch_mutex());
  if (cudaError_t e = sticky_error()) return e;
  if (!valid_config(grid, block)) return set_last(cudaErrorInvalidConfiguration);

  KernelAttributes attrs;
  {
    DeviceState& d = device();
    std::lock_guard<std::mutex> lock(d.mu);
    auto it = d.kernels.find(func);
    if (it != d.kernels.end()) attrs = it->second;
  }
  if (dynamic_smem > std::size_t(attrs.max_dynamic_smem) || dynamic_smem + attrs.static_smem > detail::kMaxBlockSmem)
    return set_last(cudaErrorInvalidValue);
  LaunchOptions run_options = options;
  if (cudaError_t e = detail::resolve_cluster(func, grid, block.x * block.y * block.z, dynamic_smem + attrs.static_smem,
                                              attrs.non_portable_cluster, device_properties().multiprocessor_count,
                                              &run_options))
    return set_last(e);

  Launch L;
  L.func = func;
  L.name = name;
  L.grid = grid;
  L.block = block;
  L.dynamic_smem = dynamic_smem;
  L.known_static_smem = attrs.static_smem;
  L.body = &body;
  L.threads_per_block = block.x * block.y * block.z;
  L.block_count = (unsigned long long)grid.x * grid.y * grid.z;
  L.checks = checks_enabled();
  L.options = run_options;
  L.cluster_size = run_options.cluster.x * run_options.cluster.y * run_options.cluster.z;
  L.unit_count = L.cluster_size > 1 ? L.block_count / L.cluster_size : L.block_count;
  const unsigned workers = unsigned(std::min<unsigned long long>(worker_count(), L.unit_count));
  detail::dependent_launch_begin(L);
  pool().run(L, workers);
  detail::dependent_launch_end(L);

  // Device printf output appears after the kernel, in block order.
  std::sort(L.printf_output.begin(), L.printf_output.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [blk, text] : L.printf_output) std::fwrite(text.data(), 1, text.size(), stdout);
  if (!L.printf_output.empty()) std::fflush(stdout);

  DeviceState& d = device();
  std::lock_guard<std::mutex> lock(d.mu);
  if (L.static_smem_used > 0) {
    KernelAttributes& k = d.kernels[func];
    k.static_smem = std::max(k.static_smem, L.static_smem_used);
  }
  if (!L.failed) return cudaSuccess;
  d.last_failure = L.message;
  if (L.report_stderr) {
    std::fprintf(stderr, "tarn_sim: kernel %s failed: %s\n", name, L.message.c_str());
    std::fflush(stderr);
  }
  if (L.sticky) d.sticky = L.error;
  t_last = L.error;
  return L.error;
}

std::string last_failure_message() {
  DeviceState& d = device();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.last_failure;
}

void reset_device_for_tests() {
  DeviceState& d = device();
  std::lock_guard<std::mutex> lock(d.mu);
  d.sticky = cudaSuccess;
  t_last = cudaSuccess;
  d.last_failure.clear();
  d.kernels.clear();
  detail::dependent_launch_reset();
}

}  // namespace tarn::sim
