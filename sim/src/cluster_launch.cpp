// The launch rules of clusters (CUDA programming guide, Thread Block Clusters; cudaLaunchKernelEx's
// cudaLaunchAttributeClusterDimension and a kernel's compiled __cluster_dims__): the shape a launch
// runs with, and the configurations the runtime refuses with cudaErrorInvalidClusterSize (a
// launch error "due to cluster misconfiguration"), kept apart from the rest of the launch.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace tarn::sim {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<const void*, dim3> shapes;
};
Registry& registry() {
  static Registry* r = new Registry;  // filled by static initialisers, never destroyed
  return *r;
}

// What a cluster's multiprocessors offer: the hardware places a cluster's blocks on the
// multiprocessors of one GPC (16 on this device), each holding as many of them as its shared memory
// (228 KiB, every block with the 1 KiB reserve), its 2048 threads and its 32 block slots allow.
constexpr unsigned kGpcMultiprocessors = 16;
constexpr std::size_t kSmSharedBytes = 233472;
constexpr unsigned kSmThreads = 2048, kSmBlocks = 32;

}  // namespace

bool register_cluster_shape(const void* func, dim3 shape) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.shapes[func] = shape;
  return true;
}

namespace detail {

cudaError_t resolve_cluster(const void* func, dim3 grid, unsigned threads_per_block, std::size_t smem_per_block,
                            bool non_portable, int multiprocessors, LaunchOptions* options) {
  dim3 compiled(0, 0, 0);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.shapes.find(func);
    if (it != r.shapes.end()) compiled = it->second;
  }
  if (compiled.x) {
    // A compiled shape holds for every launch: a launch may repeat it, not change it.
    const dim3 c = options->cluster;
    if (options->explicit_cluster && (c.x != compiled.x || c.y != compiled.y || c.z != compiled.z))
      return cudaErrorInvalidClusterSize;
    options->cluster = compiled;
    options->explicit_cluster = true;
  }
  const dim3 c = options->cluster;
  if (!c.x || !c.y || !c.z) return cudaErrorInvalidClusterSize;
  if (grid.x % c.x || grid.y % c.y || grid.z % c.z) return cudaErrorInvalidClusterSize;
  const unsigned long long size = (unsigned long long)c.x * c.y * c.z;
  if (size > (non_portable ? 16u : 8u)) return cudaErrorInvalidClusterSize;
  if (size > 1) {
    const unsigned warps = (threads_per_block + 31) / 32;
    const std::size_t per_sm = std::min<std::size_t>(
        {kSmSharedBytes / (smem_per_block + kReservedSmem), kSmThreads / (warps * 32), kSmBlocks});
    const std::size_t sms = std::min<std::size_t>(kGpcMultiprocessors, std::size_t(std::max(multiprocessors, 1)));
    if (size > per_sm * sms) return cudaErrorInvalidClusterSize;
  }
  return cudaSuccess;
}

}  // namespace detail
}  // namespace tarn::sim
