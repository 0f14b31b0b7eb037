// Host entries of the two operators: argument checks, output allocation, the kernel records and the
// launches. Checks raise PyTorch's exception from their documented places (host_check.h); a traced
// call makes the same checks and allocations (host/args.h). Launch-path failures end the process.
#include "tarn_mla/host/api.h"

#include <cuda_runtime_api.h>
#include <cutlass/numeric_types.h>
#include <torch/types.h>
#include "tarn_mla/host/packed_queries.h"
#include "tarn_mla/host/sparse_keys.h"
#include "tarn_mla/host/args.h"
#include "tarn_mla/tarn_mla.h"
using tarn::host::Arg;
using tarn::host::Int;
using tarn::host::Target;
// Tensor arguments live on this build's device type (CUDA, or CPU for the emulated build).
#define CHECK_DEVICE(place, x) TARN_CHECK(place, x.on_device(), #x " must be on CUDA")
// ("contiguous" is PyTorch's contiguity test.)
#define CHECK_CONTIGUOUS(place, x) TARN_CHECK(place, x.is_contiguous(), #x " must be contiguous")

// Packed queries (cu_seqlens_q): the offsets of the call's total_q tokens, checked as the forward
// entry checks them; never read here.
static void check_packed_offsets(const Arg &cu, const Int &batch_size, int64_t total_q, int64_t ngroups) {
  TARN_CHECK(TARN_CHECK_AT_METADATA_CU_SEQLENS_Q, cu.dtype() == torch::kInt32,
             "get_mla_metadata: cu_seqlens_q must have dtype int32, got ", cu.tensor().scalar_type());
  TARN_CHECK(TARN_CHECK_AT_METADATA_CU_SEQLENS_Q, cu.on_device(), "get_mla_metadata: cu_seqlens_q must be on CUDA");
  TARN_CHECK(TARN_CHECK_AT_METADATA_CU_SEQLENS_Q, cu.dim() == 1 && cu.size(0) == batch_size + 1,
             "get_mla_metadata: cu_seqlens_q must have shape (batch_size + 1) = (", batch_size + 1,
             "), one offset more than cache_seqlens has sequences, got ", cu.sizes());
  TARN_CHECK(TARN_CHECK_AT_METADATA_CU_SEQLENS_Q, cu.is_contiguous(),
             "get_mla_metadata: cu_seqlens_q must be contiguous");
  TARN_CHECK(TARN_CHECK_AT_METADATA_CU_SEQLENS_Q, total_q >= 0 && total_q <= INT32_MAX / ngroups,
             "get_mla_metadata: total_q (", total_q, ") must lie in [0, 2^31 / num_heads_per_head_k]: the "
             "kernels index the folded rows in 32 bits");
  TARN_CHECK(TARN_CHECK_AT_METADATA_CU_SEQLENS_Q,
             units_capacity(batch_size.guard_int(__FILE__, __LINE__), total_q, ngroups) <= INT32_MAX / tarn::geometry::kBlockM,
             "get_mla_metadata: ", total_q, " tokens of ", ngroups, " rows make too many query tiles");
}

