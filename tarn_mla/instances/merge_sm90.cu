// The launcher of the merge of attention states and its kernel instances (every input type with
// every output type).
#include "tarn_mla/hw/device_runtime.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/hw/launch_check.h"
#include "tarn_mla/merge/kernel.h"
#include "tarn_mla/tarn_mla.h"

void run_merge_attention_states(Tarn_merge_params& params, cudaStream_t stream) {
  const auto kernel = tarn::merge_kernel_for(params);
  if (kernel == nullptr) TARN_HOST_ASSERT(TARN_REPORT_AT_MERGE_ELEMENT_TYPES, false);  // a record the entry did not fill
  // Four rows per block, at most one wave of blocks (a multiprocessor holds 16 of 128 threads),
  // which then step over the rest: the merge reads each byte once, so more blocks would only add
  // launch work.
  const int64_t rows = int64_t(params.batch) * params.seqlen * params.heads;
  const int64_t blocks = (rows + tarn::merge::kWarps - 1) / tarn::merge::kWarps;
  const int64_t wave = int64_t(16) * (params.multiprocessors > 0 ? params.multiprocessors : 1);
  if (blocks > 0)
    TARN_LAUNCH(kernel, dim3(unsigned(blocks < wave ? blocks : wave)), dim3(tarn::merge::kThreads), 0, stream, params);
  TARN_CUDA_CHECK(TARN_REPORT_AT_MERGE_LAUNCH, tarn::rt::cudaGetLastError());
}
