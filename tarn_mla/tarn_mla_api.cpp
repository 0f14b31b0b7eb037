// Host entries of the two operators: argument checks, output allocation, the kernel records and the
// launches. Checks are TORCH_CHECKs so that a caller gets PyTorch's exception with this function's
// name and place; launch-path failures end the process in the launchers instead.
#include "tarn_mla/tarn_mla_api.h"

#include <cuda_runtime_api.h>
#include <cutlass/numeric_types.h>
#include <torch/types.h>

#include "tarn_mla/host_platform.h"
#include "tarn_mla/tarn_mla.h"

// Tensor arguments live on this build's device type (CUDA, or CPU for the emulated build).
#define CHECK_DEVICE(x) TORCH_CHECK(x.device().type() == tarn::host::kDeviceType, #x " must be on CUDA")
// ("contiguous" is PyTorch's contiguity test.)
#define CHECK_CONTIGUOUS(x) TORCH_CHECK(x.is_contiguous(), #x " must be contiguous")

// Key positions per key block of the attention kernel, and the cost of one piece, in key blocks.
static constexpr int kBlockN = 64;
static constexpr int kFixedOverheadNumBlocks = 5;
std::vector<at::Tensor> get_mla_metadata(at::Tensor &seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  // The schedule is made on the device: the host never reads the key lengths.
  TORCH_CHECK(seqlens_k.device().type() == tarn::host::kDeviceType, "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  const int batch_size = seqlens_k.size(0);
  int *seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();
  // Every KV head and every 64-row query tile claims its own share of the multiprocessors.
  TORCH_CHECK(num_heads_k >= 1, "get_mla_metadata: num_heads_k must be at least 1, got ", num_heads_k);
  const int64_t num_m_tiles = (num_heads_per_head_k + 63) / 64;
  TORCH_CHECK(num_m_tiles > 0, "get_mla_metadata: num_heads_per_head_k must be at least 1, got ",
              num_heads_per_head_k);
  const int64_t sm_count = tarn::host::current_device_properties().multiprocessor_count;
  const int num_sm_parts = sm_count / num_heads_k / num_m_tiles;
  TORCH_CHECK(batch_size == 0 || num_sm_parts > 0, "get_mla_metadata: ", num_heads_k, " KV heads × ",
              num_m_tiles, " query tiles leave no partition of the ", sm_count,
              " multiprocessors for a batch of ", batch_size, " sequences (num_sm_parts would be 0)");
  auto tile_scheduler_metadata = torch::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  auto num_splits = torch::empty({batch_size + 1}, options);
  int *tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  int *num_splits_ptr = num_splits.data_ptr<int>();
  tarn::host::DeviceGuard device_guard{seqlens_k.device()};
  const cudaStream_t stream = tarn::host::current_stream();
  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
  params.num_splits_ptr = num_splits_ptr;
  params.batch_size = batch_size;
  params.block_size_n = kBlockN;
  params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
  params.num_sm_parts = num_sm_parts;
  const tarn::host::LaunchMemory launch_memory{seqlens_k, tile_scheduler_metadata, num_splits}; get_mla_metadata_func(params, stream);
  return {tile_scheduler_metadata, num_splits};
}

// Forward entry. The query heads that share one key head are folded into extra query rows of it
// (folded row r of key head k is token r / ngroups of query head k * ngroups + r % ngroups), so the
// kernels see num_heads_k heads and seqlen_q = seqlen_q_ori * ngroups rows.
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor &q,                               // batch_size x seqlen_q x num_heads x head_size
                                            const at::Tensor &kcache,                    // num_blocks x page_block_size x num_heads_k x head_size
                                            const std::optional<at::Tensor> &vcache_,    // num_blocks x page_block_size x num_heads_k x head_size_v
                                            const int64_t head_size_v,
                                            const at::Tensor &seqlens_k,                 // batch_size
                                            const at::Tensor &block_table,               // batch_size x max_num_blocks_per_seq
                                            const double softmax_scale,
                                            bool is_causal,
                                            const at::Tensor &tile_scheduler_metadata,   // num_sm_parts x TileSchedulerMetaDataSize
                                            const at::Tensor &num_splits) {              // batch_size + 1
  const tarn::host::DeviceProperties dprops = tarn::host::current_device_properties();
  const bool is_sm90 = dprops.major == 9 && dprops.minor == 0;
  TORCH_CHECK(is_sm90);

  // Values are the first head_size_v columns of the key rows; without a value cache, keys stand in.
  const at::Tensor vcache = vcache_.has_value() ? vcache_.value() : kcache;
  TORCH_CHECK(q.dtype() == kcache.dtype(), "query and key must have the same dtype");

  CHECK_DEVICE(q); CHECK_DEVICE(kcache); CHECK_DEVICE(vcache);

  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  CHECK_DEVICE(block_table);
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");
  TORCH_CHECK(q.dim() == 4, "q must be 4-dimensional (batch_size, seqlen_q, num_heads, head_size), got ", q.dim(), " dimensions");
  const auto sizes = q.sizes();
  const int batch_size = sizes[0];
  int seqlen_q_ori = sizes[1];
  const int num_heads_ori = sizes[2];
  const int head_size = sizes[3];
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");
  const int max_num_blocks_per_seq = block_table.size(1);
  const int num_blocks = kcache.size(0);
  const int page_block_size = kcache.size(1);
  const int num_heads_k = kcache.size(2);
  TORCH_CHECK(num_heads_k > 0, "kcache must have at least one head (size 2 of kcache is ", num_heads_k, ")");
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_ori % num_heads_k == 0, "Number of heads in key/value must divide number of heads in query");
  const int ngroups = num_heads_ori / num_heads_k;
  // A single query token sees every key: the causal mask would cut nothing.
  if (seqlen_q_ori == 1) { is_causal = false; }
  const int seqlen_q = seqlen_q_ori * ngroups;

  // Fold: a view when the strides allow one, else a contiguous copy; the record takes the strides
  // of whichever results.
  q = q.view({batch_size, seqlen_q_ori, num_heads_k, ngroups, head_size}).transpose(2, 3).reshape({batch_size, seqlen_q, num_heads_k, head_size});

  // Sizes are compared as the kernels will use them (narrowed to 32 bits, head_size_v as given).
  TORCH_CHECK(q.sizes() == torch::IntArrayRef({batch_size, seqlen_q, num_heads_k, head_size}), "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(kcache.sizes() == torch::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size}), "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  // The value cache is not compared with the query's dtype: the kernels read values through the
  // key cache, which is (the launcher checks that both start at the same address).

  TORCH_CHECK(vcache.sizes() == torch::IntArrayRef({num_blocks, page_block_size, num_heads_k, head_size_v}), "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");

  TORCH_CHECK(block_table.sizes() == torch::IntArrayRef({batch_size, max_num_blocks_per_seq}), "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  TORCH_CHECK(page_block_size > 0, "kcache must have pages of at least one key (size 1 of kcache is ", page_block_size, ")");

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  CHECK_DEVICE(seqlens_k);
  CHECK_CONTIGUOUS(seqlens_k);
  TORCH_CHECK(seqlens_k.sizes() == torch::IntArrayRef({batch_size}), "seqlens_k must have shape (batch_size)");

  tarn::host::DeviceGuard device_guard{q.device()};

  const auto opts = q.options();
  at::Tensor out = torch::empty({batch_size, seqlen_q, num_heads_k, head_size_v}, opts);
  at::Tensor softmax_lse = torch::empty({batch_size, num_heads_k, seqlen_q}, opts.dtype(at::kFloat));

  // Every field of the record is set from its source below; value-initialising it first keeps the
  // kernels' copy deterministic (no uninitialised padding or fields). The scheduling tensors are
  // checked next, once the outputs exist, and their fields are set after their checks.
  Tarn_fwd_mla_params params = {};
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d = head_size;
  params.d_v = head_size_v;
  params.num_heads = num_heads_k;
  params.head_ratio = 1;
  params.ngroups = ngroups;
  params.is_causal = is_causal;
  params.softmax_scale = softmax_scale;
  // log2(e) applied in double, rounded to float once: exp(x * scale) = exp2(x * scale_log2).
  params.softmax_scale_log2 = float(softmax_scale * 1.4426950408889634);
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.v_row_stride = vcache.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.v_head_stride = vcache.stride(-2);
  params.o_head_stride = out.stride(-2);
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;

  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(tile_scheduler_metadata);
  CHECK_CONTIGUOUS(tile_scheduler_metadata);
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>(); params.num_sm_parts = tile_scheduler_metadata.size(0);
  TORCH_CHECK(params.num_sm_parts > 0, "tile_scheduler_metadata has no rows: no partition to place the batch's work in (get_mla_metadata gave num_sm_parts 0 for this geometry)");
  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  CHECK_DEVICE(num_splits);
  CHECK_CONTIGUOUS(num_splits);
  params.num_splits_ptr = num_splits.data_ptr<int>();
  TORCH_CHECK(num_splits.numel() >= batch_size + 1, "num_splits must hold batch_size + 1 = ", batch_size + 1, " values (one more than the sequences of the batch), got ", num_splits.numel());
  // One accumulator slot per piece of a sequence: a schedule has at most batch_size + num_sm_parts - 1.
  at::Tensor softmax_lse_accum = torch::empty({batch_size + params.num_sm_parts, num_heads_k, seqlen_q}, opts.dtype(at::kFloat));
  at::Tensor out_accum = torch::empty({batch_size + params.num_sm_parts, num_heads_k, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
  params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
  params.o_accum_ptr = out_accum.data_ptr();
  const cudaStream_t stream = tarn::host::current_stream();
  TORCH_CHECK(head_size == 576);
  const tarn::host::LaunchMemory launch_memory{q, kcache, vcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits, out, softmax_lse, softmax_lse_accum, out_accum};
  // A query without tokens has no rows to compute: the outputs are empty and nothing is launched
  // (a zero grid dimension is not a launch the runtime accepts).
  const bool launch = seqlen_q > 0;
  const auto q_dtype = q.dtype();
  if (q_dtype == torch::kBFloat16) {
    if (launch) run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(params, stream);
  } else if (q_dtype == torch::kHalf) {
    if (launch) run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(params, stream);
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }

  // Unfold to the caller's token and head order.
  out = out.view({batch_size, seqlen_q_ori, ngroups, num_heads_k, head_size_v}).transpose(2, 3).reshape({batch_size, seqlen_q_ori, num_heads_ori, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, seqlen_q_ori, ngroups}).transpose(2, 3).reshape({batch_size, num_heads_ori, seqlen_q_ori});

  return {out, softmax_lse};
}