std::vector<at::Tensor> get_mla_metadata(const Arg &seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k, const std::optional<Arg> &cu_seqlens_q,
                                         const int64_t total_q, const Target target) {
  // The schedule is made on the device: the host never reads the key lengths.
  TARN_CHECK(TARN_CHECK_AT_SEQLENS_ON_DEVICE, seqlens_k.on_device(), "seqlens_k must be on CUDA");
  TARN_CHECK(TARN_CHECK_AT_SEQLENS_CONTIGUOUS, seqlens_k.is_contiguous());
  TARN_CHECK(TARN_CHECK_AT_SEQLENS_INT32, seqlens_k.dtype() == torch::kInt32);
  const Int batch_size = tarn::host::narrowed(seqlens_k.size(0));
  int *seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();
  TARN_CHECK(TARN_CHECK_AT_BATCH_LIMIT, seqlens_k.size(0) <= (int64_t(1) << 30),
             "get_mla_metadata: a batch holds at most 2^30 sequences, got ", seqlens_k.size(0));
  // Every KV head and every 64-row query tile claims its own share of the multiprocessors.
  TARN_CHECK(TARN_CHECK_AT_KV_HEADS_POSITIVE, num_heads_k >= 1,
             "get_mla_metadata: num_heads_k must be at least 1, got ", num_heads_k);
  // Packed queries: num_heads_per_head_k is the folded rows per token, and every query tile is a work
  // unit of its own (one tile per attention block).
  const bool packed = cu_seqlens_q.has_value();
  const int64_t num_m_tiles =
      packed ? int64_t(num_heads_per_head_k >= 1)
             : (num_heads_per_head_k + tarn::geometry::kBlockM - 1) / tarn::geometry::kBlockM;
  TARN_CHECK(TARN_CHECK_AT_HEADS_PER_KV_HEAD_POSITIVE, num_m_tiles > 0,
             "get_mla_metadata: num_heads_per_head_k must be at least 1, got ", num_heads_per_head_k);
  if (packed) check_packed_offsets(*cu_seqlens_q, batch_size, total_q, num_heads_per_head_k);
  TARN_CHECK(TARN_CHECK_AT_METADATA_CU_SEQLENS_Q, packed || total_q == 0,
             "get_mla_metadata: total_q is taken with cu_seqlens_q only");
  const tarn::host::CallGuard device_guard{seqlens_k};
  const int64_t sm_count = tarn::host::current_device_properties().multiprocessor_count;
  const int num_sm_parts = sm_count / num_heads_k / num_m_tiles;
  TARN_CHECK(TARN_CHECK_AT_PARTITIONS_FOR_BATCH, batch_size == 0 || num_sm_parts > 0, "get_mla_metadata: ", num_heads_k,
             " KV heads × ", num_m_tiles, " query tiles leave no partition of the ", sm_count,
             " multiprocessors for a batch of ", batch_size, " sequences (num_sm_parts would be 0)");
  const Arg tile_scheduler_metadata = tarn::host::empty({num_sm_parts, TileSchedulerMetaDataSize}, options, target);
  // Packed queries schedule work units (query tiles), whose tables follow the prefix sums.
  const int64_t capacity =
      packed ? units_capacity(batch_size.guard_int(__FILE__, __LINE__), total_q, num_heads_per_head_k) : 0;
  const Arg num_splits =
      tarn::host::empty({packed ? Int(packed_schedule_words(capacity)) : batch_size + 1}, options, target);
  if (target == Target::kMeta) return {tile_scheduler_metadata.tensor(), num_splits.tensor()};
  const int units = packed ? int(capacity) : batch_size.expect_int();
  // Schedules past the shared-memory scheduler's sizes are walked over this scratch.
  const at::Tensor scratch = metadata_needs_scratch(units, num_sm_parts)
                                 ? torch::empty({units + 1 + num_sm_parts}, options.dtype(torch::kInt64))
                                 : at::Tensor();
  const cudaStream_t stream = tarn::host::current_stream();
  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = units;
  if (packed) {
    int *const words = num_splits.data_ptr<int>();
    Mla_units_params unit_params = {};
    unit_params.seqlens_k_ptr = seqlens_k_ptr;
    unit_params.cu_seqlens_q_ptr = cu_seqlens_q->data_ptr<int>();
    unit_params.num_seqs = batch_size.expect_int();
    unit_params.total_q = int(total_q);
    unit_params.ngroups = int(num_heads_per_head_k);
    unit_params.capacity = units;
    unit_params.unit_rows_ptr = words;
    unit_params.unit_seqlens_k_ptr = words + packed_unit_lengths_word(capacity);
    unit_params.count_ptr = words + packed_count_word(capacity);
    const tarn::host::LaunchMemory unit_memory{seqlens_k.tensor(), cu_seqlens_q->tensor(), num_splits.tensor()};
    get_mla_units_func(unit_params, stream);
    params.seqlens_k_ptr = unit_params.unit_seqlens_k_ptr;
    params.num_splits_ptr = words + packed_num_splits_word(capacity);
    params.batch_size_ptr = unit_params.count_ptr;
  }
  params.block_size_n = tarn::geometry::kBlockN;
  params.fixed_overhead_num_blocks = tarn::geometry::kFixedOverheadNumBlocks;
  params.num_sm_parts = num_sm_parts;
  params.scratch_ptr = scratch.defined() ? scratch.data_ptr<int64_t>() : nullptr;
  const tarn::host::LaunchMemory launch_memory{seqlens_k.tensor(), tile_scheduler_metadata.tensor(),
                                               num_splits.tensor(), scratch};
  get_mla_metadata_func(params, stream);
  return {tile_scheduler_metadata.tensor(), num_splits.tensor()};
}

