// sm_90a probe of programmatic dependent launch: a primary that lets its dependent start halfway
// through its writes, and a dependent that does its prologue on its own memory, waits for the
// primary, then reads the primary's output; launched with cudaLaunchKernelEx and
// cudaLaunchAttributeProgrammaticStreamSerialization through TARN_LAUNCH_EX. The GPU build compiles
// and links it (there is no GPU to run it on); tests/test_sm90_probes.py reads its SASS for the
// griddepcontrol instructions.
#include <cstdio>

#include <cuda_runtime.h>

#include "tarn_mla/hw/hw.h"

namespace probe {

using namespace tarn;

TARN_KERNEL void primary(int* out, int n) {
  const int i = int(hw::block_idx().x * hw::block_dim().x + hw::thread_idx());
  if (i < n / 2) out[i] = 3 * i + 1;
  hw::launch_dependents();
  if (i < n / 2) out[n / 2 + i] = 3 * (n / 2 + i) + 1;
}

TARN_KERNEL void dependent(const int* in, int* own, int* out, int n) {
  const int i = int(hw::block_idx().x * hw::block_dim().x + hw::thread_idx());
  if (i < n) own[i] = i;  // prologue: memory the primary does not touch
  hw::wait_for_prerequisite_grids();
  if (i < n) out[i] = 2 * in[i];
}

}  // namespace probe

#define PROBE_CHECK(call)                                                                     \
  do {                                                                                        \
    const cudaError_t e = (call);                                                             \
    if (e != cudaSuccess) {                                                                   \
      std::fprintf(stderr, "%s: %s\n", #call, cudaGetErrorString(e));                         \
      return 1;                                                                               \
    }                                                                                         \
  } while (0)

int main() {
  constexpr int n = 1 << 16, threads = 256;
  int *in = nullptr, *own = nullptr, *out = nullptr;
  PROBE_CHECK(cudaMalloc(&in, n * sizeof(int)));
  PROBE_CHECK(cudaMalloc(&own, n * sizeof(int)));
  PROBE_CHECK(cudaMalloc(&out, n * sizeof(int)));
  cudaStream_t stream = nullptr;
  PROBE_CHECK(cudaStreamCreate(&stream));
  probe::primary<<<n / 2 / threads, threads, 0, stream>>>(in, n);
  PROBE_CHECK(cudaGetLastError());

  cudaLaunchAttribute attr = {};
  attr.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attr.val.programmaticStreamSerializationAllowed = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(n / threads);
  config.blockDim = dim3(threads);
  config.stream = stream;
  config.attrs = &attr;
  config.numAttrs = 1;
  PROBE_CHECK(TARN_LAUNCH_EX(config, probe::dependent, static_cast<const int*>(in), own, out, n));
  PROBE_CHECK(cudaStreamSynchronize(stream));

  int sample = 0;
  PROBE_CHECK(cudaMemcpy(&sample, out + n - 1, sizeof sample, cudaMemcpyDeviceToHost));
  std::printf("out[%d] = %d (expected %d)\n", n - 1, sample, 2 * (3 * (n - 1) + 1));
  PROBE_CHECK(cudaFree(in));
  PROBE_CHECK(cudaFree(own));
  PROBE_CHECK(cudaFree(out));
  return sample == 2 * (3 * (n - 1) + 1) ? 0 : 1;
}
