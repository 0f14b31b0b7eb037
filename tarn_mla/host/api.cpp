// Host entries of the two operators: argument checks, output allocation, the kernel records and the
// launches. Checks raise PyTorch's exception from their documented places (host_check.h); a traced
// call makes the same checks and allocations (host/args.h). Launch-path failures end the process.
#include "tarn_mla/host/api.h"

#include <cuda_runtime_api.h>
#include <cutlass/numeric_types.h>
#include <torch/types.h>
#include "tarn_mla/host/args.h"
#include "tarn_mla/host/cache_call.h"
#include "tarn_mla/host/context_parallel.h"
#include "tarn_mla/host/final_state_call.h"
#include "tarn_mla/host/packed_queries.h"
#include "tarn_mla/host/query_call.h"
#include "tarn_mla/host/schedule_call.h"
#include "tarn_mla/host/sparse_keys.h"
#include "tarn_mla/tarn_mla.h"
using tarn::host::Arg;
using tarn::host::Int;
using tarn::host::Target;

// Packed queries (cu_seqlens_q): the offsets of the call's total_q tokens, checked as the forward
// entry checks them (in this entry's words), then total_q against the 32-bit rows; never read here.
static void check_metadata_offsets(const Arg &cu, const Int &batch_size, int64_t total_q, int64_t ngroups) {
  tarn::host::check_packed_offsets(cu, batch_size, TARN_CHECK_PLACE(TARN_CHECK_AT_METADATA_CU_SEQLENS_Q),
                                   "get_mla_metadata: ", "cache_seqlens");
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
  TARN_CHECK_EXPLAINED(TARN_CHECK_AT_SEQLENS_CONTIGUOUS, seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TARN_CHECK_EXPLAINED(TARN_CHECK_AT_SEQLENS_INT32, seqlens_k.dtype() == torch::kInt32,
                       "seqlens_k must have dtype int32, got ", seqlens_k.tensor().scalar_type());
  TARN_CHECK(TARN_CHECK_AT_SEQLENS_SHAPE, seqlens_k.dim() == 1,
             "get_mla_metadata: seqlens_k must have shape (batch_size), one key length per sequence, got ",
             seqlens_k.sizes());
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
  if (packed) check_metadata_offsets(*cu_seqlens_q, batch_size, total_q, num_heads_per_head_k);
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
  // A packed schedule's tables are sized for the most units its offsets can make, and the kernels fill
  // the units there are: zeros in the rest keep a schedule the same bytes every time.
  const Arg num_splits =
      packed ? tarn::host::zeros({Int(packed_schedule_words(capacity))}, options, target)
             : tarn::host::empty({batch_size + 1}, options, target);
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

// The scores' factor: the kernels keep each row's largest scaled score as the float32 offset of its
// base-2 exponentials, which orders the scores only for a positive factor, and whose rounding error
// must stay far below the 128 that overflows an exponential: a factor above 2^16 would get there
// from scores of a few tens of thousands, which 16-bit queries and keys reach. Its float32 product
// with log2(e) must not underflow to 0, which would make a masked score's -inf x 0 a NaN.
static void check_softmax_scale(double softmax_scale) {
  constexpr double kMaxSoftmaxScale = 65536.0;
  TARN_CHECK(TARN_CHECK_AT_SOFTMAX_SCALE,
             softmax_scale > 0 && softmax_scale <= kMaxSoftmaxScale && float(softmax_scale * 1.4426950408889634) > 0,
             "softmax_scale must be a positive finite number in [1e-45, 2^16 = 65536], got ", softmax_scale);
}

// Forward entry. The call's parts are read by objects of their own, in the order of the checks: the
// cache (CacheCall), packed queries (PackedCall), the query and its fold (QueryCall: the kernels see
// num_heads_k heads of folded rows), index sets (SparseCall) and the schedule (ScheduleCall). This
// function checks what joins them (the page table, the key lengths), fills the record from the parts
// and launches.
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
    const int64_t cp_rank, const int64_t cp_world,  // this rank of a context-parallel group
    const std::optional<Arg> &cp_global_seqlens,     // batch_size: key lengths over the group
    const double lse_base,                   // 2 or e: the log-sum-exps' base
    const std::optional<Arg> &sink,          // num_heads: an attention-sink logit per query head
    const Target target) {
  const tarn::host::CallGuard device_guard{q};
  const std::optional<tarn::host::DeviceProperties> dprops = tarn::host::device_properties(target);
  const bool is_sm90 = !dprops || (dprops->major == 9 && dprops->minor == 0);  // a traced call has no device to ask
  TARN_CHECK_EXPLAINED(TARN_CHECK_AT_SM90, is_sm90, "The kernels need a GPU of compute capability 9.0, this one is ",
                       dprops ? dprops->major : 0, ".", dprops ? dprops->minor : 0);

  const tarn::host::CacheCall cache(q, kcache, vcache_, kv_scale);
  const Arg &vcache = cache.vcache();
  CHECK_DEVICE(TARN_CHECK_AT_INPUTS_ON_DEVICE, q);
  CHECK_DEVICE(TARN_CHECK_AT_INPUTS_ON_DEVICE, kcache);
  CHECK_DEVICE(TARN_CHECK_AT_INPUTS_ON_DEVICE, vcache);
  cache.check_form();

  TARN_CHECK(TARN_CHECK_AT_QUERY_LAST_DIM_DENSE, q.stride(-1) == 1,
             "Input tensor must have contiguous last dimension: q has stride ", q.stride(-1));
  TARN_CHECK(TARN_CHECK_AT_KCACHE_LAST_DIM_DENSE, kcache.stride(-1) == 1,
             "Input tensor must have contiguous last dimension: kcache has stride ", kcache.stride(-1));
  TARN_CHECK(TARN_CHECK_AT_VCACHE_LAST_DIM_DENSE, vcache.stride(-1) == 1,
             "Input tensor must have contiguous last dimension: vcache has stride ", vcache.stride(-1));

  CHECK_DEVICE(TARN_CHECK_AT_BLOCK_TABLE_ON_DEVICE, block_table);
  TARN_CHECK(TARN_CHECK_AT_BLOCK_TABLE_INT32, block_table.dtype() == torch::kInt32,
             "block_table must have dtype torch.int32");
  TARN_CHECK(TARN_CHECK_AT_BLOCK_TABLE_SHAPE, block_table.dim() == 2,
             "block_table must have shape (batch_size, max_num_blocks_per_seq), got ", block_table.sizes());
  TARN_CHECK(TARN_CHECK_AT_BLOCK_TABLE_LAST_DIM_DENSE, block_table.stride(-1) == 1,
             "block_table must have contiguous last dimension");
  const tarn::host::PackedCall packed(cu_seqlens_q, q, indices.has_value());
  tarn::host::QueryCall query(q, packed);
  const Int batch_size = packed.on() ? tarn::host::narrowed(block_table.size(0)) : query.batch();
  TARN_CHECK(TARN_CHECK_AT_HEAD_SIZE_V_MULTIPLE_OF_32, head_size_v % 32 == 0, "head_size_v should be a multiple of 32");
  TARN_CHECK(TARN_CHECK_AT_KCACHE_SHAPE, kcache.dim() == 4,
             "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k), got ", kcache.sizes());
  const Int max_num_blocks_per_seq = tarn::host::narrowed(block_table.size(1));
  const Int num_blocks = tarn::host::narrowed(kcache.size(0));
  const Int page_block_size = tarn::host::narrowed(kcache.size(1));
  const Int num_heads_k = tarn::host::narrowed(kcache.size(2));
  TARN_CHECK(TARN_CHECK_AT_KV_HEADS_PRESENT, num_heads_k > 0,
             "kcache must have at least one head (size 2 of kcache is ", num_heads_k, ")");
  TARN_CHECK(TARN_CHECK_AT_BATCH_POSITIVE, batch_size > 0, "batch size must be postive");
  const Int ngroups = query.groups_of(num_heads_k);
  packed.check(batch_size);
  const std::optional<Arg> entry_indices = packed.indices_of(indices);
  tarn::host::check_indices(entry_indices, query.batch(), query.tokens(), is_causal);
  const tarn::host::SparseCall sparse(entry_indices, query.batch(), query.tokens());
  // A single query token sees every key: the causal mask would cut nothing. A sparse call's units are its tokens.
  if (query.tokens() == 1) is_causal = false;
  q = query.fold(sparse, num_heads_k, ngroups);

  TARN_CHECK(TARN_CHECK_AT_KCACHE_SHAPE,
             kcache.sizes() ==
                 c10::SymIntArrayRef({num_blocks, page_block_size, num_heads_k, cache.row_width(query.head_size())}),
             "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TARN_CHECK(TARN_CHECK_AT_KV_HEADS_IN_GRID, num_heads_k <= 65535, "kcache has ", num_heads_k,
             " heads; the attention grid has one block row per key head, at most 65535");
  cache.check_values(num_blocks, page_block_size, num_heads_k, head_size_v, target);
  cache.check_scale();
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
  query.check_rows_32_bit();
  check_softmax_scale(softmax_scale);
  const tarn::host::ContextParallelCall context_parallel(cp_rank, cp_world, cp_global_seqlens, batch_size, is_causal);
  const tarn::host::FinalStateCall final_state(lse_base, sink);
  final_state.check_sink(q, ngroups * num_heads_k);
  query.allocate_outputs(head_size_v, target);

  tarn::host::ScheduleCall schedule(tile_scheduler_metadata, num_splits, packed, query.units(), ngroups,
                                    packed.capacity(batch_size, ngroups));
  schedule.allocate_accumulators(num_heads_k, query.seqlen_q(), head_size_v, q.options(), target);

  // The kernels are built for one head size, and for two element types, each with its own
  // launcher. The check spells the size: its text is the message callers see.
  static_assert(tarn::geometry::kHeadDim == 576, "the head-size check names the kernels' head size");
  const Int &head_size = query.head_size();
  TARN_CHECK_EXPLAINED(TARN_CHECK_AT_HEAD_SIZE_576, head_size == 576,
                       "The kernels are built for queries and keys of 576 elements (512 latent, 64 rotary), got ",
                       head_size);
  void (*run)(Tarn_fwd_mla_params &, cudaStream_t) = nullptr;
  if (q.dtype() == torch::kBFloat16) {
    run = &run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, tarn::geometry::kHeadDim>;
  } else if (q.dtype() == torch::kHalf) {
    run = &run_mha_fwd_splitkv_mla<cutlass::half_t, tarn::geometry::kHeadDim>;
  } else {
    TARN_CHECK(TARN_CHECK_AT_QUERY_DTYPE, false, "Unsupported tensor dtype for query");
  }
  // A query without tokens has no rows to compute: the outputs are empty and nothing is launched
  // (a zero grid dimension is not a launch the runtime accepts); nor is anything for a traced call.
  if (target == Target::kDevice && query.seqlen_q() > 0 && query.units() > 0) {
    // The record is filled for a device call only, once every check has passed (a traced call's
    // sizes may be symbols of the tracer). Every field is set by the part it comes from;
    // value-initialising the record first keeps the kernels' copy deterministic (no uninitialised
    // padding or fields).
    Tarn_fwd_mla_params params = {};
    params.d_v = head_size_v;
    params.is_causal = is_causal;
    params.softmax_scale = softmax_scale;
    // log2(e) applied in double, rounded to float once: exp(x * scale) = exp2(x * scale_log2).
    params.softmax_scale_log2 = float(softmax_scale * 1.4426950408889634);
    params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
    params.block_table_ptr = block_table.data_ptr<int>();
    params.block_table_batch_stride = block_table.stride(0).expect_int();
    params.page_block_size = page_block_size.expect_int();
    query.fill(params);
    cache.fill(params);
    sparse.fill(params);
    schedule.fill(params);
    packed.fill(params, schedule.num_splits_words(), schedule.capacity(), batch_size.expect_int());
    context_parallel.fill(params);
    final_state.fill(params);
    const tarn::host::LaunchMemory launch_memory{q.tensor(),
                                                 kcache.tensor(),
                                                 vcache.tensor(),
                                                 seqlens_k.tensor(),
                                                 block_table.tensor(),
                                                 schedule.metadata_tensor(),
                                                 schedule.num_splits_tensor(),
                                                 query.out_tensor(),
                                                 query.lse_tensor(),
                                                 schedule.lse_accum_tensor(),
                                                 schedule.out_accum_tensor(),
                                                 sparse.tensor(),
                                                 cache.scale_tensor(),
                                                 packed.tensor(),
                                                 context_parallel.tensor(),

                                                 final_state.tensor()};
    run(params, tarn::host::current_stream());
  }
  return query.results(packed, sparse, head_size_v);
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
                                            const std::optional<at::Tensor> &cu_seqlens_q, const int64_t cp_rank,
                                            const int64_t cp_world,
                                            const std::optional<at::Tensor> &cp_global_seqlens, const double lse_base,
                                            const std::optional<at::Tensor> &sink) {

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
                             optional_arg(indices), optional_arg(kv_scale), optional_arg(cu_seqlens_q), cp_rank, cp_world,
                             optional_arg(cp_global_seqlens), lse_base, optional_arg(sink), target);

}