// Forward entry. The query heads that share one key head are folded into extra query rows of it
// (folded row r of key head k is token r / ngroups of query head k * ngroups + r % ngroups), so the
// kernels see num_heads_k heads and seqlen_q = seqlen_q_ori * ngroups rows.
std::vector<at::Tensor> mha_fwd_kvcache_mla(
    Arg &q,                             // batch_size x seqlen_q x num_heads x head_size
    const Arg &kcache,                  // num_blocks x page_block_size x num_heads_k x head_size
    const std::optional<Arg> &vcache_,  // num_blocks x page_block_size x num_heads_k x head_size_v
    const int64_t head_size_v,
    const Arg &seqlens_k,    // batch_size
    const Arg &block_table,  // batch_size x max_num_blocks_per_seq
    const double softmax_scale, bool is_causal,
    const Arg &tile_scheduler_metadata,  // num_sm_parts x TileSchedulerMetaDataSize
    const Arg &num_splits,               // batch_size + 1
    const std::optional<Arg> &indices,   // batch_size x seqlen_q x topk
    const std::optional<Arg> &kv_scale,  // (1,), with an e4m3 cache of one scale
    const std::optional<Arg> &cu_seqlens_q,  // batch_size + 1: packed queries, q total_q x num_heads x head_size
    const Target target) {
  const tarn::host::CallGuard device_guard{q};
  const std::optional<tarn::host::DeviceProperties> dprops = tarn::host::device_properties(target);
  const bool is_sm90 = !dprops || (dprops->major == 9 && dprops->minor == 0);  // a traced call has no device to ask
  TARN_CHECK(TARN_CHECK_AT_SM90, is_sm90);

  // Values are the first head_size_v columns of the key rows; without a value cache, keys stand in.
  const Arg vcache = vcache_.has_value() ? vcache_.value() : kcache;
  // An FP8 cache is float8_e4m3fn with one scale (kv_scale), or rows of e4m3 values that hold their
  // own scales (scaled rows: uint8 or float8_e4m3fn, geometry::kScaledRowBytes wide).
  const bool kv_bytes = kcache.dtype() == torch::kUInt8;
  TARN_CHECK(TARN_CHECK_AT_QUERY_AND_CACHE_DTYPE,
             q.dtype() == kcache.dtype() || at::isFloat8Type(kcache.tensor().scalar_type()) || kv_bytes,
             "query and key must have the same dtype");
  const bool kv_e4m3 = kcache.dtype() == at::kFloat8_e4m3fn;
  TARN_CHECK(TARN_CHECK_AT_FP8_CACHE_DTYPES, kv_e4m3 || !at::isFloat8Type(kcache.tensor().scalar_type()),
             "kcache has dtype ", kcache.tensor().scalar_type(), ": an FP8 key cache must be float8_e4m3fn");
  const bool kv_8bit = kv_e4m3 || kv_bytes;
  TARN_CHECK(TARN_CHECK_AT_FP8_CACHE_DTYPES, !kv_8bit || q.dtype() == torch::kBFloat16 || q.dtype() == torch::kHalf,
             "an FP8 key cache takes bfloat16 or float16 queries, got ", q.tensor().scalar_type());
  CHECK_DEVICE(TARN_CHECK_AT_INPUTS_ON_DEVICE, q);
  CHECK_DEVICE(TARN_CHECK_AT_INPUTS_ON_DEVICE, kcache);
  CHECK_DEVICE(TARN_CHECK_AT_INPUTS_ON_DEVICE, vcache);
  // The last dimension of an 8-bit cache selects its form (a 16-bit cache's is the query's, checked
  // with its shape below).
  const Int kcache_width = kcache.dim() > 0 ? kcache.size(-1) : Int(0);
  const bool kv_rows = kv_8bit && kcache_width == tarn::geometry::kScaledRowBytes;
  static_assert(tarn::geometry::kScaledRowBytes == 656 && tarn::geometry::kHeadDim == 576,
                "the form check names the accepted widths");
  TARN_CHECK(TARN_CHECK_AT_KCACHE_FORM, !kv_8bit || kv_rows || (kv_e4m3 && kcache_width == tarn::geometry::kHeadDim),
             "kcache's last dimension selects its form: 576 for a cache of the query's dtype (bfloat16 or float16) "
             "and for a float8_e4m3fn cache with kv_scale, 656 for a uint8 or float8_e4m3fn cache of scaled rows "
             "(512 e4m3 values, their 4 float32 scales, 64 bfloat16 rotary values); got dtype ",
             kcache.tensor().scalar_type(), " with last dimension ", kcache_width);

  TARN_CHECK(TARN_CHECK_AT_QUERY_LAST_DIM_DENSE, q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TARN_CHECK(TARN_CHECK_AT_KCACHE_LAST_DIM_DENSE, kcache.stride(-1) == 1,
             "Input tensor must have contiguous last dimension");
  TARN_CHECK(TARN_CHECK_AT_VCACHE_LAST_DIM_DENSE, vcache.stride(-1) == 1,
             "Input tensor must have contiguous last dimension");

  CHECK_DEVICE(TARN_CHECK_AT_BLOCK_TABLE_ON_DEVICE, block_table);
  TARN_CHECK(TARN_CHECK_AT_BLOCK_TABLE_INT32, block_table.dtype() == torch::kInt32,
             "block_table must have dtype torch.int32");
  TARN_CHECK(TARN_CHECK_AT_BLOCK_TABLE_LAST_DIM_DENSE, block_table.stride(-1) == 1,
             "block_table must have contiguous last dimension");
  const tarn::host::PackedCall packed(cu_seqlens_q, q, indices.has_value());
  TARN_CHECK(TARN_CHECK_AT_QUERY_RANK, packed.on() || q.dim() == 4,
             "q must be 4-dimensional (batch_size, seqlen_q, num_heads, head_size), got ", q.dim(), " dimensions");
  // Packed queries are batch entries of tokens to everything below but the page table's batch.
  const Arg q_entries = packed.entries_of(q);
  const auto sizes = q_entries.sizes();
  const Int query_batch = tarn::host::narrowed(sizes[0]);
  const Int batch_size = packed.on() ? tarn::host::narrowed(block_table.size(0)) : query_batch;
  Int seqlen_q_ori = tarn::host::narrowed(sizes[1]);
  const Int num_heads_ori = tarn::host::narrowed(sizes[2]);
  const Int head_size = tarn::host::narrowed(sizes[3]);
  TARN_CHECK(TARN_CHECK_AT_HEAD_SIZE_MULTIPLE_OF_8, head_size % 8 == 0, "head_size should be a multiple of 8");
  TARN_CHECK(TARN_CHECK_AT_HEAD_SIZE_V_MULTIPLE_OF_32, head_size_v % 32 == 0, "head_size_v should be a multiple of 32");
  const Int max_num_blocks_per_seq = tarn::host::narrowed(block_table.size(1));
  const Int num_blocks = tarn::host::narrowed(kcache.size(0));
  const Int page_block_size = tarn::host::narrowed(kcache.size(1));
  const Int num_heads_k = tarn::host::narrowed(kcache.size(2));
  TARN_CHECK(TARN_CHECK_AT_KV_HEADS_PRESENT, num_heads_k > 0,
             "kcache must have at least one head (size 2 of kcache is ", num_heads_k, ")");
  TARN_CHECK(TARN_CHECK_AT_BATCH_POSITIVE, batch_size > 0, "batch size must be postive");
  TARN_CHECK(TARN_CHECK_AT_HEADS_DIVIDE, num_heads_ori % num_heads_k == 0,
             "Number of heads in key/value must divide number of heads in query");
  const Int ngroups = num_heads_ori / num_heads_k;
  // A single query token sees every key: the causal mask would cut nothing. A sparse call's units are its tokens.
  packed.check(batch_size);
  const std::optional<Arg> entry_indices = packed.indices_of(indices);
  tarn::host::check_indices(entry_indices, query_batch, seqlen_q_ori, is_causal);
  const tarn::host::SparseCall sparse(entry_indices, query_batch, seqlen_q_ori);
  if (seqlen_q_ori == 1) is_causal = false;
  const Int seqlen_q = tarn::host::narrowed(sparse.tokens() * ngroups);
  const Int units = sparse.units(), tokens = sparse.tokens();
  CHECK_ALIGNED(TARN_CHECK_AT_QUERY_ALIGNED, q, 16);
  // Fold: a view when the strides allow one, else a contiguous copy; the record takes the strides
  // of whichever results.
  q = sparse.units_of(q_entries)
          .view({units, tokens, num_heads_k, ngroups, head_size})
          .transpose(2, 3)
          .reshape({units, seqlen_q, num_heads_k, head_size});

  // Sizes are compared as the kernels will use them (narrowed to 32 bits, head_size_v as given).
  TARN_CHECK(TARN_CHECK_AT_FOLDED_QUERY_SHAPE,
             q.sizes() == c10::SymIntArrayRef({units, seqlen_q, num_heads_k, head_size}),
             "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  const Int kcache_row = kv_rows ? Int(tarn::geometry::kScaledRowBytes) : head_size;
  TARN_CHECK(TARN_CHECK_AT_KCACHE_SHAPE,
             kcache.sizes() == c10::SymIntArrayRef({num_blocks, page_block_size, num_heads_k, kcache_row}),
             "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  // The value cache is not compared with the query's dtype: the kernels read values through the
  // key cache, which is (the launcher checks that both start at the same address).
  TARN_CHECK(TARN_CHECK_AT_KV_HEADS_IN_GRID, num_heads_k <= 65535, "kcache has ", num_heads_k,
             " heads; the attention grid has one block row per key head, at most 65535");
  TARN_CHECK(TARN_CHECK_AT_VCACHE_SHAPE,
             vcache.sizes() == c10::SymIntArrayRef({num_blocks, page_block_size, num_heads_k, head_size_v}),
             "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  const bool kv_one_scale = kv_e4m3 && !kv_rows;
  TARN_CHECK(TARN_CHECK_AT_KV_SCALE, !(kv_rows && kv_scale.has_value()),
             "kv_scale is not taken with a cache of scaled rows: their scales are in the rows (bytes 512-527)");
  TARN_CHECK(TARN_CHECK_AT_KV_SCALE, kv_scale.has_value() == kv_one_scale,
             kv_one_scale ? "an FP8 (float8_e4m3fn) key cache needs kv_scale, its float32 dequantisation scale"
                          : "kv_scale is only taken with an FP8 (float8_e4m3fn) key cache");
  if (kv_one_scale) {
    TARN_CHECK(TARN_CHECK_AT_KV_SCALE, kv_scale->dtype() == torch::kFloat32, "kv_scale must have dtype float32, got ",
               kv_scale->tensor().scalar_type());
    TARN_CHECK(TARN_CHECK_AT_KV_SCALE, kv_scale->on_device() && kv_scale->device() == kcache.device(),
               "kv_scale must be on the device of kcache");
    TARN_CHECK(TARN_CHECK_AT_KV_SCALE, kv_scale->sizes() == c10::SymIntArrayRef({1}),
               "kv_scale must have shape (1) (one scale for the whole cache), got ", kv_scale->sizes());
  }
  TARN_CHECK(TARN_CHECK_AT_BLOCK_TABLE_SHAPE,
             block_table.sizes() == c10::SymIntArrayRef({batch_size, max_num_blocks_per_seq}),
             "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  TARN_CHECK(TARN_CHECK_AT_PAGE_SIZE_POSITIVE, page_block_size > 0,
             "kcache must have pages of at least one key (size 1 of kcache is ", page_block_size, ")");
  CHECK_ALIGNED(TARN_CHECK_AT_KCACHE_ALIGNED, kcache, 16);
  TARN_CHECK(TARN_CHECK_AT_KEY_LENGTHS_INT32, seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  CHECK_DEVICE(TARN_CHECK_AT_KEY_LENGTHS_ON_DEVICE, seqlens_k);
  CHECK_CONTIGUOUS(TARN_CHECK_AT_KEY_LENGTHS_CONTIGUOUS, seqlens_k);
  TARN_CHECK(TARN_CHECK_AT_KEY_LENGTHS_SHAPE, seqlens_k.sizes() == c10::SymIntArrayRef({batch_size}),
             "seqlens_k must have shape (batch_size)");
  // The kernels index whole key blocks: every position of the last one must stay 32-bit.
  TARN_CHECK(TARN_CHECK_AT_KEY_POSITIONS_32_BIT,
             max_num_blocks_per_seq * page_block_size <= INT32_MAX - (tarn::geometry::kBlockN - 1),
             "block_table holds ", max_num_blocks_per_seq, " pages of ", page_block_size,
             " keys per sequence; key positions are 32-bit: at most 2147483584 keys");
  TARN_CHECK(TARN_CHECK_AT_QUERY_ROWS_32_BIT, units * seqlen_q <= Int(INT32_MAX) / num_heads_k, "q holds ", units,
             " × ", seqlen_q, " × ", num_heads_k,
             " rows (batch × folded query rows × key heads); the kernels index at most 2147483647");
  // The outputs go to the query's device, current since the entry began.
  const auto opts = q.options();
  Arg out = tarn::host::empty({units, seqlen_q, num_heads_k, head_size_v}, opts, target);
  Arg softmax_lse = tarn::host::empty({units, num_heads_k, seqlen_q}, opts.dtype(at::kFloat), target);

  // The record is filled for a device call only, once every check has passed (a traced call's
  // sizes may be symbols of the tracer). Every field is set from its source below; value-initialising
  // the record first keeps the kernels' copy deterministic (no uninitialised padding or fields).
  const auto fill_record = [&](Tarn_fwd_mla_params &params) {
    params.batch_size = units.expect_int();
    params.seqlen_q = seqlen_q.expect_int();
    params.d_v = head_size_v;
    params.num_heads_k = num_heads_k.expect_int();
    params.ngroups = ngroups.expect_int();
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
    params.q_batch_stride = q.stride(0).expect_int();
    params.k_batch_stride = kcache.stride(0).expect_int();
    params.o_batch_stride = out.stride(0).expect_int();
    params.q_row_stride = q.stride(-3).expect_int();
    params.k_row_stride = kcache.stride(-3).expect_int();
    params.o_row_stride = out.stride(-3).expect_int();
    params.q_head_stride = q.stride(-2).expect_int();
    params.k_head_stride = kcache.stride(-2).expect_int();
    params.o_head_stride = out.stride(-2).expect_int();
    params.block_table_ptr = block_table.data_ptr<int>();
    params.block_table_batch_stride = block_table.stride(0).expect_int();
    params.page_block_size = page_block_size.expect_int();
    params.lse_batch_stride = (num_heads_k * seqlen_q).expect_int();
    params.lse_head_stride = seqlen_q.expect_int();
    sparse.fill(params);
  };
  TARN_CHECK(TARN_CHECK_AT_METADATA_INT32, tile_scheduler_metadata.dtype() == torch::kInt32,
             "tile_scheduler_metadata must have dtype int32");
  TARN_CHECK(TARN_CHECK_AT_METADATA_ROW_WORDS, tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  CHECK_DEVICE(TARN_CHECK_AT_METADATA_ON_DEVICE, tile_scheduler_metadata);
  CHECK_CONTIGUOUS(TARN_CHECK_AT_METADATA_LAYOUT, tile_scheduler_metadata);
  CHECK_ALIGNED(TARN_CHECK_AT_METADATA_LAYOUT, tile_scheduler_metadata, 16);
  const Int num_sm_parts = tarn::host::narrowed(tile_scheduler_metadata.size(0));
  TARN_CHECK(TARN_CHECK_AT_METADATA_ROWS, num_sm_parts > 0,
             "tile_scheduler_metadata has no rows: no partition to place the batch's work in (get_mla_metadata gave "
             "num_sm_parts 0 for this geometry)");
  TARN_CHECK(TARN_CHECK_AT_NUM_SPLITS_INT32, num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  CHECK_DEVICE(TARN_CHECK_AT_NUM_SPLITS_ON_DEVICE, num_splits);
  CHECK_CONTIGUOUS(TARN_CHECK_AT_NUM_SPLITS_CONTIGUOUS, num_splits);

  const int64_t capacity = packed.capacity(batch_size, ngroups);
  if (packed.schedules_units()) {
    CHECK_ALIGNED(TARN_CHECK_AT_NUM_SPLITS_CONTIGUOUS, num_splits, 16);
    TARN_CHECK(TARN_CHECK_AT_NUM_SPLITS_LENGTH, num_splits.numel() == packed_schedule_words(capacity),
               "num_splits of packed queries must be get_mla_metadata's for this call, made with cu_seqlens_q, "
               "total_q = ", packed.total_q(), " and num_heads_per_head_k = ", ngroups, ": ",
               packed_schedule_words(capacity), " values, got ", num_splits.numel());
  } else {
    TARN_CHECK(TARN_CHECK_AT_NUM_SPLITS_LENGTH, num_splits.numel() >= units + 1,
               "num_splits must hold batch_size + 1 = ", units + 1,
               " values (one more than the sequences of the batch), got ", num_splits.numel());
  }
  // One accumulator slot per piece of a work unit: a schedule has at most units + num_sm_parts - 1.
  // A packed dense call's units are query tiles of 64 rows.
  const Int slots = packed.schedules_units() ? Int(capacity) + num_sm_parts : units + num_sm_parts;
  const Int slot_rows = packed.schedules_units() ? Int(tarn::geometry::kBlockM) : seqlen_q;
  const Arg softmax_lse_accum =
      tarn::host::empty({slots, num_heads_k, slot_rows}, opts.dtype(at::kFloat), target);
  const Arg out_accum = tarn::host::empty({slots, num_heads_k, slot_rows, head_size_v}, opts.dtype(at::kFloat), target);

  // The kernels are built for one head size, and for two element types, each with its own
  // launcher. The check spells the size: its text is the message callers see.
  static_assert(tarn::geometry::kHeadDim == 576, "the head-size check names the kernels' head size");
  TARN_CHECK(TARN_CHECK_AT_HEAD_SIZE_576, head_size == 576);
  void (*run)(Tarn_fwd_mla_params &, cudaStream_t) = nullptr;
  // A query without tokens has no rows to compute: the outputs are empty and nothing is launched
  // (a zero grid dimension is not a launch the runtime accepts); nor is anything for a traced call.
  const bool launch = target == Target::kDevice && seqlen_q > 0 && units > 0;
  const auto q_dtype = q.dtype();
  if (q_dtype == torch::kBFloat16) {
    run = &run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, tarn::geometry::kHeadDim>;
  } else if (q_dtype == torch::kHalf) {
    run = &run_mha_fwd_splitkv_mla<cutlass::half_t, tarn::geometry::kHeadDim>;
  } else {
    TARN_CHECK(TARN_CHECK_AT_QUERY_DTYPE, false, "Unsupported tensor dtype for query");
  }
  if (launch) {
    Tarn_fwd_mla_params params = {};
    fill_record(params);
    params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
    params.num_sm_parts = num_sm_parts.expect_int();
    params.num_splits_ptr = num_splits.data_ptr<int>();
    params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
    params.o_accum_ptr = out_accum.data_ptr();
    params.kv_scale_ptr = kv_one_scale ? kv_scale->data_ptr<float>() : nullptr;  // read by the kernels, never here
    params.kv_scaled_rows = kv_rows;
    packed.fill(params, num_splits.data_ptr<int>(), capacity, batch_size.expect_int());
    const cudaStream_t stream = tarn::host::current_stream();
    const tarn::host::LaunchMemory launch_memory{q.tensor(),
                                                 kcache.tensor(),
                                                 vcache.tensor(),
                                                 seqlens_k.tensor(),
                                                 block_table.tensor(),
                                                 tile_scheduler_metadata.tensor(),
                                                 num_splits.tensor(),
                                                 out.tensor(),
                                                 softmax_lse.tensor(),
                                                 softmax_lse_accum.tensor(),
                                                 out_accum.tensor(),
                                                 sparse.tensor(),
                                                 kv_scale ? kv_scale->tensor() : at::Tensor(),
                                                 packed.tensor()};
    run(params, stream);
  }

  // Unfold to the caller's token and head order.
  out = packed.out_of_entries(sparse.out_of_units(out.view({units, tokens, ngroups, num_heads_k, head_size_v})
                                                     .transpose(2, 3)
                                                     .reshape({units, tokens, num_heads_ori, head_size_v})));
  softmax_lse = packed.lse_of_entries(sparse.lse_of_units(
      softmax_lse.view({units, num_heads_k, tokens, ngroups}).transpose(2, 3).reshape({units, num_heads_ori, tokens})));

  return {out.tensor(), softmax_lse.tensor()};
}

// The registered host functions. A call for the Meta key is a traced one; every other call (this
// build's key, also when a caller sends tensors of another device there) is the device's.
namespace {
Target target_of(const c10::DispatchKeySet keys) {
  return keys.has_backend(c10::BackendComponent::MetaBit) ? Target::kMeta : Target::kDevice;
}
}  // namespace

std::vector<at::Tensor> get_mla_metadata(const c10::DispatchKeySet keys, at::Tensor &seqlens_k,
                                         const int64_t num_heads_per_head_k, const int64_t num_heads_k,
                                         const std::optional<at::Tensor> &cu_seqlens_q, const int64_t total_q) {
  const Target target = target_of(keys);
  const std::optional<Arg> cu = cu_seqlens_q ? std::optional<Arg>(Arg(*cu_seqlens_q, target)) : std::nullopt;
  return get_mla_metadata(Arg(seqlens_k, target), num_heads_per_head_k, num_heads_k, cu, total_q, target);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla(const c10::DispatchKeySet keys, at::Tensor &q, const at::Tensor &kcache,
                                            const std::optional<at::Tensor> &vcache_, const int64_t head_size_v,
                                            const at::Tensor &seqlens_k, const at::Tensor &block_table,
                                            const double softmax_scale, bool is_causal,
                                            const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits,
                                            const std::optional<at::Tensor> &indices,
                                            const std::optional<at::Tensor> &kv_scale,
                                            const std::optional<at::Tensor> &cu_seqlens_q) {
  const Target target = target_of(keys);
  // The entry rebinds its query to the folded one; so does the caller's reference, also when a
  // later check fails.
  struct Rebind {
    at::Tensor &caller;
    Arg arg;
    ~Rebind() { caller = arg.tensor(); }
  } query{q, Arg(q, target)};
  const auto arg = [target](const at::Tensor &t) { return Arg(t, target); };
  const auto optional_arg = [&](const std::optional<at::Tensor> &t) {
    return t.has_value() ? std::optional<Arg>(arg(*t)) : std::nullopt;
  };
  return mha_fwd_kvcache_mla(query.arg, arg(kcache), optional_arg(vcache_), head_size_v, arg(seqlens_k),
                             arg(block_table), softmax_scale, is_causal, arg(tile_scheduler_metadata), arg(num_splits),
                             optional_arg(indices), optional_arg(kv_scale), optional_arg(cu_seqlens_q), target);
}
